#!/usr/bin/env bash
# End-to-end test of the DNS leak filter (nftables table "inet zarvo_dns") and of the
# discovery of the machine's own DNS servers, all inside namespaces made here.
#
#   ns "c" (the filter's)                                   ns "s"
#   +----------------------------------------+             +---------------------------+
#   | up0 10.55.0.1/24 fd55::1/64            |-------------| dn0 10.55.0.2 fd55::2     |
#   |   default via 10.55.0.2 metric 100     |   veth      |                           |
#   |   fd56::/64 via fd55::2                |             | lo 10.56.0.53 fd56::53    |
#   | alt0 10.57.0.1/24                      |-------------| alt1 (no address)         |
#   |   default via 10.57.0.2 metric 200     |   veth      |                           |
#   | zvdt0 (TUN) 10.99.0.1/24 fd99::1/64    |             | responder UDP+TCP on      |
#   | lo: responder 127.0.0.1 ::1 port 53    |             |   ports 53 and 5353       |
#   +----------------------------------------+             +---------------------------+
#
# filter   before install every query works; while installed, unmarked port 53 over the
#          uplink fails (UDP, TCP, IPv4, IPv6), marked sockets get through, port 53 through
#          the TUN device and on loopback and other ports are not blocked; the table is
#          owned; installing again keeps or replaces the rules; remove deletes it; the
#          kernel deletes it when the owner is SIGKILLed, even while a child it started
#          runs; failed installs (no such interface, a table left over) leave things as
#          they were; the stale-table cleanup removes a table nobody owns and leaves one a
#          live process owns.
# servers  the local DNS servers come from the link of the lowest-metric default route and
#          the saved resolver copy, else the resolver file (read up to 64 KiB).
#
# Usage: dnsfilter_e2e.sh NETNS_LIB ZV_DNSFILTER_TOOL
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces, nft, /dev/net/tun or python3)
set -u
usage="usage: $0 netns-lib.sh zv_dnsfilter_tool"
LIB=${1:?$usage}
TOOL=${2:?$usage}
DNSQ="$(cd "$(dirname "$0")" && pwd)/dnsq.py"
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"

if ! why=$(netns_supported); then
    echo "SKIP: dnsfilter e2e $why"
    exit 77
fi
[[ -c /dev/net/tun ]] || { echo "SKIP: dnsfilter e2e needs /dev/net/tun"; exit 77; }
PY=$(command -v python3) || { echo "SKIP: dnsfilter e2e needs python3"; exit 77; }
# The interpreter itself, not a version-manager wrapper that costs a second per start.
PY=$("$PY" -c 'import sys; print(sys.executable)') || { echo "SKIP: dnsfilter e2e needs python3"; exit 77; }

netns_init dnsf
WORK=$NETNS_LOGDIR
failures=0
HOLD_PID=""
CHILD_PID=""
# The holder and the child it spawns live in ns c, so netns_cleanup ends them; the
# explicit kills cover a run that fails before the namespaces are made.
on_exit() {
    [[ -n $CHILD_PID ]] && kill -KILL "$CHILD_PID" 2>/dev/null
    [[ -n $HOLD_PID ]] && kill -KILL "$HOLD_PID" 2>/dev/null
    netns_cleanup
}
trap on_exit EXIT
trap 'on_exit; exit 130' INT
trap 'on_exit; exit 143' TERM

fatal() {
    echo "FAIL - $*"
    echo "---- logs in $WORK"
    tail -n 30 "$WORK"/*.log
    exit 1
}

C=$(netns_name c)
netns_add c || fatal "namespace c"
netns_add s || fatal "namespace s"
netns_link c up0 s dn0 || fatal "veth link"
netns_addr c up0 10.55.0.1/24
netns_addr s dn0 10.55.0.2/24
ip -n "$C" addr add fd55::1/64 dev up0 nodad
ip -n "$(netns_name s)" addr add fd55::2/64 dev dn0 nodad
ip -n "$(netns_name s)" addr add 10.56.0.53/32 dev lo || fatal "server address"
ip -n "$(netns_name s)" addr add fd56::53/128 dev lo nodad || fatal "IPv6 server address"
ip -n "$C" route add default via 10.55.0.2 metric 100 || fatal "default route"
ip -n "$C" -6 route add fd56::/64 via fd55::2 || fatal "IPv6 route"
netns_link c alt0 s alt1 || fatal "second veth link"
netns_addr c alt0 10.57.0.1/24
ip -n "$C" route add default via 10.57.0.2 metric 200 || fatal "second default route"
ip -n "$C" tuntap add dev zvdt0 mode tun || fatal "TUN device"
ip -n "$C" addr add 10.99.0.1/24 dev zvdt0
ip -n "$C" addr add fd99::1/64 dev zvdt0 nodad
ip -n "$C" link set zvdt0 up

netns_start s dns "$PY" "$DNSQ" serve 10.56.0.53,fd56::53 53,5353
netns_start c lodns "$PY" "$DNSQ" serve 127.0.0.1,::1 53
netns_wait_log dns '^listening' || fatal "responder in s"
netns_wait_log lodns '^listening' || fatal "loopback responder in c"

MARK=$(netns_exec c "$TOOL" mark) || fatal "mark"

q() { netns_exec c "$PY" "$DNSQ" query "$@" >>"$WORK/queries.log" 2>&1; }
qfails() { ! q "$@"; }
tun_seen() { netns_exec c "$PY" "$DNSQ" tunseen zvdt0 "$@" >>"$WORK/queries.log" 2>&1; }
tun_not_seen() { ! tun_seen "$@"; }
has_table() { netns_exec c nft list tables | grep -qx 'table inet zarvo_dns'; }
no_table() { ! has_table; }
listing() { netns_exec c nft list table inet zarvo_dns 2>&1; }
listing_has() { listing | grep -qF -- "$1"; }
listing_lacks() { ! listing_has "$1"; }
log_has() { grep -qF -- "$2" "$WORK/$1.log"; }

# The holder: the tool installing and then taking commands, as a coprocess. hold_expect
# reads its lines (into holder.log) until one matches.
hold_start() {
    coproc HOLD { exec ip netns exec "$C" "$TOOL" hold "$1" 2>&1; }
    HOLD_OUT=${HOLD[0]}
    HOLD_IN=${HOLD[1]}
    hold_expect '^pid [0-9]+$' || return 1
    HOLD_PID=${MATCH#pid }
}
hold_expect() {
    local line end=$((SECONDS + ${2:-10}))
    while ((SECONDS < end)); do
        if IFS= read -r -t 1 line <&"$HOLD_OUT"; then
            echo "$line" >>"$WORK/holder.log"
            if [[ $line =~ $1 ]]; then
                MATCH=$line
                return 0
            fi
        elif (($? <= 128)); then
            return 1  # end of output
        fi
    done
    return 1
}
hold_cmd() { echo "$1" >&"$HOLD_IN"; }

echo "# before install"
for fam in 10.56.0.53 fd56::53; do
    check "UDP query to $fam works" q $fam 53 udp
    check "TCP query to $fam works" q $fam 53 tcp
done
check "no table of ours" no_table

echo "# installed"
hold_start zvdt0 || fatal "holder start"
hold_expect '^install' || fatal "holder install"
[[ $MATCH == "installed installed=1" ]] || fatal "install for zvdt0: $MATCH"
for r in "report 0 Block_DNS: nftables session opened" \
    "report 0 Block_DNS: Added permit rules for the core's own sockets" \
    "report 0 Block_DNS: Added block rules for all interfaces" \
    "report 0 Block_DNS: Added permit rules for TUN interface"; do
    check "reported: ${r#report 0 }" log_has holder "$r"
done
check "nft list tables shows inet zarvo_dns" has_table
check "the table is owned" listing_has "flags owner"
check "the permit carries the core's mark" listing_has "$(printf 'meta mark 0x%08x' "$MARK")"
for fam in 10.56.0.53 fd56::53; do
    check "unmarked UDP port 53 to $fam blocked" qfails $fam 53 udp
    check "unmarked TCP port 53 to $fam blocked" qfails $fam 53 tcp
    check "marked UDP port 53 to $fam passes" q $fam 53 udp "$MARK"
    check "marked TCP port 53 to $fam passes" q $fam 53 tcp "$MARK"
    check "a wrong mark does not pass ($fam)" qfails $fam 53 udp $((MARK + 1))
    check "UDP port 5353 to $fam not blocked" q $fam 5353 udp
    check "TCP port 5353 to $fam not blocked" q $fam 5353 tcp
done
for lo in 127.0.0.1 ::1; do
    check "UDP port 53 on loopback $lo not blocked" q $lo 53 udp
    check "TCP port 53 on loopback $lo not blocked" q $lo 53 tcp
done
for dst in 10.99.0.2 fd99::2; do
    check "UDP port 53 through the TUN device to $dst not blocked" tun_seen $dst 53 udp
    check "TCP port 53 through the TUN device to $dst not blocked" tun_seen $dst 53 tcp
done

echo "# installing again"
hold_cmd "install zvdt0"
check "same adapter: still installed" hold_expect '^installed installed=1$'
check "same adapter: reported" log_has holder "report 0 Block_DNS: nftables filter already installed"
hold_cmd "install alt0"
check "other adapter: installed" hold_expect '^installed installed=1$'
check "other adapter: its rule is in" listing_has 'oif "alt0"'
check "other adapter: the old adapter's rule is out" listing_lacks 'oif "zvdt0"'
check "other adapter: port 53 through the old TUN device now blocked" tun_not_seen 10.99.0.2 53 udp
hold_cmd "install zvdt0"
check "back to the TUN device" hold_expect '^installed installed=1$'
check "back to the TUN device: passes again" tun_seen 10.99.0.2 53 udp
check "back to the TUN device: one drop rule only" \
    test "$(listing | grep -c 'th dport 53 drop')" -eq 1

echo "# stale-table cleanup while a live process owns the table"
netns_exec c "$TOOL" clear-stale >"$WORK/clear-live.log" 2>&1
check "cleanup reports the owner" log_has clear-live "is owned by a running process"
check "the owned table stays" has_table
check "the filter still blocks" qfails 10.56.0.53 53 udp

echo "# remove"
hold_cmd remove
check "removed" hold_expect '^removed installed=0$'
check "reported: Uninitializing nftables filter" log_has holder "report 0 Uninitializing nftables filter"
check "the table is gone" no_table
check "UDP query works again" q 10.56.0.53 53 udp
check "TCP query works again" q 10.56.0.53 53 tcp
check "IPv6 query works again" q fd56::53 53 udp

echo "# SIGKILL of the owner"
hold_cmd "install zvdt0"
check "installed again after remove" hold_expect '^installed installed=1$'
check "the table is back" has_table
hold_cmd spawn
hold_expect '^spawned ' || fatal "spawn"
CHILD_PID=${MATCH#spawned }
kill -KILL "$HOLD_PID"
check "the kernel removes the table with its owner" netns_poll 5 no_table
check "(the owner's child still runs)" kill -0 "$CHILD_PID"
kill -KILL "$CHILD_PID" 2>/dev/null
HOLD_PID=""
check "queries work after the owner died" q 10.56.0.53 53 udp

echo "# failed installs"
netns_exec c "$TOOL" install-once nosuch0 >"$WORK/nosuch.log" 2>&1
check "no such interface: install fails" test $? -eq 2
check "no such interface: reported" log_has nosuch "report -19 Block_DNS: no interface with index 0"
check "no such interface: no table" no_table
netns_exec c nft -f - <<'NFT' || fatal "stale table"
table inet zarvo_dns {
    chain output {
        type filter hook output priority filter; policy accept;
        udp dport 9 counter
    }
}
NFT
netns_exec c "$TOOL" install-once zvdt0 >"$WORK/over-stale.log" 2>&1
check "table left over: install fails" test $? -eq 2
check "table left over: reported as existing" log_has over-stale "report -17 Add table inet zarvo_dns failed"
check "table left over: untouched" listing_has "udp dport 9"
check "table left over: none of our rules added" listing_lacks "meta mark"
check "table left over: queries not blocked" q 10.56.0.53 53 udp

echo "# stale-table cleanup"
netns_exec c "$TOOL" clear-stale >"$WORK/clear.log" 2>&1
check "stale table removed (reported)" log_has clear "report 0 Block_DNS: Removed stale table inet zarvo_dns"
check "stale table removed" no_table
netns_exec c "$TOOL" clear-stale >"$WORK/clear-none.log" 2>&1
check "nothing stale: reported" log_has clear-none "report 0 Block_DNS: no stale table inet zarvo_dns"
netns_exec c "$TOOL" install-once zvdt0 >"$WORK/after-clear.log" 2>&1
check "install works after the cleanup" test $? -eq 0
check "the table ended with the process" no_table

echo "# local DNS servers"
mkdir -p "$WORK/state"
servers() {
    netns_exec c env ZV_RESOLV_CONF="$WORK/resolv.conf" ZV_STATE_DIR="$WORK/state" \
        DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-bus" "$TOOL" servers 2>&1 |
        tee -a "$WORK/servers.log" | grep -E '^(default|servers)( |$)'
}
expect_servers() {  # DEFAULT_IFNAME|none "servers ..."
    local out want_default
    out=$(servers)
    if [[ $1 == none ]]; then want_default="default -2"; else
        want_default="default $(netns_exec c cat "/sys/class/net/$1/ifindex")"
    fi
    [[ $out == "$want_default"$'\n'"$2" ]] || { echo "  got: $(echo "$out" | tr '\n' '|') want: $want_default|$2"; return 1; }
}
printf 'search example.test\nnameserver 127.0.0.53\nnameserver 10.56.0.53\nnameserver 10.56.0.54\n' \
    >"$WORK/resolv.conf"
check "resolver file, lowest-metric default route on up0" expect_servers up0 "servers 10.56.0.53 10.56.0.54"
printf 'nameserver 10.60.0.1\n' >"$WORK/state/resolv.conf.saved"
check "the saved copy wins over the resolver file" expect_servers up0 "servers 10.60.0.1"
{
    echo "nameserver 10.60.0.7"
    # Comment lines up to 20 bytes before the 64 KiB limit, so that the limit cuts the next
    # line to "nameserver 10.60.0.1".
    pad=$((65536 - 21 - 20))
    while ((pad > 0)); do
        n=$((pad > 100 ? 100 : pad))
        printf '#%*s\n' $((n - 2)) ''
        pad=$((pad - n))
    done
    echo "nameserver 10.60.0.12"
    echo "nameserver 10.60.0.13"
} >"$WORK/state/resolv.conf.saved"
check "(the padded copy is larger than 64 KiB)" test "$(stat -c %s "$WORK/state/resolv.conf.saved")" -gt 65536
check "a copy over 64 KiB: read up to the limit, the cut line dropped" expect_servers up0 "servers 10.60.0.7"
rm -f "$WORK/state/resolv.conf.saved"
mkdir "$WORK/state/resolv.conf.saved"
check "a copy that cannot be read is not replaced by the resolver file" expect_servers up0 "servers"
rmdir "$WORK/state/resolv.conf.saved"
ip -n "$C" route add default via 10.57.0.2 metric 10
check "the lower metric picks alt0" expect_servers alt0 "servers 10.56.0.53 10.56.0.54"
ip -n "$C" route flush default
check "no default route: no servers" expect_servers none "servers"

netns_cleanup
check "nothing left behind" netns_check_clean
echo "failures: $failures"
((failures == 0))
