#!/usr/bin/env bash
# End-to-end tests of SaaS acceleration against the lab acceleration server, in namespaces
# made here. A member reaches an "internet" namespace that holds the destination servers
# (one HTTP server on three addresses), the member's DNS resolver and the way to the lab.
#
#   ns "m" (member)            ns "inet" ("internet")                   ns "lab"
#   +-------------------+      +-------------------------------+      +----------------------------+
#   | zarvocli          | eth0 | eth0 10.90.0.1   eth1 10.91.0.1| eth0 | 10.91.0.2                  |
#   | eth0 10.90.0.2/24 |------| forwarding between the two    |------| zvlab [center] :8001       |
#   | default via       |      | lo:   10.200.1.10  (listed)   |      |       [saas]   :7200       |
#   |   10.90.0.1       |      |       10.200.2.10  (not)      |      | zvsaas0: pool 10.9.0.0/24  |
#   | resolv.conf:      |      |       10.200.3.10  (accel.lab)|      |   routed into it, pool     |
#   |   10.90.0.1       |      |       10.201.0.53  zone server|      |   masqueraded out of eth0  |
#   +-------------------+      | HTTP :8080 on all of them     |      | default via 10.91.0.1      |
#                              | resolver 10.90.0.1:53 (cache) |      +----------------------------+
#                              +-------------------------------+
#
# The destinations see who connects: the member itself (10.90.0.2, direct) or the lab
# (10.91.0.2, the acceleration server's masquerade). The lab server's counters tell the
# bytes it carried from its TUN device to members (from_tun_bytes).
#
# Mode "divert" (zarvocli --saas, the acceleration engine with the diversion of eth0):
#      Refused starts first (a bad or unreadable key, both keys on standard input, an
#      unknown uplink, no direct list): status 2, the key never printed, no table left.
#   a  the engine logs in to the lab server (saas event 5: 1; the server's login counter)
#      and turns acceleration on with the custom lists (10.200.1.0/24, domain accel.lab);
#      after d, a logout by the server (saas event 5: 2) and the next login load the lists
#      again and the listed destination is accelerated again;
#   b  a 4 MiB download from 10.200.1.10 goes through the server: its counters grow by at
#      least the download, the bytes are identical, the destination saw the lab's address;
#   c  a download from 10.200.2.10 goes out directly: the counters do not grow by it, the
#      destination saw the member's address;
#   d  files.accel.lab resolved through the member's resolver: the query goes through the
#      server (the resolver saw it from the lab), its answer is learned, and the download
#      from that name that follows is accelerated;
#   e  SIGTERM, and in a second run SIGKILL, leave no nftables table of ours in the member
#      namespace, and both destinations are then reached directly. The second run has both
#      engines in one process (--key-file beside --saas, the SD-WAN library with its own
#      SaaS session): each carries its traffic through the server.
# Mode "sdwan" (zarvocli --key-file: the SD-WAN library's own SaaS session):
#   f  with [saas_global] enabled the SaaS TUN device zvsdwan appears; with a route for
#      10.200.2.10 into it a download from there goes through the lab server, other
#      destinations stay direct.
#
# The member's resolver is a caching resolver in front of the zone's own server (see
# lab_dns_resolver): the diversion learns addresses only from answers of a recursive
# resolver (flags 0x8180), and the zone server's answers are authoritative. Its cache is
# filled from the internet namespace before the member asks, as a busy provider resolver's
# would be.
#
# Usage: saas_e2e.sh divert|sdwan NETNS_LIB ZVLAB ZARVOCLI DIRECT_LIST
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces, /dev/net/tun, dnsmasq, curl, python3)
set -u
usage="usage: $0 divert|sdwan netns-lib.sh zvlab zarvocli direct-ipv4.txt"
MODE=${1:?$usage}
LIB=${2:?$usage}
ZVLAB=${3:?$usage}
CLI=${4:?$usage}
DIRECT=${5:?$usage}
[[ $MODE == divert || $MODE == sdwan ]] || { echo "$usage"; exit 2; }
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"
# shellcheck source=../../../scripts/lab-lib.sh
source "$(dirname "$LIB")/lab-lib.sh"

for tool in dnsmasq curl python3 sha256sum getent ss; do
    command -v $tool >/dev/null || { echo "SKIP: saas e2e needs $tool"; exit 77; }
done
lab_begin saas "s$MODE"
T_START=$SECONDS

LAB=10.91.0.2
LISTED=10.200.1.10
DIRECT_DST=10.200.2.10
NAMED=10.200.3.10
ZONE_DNS=10.201.0.53
RESOLVER=10.90.0.1
CTL=7291
SIZE=$((4 << 20))
KEY_DIVERT=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5001
KEY_SDWAN=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5002

netns_add m || fatal "namespace m"
netns_add inet || fatal "namespace inet"
netns_add lab || fatal "namespace lab"
NSM=$(netns_name m)
# ip netns exec mounts /etc/netns/NS/resolv.conf over /etc/resolv.conf: the member's resolver.
ETC_M=/etc/netns/$NSM
cleanup_all() { netns_cleanup; rm -rf "$ETC_M"; }
trap 'cleanup_all' EXIT
trap 'cleanup_all; exit 130' INT
trap 'cleanup_all; exit 143' TERM
mkdir -p "$ETC_M" || fatal "resolver folder of m"
printf 'nameserver %s\noptions timeout:2 attempts:2\n' $RESOLVER >"$ETC_M/resolv.conf"

netns_link m eth0 inet eth0 || fatal "veth m-inet"
netns_link lab eth0 inet eth1 || fatal "veth lab-inet"
netns_addr m eth0 10.90.0.2/24
netns_addr inet eth0 10.90.0.1/24
netns_addr inet eth1 10.91.0.1/24
netns_addr lab eth0 $LAB/24
for a in $LISTED $DIRECT_DST $NAMED $ZONE_DNS; do netns_addr inet lo $a/32 || fatal "address $a"; done
netns_exec inet sysctl -qw net.ipv4.ip_forward=1 || fatal "forwarding in inet"
ip -n "$NSM" route add default via 10.90.0.1 || fatal "default route of m"
ip -n "$(netns_name lab)" route add default via 10.91.0.1 || fatal "default route of lab"

# --- destinations and DNS ---------------------------------------------------------------
mkdir -p "$WORK/www"
head -c $SIZE /dev/urandom >"$WORK/www/blob" || fatal "test file"
SUM=$(sha256sum <"$WORK/www/blob" | cut -d' ' -f1)
# -u: every request line reaches the log at once
netns_start inet www python3 -u -m http.server 8080 --bind 0.0.0.0 --directory "$WORK/www"
netns_wait_port inet 8080 tcp 10 || fatal "HTTP server did not start"
lab_dnsmasq inet zone $ZONE_DNS "accel.lab=$NAMED plain.lab=$DIRECT_DST" || fatal "zone server did not start"
lab_dns_resolver inet resolver $RESOLVER $ZONE_DNS || fatal "resolver did not start"

# --- lab: center and acceleration server -----------------------------------------------
lab_saas_server lab zvsaas0 10.9.0.0/24 eth0 || fatal "kernel side of the acceleration server"
mkdir -p "$WORK/devices"
saas_text() {  # saas_text UID ADDRESS: the SaaS part of a configuration text
    echo "[saas_global]"
    echo "enabled = 1"
    echo "userid = $1"
    echo "groupid = 77"
    echo "address = $2"
    echo "[server]"
    echo "saas_host = $LAB"
    echo "saas_port = 7200"
    echo "[saas_udst_ip_extend]"
    echo "string = 10.200.1.0/24"
    echo "[saas_udomain_extend]"
    echo "string = accel.lab"
}
cat >"$WORK/lab.ini" <<TXT
[center]
bind = $LAB
port = 8001
dir = $WORK/devices
[saas acc]
bind = $LAB
port = 7200
users = 5001:77,5002:77
tun = zvsaas0
control = $CTL
TXT
netns_start lab zvlab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log zvlab "zvlab ready" 10 || fatal "zvlab did not start"
netns_exec m ping -n -c 1 -W 2 $LAB >/dev/null 2>&1 || fatal "m does not reach the lab"

# --- helpers ----------------------------------------------------------------------------
stat_of() { lab_ctl lab $CTL stats | tr ' ' '\n' | sed -n "s/^$1=//p"; }
carried() { stat_of from_tun_bytes; }
# fetch NAME URL: downloads into $WORK/NAME (at most 30 s); status 0 when the bytes match
fetch() {
    rm -f "$WORK/$1"
    netns_exec m curl -sS --noproxy '*' --max-time 30 -o "$WORK/$1" "$2" 2>>"$WORK/curl.log" || return 1
    [[ $(sha256sum <"$WORK/$1" | cut -d' ' -f1) == "$SUM" ]]
}
# The HTTP server's request lines of the last fetch, as "client path": the client address
# tells whether the download came directly (10.90.0.2) or through the lab (10.91.0.2).
requests() { awk '/"GET /{print $1}' "$(netns_log www)"; }
last_client() { requests | tail -n 1; }
# fetch_via WHAT URL FROM: a download whose bytes match, seen by the destination from FROM;
# sets GREW to what the server carried meanwhile
fetch_via() {
    local before after
    before=$(carried)
    check "$1: the download completes with identical bytes" fetch "$1" "$2"
    after=$(carried)
    GREW=$((after - before))
    check "$1: the destination saw the connection from $3" test "$(last_client)" == "$3"
}
no_table() { ! netns_exec m nft list tables 2>/dev/null | grep -q 'zarvo_divert'; }
has_table() { netns_exec m nft list tables 2>/dev/null | grep -q 'inet zarvo_divert'; }
log_has() { grep -qF -- "$2" "$(netns_log "$1")"; }
logins() { stat_of logins; }
member_listed() { lab_ctl lab $CTL "member $1" | grep -q "uid=$1 "; }
tun_up() { netns_exec m ip -o -4 addr show dev zvsdwan 2>/dev/null | grep -q 10.9.0.3; }

# --- divert mode ------------------------------------------------------------------------
start_saas() {  # start_saas LOG [ARGS]: zarvocli --saas, logged in and accelerating
    local log=$1
    shift
    netns_start m "$log" "$CLI" --saas "$WORK/saas.key" --center $LAB --port 8001 --saas-direct "$DIRECT" \
        --report 1 "$@"
    PID=$(cat "$(netns_log "$log").pid")
    netns_wait_log "$log" '^saas event 5: 1$' 20 || fatal "$log: no saas event 5: 1 (not logged in)"
    netns_wait_log "$log" 'divert: INFO load custom data on ifindex' 10 || fatal "$log: the lists were not loaded"
}
# stop_saas SIGNAL STATUS: sends SIGNAL; true when the process ended within 10 s with STATUS
gone() {
    local s
    s=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)
    [[ -z $s || $s == Z ]]
}
stop_saas() {
    kill -"$1" "$PID" 2>/dev/null
    netns_poll 10 gone "$PID" || return 1
    wait "$PID"
    local rc=$?
    echo "zarvocli ended with status $rc" >>"$WORK/stops.log"
    [[ $rc -eq $2 ]]
}
after_stop() {  # after_stop WHAT: nothing of ours left, both destinations direct
    check "$1: no nftables table of ours in the member namespace" netns_poll 5 no_table
    local before
    before=$(carried)
    check "$1: the listed destination is reached directly" fetch "after-$1-listed" "http://$LISTED:8080/blob"
    check "$1: ... seen from the member's address" test "$(last_client)" == 10.90.0.2
    check "$1: the other destination is reached directly" fetch "after-$1-other" "http://$DIRECT_DST:8080/blob"
    check "$1: ... seen from the member's address" test "$(last_client)" == 10.90.0.2
    check "$1: the acceleration server carried none of it" test $(($(carried) - before)) -lt $SIZE
}

if [[ $MODE == divert ]]; then
    printf '%s\n' "$(saas_text 5001 10.9.0.2/24)" >"$WORK/devices/$KEY_DIVERT"
    printf 'SAAS0001%s\n' "$KEY_DIVERT" >"$WORK/saas.key"
    chmod 600 "$WORK/saas.key"
    check "before: no table of ours" no_table
    # Refused starts: status 2, the key never echoed, nothing left behind.
    printf 'SAAS0001%s\n' "${KEY_DIVERT:1}" >"$WORK/short.key"
    refused() {  # refused WHAT ARGS...: zarvocli ARGS ends with status 2 at once
        local rc
        timeout 10 ip netns exec "$NSM" "$CLI" --center $LAB "${@:2}" </dev/null >"$WORK/refused.log" 2>&1
        rc=$?
        echo "$1: status $rc: $(cat "$WORK/refused.log")" >>"$WORK/refused-all.log"
        [[ $rc -eq 2 ]] && ! grep -q "${KEY_DIVERT:1}" "$WORK/refused.log" && no_table
    }
    while IFS='|' read -r what args; do
        # shellcheck disable=SC2086  # the arguments of a row are words
        check "refused: $what" refused "$what" $args
    done <<ROWS
a key of 39 characters|--saas $WORK/short.key --saas-direct $DIRECT
a missing key file|--saas $WORK/none.key --saas-direct $DIRECT
both keys from standard input|--saas - --key-file - --saas-direct $DIRECT
an unknown uplink|--saas $WORK/saas.key --uplink nosuch0 --saas-direct $DIRECT
an unreadable direct list|--saas $WORK/saas.key --saas-direct $WORK/none.txt
ROWS
    check "before: the listed destination is reached directly" fetch before "http://$LISTED:8080/blob"

    echo "# a: login"
    start_saas saas1
    check "a: the engine took the uplink of the default route" log_has saas1 "acceleration on uplink eth0"
    check "a: the lab server counted the login" test "$(logins)" -ge 1
    check "a: the member is logged in at the server" member_listed 5001
    check "a: the diversion's table is in place" has_table
    check "a: the direct list was read" log_has saas1 "divert: INFO direct list $DIRECT"
    echo "ok   - a: logged in and accelerating ($((SECONDS - T_START)) s)"

    echo "# b: a listed destination"
    fetch_via "b: listed" "http://$LISTED:8080/blob" $LAB
    check "b: the server carried at least the download ($GREW >= $SIZE bytes)" test $GREW -ge $SIZE

    echo "# c: a destination outside the list"
    fetch_via "c: not listed" "http://$DIRECT_DST:8080/blob" 10.90.0.2
    check "c: the server did not carry it ($GREW < $SIZE bytes)" test $GREW -lt $SIZE

    echo "# d: a name of an accelerated domain"
    netns_exec inet dig +short +time=2 +tries=1 @$RESOLVER files.accel.lab >>"$WORK/dig.log" 2>&1
    check "d: the name resolves in the member" \
        test "$(netns_exec m getent ahostsv4 files.accel.lab 2>/dev/null | awk 'NR == 1 {print $1}')" == $NAMED
    check "d: the query reached the resolver through the lab" \
        grep -q "query\[A\] files.accel.lab from $LAB" "$(netns_log resolver)"
    check "d: the answer's address was learned" \
        netns_wait_log saas1 "divert: INFO .files.accel.lab has 1 address to speed." 5
    fetch_via "d: named" "http://files.accel.lab:8080/blob" $LAB
    check "d: the server carried at least the download ($GREW >= $SIZE bytes)" test $GREW -ge $SIZE
    # another name of the same resolver, outside the domain, stays direct
    fetch_via "d: other name" "http://plain.lab:8080/blob" 10.90.0.2
    check "d: the server did not carry the other name's download" test $GREW -lt $SIZE

    echo "# a: the server logs the member out, the member logs in again"
    count_lines() { grep -c -- "$2" "$(netns_log "$1")"; }
    loads=$(count_lines saas1 'divert: INFO load custom data on ifindex')
    check "a: the server logs the member out" test "$(lab_ctl lab $CTL 'logout 5001')" == ok
    check "a: the engine reports acceleration unavailable (saas event 5: 2)" netns_wait_log saas1 '^saas event 5: 2$' 10
    reloaded() { [[ $(count_lines saas1 'divert: INFO load custom data on ifindex') -gt $loads ]]; }
    check "a: after the next login the lists are loaded again" netns_poll 30 reloaded
    fetch_via "a: after the new login, listed" "http://$LISTED:8080/blob" $LAB

    echo "# e: stop and kill"
    check "e: SIGTERM ends zarvocli with status 0" stop_saas TERM 0
    check "e: it printed its counters" grep -q '^divert counters: accel_pkts=[1-9]' "$(netns_log saas1)"
    check "e: the divert thread ended" log_has saas1 "divert: INFO saas divert exit"
    after_stop "e: after SIGTERM"
    # The second run has both engines in one process: the SD-WAN library with a
    # configuration whose SaaS part is on (its own session and TUN device) beside --saas.
    printf '%s\n' "$(saas_text 5002 10.9.0.3/24)" >"$WORK/devices/$KEY_SDWAN"
    printf 'DEVICE02%s\n' "$KEY_SDWAN" >"$WORK/sdwan.key"
    start_saas saas2 --key-file "$WORK/sdwan.key" --no-dns
    check "e: both engines: the SD-WAN library's SaaS session logged in too" netns_wait_log saas2 '^event 5: 1$' 20
    check "e: both engines: both are members of the server" member_listed 5002
    check "e: both engines: its TUN device is up" netns_poll 10 tun_up
    fetch_via "e: both engines, listed (diverted)" "http://$LISTED:8080/blob" $LAB
    ip -n "$NSM" route add $DIRECT_DST/32 dev zvsdwan || fatal "route into zvsdwan"
    fetch_via "e: both engines, routed into zvsdwan" "http://$DIRECT_DST:8080/blob" $LAB
    ip -n "$NSM" route del $DIRECT_DST/32 dev zvsdwan
    check "e: SIGKILL ends zarvocli" stop_saas KILL 137
    after_stop "e: after SIGKILL"
    check "e: after SIGKILL: the SD-WAN library's TUN device went with the process" \
        bash -c "! ip -n $NSM link show zvsdwan >/dev/null 2>&1"
fi

# --- sdwan mode -------------------------------------------------------------------------
if [[ $MODE == sdwan ]]; then
    # The SD-WAN library's own SaaS session: the configuration's SaaS part, no SD-WAN part.
    printf '%s\n' "$(saas_text 5002 10.9.0.3/24)" >"$WORK/devices/$KEY_SDWAN"
    printf 'DEVICE02%s\n' "$KEY_SDWAN" >"$WORK/sdwan.key"
    chmod 600 "$WORK/sdwan.key"
    netns_start m sdwan "$CLI" --key-file "$WORK/sdwan.key" --center $LAB --port 8001 --no-dns --report 1
    check "f: the SaaS TUN device zvsdwan appears with the SaaS address" netns_poll 20 tun_up
    check "f: the SaaS session logged in (event 5: 1)" netns_wait_log sdwan '^event 5: 1$' 20
    check "f: the lab server counted the login" test "$(logins)" -ge 1
    ip -n "$NSM" route add $DIRECT_DST/32 dev zvsdwan || fatal "route into zvsdwan"
    fetch_via "f: routed into zvsdwan" "http://$DIRECT_DST:8080/blob" $LAB
    check "f: the server carried at least the download ($GREW >= $SIZE bytes)" test $GREW -ge $SIZE
    fetch_via "f: not routed" "http://$LISTED:8080/blob" 10.90.0.2
    check "f: the server did not carry it ($GREW < $SIZE bytes)" test $GREW -lt $SIZE
    netns_stop sdwan
    check "f: the SaaS TUN device is gone after the stop" bash -c "! ip -n $NSM link show zvsdwan >/dev/null 2>&1"
fi

echo "---- lab server: $(lab_ctl lab $CTL stats)"
echo "---- $((SECONDS - T_START)) s, logs in $WORK"
if ((failures)); then
    echo "FAIL - $failures check(s) failed"
    tail -n 30 "$WORK"/*.log
    exit 1
fi
echo "PASS"
exit 0
