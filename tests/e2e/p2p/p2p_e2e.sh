#!/usr/bin/env bash
# End-to-end test of direct peer-to-peer paths through NATs: a client (zarvocli) and a router
# member (zvrouter, with a LAN behind it), each behind its own masquerading NAT, meet at the
# lab rendezvous server, open direct UDP paths through both NATs and carry their traffic on
# them instead of through the POP.
#
#   ns "a"                 ns "nata"              ns "wan"                    ns "natb"              ns "b"                 ns "lan"
#   +----------------+     +---------------+      +-------------------+      +---------------+      +-----------------+    +--------------+
#   | zarvocli 1001  |eth0 | masquerade    |wan0  | lo 10.77.0.2      |      | masquerade    |lan0  | zvrouter 1002   |lan0| 10.200.0.2   |
#   | zvtun0         |-----| 192.168.1.1   |------| [center] :8001    |------| 192.168.2.1   |------| zvtun0          |----| echo servers |
#   |  10.66.0.2     |     | 10.80.0.2     |      | [pop]    :7000    |      | 10.81.0.2     |      |  10.66.0.3      |    | 10.66/16 via |
#   | 192.168.1.2    |     +---------------+      | [p2pcat] :9000+i  |      +---------------+      | 192.168.2.2     |    |  10.200.0.1  |
#   +----------------+                            | 10.80.0.1         |                             | 10.200.0.1      |    +--------------+
#                                                 | 10.81.0.1         |                             +-----------------+
#   same-LAN case:                                | 10.82.0.1         |
#   ns "c" zarvocli 1003 192.168.3.2 --+          +-------------------+
#                                      +-- br0 in ns "natc" 192.168.3.1, masquerade out of wan0 10.82.0.2
#   ns "d" zarvocli 1004 192.168.3.3 --+
#
# The servers live on the loopback of the "wan" router, which forwards between the
# NATs' public sides; nothing is masqueraded there, so each NAT's public address is what
# the rendezvous server sees. "wan" stands for the internet between two sites: a datagram
# that reaches it with a TTL below 5 is dropped, as the further hops of a real path would.
# The first connect round goes out with TTL 5 so that it opens the sender's own NAT but
# dies before the peer's NAT; without that, it would reach the peer's NAT before the peer
# has sent anything, leave a conntrack entry there, and that entry would make the NAT map
# the peer's own connect requests to another port, so that no path could open.
#
# Cases (command line; each run builds the whole topology):
#   direct    A and B open direct paths ("connect success" in both logs); pings and a TCP
#             exchange from A to the LAN host behind B flow while the POP's relay counters
#             for both stay still
#   fallback  a paced TCP stream runs from A to the LAN host; a drop rule on B's NAT cuts the
#             direct path; within the keepalive time-out A drops the path and the traffic
#             moves to the POP; the TCP connection carries on and the stream completes
#             intact; removing the rule lets the direct path open again
#   forced    A's peer ACL forces direct paths to B; while the rendezvous server holds its
#             announcements back, A's traffic to B is dropped (not relayed); once it
#             announces again, the path opens and the traffic flows
#   samelan   C and D behind one NAT are told they share a LAN, connect to each other's
#             private addresses and ping over that path, not through the POP
#
# Usage: p2p_e2e.sh NETNS_LIB ZVLAB ZARVOCLI ZVROUTER CASE...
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
        direct | fallback | forced | samelan) ;;
        *) echo "unknown case '$c' (direct fallback forced samelan)" >&2; exit 2 ;;
    esac
done
STREAM="$(cd "$(dirname "$0")" && pwd)/tcpstream.py"
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"

if ! why=$(netns_supported); then
    echo "SKIP: p2p e2e $why"
    exit 77
fi
if [[ ! -c /dev/net/tun ]]; then
    echo "SKIP: p2p e2e needs /dev/net/tun"
    exit 77
fi
PY=$(command -v python3) || { echo "SKIP: p2p e2e needs python3"; exit 77; }

netns_init p2p
WORK=$NETNS_LOGDIR
failures=0
fatal() {
    echo "FAIL - $*"
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
    exit 1
}
wants() {
    local c
    for c in "${CASES[@]}"; do [[ $c == "$1" ]] && return 0; done
    return 1
}

KEYA=5e55105e55105e55105e55105e551001
KEYB=5e55105e55105e55105e55105e551002
KEYC=5e55105e55105e55105e55105e551003
KEYD=5e55105e55105e55105e55105e551004
POPCTL=7203
RDVCTL=7204
RDVPORT=9000
TUN=zvtun0
SRV=10.77.0.2
LANNET=10.200.0.0/24
LANHOST=10.200.0.2
ECHO=8080

# ---- topology ---------------------------------------------------------------------------
for n in a nata wan natb b lan; do netns_add $n || fatal "namespace $n"; done
netns_link a eth0 nata lan0 || fatal "link a"
netns_link nata wan0 wan eth_a || fatal "link nata"
netns_link natb wan0 wan eth_b || fatal "link natb"
netns_link b eth0 natb lan0 || fatal "link b"
netns_link b lan0 lan eth0 || fatal "link lan"
netns_addr wan lo $SRV/32 || fatal "server address in wan"
netns_addr wan eth_a 10.80.0.1/24
netns_addr wan eth_b 10.81.0.1/24
netns_exec wan sysctl -qw net.ipv4.ip_forward=1 || fatal "forwarding in wan"
netns_exec wan nft -f - <<'EOF' || fatal "hop limit in wan"
table inet zvhops {
    chain forward {
        type filter hook forward priority filter; policy accept;
        ip ttl < 5 drop
    }
}
EOF
netns_addr nata lan0 192.168.1.1/24
netns_addr nata wan0 10.80.0.2/24
netns_route nata default 10.80.0.1 || fatal "route of nata"
netns_nat nata wan0 || fatal "NAT a"
netns_addr natb lan0 192.168.2.1/24
netns_addr natb wan0 10.81.0.2/24
netns_route natb default 10.81.0.1 || fatal "route of natb"
netns_nat natb wan0 || fatal "NAT b"
netns_addr a eth0 192.168.1.2/24
netns_route a default 192.168.1.1 || fatal "route of a"
netns_addr b eth0 192.168.2.2/24
netns_route b default 192.168.2.1 || fatal "route of b"
netns_addr b lan0 10.200.0.1/24
netns_addr lan eth0 $LANHOST/24
netns_exec b sysctl -qw net.ipv4.ip_forward=1 || fatal "forwarding in b"
netns_route lan 10.66.0.0/16 10.200.0.1 || fatal "route of the LAN back through b"
if wants samelan; then
    for n in natc c d; do netns_add $n || fatal "namespace $n"; done
    netns_link natc wan0 wan eth_c || fatal "link natc"
    netns_link c eth0 natc lc || fatal "link c"
    netns_link d eth0 natc ld || fatal "link d"
    netns_exec natc ip link add br0 type bridge && netns_exec natc ip link set br0 up || fatal "bridge in natc"
    netns_exec natc ip link set lc master br0 && netns_exec natc ip link set ld master br0 || fatal "bridge ports"
    netns_addr natc br0 192.168.3.1/24
    netns_addr natc wan0 10.82.0.2/24
    netns_addr wan eth_c 10.82.0.1/24
    netns_route natc default 10.82.0.1 || fatal "route of natc"
    netns_nat natc wan0 || fatal "NAT c"
    netns_addr c eth0 192.168.3.2/24
    netns_addr d eth0 192.168.3.3/24
    netns_route c default 192.168.3.1 || fatal "route of c"
    netns_route d default 192.168.3.1 || fatal "route of d"
fi

# ---- configuration ----------------------------------------------------------------------
mkdir -p "$WORK/devices"
# device KEY UID ADDRESS GROUP [EXTRA]: the device's configuration text, replaced in one step.
device() {
    {
        echo "[sdwan_global]"
        echo "enabled = 1"
        echo "userid = $2"
        echo "address = $3"
        echo "tun_ifmtu = 1400"
        echo "encrypt = 0"
        echo "[sdwan_group]"
        echo "groupid = $4"
        echo "[server]"
        echo "forward_hosts_ext = $SRV"
        echo "forward_ports_ext = 7000"
        echo "p2pcatd_host = $SRV"
        echo "p2pcatd_port = $RDVPORT"
        echo "report_host = $SRV"
        echo "report_port = 9"
        [[ $2 == 1002 ]] && printf '[sdwan_subnet_extend]\nipmask = %s\n' "$LANNET"
        [[ -n ${5:-} ]] && printf '%b\n' "$5"
    } >"$WORK/devices/$1.new"
    mv -f "$WORK/devices/$1.new" "$WORK/devices/$1"
    printf 'DEVICE01%s\n' "$1" >"$WORK/$2.key"
}
EXTRA_A=""
wants forced && EXTRA_A='[sdwan_aclp2p_rule]\nrules = 2:1001,1002'
device $KEYA 1001 10.66.0.2/16 7 "$EXTRA_A"
device $KEYB 1002 10.66.0.3/16 7
device $KEYC 1003 10.66.0.4/16 8
device $KEYD 1004 10.66.0.5/16 8

{
    echo "[center]"
    echo "bind = $SRV"
    echo "port = 8001"
    echo "dir = $WORK/devices"
    echo "[pop pop1]"
    echo "bind = $SRV"
    echo "port = 7000"
    echo "control = $POPCTL"
    echo "index = 3"
    echo "[p2pcat]"
    echo "bind = $SRV"
    echo "dir = $WORK/devices"
    echo "control = $RDVCTL"
} >"$WORK/lab.ini"

# ---- helpers ----------------------------------------------------------------------------
ctl() { netns_exec wan bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf '%s\n' '$2' >&3 && cat <&3"; }
pop_field() { ctl $POPCTL "state $1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
relayed() { echo $(($(pop_field "$1" relayed_in) + $(pop_field "$1" relayed_out))); }
rdv_field() { ctl $RDVCTL "pair $1 $2" | tr ' ' '\n' | sed -n "s/^$3=//p"; }
count_event() { grep -c "^event $2\$" "$(netns_log "$1")"; }
has_event_count() { [[ $(count_event "$1" "$2") -ge $3 ]]; }
log_has() { grep -Eq -- "$2" "$(netns_log "$1")"; }
log_count() { grep -Ec -- "$2" "$(netns_log "$1")"; }
connected() { log_has "$1" "connect success to $2"; }
route_to() { [[ -n $(ip -n "$(netns_name "$1")" route show "$2") ]]; }
ping_ok() { netns_exec "$1" ping -n -c "${3:-3}" -i 0.2 -W 2 "$2" >>"$WORK/ping.log" 2>&1; }
ping_once() { netns_exec "$1" ping -n -c 1 -W 1 "$2" >>"$WORK/ping.log" 2>&1; }
no_ping() { ! netns_exec "$1" ping -n -c 3 -i 0.3 -W 1 "$2" >>"$WORK/ping.log" 2>&1; }
tcp_ok() {  # a short stream to the LAN host comes back intact
    netns_exec a "$PY" "$STREAM" stream $LANHOST $ECHO 2 500 15 >>"$WORK/tcp.log" 2>&1
}
# still NAME BEFORE: the POP relayed nothing more for NAME since BEFORE
still() { [[ $(relayed "$1") -eq $2 ]]; }
grew() { [[ $(relayed "$1") -gt $2 ]]; }
# The B side of the A-B pair drops everything between NAT b and NAT a's public address.
block_b() {
    netns_exec natb nft -f - <<'EOF'
table inet zvblock {
    chain forward {
        type filter hook forward priority filter; policy accept;
        ip saddr 10.80.0.2 drop
        ip daddr 10.80.0.2 drop
    }
}
EOF
}
unblock_b() { netns_exec natb nft delete table inet zvblock; }

start_ab() {
    netns_start a a "$CLI" --key-file "$WORK/1001.key" --center $SRV --port 8001 --adapter $TUN --report 0 \
        --watch-peer 1002
    netns_start b b "$ROUTER" --key-file "$WORK/1002.key" --center $SRV --port 8001 --adapter $TUN --report 0
    netns_poll 20 has_event_count a 1 1 || fatal "a did not log in"
    netns_poll 20 has_event_count b 1 1 || fatal "b did not log in"
    netns_poll 30 route_to a $LANNET || fatal "a did not learn the route to b's LAN"
}
# Both ends report a direct path to the other's NAT.
wait_direct() {
    netns_poll "${1:-40}" connected a "10.81.0.2" && netns_poll 10 connected b "10.80.0.2"
}

# ---- run --------------------------------------------------------------------------------
netns_start wan lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"
netns_start lan echo "$PY" "$STREAM" serve $ECHO 600
netns_wait_port lan $ECHO tcp 10 || fatal "echo server on the LAN host"

if wants direct || wants fallback || wants forced; then
    if wants forced; then
        ctl $RDVCTL "silent 1" >/dev/null
    fi
    start_ab
fi

if wants direct || wants fallback; then
    if wait_direct 40; then
        echo "ok   - a and b opened direct paths through both NATs"
    else
        fatal "no direct path between a and b (rendezvous: $(ctl $RDVCTL dump | tr '\n' ' '))"
    fi
    check "the rendezvous server announced at least once" [ "$(rdv_field 1001 1002 announcements)" -ge 1 ]
    check "the announcement was not same-LAN" [ "$(rdv_field 1001 1002 same_lan)" = 0 ]
    check "a logged the peer ACL state" log_has a "current state allows direct connection suid\(1002\) -> duid\(1001\)"
    check "a's host reads node status 1 (direct) for b" netns_poll 3 log_has a "peer 1002 status 1"
    netns_poll 10 ping_once a $LANHOST || true
    before_a=$(relayed 1001)
    before_b=$(relayed 1002)
    check "a pings the LAN host behind b on the direct path" ping_ok a $LANHOST 20
    check "a exchanges TCP with the LAN host on the direct path" tcp_ok
    check "b pings a's tunnel address on the direct path" ping_ok b 10.66.0.2 5
    check "the POP relayed nothing for a meanwhile ($before_a -> $(relayed 1001))" still 1001 "$before_a"
    check "the POP relayed nothing for b meanwhile ($before_b -> $(relayed 1002))" still 1002 "$before_b"
fi

if wants fallback; then
    # about 40 s of a paced stream; the path breaks 5 s in
    netns_exec a "$PY" "$STREAM" stream $LANHOST $ECHO 40 64 100 >"$WORK/stream.out" 2>&1 &
    spid=$!
    sleep 5
    before=$(relayed 1001)
    drops_before=$(log_count a "p2p disconnect by keepalive timeout")
    relayed_status=$(log_count a "peer 1002 status 2")
    t0=$SECONDS
    block_b || fatal "drop rule on NAT b"
    echo "# drop rule on NAT b at $(date +%T)"
    # Five unanswered keepalives, one every 3 s, then the next visit removes the path: at
    # most 18 s after the first unanswered one, 21 s after the cut; 25 s leaves room for the
    # polling. The wait goes on to 45 s so that a late removal is measured, not just failed.
    if netns_poll 45 bash -c "[[ \$(grep -c 'p2p disconnect by keepalive timeout' '$(netns_log a)') -gt $drops_before ]]"; then
        took=$((SECONDS - t0))
        check "a dropped the direct path within 25 s of the cut (took $took s)" [ $took -le 25 ]
    else
        echo "FAIL - a kept the broken direct path for 45 s"
        failures=$((failures + 1))
    fi
    check "the traffic moved to the POP" netns_poll 10 grew 1001 "$before"
    check "a's host reads node status 2 (through the server) for b" \
        netns_poll 3 bash -c "[[ \$(grep -c 'peer 1002 status 2' '$(netns_log a)') -gt $relayed_status ]]"
    wait $spid
    rc=$?
    check "the TCP stream survived the move intact ($(cat "$WORK/stream.out"))" [ $rc -eq 0 ]
    unblock_b || fatal "removing the drop rule"
    n_a=$(log_count a "connect success to 10.81.0.2")
    check "the direct path opens again once the rule is gone" \
        netns_poll 60 bash -c "[[ \$(grep -c 'connect success to 10.81.0.2' '$(netns_log a)') -gt $n_a ]]"
    before=$(relayed 1001)
    check "a pings the LAN host after the path came back" ping_ok a $LANHOST 10
    check "and the POP stays out of it again" still 1001 "$before"
fi

if wants forced; then
    netns_poll 15 log_has a "p2p queue tidying to connect userid = 1002" || fatal "a sent no rendezvous request"
    before=$(relayed 1001)
    check "with a forced link and no path a's traffic to b is dropped" no_ping a $LANHOST
    check "and not handed to the POP" still 1001 "$before"
    check "a logged the drops of the forced link" log_has a "p2p pkgs drop as disconnect with force p2p: \(1001\)->\(1002\)"
    check "a's host reads node status 4 (forced, not complete) for b" netns_poll 3 log_has a "peer 1002 status 4"
    ctl $RDVCTL "silent 0" >/dev/null
    if wait_direct 40; then
        echo "ok   - once announced, a and b open the forced direct path"
        check "a logged the forced state" log_has a "current state forced direct connection suid\(1002\) -> duid\(1001\)"
        check "a's host reads node status 3 (forced, complete) for b" netns_poll 3 log_has a "peer 1002 status 3"
        before=$(relayed 1001)
        check "a pings the LAN host on the forced path" ping_ok a $LANHOST 10
        check "the POP relayed nothing for a" still 1001 "$before"
    else
        echo "FAIL - no forced direct path after the announcements resumed"
        failures=$((failures + 1))
    fi
fi

if wants samelan; then
    netns_start c c "$CLI" --key-file "$WORK/1003.key" --center $SRV --port 8001 --adapter $TUN --report 0
    netns_start d d "$CLI" --key-file "$WORK/1004.key" --center $SRV --port 8001 --adapter $TUN --report 0
    netns_poll 20 has_event_count c 1 1 || fatal "c did not log in"
    netns_poll 20 has_event_count d 1 1 || fatal "d did not log in"
    if netns_poll 40 connected c "192.168.3.3" && netns_poll 10 connected d "192.168.3.2"; then
        echo "ok   - c and d connected to each other's private addresses"
    else
        echo "FAIL - no same-LAN path between c and d (rendezvous: $(ctl $RDVCTL dump | tr '\n' ' '))"
        failures=$((failures + 1))
    fi
    check "the rendezvous server saw one public address for both" [ "$(rdv_field 1003 1004 same_lan)" = 1 ]
    check "c was told it shares a LAN with d" log_has c "is same lan p2pcat, suid\(1004\) -> duid\(1003\)"
    netns_poll 10 ping_once c 10.66.0.5 || true
    before=$(relayed 1003)
    check "c pings d's tunnel address on the LAN path" ping_ok c 10.66.0.5 10
    check "the POP relayed nothing for c meanwhile" still 1003 "$before"
fi

if ((failures)); then
    echo "---- logs in $WORK"
    for f in "$WORK"/*.log; do
        echo "== $f"
        grep -E "P2P|p2p|p2pcat|event 1$|ERR|zvlab p2pcat: announce" "$f" | tail -n 25
    done
    exit 1
fi
echo "all p2p e2e checks passed"
exit 0
