#!/usr/bin/env bash
# End-to-end test of the proxy-configuration channel on the loopback of a network namespace
# of its own (root needed; skips otherwise): the lab center pushes a
# configuration with an `[sdwan_http_proxy]` section to the tunnel core (zarvocli), the
# core's server hands it to the HTTP proxy service (zarvohttp), and curl fetches through
# the proxy from a local origin.
#
#   zvlab center (UDP P_CENTER) --push--> zarvocli (core)
#                                           | 127.0.0.1:P_CFG  start/restart/stop/exit
#                                           v
#   curl --> zarvohttp (127.0.0.1:P_PX1, later P_PX2) --> python3 -m http.server (P_ORIGIN)
#
# Cases: the service receives its configuration and the host is asked to set the system
# proxy; plain HTTP (absolute form) and CONNECT fetches of 0 B, 1 MiB and 100 MiB are
# byte-identical; a changed section (new hash, new port) restarts the proxy; a push that
# disables the section stops the listener and closes an in-flight session; killing the
# service's parent ends it; a service that connects while the section is disabled gets
# nothing until a push enables it; the core's end ends the service.
#
# Usage: proxycfg_e2e.sh ZVLAB ZARVOCLI ZARVOHTTP        Exit: 0 pass, 1 fail, 77 skip
set -u
ZVLAB=${1:?usage: $0 zvlab zarvocli zarvohttp}
CLI=${2:?usage: $0 zvlab zarvocli zarvohttp}
HTTPSVC=${3:?usage: $0 zvlab zarvocli zarvohttp}
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 77; }

# The core needs a usable function to keep running (it ends otherwise), so its SD-WAN
# block is on and it opens a virtual adapter with the address 10.8.0.2. That needs root,
# and the whole test runs in a network namespace of its own (only its loopback), which
# ends with the test.
if [[ -z ${ZV_PROXYCFG_NETNS:-} ]]; then
    if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
        echo "SKIP: needs root, unshare and ip (the core opens a virtual adapter in a namespace)"
        exit 77
    fi
    ZV_PROXYCFG_NETNS=1 exec unshare --net bash "$0" "$@"
fi
ip link set lo up || { echo "cannot bring up the namespace's loopback"; exit 1; }

WORK=$(mktemp -d /tmp/zv-proxycfg-e2e.XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
    sleep 0.2
    for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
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
        return 1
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
dump_logs() {
    for f in cli.out svc1.err svc2.err lab.err; do
        echo "--- $f (last 30 lines)"
        grep -v ' DEBUG' "$WORK/$f" 2>/dev/null | tail -n 30
    done
}
abort() {  # a step that everything after it needs has failed
    echo "# aborted: $failures failure(s)"
    dump_logs
    exit 1
}

# port_is up|down PORT [SECONDS]: polls until 127.0.0.1:PORT accepts (up) or refuses (down).
port_is() {
    local want=$1 port=$2 secs=${3:-10} i
    for ((i = 0; i < secs * 10; i++)); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            [[ $want == up ]] && return 0
        else
            [[ $want == down ]] && return 0
        fi
        sleep 0.1
    done
    echo "  timed out after ${secs}s waiting for port $port to be $want"
    return 1
}

# gone PID [SECONDS]: polls until the process has ended (a zombie counts as ended).
gone() {
    local pid=$1 secs=${2:-10} i state
    for ((i = 0; i < secs * 10; i++)); do
        state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
        [[ -z $state || $state == Z ]] && return 0
        sleep 0.1
    done
    echo "  process $pid still runs after ${secs}s"
    return 1
}

free_ports() {  # prints N free TCP ports on 127.0.0.1 (also free for UDP in practice)
    python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}
read -r P_CENTER P_CFG P_PX1 P_PX2 P_ORIGIN <<<"$(free_ports 5)"

# ---------------------------------------------------------------------------------------
# Origin: plain python3 -m http.server. The proxy passes absolute-form targets on
# unchanged, and http.server maps "http://127.0.0.1:P/f" to the path
# "http:/127.0.0.1:P/f", so that folder is a link back to the served folder.
mkdir -p "$WORK/www/http:"
ln -s ../ "$WORK/www/http:/127.0.0.1:$P_ORIGIN"
: >"$WORK/www/zero"
head -c 1048576 /dev/urandom >"$WORK/www/one"
head -c 104857600 /dev/urandom >"$WORK/www/hundred"
python3 -m http.server "$P_ORIGIN" --bind 127.0.0.1 --directory "$WORK/www" >"$WORK/origin.log" 2>&1 &
PIDS+=($!)
check "origin listens" port_is up "$P_ORIGIN"

# ---------------------------------------------------------------------------------------
# Center and core
KEY=0123456789abcdef0123456789abcdef
mkdir -p "$WORK/devices"
proxy_json() {  # proxy_json PORT
    printf '{"listen_addr":"127.0.0.1","listen_port":%s,"up_read_timeout":60000,"down_read_timeout":60000,' "$1"
    printf '"up_buffer_default":65536,"down_buffer_default":65536,"up_buffer":1048576,"down_buffer":1048576,'
    printf '"type":0,"mark":0,"devices":[],"routes":[]}'
}
# put_text ENABLED HASH PORT: the device's text (the servers it names are unused ports of
# 127.0.0.1), written whole and renamed so that the center never reads half a file.
put_text() {
    cat >"$WORK/devices/$KEY.tmp" <<EOF
[sdwan_global]
enabled = 1
userid = 1001
address = 10.8.0.2/24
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
[sdwan_http_proxy]
enabled = $1
hash = $2
config = $(proxy_json "$3")
EOF
    mv "$WORK/devices/$KEY.tmp" "$WORK/devices/$KEY"
}
put_text 1 h1 "$P_PX1"
cat >"$WORK/lab.ini" <<EOF
[center main]
port = $P_CENTER
dir = $WORK/devices
EOF
"$ZVLAB" "$WORK/lab.ini" >"$WORK/lab.out" 2>"$WORK/lab.err" &
PIDS+=($!)
wait_for "$WORK/lab.out" "zvlab ready" 1 10 || { cat "$WORK/lab.err"; exit 1; }

printf 'DEVICE01%s\n' "$KEY" >"$WORK/key"
ZV_PROXY_CONFIG_PORT=$P_CFG "$CLI" --key-file "$WORK/key" --center 127.0.0.1 --port "$P_CENTER" --report 0 \
    >"$WORK/cli.out" 2>"$WORK/cli.err" &
PID_CLI=$!
PIDS+=($PID_CLI)
echo "# core (t=${SECONDS}s)"
check "first configuration applied" wait_for "$WORK/cli.out" "config applied: first 1" || abort
check "proxy enabled by the section" wait_for "$WORK/cli.out" "enable http proxy service"
check "configuration server listens" wait_for "$WORK/cli.out" "listen successfully:" || abort

# The service runs under a holder process so that its parent can be killed on its own.
start_service() {  # start_service NAME: $WORK/NAME.err is its log, $WORK/NAME.pid its id
    ZV_HTTP_CHANNEL_PORT=$P_CFG ZV_HTTP_LOG_DIR="$WORK/$1-log" ZV_HTTP_DOMAIN_DIR="$WORK/zvtmp" \
        bash -c '"$1" 2>"$2.err" & echo $! >"$2.pid"; wait' holder "$HTTPSVC" "$WORK/$1" &
    PIDS+=($!)
    eval "HOLDER_$1=$!"
    local i
    for ((i = 0; i < 50; i++)); do [[ -s $WORK/$1.pid ]] && break; sleep 0.1; done
    PIDS+=($(cat "$WORK/$1.pid"))
}

echo "# service receives its configuration (t=${SECONDS}s)"
start_service svc1
check "core accepted the service" wait_for "$WORK/cli.out" "http proxy: new connections"
check "core sent the configuration" wait_for "$WORK/cli.out" "http proxy: send process config"
check "service started its proxy from it" wait_for "$WORK/svc1.err" "http proxy server started successfully: {\"listen_addr\":\"127.0.0.1\",\"listen_port\":$P_PX1"
check "host asked to point the system proxy at 10.8.0.2:24100" wait_for "$WORK/cli.out" "http-proxy set 10.8.0.2:24100"
check "proxy listens" port_is up "$P_PX1" || abort

fetch() {  # fetch MODE PORT FILE: MODE plain (absolute form) or tunnel (CONNECT)
    local opt=()
    [[ $1 == tunnel ]] && opt=(--proxytunnel)
    rm -f "$WORK/got"
    curl -sS --noproxy '' --max-time 120 "${opt[@]}" -x "http://127.0.0.1:$2" -o "$WORK/got" \
        "http://127.0.0.1:$P_ORIGIN/$3" && cmp -s "$WORK/www/$3" "$WORK/got"
}
echo "# fetches through the proxy (t=${SECONDS}s)"
for f in zero one hundred; do
    check "plain HTTP, $f: byte-identical" fetch plain "$P_PX1" "$f"
    check "CONNECT, $f: byte-identical" fetch tunnel "$P_PX1" "$f"
done
check "the origin saw absolute-form requests" grep -qF "\"GET http://127.0.0.1:$P_ORIGIN/one HTTP/1.1\" 200" "$WORK/origin.log"

echo "# changed section restarts the proxy (t=${SECONDS}s)"
put_text 1 h2 "$P_PX2"
check "merge applied" wait_for "$WORK/cli.out" "config applied: first 0"
check "service restarted with the new configuration" wait_for "$WORK/svc1.err" "http proxy server restart successfully: {\"listen_addr\":\"127.0.0.1\",\"listen_port\":$P_PX2"
check "old port closed" port_is down "$P_PX1"
check "new port listens" port_is up "$P_PX2"
check "CONNECT through the new port" fetch tunnel "$P_PX2" one

echo "# a push that disables the section (t=${SECONDS}s)"
rm -f "$WORK/slow"
curl -sS --noproxy '' --max-time 60 --limit-rate 1M -x "http://127.0.0.1:$P_PX2" -o "$WORK/slow" \
    "http://127.0.0.1:$P_ORIGIN/hundred" 2>"$WORK/slow.err" &
PID_SLOW=$!
PIDS+=($PID_SLOW)
for ((i = 0; i < 50; i++)); do [[ -s $WORK/slow ]] && break; sleep 0.1; done
check "a slow download is under way" test -s "$WORK/slow"
put_text 0 h2 "$P_PX2"
check "core disables the proxy" wait_for "$WORK/cli.out" "disable http proxy service"
check "service stopped its proxy" wait_for "$WORK/svc1.err" "http proxy server stop"
check "host asked to remove the system proxy" wait_for "$WORK/cli.out" "http-proxy remove 10.8.0.2:24100"
check "listener closed" port_is down "$P_PX2"
wait "$PID_SLOW" 2>/dev/null
rc=$?
check "the in-flight session was closed (curl status $rc)" test "$rc" -ne 0
check "... before the whole file arrived" test "$(stat -c %s "$WORK/slow")" -lt 104857600

echo "# parent ends (t=${SECONDS}s)"
SVC1=$(cat "$WORK/svc1.pid")
kill -KILL "$HOLDER_svc1"
check "service ends after its parent" gone "$SVC1" 10
check "core saw the channel end" wait_for "$WORK/cli.out" "http proxy: connection exit"

echo "# a service connecting while the section is disabled (t=${SECONDS}s)"
start_service svc2
check "core accepted it and sent no start" wait_for "$WORK/cli.out" "http proxy service is disabled, no start sent"
sleep 1
check "... so the service did not start a proxy" absent "$WORK/svc2.err" "started successfully"
put_text 1 h3 "$P_PX1"
check "a push enables it" wait_for "$WORK/svc2.err" "http proxy server restart successfully: {\"listen_addr\":\"127.0.0.1\",\"listen_port\":$P_PX1"
check "proxy listens again" port_is up "$P_PX1"
check "plain HTTP through it" fetch plain "$P_PX1" one

echo "# the core ends (t=${SECONDS}s)"
SVC2=$(cat "$WORK/svc2.pid")
kill -INT "$PID_CLI"
wait "$PID_CLI"
rc=$?
check "zarvocli ends cleanly (status $rc)" test "$rc" -eq 0
check "service told to exit" wait_for "$WORK/svc2.err" "http proxy server exit"
check "service ends with the channel" gone "$SVC2" 10
check "proxy port closed" port_is down "$P_PX1"

echo "# $failures failure(s) (t=${SECONDS}s)"
[[ $failures -ne 0 ]] && dump_logs
[[ $failures -eq 0 ]]
