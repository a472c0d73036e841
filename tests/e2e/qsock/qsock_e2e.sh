#!/usr/bin/env bash
# End-to-end test of the interface set: member A has two uplinks to the servers and an
# interface set in mode 2 (up1 weight 2, up2 weight 1); member B has one uplink and two
# queue sockets on it (eth0 twice, weight 1 each), so that answers travel back on the
# queue A's flow came from.
#
#   ns "a"                               ns "srv"                        ns "b"
#   +------------------------+  up1  s1  +--------------------------+ eth1  eth0 +-----------------+
#   | zarvocli 1001          |-----------| zvlab on lo 10.77.0.2    |------------| zarvocli 1002   |
#   | zvtun0 10.66.0.2       | 10.81.1/24| [center] :8001           | 10.78.0/24 | zvtun0 10.66.0.3|
#   | 10.77.0.2 via up1 (10) |  up2  s2  | [pop] :7000, queues 7001,|            +-----------------+
#   |           via up2 (20) |-----------|       7002               |
#   +------------------------+ 10.81.2/24+--------------------------+
#
# login   A declares two queue sockets in its login and opens one on each uplink.
# spread  12 new flows (pings with their own identifiers) leave A: 8 take queue 0 and 4
#         queue 1 (the POP's queue_in counters, and up2's transmit counter); each queue is
#         bound to its uplink (the POP hears queue 0 from 10.81.1.2 and queue 1 from
#         10.81.2.2); B's answers come back on the queue of their flow (queue_out).
# down    6 long flows run; up2 goes down. A closes queue 1 and its flows carry on over queue
#         0: no logout (no "event 2"), every flow keeps getting answers, nothing more arrives
#         on queue 1. up2 comes back: A reopens queue 1 and new flows use it again.
# readdressed  up2's address changes: A rebinds queue 1 to the new address.
#
# Usage: qsock_e2e.sh NETNS_LIB ZVLAB ZARVOCLI
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces or /dev/net/tun)
set -u
usage="usage: $0 netns-lib.sh zvlab zarvocli"
LIB=${1:?$usage}
ZVLAB=${2:?$usage}
CLI=${3:?$usage}
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"
# shellcheck source=../../../scripts/lab-lib.sh
source "$(dirname "$LIB")/lab-lib.sh"

lab_begin qsock qs

KEYA=5e55105e55105e55105e55105e551001
KEYB=5e55105e55105e55105e55105e551002
CTL=7203
TUN=zvtun0
SRV=10.77.0.2
ADDRB=10.66.0.3
SPREAD=12       # new flows of the spread phase
LONG=6          # flows running while up2 goes down
LONG_COUNT=60   # echoes of each long flow, 0.2 s apart
LONG_MIN=45     # answers each long flow must get (the move costs a second or two at most)

netns_add a || fatal "namespace a"
netns_add b || fatal "namespace b"
netns_add srv || fatal "namespace srv"
netns_link a up1 srv s1 || fatal "veth link up1"
netns_link a up2 srv s2 || fatal "veth link up2"
netns_link b eth0 srv eth1 || fatal "veth link b"
netns_addr a up1 10.81.1.2/24
netns_addr srv s1 10.81.1.1/24
netns_addr a up2 10.81.2.2/24
netns_addr srv s2 10.81.2.1/24
netns_addr b eth0 10.78.0.1/24
netns_addr srv eth1 10.78.0.2/24
netns_addr srv lo $SRV/32
# A reaches the servers over both uplinks; the routing table prefers up1.
route_a() { ip -n "$(netns_name a)" route replace $SRV via "$1" dev "$2" metric "$3"; }
route_a 10.81.1.1 up1 10 || fatal "route of a over up1"
route_a 10.81.2.1 up2 20 || fatal "route of a over up2"
netns_route b $SRV 10.78.0.2 || fatal "route of b to the servers"

mkdir -p "$WORK/devices"
device() {  # device KEY UID ADDRESS INTERFACES
    lab_device_put "$WORK/devices" "$1" "$2" \
        "$(lab_device_text "$2" "$3" $SRV "tun_ifmtu = 1400\nencrypt = 0" "[sdwan_interfaces]\n$4")"
}
device $KEYA 1001 10.66.0.2/16 "ifnames = up1,up2\nweight = 2,1\nmode = 2"
device $KEYB 1002 $ADDRB/16 "ifnames = eth0,eth0\nweight = 1,1\nmode = 2"
lab_ini "$WORK/lab.ini" $SRV $CTL 3 17 "queues = 2"

field() { lab_field srv $CTL "$1" "$2"; }
field_at_least() { [[ "$(field "$1" "$2")" -ge $3 ]]; }
# queue UID NAME N: entry N of a per-queue list of the POP's state line
queue() { field "$1" "$2" | cut -d, -f$(($3 + 1)); }
log_has() { grep -q -- "$2" "$(netns_log "$1")"; }
tx_up2() { netns_exec a cat /sys/class/net/up2/statistics/tx_packets; }
# flows N TAG: N new flows from A to B, two echoes each (every ping has its own identifier)
flows() {
    local i ok=0
    for ((i = 0; i < $1; i++)); do
        netns_exec a ping -n -c 2 -i 0.2 -W 2 $ADDRB >>"$WORK/ping-$2.log" 2>&1 && ok=$((ok + 1))
    done
    echo $ok
}
T_START=$SECONDS
elapsed() { echo $((SECONDS - T_START)); }

netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"
netns_start a a "$CLI" --key-file "$WORK/1001.key" --center $SRV --port 8001 --adapter $TUN --report 0 --no-dns
# Two cores started within the same second may draw the same center session value.
sleep 1.1
netns_start b b "$CLI" --key-file "$WORK/1002.key" --center $SRV --port 8001 --adapter $TUN --report 1 --no-dns
netns_poll 20 has_event_count a 1 1 || fatal "a did not log in"
netns_poll 20 has_event_count b 1 1 || fatal "b did not log in"
netns_poll 30 field_at_least 1001 told 1 || fatal "a was not told about b"
netns_poll 30 field_at_least 1002 told 1 || fatal "b was not told about a"
netns_poll 20 ping_once a $ADDRB || fatal "a does not reach b"
echo "ok   - both members logged in and a reaches b ($(elapsed) s)"

# ---- login ----------------------------------------------------------------------------------
check "login: a declared two queue sockets" [ "$(field 1001 queues)" = 2 ]
check "login: b declared two queue sockets" [ "$(field 1002 queues)" = 2 ]
check "login: a opened a queue socket on up1" log_has a "create queue socket with interface: up1"
check "login: a opened a queue socket on up2" log_has a "create queue socket with interface: up2"

# ---- spread ---------------------------------------------------------------------------------
in0=$(queue 1001 queue_in 0) in1=$(queue 1001 queue_in 1)
o0=$(queue 1001 queue_out 0) o1=$(queue 1001 queue_out 1)
tx0=$(tx_up2)
answered=$(flows $SPREAD spread)
d0=$(($(queue 1001 queue_in 0) - in0)) d1=$(($(queue 1001 queue_in 1) - in1))
r0=$(($(queue 1001 queue_out 0) - o0)) r1=$(($(queue 1001 queue_out 1) - o1))
dtx=$(($(tx_up2) - tx0))
echo "     spread: $answered of $SPREAD flows answered; echoes on queue 0: $d0, queue 1: $d1;" \
    "answers on queue 0: $r0, queue 1: $r1; up2 sent $dtx packets"
check "spread: every flow got its answers" [ "$answered" -eq $SPREAD ]
check "spread: queue 0 carried 8 flows (weight 2)" [ "$d0" -eq $((2 * SPREAD * 2 / 3)) ]
check "spread: queue 1 carried 4 flows (weight 1)" [ "$d1" -eq $((2 * SPREAD / 3)) ]
check "spread: up2 sent queue 1's datagrams" [ "$dtx" -ge "$d1" ]
check "spread: queue 0 of a came from up1's address" log_has lab "user 1001 queue 0 at 10.81.1.2:"
check "spread: queue 1 of a came from up2's address" log_has lab "user 1001 queue 1 at 10.81.2.2:"
check "spread: answers came back on queue 0" [ "$r0" -eq "$d0" ]
check "spread: answers came back on queue 1" [ "$r1" -eq "$d1" ]

# ---- down -----------------------------------------------------------------------------------
logouts=$(count_event a 2)
pids=()
for ((i = 0; i < LONG; i++)); do
    netns_exec a ping -n -c $LONG_COUNT -i 0.2 -W 2 $ADDRB >"$WORK/long-$i.log" 2>&1 &
    pids+=($!)
    sleep 0.1
done
sleep 3
before1=$(queue 1001 queue_in 1)
check "down: long flows run on queue 1 before up2 goes down" [ "$before1" -gt "$in1" ]
ip -n "$(netns_name a)" link set up2 down
check "down: a closed queue 1" netns_wait_log a "QSOCK: interface up2 went down, queue 1 closed" 5
sleep 2
stalled1=$(queue 1001 queue_in 1)
mid0=$(queue 1001 queue_in 0)
sleep 3
check "down: nothing more arrives on queue 1" [ "$(queue 1001 queue_in 1)" -eq "$stalled1" ]
# 3 s of 6 flows at 5 echoes a second: 90 when the machine keeps pace, half of it at least
check "down: queue 0 carries the moved flows" [ $(($(queue 1001 queue_in 0) - mid0)) -ge $((LONG * 5 * 3 / 2)) ]
for p in "${pids[@]}"; do wait "$p"; done
short=0
for ((i = 0; i < LONG; i++)); do
    got=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$WORK/long-$i.log")
    echo "     long flow $i: ${got:-0} of $LONG_COUNT answered"
    [[ ${got:-0} -ge $LONG_MIN ]] || short=$((short + 1))
done
check "down: every long flow kept getting answers" [ $short -eq 0 ]
check "down: a stayed logged in (no event 2)" [ "$(count_event a 2)" -eq "$logouts" ]
check "down: the POP kept a's session" [ "$(field 1001 logged_in)" = 1 ]

# ---- back -----------------------------------------------------------------------------------
ip -n "$(netns_name a)" link set up2 up
route_a 10.81.2.1 up2 20 || fatal "route of a over up2 again"
check "back: a reopened queue 1" netns_wait_log a "QSOCK: interface up2 is up, queue 1 open" 5
back1=$(queue 1001 queue_in 1)
answered=$(flows 6 back)
check "back: new flows were answered" [ "$answered" -eq 6 ]
check "back: new flows use queue 1 again" [ $(($(queue 1001 queue_in 1) - back1)) -ge 2 ]
check "back: still no logout" [ "$(count_event a 2)" -eq "$logouts" ]

# ---- readdressed ----------------------------------------------------------------------------
# up2 takes a new address (the old one goes, the new one stays): queue 1 is rebound to it.
netns_exec a sysctl -qw net.ipv4.conf.up2.promote_secondaries=1
netns_addr a up2 10.81.2.3/24
ip -n "$(netns_name a)" addr del 10.81.2.2/24 dev up2
route_a 10.81.2.1 up2 20 || fatal "route of a over up2 after the new address"
check "readdressed: a reopened queue 1" netns_wait_log a "QSOCK: interface up2 changed its address, queue 1 reopened" 5
answered=$(flows 3 readdressed)
check "readdressed: new flows were answered" [ "$answered" -eq 3 ]
check "readdressed: queue 1 comes from the new address" log_has lab "user 1001 queue 1 at 10.81.2.3:"
check "readdressed: still no logout" [ "$(count_event a 2)" -eq "$logouts" ]

netns_cleanup
check "everything this run created was removed" netns_check_clean
if ((failures)); then
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
    exit 1
fi
echo "all qsock e2e checks passed in $(elapsed) s"
exit 0
