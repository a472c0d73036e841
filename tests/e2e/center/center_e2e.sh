#!/usr/bin/env bash
# End-to-end test of the configuration path on loopback: the lab center (zvlab) pushes
# per-device texts to the tunnel core run by zarvocli.
#
#   zvlab (one process, six center instances on 127.0.0.1)      zarvocli (one per case)
#   +--------------------------------------------+              +----------------------+
#   | [center main]  port P0  devices/           | <-- 'Q' ---- | key K_MAIN, K_MAX,   |
#   | [center deny]  port P1  deny = K_DENY      | -- 'R' ----> | K_OVER ...           |
#   | [center oob]   port P2  fault = oob_block  | <-- 'S' ---- | --report 0           |
#   | [center md5]   port P3  fault = bad_md5    | -- 'P' ----> |                      |
#   | [center stale] port P4  fault = stale_session               +----------------------+
#   | [center ver]   port P5  fault = wrong_version
#   +--------------------------------------------+
#
# Cases: first configuration applied; changed files merged with exactly the flags of their
# change (event 3 each time); a text that fails validation leaves the client running; a
# denied device ends with event 8 and exit status 3; an out-of-range block, a bad MD5, a
# stale session value and a wrong header version are dropped; a 1,048,576-byte text is
# accepted and a 1,048,577-byte text refused.
#
# Usage: center_e2e.sh ZVLAB ZARVOCLI        Exit: 0 pass, 1 fail
set -u
ZVLAB=${1:?usage: $0 zvlab zarvocli}
CLI=${2:?usage: $0 zvlab zarvocli}

# Once configured with SD-WAN on, the core opens a TUN device with the configured address:
# that needs root, and runs in a network namespace of its own (only its loopback) so that
# nothing touches the host's interfaces. The namespace ends with the test.
if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: the core opens a TUN device once configured; this test needs root"
    exit 77
fi
if [[ -z ${ZV_CENTER_NETNS:-} ]]; then
    command -v unshare >/dev/null || { echo "SKIP: unshare is not installed"; exit 77; }
    ZV_CENTER_NETNS=1 exec unshare --net bash "$0" "$@"
fi
ip link set lo up || { echo "cannot bring up the namespace's loopback"; exit 1; }

WORK=$(mktemp -d /tmp/zv-center-e2e.XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
check() {  # check "what" CMD...
    local what=$1
    shift
    if "$@"; then
        echo "ok   - $what"
    else
        echo "FAIL - $what"
        failures=$((failures + 1))
    fi
}

# wait_for FILE FIXED-TEXT [COUNT] [SECONDS]: polls until FILE holds COUNT lines with TEXT.
wait_for() {
    local file=$1 text=$2 count=${3:-1} secs=${4:-15} i
    for ((i = 0; i < secs * 10; i++)); do
        [[ $(grep -cF -- "$text" "$file" 2>/dev/null) -ge $count ]] && return 0
        sleep 0.1
    done
    echo "  timed out after ${secs}s waiting for ${count}x '$text' in $(basename "$file")"
    return 1
}
absent() { ! grep -qF -- "$2" "$1"; }

free_ports() {  # prints N free UDP ports on 127.0.0.1
    python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

K_MAIN=0123456789abcdef0123456789abcdef
K_DENY=fedcba9876543210fedcba9876543210
K_FAULT=00000000000000000000000000000001
K_MAX=00000000000000000000000000000002
K_OVER=00000000000000000000000000000003
mkdir -p "$WORK/devices"

base_text() {  # base_text [extra lines]: a valid SD-WAN configuration
    cat <<EOF
[sdwan_global]
enabled = 1
userid = 1001
address = 10.8.0.2/24
p2p_port = 30000
[sdwan_group]
groupid = 7
[server]
forward_hosts_ext = 127.0.0.1
forward_ports_ext = 9
p2pcatd_host = 127.0.0.1
p2pcatd_port = 9
report_host = 127.0.0.1
report_port = 9
[sdwan_forward_dns]
address = 127.0.0.1@53
${1:-}
EOF
}
# pad FILE SIZE: appends comment lines until FILE is exactly SIZE bytes.
pad() {
    python3 - "$1" "$2" <<'EOF'
import sys
path, size = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
parts, n = [data], len(data)
while n < size:
    room = size - n
    line = b"#" + b"x" * min(room - 2, 1000) + b"\n" if room >= 2 else b"\n"
    parts.append(line)
    n += len(line)
open(path, "wb").write(b"".join(parts))
EOF
}

# Every device file is written whole and then renamed, so the center never reads half a file.
put_text() {  # put_text KEY TEXT
    printf '%s' "$2" >"$WORK/devices/$1.tmp" && mv "$WORK/devices/$1.tmp" "$WORK/devices/$1"
}
for k in $K_MAIN $K_DENY $K_FAULT; do put_text "$k" "$(base_text)"; done
base_text >"$WORK/devices/$K_MAX" && pad "$WORK/devices/$K_MAX" 1048576
base_text >"$WORK/devices/$K_OVER" && pad "$WORK/devices/$K_OVER" 1048577

read -r P0 P1 P2 P3 P4 P5 <<<"$(free_ports 6)"
cat >"$WORK/lab.ini" <<EOF
[center main]
port = $P0
dir = $WORK/devices
[center deny]
port = $P1
dir = $WORK/devices
deny = $K_DENY
[center oob]
port = $P2
dir = $WORK/devices
fault = oob_block
[center md5]
port = $P3
dir = $WORK/devices
fault = bad_md5
[center stale]
port = $P4
dir = $WORK/devices
fault = stale_session
[center ver]
port = $P5
dir = $WORK/devices
fault = wrong_version
EOF
"$ZVLAB" "$WORK/lab.ini" >"$WORK/lab.out" 2>"$WORK/lab.err" &
PIDS+=($!)
wait_for "$WORK/lab.out" "zvlab ready" 1 10 || { cat "$WORK/lab.err"; exit 1; }

# client NAME KEY PORT: starts zarvocli in the background (log: $WORK/NAME.out)
client() {
    printf 'DEVICE01%s\n' "$2" >"$WORK/$1.key"
    "$CLI" --key-file "$WORK/$1.key" --center 127.0.0.1 --port "$3" --report 0 >"$WORK/$1.out" 2>"$WORK/$1.err" &
    PIDS+=($!)
    eval "PID_$1=$!"
}
stop_client() {  # stop_client NAME [SIGNAL]: SIGINT (or SIGNAL), then the exit status must be 0
    local pid
    eval "pid=\$PID_$1"
    kill "-${2:-INT}" "$pid" 2>/dev/null
    wait "$pid"
}

echo "# bad arguments (t=${SECONDS}s)"
check "no arguments exits 2" bash -c "'$CLI' >/dev/null 2>&1; [[ \$? -eq 2 ]]"
check "a short key exits 2 without printing it" bash -c \
    "echo 'DEVICE01abc' | '$CLI' --key-file - --center 127.0.0.1 2>&1 | grep -q 'the device key must be' && \
     ! (echo 'DEVICE01abc' | '$CLI' --key-file - --center 127.0.0.1 2>&1 | grep -q abc)"
check "a bad port exits 2" bash -c "'$CLI' --key-file /dev/null --center 127.0.0.1 --port 70000 >/dev/null 2>&1; [[ \$? -eq 2 ]]"
check "--help lists the options" bash -c "'$CLI' --help | grep -q -- --key-file"

echo "# first configuration and merges (t=${SECONDS}s)"
client main $K_MAIN "$P0"
check "first text applied" wait_for "$WORK/main.out" "config applied: first 1, sdwan restart 0"
check "finish logged with the size" wait_for "$WORK/main.out" "receive config finish, file_size = $(stat -c %s "$WORK/devices/$K_MAIN")"
check "the key is not printed" absent "$WORK/main.out" "$K_MAIN"

# Rows of the merge. Each row starts once the session has chosen its POP and opened its
# main socket after the previous apply (nobody answers there, which does not matter): the
# server reconnect flag then depends only on the row's text. While peer-to-peer sockets are
# open every merge closes them and restarts the SD-WAN session.
socket_after_apply() {  # the last main socket was opened after the last apply
    awk '/config applied/ { a = NR } /create main socket/ { s = NR } END { exit !(s > a) }' "$WORK/main.out"
}
merge_row() {  # merge_row N "extra lines" "expected flags text"
    for ((i = 0; i < 150; i++)); do socket_after_apply && break; sleep 0.1; done
    put_text $K_MAIN "$(base_text "$2")"
    check "merge $1: event 3" wait_for "$WORK/main.out" "event 3" "$1"
    check "merge $1: $3" wait_for "$WORK/main.out" "config applied: first 0, $3"
}
merge_row 1 $'[server]\nreport_port = 10' \
    "sdwan restart 1, saas restart 0, server reconnect 0, report reconnect 1, interface set changed 0"
R1=$'[server]\nreport_port = 10'
merge_row 2 "$R1"$'\n[sdwan_global]\np2p_port = 30001' \
    "sdwan restart 1, saas restart 0, server reconnect 0, report reconnect 0, interface set changed 0"
merge_row 3 "$R1"$'\n[sdwan_global]\np2p_port = 30001\n[sdwan_interfaces]\nifnames = eth0\nmode = 1' \
    "sdwan restart 1, saas restart 0, server reconnect 1, report reconnect 0, interface set changed 1"
merge_row 4 "$R1"$'\n[sdwan_global]\np2p_port = 30001\n[sdwan_interfaces]\nifnames = eth0\nmode = 1\n[saas_global]\naddress = 10.9.0.2/24' \
    "sdwan restart 1, saas restart 1, server reconnect 0, report reconnect 0, interface set changed 0"
put_text $K_MAIN "$(base_text $'[sdwan_global]\nuserid = 0')"
check "a text failing validation is refused" wait_for "$WORK/main.out" "ERR parser config failed for center sync config"
check "... with its message" wait_for "$WORK/main.out" "ERR [sdwan_global] config error: need param userid"
check "... and no event 3" bash -c "[[ \$(grep -c '^event 3' '$WORK/main.out') -eq 4 ]]"
merge_row 5 "" "sdwan restart 1, saas restart 1, server reconnect 1, report reconnect 1, interface set changed 1"
check "client ends cleanly on SIGINT" stop_client main
check "destroy ran" wait_for "$WORK/main.out" "INFO sdwan evn desotry" 1 2

echo "# denied device (t=${SECONDS}s)"
client deny $K_DENY "$P1"
check "reject logged" wait_for "$WORK/deny.out" "ERR Your device has expired"
check "event 8" wait_for "$WORK/deny.out" "event 8"
for ((i = 0; i < 50; i++)); do kill -0 "$PID_deny" 2>/dev/null || break; sleep 0.1; done
wait "$PID_deny" 2>/dev/null
rc=$?
check "the loop ended with exit status 3 (got $rc)" test "$rc" -eq 3
check "center logged the reject" wait_for "$WORK/lab.err" "reject device fedcba98"

echo "# dropped pushes (t=${SECONDS}s)"
client oob $K_FAULT "$P2"
check "out-of-range block dropped" wait_for "$WORK/oob.out" "ERR invalid file_block, more than the real total length"
check "... and the text still arrives" wait_for "$WORK/oob.out" "receive config finish"
stop_client oob
client md5 $K_FAULT "$P3"
check "bad MD5 dropped" wait_for "$WORK/md5.out" "ERR receive config failed, check md5sum failure"
check "... never applied" absent "$WORK/md5.out" "receive config finish"
stop_client md5
client ver $K_FAULT "$P5"
check "wrong header version dropped" wait_for "$WORK/ver.out" "DEBUG recv msg: check msg version failed" 3
check "... never reaches the handler" absent "$WORK/ver.out" "receive config push"
stop_client ver
client stale $K_FAULT "$P4"
check "center pushes to the stale client" wait_for "$WORK/lab.err" "zvlab center stale: push device 00000000" 1
sleep 2
check "stale session dropped silently: nothing received" absent "$WORK/stale.out" "receive config push"
check "... and nothing acknowledged" absent "$WORK/lab.err" "zvlab center stale: push complete"
stop_client stale

echo "# size limits (t=${SECONDS}s)"
client max $K_MAX "$P0"
check "1,048,576 bytes accepted" wait_for "$WORK/max.out" "receive config finish, file_size = 1048576" 1 60
check "client ends cleanly on SIGTERM" stop_client max TERM
client over $K_OVER "$P0"
check "1,048,577 bytes refused" wait_for "$WORK/over.out" "ERR config file size > 1048576" 1 30
check "... never applied" absent "$WORK/over.out" "receive config finish"
stop_client over

echo "# $failures failure(s) (t=${SECONDS}s)"
[[ $failures -eq 0 ]]
