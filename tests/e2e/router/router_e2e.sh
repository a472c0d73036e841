#!/usr/bin/env bash
# End-to-end test of a client reaching the LAN behind a router member through the relay:
# client A (zarvocli) and router member B (zvrouter, which announces its LAN subnet) log in
# to one lab POP; A reaches a host on B's LAN by the route it learned from B's route cache.
#
#   ns "a"                    ns "srv"                       ns "b"                      ns "lan"
#   +------------------+      +------------------------+      +-------------------+      +----------------+
#   | zarvocli 1001    | eth0 | zvlab                  | eth1 | zvrouter 1002     | lan0 | 10.200.0.2/24  |
#   | zvtun0 10.66.0.2 |------| [center] 10.77.0.2:8001|------| zvtun0 10.66.0.3  |------| 10.66/16 via   |
#   | 10.77.0.1/24     |      | [pop]    10.77.0.2:7000|      | 10.78.0.1/24      | eth0 |   10.200.0.1   |
#   +------------------+      | eth1 10.78.0.2         |      | 10.200.0.1/24     |      | echo :8080     |
#                             | eth2 10.79.0.2         |      | ip_forward on     |      +----------------+
#   ns "c" (case clients)     +------------------------+      +-------------------+
#   | zarvocli 1003, zvtun0 10.66.0.4, 10.79.0.1/24 on eth0 ----- srv eth2 |
#
# Every run logs A and B in with payload cipher 0 and checks the baseline (B's LAN route in
# A's routing table, a ping to the LAN host); then it runs the cases named on its command line:
#   tcp      A pings the LAN host and exchanges TCP echo streams with it
#   ciphers  a configuration push switches A and B to each payload cipher 1..4 in turn; the
#            ping and the TCP exchange work with every one
#   acl      user ACLs pushed to A (a table of set and rule forms): a refusing one takes B's
#            LAN route out of A's routing table and the traffic stops; pushing it away brings
#            both back; the allowing ones (and a rule that does not name A) change nothing
#   aclattr  an attribute-ACL rule (tcp to the LAN subnet, action 0, all day) drops A's TCP
#            to the LAN while ICMP passes; pushing it away lets TCP through again
#   inbound  connections opened from B's LAN to A's tunnel address (TCP connect, UDP
#            datagram) are dropped by A, while a ping from the LAN gets its answer
#   clients  a second client C pings A, but neither C's TCP to A nor A's TCP to C opens
#   leave    B ends (SIGTERM): the POP notifies A, and A's route to the LAN goes away
#
# Usage: router_e2e.sh NETNS_LIB ZVLAB ZARVOCLI ZVROUTER CASE...
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces, /dev/net/tun or python3)
set -u
usage="usage: $0 netns-lib.sh zvlab zarvocli zvrouter case..."
LIB=${1:?$usage}
ZVLAB=${2:?$usage}
CLI=${3:?$usage}
ROUTER=${4:?$usage}
shift 4
CASES=("$@")
((${#CASES[@]})) || { echo "$usage" >&2; exit 2; }
for c in "${CASES[@]}"; do
    case $c in
        tcp | ciphers | acl | aclattr | inbound | clients | leave) ;;
        *) echo "unknown case '$c' (tcp ciphers acl aclattr inbound clients leave)" >&2; exit 2 ;;
    esac
done
PROBE="$(cd "$(dirname "$0")" && pwd)/netprobe.py"
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"
# shellcheck source=../../../scripts/lab-lib.sh
source "$(dirname "$LIB")/lab-lib.sh"

PY=$(command -v python3) || { echo "SKIP: router e2e needs python3"; exit 77; }

lab_begin router rtr
wants() {  # wants CASE: true when CASE was asked for
    local c
    for c in "${CASES[@]}"; do [[ $c == "$1" ]] && return 0; done
    return 1
}

KEYA=5e55105e55105e55105e55105e551001
KEYB=5e55105e55105e55105e55105e551002
KEYC=5e55105e55105e55105e55105e551003
CTL=7202
TUN=zvtun0
LANNET=10.200.0.0/24
LANHOST=10.200.0.2
ADDRA=10.66.0.2
ADDRC=10.66.0.4
ECHO_LAN=8080 ECHO_A=8081 ECHO_C=8082 UDP_A=5555

netns_add a || fatal "namespace a"
netns_add b || fatal "namespace b"
netns_add lan || fatal "namespace lan"
netns_add srv || fatal "namespace srv"
netns_link a eth0 srv eth0 || fatal "veth link a"
netns_link b eth0 srv eth1 || fatal "veth link b"
netns_link b lan0 lan eth0 || fatal "veth link lan"
netns_addr a eth0 10.77.0.1/24
netns_addr srv eth0 10.77.0.2/24
netns_addr b eth0 10.78.0.1/24
netns_addr srv eth1 10.78.0.2/24
netns_addr b lan0 10.200.0.1/24
netns_addr lan eth0 $LANHOST/24
netns_route b 10.77.0.0/24 10.78.0.2 || fatal "route of b to the servers"
# B hands what arrives for its LAN to the kernel, which forwards it; the LAN host answers
# tunnel addresses through B.
netns_exec b sysctl -qw net.ipv4.ip_forward=1 || fatal "forwarding in b"
netns_route lan 10.66.0.0/16 10.200.0.1 || fatal "route of the LAN back through b"
if wants clients; then
    netns_add c || fatal "namespace c"
    netns_link c eth0 srv eth2 || fatal "veth link c"
    netns_addr c eth0 10.79.0.1/24
    netns_addr srv eth2 10.79.0.2/24
    netns_route c 10.77.0.0/24 10.79.0.2 || fatal "route of c to the servers"
fi

mkdir -p "$WORK/devices"
# device KEY UID ADDRESS CIPHER [EXTRA]: writes the device's configuration text (EXTRA is
# appended as it stands); the file is replaced in one step, so the center never reads half
# of it and pushes the new text at once.
device() {
    local tail=${5:-}
    [[ $2 == 1002 ]] && tail="[sdwan_subnet_extend]\nipmask = $LANNET${tail:+\n$tail}"
    lab_device_put "$WORK/devices" "$1" "$2" \
        "$(lab_device_text "$2" "$3" 10.77.0.2 "tun_ifmtu = 1400\nencrypt = $4" "$tail")"
}

lab_ini "$WORK/lab.ini" 10.77.0.2 $CTL 3 13

ctl() { lab_ctl srv $CTL "$1"; }
field() { lab_field srv $CTL "$1" "$2"; }
field_at_least() { [[ "$(field "$1" "$2")" -ge $3 ]]; }
lan_route() { [[ -n $(ip -n "$(netns_name a)" route show "$LANNET") ]]; }
no_lan_route() { ! lan_route; }
tcp_ok() {  # tcp_ok NS HOST PORT: three echo streams of growing size come back intact
    local n
    for n in 100 20000 200000; do
        netns_exec "$1" "$PY" "$PROBE" tcp "$2" "$3" "$n" 10 >>"$WORK/tcp.log" 2>&1 || return 1
    done
}
tcp_fails() { ! netns_exec "$1" "$PY" "$PROBE" tcp "$2" "$3" 100 3 >>"$WORK/tcp.log" 2>&1; }
# wait_applied LOG N: the process behind LOG has applied its N-th pushed configuration
wait_applied() { netns_poll 20 has_event_count "$1" 3 "$2"; }
# A push may restart A's session (it does while A's peer sockets are open); then A logs in
# again and relearns B's route cache, and only after that is the outcome of the new
# configuration in place. push_a waits for whichever applies.
applied_a() { grep -c "config applied: first 0" "$(netns_log a)"; }
learned_b() { grep -c "completion route cache, pop_idx([0-9]*) guid = [0-9]*:1002" "$(netns_log a)"; }
above() { [[ $("$1") -gt $2 ]]; }
snapshot_a() { S_APPLIED=$(applied_a) S_LOGOUT=$(count_event a 2) S_LOGIN=$(count_event a 1) S_LEARNED=$(learned_b); }
push_a() {  # push_a [EXTRA]: A's configuration with cipher 0 and EXTRA, applied and settled
    snapshot_a
    device $KEYA 1001 $ADDRA/16 0 "${1:-}"
    netns_poll 20 above applied_a "$S_APPLIED" || { echo "a did not apply the push"; return 1; }
    if [[ $(count_event a 2) -gt $S_LOGOUT ]]; then
        netns_poll 20 has_event_count a 1 $((S_LOGIN + 1)) || { echo "a did not log in again"; return 1; }
        netns_poll 20 above learned_b "$S_LEARNED" || { echo "a did not relearn b's routes"; return 1; }
    fi
}
reach_lan() { netns_poll 30 lan_route && netns_poll 20 ping_once a $LANHOST; }

netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"
netns_start lan echo "$PY" "$PROBE" tcp-serve $ECHO_LAN 900
netns_wait_port lan $ECHO_LAN tcp 10 || fatal "echo server on the LAN host"

device $KEYA 1001 $ADDRA/16 0
device $KEYB 1002 10.66.0.3/16 0
# The cases about dropped connections read the reason from A's DEBUG lines.
REPORTA=1
if wants inbound || wants clients; then REPORTA=0; fi
netns_start a a "$CLI" --key-file "$WORK/1001.key" --center 10.77.0.2 --port 8001 --adapter $TUN \
    --report $REPORTA
# Two cores started within the same second draw the same center session value, and the lab
# center tells the acknowledgements of such devices apart by that value only.
sleep 1.1
netns_start b b "$ROUTER" --key-file "$WORK/1002.key" --center 10.77.0.2 --port 8001 --adapter $TUN --report 1
PIDA=$(cat "$(netns_log a).pid")
PIDB=$(cat "$(netns_log b).pid")
netns_poll 20 has_event_count a 1 1 || fatal "a did not log in"
netns_poll 20 has_event_count b 1 1 || fatal "b did not log in"
check "b runs the router edition" grep -q "router edition" "$(netns_log b)"
check "a runs the client edition" grep -q "client edition" "$(netns_log a)"
netns_poll 30 field_at_least 1001 told 1 || fatal "a was not told about b"
netns_poll 30 field_at_least 1002 told 1 || fatal "b was not told about a"
check "b uploaded its address and its LAN subnet" field_at_least 1002 routes 2
reach_lan || fatal "baseline: a has no route to b's LAN or cannot ping the LAN host"
echo "ok   - baseline: b's LAN route is in a's routing table and a pings the LAN host"
ip -n "$(netns_name a)" route show "$LANNET" >"$WORK/route.txt"
check "the LAN route points into a's tunnel adapter" grep -q "dev $TUN" "$WORK/route.txt"

# ---- tcp -----------------------------------------------------------------------------------
if wants tcp; then
    check "tcp: a pings the LAN host through b" ping_ok a $LANHOST
    check "tcp: TCP echo streams between a and the LAN host" tcp_ok a $LANHOST $ECHO_LAN
    check "tcp: the LAN host saw a's tunnel address" grep -q "accepted $ADDRA" "$(netns_log echo)"
    check "tcp: the POP relayed a's packets to b" field_at_least 1002 relayed_in 10
fi

# ---- ciphers -------------------------------------------------------------------------------
if wants ciphers; then
    applied=0
    for c in 1 2 3 4; do
        applied=$((applied + 1))
        device $KEYA 1001 $ADDRA/16 $c
        device $KEYB 1002 10.66.0.3/16 $c
        wait_applied a $applied || fatal "cipher $c: a did not apply the push"
        wait_applied b $applied || fatal "cipher $c: b did not apply the push"
        # a new cipher restarts the session: both log in again and relearn each other
        netns_poll 20 has_event_count a 1 $((applied + 1)) || fatal "cipher $c: a did not log in again"
        netns_poll 20 has_event_count b 1 $((applied + 1)) || fatal "cipher $c: b did not log in again"
        if reach_lan; then
            echo "ok   - cipher $c: a reaches the LAN host again"
            check "cipher $c: a pings the LAN host" ping_ok a $LANHOST
            check "cipher $c: TCP echo streams between a and the LAN host" tcp_ok a $LANHOST $ECHO_LAN
        else
            echo "FAIL - cipher $c: a does not reach the LAN host after the push"
            failures=$((failures + 1))
        fi
    done
    check "ciphers: every push restarted a's session" \
        [ "$(grep -c "config applied: first 0, sdwan restart 1" "$(netns_log a)")" -ge 4 ]
fi

# ---- acl -----------------------------------------------------------------------------------
# Each row: what | refused or allowed | the user ACL sections pushed to A.
ACL_CASES=(
    "aclmode 1 set naming b|refused|[sdwan_acluser]\nenabled = 1\naclmode = 1\nuserid = 1002"
    "aclmode 0 set without b|refused|[sdwan_acluser]\nenabled = 1\naclmode = 0\nuserid = 1003"
    "rule 0 between a and b|refused|[sdwan_acluser_rule]\nrules = 0:1001,1002"
    "aclmode 0 set naming b|allowed|[sdwan_acluser]\nenabled = 1\naclmode = 0\nuserid = 1003,1002"
    "rule 1 over an aclmode 1 set naming b|allowed|[sdwan_acluser]\nenabled = 1\naclmode = 1\nuserid = 1002\n[sdwan_acluser_rule]\nrules = 1:1001;1002"
    "disabled aclmode 0 set without b|allowed|[sdwan_acluser]\nenabled = 0\naclmode = 0\nuserid = 1003"
    "rule 0 that does not name a|allowed|[sdwan_acluser_rule]\nrules = 0:1002,1003"
)
if wants acl; then
    for row in "${ACL_CASES[@]}"; do
        what=${row%%|*}
        rest=${row#*|}
        expect=${rest%%|*}
        text=${rest#*|}
        refusals=$(grep -c "not allow connected uid = 1002" "$(netns_log a)")
        push_a "$text" || fatal "acl $what: push"
        if [[ $expect == refused ]]; then
            check "acl $what: a refused b" \
                [ "$(grep -c "not allow connected uid = 1002" "$(netns_log a)")" -gt "$refusals" ]
            check "acl $what: b's LAN route is not in a's routing table" netns_poll 10 no_lan_route
            check "acl $what: a does not ping the LAN host" no_ping a $LANHOST
            check "acl $what: a's TCP to the LAN host fails" tcp_fails a $LANHOST $ECHO_LAN
            push_a || fatal "acl $what: push without ACL"
            check "acl $what pushed away: the route and the ping come back" reach_lan
            check "acl $what pushed away: TCP works again" tcp_ok a $LANHOST $ECHO_LAN
        else
            check "acl $what: b's LAN route is in a's routing table" reach_lan
            check "acl $what: a pings the LAN host" ping_ok a $LANHOST
            check "acl $what: TCP works" tcp_ok a $LANHOST $ECHO_LAN
            check "acl $what: b was not refused" \
                [ "$(grep -c "not allow connected uid = 1002" "$(netns_log a)")" -eq "$refusals" ]
        fi
    done
    push_a || fatal "acl: push without ACL"
fi

# ---- aclattr -------------------------------------------------------------------------------
if wants aclattr; then
    push_a "[sdwan_aclattr_rule]\nrules = any;any;0;;$LANNET;tcp;;;;;00:00-23:59" || fatal "aclattr: push"
    check "aclattr: a compiled the rule" grep -q "add acl rule:dest $LANNET proto=tcp" "$(netns_log a)"
    check "aclattr: b's LAN route is in a's routing table" reach_lan
    check "aclattr: ICMP to the LAN host still passes" ping_ok a $LANHOST
    check "aclattr: TCP to the LAN host is dropped" tcp_fails a $LANHOST $ECHO_LAN
    push_a || fatal "aclattr: push without the rule"
    check "aclattr pushed away: the route comes back" reach_lan
    check "aclattr pushed away: TCP to the LAN host works again" tcp_ok a $LANHOST $ECHO_LAN
fi

# ---- inbound -------------------------------------------------------------------------------
if wants inbound; then
    netns_start a echo-a "$PY" "$PROBE" tcp-serve $ECHO_A 900
    netns_start a udp-a "$PY" "$PROBE" udp-serve $UDP_A 900
    netns_wait_port a $ECHO_A tcp 10 || fatal "echo server in a"
    netns_wait_port a $UDP_A udp 10 || fatal "UDP listener in a"
    check "inbound: a's TCP listener answers inside a" tcp_ok a $ADDRA $ECHO_A
    check "inbound: the LAN host pings a's tunnel address" ping_ok lan $ADDRA
    check "inbound: TCP from the LAN host to a is dropped" tcp_fails lan $ADDRA $ECHO_A
    check "inbound: a's listener never saw the LAN host" \
        bash -c "! grep -q 'accepted $LANHOST' '$(netns_log echo-a)'"
    check "inbound: a's connection tracking dropped the SYN" \
        grep -q "drop pkg for this is tcp syn!" "$(netns_log a)"
    drops=$(grep -c "zvsd_clt_forward_check failed" "$(netns_log a)")
    netns_exec lan "$PY" "$PROBE" udp $ADDRA $UDP_A from-lan >>"$WORK/udp.out" 2>&1
    netns_exec a "$PY" "$PROBE" udp $ADDRA $UDP_A from-a >>"$WORK/udp.out" 2>&1
    check "inbound: a's UDP listener gets a local datagram" netns_wait_log udp-a "^from-a " 5
    sleep 1  # a datagram through the tunnel would have arrived by now
    check "inbound: the LAN host's UDP datagram to a is dropped" \
        bash -c "! grep -q '^from-lan' '$(netns_log udp-a)'"
    check "inbound: a's forward check refused the datagram" \
        [ "$(grep -c "zvsd_clt_forward_check failed" "$(netns_log a)")" -gt "$drops" ]
fi

# ---- clients -------------------------------------------------------------------------------
if wants clients; then
    device $KEYC 1003 $ADDRC/16 0
    netns_start c c "$CLI" --key-file "$WORK/1003.key" --center 10.77.0.2 --port 8001 --adapter $TUN --report 0
    netns_poll 20 has_event_count c 1 1 || fatal "c did not log in"
    netns_poll 30 field_at_least 1003 told 2 || fatal "c was not told about a and b"
    netns_start a echo-a "$PY" "$PROBE" tcp-serve $ECHO_A 900
    netns_start c echo-c "$PY" "$PROBE" tcp-serve $ECHO_C 900
    netns_wait_port a $ECHO_A tcp 10 || fatal "echo server in a"
    netns_wait_port c $ECHO_C tcp 10 || fatal "echo server in c"
    check "clients: c pings a" netns_poll 20 ping_once c $ADDRA
    check "clients: a pings c" ping_ok a $ADDRC
    check "clients: c reaches b's LAN host too" ping_ok c $LANHOST
    check "clients: a's listener answers inside a" tcp_ok a $ADDRA $ECHO_A
    check "clients: c's listener answers inside c" tcp_ok c $ADDRC $ECHO_C
    check "clients: c's TCP to a is dropped" tcp_fails c $ADDRA $ECHO_A
    check "clients: a's TCP to c is dropped" tcp_fails a $ADDRC $ECHO_C
    check "clients: a's listener never saw c" bash -c "! grep -q 'accepted $ADDRC' '$(netns_log echo-a)'"
    check "clients: a dropped c's TCP as coming from a client" \
        grep -q "drop pkg for this is from win client!" "$(netns_log a)"
    check "clients: c dropped a's TCP as coming from a client" \
        grep -q "drop pkg for this is from win client!" "$(netns_log c)"
    check "clients: c's listener never saw a" bash -c "! grep -q 'accepted $ADDRA' '$(netns_log echo-c)'"
fi

# ---- leave ---------------------------------------------------------------------------------
if wants leave; then
    check "leave: a reaches the LAN before b leaves" ping_ok a $LANHOST
    notifies=$(field 1001 notify_acks)
    kill -TERM "$PIDB"
    wait "$PIDB"
    check "leave: b ended cleanly" [ $? -eq 0 ]
    check "leave: a acknowledged the POP's notify" netns_poll 10 field_at_least 1001 notify_acks $((notifies + 1))
    check "leave: a logged the notify" \
        netns_wait_log a "Notify: rerouter logout, pop_idx = 3 userid = 1002" 5
    check "leave: b's LAN route left a's routing table" netns_poll 10 no_lan_route
    check "leave: a no longer reaches the LAN host" no_ping a $LANHOST
    check "leave: no adapter left in b" bash -c "! ip -n '$(netns_name b)' link show $TUN >/dev/null 2>&1"
fi

kill -TERM "$PIDA"
wait "$PIDA"
check "a ended cleanly" [ $? -eq 0 ]

if ((failures)); then
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
    exit 1
fi
echo "all router e2e checks passed (${CASES[*]})"
exit 0
