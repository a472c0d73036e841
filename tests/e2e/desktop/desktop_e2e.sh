#!/usr/bin/env bash
# The desktop client end to end: the sign-in windows, the main window and its member list,
# driven by a scripted user (zvdesktop_e2e, the program's own windows and services) under
# Xvfb, against the lab web service and a zarvod that runs this member's tunnel engine.
#
#   ns "a"                              ns "srv"                           ns "b"
#   +-----------------------------+     +--------------------------+     +---------------------+
#   | zvdesktop_e2e (Xvfb)        |eth0 | zvlab                    |eth1 | zvrouter,member 1002|
#   |  web API -> 127.0.0.1 (lab) |-----|  [center]  10.77.0.2:8001|-----| 10.66.0.3/16        |
#   |  zarvod, member 1001        |     |  [pop]     10.77.0.2:7000|     | iperf3 -s (5201)    |
#   |  10.66.0.2/16               |     |  [p2pcat]  10.77.0.2:9000|     |                     |
#   +-----------------------------+     +--------------------------+     +---------------------+
#
# Run 1: sign in with the code from the lab's log; the main window opens with the network's
#        groups; member 1002 shows relayed (the rendezvous server is silent), then direct once
#        it announces; the POP logs member 1001 off: the window shows the forced log-off message
#        and the program is back at the sign-in window.
# Run 2: sign in again; "注  销" (log out) in the main menu returns to the sign-in window.
# Member 1002 runs the router edition: a desktop client accepts no connection that a peer opens
# (it is a client-only member), so the speed test's server runs on the lab's router member.
# Run 3: diagnostics. The POP holds relayed data 40 ms each way and the rendezvous server is
#        silent: the ping window on member 1002 shows round trips of 80 ms and more through the
#        relay, and under 40 ms once the direct path opens; then the speed test window measures
#        upload and download against the iperf3 server member 1002 runs, and the user logs out.
#
# Usage: desktop_e2e.sh NETNS_LIB ZVLAB ZARVOD ZARVOCTL ZVDESKTOP_E2E CERT KEY ZVROUTER
# Exit: 0 pass, 1 fail, 77 skipped
set -u
usage="usage: $0 netns-lib.sh zvlab zarvod zarvoctl zvdesktop_e2e cert key zvrouter"
LIB=${1:?$usage}
ZVLAB=${2:?$usage}
ZARVOD=${3:?$usage}
CTL=${4:?$usage}
FLOW=${5:?$usage}
CERT=${6:?$usage}
KEY=${7:?$usage}
ROUTER=${8:?$usage}
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"
# shellcheck source=../../../scripts/lab-lib.sh
source "$(dirname "$LIB")/lab-lib.sh"

command -v xvfb-run >/dev/null || { echo "SKIP: desktop e2e needs xvfb-run"; exit 77; }
lab_begin desktop dsk

KEYA=d35c70bd35c70bd35c70bd35c70b1001
KEYB=d35c70bd35c70bd35c70bd35c70b1002
POPCTL=7205
RDVCTL=7206
SRV=10.77.0.2
TEL=13800000009

netns_add a || fatal "namespace a"
netns_add b || fatal "namespace b"
netns_add srv || fatal "namespace srv"
ETC_A=/etc/netns/$(netns_name a)
ETC_B=/etc/netns/$(netns_name b)
FLOWPID=""
cleanup_all() {
    [[ -n $FLOWPID ]] && kill -KILL "$FLOWPID" 2>/dev/null
    netns_cleanup
    rm -rf "$ETC_A" "$ETC_B"
}
trap 'cleanup_all' EXIT
trap 'cleanup_all; exit 130' INT
trap 'cleanup_all; exit 143' TERM
mkdir -p "$ETC_A" "$ETC_B" || fatal "resolver folders"
printf 'nameserver %s\n' $SRV >"$ETC_A/resolv.conf"
printf 'nameserver %s\n' $SRV >"$ETC_B/resolv.conf"

netns_link a eth0 srv eth0 || fatal "veth link a"
netns_link b eth0 srv eth1 || fatal "veth link b"
netns_addr a eth0 10.77.0.1/24
netns_addr srv eth0 $SRV/24
netns_addr b eth0 10.78.0.1/24
netns_addr srv eth1 10.78.0.2/24
netns_route a default $SRV || fatal "default route of a"
netns_route b 10.77.0.0/24 10.78.0.2 || fatal "route of b to the servers"
netns_exec srv sysctl -qw net.ipv4.ip_forward=1 || fatal "forwarding in srv"
netns_exec a ip link set lo up || fatal "loopback of a"

mkdir -p "$WORK/devices"
device() {
    lab_device_put "$WORK/devices" "$1" "$2" \
        "$(lab_device_text "$2" "$3" $SRV "tun_ifmtu = 1400\nencrypt = 0" |
            sed "s/^p2pcatd_port = 9\$/p2pcatd_port = 9000/")"
}
device $KEYA 1001 10.66.0.2/16
device $KEYB 1002 10.66.0.3/16
lab_ini "$WORK/lab.ini" $SRV $POPCTL 3 23
printf '[p2pcat]\nbind = %s\ndir = %s\ncontrol = %s\n' $SRV "$WORK/devices" $RDVCTL >>"$WORK/lab.ini"

# The account of the scripted user: one network whose device key is member 1001's, with the
# peer, the member itself and a client-type member (the list shows only the peer).
cat >"$WORK/web.json" <<JSON
{
  "min_version": "5.0.0",
  "update": { "version": "0.0.1", "force": 0 },
  "accounts": [ { "tel": "$TEL", "networks": ["3001"], "lines": [] } ],
  "networks": [ {
      "sdwan_id": "3001", "sdwan_name": "端到端网络", "product_name": "SD-WAN 测试版",
      "create_time": "2026-01-01 00:00:00", "end_time": "2099-01-01 00:00:00",
      "port": 8001, "gwid": "DEVICE01$KEYA",
      "client_info": { "remark": "成员A", "widthbrand": "10M", "member_ip": "10.66.0.2" },
      "groups": [ { "group_id": "31", "group_name": "测试组", "topology_type": "1",
          "members": [
            { "member_ip": "10.66.0.2", "member_remark": "成员A", "type": "pc", "router_version": "", "user_id": 1001 },
            { "member_ip": "10.66.0.3", "member_remark": "成员B", "type": "pc", "router_version": "", "user_id": 1002 },
            { "member_ip": "10.66.0.9", "member_remark": "手机", "type": "client", "router_version": "", "user_id": 1009 }
          ] } ],
      "applications": [ { "id": "81", "name": "成员B网页", "url": "http://10.66.0.3/" } ]
  } ],
  "lines": []
}
JSON
printf '[web]\naddress = 127.0.0.1\nport = 0\ncert = %s\nkey = %s\ndata = %s\n' \
    "$CERT" "$KEY" "$WORK/web.json" >"$WORK/web.ini"

sock() { echo "$WORK/$1.sock"; }
zctl() {
    local m=$1
    shift
    "$CTL" --socket "$(sock "$m")" "$@"
}
start_service() {
    netns_start "$1" "$2" env ZV_STATE_DIR="$WORK/state-$1" ZV_CENTER_HOST=$SRV \
        DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-bus" \
        "$ZARVOD" --socket "$(sock "$1")" --group zvtest-no-such-group --foreground
    netns_poll 10 zctl "$1" status || fatal "$2: zarvod did not answer on its socket"
}
rdv() { netns_exec srv bash -c "exec 3<>/dev/tcp/127.0.0.1/$RDVCTL && printf '%s\n' '$1' >&3 && cat <&3"; }
flow_has() { grep -q -- "$1" "$WORK/flow$2.out" 2>/dev/null; }
wait_flow() {  # wait_flow SECONDS RUN TEXT
    local i
    for ((i = 0; i < $1 * 10; i++)); do
        flow_has "$3" "$2" && return 0
        kill -0 "$FLOWPID" 2>/dev/null || { flow_has "$3" "$2"; return; }
        sleep 0.1
    done
    return 1
}
# The lab web service writes each code it "sends" into its log; the scripted user reads the
# newest from the code file.
feed_codes() {
    local seen=0 n code
    while kill -0 "$FLOWPID" 2>/dev/null; do
        n=$(grep -c "SMS code for $TEL" "$(netns_log web)" || true)
        if [[ $n -gt $seen ]]; then
            code=$(grep -o "SMS code for $TEL: [0-9]*" "$(netns_log web)" | tail -1 | awk '{print $NF}')
            printf '%s\n' "$code" >"$WORK/code.new" && mv -f "$WORK/code.new" "$WORK/code"
            seen=$n
        fi
        sleep 0.1
    done
}
run_flow() {  # run_flow RUN MODE
    rm -f "$WORK/code"
    ip netns exec "$(netns_name a)" env HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/config" \
        XDG_RUNTIME_DIR="$WORK/run" ZV_CTL_SOCKET="$(sock a)" ZV_WEBAPI_HOST="https://127.0.0.1:$WEBPORT" \
        ZV_WEBAPI_CAFILE="$CERT" ZV_TEST_TEL=$TEL ZV_TEST_CODE_FILE="$WORK/code" ZV_TEST_SCRIPT=1 \
        ZV_TEST_LOG_DIR="$WORK/client$1" ZV_E2E_MODE="$2" ZV_E2E_PEER=1002 QT_QPA_PLATFORM=xcb \
        timeout 170 xvfb-run -a -s "-screen 0 1280x900x24" "$FLOW" >"$WORK/flow$1.out" 2>&1 &
    FLOWPID=$!
    feed_codes &
}
end_flow() {
    local rc=0
    wait "$FLOWPID" || rc=$?
    FLOWPID=""
    return $rc
}

# ---- servers and the peer ----------------------------------------------------------------
mkdir -p "$WORK/home" "$WORK/run" "$WORK/client1" "$WORK/client2" "$WORK/client3" && chmod 700 "$WORK/run"
netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"
rdv "silent 1" >/dev/null || fatal "rendezvous server control"
netns_start a web "$ZVLAB" "$WORK/web.ini"
netns_wait_log web "listening on 127\.0\.0\.1:[0-9]+" 10 || fatal "lab web service did not start"
WEBPORT=$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$(netns_log web)" | head -1 | cut -d: -f2)
start_service a zda
netns_start b zdb "$ROUTER" --key-file "$WORK/1002.key" --center $SRV --port 8001 --adapter zvtun0 --report 1
# Member 1002 runs the speed test service.
netns_start b iperf iperf3 -s -p 5201

# ---- run 1: sign in, members, direct path, forced log-off ---------------------------------
run_flow 1 forced
check "run 1: the main window opens after sign-in" wait_flow 60 1 "main window open"
check "run 1: the window shows the network in its status bar" flow_has "status_bar 组网名称: 端到端网络(SD-WAN 测试版)" 1
check "run 1: the group text counts the peer only" wait_flow 30 1 "group 测试组（1/1）"
check "run 1: the peer is listed relayed through the server" wait_flow 40 1 "member 1002 成员B state 2"
check "run 1: own device and client-type members are not listed" bash -c "! grep -Eq 'member (1001|1009) ' '$WORK/flow1.out'"
rdv "silent 0" >/dev/null
check "run 1: the peer turns direct once the path opens" wait_flow 60 1 "member 1002 成员B state 1"
check "run 1: the name label shows the engine signed in" flow_has "my_name signed in" 1
lab_ctl srv $POPCTL "logoff 1001" >/dev/null
check "run 1: the forced log-off message is shown" wait_flow 30 1 "message 退出提示: 您的账号已经在其他地方登录，请检查"
check "run 1: the program is back at the sign-in window" wait_flow 30 1 "sign-in window"
end_flow
check "run 1: the scripted user finished (status $?)" [ $? -eq 0 ]
check "run 1: the program log has the forced log-off" \
    bash -c "grep -rq 'recv foce logoff signal, exit main' '$WORK/client1'"

# ---- run 2: log out from the main menu ----------------------------------------------------
run_flow 2 logout
check "run 2: the main window opens after sign-in" wait_flow 60 2 "main window open"
check "run 2: the peer is listed" wait_flow 40 2 "member 1002 成员B state"
check "run 2: log out returns to the sign-in window" wait_flow 30 2 "sign-in window"
end_flow
check "run 2: the scripted user finished (status $?)" [ $? -eq 0 ]
check "run 2: the program log has the log-out" bash -c "grep -rq 'clean token,and exit app with menu' '$WORK/client2'"
# ---- run 3: ping through the relay and then direct; speed test ------------------------------
rdv "silent 1" >/dev/null || fatal "rendezvous server control"
lab_ctl srv $POPCTL "delay 40" >/dev/null || fatal "POP relay delay"
run_flow 3 diag
check "run 3: the main window opens after sign-in" wait_flow 60 3 "main window open"
check "run 3: the ping window opens while the peer is relayed" wait_flow 40 3 "open ping window"
check "run 3: echoes come back through the relay" wait_flow 30 3 "ping rtt"
sleep 4
check "run 3: round trips through the relay take the relay's 80 ms" \
    bash -c "grep -o 'ping rtt [0-9]*' '$WORK/flow3.out' | awk '\$3 >= 80 {n++} END {exit !(n >= 3)}'"
rdv "silent 0" >/dev/null
check "run 3: the peer turns direct" wait_flow 60 3 "member 1002 成员B state 1"
check "run 3: six echoes after the direct path opened" wait_flow 30 3 "close ping window"
check "run 3: the last round trips are direct (under half the relay's 80 ms)" \
    bash -c "sed -n '/close ping window/q;p' '$WORK/flow3.out' | grep -o 'ping rtt [0-9]*' | tail -3 | awk '\$3 >= 40 {bad++} END {exit !(NR == 3 && bad == 0)}'"
check "run 3: the speed test starts" wait_flow 30 3 "start speed test"
check "run 3: the speed test reaches its result page" wait_flow 60 3 "perf result up"
check "run 3: upload and download have figures" \
    bash -c "grep -E 'perf result up [0-9.]+ [MK]b/s down [0-9.]+ [MK]b/s' '$WORK/flow3.out' | grep -vq 'up 0 Kb/s\|down 0 Kb/s'"
check "run 3: log out returns to the sign-in window" wait_flow 30 3 "sign-in window"
end_flow
check "run 3: the scripted user finished (status $?)" [ $? -eq 0 ]

check "nothing the client or the services printed holds a device key" \
    bash -c "! grep -rqi -e $KEYA -e $KEYB '$WORK'/flow*.out '$WORK'/client* '$WORK'/zd*.log"

echo "---- scripted user, run 1"; cat "$WORK/flow1.out"
echo "---- scripted user, run 3"; cat "$WORK/flow3.out"
[[ $failures -eq 0 ]] || { echo "---- logs in $WORK"; tail -n 30 "$WORK"/*.log; exit 1; }
echo "PASS: desktop e2e"
