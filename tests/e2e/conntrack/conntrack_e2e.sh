#!/usr/bin/env bash
# End-to-end test of the client's connection tracking: client A (zarvocli) and router
# member B (zvrouter, announcing its LAN subnet) log in to one lab POP; A's UDP flows to a
# host on B's LAN are recorded by A's send check, and the LAN host's answers pass A's
# forward check only while the flow's record lives (10 s after its last packet).
#
#   ns "a"                    ns "srv"                       ns "b"                      ns "lan"
#   +------------------+      +------------------------+      +-------------------+      +----------------+
#   | zarvocli 1001    | eth0 | zvlab                  | eth1 | zvrouter 1002     | lan0 | 10.200.0.2/24  |
#   | zvtun0 10.66.0.2 |------| [center] 10.77.0.2:8001|------| zvtun0 10.66.0.3  |------| 10.66/16 via   |
#   | 10.77.0.1/24     |      | [pop]    10.77.0.2:7000|      | 10.78.0.1/24      | eth0 |   10.200.0.1   |
#   +------------------+      | eth1 10.78.0.2         |      | 10.200.0.1/24     |      | responder :7007|
#                             +------------------------+      | ip_forward on     |      | sink :9001-9004|
#                                                             +-------------------+      +----------------+
#
# window  A runs at DEBUG. Two questions leave A at once for the LAN host's responder: one
#         answered after 1 s (inside the window: A gets it), one after 13 s (the record
#         expired: A's forward check drops it and logs the drop). A new flow afterwards
#         finds a table holding nothing but itself.
# load    A runs again without DEBUG. 100,000 short flows (raw UDP datagrams, distinct port
#         pairs) leave A, then the same number of other flows once the first have expired.
#         The answer to the newest flow passes right after each batch and is dropped once
#         the batch has expired; A's resident memory grows with the first batch (the
#         record pool) and not with the second (the expired records were reused); a fresh
#         flow still gets its answer afterwards.
#
# Usage: conntrack_e2e.sh NETNS_LIB ZVLAB ZARVOCLI ZVROUTER
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces, /dev/net/tun or python3)
set -u
usage="usage: $0 netns-lib.sh zvlab zarvocli zvrouter"
LIB=${1:?$usage}
ZVLAB=${2:?$usage}
CLI=${3:?$usage}
ROUTER=${4:?$usage}
FLOWS="$(cd "$(dirname "$0")" && pwd)/udpflows.py"
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"
# shellcheck source=../../../scripts/lab-lib.sh
source "$(dirname "$LIB")/lab-lib.sh"

PY=$(command -v python3) || { echo "SKIP: conntrack e2e needs python3"; exit 77; }
# The interpreter itself, not a version-manager wrapper that costs a second per start.
PY=$("$PY" -c 'import sys; print(sys.executable)') || { echo "SKIP: conntrack e2e needs python3"; exit 77; }

lab_begin conntrack ct

KEYA=5e55105e55105e55105e55105e551001
KEYB=5e55105e55105e55105e55105e551002
CTL=7202
TUN=zvtun0
LANNET=10.200.0.0/24
LANHOST=10.200.0.2
ADDRA=10.66.0.2
RESPONDER=7007
WINDOW=10          # ticks (seconds) a UDP flow seen one way lives after its last packet
LATE=13            # seconds after the question that the late answer leaves the LAN host
BATCH=100000       # flows per load batch
RATE=20000         # datagrams a second the load sender keeps to
SLACK_KB=2048      # resident-memory slack between the two expired batches
POOL_MIN_KB=8192   # the first batch's records take at least this much (144 bytes each)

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

mkdir -p "$WORK/devices"
# device KEY UID ADDRESS: writes the device's configuration text in one step.
device() {
    local tail=""
    [[ $2 == 1002 ]] && tail="[sdwan_subnet_extend]\nipmask = $LANNET"
    lab_device_put "$WORK/devices" "$1" "$2" \
        "$(lab_device_text "$2" "$3" 10.77.0.2 "tun_ifmtu = 1400\nencrypt = 0" "$tail")"
}

lab_ini "$WORK/lab.ini" 10.77.0.2 $CTL 3 13

ctl() { lab_ctl srv $CTL "$1"; }
field() { lab_field srv $CTL "$1" "$2"; }
field_at_least() { [[ "$(field "$1" "$2")" -ge $3 ]]; }
lan_route() { [[ -n $(ip -n "$(netns_name a)" route show "$LANNET") ]]; }
reach_lan() { netns_poll 30 lan_route && netns_poll 20 ping_once a $LANHOST; }
count_in() { grep -c -- "$2" "$(netns_log "$1")"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# ask SPORT DELAY TAG WAIT: a question from A's port SPORT, answered DELAY s later
ask() { netns_exec a "$PY" "$FLOWS" ask $LANHOST $RESPONDER "$1" "$2" "$3" "$4" >>"$WORK/ask.log" 2>&1; }
# start_a LOG REPORT: client A with the given report level, logged in and reaching the LAN
start_a() {
    netns_start a "$1" "$CLI" --key-file "$WORK/1001.key" --center 10.77.0.2 --port 8001 --adapter $TUN \
        --report "$2"
    PIDA=$(cat "$(netns_log "$1").pid")
    [[ $(cat "/proc/$PIDA/comm" 2>/dev/null) == zarvocli* ]] || fatal "$1: pid $PIDA is not zarvocli"
    netns_poll 20 has_event_count "$1" 1 1 || fatal "$1 did not log in"
}
# a_ready LOG: A is logged in and reaches the LAN host. The load batches must reach the
# core, not a full adapter queue: the queue is made long enough for a scheduling hiccup.
a_ready() {
    reach_lan || fatal "$1 has no route to b's LAN or cannot ping the LAN host"
    ip -n "$(netns_name a)" link set $TUN txqueuelen 10000 || fatal "$1: adapter queue length"
}
stop_a() {  # stop_a WHAT: A ends on SIGTERM with status 0
    kill -TERM "$PIDA"
    wait "$PIDA"
    check "$1: a ended cleanly" [ $? -eq 0 ]
}
T_START=$SECONDS
elapsed() { echo $((SECONDS - T_START)); }

netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"
netns_start lan responder "$PY" "$FLOWS" responder $RESPONDER 300
netns_start lan sink "$PY" "$FLOWS" sink 9001,9002,9003,9004 300
netns_wait_port lan $RESPONDER udp 10 || fatal "responder on the LAN host"
netns_wait_port lan 9004 udp 10 || fatal "sink on the LAN host"

device $KEYA 1001 $ADDRA/16
device $KEYB 1002 10.66.0.3/16
netns_start b b "$ROUTER" --key-file "$WORK/1002.key" --center 10.77.0.2 --port 8001 --adapter $TUN --report 1
# Two cores started within the same second may draw the same center session value, and the
# lab center tells the acknowledgements of such devices apart by that value only.
sleep 1.1

# ---- window --------------------------------------------------------------------------------
start_a a 0
netns_poll 20 has_event_count b 1 1 || fatal "b did not log in"
a_ready a
echo "ok   - a (DEBUG) logged in and reaches the LAN host ($(elapsed) s)"
drops=$(count_in a "zvsd_clt_forward_check failed")
ask 41001 1 early 6 &
early=$!
ask 41002 $LATE late $((LATE + 3)) &
late=$!
wait $early
check "window: the answer 1 s after the question reaches a" [ $? -eq 0 ]
wait $late
check "window: the answer $LATE s after the question does not reach a" [ $? -ne 0 ]
check "window: the LAN host did send the late answer" grep -q "answered answer late" "$(netns_log responder)"
check "window: a's forward check dropped it (DEBUG)" \
    [ "$(count_in a "zvsd_clt_forward_check failed")" -gt "$drops" ]
check "window: a fresh flow gets its answer" ask 41003 0 fresh 5
# Both earlier flows have expired: the dump made for the fresh flow lists only itself.
check "window: the table held the fresh flow only" \
    [ "$(grep -o "conntrack: total [0-9]* conntracks." "$(netns_log a)" | tail -n 1)" == "conntrack: total 1 conntracks." ]
stop_a window
echo "     window phase done ($(elapsed) s)"

# ---- load ----------------------------------------------------------------------------------
# batch N DPORTS: one batch of flows from ports 10000.. towards DPORTS; then the answer to
# its newest flow passes, and once the batch has expired it is dropped.
batch() {
    local n=$1 out sport dport
    out=$(netns_exec a "$PY" "$FLOWS" flood $ADDRA $LANHOST "$2" 10000 $BATCH $RATE 30 2>&1)
    echo "     batch $n: $out"
    [[ $out =~ ^sent\ $BATCH\ flows.*last\ ([0-9]+)\ ([0-9]+) ]] || { fatal "batch $n: the sender did not finish"; }
    sport=${BASH_REMATCH[1]} dport=${BASH_REMATCH[2]}
    netns_start a "listen$n" "$PY" "$FLOWS" listen "$sport" $((WINDOW + 10))
    netns_wait_port a "$sport" udp 5 || fatal "batch $n: listener in a"
    netns_exec lan "$PY" "$FLOWS" send "$dport" $ADDRA "$sport" "inside-$n"
    check "batch $n: the answer to the newest flow reaches a" netns_wait_log "listen$n" "^inside-$n " 3
    # That answer refreshed its record; every other one is older.
    sleep $((WINDOW + 1))
    netns_exec lan "$PY" "$FLOWS" send "$dport" $ADDRA "$sport" "after-$n"
    sleep 1  # an answer through the tunnel would have arrived by now
    check "batch $n: after the window the same answer is dropped" \
        bash -c "! grep -q '^after-$n' '$(netns_log "listen$n")'"
    # (netns_stop would wait out its grace period on the unreaped child)
    kill -TERM "$(cat "$(netns_log "listen$n").pid")"
    wait "$(cat "$(netns_log "listen$n").pid")" 2>/dev/null
}
start_a a2 1
a_ready a2
echo "ok   - a (no DEBUG) logged in again and reaches the LAN host ($(elapsed) s)"
rss0=$(rss_kb "$PIDA")
t=$SECONDS
batch 1 9001,9002
echo "     batch 1 sent and expired in $((SECONDS - t)) s"
rss1=$(rss_kb "$PIDA")
t=$SECONDS
batch 2 9003,9004
echo "     batch 2 sent and expired in $((SECONDS - t)) s"
rss2=$(rss_kb "$PIDA")
echo "     a's VmRSS: ${rss0} kB before, ${rss1} kB after batch 1 expired, ${rss2} kB after batch 2 expired"
echo "     the LAN host received $(grep -o 'received [0-9]*' "$(netns_log sink)" | tail -n 1 | cut -d' ' -f2) of $((2 * BATCH)) datagrams;" \
    "a's adapter dropped $(netns_exec a cat /sys/class/net/$TUN/statistics/tx_dropped) on its queue"
check "load: the first batch's records took memory (pool grew by $((rss1 - rss0)) kB)" \
    [ $((rss1 - rss0)) -ge $POOL_MIN_KB ]
check "load: memory flat after the second batch expired ($((rss2 - rss1)) kB, slack $SLACK_KB kB)" \
    [ $((rss2 - rss1)) -le $SLACK_KB ]
check "load: a fresh flow still gets its answer" ask 41004 0 after-load 5
stop_a load
echo "     load phase done ($(elapsed) s)"

netns_cleanup
check "everything this run created was removed" netns_check_clean
if ((failures)); then
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
    exit 1
fi
echo "all conntrack e2e checks passed in $(elapsed) s"
exit 0
