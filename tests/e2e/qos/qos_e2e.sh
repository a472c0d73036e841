#!/usr/bin/env bash
# End-to-end test of upload rate limiting: client A (zarvocli, `limit_fwd_up` 4 Mbit/s)
# and router member B (zvrouter, no limit) log in to one lab POP; iperf3 in A sends UDP at
# 20 Mbit/s for a few seconds to B's tunnel address, through the POP's relay.
#
#   ns "a"                        ns "srv"                           ns "b"
#   +----------------------+      +--------------------------+      +----------------------+
#   | zarvocli uid 1001    | eth0 | zvlab                    | eth1 | zvrouter uid 1002    |
#   | zvtun0 10.66.0.2/16  |------|  [center] 10.77.0.2:8001 |------| zvtun0 10.66.0.3/16  |
#   | 10.77.0.1/24         |      |  [pop]    10.77.0.2:7000 |      | 10.78.0.1/24         |
#   | iperf3 -c -u         |      |  eth1 10.78.0.2          |      | iperf3 -s            |
#   +----------------------+      +--------------------------+      +----------------------+
#
# Checks: A created its forwarded-upload limiter from the configuration; after the load its
# counter lines show datagrams delayed into the ring, sent later by the drain timer and
# dropped with the ring full; the POP relayed A's data to B; A still reaches B afterwards.
# The rate B received is printed, not asserted (the machine is small and shared; the
# achieved-to-limit ratios are measured by bench/qos).
#
# Usage: qos_e2e.sh NETNS_LIB ZVLAB ZARVOCLI ZVROUTER
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces, /dev/net/tun or iperf3)
set -u
usage="usage: $0 netns-lib.sh zvlab zarvocli zvrouter"
LIB=${1:?$usage}
ZVLAB=${2:?$usage}
CLI=${3:?$usage}
ROUTER=${4:?$usage}
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"
# shellcheck source=../../../scripts/lab-lib.sh
source "$(dirname "$LIB")/lab-lib.sh"

command -v iperf3 >/dev/null || { echo "SKIP: qos e2e needs iperf3"; exit 77; }
lab_begin qos qos

KEYA=5e55105e55105e55105e55105e551001
KEYB=5e55105e55105e55105e55105e551002
CTL=7203
TUN=zvtun0
ADDRB=10.66.0.3
LIMIT=4000000      # A's forwarded-upload limit, bits per second
OFFERED=20M        # what iperf3 offers
SECS=3             # iperf3 run time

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
device() {  # device KEY UID ADDRESS GLOBAL
    lab_device_put "$WORK/devices" "$1" "$2" \
        "$(lab_device_text "$2" "$3" 10.77.0.2 "tun_ifmtu = 1400\nencrypt = 0$4")"
}
lab_ini "$WORK/lab.ini" 10.77.0.2 $CTL 3 17

field() { lab_field srv $CTL "$1" "$2"; }
field_at_least() { [[ "$(field "$1" "$2")" -ge $3 ]]; }
# The last counter line of A's forwarded-upload limiter: "passed P queued Q drained D dropped X".
counters() { grep -o "qos fwd: passed [0-9]* queued [0-9]* drained [0-9]* dropped [0-9]*" "$(netns_log a)" | tail -n 1; }
counter() { counters | sed -n "s/.* $1 \([0-9]*\).*/\1/p"; }
all_drained() { local c; c=$(counters); [[ -n $c && $(counter queued) -gt 0 && $(counter queued) -eq $(counter drained) ]]; }
T_START=$SECONDS

netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"

device $KEYA 1001 10.66.0.2/16 "\nlimit_fwd_up = $LIMIT"
device $KEYB 1002 $ADDRB/16 ""
netns_start b b "$ROUTER" --key-file "$WORK/1002.key" --center 10.77.0.2 --port 8001 --adapter $TUN --report 1
# Two cores started within the same second may draw the same center session value.
sleep 1.1
netns_start a a "$CLI" --key-file "$WORK/1001.key" --center 10.77.0.2 --port 8001 --adapter $TUN \
    --report 1 --no-dns
netns_poll 20 has_event_count a 1 1 || fatal "a did not log in"
netns_poll 20 has_event_count b 1 1 || fatal "b did not log in"
netns_poll 30 field_at_least 1001 told 1 || fatal "a was not told about b"
netns_poll 20 ping_once a $ADDRB || fatal "a does not reach b's tunnel address"
check "a made its forwarded-upload limiter: $((LIMIT / 8)) bytes/s" \
    grep -q "qos fwd: upload limit $((LIMIT / 8)) bytes/s, $((LIMIT / 8000)) bytes/ms, 50 slots" "$(netns_log a)"
# The drain timer's first tick comes 3 s after it was registered.
sleep 3

netns_start b iperf3s iperf3 -s -1
netns_wait_port b 5201 tcp 10 || fatal "iperf3 server in b"
relayed0=$(field 1002 relayed_in)
timeout $((SECS + 30)) ip netns exec "$(netns_name a)" iperf3 -c $ADDRB -u -b $OFFERED -l 1200 -t $SECS \
    >"$WORK/iperf3.log" 2>&1
check "iperf3 ran to its end" [ $? -eq 0 ]
relayed1=$(field 1002 relayed_in)
# Counter lines come once a second while something was delayed or dropped; the queue drains
# within a few 100-ms ticks once the load has stopped.
netns_poll 10 all_drained
echo "     a's limiter: $(counters)"
echo "     iperf3: $(grep -E "receiver$" "$WORK/iperf3.log" | tr -s ' ' | cut -c1-120)"
echo "     the POP relayed $((relayed1 - relayed0)) messages to b during the load"
check "datagrams were delayed into the ring" [ "$(counter queued)" -gt 0 ]
check "the drain timer sent every delayed datagram" all_drained
check "datagrams were dropped with the ring full" [ "$(counter dropped)" -gt 0 ]
check "the POP relayed a's data to b" [ $((relayed1 - relayed0)) -gt 0 ]
check "a still reaches b after the load" ping_ok a $ADDRB

netns_cleanup
check "everything this run created was removed" netns_check_clean
if ((failures)); then
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
    exit 1
fi
echo "all qos e2e checks passed in $((SECONDS - T_START)) s"
exit 0
