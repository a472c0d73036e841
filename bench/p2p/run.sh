#!/usr/bin/env bash
# Direct peer-to-peer path against the relayed path and raw veth, in one topology and one run.
#
#   ns "a"               ns "nata"          ns "wan"                 ns "natb"          ns "b"               ns "lan"
#   zarvocli 1001 -eth0- masquerade -wan0- lo 10.77.0.2:         -wan0- masquerade -lan0- zvrouter 1002 -lan0- iperf3 -s
#   zvtun0 10.66.0.2     192.168.1.1       [center] [pop]               192.168.2.1        zvtun0 10.66.0.3     10.200.0.2 (tunnel)
#   192.168.1.2          10.80.0.2         [p2pcat]                     10.81.0.2          192.168.2.2          10.51.0.2  (raw)
#                                          10.80.0.1 / 10.81.0.1                           10.200.0.1/10.51.0.1
#
# Paths from A to the one LAN host, over the same veth links and NATs:
#   raw      A -> 10.51.0.2: plain IP through both NATs' routers (A's NAT masquerades, the
#            "wan" and B's NAT route the LAN subnet 10.51.0.0/24 to B), no tunnel.
#   relayed  A -> 10.200.0.2 through the tunnel while the rendezvous server holds its
#            announcements back: A's core sends to the lab POP, which relays to B's core.
#   direct   A -> 10.200.0.2 through the tunnel once the rendezvous server announced and
#            both cores opened direct paths through the two NATs (the POP stays out).
# Each measurement: ping RTT (average of 20) and iperf3 TCP, one stream, DUR seconds.
# Order: raw and relayed interleaved ROUNDS times, then the announcements are let through,
# then raw and direct interleaved ROUNDS times. The table gives medians and the ratios
# against raw and against relayed. Figures only mean something as ratios from one run: the
# machine is small and shared.
#
# usage:  bench/p2p/run.sh [build-dir]          (default: build-rdv; needs root)
#         build first: ninja -C <build-dir> zvlab zarvocli zvrouter
# env:    DUR (s per iperf3 run, default 10)  ROUNDS (default 2)  CIPHER (payload cipher, default 2)
#         KEEP_LOGS (1 = keep the log folder; default: kept only on failure)
# Exit:   0 when measured (a failed measurement shows as NA), 1 when the setup fails,
#         77 without root, namespaces, /dev/net/tun or iperf3.
# Traffic only goes to addresses assigned inside the namespaces this script creates; every
# wait is bounded and everything is removed on exit.
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-rdv}
DUR=${DUR:-10}
ROUNDS=${ROUNDS:-2}
CIPHER=${CIPHER:-2}
KEEP_LOGS=${KEEP_LOGS:-0}
ZVLAB=$build/lab/zvlab
CLI=$build/core/cli/zarvocli
ROUTER=$build/lab/zvrouter
for f in "$ZVLAB" "$CLI" "$ROUTER"; do
    [[ -x $f ]] || { echo "bench-p2p: $f is missing (build zvlab zarvocli zvrouter first)" >&2; exit 1; }
done
# shellcheck source=../../scripts/netns-lib.sh
source "$root/scripts/netns-lib.sh"
if ! why=$(netns_supported); then echo "SKIP: bench-p2p $why"; exit 77; fi
[[ -c /dev/net/tun ]] || { echo "SKIP: bench-p2p needs /dev/net/tun"; exit 77; }
command -v iperf3 >/dev/null || { echo "SKIP: bench-p2p needs iperf3"; exit 77; }

netns_init p2pb
WORK=$NETNS_LOGDIR
ok=0
finish() {
    netns_cleanup
    if [[ $ok == 1 && $KEEP_LOGS != 1 ]]; then rm -rf "$WORK"; else echo "logs in $WORK"; fi
}
trap finish EXIT
die() { echo "bench-p2p: $*" >&2; tail -n 20 "$WORK"/*.log >&2; exit 1; }

SRV=10.77.0.2
RDVCTL=7214
POPCTL=7213
RAW_TGT=10.51.0.2
TUN_TGT=10.200.0.2

for n in a nata wan natb b lan; do netns_add $n || die "namespace $n"; done
netns_link a eth0 nata lan0 && netns_link nata wan0 wan eth_a && netns_link natb wan0 wan eth_b &&
    netns_link b eth0 natb lan0 && netns_link b lan0 lan eth0 || die "links"
netns_addr wan lo $SRV/32
netns_addr wan eth_a 10.80.0.1/24
netns_addr wan eth_b 10.81.0.1/24
netns_addr nata lan0 192.168.1.1/24
netns_addr nata wan0 10.80.0.2/24
netns_addr natb lan0 192.168.2.1/24
netns_addr natb wan0 10.81.0.2/24
netns_addr a eth0 192.168.1.2/24
netns_addr b eth0 192.168.2.2/24
netns_addr b lan0 10.200.0.1/24
netns_addr b lan0 10.51.0.1/24
netns_addr lan eth0 $TUN_TGT/24
netns_addr lan eth0 $RAW_TGT/24
for n in wan nata natb b; do netns_exec $n sysctl -qw net.ipv4.ip_forward=1 || die "forwarding in $n"; done
netns_route nata default 10.80.0.1 && netns_route natb default 10.81.0.1 && netns_route a default 192.168.1.1 &&
    netns_route b default 192.168.2.1 && netns_route lan default 10.200.0.1 || die "routes"
# the raw path: the LAN's plain subnet is routed to B through its NAT (not masqueraded inbound)
netns_route wan 10.51.0.0/24 10.81.0.2 && netns_route natb 10.51.0.0/24 192.168.2.2 || die "raw routes"
netns_nat nata wan0 && netns_nat natb wan0 || die "NAT"
# "wan" is the internet between the sites: the first connect round (TTL 5) dies on its way,
# as it would over a real path, instead of reaching the peer's NAT (see tests/e2e/p2p).
netns_exec wan nft -f - <<'EOF' || die "hop limit in wan"
table inet zvhops {
    chain forward {
        type filter hook forward priority filter; policy accept;
        ip ttl < 5 drop
    }
}
EOF

mkdir -p "$WORK/devices"
device() {  # device KEY UID ADDRESS
    {
        printf '[sdwan_global]\nenabled = 1\nuserid = %s\naddress = %s\ntun_ifmtu = 1400\nencrypt = %s\n' "$2" "$3" "$CIPHER"
        printf '[sdwan_group]\ngroupid = 7\n[server]\nforward_hosts_ext = %s\nforward_ports_ext = 7000\n' $SRV
        printf 'p2pcatd_host = %s\np2pcatd_port = 9000\nreport_host = %s\nreport_port = 9\n' $SRV $SRV
        [[ $2 == 1002 ]] && printf '[sdwan_subnet_extend]\nipmask = 10.200.0.0/24\n'
    } >"$WORK/devices/$1"
    printf 'DEVICE01%s\n' "$1" >"$WORK/$2.key"
}
device 5e55105e55105e55105e55105e551001 1001 10.66.0.2/16
device 5e55105e55105e55105e55105e551002 1002 10.66.0.3/16
printf '[center]\nbind = %s\nport = 8001\ndir = %s\n[pop pop1]\nbind = %s\nport = 7000\ncontrol = %s\n[p2pcat]\nbind = %s\ndir = %s\ncontrol = %s\nlog = 0\n' \
    $SRV "$WORK/devices" $SRV $POPCTL $SRV "$WORK/devices" $RDVCTL >"$WORK/lab.ini"
rdv() { netns_exec wan bash -c "exec 3<>/dev/tcp/127.0.0.1/$RDVCTL && printf '%s\n' '$1' >&3 && cat <&3"; }

netns_start wan lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || die "zvlab did not start"
[[ $(rdv "silent 1") == ok* ]] || die "rendezvous control"
netns_start lan iperf3s iperf3 -s
netns_wait_port lan 5201 tcp 10 || die "iperf3 server did not start"
netns_exec a ping -n -c 1 -W 2 $RAW_TGT >/dev/null 2>&1 || die "raw path: A does not reach $RAW_TGT"
netns_start a a "$CLI" --key-file "$WORK/1001.key" --center $SRV --port 8001 --adapter zvtun0 --report 1
netns_start b b "$ROUTER" --key-file "$WORK/1002.key" --center $SRV --port 8001 --adapter zvtun0 --report 1
tun_ping() { netns_exec a ping -n -c 1 -W 1 $TUN_TGT >/dev/null 2>&1; }
netns_poll 40 tun_ping || die "A does not reach $TUN_TGT through the relay"
grep -q "connect success" "$(netns_log a)" && die "a direct path opened while the announcements were held back"

# measure PATH ROUND TARGET: one ping series and one TCP run; appends "path rtt_ms mbit" to results
measure() {
    local path=$1 r=$2 tgt=$3 rtt mbit
    rtt=$(netns_exec a ping -n -c 20 -i 0.05 -q "$tgt" 2>/dev/null | awk -F/ '/^rtt/{print $5}')
    timeout $((DUR + 20)) ip netns exec "$(netns_name a)" iperf3 -c "$tgt" -t "$DUR" -J >"$WORK/tcp-$path-$r.json" \
        2>"$WORK/tcp-$path-$r.err"
    mbit=$(python3 -c 'import json,sys
try:
    print("%.1f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception:
    print("NA")' "$WORK/tcp-$path-$r.json")
    echo "$path ${rtt:-NA} $mbit" >>"$WORK/results"
    printf '  %-8s round %d: rtt %s ms, TCP %s Mbit/s\n' "$path" "$r" "${rtt:-NA}" "$mbit"
}
direct_seen() { grep -c "connect success" "$(netns_log a)"; }
pop_relayed() {  # data messages the POP relayed to B so far
    netns_exec wan bash -c "exec 3<>/dev/tcp/127.0.0.1/$POPCTL && printf 'state 1002\n' >&3 && cat <&3" |
        tr ' ' '\n' | sed -n 's/^relayed_in=//p'
}

: >"$WORK/results"
echo "bench-p2p: cipher $CIPHER, ${DUR}s TCP runs, $ROUNDS rounds"
p0=$(pop_relayed)
for ((r = 1; r <= ROUNDS; r++)); do
    measure raw $r $RAW_TGT
    measure relayed $r $TUN_TGT
done
p1=$(pop_relayed)
[[ $(direct_seen) == 0 ]] || echo "  (a direct path opened during the relayed rounds: those figures are not relayed)"
[[ $(rdv "silent 0") == ok* ]] || die "rendezvous control"
netns_poll 60 grep -q "connect success" "$(netns_log a)" || die "no direct path within 60 s"
p2=$(pop_relayed)
for ((r = 1; r <= ROUNDS; r++)); do
    measure raw $((ROUNDS + r)) $RAW_TGT
    measure direct $r $TUN_TGT
done
p3=$(pop_relayed)
grep -q "p2p disconnect" "$(netns_log a)" && echo "  (the direct path dropped during the direct rounds)"
echo "  POP relayed to B: $((p1 - p0)) messages during the relayed rounds, $((p3 - p2)) during the direct rounds"

python3 - "$WORK/results" <<'EOF'
import statistics as st, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
def med(path, col):
    v = [float(r[col]) for r in rows if r[0] == path and r[col] != "NA"]
    return st.median(v) if v else float("nan")
paths = ["raw", "relayed", "direct"]
rtt = {p: med(p, 1) for p in paths}
tcp = {p: med(p, 2) for p in paths}
print("\n%-8s %10s %12s %10s %12s %14s" % ("path", "rtt ms", "TCP Mbit/s", "TCP/raw", "rtt/raw", "TCP/relayed"))
for p in paths:
    print("%-8s %10.3f %12.1f %10.3f %12.2f %14.2f" % (p, rtt[p], tcp[p], tcp[p] / tcp["raw"], rtt[p] / rtt["raw"],
                                                       tcp[p] / tcp["relayed"]))
print("\ndirect/relayed: TCP x%.2f, rtt x%.2f" % (tcp["direct"] / tcp["relayed"], rtt["direct"] / rtt["relayed"]))
EOF
ok=1
exit 0
