#!/usr/bin/env bash
# Test of the namespace library: two hosts with a NAT router between them.
#
#   +-------------+  10.201.1.0/24   +--------------------+  10.201.2.0/24   +-------------+
#   |  lan        | lan0        rl0  |  nat               | rw0        wan0  |  wan        |
#   |  .1.2       |------------------| .1.1  masq -> .2.1 |------------------| .2.2        |
#   |  default -> .1.1               |  ip_forward = 1    |                  |  no route   |
#   +-------------+                  +--------------------+                  |  back to lan|
#                                                                            +-------------+
#
# lan reaches wan only through the masquerade (wan has no route to 10.201.1.0/24), and
# wan must see the router's address as the source. Then the cleanup is checked three
# ways: an explicit call, a script that fails half-way, and a script killed by TERM.
#
# Usage: netns_lib_test.sh PATH/netns-lib.sh        Exit: 0 pass, 1 fail, 77 skipped
set -u
LIB=${1:?usage: $0 path/to/netns-lib.sh}
# shellcheck source=scripts/netns-lib.sh
source "$LIB"

if ! why=$(netns_supported); then
    echo "SKIP: namespace tests $why"
    exit 77
fi
command -v python3 >/dev/null || { echo "SKIP: needs python3"; exit 77; }
command -v ping >/dev/null || { echo "SKIP: needs ping"; exit 77; }

failures=0

# A TCP listener that logs the peer address of each connection.
SERVER='import socket,sys
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(("10.201.2.2",7000)); s.listen(4); print("listening",flush=True)
for _ in range(4):
    c,a=s.accept(); print("from",a[0],c.recv(64).decode().strip(),flush=True); c.close()'

export NETNS_LOGDIR
NETNS_LOGDIR=$(mktemp -d /tmp/zv-harness.XXXX)
netns_init h

# --- phase 1: build the topology and cross the NAT -----------------------------------
netns_add lan && netns_add nat && netns_add wan || exit 1
netns_link lan lan0 nat rl0 || exit 1
netns_link nat rw0 wan wan0 1400 || exit 1
netns_addr lan lan0 10.201.1.2/24
netns_addr nat rl0 10.201.1.1/24
netns_addr nat rw0 10.201.2.1/24
netns_addr wan wan0 10.201.2.2/24
netns_route lan default 10.201.1.1
netns_nat nat rw0 || exit 1

check "veth MTU applied" bash -c "ip -n $(netns_name wan) -o link show wan0 | grep -q 'mtu 1400'"
check "ping across the router" netns_exec lan ping -c 1 -W 2 10.201.2.2

netns_start wan server python3 -c "$SERVER"
check "poll for the log line" netns_wait_log server '^listening' 10
check "poll for the port" netns_wait_port wan 7000 tcp 10
check "connect from lan" netns_exec lan bash -c 'echo hello >/dev/tcp/10.201.2.2/7000'
check "wan sees the masqueraded source" netns_wait_log server '^from 10\.201\.2\.1 hello$' 10
check "poll gives up on time" bash -c "! (source '$LIB'; NETNS_PREFIX='$NETNS_PREFIX'; \
    NETNS_LOGDIR='$NETNS_LOGDIR'; netns_wait_log server never-printed 1 2>/dev/null)"
check "waiting for a port nobody opens fails" bash -c "! (source '$LIB'; NETNS_PREFIX='$NETNS_PREFIX'; \
    netns_wait_port wan 7001 udp 1 2>/dev/null)"

server_pid=$(cat "$(netns_log server).pid")
prefix=$NETNS_PREFIX
netns_cleanup
check "namespaces, links and the process are gone" netns_check_clean
check "the server process ended" bash -c "! kill -0 $server_pid 2>/dev/null"
check "no namespace of this run is listed" bash -c "! ip netns list | grep -q '^$prefix-'"
check "the log is kept" test -s "$(netns_log server)"

# --- phase 2: cleanup when a script fails or is interrupted --------------------------
# Each child builds a namespace with a long-running process, records its prefix and the
# process id, then fails (exit 3) or is sent TERM. Its EXIT/TERM trap must clean up.
child() {  # child MODE STATEFILE
    bash -c '
        source "$1"; NETNS_LOGDIR=$(mktemp -d /tmp/zv-harness-child.XXXX); netns_init c
        netns_add a || exit 1
        netns_start a sleeper sleep 300
        netns_poll 5 test -s "$(netns_log sleeper).pid"
        echo "$NETNS_PREFIX $(cat "$(netns_log sleeper).pid") $NETNS_LOGDIR" >"$3"
        if [[ $2 == fail ]]; then exit 3; fi
        kill -TERM $$
        sleep 30' child "$LIB" "$1" "$2"
}
for mode in fail term; do
    state=$(mktemp)
    child "$mode" "$state"
    rc=$?
    read -r cprefix cpid clogs <"$state"
    rm -f "$state"
    [[ -n ${clogs:-} ]] && rm -rf "$clogs"
    if [[ $mode == fail ]]; then
        check "a failing script keeps its status" test "$rc" -eq 3
    else
        check "a terminated script reports TERM" test "$rc" -eq 143
    fi
    check "$mode: its namespace is gone" bash -c "! ip netns list | grep -q '^${cprefix:-none}-'"
    check "$mode: its process is gone" bash -c "! kill -0 ${cpid:-0} 2>/dev/null"
done

rm -rf "$NETNS_LOGDIR"
echo "$failures failure(s)"
[[ $failures -eq 0 ]]
