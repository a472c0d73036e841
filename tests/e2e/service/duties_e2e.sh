#!/usr/bin/env bash
# End-to-end test of the engine service's duties beyond the engines, in namespaces made
# here: the TUN devices as the service reports them and the removal of a persistent one,
# and the diversion hosted next to the acceleration engine against the lab acceleration
# server.
#
#   ns "m" (member)            ns "inet" ("internet")           ns "lab"
#   +-------------------+      +------------------------+      +--------------------------+
#   | zarvod            | eth0 | eth0 10.92.0.1         | eth0 | 10.93.0.2                |
#   | eth0 10.92.0.2/24 |------| eth1 10.93.0.1         |------| zvlab [center] :8001     |
#   | default via inet  |      | lo: 10.200.1.10 listed |      |       [saas]   :7200     |
#   +-------------------+      |     10.200.2.10 not    |      | zvsaas0: pool 10.9.0.0/24|
#                              | HTTP :8080 on both     |      | default via 10.93.0.1    |
#                              +------------------------+      +--------------------------+
#
# Adapters: a persistent TUN device nobody holds is listed persistent, not in use, state 2
# (down) and is removed (zarvoctl delete-adapter); one held by a program is listed in use (state 5
# once up) and its removal refused; a device that only exists while held is listed not
# persistent and its removal refused; the main adapter is eth0 with its address.
# Diversion: refused before the acceleration engine runs; with the engine logged in, start
# on eth0 puts the table in place, a second start answers "already", load (custom) and
# active send the listed destination through the server and leave the other direct;
# inactive sends both directly; stop removes the table; a diversion started again ends
# with the engine (`zarvoctl down --engine saas`), and one running when zarvod is killed
# leaves no table behind.
#
# Usage: duties_e2e.sh NETNS_LIB ZVLAB ZARVOD ZARVOCTL DIRECT_LIST
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces, /dev/net/tun, curl, python3, jq)
set -u
usage="usage: $0 netns-lib.sh zvlab zarvod zarvoctl direct-ipv4.txt"
LIB=${1:?$usage}
ZVLAB=${2:?$usage}
ZARVOD=${3:?$usage}
CTL=${4:?$usage}
DIRECT=${5:?$usage}
TOOL=$(dirname "$0")/zvctl_tool.py
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"
# shellcheck source=../../../scripts/lab-lib.sh
source "$(dirname "$LIB")/lab-lib.sh"

for tool in curl python3 jq sha256sum; do
    command -v $tool >/dev/null || { echo "SKIP: duties e2e needs $tool"; exit 77; }
done
lab_begin duties duty

LAB=10.93.0.2
LISTED=10.200.1.10
OTHER=10.200.2.10
CTLPORT=7293
KEY=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5003
SIZE=$((1 << 20))

netns_add m || fatal "namespace m"
netns_add inet || fatal "namespace inet"
netns_add lab || fatal "namespace lab"
NSM=$(netns_name m)
HOLDPID=""
HOLD2=""
cleanup_all() {
    [[ -n $HOLDPID ]] && kill -KILL "$HOLDPID" 2>/dev/null
    [[ -n $HOLD2 ]] && kill -KILL "$HOLD2" 2>/dev/null
    netns_cleanup
}
trap 'cleanup_all' EXIT
trap 'cleanup_all; exit 130' INT
trap 'cleanup_all; exit 143' TERM

netns_link m eth0 inet eth0 || fatal "veth m-inet"
netns_link lab eth0 inet eth1 || fatal "veth lab-inet"
netns_addr m eth0 10.92.0.2/24
netns_addr inet eth0 10.92.0.1/24
netns_addr inet eth1 10.93.0.1/24
netns_addr lab eth0 $LAB/24
for a in $LISTED $OTHER; do netns_addr inet lo $a/32 || fatal "address $a"; done
netns_exec inet sysctl -qw net.ipv4.ip_forward=1 || fatal "forwarding in inet"
ip -n "$NSM" route add default via 10.92.0.1 metric 50 || fatal "default route of m"
ip -n "$(netns_name lab)" route add default via 10.93.0.1 || fatal "default route of lab"

mkdir -p "$WORK/www"
head -c $SIZE /dev/urandom >"$WORK/www/blob" || fatal "test file"
SUM=$(sha256sum <"$WORK/www/blob" | cut -d' ' -f1)
netns_start inet www python3 -u -m http.server 8080 --bind 0.0.0.0 --directory "$WORK/www"
netns_wait_port inet 8080 tcp 10 || fatal "HTTP server did not start"

lab_saas_server lab zvsaas0 10.9.0.0/24 eth0 || fatal "kernel side of the acceleration server"
mkdir -p "$WORK/devices"
{
    echo "[saas_global]"
    echo "enabled = 1"
    echo "userid = 5003"
    echo "groupid = 77"
    echo "address = 10.9.0.4/24"
    echo "[server]"
    echo "saas_host = $LAB"
    echo "saas_port = 7200"
    echo "[saas_udst_ip_extend]"
    echo "string = 10.200.1.0/24"
} >"$WORK/devices/$KEY"
printf 'SAAS0003%s\n' "$KEY" >"$WORK/saas.key"
chmod 600 "$WORK/saas.key"
cat >"$WORK/lab.ini" <<TXT
[center]
bind = $LAB
port = 8001
dir = $WORK/devices
[saas acc]
bind = $LAB
port = 7200
users = 5003:77
tun = zvsaas0
control = $CTLPORT
TXT
netns_start lab zvlab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log zvlab "zvlab ready" 10 || fatal "zvlab did not start"

SOCK=$WORK/zarvod.sock
start_service() {
    netns_start m "$1" env ZV_STATE_DIR="$WORK/state" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-bus" \
        "$ZARVOD" --socket "$SOCK" --group zvtest-no-such-group --direct-list "$DIRECT" --foreground
    PID=$(cat "$(netns_log "$1").pid")
    netns_poll 10 "$CTL" --socket "$SOCK" status || fatal "$1: zarvod did not answer on its socket"
}
# ask JSON: the answer of one request in $WORK/answer; status 0 ok, 1 error answer
ask() { python3 "$TOOL" ask "$SOCK" "$1" >"$WORK/answer" 2>>"$WORK/tool.log"; }
# answer FILTER: the jq filter holds for the last answer
answer() { jq -e "$1" "$WORK/answer" >/dev/null; }
asks() { ask "$1" && answer "$2"; }
refused() { ! ask "$1" && answer ".ok == false and (.error | contains(\"$2\"))"; }
tun_entry() {  # tun_entry NAME FILTER: the adapters answer lists NAME and the filter holds for it
    ask '{"op":"adapters"}' && jq -e ".tun[] | select(.name == \"$1\") | $2" "$WORK/answer" >/dev/null
}
tun_entry_none() { ask '{"op":"adapters"}' && jq -e "[.tun[] | select(.name == \"$1\")] | length == 0" "$WORK/answer" >/dev/null; }
no_tun() { ! ip -n "$NSM" link show "$1" >/dev/null 2>&1; }
has_table() { ip netns exec "$NSM" nft list tables 2>/dev/null | grep -q 'inet zarvo_divert'; }
no_table() { ! has_table; }
carried() { lab_ctl lab $CTLPORT stats | tr ' ' '\n' | sed -n "s/^from_tun_bytes=//p"; }
fetch() {
    rm -f "$WORK/got"
    netns_exec m curl -sS --noproxy '*' --max-time 20 -o "$WORK/got" "$1" 2>>"$WORK/curl.log" || return 1
    [[ $(sha256sum <"$WORK/got" | cut -d' ' -f1) == "$SUM" ]]
}
last_client() { awk '/"GET /{print $1}' "$(netns_log www)" | tail -n 1; }
# via URL FROM: the download completes with identical bytes and the destination saw FROM
via() { fetch "$1" && [[ $(last_client) == "$2" ]]; }
logged_in() { asks '{"op":"state"}' '.saas.running and .saas.login > 0'; }

start_service zarvod1

echo "# adapters"
ip -n "$NSM" tuntap add dev zvfree0 mode tun || fatal "persistent TUN device"
ip -n "$NSM" link set zvfree0 up
ip -n "$NSM" tuntap add dev zvheld0 mode tun || fatal "second persistent TUN device"
ip -n "$NSM" link set zvheld0 up
ip netns exec "$NSM" python3 "$TOOL" hold zvheld0 120 >"$WORK/hold.out" 2>&1 &
HOLDPID=$!
ip netns exec "$NSM" python3 "$TOOL" hold zvonly0 120 >"$WORK/hold2.out" 2>&1 &
HOLD2=$!
netns_poll 20 grep -q held "$WORK/hold.out" || fatal "holding zvheld0"
netns_poll 20 grep -q held "$WORK/hold2.out" || fatal "holding zvonly0"
check "adapters: the main adapter is eth0 with its address" \
    asks '{"op":"adapters"}' '.main.name == "eth0" and .main.address == "10.92.0.2" and .tun_driver'
check "adapters: a free persistent device: persistent, not in use, disconnected" \
    tun_entry zvfree0 '.persistent and (.in_use | not) and .oper_state == 2 and .up'
check "adapters: a held persistent device: in use, operational" tun_entry zvheld0 '.persistent and .in_use and .oper_state == 5'
check "adapters: a device that lives with its descriptor: not persistent, in use" \
    tun_entry zvonly0 '(.persistent | not) and .in_use'
check "delete: the held device is refused" refused '{"op":"adapter_delete","name":"zvheld0"}' "in use by another program"
has_dev() { ip -n "$NSM" link show "$1" >/dev/null 2>&1; }
check "delete: ... and stays" has_dev zvheld0
check "delete: a device that is not persistent is refused" refused '{"op":"adapter_delete","name":"zvonly0"}' "not persistent"
check "delete: a device that is not TUN is refused" refused '{"op":"adapter_delete","name":"eth0"}' "not a TUN device"
check "delete: zarvoctl delete-adapter removes the free persistent device" \
    bash -c "'$CTL' --socket '$SOCK' delete-adapter --name zvfree0 | grep -qx 'adapter zvfree0 deleted'"
check "delete: ... and gone" no_tun zvfree0
ip -n "$NSM" tuntap add dev zvmq0 mode tun multi_queue || fatal "multi-queue TUN device"
ip -n "$NSM" tuntap add dev zvtap0 mode tap || fatal "TAP device"
check "delete: a multi-queue persistent device is removed" asks '{"op":"adapter_delete","name":"zvmq0"}' '.ok'
check "delete: ... and gone" no_tun zvmq0
check "delete: a TAP device is refused" refused '{"op":"adapter_delete","name":"zvtap0"}' "not a TUN device"
check "adapters: a TAP device is not listed" tun_entry_none zvtap0
check "delete: a second time: no such device" refused '{"op":"adapter_delete","name":"zvfree0"}' "no device zvfree0"
kill "$HOLD2" "$HOLDPID" 2>/dev/null
wait "$HOLD2" "$HOLDPID" 2>/dev/null
HOLDPID=""
HOLD2=""
check "delete: once its holder ended, the other device goes too" \
    netns_poll 5 ask '{"op":"adapter_delete","name":"zvheld0"}'
check "delete: ... and is gone" no_tun zvheld0

echo "# diversion"
IFX=$(ip netns exec "$NSM" cat /sys/class/net/eth0/ifindex) || fatal "index of eth0"
START="{\"op\":\"divert\",\"action\":\"start\",\"ifindex\":$IFX,\"addr\":\"10.92.0.2\"}"
check "divert: refused before the acceleration engine runs" refused "$START" "the acceleration engine does not run"
check "divert: the list size is unknown without the engine" asks '{"op":"saas_list","name":"dest","sep":"\n"}' '.size == -1'
"$CTL" --socket "$SOCK" up --saas-key-file "$WORK/saas.key" --center $LAB --port 8001 >>"$WORK/zarvoctl.log" 2>&1 ||
    fatal "zarvoctl up --saas-key-file"
check "divert: the engine logs in" netns_poll 20 logged_in
# The dest list 10.200.1.0/24 and its line feed: 14 bytes once the session has it.
check "divert: the engine's dest list size" netns_poll 10 asks '{"op":"saas_list","name":"dest","sep":"\n"}' '.size == 14'
check "divert: start" asks "$START" '.ok and (.already | not)'
check "divert: the table is in place" has_table
check "divert: a second start on the same interface" asks "$START" '.ok and .already'
check "divert: start on another interface is refused" \
    refused '{"op":"divert","action":"start","ifindex":1,"addr":"127.0.0.1"}' "stop it first"
check "divert: load the custom lists" asks '{"op":"divert","action":"load","custom":true}' '.ok'
check "divert: active" asks '{"op":"divert","action":"active","active":true}' '.ok'
before=$(carried)
check "divert: the listed destination goes through the server" via "http://$LISTED:8080/blob" 10.93.0.2
check "divert: ... which carried it" test $(($(carried) - before)) -ge $SIZE
check "divert: the other destination goes directly" via "http://$OTHER:8080/blob" 10.92.0.2
check "divert: inactive" asks '{"op":"divert","action":"active","active":false}' '.ok'
check "divert: inactive: the listed destination goes directly" via "http://$LISTED:8080/blob" 10.92.0.2
check "divert: stop" asks '{"op":"divert","action":"stop"}' '.was_running'
check "divert: stop: the table is gone" netns_poll 5 no_table
check "divert: load without a diversion is refused" refused '{"op":"divert","action":"load","custom":false}' "does not run"
check "divert: started again" asks "$START" '.ok and (.already | not)'
"$CTL" --socket "$SOCK" down --engine saas >>"$WORK/zarvoctl.log" 2>&1
check "divert: the engine's stop ends it: the table is gone" netns_poll 5 no_table
check "divert: and a later load finds none" refused '{"op":"divert","action":"active","active":true}' "does not run"
"$CTL" --socket "$SOCK" up --saas-key-file "$WORK/saas.key" --center $LAB --port 8001 >>"$WORK/zarvoctl.log" 2>&1
check "divert: the engine again" netns_poll 20 logged_in
check "divert: started once more" asks "$START" '.ok'
check "divert: the table is in place" has_table
kill -KILL "$PID"
check "zarvod killed: no table of ours is left" netns_poll 5 no_table
check "zarvod killed: the listed destination goes directly" via "http://$LISTED:8080/blob" 10.92.0.2

if [[ $failures -ne 0 ]]; then
    echo "FAIL - $failures check(s) failed; logs in $WORK"
    tail -n 30 "$WORK"/*.log
    exit 1
fi
echo "PASS - engine service duties"
exit 0
