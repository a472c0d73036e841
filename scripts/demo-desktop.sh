#!/usr/bin/env bash
# The desktop demo (scripts/demo.sh --desktop): the lab servers and a second member run in
# network namespaces, this member's tunnel engine runs in an engine service (zarvod), and the
# desktop client zarvowan opens on your display against them, as the user who called sudo.
#
#   your desktop (root namespace)          ns "srv"                         ns "b"
#   zarvowan (you) --- web API ---> zvlab [web] 127.0.0.1:<port>
#        |  control socket                 zvlab: center 10.77.0.2:8001     zvrouter, member 1002
#        v                                        POP 10.77.0.2:7000        10.66.0.3/16
#   ns "a": zarvod, member 1001 ---------> rendezvous 10.77.0.2:9000  <--- iperf3 -s (5201)
#           10.66.0.2/16
#
# Sign in with the phone number 13800000009; the code the lab "sends" is printed here. The
# main window lists the second member, first relayed through the POP, then direct once the
# rendezvous server pairs the two (after 20 s); its menu offers ping and a speed test (the
# second member runs an iperf3 server). Closing the client ends the demo; namespaces
# and processes are removed at the end, also when a step fails or the demo is interrupted.
#
# Usage: scripts/demo.sh --desktop [--no-build]   (root, with a display: run it with sudo from
#        your desktop session so that DISPLAY / WAYLAND_DISPLAY are passed on)
set -u
cd "$(dirname "$0")/.." || exit 1
ROOT=$PWD
build=1
for a in "$@"; do
    case $a in
        --no-build) build=0 ;;
        --desktop) ;;
        *) echo "usage: scripts/demo.sh --desktop [--no-build]"; exit 2 ;;
    esac
done
if [[ $(id -u) -ne 0 ]]; then
    echo "demo: needs root (network namespaces and a TUN device); run it with sudo from your desktop session"
    exit 1
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    echo "demo --desktop: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); run it with"
    echo "  sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR scripts/demo.sh --desktop"
    exit 1
fi
scripts/install-deps.sh || exit 1
if ((build)); then
    echo "== building (core, engine service, lab, proxy service, desktop client)"
    cmake -S . -B build-demo -G Ninja -DZV_COMPONENTS="core;lab;proxy;desktop;keeper" -DZV_BENCH=OFF \
        -DZV_TESTS=OFF >/dev/null || exit 1
    cmake --build build-demo -j"$(nproc)" --target zvlab zvlab_web_cert zvrouter zarvod zarvoctl zarvohttp zarvowan || exit 1
fi
B=$ROOT/build-demo
ZVLAB=$B/lab/zvlab
ZARVOD=$B/core/service/zarvod
CTL=$B/core/cli/zarvoctl
ROUTER=$B/lab/zvrouter
CERT=$B/lab/web/lab-web-cert.pem
WKEY=$B/lab/web/lab-web-key.pem
for f in "$ZVLAB" "$ZARVOD" "$CTL" "$ROUTER" "$B/desktop/zarvowan" "$CERT"; do
    [[ -e $f ]] || { echo "demo: $f is missing (build without --no-build)"; exit 1; }
done

source scripts/netns-lib.sh
source scripts/lab-lib.sh
if ! why=$(netns_supported); then
    echo "demo: cannot run here: $why"
    exit 1
fi
netns_init dsk
WORK=$NETNS_LOGDIR
chmod 755 "$WORK"
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
die() {
    echo "demo: $*"
    tail -n 20 "$WORK"/*.log
    exit 1
}
# The person at the display: the user who called sudo (root when there is none).
USR=${SUDO_USER:-root}
USR_GROUP=$(id -gn "$USR")
KEYA=de5d0de5d0de5d0de5d0de5d0de51001
KEYB=de5d0de5d0de5d0de5d0de5d0de51002
SRV=10.77.0.2
TEL=13800000009
for n in a b srv; do netns_add $n || die "cannot create namespace $n"; done
ETC_A=/etc/netns/$(netns_name a)
ETC_B=/etc/netns/$(netns_name b)
cleanup_all() { netns_cleanup; rm -rf "$ETC_A" "$ETC_B"; }
trap 'cleanup_all' EXIT
trap 'cleanup_all; exit 130' INT
trap 'cleanup_all; exit 143' TERM
mkdir -p "$ETC_A" "$ETC_B" && printf 'nameserver %s\n' $SRV | tee "$ETC_A/resolv.conf" >"$ETC_B/resolv.conf" ||
    die "cannot write the members' resolver files"
netns_link a eth0 srv eth0 && netns_link b eth0 srv eth1 || die "cannot link namespaces"
netns_addr a eth0 10.77.0.1/24
netns_addr srv eth0 $SRV/24
netns_addr b eth0 10.78.0.1/24
netns_addr srv eth1 10.78.0.2/24
netns_route a default $SRV && netns_route b 10.77.0.0/24 10.78.0.2 || die "cannot route"
netns_exec srv sysctl -qw net.ipv4.ip_forward=1 || die "cannot turn on forwarding"

mkdir -p "$WORK/devices"
device() {
    lab_device_put "$WORK/devices" "$1" "$2" \
        "$(lab_device_text "$2" "$3" $SRV "tun_ifmtu = 1400" | sed "s/^p2pcatd_port = 9\$/p2pcatd_port = 9000/")"
}
device $KEYA 1001 10.66.0.2/16
device $KEYB 1002 10.66.0.3/16
lab_ini "$WORK/lab.ini" $SRV 7205 3 23
printf '[p2pcat]\nbind = %s\ndir = %s\ncontrol = 7206\n' $SRV "$WORK/devices" >>"$WORK/lab.ini"
cat >"$WORK/web.json" <<JSON
{
  "min_version": "5.0.0",
  "update": { "version": "0.0.1", "force": 0 },
  "accounts": [ { "tel": "$TEL", "networks": ["3001"], "lines": [] } ],
  "networks": [ {
      "sdwan_id": "3001", "sdwan_name": "演示网络", "product_name": "SD-WAN 演示版",
      "create_time": "2026-01-01 00:00:00", "end_time": "2099-01-01 00:00:00",
      "port": 8001, "gwid": "DEVICE01$KEYA",
      "client_info": { "remark": "我的电脑", "widthbrand": "10M", "member_ip": "10.66.0.2" },
      "groups": [ { "group_id": "31", "group_name": "总部", "topology_type": "1",
          "members": [
            { "member_ip": "10.66.0.2", "member_remark": "我的电脑", "type": "pc", "router_version": "", "user_id": 1001 },
            { "member_ip": "10.66.0.3", "member_remark": "分部电脑", "type": "pc", "router_version": "", "user_id": 1002 }
          ] } ],
      "applications": [ { "id": "81", "name": "分部网页", "url": "http://10.66.0.3/" } ]
  } ],
  "lines": []
}
JSON
printf '[web]\naddress = 127.0.0.1\nport = 0\ncert = %s\nkey = %s\ndata = %s\n' "$CERT" "$WKEY" "$WORK/web.json" >"$WORK/web.ini"

say "lab servers (center, POP, rendezvous) in namespace srv; the web service on this machine's loopback"
netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || die "zvlab did not start"
netns_exec srv bash -c "exec 3<>/dev/tcp/127.0.0.1/7206 && echo 'silent 1' >&3 && cat <&3" >/dev/null
setsid "$ZVLAB" "$WORK/web.ini" >"$WORK/web.log" 2>&1 </dev/null &
WEBPID=$!
for _ in $(seq 1 100); do
    PORT=$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$WORK/web.log" | head -1 | cut -d: -f2)
    [[ -n $PORT ]] && break
    sleep 0.1
done
[[ -n ${PORT:-} ]] || die "the lab web service did not start"
trap 'kill $WEBPID 2>/dev/null; cleanup_all' EXIT

say "member 1001's engine service (yours, group $USR_GROUP may use it); member 1002, the lab's router edition"
netns_start a zda env ZV_STATE_DIR="$WORK/state-a" ZV_CENTER_HOST=$SRV \
    "$ZARVOD" --socket "$WORK/a.sock" --group "$USR_GROUP" --foreground
netns_poll 10 "$CTL" --socket "$WORK/a.sock" status >/dev/null || die "zarvod a did not answer"
# A desktop client accepts no connection a peer opens; the router edition does, so member 1002 can
# run the speed test service: "测速" in its menu measures the tunnel to it.
netns_start b zdb "$ROUTER" --key-file "$WORK/1002.key" --center $SRV --port 8001 --adapter zvtun0 --report 1
if command -v iperf3 >/dev/null; then
    netns_start b iperf iperf3 -s -p 5201
else
    say "iperf3 is not installed: the speed test to member 1002 will report that no server answers"
fi

say "zarvowan opens on your display as $USR: sign in with $TEL"
# The client runs from a folder of the user's (its logs go beside the program), with the proxy
# service beside it as installed.
mkdir -p "$WORK/client/config" "$WORK/client/bin"
cp "$B/desktop/zarvowan" "$WORK/client/bin/" && cp "$B/proxy/zarvohttp" "$WORK/client/bin/" 2>/dev/null
chown -R "$USR" "$WORK/client"
( # the rendezvous server pairs the members after 20 s, so that the list shows relayed, then direct
    sleep 20
    netns_exec srv bash -c "exec 3<>/dev/tcp/127.0.0.1/7206 && echo 'silent 0' >&3 && cat <&3" >/dev/null 2>&1
) &
( # the codes the lab "sends"
    seen=0
    while kill -0 $WEBPID 2>/dev/null; do
        n=$(grep -c "SMS code for" "$WORK/web.log")
        if [[ $n -gt $seen ]]; then
            grep -o "SMS code for [0-9]*: [0-9]*" "$WORK/web.log" | tail -1 | sed 's/^/   >>> /'
            seen=$n
        fi
        sleep 0.5
    done
) &
# The client's settings stay in the demo's folder.
as_user=()
[[ $USR != root ]] && as_user=(runuser -u "$USR" --)
# Only what the session has set is passed on (an empty WAYLAND_DISPLAY would still steer Qt).
session_env=()
for v in DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS; do
    [[ -n ${!v:-} ]] && session_env+=("$v=${!v}")
done
"${as_user[@]}" env "${session_env[@]}" \
    XDG_CONFIG_HOME="$WORK/client/config" ZV_CTL_SOCKET="$WORK/a.sock" \
    ZV_WEBAPI_HOST="https://127.0.0.1:$PORT" ZV_WEBAPI_CAFILE="$CERT" \
    "$WORK/client/bin/zarvowan" --no-keeper 2>"$WORK/zarvowan.err"
say "zarvowan ended; its log is in $WORK/client/bin/log (what it and zarvohttp printed: zarvowan.err), the services' logs in $WORK"
