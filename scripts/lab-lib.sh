# shellcheck shell=bash
# lab-lib.sh: helpers shared by the end-to-end scripts that run members against the lab
# servers (zvlab). Source it after netns-lib.sh; the functions that log write into $WORK.
#
#   lab_begin NAME TAG                 skips the test (status 77) without network namespaces or
#                                      /dev/net/tun, then netns_init TAG; sets WORK and failures
#   fatal WHAT                         a step everything after it needs has failed: prints
#                                      WHAT and the tails of the logs, exits 1
#   lab_ctl NS PORT LINE               one line to a zvlab control port inside NS; prints the answer
#   lab_field NS PORT UID NAME         NAME=value of a member's "state UID" line of a POP
#   lab_device_text UID ADDRESS SERVER [GLOBAL] [TAIL]
#                                      a member's configuration text: group 7, the POP at
#                                      SERVER:7000, GLOBAL lines added to [sdwan_global], TAIL
#                                      appended (both as printf %b strings)
#   lab_device_put DIR KEY UID TEXT    writes TEXT as the device file of KEY in one step (the
#                                      center never reads half of it) and $WORK/UID.key
#   count_event LOG CODE               how many "event CODE" lines the process log LOG has
#   has_event_count LOG CODE N         at least N of them
#   ping_ok NS ADDRESS [COUNT]         COUNT (3) echoes answered from NS
#   ping_once NS ADDRESS               one echo answered
#   no_ping NS ADDRESS                 two echoes, none answered
#   lab_dnsmasq NS NAME LISTEN RECORDS the lab's upstream DNS server (Debian's dnsmasq) in NS
#                                      on the addresses LISTEN (comma list), answering the
#                                      RECORDS (blank-separated name=address) and refusing every
#                                      other name (it has no upstream); every query is logged
#                                      in $WORK/NAME.log

lab_begin() {
    local why
    if ! why=$(netns_supported); then
        echo "SKIP: $1 e2e $why"
        exit 77
    fi
    if [[ ! -c /dev/net/tun ]]; then
        echo "SKIP: $1 e2e needs /dev/net/tun"
        exit 77
    fi
    netns_init "$2"
    WORK=$NETNS_LOGDIR
    failures=0
}
fatal() {
    echo "FAIL - $*"
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
    exit 1
}

lab_ctl() { netns_exec "$1" bash -c "exec 3<>/dev/tcp/127.0.0.1/$2 && printf '%s\n' '$3' >&3 && cat <&3"; }
lab_field() { lab_ctl "$1" "$2" "state $3" | tr ' ' '\n' | sed -n "s/^$4=//p"; }

lab_device_text() {
    echo "[sdwan_global]"
    echo "enabled = 1"
    echo "userid = $1"
    echo "address = $2"
    [[ -n ${4:-} ]] && printf '%b\n' "$4"
    echo "[sdwan_group]"
    echo "groupid = 7"
    echo "[server]"
    echo "forward_hosts_ext = $3"
    echo "forward_ports_ext = 7000"
    echo "p2pcatd_host = $3"
    echo "p2pcatd_port = 9"
    echo "report_host = $3"
    echo "report_port = 9"
    [[ -n ${5:-} ]] && printf '%b\n' "$5"
    return 0
}

lab_device_put() {
    printf '%s\n' "$4" >"$1/$2.new" && mv -f "$1/$2.new" "$1/$2"
    printf 'DEVICE01%s\n' "$2" >"$WORK/$3.key"
}

count_event() { grep -c "^event $2\$" "$(netns_log "$1")"; }
has_event_count() { [[ $(count_event "$1" "$2") -ge $3 ]]; }
ping_ok() { netns_exec "$1" ping -n -c "${3:-3}" -i 0.3 -W 2 "$2" >>"$WORK/ping.log" 2>&1; }
ping_once() { netns_exec "$1" ping -n -c 1 -W 1 "$2" >>"$WORK/ping.log" 2>&1; }
no_ping() { ! netns_exec "$1" ping -n -c 2 -i 0.3 -W 1 "$2" >>"$WORK/ping.log" 2>&1; }

lab_dnsmasq() {
    local args=() r
    for r in $4; do args+=("--address=/${r%%=*}/${r#*=}"); done
    netns_start "$1" "$2" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
        --bind-interfaces --listen-address="$3" --pid-file= --user=root --log-queries --log-facility=- "${args[@]}"
    netns_wait_port "$1" 53 udp 10
}

# lab_ini FILE SERVER CTL INDEX SEED [EXTRA]: a lab file with the center on SERVER:8001
# (device texts in $WORK/devices) and one POP on SERVER:7000 with control port CTL, POP
# index INDEX and token seed SEED; EXTRA lines (printf %b) go into the POP's section.
lab_ini() {
    {
        echo "[center]"
        echo "bind = $2"
        echo "port = 8001"
        echo "dir = $WORK/devices"
        echo "[pop pop1]"
        echo "bind = $2"
        echo "port = 7000"
        echo "control = $3"
        echo "index = $4"
        echo "seed = $5"
        [[ -n ${6:-} ]] && printf '%b\n' "$6"
        return 0
    } >"$1"
}
