#!/usr/bin/env bash
# End-to-end test of the forwarding path through the relay: two tunnel cores (zarvocli) log
# in to one lab POP, register their group and route caches, learn each other's routes from
# the POP's broadcasts and exchange packets through it.
#
#   ns "a"                        ns "srv"                           ns "b"
#   +----------------------+      +--------------------------+      +----------------------+
#   | zarvocli uid 1001    | eth0 | zvlab                    | eth1 | zarvocli uid 1002    |
#   | zvtun0 10.66.0.2/16  |------|  [center] 10.77.0.2:8001 |------| zvtun0 10.66.0.3/16  |
#   | 10.77.0.1/24         |      |  [pop]    10.77.0.2:7000 |      | 10.78.0.1/24         |
#   +----------------------+      |  eth1 10.78.0.2          |      | 10.77/24 via srv     |
#                                 +--------------------------+      +----------------------+
#
# Cases: both log in and register group 7 and their route caches; the POP tells each about
# the other; A pings B's tunnel address and B pings A's (ICMP passes between clients); a UDP
# datagram between the two is refused by the receiver's connection tracking; B leaves and A
# is notified and no longer reaches B; the adapters are gone after both ends.
# ZV_RELAY_CIPHERS="1 2 3 4" repeats the login and pings with those payload ciphers.
#
# Usage: relay_e2e.sh NETNS_LIB ZVLAB ZARVOCLI      Exit: 0 pass, 1 fail, 77 skipped
set -u
LIB=${1:?usage: $0 netns-lib.sh zvlab zarvocli}
ZVLAB=${2:?usage: $0 netns-lib.sh zvlab zarvocli}
CLI=${3:?usage: $0 netns-lib.sh zvlab zarvocli}
CIPHERS=${ZV_RELAY_CIPHERS:-}
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"
# shellcheck source=../../../scripts/lab-lib.sh
source "$(dirname "$LIB")/lab-lib.sh"


lab_begin relay rly

KEYA=5e55105e55105e55105e55105e551001
KEYB=5e55105e55105e55105e55105e551002
CTL=7201
TUN=zvtun0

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
device() {  # device KEY UID ADDRESS CIPHER
    lab_device_put "$WORK/devices" "$1" "$2" \
        "$(lab_device_text "$2" "$3" 10.77.0.2 "tun_ifmtu = 1400\nencrypt = $4")"
}

lab_ini "$WORK/lab.ini" 10.77.0.2 $CTL 3 11

ctl() { lab_ctl srv $CTL "$1"; }
field() { lab_field srv $CTL "$1" "$2"; }
field_at_least() { [[ "$(field "$1" "$2")" -ge $3 ]]; }
udp_refused() {  # a datagram from a to b's tunnel address never reaches b's listener, while
    # one sent inside b shows that the listener works
    # The listener waits up to 15 s for the local datagram (a loaded machine starts the
    # senders slowly), then 1.5 s more for anything relayed behind it.
    netns_exec b timeout 20 python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 5555))
print("ready", flush=True)
end = time.monotonic() + 15
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        m = s.recv(100).decode()
    except OSError:
        break
    print(m, flush=True)
    if m == "local-udp":
        end = min(end, time.monotonic() + 1.5)
' >"$WORK/udp.out" 2>/dev/null &
    local lp=$! i
    for ((i = 0; i < 50; i++)); do  # the listener is bound once it says so (a busy machine is slow)
        grep -q ready "$WORK/udp.out" 2>/dev/null && break
        sleep 0.1
    done
    local send='import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(sys.argv[1].encode(), ("10.66.0.3", 5555))'
    netns_exec a python3 -c "$send" relay-udp >/dev/null 2>&1
    netns_exec b python3 -c "$send" local-udp >/dev/null 2>&1
    wait $lp
    grep -q local-udp "$WORK/udp.out" && ! grep -q relay-udp "$WORK/udp.out"
}
no_adapter() { ! ip -n "$(netns_name "$1")" link show "$TUN" >/dev/null 2>&1; }

netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"

run_pair() {  # run_pair CIPHER: both clients log in with that payload cipher and ping
    local c=$1
    device $KEYA 1001 10.66.0.2/16 "$c"
    device $KEYB 1002 10.66.0.3/16 "$c"
    netns_start a "a$c" "$CLI" --key-file "$WORK/1001.key" --center 10.77.0.2 --port 8001 --adapter "$TUN" \
        --report 1
    netns_start b "b$c" "$CLI" --key-file "$WORK/1002.key" --center 10.77.0.2 --port 8001 --adapter "$TUN" \
        --report 1
    CLIA=$(cat "$(netns_log "a$c").pid")
    CLIB=$(cat "$(netns_log "b$c").pid")
    netns_poll 20 has_event_count "a$c" 1 1 || fatal "cipher $c: a did not log in"
    netns_poll 20 has_event_count "b$c" 1 1 || fatal "cipher $c: b did not log in"
    netns_poll 30 field_at_least 1001 told 1 || fatal "cipher $c: a was not told about b"
    netns_poll 30 field_at_least 1002 told 1 || fatal "cipher $c: b was not told about a"
    check "cipher $c: a registered its group" [ "$(field 1001 groups)" = 1 ]
    check "cipher $c: b uploaded its route cache" field_at_least 1002 routes 1
    check "cipher $c: a learned b's routes" \
        grep -q "completion route cache, pop_idx(3) guid = [0-9]*:1002" "$(netns_log "a$c")"
    check "cipher $c: a pings b's tunnel address through the relay" ping_ok a 10.66.0.3
    check "cipher $c: b pings a's tunnel address through the relay" ping_ok b 10.66.0.2
    check "cipher $c: the POP relayed to b" field_at_least 1002 relayed_in 3
}

run_pair 0
if command -v python3 >/dev/null; then
    check "UDP between two clients is refused by design" udp_refused
else
    echo "skip - UDP between two clients (no python3)"
fi

# B leaves: the POP notifies A, which drops B's routes.
kill -TERM "$CLIB"
wait "$CLIB"
check "a acknowledged the notify of b's logout" netns_poll 10 field_at_least 1001 notify_acks 1
check "a logged the notify" grep -q "Notify: rerouter logout, pop_idx = 3 userid = 1002" "$(netns_log a0)"
check "a no longer reaches b" no_ping a 10.66.0.3
kill -TERM "$CLIA"
wait "$CLIA"

for c in $CIPHERS; do
    [[ $c = 0 ]] && continue
    run_pair "$c"
    kill -TERM "$CLIA" "$CLIB"
    wait "$CLIA" "$CLIB"
done

check "no adapter left in a" no_adapter a
check "no adapter left in b" no_adapter b

if ((failures)); then
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
    exit 1
fi
echo "all relay e2e checks passed"
exit 0
