#!/usr/bin/env bash
# End-to-end test of the diversion capture (nftables table "inet zarvo_divert" queueing
# the uplink's outbound packets to NFQUEUE), inside namespaces made here.
#
#   ns "c" (the capture's)                          ns "s"
#   +------------------------------+               +------------------------------+
#   | up0 10.66.0.1/24 fd66::1/64  |---- veth -----| dn0 10.66.0.2/24 10.66.0.3/24 |
#   | zv_divert_tool hold up0 ...  |               |     fd66::2/64               |
#   +------------------------------+               +------------------------------+
#
# capture   while the tool runs with a callback that drops 10.66.0.3, that address is
#           unreachable and 10.66.0.2 (and IPv6) reachable; the table is owned.
# failopen  after SIGKILL of the tool the kernel has removed the table and both addresses
#           are reachable again; a stop (SIGTERM) and close leave no table either.
#
# Usage: divert_e2e.sh NETNS_LIB ZV_DIVERT_TOOL
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces or nft)
set -u
usage="usage: $0 netns-lib.sh zv_divert_tool"
LIB=${1:?$usage}
TOOL=${2:?$usage}
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"

if ! why=$(netns_supported); then
    echo "SKIP: divert e2e $why"
    exit 77
fi
command -v ping >/dev/null || { echo "SKIP: divert e2e needs ping"; exit 77; }

netns_init divert
WORK=$NETNS_LOGDIR
failures=0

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
netns_addr c up0 10.66.0.1/24
netns_addr s dn0 10.66.0.2/24
netns_addr s dn0 10.66.0.3/24
ip -n "$C" addr add fd66::1/64 dev up0 nodad || fatal "IPv6 address"
ip -n "$(netns_name s)" addr add fd66::2/64 dev dn0 nodad || fatal "IPv6 address"

reach() { netns_exec c ping -c1 -W1 -q "$1" >/dev/null 2>&1; }
unreach() { ! reach "$1"; }
has_table() { netns_exec c nft list tables | grep -qx 'table inet zarvo_divert'; }
no_table() { ! has_table; }
listing_has() { netns_exec c nft list table inet zarvo_divert 2>&1 | grep -qF -- "$1"; }
log_has() { grep -qF -- "$2" "$(netns_log "$1")"; }

# Starts the tool in ns c, dropping $2, with its output in $1.log; sets HOLD_PID.
hold_start() {
    netns_start c "$1" "$TOOL" hold up0 5 "$2"
    netns_wait_log "$1" '^(running|open-failed)' || return 1
    log_has "$1" running || return 1
    HOLD_PID=$(sed -n 's/^pid //p' "$(netns_log "$1")")
    [[ -n $HOLD_PID ]]
}

echo "# before the capture"
check "10.66.0.2 reachable" reach 10.66.0.2
check "10.66.0.3 reachable" reach 10.66.0.3
check "no table of ours" no_table

echo "# capturing, the callback drops 10.66.0.3"
hold_start holder 10.66.0.3 || fatal "tool start"
check "nft list tables shows inet zarvo_divert" has_table
check "the table is owned" listing_has "flags owner"
check "10.66.0.3 unreachable" unreach 10.66.0.3
check "10.66.0.2 reachable" reach 10.66.0.2
check "IPv6 reachable" reach fd66::2
check "the tool still runs" kill -0 "$HOLD_PID"

echo "# SIGKILL of the capturing process"
kill -KILL "$HOLD_PID"
check "the kernel removes the table with its owner" netns_poll 5 no_table
check "10.66.0.3 reachable again" reach 10.66.0.3
check "10.66.0.2 reachable" reach 10.66.0.2
check "IPv6 reachable" reach fd66::2

echo "# stop and close"
hold_start holder2 10.66.0.3 || fatal "second tool start"
check "captured again: 10.66.0.3 unreachable" unreach 10.66.0.3
netns_stop holder2
check "the run ended as stopped" log_has holder2 "run 0"
check "closed" log_has holder2 "closed"
check "no table after close" no_table
check "10.66.0.3 reachable after close" reach 10.66.0.3

netns_cleanup
check "nothing left behind" netns_check_clean
echo "failures: $failures"
((failures == 0))
