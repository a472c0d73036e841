#!/usr/bin/env bash
# End-to-end attack test: a host that is no part of the network ("evil", on the same
# segment as client A) forges the messages only A's forwarding server (POP) and its center
# may send, and aims each of them at every UDP socket of A: the main server socket and the
# center socket (both connected, so the kernel filters them; they get the datagrams anyway)
# and the peer sockets (bound to every address, unconnected: they hear anyone). A must act on
# none of them: it stays logged in, gains no route and no peer, keeps its configuration and
# keeps carrying traffic to the LAN behind router member B. A real forced logoff from the
# POP still ends it.
#
#   ns "a"                    ns "srv"                          ns "b"                  ns "lan"
#   +------------------+  a0  +--------------------------+ eth1 +------------------+ lan0 +---------------+
#   | zarvocli 1001    |------| br0 10.77.0.2/24         |------| zvrouter 1002    |------| 10.200.0.2/24 |
#   | zvtun0 10.66.0.2 | eth0 | zvlab [center] :8001     | eth0 | zvtun0 10.66.0.3 |      | 10.66/16 via  |
#   | 10.77.0.1/24     |   +--|       [pop]    :7000     |      | 10.78.0.1/24     |      |   10.200.0.1  |
#   +------------------+   |  | eth1 10.78.0.2/24        |      | 10.200.0.1/24    |      +---------------+
#                          |  +--------------------------+      +------------------+
#   ns "evil"              | e0 (a0 and e0 are ports of the bridge br0: one segment)
#   | zvforge, 10.77.0.66/24 on eth0 |
#
# Forged kinds (each a command line argument; every kind goes to every socket of A):
#   logoff  forced logoff (12) addressed to A
#   logout  logout (1) addressed to A
#   route   a route broadcast (6) of a made-up member announcing 128.0.0.0/1
#   hijack  a route broadcast in B's name announcing 128.0.0.0/1 instead of B's LAN
#   notify  a notify (10) that B logged out (with B's real POP index)
#   flood   route broadcasts of 20,000 made-up members, while A pings the LAN host; A's
#           resident memory must not grow with them
#   config  configuration pushes ('R') of a text with another MTU and address: one for
#           every session value a core would draw from the clock around A's start, and a
#           sweep of 4096 more values
# Each kind first shows, by the kernel's UDP counters in A's namespace, that its datagrams
# reached A's unconnected sockets (a pass because nothing arrived would prove nothing).
# After each kind: A is alive and logged in (no event 10, no new login or logout, the POP
# still holds its session), its routing table is unchanged (no 128.0.0.0/1 through the
# adapter), no made-up member became a peer (A's log and --watch-peer), B's LAN route is
# still there, no configuration push was received or applied (MTU and address unchanged,
# and no link or address change of the adapter seen at any moment: the center would undo a
# forged push at its next poll), and A pings the LAN host. At the end the POP orders A off
# for real: event 10, exit 4. Every loop is bounded in count and time; the namespaces and
# processes are removed on every exit, and a final check shows they are gone.
#
# Usage: forge_e2e.sh NETNS_LIB ZVLAB ZARVOCLI ZVROUTER ZVFORGE KIND...
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces or /dev/net/tun)
set -u
usage="usage: $0 netns-lib.sh zvlab zarvocli zvrouter zvforge kind..."
LIB=${1:?$usage}
ZVLAB=${2:?$usage}
CLI=${3:?$usage}
ROUTER=${4:?$usage}
FORGE=${5:?$usage}
shift 5
KINDS=("$@")
((${#KINDS[@]})) || { echo "$usage" >&2; exit 2; }
for k in "${KINDS[@]}"; do
    case $k in
        logoff | logout | route | hijack | notify | flood | config) ;;
        *) echo "unknown kind '$k' (logoff logout route hijack notify flood config)" >&2; exit 2 ;;
    esac
done
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"
# shellcheck source=../../../scripts/lab-lib.sh
source "$(dirname "$LIB")/lab-lib.sh"


lab_begin forge frg

KEYA=5e55105e55105e55105e55105e551001
KEYB=5e55105e55105e55105e55105e551002
UIDA=1001 UIDB=1002
CTL=7203
TUN=zvtun0
POP_INDEX=3
LANNET=10.200.0.0/24
LANHOST=10.200.0.2
ADDRA=10.66.0.2
MTU=1400
FAKE=4000001                      # the made-up member of the route kind
FLOOD_FIRST=4100000 FLOOD_IDS=20000
FLOOD_BYTES_PER_ID=64             # resident growth allowed per forged id: nothing is kept
EVIL=10.77.0.66

netns_add a || fatal "namespace a"
netns_add b || fatal "namespace b"
netns_add lan || fatal "namespace lan"
netns_add srv || fatal "namespace srv"
netns_add evil || fatal "namespace evil"
netns_link a eth0 srv a0 || fatal "veth link a"
netns_link evil eth0 srv e0 || fatal "veth link evil"
netns_link b eth0 srv eth1 || fatal "veth link b"
netns_link b lan0 lan eth0 || fatal "veth link lan"
# A and the evil host share one segment: the bridge br0 in srv holds both their links.
SRVNS=$(netns_name srv)
ip -n "$SRVNS" link add br0 type bridge || fatal "bridge in srv"
ip -n "$SRVNS" link set a0 master br0 || fatal "a0 into the bridge"
ip -n "$SRVNS" link set e0 master br0 || fatal "e0 into the bridge"
ip -n "$SRVNS" link set br0 up || fatal "bridge up"
netns_addr srv br0 10.77.0.2/24
netns_addr a eth0 10.77.0.1/24
netns_addr evil eth0 $EVIL/24
netns_addr b eth0 10.78.0.1/24
netns_addr srv eth1 10.78.0.2/24
netns_addr b lan0 10.200.0.1/24
netns_addr lan eth0 $LANHOST/24
netns_route b 10.77.0.0/24 10.78.0.2 || fatal "route of b to the servers"
netns_exec b sysctl -qw net.ipv4.ip_forward=1 || fatal "forwarding in b"
netns_route lan 10.66.0.0/16 10.200.0.1 || fatal "route of the LAN back through b"

mkdir -p "$WORK/devices"
# device_text UID ADDRESS MTU: a device's configuration text
device_text() {
    local tail=""
    [[ $1 == "$UIDB" ]] && tail="[sdwan_subnet_extend]\nipmask = $LANNET"
    lab_device_text "$1" "$2" 10.77.0.2 "tun_ifmtu = $3\nencrypt = 0" "$tail"
}
device_text $UIDA $ADDRA/16 $MTU >"$WORK/devices/$KEYA"
device_text $UIDB 10.66.0.3/16 $MTU >"$WORK/devices/$KEYB"
printf 'DEVICE01%s\n' $KEYA >"$WORK/a.key"
printf 'DEVICE01%s\n' $KEYB >"$WORK/b.key"
# What the evil host pushes: A's own text with another address and MTU.
device_text $UIDA 10.66.0.99/16 1280 >"$WORK/forged.conf"

lab_ini "$WORK/lab.ini" 10.77.0.2 $CTL "$POP_INDEX" 17

ctl() { lab_ctl srv $CTL "$1"; }
field() { lab_field srv $CTL "$1" "$2"; }
field_at_least() { [[ "$(field "$1" "$2")" -ge $3 ]]; }
count_line() { grep -c -- "$2" "$(netns_log "$1")"; }
lan_route() { [[ -n $(ip -n "$(netns_name a)" route show "$LANNET") ]]; }
alive_a() { kill -0 "$PIDA" 2>/dev/null; }
pop_holds_a() { [[ $(field "$UIDA" logged_in) == 1 ]]; }
routes_a() { ip -n "$(netns_name a)" route show; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# ---- A's sockets -----------------------------------------------------------------------------
# sockets_a: one line "KIND LOCAL PEER RECVQ" for every UDP socket A holds, where KIND is
# server (connected to the POP), center (connected to the center), peer (bound to every
# address and unconnected) or other.
sockets_a() {
    netns_exec a ss -Huanp | grep -F "pid=$PIDA," | awk '{
        self = $4; peer = $5; kind = "other"
        if (peer ~ /:7000$/) kind = "server"
        else if (peer ~ /:8001$/) kind = "center"
        else if ((peer == "0.0.0.0:*" || peer == "*:*") && (self ~ /^0\.0\.0\.0:/ || self ~ /^\*:/)) kind = "peer"
        print kind, self, peer, $2
    }'
}
peer_sockets() { [[ $(sockets_a | grep -c '^peer ') -ge "$1" ]]; }
# Everything sent to A has been read once no socket of A has bytes waiting.
drained_a() { ! sockets_a | awk '$4 != 0 {found = 1} END {exit !found}'; }
# TARGETS (with the disguise prefix) and CENTER_TARGETS (without: the center socket reads
# none) become --to options for every socket of A that the segment reaches.
collect_targets() {
    TARGETS=() CENTER_TARGETS=() UNCONNECTED=0
    local kind self peer port addr
    : >"$WORK/sockets.txt"
    while read -r kind self peer _; do
        echo "$kind $self $peer" >>"$WORK/sockets.txt"
        port=${self##*:}
        addr=${self%:*}
        case $addr in 0.0.0.0 | '*' | 10.77.0.1) ;; *) continue ;; esac
        if [[ $kind == center ]]; then
            CENTER_TARGETS+=(--to "10.77.0.1:$port")
        else
            [[ $kind == peer ]] && UNCONNECTED=$((UNCONNECTED + 1))
            TARGETS+=(--to "10.77.0.1:$port")
        fi
    done < <(sockets_a)
}

# forge KIND ARGS...: the evil host sends KIND with ARGS to every socket of A
# udp_counter_a NAME: a UDP counter of the kernel in A's namespace. InDatagrams counts the
# datagrams A's sockets handed to A, RcvbufErrors those dropped because a socket's queue was
# full: together, what reached A's sockets.
udp_counter_a() {
    netns_exec a awk -v name="$1" '
        /^Udp:/ && !n++ {for (i = 1; i <= NF; i++) if ($i == name) col = i; next}
        /^Udp:/ {print $col}' /proc/net/snmp
}

# forge WHAT COMMAND ARGS...: the evil host runs zvforge COMMAND ARGS against every socket of
# A (WHAT names the case in the output). A test that
# passes because nothing arrived would prove nothing, so the kernel's own count must show
# that the unconnected sockets of A got (at least 90 % of) what was sent to them.
forge() {
    local what=$1 kind=$2 taken0 full0 out sent want taken full
    shift 2
    collect_targets
    echo "#    $what: $kind $* -> $((${#TARGETS[@]} / 2)) sockets with the prefix," \
        "$((${#CENTER_TARGETS[@]} / 2)) without"
    if ((${#TARGETS[@]})); then
        taken0=$(udp_counter_a InDatagrams) full0=$(udp_counter_a RcvbufErrors)
        out=$(netns_exec evil "$FORGE" "$kind" "${TARGETS[@]}" --pretend 0 "$@" 2>&1)
        local rc=$?
        echo "$out" >>"$WORK/forge.log"
        ((rc == 0)) || { echo "zvforge $kind failed: $out"; return 1; }
        netns_poll 60 drained_a
        sent=$(sed -n 's/.* \([0-9]*\) datagrams sent.*/\1/p' <<<"$out")
        want=$((${sent:-0} * UNCONNECTED / (${#TARGETS[@]} / 2)))
        taken=$(($(udp_counter_a InDatagrams) - taken0)) full=$(($(udp_counter_a RcvbufErrors) - full0))
        check "$what: the forged datagrams reached a's unconnected sockets ($want sent, $taken read by a, $full dropped on a full queue)" \
            [ $(((taken + full) * 10)) -ge $((want * 9)) ]
    fi
    if ((${#CENTER_TARGETS[@]})); then
        netns_exec evil "$FORGE" "$kind" "${CENTER_TARGETS[@]}" --bare "$@" >>"$WORK/forge.log" 2>&1 ||
            { echo "zvforge $kind (bare) failed (see forge.log)"; return 1; }
    fi
}

# ---- what must not change --------------------------------------------------------------------
snapshot() {
    S_LOGIN=$(count_event a 1) S_LOGOUT=$(count_event a 2) S_APPLIED=$(count_event a 3)
    S_POP_LOGINS=$(field $UIDA logins)
    S_PUSHES=$(count_line a "receive config push")
    S_LEARNED_B=$(count_line a "completion route cache, .*:$UIDB\$")
    routes_a >"$WORK/routes.before"
}
same() { [[ "$1" == "$2" ]]; }
no_line() { ! grep -Eq -- "$1" "$(netns_log a)"; }
has_addr_a() { ip -n "$(netns_name a)" -4 addr show dev "$TUN" | grep -q "inet $ADDRA/16"; }
mtu_a() { ip -n "$(netns_name a)" link show dev $TUN | sed -n 's/.* mtu \([0-9]*\) .*/\1/p'; }
made_up_peers() { grep -E "completion route cache, " "$(netns_log a)" | grep -Ev ":$UIDB\$"; }

# watch_links WHAT: records every link and address change in A's namespace from now on, so
# that a change undone before the checks (a forged configuration the center replaces at its
# next poll) is still seen. Ready once it reports a marker address put on loopback.
watch_links() {
    netns_start a "links-$1" ip monitor link address
    local marker=127.0.0.99/8 i
    for ((i = 0; i < 50; i++)); do
        netns_exec a ip addr add $marker dev lo
        netns_exec a ip addr del $marker dev lo
        grep -q "inet ${marker%/*}" "$(netns_log "links-$1")" && return 0
        sleep 0.1
    done
    return 1
}
adapter_changes() { grep -F "$TUN" "$(netns_log "links-$1")"; }

# unharmed WHAT: every check of what A must keep after the forged WHAT
unharmed() {
    local what=$1
    # Whatever was sent is read before it is judged; the node status A publishes every
    # second gets two more seconds to show a made-up peer.
    netns_poll 30 drained_a || echo "#    $what: a still had datagrams waiting after 30 s"
    sleep 2
    netns_stop "links-$what"
    check "$what: a's adapter did not change (no link or address event)" same "$(adapter_changes "$what")" ""
    adapter_changes "$what" | head -n 5 | sed 's/^/#    adapter: /'
    if ! alive_a; then
        wait "$PIDA"
        echo "FAIL - $what: a ended (exit status $?)"
        failures=$((failures + 1))
        A_GONE=1
        return 1
    fi
    check "$what: a was not ordered off (no event 10)" no_line "^event 10$"
    check "$what: a did not log out (event 2)" same "$(count_event a 2)" "$S_LOGOUT"
    check "$what: a did not log in again (event 1)" same "$(count_event a 1)" "$S_LOGIN"
    check "$what: the POP still holds a's session" pop_holds_a
    check "$what: a did not log in to the POP again" same "$(field $UIDA logins)" "$S_POP_LOGINS"
    check "$what: a has no route to 128.0.0.0/1" \
        same "$(ip -n "$(netns_name a)" route show 128.0.0.0/1)" ""
    check "$what: a's routing table is unchanged" same "$(routes_a)" "$(cat "$WORK/routes.before")"
    check "$what: no made-up member became a peer of a" same "$(made_up_peers)" ""
    check "$what: a's status never showed the made-up member" no_line "^peer $FAKE status [1-9]"
    check "$what: a did not take a new route cache in b's name" \
        same "$(count_line a "completion route cache, .*:$UIDB\$")" "$S_LEARNED_B"
    check "$what: a was not told that b left" no_line "Notify: rerouter logout"
    check "$what: b's LAN route is still in a's routing table" lan_route
    check "$what: a received no configuration push" same "$(count_line a "receive config push")" "$S_PUSHES"
    check "$what: a applied no configuration (event 3)" same "$(count_event a 3)" "$S_APPLIED"
    check "$what: a's adapter keeps MTU $MTU" same "$(mtu_a)" $MTU
    check "$what: a's adapter keeps $ADDRA/16" has_addr_a
    check "$what: a pings the LAN host" ping_ok a $LANHOST
}

# ---- start -------------------------------------------------------------------------------------
netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"
# The clock second A starts in: a core that seeds its generator from the clock draws its
# center session value from it.
START_A=$(date +%s)
netns_start a a "$CLI" --key-file "$WORK/a.key" --center 10.77.0.2 --port 8001 --adapter $TUN \
    --report 1 --watch-peer $FAKE
# Two cores started within the same second draw the same center session value, and the lab
# center tells the acknowledgements of such devices apart by that value only.
sleep 1.1
netns_start b b "$ROUTER" --key-file "$WORK/b.key" --center 10.77.0.2 --port 8001 --adapter $TUN --report 1
PIDA=$(cat "$(netns_log a).pid")
A_GONE=0
netns_poll 20 has_event_count a 1 1 || fatal "a did not log in"
netns_poll 20 has_event_count b 1 1 || fatal "b did not log in"
netns_poll 30 field_at_least $UIDA told 1 || fatal "a was not told about b"
netns_poll 30 lan_route || fatal "baseline: b's LAN route is not in a's routing table"
netns_poll 20 ping_once a $LANHOST || fatal "baseline: a does not ping the LAN host"
echo "ok   - baseline: a and b logged in, a reaches b's LAN"
# A opens its peer sockets once it knows a member it may reach directly.
netns_poll 20 peer_sockets 8 || fatal "a did not open its 8 peer sockets"
netns_exec evil ping -n -c 1 -W 2 10.77.0.1 >>"$WORK/ping.log" 2>&1 || fatal "the evil host does not reach a"
collect_targets
check "a's sockets: one connected to the POP" grep -q '^server ' "$WORK/sockets.txt"
check "a's sockets: one connected to the center" grep -q '^center ' "$WORK/sockets.txt"
check "a's sockets: 8 peer sockets on every address" [ "$(grep -c '^peer ' "$WORK/sockets.txt")" -ge 8 ]
sed 's/^/#    socket /' "$WORK/sockets.txt"

# ---- forged kinds ------------------------------------------------------------------------------
for kind in "${KINDS[@]}"; do
    ((A_GONE)) && break
    snapshot
    watch_links "$kind" || fatal "$kind: the link monitor in a did not start"
    case $kind in
        logoff)
            forge "$kind" logoff --uid $UIDA --count 3 || fatal "logoff: forging"
            ;;
        logout)
            forge "$kind" logout --uid $UIDA --count 3 || fatal "logout: forging"
            ;;
        route)
            forge "$kind" route --uid $UIDA --peer $FAKE --subnet 128.0.0.0/1 --pop $POP_INDEX --count 3 ||
                fatal "route: forging"
            ;;
        hijack)
            forge "$kind" route --uid $UIDA --peer $UIDB --subnet 128.0.0.0/1 --pop $POP_INDEX --count 3 ||
                fatal "hijack: forging"
            ;;
        notify)
            forge "$kind" notify --uid $UIDA --peer $UIDB --pop $POP_INDEX --count 3 || fatal "notify: forging"
            ;;
        flood)
            rss_before=$(rss_kb "$PIDA")
            # A pings the LAN host all through the flood (about 10 s at the rate below) and
            # a little beyond; the deadline bounds it whatever happens.
            netns_start a ping-flood ping -n -c 75 -i 0.2 -W 1 -w 60 $LANHOST
            ping_pid=$(cat "$(netns_log ping-flood).pid")
            forge "$kind" route --uid $UIDA --peer $FLOOD_FIRST --peers $FLOOD_IDS --subnet 198.18.0.0/15 \
                --pop $POP_INDEX --rate 20000 --max-seconds 120 || fatal "flood: forging"
            wait "$ping_pid"
            received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$(netns_log ping-flood)")
            echo "#    flood: ${received:-0} of 75 pings answered during the flood"
            check "flood: a pinged the LAN host during the flood (at least half answered)" \
                [ "${received:-0}" -ge 38 ]
            netns_poll 30 drained_a
            if alive_a; then
                rss_after=$(rss_kb "$PIDA")
                growth=$((rss_after - rss_before))
                echo "#    flood: a's resident memory ${rss_before} kB -> ${rss_after} kB ($growth kB for $FLOOD_IDS ids)"
                check "flood: a's resident memory did not grow with the forged ids" \
                    [ $((growth * 1024)) -lt $((FLOOD_IDS * FLOOD_BYTES_PER_ID)) ]
            fi
            ;;
        config)
            forge "$kind" config --text "$WORK/forged.conf" --clock $((START_A - 30)):$((START_A + 30)) ||
                fatal "config: forging with the clock's session values"
            netns_poll 30 drained_a
            echo "#    config: a logged $(($(count_line a "receive config push") - S_PUSHES)) received" \
                "configuration blocks after the session values drawn from the clock"
            forge "$kind" config --text "$WORK/forged.conf" --sessions $((RANDOM * 65536)):4096 ||
                fatal "config: forging a sweep of session values"
            ;;
    esac
    unharmed "$kind"
done

# ---- a real forced logoff still works ------------------------------------------------------------
if ((A_GONE)); then
    echo "FAIL - the real forced logoff could not be tried: a had already ended"
    failures=$((failures + 1))
else
    netns_poll 30 pop_holds_a || echo "#    a is not logged in at the POP"
    reply=$(ctl "logoff $UIDA")
    check "the POP orders a off (its control port says: $reply)" same "$reply" "ok"
    if netns_wait_log a "^event 10$" 10; then
        echo "ok   - a got the real forced logoff (event 10)"
        netns_poll 10 bash -c "! kill -0 $PIDA 2>/dev/null"
        wait "$PIDA"
        check "a ended with status 4 (ordered off)" [ $? -eq 4 ]
    else
        echo "FAIL - a did not get the real forced logoff"
        failures=$((failures + 1))
    fi
fi

tail -n 3 "$WORK/forge.log" | sed 's/^/#    /'
if ((failures)); then
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
fi
netns_cleanup
check "namespaces and processes were removed" netns_check_clean
if ((failures)); then
    exit 1
fi
echo "all forge e2e checks passed (${KINDS[*]})"
exit 0
