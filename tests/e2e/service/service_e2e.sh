#!/usr/bin/env bash
# End-to-end test of the engine service: each member's tunnel engine runs inside a zarvod in
# that member's namespace and is driven only through the control socket with zarvoctl.
#
#   ns "a"                        ns "srv"                           ns "b"
#   +----------------------+      +--------------------------+      +----------------------+
#   | zarvod, member 1001  | eth0 | zvlab                    | eth1 | zarvod, member 1002  |
#   | zvtun0 10.66.0.2/16  |------|  [center]  10.77.0.2:8001|------| zvtun0 10.66.0.3/16  |
#   | 10.77.0.1/24         |      |  [pop]     10.77.0.2:7000|      | 10.78.0.1/24         |
#   | default via srv      |      |  [p2pcat]  10.77.0.2:9000|      | 10.77/24 via srv     |
#   | DNS service + filter |      |  forwarding, no NAT      |      |                      |
#   +----------------------+      +--------------------------+      +----------------------+
#
# The rendezvous server starts silent, so the members first reach each other through the
# POP only; once it announces, they open a direct path (no NAT in between).
#
# Cases: `zarvoctl up` on both; `status --json --peer` shows both logged in and the other
# relayed through the server, then direct; a ping through the tunnel; `zarvoctl events`
# saw the login and, killed with SIGKILL, leaves the engine alone; `down` waits for the
# thread end, logs out (the POP and B see A go) and removes the TUN device; `up` again
# recovers; zarvod killed with SIGKILL leaves no TUN device, no route through it and no
# nftables table of ours in A's namespace; a new zarvod (on the stale socket file) + `up`
# recovers and puts A's resolver file back first.
#
# Usage: service_e2e.sh NETNS_LIB ZVLAB ZARVOD ZARVOCTL      Exit: 0 pass, 1 fail, 77 skipped
set -u
usage="usage: $0 netns-lib.sh zvlab zarvod zarvoctl"
LIB=${1:?$usage}
ZVLAB=${2:?$usage}
ZARVOD=${3:?$usage}
CTL=${4:?$usage}
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"
# shellcheck source=../../../scripts/lab-lib.sh
source "$(dirname "$LIB")/lab-lib.sh"

command -v jq >/dev/null || { echo "SKIP: service e2e needs jq"; exit 77; }
lab_begin service svc

KEYA=5e55105e55105e55105e55105e551001
KEYB=5e55105e55105e55105e55105e551002
POPCTL=7205
RDVCTL=7206
RDVPORT=9000
TUN=zvtun0
SRV=10.77.0.2

netns_add a || fatal "namespace a"
netns_add b || fatal "namespace b"
netns_add srv || fatal "namespace srv"
NSA=$(netns_name a)
# ip netns exec mounts /etc/netns/NS/resolv.conf over /etc/resolv.conf: each member's own
# resolver file, so that nothing the services do reaches the machine's.
ETC_A=/etc/netns/$NSA
ETC_B=/etc/netns/$(netns_name b)
EVPID=""
cleanup_all() {
    [[ -n $EVPID ]] && kill -KILL "$EVPID" 2>/dev/null
    netns_cleanup
    rm -rf "$ETC_A" "$ETC_B"
}
trap 'cleanup_all' EXIT
trap 'cleanup_all; exit 130' INT
trap 'cleanup_all; exit 143' TERM
mkdir -p "$ETC_A" "$ETC_B" || fatal "resolver folders"
printf '# the resolver of namespace a\nnameserver %s\n' $SRV >"$ETC_A/resolv.conf"
printf '# the resolver of namespace b\nnameserver %s\n' $SRV >"$ETC_B/resolv.conf"
cp "$ETC_A/resolv.conf" "$WORK/resolv.orig"

netns_link a eth0 srv eth0 || fatal "veth link a"
netns_link b eth0 srv eth1 || fatal "veth link b"
netns_addr a eth0 10.77.0.1/24
netns_addr srv eth0 $SRV/24
netns_addr b eth0 10.78.0.1/24
netns_addr srv eth1 10.78.0.2/24
netns_route a default $SRV || fatal "default route of a"
netns_route b 10.77.0.0/24 10.78.0.2 || fatal "route of b to the servers"
netns_exec srv sysctl -qw net.ipv4.ip_forward=1 || fatal "forwarding in srv"

mkdir -p "$WORK/devices"
# device KEY UID ADDRESS [TAIL]: the member's text with the rendezvous server on port 9000
device() {
    lab_device_put "$WORK/devices" "$1" "$2" \
        "$(lab_device_text "$2" "$3" $SRV "tun_ifmtu = 1400\nencrypt = 0" "${4:-}" |
            sed "s/^p2pcatd_port = 9\$/p2pcatd_port = $RDVPORT/")"
}
device $KEYA 1001 10.66.0.2/16 "[sdwan_forward_config]\nenabled = 1"
device $KEYB 1002 10.66.0.3/16
lab_ini "$WORK/lab.ini" $SRV $POPCTL 3 23
printf '[p2pcat]\nbind = %s\ndir = %s\ncontrol = %s\n' $SRV "$WORK/devices" $RDVCTL >>"$WORK/lab.ini"

# ---- helpers ----------------------------------------------------------------------------
sock() { echo "$WORK/$1.sock"; }
# zctl MEMBER ARGS...: zarvoctl on that member's service (a Unix socket path reaches across
# network namespaces)
zctl() {
    local m=$1
    shift
    "$CTL" --socket "$(sock "$m")" "$@"
}
# start_service MEMBER LOG: a zarvod in the member's namespace, up once its socket answers
start_service() {
    netns_start "$1" "$2" env ZV_STATE_DIR="$WORK/state-$1" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-bus" \
        "$ZARVOD" --socket "$(sock "$1")" --group zvtest-no-such-group --foreground
    eval "PID_$1=$(cat "$(netns_log "$2").pid")"
    netns_poll 10 zctl "$1" status || fatal "$2: zarvod did not answer on its socket"
}
up() { zctl "$1" up --key-file "$WORK/$2.key" --center $SRV --port 8001 --adapter $TUN >>"$WORK/zarvoctl.log" 2>&1; }
# jstatus MEMBER PEER FILTER: the jq filter holds for `status --json --peer PEER`
jstatus() { zctl "$1" status --json --peer "$2" 2>>"$WORK/zarvoctl.log" | jq -e "$3" >/dev/null; }
logged_in() { jstatus "$1" "$2" '.sdwan.running and .sdwan.logged_in and .sdwan.tun_index > 0'; }
peer_is() { jstatus "$1" "$2" ".peers[0].state == \"$3\""; }
no_tun() { ! ip -n "$NSA" link show $TUN >/dev/null 2>&1; }
no_tun_route() { [[ -z $(ip -n "$NSA" route show | grep -w $TUN) ]]; }
tun_route() { ! no_tun_route; }
no_table() { ! ip netns exec "$NSA" nft list tables 2>/dev/null | grep -q zarvo; }
table_there() { ip netns exec "$NSA" nft list tables 2>/dev/null | grep -q 'inet zarvo_dns'; }
pop_field() { lab_field srv $POPCTL "$1" "$2"; }
rdv() { netns_exec srv bash -c "exec 3<>/dev/tcp/127.0.0.1/$RDVCTL && printf '%s\n' '$1' >&3 && cat <&3"; }

# ---- run --------------------------------------------------------------------------------
netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"
rdv "silent 1" >/dev/null || fatal "rendezvous server control"

start_service a zda
start_service b zdb
check "zarvoctl status answers before any engine runs" \
    jstatus a 1002 '(.sdwan.running | not) and .peers[0].state == "offline" and .tun_driver'
# Events of A from before its start: the login must show up there.
"$CTL" --socket "$(sock a)" events --count 100000 >"$WORK/events-a.out" 2>&1 &
EVPID=$!
sleep 1  # time to subscribe

up a 1001 || fatal "zarvoctl up a"
up b 1002 || fatal "zarvoctl up b"
netns_poll 30 logged_in a 1002 || fatal "a did not log in (status: $(zctl a status))"
netns_poll 30 logged_in b 1001 || fatal "b did not log in (status: $(zctl b status))"
echo "ok   - both members logged in through their services"
check "a's status shows its tunnel address" jstatus a 1002 '.sdwan.address == "10.66.0.2"'
check "a's status shows b relayed through the server" \
    netns_poll 30 peer_is a 1002 "relayed (through the server)"
check "b's status shows a relayed through the server" \
    netns_poll 30 peer_is b 1001 "relayed (through the server)"
check "a pings b's tunnel address" ping_ok a 10.66.0.3
check "the POP relayed for b" [ "$(pop_field 1002 relayed_in)" -ge 1 ]
check "a's DNS filter table is in place" netns_poll 10 table_there
rdv "silent 0" >/dev/null
check "a's status shows b direct once the path opens" netns_poll 60 peer_is a 1002 direct
check "b's status shows a direct" netns_poll 20 peer_is b 1001 direct
check "the human status says the same" bash -c "'$CTL' --socket '$(sock a)' status --peer 1002 | grep -qx 'peer 1002: direct'"
check "a pings b on the direct path" ping_ok a 10.66.0.3
check "peers --watch prints the current state and ends at --count" \
    bash -c "'$CTL' --socket '$(sock a)' peers --json --peer 1002 --watch --count 1 --timeout 10 | jq -e '.uid == 1002 and .state == \"direct\"' >/dev/null"

check "zarvoctl events saw a's login" grep -q "sdwan event 1 (logged in)" "$WORK/events-a.out"
kill -KILL "$EVPID"
wait "$EVPID" 2>/dev/null
EVPID=""
check "after zarvoctl events was killed, a is still logged in" logged_in a 1002
check "and still reaches b" ping_ok a 10.66.0.3

# ---- down and up ------------------------------------------------------------------------
check "down stops the engine and waits for its thread" bash -c "'$CTL' --socket '$(sock a)' down --engine sdwan | grep -qx 'sdwan engine stopped'"
check "down: a is no longer running" jstatus a 1002 '(.sdwan.running | not) and (.sdwan.logged_in | not)'
check "down: the TUN device is gone" no_tun
check "down: no route through it" no_tun_route
check "down: the DNS filter table is gone" no_table
check "down: b sees a offline" netns_poll 20 peer_is b 1001 offline
check "down again: the engine was not running" bash -c "'$CTL' --socket '$(sock a)' down --json | jq -se '.[1].engine == \"sdwan\" and (.[1].was_running | not)' >/dev/null"
up a 1001
check "up again: a logs in" netns_poll 30 logged_in a 1002
check "up again: a reaches b" netns_poll 20 ping_once a 10.66.0.3
zctl a up --key-file "$WORK/1001.key" --center $SRV --port 8001 >/dev/null 2>&1
check "a second up is refused by the service (status 1)" [ $? -eq 1 ]

# ---- zarvod killed ----------------------------------------------------------------------
netns_poll 10 table_there || echo "# note: a's DNS filter table did not come back before the kill"
had_table=0
table_there && had_table=1
check "before the kill: a route goes through the TUN device" tun_route
kill -KILL "$PID_a"
wait "$PID_a" 2>/dev/null
check "kill: the TUN device went with the process" netns_poll 5 no_tun
check "kill: no route through it" no_tun_route
check "kill: no nftables table of ours (one was there: $had_table)" no_table
zctl a status >/dev/null 2>&1
check "kill: zarvoctl says the service is not reachable (status 3)" [ $? -eq 3 ]
start_service a zda2
up a 1001
check "restart: a logs in again" netns_poll 30 logged_in a 1002
check "restart: a reaches b" netns_poll 20 ping_once a 10.66.0.3
check "restart: the DNS filter table is back" netns_poll 10 table_there
kill -TERM "$PID_a"
wait "$PID_a"
check "SIGTERM: zarvod ended cleanly" [ $? -eq 0 ]
check "SIGTERM: the resolver file is back byte for byte" cmp -s "$ETC_A/resolv.conf" "$WORK/resolv.orig"
check "SIGTERM: no TUN device and no table left" bash -c "! ip -n '$NSA' link show $TUN 2>/dev/null && ! ip netns exec '$NSA' nft list tables | grep -q zarvo"
check "nothing the services or zarvoctl printed holds a key" \
    bash -c "! grep -qi -e $KEYA -e $KEYB '$WORK'/zd*.log '$WORK'/zarvoctl.log '$WORK'/events-a.out"

if ((failures)); then
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log "$WORK"/*.out
    exit 1
fi
echo "all service e2e checks passed"
exit 0
