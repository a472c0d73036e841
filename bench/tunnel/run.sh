#!/usr/bin/env bash
# Relayed tunnel against raw veth: one topology, both paths measured in the same run.
#
#   ns "a" (client A)      ns "vendor"                    ns "b" (router B)          ns "lan"
#   +----------------+     +------------------------+     +-------------------+      +------------+
#   | zarvocli 1001  |eth0 | zvlab                  |eth1 | zvrouter 1002     |lan0  | iperf3 -s  |
#   | zvtun0         |-----|  [center] 10.77.0.2:8001|-----| zvtun0            |------| 10.50.0.2  |
#   |  10.66.0.2/16  |     |  [pop]    10.77.0.2:7000|     |  10.66.0.3/16     |      | 10.51.0.2  |
#   | 10.77.0.1      |     |  10.78.0.2, ip_forward |     | 10.78.0.1         |      |            |
#   +----------------+     +------------------------+     | 10.50.0.1 (LAN)   |      +------------+
#                                                          | 10.51.0.1 (raw)   |
#                                                          | ip_forward on     |
#                                                          +-------------------+
#
# Paths to the one LAN host, over the same veth links:
#   raw       A -> 10.51.0.2: the kernels of vendor and B route it as plain IP routers.
#   tunnel c  A -> 10.50.0.2: A's tunnel core sends it to the lab POP (relay), which passes it
#             to router B's core; B writes it to its adapter and its kernel forwards it to the
#             LAN. B advertises 10.50.0.0/24 as its extended subnet. Payload cipher `encrypt`
#             = c (2 ChaCha20, 0 none by default); the members are restarted for each round.
# Each path: ping RTT (average of 20), iperf3 TCP one stream DUR s (Mbit/s, retransmits),
# iperf3 UDP 1,200-byte datagrams at unlimited offered rate DUR s (packets/s that reached the
# server, loss %), the CPU share of one core used by A, B and zvlab during the TCP run, and
# the packets dropped meanwhile (UDP receive buffers full in A / vendor / B, adapter queue
# towards the tunnel core full in A / B).
# Rounds are interleaved (raw, c2, c0, raw, ...) and the table gives medians, then the ratios
# tunnel/raw. Figures only mean something as ratios measured in the same run: the machine is
# small and shared.
#
# Optional profile (PROFILE=1): after the rounds, one more TCP run with cipher 2 under
# `perf record -g` attached to zarvocli, zvrouter and zvlab; perf_summary.py (beside this
# script) prints, per process, the share of samples in each system call (from the kernel
# call chain), in kernel work outside system calls, in the cipher library, in the process's
# own code and in the C library, then the top leaf symbols. The figures of that run are
# not comparable with the rounds (perf costs CPU). (perf: Debian package linux-perf.)
#
# usage:  bench/tunnel/run.sh [build-dir]        (default: build-bench; needs root)
#         build it first: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
#                           -DZV_COMPONENTS="core;lab" && ninja -C build-bench zarvocli zvrouter zvlab
# env:    DUR (s per iperf3 test, default 10)  ROUNDS (default 3)  CIPHERS (default "2 0")
#         PROFILE (1 = profile once, default 0)  PERF_TOP (symbols per process, default 15)
#         KEEP_LOGS (1 = keep the log folder, default: kept only on failure)
#         ZVLAB, ZARVOCLI, ZVROUTER (programs to use instead of those in build-dir)
# Exit:   0 when measured (failed measurements show as NA), 1 when the setup fails,
#         77 when root, namespaces, /dev/net/tun or iperf3 are missing.
# Traffic only goes to addresses assigned inside the namespaces this script creates; every
# wait is bounded and everything is removed on exit.
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
DUR=${DUR:-10}
ROUNDS=${ROUNDS:-3}
CIPHERS=${CIPHERS:-2 0}
PROFILE=${PROFILE:-0}
PERF_TOP=${PERF_TOP:-15}
KEEP_LOGS=${KEEP_LOGS:-0}

ZVLAB=${ZVLAB:-$build/lab/zvlab}
CLI=${ZARVOCLI:-$build/core/cli/zarvocli}
ROUTER=${ZVROUTER:-$build/lab/zvrouter}
for b in "$ZVLAB" "$CLI" "$ROUTER"; do
    [[ -x $b ]] || { echo "bench-tunnel: missing $b (build zarvocli zvrouter zvlab in $build)"; exit 1; }
done

source "$root/scripts/netns-lib.sh"
if ! why=$(netns_supported); then
    echo "SKIP: bench-tunnel $why"
    exit 77
fi
[[ -c /dev/net/tun ]] || { echo "SKIP: bench-tunnel needs /dev/net/tun"; exit 77; }
command -v iperf3 >/dev/null || { echo "SKIP: bench-tunnel needs iperf3"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: bench-tunnel needs python3"; exit 77; }
if [[ $PROFILE == 1 ]] && ! command -v perf >/dev/null; then
    echo "bench-tunnel: PROFILE=1 needs perf (apt-get install linux-perf)"
    exit 1
fi

netns_init tb
WORK=$NETNS_LOGDIR
ROWS=$WORK/rows.tsv
HZ=$(getconf CLK_TCK)
ok_exit=0
finish() {
    netns_cleanup
    if [[ $ok_exit == 1 && $KEEP_LOGS != 1 ]]; then rm -rf "$WORK"; else echo "logs in $WORK"; fi
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
log() { echo "[$(date +%T)] $*" >&2; }
die() {
    echo "bench-tunnel: setup failed: $*" >&2
    tail -n 15 "$WORK"/*.log >&2 2>/dev/null
    exit 1
}

RAW_TGT=10.51.0.2 TUN_TGT=10.50.0.2 TUN=zvtun0 CTL=7301

# ---------------------------------------------------------------- topology
netns_add a && netns_add vendor && netns_add b && netns_add lan || die "namespaces"
netns_link a eth0 vendor eth0 || die "link a-vendor"
netns_link b eth0 vendor eth1 || die "link b-vendor"
netns_link b lan0 lan eth0 || die "link b-lan"
netns_addr a eth0 10.77.0.1/24
netns_addr vendor eth0 10.77.0.2/24
netns_addr vendor eth1 10.78.0.2/24
netns_addr b eth0 10.78.0.1/24
netns_addr b lan0 10.50.0.1/24
netns_addr b lan0 10.51.0.1/24
netns_addr lan eth0 10.50.0.2/24
netns_addr lan eth0 10.51.0.2/24
for n in vendor b; do
    netns_exec $n sysctl -qw net.ipv4.ip_forward=1 || die "ip_forward in $n"
done
for n in a vendor b lan; do
    netns_exec $n sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 >/dev/null
done
# raw path: plain routes through vendor and B
netns_route a 10.51.0.0/24 10.77.0.2 || die "route a"
netns_route vendor 10.51.0.0/24 10.78.0.1 || die "route vendor"
netns_route b 10.77.0.0/24 10.78.0.2 || die "route b"
netns_route lan 10.77.0.0/24 10.51.0.1 || die "route lan (raw)"
# tunnel path: the LAN answers tunnel addresses through router B
netns_route lan 10.66.0.0/16 10.50.0.1 || die "route lan (tunnel)"

# ---------------------------------------------------------------- vendor side and LAN host
mkdir -p "$WORK/devices"
KEYA=7b7b7b7b7b7b7b7b7b7b7b7b7b7b1001
KEYB=7b7b7b7b7b7b7b7b7b7b7b7b7b7b1002
device() {  # device KEY UID ADDRESS CIPHER [EXTENDED-SUBNET]
    {
        echo "[sdwan_global]"
        echo "enabled = 1"
        echo "userid = $2"
        echo "address = $3"
        echo "tun_ifmtu = 1400"
        echo "encrypt = $4"
        if [[ -n ${5:-} ]]; then
            echo "[sdwan_subnet_extend]"
            echo "ipmask = $5"
        fi
        echo "[sdwan_group]"
        echo "groupid = 7"
        echo "[server]"
        echo "forward_hosts_ext = 10.77.0.2"
        echo "forward_ports_ext = 7000"
        echo "p2pcatd_host = 10.77.0.2"
        echo "p2pcatd_port = 9"
        echo "report_host = 10.77.0.2"
        echo "report_port = 9"
    } >"$WORK/devices/$1.tmp"
    mv "$WORK/devices/$1.tmp" "$WORK/devices/$1"
}
printf 'BENCH001%s\n' "$KEYA" >"$WORK/a.key"
printf 'BENCH002%s\n' "$KEYB" >"$WORK/b.key"
chmod 600 "$WORK/a.key" "$WORK/b.key"
cat >"$WORK/lab.ini" <<TXT
[center]
bind = 10.77.0.2
port = 8001
dir = $WORK/devices
[pop pop1]
bind = 10.77.0.2
port = 7000
control = $CTL
index = 3
seed = 11
TXT
netns_start vendor lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || die "zvlab did not start"
LABPID=$(cat "$(netns_log lab).pid")
netns_start lan iperf3s iperf3 -s
netns_wait_port lan 5201 tcp 10 || die "iperf3 server did not start"
netns_exec a ping -n -c 1 -W 2 $RAW_TGT >/dev/null 2>&1 || die "raw path: A does not reach $RAW_TGT"

# ---------------------------------------------------------------- tunnel members
count_event() { grep -c "^event $2\$" "$(netns_log "$1")" 2>/dev/null; }
logged_in() { [[ $(count_event "$1" 1) -ge 1 ]]; }
tun_route() { netns_exec a ip route get $TUN_TGT 2>/dev/null | grep -q "dev $TUN"; }
tun_ping() { netns_exec a ping -n -c 1 -W 1 $TUN_TGT >/dev/null 2>&1; }
APID="" BPID=""
members_up() {  # members_up CIPHER ROUND
    local c=$1 r=$2
    device $KEYA 1001 10.66.0.2/16 "$c"
    device $KEYB 1002 10.66.0.3/16 "$c" 10.50.0.0/24
    MA="a-c$c-$r" MB="b-c$c-$r"
    netns_start b "$MB" "$ROUTER" --key-file "$WORK/b.key" --center 10.77.0.2 --port 8001 --adapter $TUN --report 1
    netns_start a "$MA" "$CLI" --key-file "$WORK/a.key" --center 10.77.0.2 --port 8001 --adapter $TUN --report 1
    BPID=$(cat "$(netns_log "$MB").pid")
    APID=$(cat "$(netns_log "$MA").pid")
    netns_poll 30 logged_in "$MB" || die "cipher $c: router B did not log in"
    netns_poll 30 logged_in "$MA" || die "cipher $c: client A did not log in"
    netns_poll 30 tun_route || die "cipher $c: A has no route to $TUN_TGT through $TUN"
    netns_poll 30 tun_ping || die "cipher $c: A does not reach $TUN_TGT through the tunnel"
}
members_down() {
    netns_stop "$MB"
    netns_stop "$MA"
    APID="" BPID=""
}

# ---------------------------------------------------------------- measurement
ticks_of() {
    local t=0 p v
    for p in "$@"; do
        v=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12+$13}')
        t=$((t + ${v:-0}))
    done
    echo $t
}
# Where packets are lost: UDP receive-buffer overruns in A, vendor and B (the tunnel's
# datagrams), and packets the kernel dropped because the adapter's queue towards the tunnel
# core was full (TX drops of zvtun0 in A and B). Prints the five counters.
drops_now() {
    local n
    for n in a vendor b; do
        netns_exec $n cat /proc/net/snmp 2>/dev/null | awk '/^Udp: [0-9]/{v=$6} END{printf "%d ", v}'
    done
    for n in a b; do
        ip -n "$(netns_name $n)" -s link show $TUN 2>/dev/null |
            awk '/TX:/{getline; v=$4} END{printf "%d ", v}'
    done
    echo
}
drops_delta() { paste -d' ' <(echo $1 | tr ' ' '\n') <(echo $2 | tr ' ' '\n') | awk '{printf "%s%d", (NR > 1 ? "\t" : ""), $2 - $1}'; }

# iperf_run NAME args... : iperf3 client in A for DUR s; prints "cpuA cpuB cpuPOP" (% of one core)
iperf_run() {
    local name=$1
    shift
    local a0 b0 l0 a1 b1 l1 t0 t1 s0 s1
    a0=$(ticks_of $APID) b0=$(ticks_of $BPID) l0=$(ticks_of $LABPID) t0=$(date +%s.%N) s0=$(busy_now)
    timeout $((DUR + 20)) ip netns exec "$(netns_name a)" iperf3 -c "$TGT" -t "$DUR" -J "$@" \
        >"$WORK/$name.json" 2>"$WORK/$name.err"
    t1=$(date +%s.%N)
    a1=$(ticks_of $APID) b1=$(ticks_of $BPID) l1=$(ticks_of $LABPID) s1=$(busy_now)
    awk -v t0="$t0" -v t1="$t1" -v hz="$HZ" -v a="$((a1 - a0))" -v b="$((b1 - b0))" -v l="$((l1 - l0))" \
        -v ha="$APID" -v s0="$s0" -v s1="$s1" 'BEGIN { el = t1 - t0; f = 100 / hz / el
            split(s0, x, " "); split(s1, y, " "); busy = (y[1] - x[1]) * 100 / ((y[2] - x[2]) > 0 ? y[2] - x[2] : 1)
            if (ha == "") printf "NA\tNA\tNA\t%.0f\n", busy; else printf "%.0f\t%.0f\t%.0f\t%.0f\n", a * f, b * f, l * f, busy }'
}
# whole machine: non-idle and total jiffies from /proc/stat
busy_now() { awk '/^cpu /{print $2+$3+$4+$7+$8+$9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat; }
jget() {  # jget FILE tcp|udp
    python3 - "$1" "$2" <<'EOF'
import json, sys
try:
    e = json.load(open(sys.argv[1]))["end"]
    if sys.argv[2] == "tcp":
        print("%.1f\t%d" % (e["sum_received"]["bits_per_second"] / 1e6, e["sum_sent"].get("retransmits", 0)))
    else:
        r = e.get("sum_received", e["sum"])
        print("%.0f\t%.2f" % ((r["packets"] - r["lost_packets"]) / r["seconds"], r["lost_percent"]))
except Exception:
    print("NA\tNA" if sys.argv[2] == "tcp" else "NA\tNA")
EOF
}
measure() {  # measure PATH ROUND TARGET
    local path=$1 r=$2 rtt tcp udp cpu
    TGT=$3
    rtt=$(netns_exec a ping -n -c 20 -i 0.05 -q "$TGT" 2>/dev/null | awk -F/ '/^rtt/{print $5}')
    sleep 1
    local d0 d1 drops
    d0=$(drops_now)
    cpu=$(iperf_run "tcp-$path-$r")
    d1=$(drops_now)
    drops=$(drops_delta "$d0" "$d1")
    tcp=$(jget "$WORK/tcp-$path-$r.json" tcp)
    sleep 1
    iperf_run "udp-$path-$r" -u -b 0 -l 1200 >/dev/null
    udp=$(jget "$WORK/udp-$path-$r.json" udp)
    sleep 1
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$path" "$r" "${rtt:-NA}" "$tcp" "$udp" "$cpu" "$drops" | tee -a "$ROWS" |
        awk -F'\t' '{printf "  %-7s round %s: rtt %s ms, tcp %s Mbit/s (%s retr), udp %s pkt/s (%s%% loss), cpu a/b/pop %s/%s/%s %%, machine busy %s %%\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11
                     printf "          drops during tcp: udp rcvbuf a/vendor/b %s/%s/%s, adapter tx a/b %s/%s\n", $12, $13, $14, $15, $16}' >&2
}

log "bench-tunnel: DUR=$DUR s, $ROUNDS round(s), ciphers: $CIPHERS; build $build"
for ((r = 1; r <= ROUNDS; r++)); do
    log "round $r: raw veth"
    APID="" BPID=""
    measure raw "$r" $RAW_TGT
    for c in $CIPHERS; do
        log "round $r: relayed tunnel, cipher $c"
        members_up "$c" "$r"
        measure "c$c" "$r" $TUN_TGT
        members_down
    done
done

# ---------------------------------------------------------------- table
python3 - "$ROWS" "$CIPHERS" <<'EOF'
import statistics as st, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
paths = ["raw"] + ["c" + c for c in sys.argv[2].split()]
names = {"raw": "raw veth (routed)", "c2": "relayed tunnel, ChaCha20 (2)", "c0": "relayed tunnel, no cipher (0)"}
cols = [("rtt_ms", 2), ("tcp_mbps", 3), ("tcp_retr", 4), ("udp_rx_pps", 5), ("udp_loss_pct", 6),
        ("cpu_a", 7), ("cpu_b", 8), ("cpu_pop", 9), ("busy", 10), ("rcvbuf_a", 11), ("rcvbuf_v", 12), ("rcvbuf_b", 13),
        ("tundrop_a", 14), ("tundrop_b", 15)]
def med(p, i):
    v = [float(r[i]) for r in rows if r[0] == p and len(r) > i and r[i] not in ("NA", "")]
    return st.median(v) if v else float("nan")
m = {p: {n: med(p, i) for n, i in cols} for p in paths}
n = {p: sum(1 for r in rows if r[0] == p) for p in paths}
print("\nMedians of %d round(s); TCP 1 stream, UDP 1200-byte datagrams unlimited rate; cpu = %% of one core during TCP," % max(n.values()))
print("busy = whole machine (%d cores) non-idle %% during TCP" % __import__("os").cpu_count())
print("%-31s %9s %10s %8s %11s %9s %6s %6s %7s %5s" % ("path", "rtt ms", "tcp Mbit/s", "tcp retr", "udp rx pps", "udp loss%",
      "cpu A", "cpu B", "cpu POP", "busy"))
fmt = lambda v, f: "NA" if v != v else f % v
for p in paths:
    x = m[p]
    print("%-31s %9s %10s %8s %11s %9s %6s %6s %7s %5s" % (names.get(p, p), fmt(x["rtt_ms"], "%.3f"), fmt(x["tcp_mbps"], "%.1f"),
          fmt(x["tcp_retr"], "%.0f"), fmt(x["udp_rx_pps"], "%.0f"), fmt(x["udp_loss_pct"], "%.2f"),
          fmt(x["cpu_a"], "%.0f"), fmt(x["cpu_b"], "%.0f"), fmt(x["cpu_pop"], "%.0f"), fmt(x["busy"], "%.0f")))
print("\nPackets dropped during the TCP run (medians): UDP receive buffer full in A / vendor / B,")
print("adapter queue to the tunnel core full in A / B")
for p in paths[1:]:
    x = m[p]
    print("%-31s %s / %s / %s, %s / %s" % (names.get(p, p), *(fmt(x[k], "%.0f") for k in
          ("rcvbuf_a", "rcvbuf_v", "rcvbuf_b", "tundrop_a", "tundrop_b"))))
print("\nRatios tunnel / raw veth (throughput: higher is better; rtt: lower is better)")
print("%-31s %10s %12s %10s" % ("path", "tcp", "udp rx pps", "rtt"))
ratio = lambda a, b: "NA" if a != a or b != b or b == 0 else "%.3f" % (a / b)
for p in paths[1:]:
    print("%-31s %10s %12s %10s" % (names.get(p, p), ratio(m[p]["tcp_mbps"], m["raw"]["tcp_mbps"]),
          ratio(m[p]["udp_rx_pps"], m["raw"]["udp_rx_pps"]), ratio(m[p]["rtt_ms"], m["raw"]["rtt_ms"])))
EOF

# ---------------------------------------------------------------- profile
if [[ $PROFILE == 1 ]]; then
    log "profile: TCP $DUR s through the tunnel with cipher 2 under perf record"
    members_up 2 prof
    PERF=$WORK/perf.data
    perf record -q -g -F 999 -p "$APID,$BPID,$LABPID" -o "$PERF" -- sleep $((DUR + 2)) >/dev/null 2>&1 &
    perfpid=$!
    sleep 1
    TGT=$TUN_TGT
    iperf_run tcp-prof >/dev/null
    echo "TCP while profiled: $(jget "$WORK/tcp-prof.json" tcp | cut -f1) Mbit/s"
    wait $perfpid
    members_down
    perf script -i "$PERF" -F comm,ip,sym,dso 2>/dev/null | python3 "$here/perf_summary.py" "$PERF_TOP"
fi
ok_exit=1
exit 0
