#!/usr/bin/env bash
# End-to-end test of the member's DNS service on a machine without systemd-resolved (the
# resolver-file path). Two members log in to one lab POP; A's configuration turns the DNS
# service on and binds peer.corp.zv to B's tunnel address. The lab's upstream DNS server
# (dnsmasq) answers www.example.lab; it is A's own DNS server before the tunnel comes up.
#
#   ns "a"                      ns "srv"                           ns "b"
#   +--------------------+      +------------------------------+      +------------------+
#   | zarvocli 1001      | eth0 | zvlab [center] [pop]         | eth1 | zarvocli 1002    |
#   | zvtun0 10.66.0.2   |------|   10.77.0.2                  |------| zvtun0 10.66.0.3 |
#   | 10.77.0.1/24       |      | dnsmasq 10.77.0.2:53 and     |      | 10.78.0.1/24     |
#   | resolv.conf:       |      |   10.77.0.53:53 (another     |      +------------------+
#   |   10.77.0.2        |      |   server the filter blocks)  |
#   +--------------------+      +------------------------------+
#
# up     A points its resolver file at the adapter's DNS server (10.66.0.0, the network's
#        address); peer.corp.zv resolves to B through the adapter and B answers a ping by
#        name; www.example.lab is relayed to the upstream and answered; a reverse lookup
#        gets an empty answer; dig with EDNS works; the filter table is in place and a
#        query to another server (dig @10.77.0.53) is blocked while the core's own relay
#        still reaches the upstream.
# stop   SIGTERM: the resolver file is back byte for byte, the table is gone, and the other
#        server answers again.
# crash  SIGKILL while the service is on: the kernel removed the table with the process,
#        the other server answers at once; the next start puts the resolver file back
#        before it sets it again, and its clean stop leaves the original.
# resolved  The same member with a real systemd-resolved in its namespace (when the machine
#        can run one, see ../resolved/start-resolved.sh) and its resolver file on resolved's
#        stub: the host gives the adapter's link the server and the routing domain ~.;
#        names resolve through the stub, the core takes its upstream from resolved's
#        servers for the uplink, resolved's own query on the uplink is blocked while the
#        relay through the adapter answers, and the stop reverts the link.
#
# Usage: dns_e2e.sh NETNS_LIB ZVLAB ZARVOCLI
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces, /dev/net/tun, dnsmasq or dig)
set -u
usage="usage: $0 netns-lib.sh zvlab zarvocli"
LIB=${1:?$usage}
ZVLAB=${2:?$usage}
CLI=${3:?$usage}
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"
# shellcheck source=../../../scripts/lab-lib.sh
source "$(dirname "$LIB")/lab-lib.sh"

for tool in dnsmasq dig getent; do
    command -v $tool >/dev/null || { echo "SKIP: dns e2e needs $tool"; exit 77; }
done
lab_begin dns dns

KEYA=d75d75d75d75d75d75d75d75d75d1001
KEYB=d75d75d75d75d75d75d75d75d75d1002
CTL=7203
TUN=zvtun0
UPSTREAM=10.77.0.2
OTHER=10.77.0.53
ADAPTER_DNS=10.66.0.0

netns_add a || fatal "namespace a"
netns_add b || fatal "namespace b"
netns_add srv || fatal "namespace srv"
NSA=$(netns_name a)
# ip netns exec mounts /etc/netns/NS/resolv.conf over /etc/resolv.conf: A's own resolver file.
ETC_A=/etc/netns/$NSA
cleanup_all() { bash "$RESOLVED_START" --stop "$RDIR" 2>/dev/null; netns_cleanup; rm -rf "$ETC_A"; }
trap 'cleanup_all' EXIT
trap 'cleanup_all; exit 130' INT
trap 'cleanup_all; exit 143' TERM
mkdir -p "$ETC_A" || fatal "resolver folder of a"
printf '# the resolver of namespace a\nnameserver %s\noptions timeout:1 attempts:2\n' $UPSTREAM >"$ETC_A/resolv.conf"
cp "$ETC_A/resolv.conf" "$WORK/resolv.orig"
STATE=$WORK/state
# No system bus here: the host must take the resolver-file path (and must never reach a
# resolved of the machine's about this namespace's links).
NOBUS=unix:path=$WORK/no-bus
RESOLVED_START="$(cd "$(dirname "$0")/../resolved" && pwd)/start-resolved.sh"
RDIR=$WORK/resolved

netns_link a eth0 srv eth0 || fatal "veth link a"
netns_link b eth0 srv eth1 || fatal "veth link b"
netns_addr a eth0 10.77.0.1/24
netns_addr srv eth0 10.77.0.2/24
netns_addr srv eth0 $OTHER/24
netns_addr b eth0 10.78.0.1/24
netns_addr srv eth1 10.78.0.2/24
netns_route b 10.77.0.0/24 10.78.0.2 || fatal "route of b to the servers"
# A's uplink holds its default route (srv routes nowhere further): the core takes its
# own DNS server from the resolver file of that uplink's machine.
ip -n "$NSA" route add default via 10.77.0.2 || fatal "default route of a"

mkdir -p "$WORK/devices"
DNS_A="[sdwan_forward_config]\nenabled = 1\n[sdwan_domain]\nrecord = corp.zv@peer.corp.zv@10.66.0.3@"
lab_device_put "$WORK/devices" $KEYA 1001 "$(lab_device_text 1001 10.66.0.2/24 10.77.0.2 "encrypt = 0" "$DNS_A")"
lab_device_put "$WORK/devices" $KEYB 1002 "$(lab_device_text 1002 10.66.0.3/24 10.77.0.2 "encrypt = 0")"
lab_ini "$WORK/lab.ini" 10.77.0.2 $CTL 3 17

netns_start srv zvlab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log zvlab "zvlab ready" 10 || fatal "zvlab did not start"
lab_dnsmasq srv upstream "$UPSTREAM,$OTHER" "www.example.lab=10.123.0.9" || fatal "dnsmasq did not start"

T_START=$SECONDS
elapsed() { echo $((SECONDS - T_START)); }
# start_a LOG [BUS]: A with the DNS service, logged in, its DNS pointing at the adapter
start_a() {
    netns_start a "$1" env ZV_STATE_DIR="$STATE" DBUS_SYSTEM_BUS_ADDRESS="${2:-$NOBUS}" "$CLI" \
        --key-file "$WORK/1001.key" --center 10.77.0.2 --port 8001 --adapter $TUN --report 1
    PIDA=$(cat "$(netns_log "$1").pid")
    netns_poll 20 has_event_count "$1" 1 1 || fatal "$1 did not log in"
    netns_wait_log "$1" "nftables network filtering installation completed" 10 ||
        fatal "$1 did not install the DNS filter"
}
table_there() { netns_exec a nft list tables 2>/dev/null | grep -q 'inet zarvo_dns'; }
# dig_short SERVER NAME: the addresses the server answers for NAME (one try, 2 s)
dig_short() { netns_exec a dig +short +time=2 +tries=1 @"$1" "$2" 2>>"$WORK/dig.log"; }
answers() { [[ $(dig_short "$1" "$2") == "$3" ]]; }
blocked() { ! netns_exec a dig +time=1 +tries=1 "$@" >>"$WORK/dig.log" 2>&1; }
# status NAME [ARGS]: the status and answer count dig reports from the adapter's server
status_is() { netns_exec a dig +time=2 +tries=1 @$ADAPTER_DNS "${@:3}" "$1" 2>&1 | tee -a "$WORK/dig.log" | grep -q "status: $2"; }
empty_reverse() {
    local out
    out=$(netns_exec a dig +time=2 +tries=1 @$ADAPTER_DNS -x "$1" 2>&1)
    grep -q 'status: NOERROR' <<<"$out" && grep -q 'ANSWER: 0' <<<"$out"
}
resolves() { [[ $(netns_exec a getent ahostsv4 "$1" 2>/dev/null | awk 'NR == 1 {print $1}') == "$2" ]]; }
same_resolv() { cmp -s "$ETC_A/resolv.conf" "$WORK/resolv.orig"; }
# The saved copy: a line saying what the file was, then the file's bytes.
saved_is_original() { tail -n +2 "$STATE/resolv.conf.saved" | cmp -s - "$WORK/resolv.orig"; }

check "before: the other server answers a directly" answers $OTHER www.example.lab 10.123.0.9

# --- up -------------------------------------------------------------------------------
netns_start b b "$CLI" --key-file "$WORK/1002.key" --center 10.77.0.2 --port 8001 --adapter $TUN --report 1 --no-dns
netns_poll 20 has_event_count b 1 1 || fatal "b did not log in"
start_a a
echo "ok   - a and b logged in, a's DNS service is on ($(elapsed) s)"
check "up: a's resolver file points at the adapter's server" grep -q "^nameserver $ADAPTER_DNS\$" "$ETC_A/resolv.conf"
check "up: the original resolver file was saved" saved_is_original
check "up: the filter table is in place" table_there
check "up: a bound name resolves through the adapter" resolves peer.corp.zv 10.66.0.3
check "up: letter case does not matter" resolves PEER.Corp.ZV 10.66.0.3
check "up: dig (EDNS) gets the bound name" answers $ADAPTER_DNS peer.corp.zv 10.66.0.3
check "up: b answers a ping by name" netns_poll 20 ping_once a peer.corp.zv
check "up: another name is relayed to the upstream" resolves www.example.lab 10.123.0.9
check "up: the upstream saw the relayed query" grep -q "query\[A\] www.example.lab from 10.77.0.1" "$(netns_log upstream)"
check "up: a reverse lookup gets an empty answer" empty_reverse 10.66.0.3
check "up: a name the upstream refuses is refused" status_is nothing.example.lab REFUSED
check "up: a query to another server is blocked" blocked @$OTHER www.example.lab
check "up: a query over TCP to another server is blocked" blocked +tcp @$OTHER www.example.lab
check "up: other ports to that server still pass" netns_exec a ping -n -c 1 -W 2 $OTHER
check "up: the core logged its upstream" grep -q "currently using local DNS server \[$UPSTREAM\]" "$(netns_log a)"

# --- stop ------------------------------------------------------------------------------
kill -TERM "$PIDA"
wait "$PIDA"
check "stop: a ended cleanly" [ $? -eq 0 ]
check "stop: the resolver file is back byte for byte" same_resolv
check "stop: the saved copy is gone" [ ! -e "$STATE/resolv.conf.saved" ]
check "stop: the filter table is gone" bash -c "! ip netns exec $NSA nft list tables | grep -q zarvo_dns"
check "stop: the other server answers again" answers $OTHER www.example.lab 10.123.0.9
check "stop: zarvocli said what it did to DNS" grep -q "dns: .*restored" "$(netns_log a)"
echo "     stop phase done ($(elapsed) s)"

# --- crash -----------------------------------------------------------------------------
start_a a2
kill -KILL "$PIDA"
wait "$PIDA" 2>/dev/null
check "crash: the kernel removed the filter table with the process" bash -c "! ip netns exec $NSA nft list tables | grep -q zarvo_dns"
check "crash: the other server answers at once" answers $OTHER www.example.lab 10.123.0.9
check "crash: the resolver file is still the tunnel's" grep -q "^nameserver $ADAPTER_DNS\$" "$ETC_A/resolv.conf"
start_a a3
check "crash: the next start put the resolver file back first" grep -q "dns: .*restored" "$(netns_log a3)"
check "crash: the saved copy is the original again" saved_is_original
check "crash: names resolve after the restart" resolves www.example.lab 10.123.0.9
kill -TERM "$PIDA"
wait "$PIDA"
check "crash: the clean stop leaves the original" same_resolv
echo "     crash phase done ($(elapsed) s)"

# --- resolved ----------------------------------------------------------------------------
bus_addr=$(bash "$RESOLVED_START" "$NSA" "$RDIR" 2>"$WORK/start-resolved.log")
rc=$?
if [[ $rc -eq 77 ]]; then
    echo "skip - resolved phase: systemd-resolved cannot run here ($(tail -n 1 "$WORK/start-resolved.log"))"
elif [[ $rc -ne 0 ]]; then
    check "resolved: systemd-resolved started" false
else
    bus() { DBUS_SYSTEM_BUS_ADDRESS=$bus_addr busctl --system "$@"; }
    eth0=$(netns_exec a cat /sys/class/net/eth0/ifindex)
    # The uplink's own DNS server, as a network manager would give it to resolved.
    check "resolved: the uplink got its server" bus call org.freedesktop.resolve1 /org/freedesktop/resolve1 \
        org.freedesktop.resolve1.Manager SetLinkDNS 'ia(iay)' "$eth0" 1 2 4 10 77 0 2
    printf 'nameserver 127.0.0.53\noptions edns0 trust-ad timeout:2 attempts:2\n' >"$ETC_A/resolv.conf"
    cp "$ETC_A/resolv.conf" "$WORK/resolv.stub"
    start_a a4 "$bus_addr"
    check "resolved: the host gave the adapter's link to resolved" \
        grep -q "^dns: link $TUN (index [0-9]*): server 10.66.0.0, routing domain ~., default route on (systemd-resolved)" \
        "$(netns_log a4)"
    check "resolved: the resolver file was left alone" cmp -s "$ETC_A/resolv.conf" "$WORK/resolv.stub"
    check "resolved: a bound name resolves through the stub" resolves peer.corp.zv 10.66.0.3
    check "resolved: another name resolves through the stub and the relay" resolves www.example.lab 10.123.0.9
    check "resolved: the core took its upstream from resolved" \
        grep -q "currently using local DNS server \[$UPSTREAM\]" "$(netns_log a4)"
    check "resolved: the stub itself answers on loopback" answers 127.0.0.53 peer.corp.zv 10.66.0.3
    check "resolved: another server is still blocked" blocked @$OTHER www.example.lab
    kill -TERM "$PIDA"
    wait "$PIDA"
    check "resolved: a ended cleanly" [ $? -eq 0 ]
    check "resolved: the stop reverted the link" grep -q "^dns: link $TUN (index [0-9]*) \(reverted\|is gone already\)" \
        "$(netns_log a4)"
    check "resolved: the filter table is gone" bash -c "! ip netns exec $NSA nft list tables | grep -q zarvo_dns"
    check "resolved: the uplink's server answers through the stub again" resolves www.example.lab 10.123.0.9
    bash "$RESOLVED_START" --stop "$RDIR"
fi

cleanup_all
check "everything this run created was removed" netns_check_clean
check "the namespace's resolver folder was removed" [ ! -e "$ETC_A" ]
if ((failures)); then
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
    exit 1
fi
echo "all dns e2e checks passed in $(elapsed) s"
exit 0
