#!/usr/bin/env bash
# End-to-end test of the disguise prefix through the relay: the center gives the members the
# disguise modes 3 and 4, the lab POP sends everything with mode 1 and checks strictly that
# every datagram of a logged-in member carries the prefix of the mode it declared in its
# login. Members: a client (zarvocli) and two router members (zvrouter), since forward
# checks and their replies only flow between members that are not desktop clients.
#
#   ns "a"                       ns "srv"                               ns "b"
#   +--------------------+       +-------------------------------+      +--------------------+
#   | zarvocli uid 1001  | eth0  | zvlab                         | eth1 | zvrouter uid 1002  |
#   | pretend 3          |-------|  [center] 10.77.0.2:8001      |------| pretend 3          |
#   | zvtun0 10.66.0.2   |       |  [pop]    10.77.0.2:7000      |      | zvtun0 10.66.0.3   |
#   | 10.77.0.1/24       |       |   send_pretend 1, strict      |      | 10.78.0.1/24       |
#   +--------------------+       |  eth1 10.78.0.2 eth2 10.79.0.2|      +--------------------+
#                                +-------------------------------+
#                                         | eth2
#                                +--------------------+
#                                | ns "c": zvrouter   |
#                                | uid 1003 pretend 4 |
#                                | zvtun0 10.66.0.4   |
#                                | 10.79.0.1/24       |
#                                +--------------------+
#
# Cases, in order:
#   session   all three log in, register group 7 and their route caches and learn each
#             other's; pings between every pair that may open a flow; forward checks ('1')
#             and their replies ('2') are relayed between b and c; c leaves and a and b
#             acknowledge the POP's notify
#   restart   a is killed (SIGKILL) and started again with the same key: it logs in again
#             without a logout, the POP opens it a fresh session, a learns b's routes again
#             and the pings between a and b work again
#   prefix    every mismatch counter of the POP is 0 (a member whose core answers behind the
#             prefix it received shows here, per message type)
#   control   a keepalive of b, captured on the wire and sent again from b's address and port
#             behind the wrong prefix, is counted as a mismatch of type 2 and dropped; the
#             same bytes behind b's own prefix are accepted
# At the end no adapter, namespace or process made by the run is left.
#
# Usage: pretend_e2e.sh NETNS_LIB ZVLAB ZARVOCLI ZVROUTER
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces, /dev/net/tun or python3)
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

PY=$(command -v python3) || { echo "SKIP: pretend e2e needs python3"; exit 77; }

lab_begin pretend prt

KEYA=5e55105e55105e55105e55105e551001
KEYB=5e55105e55105e55105e55105e551002
KEYC=5e55105e55105e55105e55105e551003
CTL=7203
TUN=zvtun0
POP_MODE=1
UIDS="1001 1002 1003"

netns_add a || fatal "namespace a"
netns_add b || fatal "namespace b"
netns_add c || fatal "namespace c"
netns_add srv || fatal "namespace srv"
netns_link a eth0 srv eth0 || fatal "veth link a"
netns_link b eth0 srv eth1 || fatal "veth link b"
netns_link c eth0 srv eth2 || fatal "veth link c"
netns_addr a eth0 10.77.0.1/24
netns_addr srv eth0 10.77.0.2/24
netns_addr b eth0 10.78.0.1/24
netns_addr srv eth1 10.78.0.2/24
netns_addr c eth0 10.79.0.1/24
netns_addr srv eth2 10.79.0.2/24
netns_route b 10.77.0.0/24 10.78.0.2 || fatal "route of b to the servers"
netns_route c 10.77.0.0/24 10.79.0.2 || fatal "route of c to the servers"

mkdir -p "$WORK/devices"
device() {  # device KEY UID ADDRESS PRETEND
    lab_device_put "$WORK/devices" "$1" "$2" \
        "$(lab_device_text "$2" "$3" 10.77.0.2 "tun_ifmtu = 1400\nencrypt = 0\npretend = $4")"
}
device $KEYA 1001 10.66.0.2/16 3
device $KEYB 1002 10.66.0.3/16 3
device $KEYC 1003 10.66.0.4/16 4

lab_ini "$WORK/lab.ini" 10.77.0.2 $CTL 3 17 "send_pretend = $POP_MODE\nstrict_prefix = 1"

ctl() { lab_ctl srv $CTL "$1"; }
field() { lab_field srv $CTL "$1" "$2"; }
field_at_least() { [[ "$(field "$1" "$2")" -ge $3 ]]; }
# count_of LIST TYPE: the count of TYPE in a "type:count,..." list (0 when absent)
count_of() { tr ',' '\n' <<<"$1" | sed -n "s/^$2://p" | grep . || echo 0; }
relayed_at_least() { [[ $(count_of "$(field "$1" relayed_types)" "$2") -ge $3 ]]; }
bad_of_type_at_least() { [[ $(count_of "$(field "$1" prefix_bad_types)" "$2") -ge $3 ]]; }
learned() { grep -q "completion route cache, pop_idx(3) guid = [0-9]*:$2" "$(netns_log "$1")"; }
no_adapter() { ! ip -n "$(netns_name "$1")" link show "$TUN" >/dev/null 2>&1; }
start_member() {  # start_member NS LOG PROGRAM UID
    netns_start "$1" "$2" "$3" --key-file "$WORK/$4.key" --center 10.77.0.2 --port 8001 --adapter "$TUN" \
        --report 1
}

netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"

# ---- session -------------------------------------------------------------------------------
start_member a a "$CLI" 1001
start_member b b "$ROUTER" 1002
start_member c c "$ROUTER" 1003
PIDA=$(cat "$(netns_log a).pid")
PIDB=$(cat "$(netns_log b).pid")
PIDC=$(cat "$(netns_log c).pid")
for m in a b c; do
    netns_poll 20 has_event_count $m 1 1 || fatal "$m did not log in"
done
for pair in "a 1002" "a 1003" "b 1001" "b 1003" "c 1001" "c 1002"; do
    set -- $pair
    netns_poll 30 learned "$1" "$2" || fatal "$1 did not learn the routes of user $2"
done
check "session: the POP keeps the modes the members declared" \
    [ "$(field 1001 pretend)/$(field 1002 pretend)/$(field 1003 pretend)" = 3/3/4 ]
# acknowledgements behind a wrong prefix are dropped: then the POP never sees these complete
for u in $UIDS; do
    check "session: user $u acknowledged both broadcasts" netns_poll 10 field_at_least "$u" told 2
done
check "session: a pings b" ping_ok a 10.66.0.3
check "session: b pings a" ping_ok b 10.66.0.2
check "session: a pings c" ping_ok a 10.66.0.4
check "session: b pings c" ping_ok b 10.66.0.4
check "session: c pings b" ping_ok c 10.66.0.3
# every 10 s per relayed peer, between members that are not desktop clients
for pair in "1002 49" "1002 50" "1003 49" "1003 50"; do
    set -- $pair
    check "session: the POP relayed type $2 from user $1" netns_poll 30 relayed_at_least "$1" "$2" 1
done

kill -TERM "$PIDC"
wait "$PIDC"
check "session: c ended cleanly" [ $? -eq 0 ]
check "session: a acknowledged the notify of c's logout" netns_poll 10 field_at_least 1001 notify_acks 1
check "session: b acknowledged the notify of c's logout" netns_poll 10 field_at_least 1002 notify_acks 1

# ---- restart -------------------------------------------------------------------------------
kill -KILL "$PIDA"
wait "$PIDA" 2>/dev/null
check "restart: a left no adapter behind" netns_poll 5 no_adapter a
check "restart: the POP still lists a" [ "$(field 1001 logged_in)" = 1 ]
start_member a a2 "$CLI" 1001
PIDA=$(cat "$(netns_log a2).pid")
netns_poll 20 has_event_count a2 1 1 || fatal "a did not log in again"
check "restart: the POP opened a fresh session for a" netns_poll 10 field_at_least 1001 relogins 1
check "restart: b acknowledged the notify of a's old session" netns_poll 10 field_at_least 1002 notify_acks 2
check "restart: a learned b's routes again" netns_poll 30 learned a2 1002
check "restart: a pings b again" netns_poll 20 ping_ok a 10.66.0.3
check "restart: b pings a again" ping_ok b 10.66.0.2

# ---- prefix --------------------------------------------------------------------------------
# Forward checks of b go to a only now; give every kind of answer one more round.
sleep 11
for u in $UIDS; do
    types=$(field "$u" prefix_bad_types)
    echo "     user $u: prefix mismatches $(field "$u" prefix_bad) by type: $types"
    check "prefix: no mismatch from user $u" [ "$(field "$u" prefix_bad)" = 0 ]
done

# ---- control -------------------------------------------------------------------------------
# A keepalive of b (type 2, 48 bytes after the prefix) as it crosses srv's eth1: printed as
# "source-port hex-datagram".
capture='import socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
s.bind(("eth1", 0))
s.settimeout(10)
while True:
    p = s.recv(4096)
    ihl = (p[0] & 15) * 4
    if p[9] != 17 or p[12:16] != bytes([10, 78, 0, 1]):
        continue
    sport, dport = struct.unpack("!HH", p[ihl:ihl + 4])
    d = p[ihl + 8:]
    if dport == 7000 and len(d) == 60 and d[12] == 2:
        print(sport, d.hex())
        break'
# Sends the captured datagram again from b's address and port behind the prefix given in hex.
resend='import socket, sys
port, data, prefix = int(sys.argv[1]), bytearray.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
data[0:12] = prefix
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.78.0.1", port))
s.sendto(bytes(data), ("10.77.0.2", 7000))'
PREFIX_POP=000008000000000000000000 # mode 1, what the POP sends with
PREFIX_B=023520082650ff03dc000000   # mode 3, what b declared
read -r KPORT KHEX < <(netns_exec srv timeout 15 "$PY" -c "$capture" 2>>"$WORK/capture.log")
if [[ -z ${KHEX:-} ]]; then
    check "control: a keepalive of b was captured" false
else
    keep0=$(count_of "$(field 1002 prefix_bad_types)" 2)
    netns_exec b "$PY" -c "$resend" "$KPORT" "$KHEX" $PREFIX_POP 2>>"$WORK/capture.log"
    check "control: the wrong prefix is counted as type 2" netns_poll 5 bad_of_type_at_least 1002 2 $((keep0 + 1))
    check "control: and only once" [ "$(count_of "$(field 1002 prefix_bad_types)" 2)" = $((keep0 + 1)) ]
    check "control: the POP logged the drop" \
        grep -q "drop type 2 from user 1002 at 10.78.0.1:$KPORT: prefix 00 00 08 00 00 00 00 00 00 00 00 00" \
        "$(netns_log lab)"
    keeps=$(field 1002 keepalives)
    netns_exec b "$PY" -c "$resend" "$KPORT" "$KHEX" "$PREFIX_B" 2>>"$WORK/capture.log"
    check "control: b's own prefix is accepted" netns_poll 5 field_at_least 1002 keepalives $((keeps + 1))
    check "control: no type-2 mismatch more" [ "$(count_of "$(field 1002 prefix_bad_types)" 2)" = $((keep0 + 1)) ]
fi

kill -TERM "$PIDA" "$PIDB"
wait "$PIDA"
check "a ended cleanly" [ $? -eq 0 ]
wait "$PIDB"
check "b ended cleanly" [ $? -eq 0 ]
for m in a b c; do
    check "no adapter left in $m" no_adapter $m
done

if ((failures)); then
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
    exit 1
fi
netns_cleanup
check "nothing made by the run is left" netns_check_clean
((failures)) && exit 1
echo "all pretend e2e checks passed"
exit 0
