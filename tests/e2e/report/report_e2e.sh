#!/usr/bin/env bash
# End-to-end test of the status reports: members A (1001) and B (1003, saving mode) log in
# to one lab POP and report to the lab report server, which opens and checks every frame
# (header, checksum, decipher, seed hash, JSON members) and keeps the last report of each
# kind per member.
#
#   ns "a"                    ns "srv"                         ns "b"
#   +------------------+      +--------------------------+      +------------------+
#   | zarvocli 1001    | eth0 | zvlab                    | eth1 | zarvocli 1003    |
#   | zvtun0 10.66.0.2 |------| [center] 10.77.0.2:8001  |------| zvtun0 10.66.0.3 |
#   | 10.77.0.1/24     |      | [pop]    10.77.0.2:7000  |      | 10.78.0.1/24     |
#   +------------------+      | [report] 10.77.0.2:9100  |      | saving_mode = 1  |
#                             | eth1 10.78.0.2           |      +------------------+
#                             +--------------------------+
#
# rates   after login: the conflict report, then over a 20 s window peer links every 5 s
#         from both, traffic every 10 s from A only; A's peer links name B.
# refuse, reset, stall
#         the report server refuses connections, resets them, or stops reading; the
#         members stay logged in, and once it accepts again their reports arrive again
#         (after a stall, those held in the connection arrive too), never a bad frame.
# login   A runs again: its new login brings a new conflict report.
#
# Usage: report_e2e.sh NETNS_LIB ZVLAB ZARVOCLI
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

lab_begin report rp

KEYA=5e55105e55105e55105e55105e552001
KEYB=5e55105e55105e55105e55105e552003
CTL=7302        # POP control port
RCTL=7303       # report server control port
RPORT=9100
TUN=zvtun0
WINDOW=20       # seconds of the rate window
OUTAGE=8        # seconds each refuse / reset / stall phase lasts

netns_add a || fatal "namespace a"
netns_add b || fatal "namespace b"
netns_add srv || fatal "namespace srv"
netns_link a eth0 srv eth0 || fatal "veth link a"
netns_link b eth0 srv eth1 || fatal "veth link b"
netns_addr a eth0 10.77.0.1/24
netns_addr srv eth0 10.77.0.2/24
netns_addr b eth0 10.78.0.1/24
netns_addr srv eth1 10.78.0.2/24
netns_route b 10.77.0.0/24 10.78.0.2 || fatal "route of b to the servers"

mkdir -p "$WORK/devices"
# device KEY UID ADDRESS [GLOBAL]: the device's configuration text, reporting to the lab
# report server.
device() {
    lab_device_put "$WORK/devices" "$1" "$2" \
        "$(lab_device_text "$2" "$3" 10.77.0.2 "${4:-}" | sed "s/^report_port = .*/report_port = $RPORT/")"
}
lab_ini "$WORK/lab.ini" 10.77.0.2 $CTL 1 17 \
    "[report]\nbind = 10.77.0.2\nport = $RPORT\ncontrol = $RCTL"

rctl() { lab_ctl srv $RCTL "$1"; }
# rfield UID NAME: NAME=value of the report server's state line of UID (0 when none yet)
rfield() {
    local v
    v=$(rctl "state $1" | tr ' ' '\n' | sed -n "s/^$2=//p")
    echo "${v:-0}"
}
sfield() { rctl stats | tr ' ' '\n' | sed -n "s/^$1=//p"; }
at_least() { [[ $(rfield "$1" "$2") -ge $3 ]]; }
# last_has UID KIND REGEX: the last report of that kind matches the extended regex
last_has() { [[ $(rfield "$1" "last_$2") =~ $3 ]]; }
in_range() { [[ $1 -ge $2 && $1 -le $3 ]]; }
alive() { kill -0 "$(cat "$(netns_log "$1").pid")" 2>/dev/null; }
T_START=$SECONDS
elapsed() { echo $((SECONDS - T_START)); }

netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"

device $KEYA 1001 10.66.0.2/16
device $KEYB 1003 10.66.0.3/16 "saving_mode = 1"
netns_start a a "$CLI" --key-file "$WORK/1001.key" --center 10.77.0.2 --port 8001 --adapter $TUN --no-dns
# Two cores started within the same second may draw the same center session value.
sleep 1.1
netns_start b b "$CLI" --key-file "$WORK/1003.key" --center 10.77.0.2 --port 8001 --adapter $TUN --no-dns
netns_poll 20 has_event_count a 1 1 || fatal "a did not log in"
netns_poll 20 has_event_count b 1 1 || fatal "b did not log in"
echo "ok   - a and b logged in ($(elapsed) s)"

# ---- rates -----------------------------------------------------------------------------------
check "a: conflict report after login" netns_poll 15 at_least 1001 conflict 1
check "b: conflict report after login" netns_poll 15 at_least 1003 conflict 1
check "a: the conflict report is empty" last_has 1001 conflict '"conflict":\[\]\}$'
check "a: peer links name b" netns_poll 20 last_has 1001 links '"peer_link":\{.*"1003":[1-4]'
check "a: traffic reported" netns_poll 15 at_least 1001 traffic 1
la0=$(rfield 1001 links) ta0=$(rfield 1001 traffic) lb0=$(rfield 1003 links) tb0=$(rfield 1003 traffic)
sleep $WINDOW
la=$(($(rfield 1001 links) - la0)) ta=$(($(rfield 1001 traffic) - ta0))
lb=$(($(rfield 1003 links) - lb0)) tb=$(($(rfield 1003 traffic) - tb0))
echo "     in $WINDOW s: a sent $la peer-link and $ta traffic reports, b $lb and $tb"
check "a: peer links every 5 s" in_range "$la" 3 5
check "a: traffic every 10 s" in_range "$ta" 1 3
check "b: peer links every 5 s" in_range "$lb" 3 5
check "b: no traffic reports in saving mode" [ "$(rfield 1003 traffic)" -eq 0 ]
check "a: last traffic report lists b" last_has 1001 traffic '"peer":\[.*\{"uid":1003,"Total":\['

check "no bad frame" [ "$(sfield bad)" -eq 0 ]

# ---- refuse, reset, stall --------------------------------------------------------------------
outage() {  # outage MODE: the report server in MODE for a while, then accepting again
    local mode=$1 l0 c0
    [[ $(rctl "mode $mode") == ok ]] || fatal "mode $mode"
    sleep $OUTAGE
    l0=$(rfield 1001 links)
    c0=$(sfield connections)
    [[ $(rctl "mode accept") == ok ]] || fatal "mode accept"
    check "$mode: a still runs" alive a
    check "$mode: b still runs" alive b
    check "$mode: a reports again once the server accepts" netns_poll 15 at_least 1001 links $((l0 + 1))
    check "$mode: b reports again too" netns_poll 10 at_least 1003 links $(($(rfield 1003 links) + 1))
    [[ $mode != stall ]] && check "$mode: a new connection was made" [ "$(sfield connections)" -gt "$c0" ]
    check "$mode: no bad frame" [ "$(sfield bad)" -eq 0 ]
    echo "     $mode phase done ($(elapsed) s)"
}
outage refuse
outage reset
# Stalled: the members' reports wait in their connections and arrive when reading resumes.
outage stall
check "no logout in any phase" [ "$(count_event a 2)" -eq 0 -a "$(count_event b 2)" -eq 0 ]

stop_member() {  # stop_member LOG: the member ends on SIGTERM with status 0
    local pid
    pid=$(cat "$(netns_log "$1").pid")
    kill -TERM "$pid"
    wait "$pid"
    check "$1 ended cleanly" [ $? -eq 0 ]
}

# ---- a new login -----------------------------------------------------------------------------
c0=$(rfield 1001 conflict)
stop_member a
netns_start a a2 "$CLI" --key-file "$WORK/1001.key" --center 10.77.0.2 --port 8001 --adapter $TUN --no-dns
netns_poll 20 has_event_count a2 1 1 || fatal "a did not log in again"
check "a: a conflict report after the new login" netns_poll 15 at_least 1001 conflict $((c0 + 1))
check "a: peer links again from the new run" netns_poll 10 at_least 1001 links $(($(rfield 1001 links) + 1))

stop_member a2
stop_member b
netns_exec srv kill -USR1 "$(cat "$(netns_log lab).pid")" 2>/dev/null
sleep 0.3
echo "     report server at the end: $(rctl stats)"

netns_cleanup
check "everything this run created was removed" netns_check_clean
if ((failures)); then
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
    exit 1
fi
echo "all report e2e checks passed in $(elapsed) s"
exit 0
