#!/usr/bin/env bash
# SaaS acceleration throughput: downloads through the lab acceleration server (zarvocli --saas
# diverting the member's uplink) against the direct path of the same topology, in
# interleaved rounds of the same run; the figure is the ratio accelerated / direct.
#
#   ns "m" (member)            ns "inet" ("internet")               ns "lab"
#   +-------------------+      +----------------------------+      +--------------------------+
#   | zarvocli --saas   | eth0 | eth0 10.90.0.1             | eth1 | 10.91.0.2                |
#   | eth0 10.90.0.2/24 |------| eth1 10.91.0.1, forwarding |------| zvlab [center] [saas]    |
#   | default via       |      | lo: 10.200.1.10 (listed)   |      | zvsaas0, pool 10.9.0.0/24|
#   |   10.90.0.1       |      |     10.200.2.10 (direct)   |      |   masqueraded out eth0   |
#   +-------------------+      | iperf3 -s                  |      +--------------------------+
#                              +----------------------------+
#
# Paths from the member to the one iperf3 server in inet:
#   direct       -> 10.200.2.10: not in the acceleration list, routed by inet's kernel.
#   accelerated  -> 10.200.1.10: in the list; the member's packets are diverted, carried to the
#                   lab server in UDP (cipher `encrypt` of the SaaS configuration, default 0),
#                   leave its TUN device masqueraded, and the answers come back the same way.
# The engine runs during both, so the member's packets to the direct destination pass the
# diversion's queue too (sent on unchanged), as they would on a user's machine.
# Each round runs iperf3 -R (the server sends: a download) TCP one stream for DUR s on each
# path. A run counts for the accelerated path only when the lab server carried at least 90 %
# of its bytes, and for the direct path only when the server carried none of them (NA
# otherwise). Printed: per-round Mbit/s, medians, the ratio of the medians and the median of
# the per-round ratios, accelerated / direct. Figures only mean something as ratios
# measured in the same run: the machine is small and shared.
#
# usage:  bench/saas/run.sh [build-dir]         (default: build-bench; needs root)
#         build it first: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
#                           -DZV_COMPONENTS="core;lab" && ninja -C build-bench zarvocli zvlab
# env:    DUR (s per iperf3 run, default 5)  ROUNDS (default 3)  ENCRYPT (SaaS cipher, default 0)
#         KEEP_LOGS (1 = keep the log folder, default: kept only on failure)
#         ZVLAB, ZARVOCLI (programs to use instead of those in build-dir)
# Exit:   0 when measured (failed runs show as NA), 1 when the setup fails,
#         77 when root, namespaces, /dev/net/tun or iperf3 are missing.
# Traffic only goes to addresses assigned inside the namespaces this script creates; every
# wait is bounded and everything is removed on exit.
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
DUR=${DUR:-5}
ROUNDS=${ROUNDS:-3}
ENCRYPT=${ENCRYPT:-0}
KEEP_LOGS=${KEEP_LOGS:-0}
ZVLAB=${ZVLAB:-$build/lab/zvlab}
CLI=${ZARVOCLI:-$build/core/cli/zarvocli}
DIRECT_LIST=$root/core/os/linux/divert/direct-ipv4.txt
for b in "$ZVLAB" "$CLI"; do
    [[ -x $b ]] || { echo "bench-saas: missing $b (build zarvocli zvlab in $build)"; exit 1; }
done
[[ $DUR =~ ^[1-9][0-9]*$ && $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "bench-saas: DUR and ROUNDS are positive numbers"; exit 1; }

source "$root/scripts/netns-lib.sh"
source "$root/scripts/lab-lib.sh"
if ! why=$(netns_supported); then
    echo "SKIP: bench-saas $why"
    exit 77
fi
[[ -c /dev/net/tun ]] || { echo "SKIP: bench-saas needs /dev/net/tun"; exit 77; }
for t in iperf3 python3; do
    command -v $t >/dev/null || { echo "SKIP: bench-saas needs $t"; exit 77; }
done

netns_init bs
WORK=$NETNS_LOGDIR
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
    echo "bench-saas: setup failed: $*" >&2
    tail -n 15 "$WORK"/*.log >&2 2>/dev/null
    exit 1
}

LAB=10.91.0.2 LISTED=10.200.1.10 DIRECT=10.200.2.10 CTL=7391
KEY=b5b5b5b5b5b5b5b5b5b5b5b5b5b55001

# ---------------------------------------------------------------- topology
netns_add m && netns_add inet && netns_add lab || die "namespaces"
netns_link m eth0 inet eth0 || die "link m-inet"
netns_link lab eth0 inet eth1 || die "link lab-inet"
netns_addr m eth0 10.90.0.2/24
netns_addr inet eth0 10.90.0.1/24
netns_addr inet eth1 10.91.0.1/24
netns_addr lab eth0 $LAB/24
netns_addr inet lo $LISTED/32
netns_addr inet lo $DIRECT/32
netns_exec inet sysctl -qw net.ipv4.ip_forward=1 || die "forwarding in inet"
netns_route m default 10.90.0.1 || die "route m"
netns_route lab default 10.91.0.1 || die "route lab"
netns_start inet iperf3s iperf3 -s
netns_wait_port inet 5201 tcp 10 || die "iperf3 server did not start"

# ---------------------------------------------------------------- lab and acceleration engine
lab_saas_server lab zvsaas0 10.9.0.0/24 eth0 || die "kernel side of the acceleration server"
mkdir -p "$WORK/devices"
cat >"$WORK/devices/$KEY" <<TXT
[saas_global]
enabled = 1
userid = 5001
groupid = 77
address = 10.9.0.2/24
encrypt = $ENCRYPT
[server]
saas_host = $LAB
saas_port = 7200
[saas_udst_ip_extend]
string = 10.200.1.0/24
TXT
printf 'BENCHSAS%s\n' "$KEY" >"$WORK/saas.key"
chmod 600 "$WORK/saas.key"
cat >"$WORK/lab.ini" <<TXT
[center]
bind = $LAB
port = 8001
dir = $WORK/devices
[saas acc]
bind = $LAB
port = 7200
users = 5001:77
tun = zvsaas0
control = $CTL
TXT
netns_start lab lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || die "zvlab did not start"
netns_start m cli "$CLI" --saas "$WORK/saas.key" --center $LAB --port 8001 --saas-direct "$DIRECT_LIST" --report 2
netns_wait_log cli '^saas event 5: 1$' 30 || die "the acceleration engine did not log in"
netns_wait_log cli 'divert: INFO load custom data' 10 || die "the acceleration lists were not loaded"
carried() { lab_ctl lab $CTL stats | tr ' ' '\n' | sed -n 's/^from_tun_bytes=//p'; }

# ---------------------------------------------------------------- measurement
# run PATH TARGET ROUND: one download; prints "Mbit/s bytes carried-by-the-server" or NA
run() {
    local name="$1-$3" before after
    before=$(carried)
    timeout $((DUR + 20)) ip netns exec "$(netns_name m)" iperf3 -c "$2" -R -t "$DUR" -J \
        >"$WORK/$name.json" 2>"$WORK/$name.err"
    after=$(carried)
    python3 - "$WORK/$name.json" $((after - before)) <<'EOF'
import json, sys
try:
    e = json.load(open(sys.argv[1]))["end"]["sum_received"]
    print("%.1f %d %s" % (e["bits_per_second"] / 1e6, e["bytes"], sys.argv[2]))
except Exception:
    print("NA 0 %s" % sys.argv[2])
EOF
}
ROWS=$WORK/rows.tsv
: >"$ROWS"
for ((r = 1; r <= ROUNDS; r++)); do
    for p in direct accelerated; do
        tgt=$DIRECT
        [[ $p == accelerated ]] && tgt=$LISTED
        read -r mbps bytes via < <(run $p $tgt $r)
        # a run counts only on the path it was meant for
        if [[ $mbps != NA ]]; then
            if [[ $p == accelerated ]] && ((via * 10 < bytes * 9)); then mbps=NA; fi
            if [[ $p == direct ]] && ((via * 10 > bytes)); then mbps=NA; fi
        fi
        log "round $r: $p $mbps Mbit/s ($bytes bytes received, $via carried by the acceleration server)"
        printf '%s\t%s\t%s\t%s\t%s\n' "$p" "$r" "$mbps" "$bytes" "$via" >>"$ROWS"
    done
done
netns_stop cli
grep -m1 '^divert counters' "$(netns_log cli)" | sed 's/^/zarvocli /' >&2

python3 - "$ROWS" "$ENCRYPT" "$DUR" <<'EOF'
import statistics as st, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
nan = float("nan")
val = lambda s: nan if s == "NA" else float(s)
f = lambda v, fmt="%.1f": "NA" if v != v else fmt % v
div = lambda a, b: nan if a != a or b != b or b == 0 else a / b
def med(p):
    v = [val(r[2]) for r in rows if r[0] == p and r[2] != "NA"]
    return (st.median(v) if v else nan), len(v)
print("\nSaaS acceleration, TCP download (iperf3 -R, one stream, %s s), SaaS cipher %s" % (sys.argv[3], sys.argv[2]))
print("%-12s %s" % ("round", "  ".join("%10s" % p for p in ("direct", "accel", "ratio"))))
ratios = []
for r in sorted({x[1] for x in rows}, key=int):
    d = next((val(x[2]) for x in rows if x[0] == "direct" and x[1] == r), nan)
    a = next((val(x[2]) for x in rows if x[0] == "accelerated" and x[1] == r), nan)
    q = div(a, d)
    if q == q:
        ratios.append(q)
    print("%-12s %10s  %10s  %10s" % (r, f(d), f(a), f(q, "%.3f")))
md, nd = med("direct")
ma, na = med("accelerated")
print("%-12s %10s  %10s  %10s   (Mbit/s; n = %d / %d)" % ("median", f(md), f(ma), f(div(ma, md), "%.3f"), nd, na))
print("accelerated / direct: ratio of medians %s, median of per-round ratios %s"
      % (f(div(ma, md), "%.3f"), f(st.median(ratios) if ratios else nan, "%.3f")))
EOF
ok_exit=1
exit 0
