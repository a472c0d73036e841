#!/usr/bin/env bash
# The demo: a member device joins an SD-WAN network served by our lab servers, in
# network namespaces of its own, and shows what a user of the product would see.
#
#   ns "member"                                  ns "vendor"
#   +-------------------------------+   veth     +----------------------------------------+
#   | zarvocli (tunnel core)        | eth0  eth0 | zvlab                                  |
#   |  TUN zvdemo0 10.66.0.2/16     |------------|  [center]   10.77.0.2:8001  config     |
#   |  gets its configuration from  | 10.77.0.1  |  [pop pop1] 10.77.0.2:7000  forwarding |
#   |  the center, logs in to a POP |            |  [pop pop2] 10.77.0.3:7000  forwarding |
#   +-------------------------------+            |  web site   10.77.0.2:8080             |
#                                                |  eth1 10.78.0.2                        |
#   ns "peer"                                    +----------------------------------------+
#   +-------------------------------+   veth              |
#   | zarvocli uid 1002             | eth0 10.78.0.1 -----+
#   |  TUN zvdemo0 10.66.0.3/16     |
#   +-------------------------------+
#
# Steps: configuration pushed by the center and applied; TUN adapter up with the configured
# address and MTU; login to the best POP; a configuration change pushed while running (merged,
# event 3); the POP in use fails and the member moves to the other; a clean stop leaves
# nothing behind. Everything stays inside the namespaces; they are removed at the end.
#
# Usage: scripts/demo.sh [--no-build]     (needs root: namespaces and a TUN device)
set -u
cd "$(dirname "$0")/.."
ROOT=$PWD
build=1
[[ ${1:-} == --no-build ]] && build=0

if [[ $(id -u) -ne 0 ]]; then
    echo "demo: needs root (network namespaces and a TUN device); run it as root or with sudo"
    exit 1
fi
scripts/install-deps.sh || exit 1
if ((build)); then
    echo "== building (core, lab, proxy, keeper, updater)"
    cmake -S . -B build-demo -G Ninja -DZV_COMPONENTS="core;lab;proxy;keeper;updater" -DZV_BENCH=OFF \
        -DZV_TESTS=OFF >/dev/null || exit 1
    cmake --build build-demo -j"$(nproc)" --target zvlab zarvocli zarvohttp || exit 1
fi
ZVLAB=${ZVLAB:-$ROOT/build-demo/lab/zvlab}
CLI=${ZARVOCLI:-$ROOT/build-demo/core/cli/zarvocli}
HTTPSVC=${ZARVOHTTP:-$ROOT/build-demo/proxy/zarvohttp}

source scripts/netns-lib.sh
if ! why=$(netns_supported); then
    echo "demo: cannot run here: $why"
    exit 1
fi
netns_init demo
WORK=$NETNS_LOGDIR
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
die() {
    echo "demo: $*"
    tail -n 20 "$WORK"/*.log
    exit 1
}
events() { grep -E '^event (1|2|3|8|10)' "$(netns_log member)" | sort | uniq -c | sed 's/^/    /'; }
ctl() { netns_exec vendor bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf '%s\n' '$2' >&3 && cat <&3"; }
count_event() { grep -c "^event $1\$" "$(netns_log member)"; }
at_least() { [[ $(count_event "$1") -ge $2 ]]; }

KEY=de30de30de30de30de30de30de301001
TUN=zvdemo0
netns_add member && netns_add vendor && netns_add peer || die "cannot create namespaces"
netns_link member eth0 vendor eth0 || die "cannot link namespaces"
netns_link peer eth0 vendor eth1 || die "cannot link namespaces"
netns_addr peer eth0 10.78.0.1/24
netns_addr vendor eth1 10.78.0.2/24
netns_route peer 10.77.0.0/24 10.78.0.2 || die "cannot route the peer to the vendor side"
netns_addr member eth0 10.77.0.1/24
netns_addr vendor eth0 10.77.0.2/24
netns_addr vendor eth0 10.77.0.3/24

mkdir -p "$WORK/devices"
write_config() {  # write_config MTU [PROXY-ENABLED]
    cat >"$WORK/devices/$KEY.tmp" <<TXT
[sdwan_global]
enabled = 1
userid = 1001
address = 10.66.0.2/16
tun_ifmtu = $1
pretend = 2
encrypt = 2
[sdwan_group]
groupid = 7
[server]
forward_hosts_ext = 10.77.0.2,10.77.0.3
forward_ports_ext = 7000,7000
p2pcatd_host = 10.77.0.2
p2pcatd_port = 9
report_host = 10.77.0.2
report_port = 9
[sdwan_http_proxy]
enabled = ${2:-0}
hash = demo1
config = {"listen_addr":"10.66.0.2","listen_port":24100,"up_read_timeout":60000,"down_read_timeout":60000,"up_buffer_default":65536,"down_buffer_default":65536,"up_buffer":1048576,"down_buffer":1048576,"type":0,"mark":0,"devices":[],"routes":[]}
TXT
    mv "$WORK/devices/$KEY.tmp" "$WORK/devices/$KEY"
}
write_config 1400
printf 'DEMO0001%s\n' "$KEY" >"$WORK/device.key"
chmod 600 "$WORK/device.key"
cat >"$WORK/lab.ini" <<TXT
[center]
bind = 10.77.0.2
port = 8001
dir = $WORK/devices
[pop pop1]
bind = 10.77.0.2
port = 7000
queues = 2
control = 7101
[pop pop2]
bind = 10.77.0.3
port = 7000
control = 7102
TXT

say "vendor side: center and two forwarding servers (zvlab)"
netns_start vendor lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || die "zvlab did not start"
sed 's/^/    /' "$(netns_log lab)"

say "member: the tunnel core starts with only its device key and the center's address"
netns_start member member "$CLI" --key-file "$WORK/device.key" --center 10.77.0.2 --port 8001 \
    --adapter "$TUN" --report 1
netns_poll 30 at_least 1 1 || die "no login within 30 s"
grep -m1 -E 'receive config finish' "$(netns_log member)" | sed 's/^/    /'
echo "    adapter:"
ip -n "$(netns_name member)" -o addr show dev "$TUN" | awk '{print "      " $2, $3, $4}'
ip -n "$(netns_name member)" link show "$TUN" | grep -o 'mtu [0-9]*' | sed 's/^/      /'
echo "    routes through the adapter:"
ip -n "$(netns_name member)" route show dev "$TUN" | sed 's/^/      /'
echo "    logged in; the POPs see:"
for p in 7101 7102; do ctl $p dump | sed 's/^/      /'; done

say "the operator changes the MTU on the center: pushed, merged while running"
write_config 1300
netns_poll 20 at_least 3 1 || die "no merge (event 3) within 20 s"
grep -m1 'config applied' <(grep -v 'first 1' "$(netns_log member)") | sed 's/^/    /'
ip -n "$(netns_name member)" link show "$TUN" | grep -o 'mtu [0-9]*' | sed 's/^/    adapter now /'

say "the operator enables the HTTP proxy profile: the core hands it to the proxy service"
# A web site on the vendor side. Absolute-form requests reach http.server with the whole
# URL as their path; the link maps that path back onto the served folder.
mkdir -p "$WORK/www/http:"
ln -s ../ "$WORK/www/http:/10.77.0.2:8080"
echo "hello from a web site behind the proxy" >"$WORK/www/hello.txt"
netns_start vendor web python3 -m http.server 8080 --bind 10.77.0.2 --directory "$WORK/www"
netns_wait_port vendor 8080 tcp 10 || die "web site did not start"
# The desktop client starts the service beside the core; here it runs in the member's namespace.
netns_start member http env ZV_HTTP_LOG_DIR="$WORK/http-log" ZV_HTTP_DOMAIN_DIR="$WORK/zvtmp" "$HTTPSVC"
write_config 1300 1
netns_wait_log member "http-proxy set" 20 || die "the core did not ask for the system proxy"
grep -m1 "http-proxy set" "$(netns_log member)" | sed 's/^/    host asked: /'
netns_wait_port member 24100 tcp 20 || die "the proxy service did not start its listener"
echo "    plain HTTP through the proxy:"
netns_exec member curl -sS --noproxy '' -x http://10.66.0.2:24100 http://10.77.0.2:8080/hello.txt | sed 's/^/      /'
echo "    CONNECT tunnel through the proxy:"
netns_exec member curl -sS --noproxy '' -p -x http://10.66.0.2:24100 http://10.77.0.2:8080/hello.txt | sed 's/^/      /'

say "a second member joins: the two reach each other through the forwarding server"
used=7101 pop_addr=10.77.0.2
ctl 7102 'state 1001' | grep -q 'logged_in=1' && used=7102 pop_addr=10.77.0.3
PEERKEY=de30de30de30de30de30de30de301002
cat >"$WORK/devices/$PEERKEY" <<TXT
[sdwan_global]
enabled = 1
userid = 1002
address = 10.66.0.3/16
tun_ifmtu = 1400
encrypt = 2
[sdwan_group]
groupid = 7
[server]
forward_hosts_ext = $pop_addr
forward_ports_ext = 7000
p2pcatd_host = 10.77.0.2
p2pcatd_port = 9
report_host = 10.77.0.2
report_port = 9
TXT
printf 'DEMO0002%s\n' "$PEERKEY" >"$WORK/peer.key"
chmod 600 "$WORK/peer.key"
netns_start peer peer "$CLI" --key-file "$WORK/peer.key" --center 10.77.0.2 --port 8001 --adapter "$TUN" --report 1
peer_told() { ctl $used 'state 1002' | grep -q 'told=[1-9]' && ctl $used 'state 1001' | grep -q 'told=[1-9]'; }
netns_poll 30 peer_told || die "the two members did not learn of each other"
grep -m1 "completion route cache" "$(netns_log member)" | sed 's/^/    member: /'
echo "    member pings the peer's tunnel address (relayed by the POP, ChaCha20):"
netns_exec member ping -n -c 3 -i 0.3 -W 2 10.66.0.3 | sed -n 's/^/      /; /bytes from\|packet loss/p'
ctl $used 'state 1002' | tr ' ' '\n' | grep -E '^relayed_(in|out)=' | tr '\n' ' ' | sed 's/^/    the POP relayed for the peer: /; s/$/\n/'

say "the POP in use stops answering: the member moves to the other one"
used=7101
ctl 7102 'state 1001' | grep -q 'logged_in=1' && used=7102
ctl $used "silent 1" >/dev/null
netns_poll 60 at_least 1 2 || die "no move to the other POP within 60 s"
grep -m1 'logout by Keepalive timeout' "$(netns_log member)" | sed 's/^/    /'
for p in 7101 7102; do ctl $p 'state 1001' | sed "s/^/    port $p: /"; done

say "clean stop (SIGTERM): logout, adapter and routes removed"
pid=$(cat "$(netns_log member).pid")
kill -TERM "$pid"
netns_poll 10 bash -c "! kill -0 $pid 2>/dev/null" || die "the member did not stop"
if ip -n "$(netns_name member)" link show "$TUN" >/dev/null 2>&1; then die "adapter left behind"; fi
echo "    adapter gone; events seen by the host:"
events
say "demo finished: logs kept in $WORK"
