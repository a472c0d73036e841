#!/usr/bin/env bash
# Relayed tunnel against raw veth and against established relayed tunnels: every path is
# measured in the same run, in interleaved rounds.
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
# Peer tunnels (PEERS): /work/shared/bench/peer-tunnels.sh builds its own three-namespace
# topology (pfa_a <-> relay pfa_r <-> pfa_b, the relay does not forward IP) for ONE named
# tunnel, measures it once and removes it; it is called once per round and path. Its
# "relay-veth" (the relay routes in the kernel) is the peers' raw floor, as "raw" is ours.
# Each path: ping RTT (average of 50), iperf3 TCP one stream and TCP 4 streams DUR s each
# (Mbit/s, retransmits), iperf3 UDP 1,200-byte datagrams offered at UDP_RATE DUR s (packets/s
# that reached the server, loss %), the CPU share of one core used by the two ends and the
# relay during each TCP run, and for our tunnel the packets dropped during the one-stream
# run (UDP receive buffers full in A / vendor / B, adapter queue towards the tunnel core
# full in A / B). These are the same tests, with the same options, as peer-tunnels.sh runs.
# Rounds are interleaved (raw, relay-veth, c2, peer 1, c0, peer 2, peer 3, raw, ...); the
# tables give medians, each path's share of its own raw floor, and our tunnel against the
# best relayed peer (ratio of medians and median of the per-round ratios). Figures only
# mean something as ratios measured in the same run: the machine is small and shared.
#
# Peer programs: the packages a chosen peer needs (nebula; openvpn + openssl; tinc) are
# installed with apt-get before the first round when their programs are missing (skipped
# when present; INSTALL_PEERS=0 drops such peers instead). They are needed by this
# benchmark only. peer-tunnels.sh always uses the fixed namespace names pfa_a/pfa_b/pfa_r:
# when another run holds them, the peer waits up to PEER_WAIT s and is otherwise left out
# of that round (NA).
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
#         PEERS (relayed peer tunnels, default "relay-nebula relay-ovpn relay-tinc"; "" = none;
#           relay-veth is added whenever PEERS is not empty)
#         PEER_SCRIPT (default /work/shared/bench/peer-tunnels.sh)  PEER_WAIT (s, default 120)
#         INSTALL_PEERS (default 1)  UDP_RATE (iperf3 -b for the UDP test, default 1G)
#         RESULTS (file to copy the per-round rows to, TSV; default: none)
#         PROFILE (1 = profile once, default 0)  PERF_TOP (symbols per process, default 15)
#         KEEP_LOGS (1 = keep the log folder, default: kept only on failure)
#         ZVLAB, ZARVOCLI, ZVROUTER (programs to use instead of those in build-dir)
# Exit:   0 when measured (failed measurements show as NA), 1 when the setup fails,
#         77 when root, namespaces, /dev/net/tun or iperf3 are missing.
# Traffic only goes to addresses assigned inside the namespaces this script (or
# peer-tunnels.sh) creates; every wait is bounded and everything is removed on exit.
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
PEERS=${PEERS-relay-nebula relay-ovpn relay-tinc}
PEER_SCRIPT=${PEER_SCRIPT:-/work/shared/bench/peer-tunnels.sh}
PEER_WAIT=${PEER_WAIT:-120}
INSTALL_PEERS=${INSTALL_PEERS:-1}
UDP_RATE=${UDP_RATE:-1G}
RESULTS=${RESULTS:-}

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

# ---------------------------------------------------------------- peer tunnels: programs
# peer_needs TUNNEL: prints "PACKAGE:PROGRAM ..." for what peer-tunnels.sh runs for it
peer_needs() {
    case $1 in
        relay-veth) echo "iproute2:ip" ;;
        relay-nebula) echo "nebula:nebula nebula:nebula-cert" ;;
        relay-ovpn) echo "openvpn:openvpn openssl:openssl" ;;
        relay-tinc) echo "tinc:tincd" ;;
        relay-socat) echo "socat:socat" ;;
        relay-n2n) echo "n2n:edge n2n:supernode" ;;
        *) return 1 ;;
    esac
}
peer_missing() {  # packages whose programs are missing for TUNNEL
    local e
    for e in $(peer_needs "$1"); do command -v "${e#*:}" >/dev/null || echo "${e%%:*}"; done | sort -u
}
if [[ -n $PEERS ]]; then
    [[ -r $PEER_SCRIPT ]] || { echo "bench-tunnel: PEER_SCRIPT $PEER_SCRIPT not found (PEERS= to run without peers)"; exit 1; }
    PEERS="relay-veth $(echo " $PEERS " | sed 's/ relay-veth / /g')"
    want=""
    for t in $PEERS; do
        peer_needs "$t" >/dev/null || { echo "bench-tunnel: unknown relayed peer $t"; exit 1; }
        want="$want $(peer_missing "$t")"
    done
    want=$(echo $want | tr ' ' '\n' | sort -u | tr '\n' ' ')
    if [[ -n ${want// /} && $INSTALL_PEERS == 1 ]]; then
        # Bench-only install step: these programs are needed by nothing but this comparison.
        echo "[$(date +%T)] installing peer tunnel packages: $want" >&2
        inst() { DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y -q --no-install-recommends "$@" </dev/null; }
        # shellcheck disable=SC2086
        inst $want >/tmp/bench-tunnel-apt.log 2>&1 ||
            { timeout 300 apt-get update -q >>/tmp/bench-tunnel-apt.log 2>&1 && inst $want >>/tmp/bench-tunnel-apt.log 2>&1; } ||
            echo "bench-tunnel: apt-get install failed (see /tmp/bench-tunnel-apt.log)" >&2
    fi
    kept=""
    for t in $PEERS; do
        miss=$(peer_missing "$t" | tr '\n' ' ')
        if [[ -n ${miss// /} ]]; then
            echo "bench-tunnel: peer $t left out: missing package(s) $miss" >&2
        else
            kept="$kept $t"
        fi
    done
    PEERS=${kept# }
    [[ $PEERS == relay-veth ]] && PEERS=""
fi

netns_init tb
WORK=$NETNS_LOGDIR
ROWS=$WORK/rows.tsv
HZ=$(getconf CLK_TCK)
ok_exit=0
PEER_ACTIVE=0
finish() {
    # a peer run cut short (time-out, Ctrl-C) may leave its pfa_* namespaces behind
    [[ $PEER_ACTIVE == 1 ]] && bash "$PEER_SCRIPT" cleanup >/dev/null 2>&1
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

# iperf_run NAME args... : iperf3 client in A for DUR s; prints "cpuA cpuB cpuPOP busy"
# (% of one core for the processes, whole-machine non-idle % for busy)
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
# jget FILE tcp|udp : "Mbit/s retransmits" | "rx pps, loss %, tx pps, rx Mbit/s" (as peer-tunnels.sh)
jget() {
    python3 - "$1" "$2" <<'EOF'
import json, sys
try:
    e = json.load(open(sys.argv[1]))["end"]
    if sys.argv[2] == "tcp":
        print("%.1f\t%d" % (e["sum_received"]["bits_per_second"] / 1e6, e["sum_sent"].get("retransmits", 0)))
    else:
        r = e.get("sum_received", e["sum"])
        s = e.get("sum_sent", e["sum"])
        print("%.0f\t%.2f\t%.0f\t%.1f" % ((r["packets"] - r["lost_packets"]) / r["seconds"], r["lost_percent"],
                                           s["packets"] / s["seconds"], r["bytes"] * 8 / r["seconds"] / 1e6))
except Exception:
    print("NA\tNA" if sys.argv[2] == "tcp" else "NA\tNA\tNA\tNA")
EOF
}
# Row columns (the first 19 as in peer-tunnels.sh's OUT file): path round rtt_ms tcp1_mbps
# tcp1_retr tcp4_mbps tcp4_retr udp_rx_pps udp_loss_pct udp_tx_pps udp_rx_mbps, cpu% a b relay
# busy during tcp1, the same during tcp4; ours then add the five drop counters during tcp1,
# then the same five during udp.
measure() {  # measure PATH ROUND TARGET
    local path=$1 r=$2 rtt tcp1 tcp4 udp c1 c4 d0 d1 drops udrops
    TGT=$3
    rtt=$(netns_exec a ping -n -c 50 -i 0.02 -q "$TGT" 2>/dev/null | awk -F/ '/^rtt/{print $5}')
    sleep 1
    d0=$(drops_now)
    c1=$(iperf_run "tcp1-$path-$r")
    d1=$(drops_now)
    drops=$(drops_delta "$d0" "$d1")
    tcp1=$(jget "$WORK/tcp1-$path-$r.json" tcp)
    sleep 1
    c4=$(iperf_run "tcp4-$path-$r" -P 4)
    tcp4=$(jget "$WORK/tcp4-$path-$r.json" tcp)
    sleep 1
    d0=$(drops_now)
    iperf_run "udp-$path-$r" -u -b "$UDP_RATE" -l 1200 >/dev/null
    d1=$(drops_now)
    udrops=$(drops_delta "$d0" "$d1")
    udp=$(jget "$WORK/udp-$path-$r.json" udp)
    sleep 1
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$path" "$r" "${rtt:-NA}" "$tcp1" "$tcp4" "$udp" "$c1" "$c4" \
        "$drops" "$udrops" | tee -a "$ROWS" | show_row
    [[ $path == raw ]] || printf '%s\t%s\n' "$drops" "$udrops" | awk -F'\t' '{printf "          drops: udp rcvbuf a/vendor/b %s/%s/%s, adapter tx a/b %s/%s during tcp1; %s/%s/%s, %s/%s during udp\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10}' >&2
}
show_row() {
    awk -F'\t' '{printf "  %-12s round %s: rtt %s ms, tcp1 %s Mbit/s (%s retr), tcp4 %s Mbit/s, udp %s sent, %s received pkt/s (%s%% loss), cpu a/b/relay %s/%s/%s %%, busy %s %%\n", $1, $2, $3, $4, $5, $6, $10, $8, $9, $12, $13, $14, $15}' >&2
}

# peer_run TUNNEL ROUND : one measurement of a relayed peer tunnel through peer-tunnels.sh;
# its row (same columns) is appended to ROWS with the round number, or an NA row.
PEER_OUT=$WORK/peer-out.tsv
peer_run() {
    local t=$1 r=$2 before rc row
    if ! netns_poll "$PEER_WAIT" bash -c '! ip netns list 2>/dev/null | grep -q "^pfa_"'; then
        log "pfa_* namespaces held by another run for $PEER_WAIT s: $t left out of round $r"
        printf '%s\t%s\n' "$t" "$r" >>"$ROWS"
        return
    fi
    before=0
    [[ -f $PEER_OUT ]] && before=$(wc -l <"$PEER_OUT")
    PEER_ACTIVE=1
    OUT=$PEER_OUT SUMMARY=$WORK/peer-summary.tsv DUR=$DUR MTU=1400 \
        timeout -k 10 $((3 * DUR + 180)) bash "$PEER_SCRIPT" "$t" 1 >"$WORK/peer-$t-$r.log" 2>&1
    rc=$?
    if [[ $rc != 0 ]]; then
        bash "$PEER_SCRIPT" cleanup >/dev/null 2>&1
        log "$t failed in round $r (status $rc); last lines of its output:"
        tail -n 8 "$WORK/peer-$t-$r.log" >&2
    fi
    PEER_ACTIVE=0
    row=$(tail -n +$((before + 1)) "$PEER_OUT" 2>/dev/null | awk -F'\t' -v t="$t" -v r="$r" 'BEGIN { OFS = "\t" } $1 == t { $2 = r; print }' | tail -n 1)
    [[ -n $row ]] || row=$(printf '%s\t%s' "$t" "$r")
    echo "$row" | tee -a "$ROWS" | show_row
}

: >"$ROWS"
log "bench-tunnel: DUR=$DUR s, $ROUNDS round(s), ciphers: $CIPHERS, relayed peers: ${PEERS:-none}; build $build"
for ((r = 1; r <= ROUNDS; r++)); do
    # ours and the peers alternate: raw, relay-veth, c2, peer 1, c0, peer 2, (rest)
    read -r -a ours <<<"raw $(for c in $CIPHERS; do printf 'c%s ' "$c"; done)"
    read -r -a theirs <<<"$PEERS"
    n=${#ours[@]}
    ((${#theirs[@]} > n)) && n=${#theirs[@]}
    for ((i = 0; i < n; i++)); do
        p=${ours[i]:-}
        if [[ $p == raw ]]; then
            log "round $r: raw veth"
            APID="" BPID=""
            measure raw "$r" $RAW_TGT
        elif [[ -n $p ]]; then
            c=${p#c}
            log "round $r: relayed tunnel, cipher $c"
            members_up "$c" "$r"
            measure "$p" "$r" $TUN_TGT
            members_down
        fi
        p=${theirs[i]:-}
        if [[ -n $p ]]; then
            log "round $r: peer $p"
            peer_run "$p" "$r"
        fi
    done
done
[[ -n $RESULTS ]] && cp "$ROWS" "$RESULTS"

# ---------------------------------------------------------------- tables
python3 - "$ROWS" "$CIPHERS" "$PEERS" <<'EOF'
import math, os, statistics as st, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
ours = ["c" + c for c in sys.argv[2].split()]
peers = [p for p in sys.argv[3].split() if p != "relay-veth"]
paths = ["raw"] + ours + (["relay-veth"] + peers if peers else [])
names = {"raw": "raw veth, routed (our floor)", "c2": "ours relayed, ChaCha20 (2)", "c0": "ours relayed, no cipher (0)",
         "relay-veth": "relay-veth, routed (peer floor)", "relay-nebula": "nebula via its relay, AES-GCM",
         "relay-ovpn": "OpenVPN hub, AES-256-GCM", "relay-tinc": "tinc via relay, AES-CBC/SHA256",
         "relay-socat": "socat UDP relay, no cipher", "relay-n2n": "n2n supernode, twofish"}
floor = {p: ("raw" if p == "raw" or p in ours else "relay-veth") for p in paths}
cols = {"rtt": 2, "tcp1": 3, "retr1": 4, "tcp4": 5, "retr4": 6, "udp": 7, "loss": 8, "cpu_a": 11, "cpu_b": 12,
        "cpu_r": 13, "busy": 14, "cpu_a4": 15, "cpu_b4": 16, "cpu_r4": 17, "busy4": 18, "rcv_a": 19, "rcv_v": 20,
        "rcv_b": 21, "tun_a": 22, "tun_b": 23, "urcv_a": 24, "urcv_v": 25, "urcv_b": 26, "utun_a": 27,
        "utun_b": 28, "udp_tx": 9}
nan = float("nan")
def val(r, i):
    try:
        return float(r[i]) if len(r) > i and r[i] not in ("NA", "") else nan
    except ValueError:
        return nan
def med(p, k):
    v = [val(r, cols[k]) for r in rows if r[0] == p]
    v = [x for x in v if x == x]
    return st.median(v) if v else nan
m = {p: {k: med(p, k) for k in cols} for p in paths}
n = {p: sum(1 for r in rows if r[0] == p and val(r, cols["tcp1"]) == val(r, cols["tcp1"])) for p in paths}
f = lambda v, fmt: "NA" if v != v else fmt % v
div = lambda a, b: nan if a != a or b != b or b == 0 else a / b
print("\nMedians (n = rounds with a TCP result); tcp1 = TCP 1 stream, tcp4 = TCP 4 streams, udp = 1200-byte")
print("datagrams sent / received per s; cpu = %% of one core during tcp1 (ends a / b, relay); busy = whole machine (%d cores)"
      % os.cpu_count())
hdr = "%-32s %2s %7s %9s %6s %9s %8s %8s %6s %5s %5s %5s %5s"
print(hdr % ("path", "n", "rtt ms", "tcp1 Mb/s", "retr", "tcp4 Mb/s", "udp tx", "udp rx", "loss%", "cpuA", "cpuB", "cpuR",
             "busy"))
for p in paths:
    x = m[p]
    print(hdr % (names.get(p, p), n[p], f(x["rtt"], "%.3f"), f(x["tcp1"], "%.1f"), f(x["retr1"], "%.0f"),
                 f(x["tcp4"], "%.1f"), f(x["udp_tx"], "%.0f"), f(x["udp"], "%.0f"), f(x["loss"], "%.1f"), f(x["cpu_a"], "%.0f"),
                 f(x["cpu_b"], "%.0f"), f(x["cpu_r"], "%.0f"), f(x["busy"], "%.0f")))
if ours:
    print("\nOur tunnel, packets dropped (medians): UDP receive buffer full in A / vendor / B, adapter queue to the")
    print("core full in A / B; during tcp1, then during udp")
    for p in ours:
        print("%-32s %s / %s / %s, %s / %s;  %s / %s / %s, %s / %s" % (names.get(p, p), *(f(m[p][k], "%.0f") for k in
              ("rcv_a", "rcv_v", "rcv_b", "tun_a", "tun_b", "urcv_a", "urcv_v", "urcv_b", "utun_a", "utun_b"))))
print("\nShare of its own raw floor (ours: raw; peers: relay-veth); throughput higher is better, rtt lower;")
print("per core = tcp1 Mbit/s per core used by the tunnel's own processes (a + b + relay) during tcp1")
hdr2 = "%-32s %-12s %8s %8s %8s %8s %9s"
print(hdr2 % ("path", "floor", "tcp1", "tcp4", "udp pps", "rtt", "per core"))
for p in paths:
    fl = floor[p]
    used = sum(m[p][k] for k in ("cpu_a", "cpu_b", "cpu_r")) / 100
    print(hdr2 % (names.get(p, p), fl, *(f(div(m[p][k], m[fl][k]), "%.4f") for k in ("tcp1", "tcp4", "udp", "rtt")),
                  f(div(m[p]["tcp1"], used) if p not in ("raw", "relay-veth") else nan, "%.0f")))
if peers and ours:
    # per round, per metric: ours / the best peer of that round (highest; for rtt lowest)
    def per_round(p, k, share):
        out = []
        for r in sorted({x[1] for x in rows}):
            get = lambda q: next((val(x, cols[k]) for x in rows if x[0] == q and x[1] == r), nan)
            o = get(p)
            if share:
                o = div(o, get("raw"))
            best = nan
            for q in peers:
                v = get(q)
                if share:
                    v = div(v, get("relay-veth"))
                if v == v and (best != best or (v < best if k == "rtt" else v > best)):
                    best = v
            rr = div(o, best)
            if rr == rr:
                out.append(rr)
        return st.median(out) if out else nan
    print("\nOurs against the best relayed peer, per metric (ratio > 1: ours ahead; for rtt < 1: ours ahead)")
    print("  abs = ratio of medians; share = ratio of shares of each one's floor; rnd = median of per-round ratios")
    hdr3 = "%-32s %-8s %-14s %9s %9s %9s %9s"
    print(hdr3 % ("path", "metric", "best peer", "abs", "share", "rnd abs", "rnd share"))
    for p in ours:
        for k in ("tcp1", "tcp4", "udp", "rtt"):
            cand = [(m[q][k], q) for q in peers if m[q][k] == m[q][k]]
            if not cand:
                print(hdr3 % (names.get(p, p), k, "NA", "NA", "NA", "NA", "NA"))
                continue
            bv, bq = (min if k == "rtt" else max)(cand)
            share_o = div(m[p][k], m["raw"][k])
            shares = [v for v in (div(m[q][k], m["relay-veth"][k]) for q in peers) if v == v]
            share_b = (min if k == "rtt" else max)(shares) if shares else nan
            print(hdr3 % (names.get(p, p), k, bq, f(div(m[p][k], bv), "%.3f"), f(div(share_o, share_b), "%.3f"),
                          f(per_round(p, k, False), "%.3f"), f(per_round(p, k, True), "%.3f")))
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
