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

# lab_saas_server NS TUN POOL OUT_IF [TUN_CIDR]: the kernel around a lab acceleration server
# ([saas] in the lab file with `tun = TUN`) in NS: the TUN device TUN with the address TUN_CIDR
# (default 10.255.0.1/32), up; the SaaS address pool POOL (the members' SaaS addresses, e.g.
# 10.99.0.0/24) routed into it; forwarding on; and the pool masqueraded out of OUT_IF (the
# link to the "internet" namespace). What the server writes into TUN then leaves by OUT_IF and
# the answers come back through TUN to the server. Call it before zvlab starts: the service
# attaches to TUN by name and configures nothing itself. The device goes with the namespace.
lab_saas_server() {
    local ns tun=$2 pool=$3 out=$4 addr=${5:-10.255.0.1/32}
    ns=$(netns_name "$1")
    ip -n "$ns" tuntap add dev "$tun" mode tun || { _netns_err "cannot create TUN device $tun in $ns"; return 1; }
    # no IPv6 on it: the kernel's own IPv6 packets would only count as drops in the server
    ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$tun.disable_ipv6=1" 2>/dev/null || true
    { ip -n "$ns" addr add "$addr" dev "$tun" && ip -n "$ns" link set "$tun" up &&
        ip -n "$ns" route add "$pool" dev "$tun"; } || { _netns_err "cannot set up $tun in $ns"; return 1; }
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1 || return 1
    ip netns exec "$ns" nft -f - <<NFT || { _netns_err "cannot install the SaaS masquerade in $ns"; return 1; }
table ip zvsaas {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        ip saddr $pool oifname "$out" masquerade
    }
}
NFT
}

# lab_dns_resolver NS NAME LISTEN UPSTREAM: a caching DNS resolver (Debian's dnsmasq) in NS
# on the address LISTEN that forwards to the server UPSTREAM (e.g. one made by lab_dnsmasq)
# and keeps every answer at least 120 s. Like a resolver of an internet provider, it
# answers names it has cached as a recursive server (flags 0x8180, not authoritative), where
# lab_dnsmasq answers as the zone's own server (authoritative, time-to-live 0). Every query
# is logged in $WORK/NAME.log.
lab_dns_resolver() {
    netns_start "$1" "$2" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
        --bind-interfaces --listen-address="$3" --pid-file= --user=root --log-queries --log-facility=- \
        --server="$4" --min-cache-ttl=120
    netns_poll 10 _lab_udp_bound "$1" "$3" 53 || { _netns_err "no DNS resolver on $3 in $(netns_name "$1")"; return 1; }
}
_lab_udp_bound() { [[ -n $(netns_exec "$1" ss -Hlun "src = $2 and sport = :$3") ]]; }
