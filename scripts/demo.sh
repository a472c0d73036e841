#!/usr/bin/env bash
# The demo: member devices join an SD-WAN network served by our lab servers, in network
# namespaces of their own, and show what a user of the product would see.
#
#   ns "member"                ns "nata"             ns "vendor" (servers; routes between the sites)
#   +---------------------+    +--------------+      +------------------------------------------+
#   | zarvocli 1001       |eth0| masquerade   |wan0  | eth0 10.77.0.2, 10.77.0.3                |
#   |  TUN zvdemo0        |----| 192.168.1.1  |------| [center]   10.77.0.2:8001  configuration |
#   |  10.66.0.2/16       |    | 10.77.0.1    |      | [pop pop1] 10.77.0.2:7000  forwarding    |
#   | 192.168.1.2         |    +--------------+      | [pop pop2] 10.77.0.3:7000  forwarding    |
#   +---------------------+                          | [p2pcat]   10.77.0.2:9000+i rendezvous   |
#                                                    | [report]   10.77.0.2:7200  status reports|
#                                                    | web site   10.77.0.2:8080                |
#   ns "peer"                                        | eth1 10.78.0.2    eth2 10.79.0.2         |
#   | zarvocli 1002, TUN 10.66.0.3/16, eth0 10.78.0.1 ---- eth1        |                      |
#   |   second uplink eth1 10.82.0.1 ------------------- eth3 10.82.0.2                       |
#                                                    +-----------------|------------------------+
#   ns "lan"              ns "router"                ns "natb"         |
#   +---------------+     +---------------------+    +--------------+  |
#   | 10.200.0.2/24 |eth0 | zvrouter 1003       |eth0| masquerade   |wan0
#   | web site :80  |-----| TUN 10.66.0.4/16    |----| 192.168.2.1  |--+
#   | echo    :8081 |lan0 | 192.168.2.2         |    | 10.79.0.1    |
#   | 10.66/16 via  |     | 10.200.0.1 (LAN)    |    +--------------+
#   |  10.200.0.1   |     | ip_forward on       |
#   +---------------+     +---------------------+
#
# Steps: configuration pushed by the center and applied; TUN adapter up with the configured
# address and MTU; login to the best POP; a configuration change pushed while running (merged,
# event 3); the HTTP proxy profile handed to zarvohttp; a second member pinged through the
# POP; the network's DNS turned on: the member resolves a member's name through its adapter,
# other names through the lab's upstream DNS server, and no other DNS server is reachable
# while the service is on; a router member announcing its LAN, whose hosts the member reaches over TCP through the
# POP, while the two client members refuse each other's TCP; the rendezvous server pairs the
# member and the router, which open a direct path through both NATs and carry their traffic
# without the POP; the POP in use fails and the member moves to the other; a clean stop leaves
# nothing behind; SaaS acceleration (zarvocli --saas): the acceleration engine logs in to the
# lab acceleration server ([saas acc] on 10.77.0.2:7300, TUN zvsaas0 in the vendor namespace),
# and the member's downloads from a listed destination (10.77.0.80) go through that server
# while those from another (10.77.0.81) go out directly. Everything stays inside the
# namespaces; they are removed at the end, also when a step fails or the demo is interrupted.
#
# Usage: scripts/demo.sh [--no-build] [--no-direct]   (needs root: namespaces and a TUN device)
#        scripts/demo.sh --desktop [--no-build]        the desktop client on your display against
#                                                      the lab and the engine service (demo-desktop.sh)
#   --no-build    use the programs already in build-demo (or $ZVLAB, $ZARVOCLI, $ZARVOHTTP, $ZVROUTER)
#   --no-direct   leave out the direct-path step
set -u
cd "$(dirname "$0")/.." || exit 1
for a in "$@"; do
    [[ $a == --desktop ]] && exec bash scripts/demo-desktop.sh "$@"
done
ROOT=$PWD
build=1
direct=1
for a in "$@"; do
    case $a in
        --no-build) build=0 ;;
        --no-direct) direct=0 ;;
        *) echo "usage: scripts/demo.sh [--no-build] [--no-direct]"; exit 2 ;;
    esac
done

if [[ $(id -u) -ne 0 ]]; then
    echo "demo: needs root (network namespaces and a TUN device); run it as root or with sudo"
    exit 1
fi
scripts/install-deps.sh || exit 1
if ((build)); then
    echo "== building (core, its router edition, lab, proxy service)"
    cmake -S . -B build-demo -G Ninja -DZV_COMPONENTS="core;lab;proxy" -DZV_BENCH=OFF \
        -DZV_TESTS=OFF >/dev/null || exit 1
    cmake --build build-demo -j"$(nproc)" --target zvlab zarvocli zarvohttp zvrouter || exit 1
fi
ZVLAB=${ZVLAB:-$ROOT/build-demo/lab/zvlab}
CLI=${ZARVOCLI:-$ROOT/build-demo/core/cli/zarvocli}
HTTPSVC=${ZARVOHTTP:-$ROOT/build-demo/proxy/zarvohttp}
ROUTER=${ZVROUTER:-$ROOT/build-demo/lab/zvrouter}
PROBE=$ROOT/tests/e2e/router/netprobe.py

source scripts/netns-lib.sh
# lab_saas_server (the kernel side of the lab acceleration server)
source scripts/lab-lib.sh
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
for n in member nata vendor peer router natb lan; do
    netns_add $n || die "cannot create namespace $n"
done
# The member's own resolver file (ip netns exec mounts /etc/netns/NS/resolv.conf over
# /etc/resolv.conf): the lab's DNS server on the vendor side.
ETC_MEMBER=/etc/netns/$(netns_name member)
cleanup_all() { netns_cleanup; rm -rf "$ETC_MEMBER"; }
trap 'cleanup_all' EXIT
trap 'cleanup_all; exit 130' INT
trap 'cleanup_all; exit 143' TERM
mkdir -p "$ETC_MEMBER" && printf 'nameserver 10.77.0.2\noptions timeout:1 attempts:2\n' >"$ETC_MEMBER/resolv.conf" ||
    die "cannot write the member's resolver file"
cp "$ETC_MEMBER/resolv.conf" "$WORK/member-resolv.conf"
netns_link member eth0 nata lan0 || die "cannot link namespaces"
netns_link nata wan0 vendor eth0 || die "cannot link namespaces"
netns_link peer eth0 vendor eth1 || die "cannot link namespaces"
netns_link router eth0 natb lan0 || die "cannot link namespaces"
netns_link natb wan0 vendor eth2 || die "cannot link namespaces"
netns_link router lan0 lan eth0 || die "cannot link namespaces"
netns_addr vendor eth0 10.77.0.2/24
netns_addr vendor eth0 10.77.0.3/24
netns_addr vendor eth0 10.77.0.53/24
netns_addr vendor eth1 10.78.0.2/24
netns_addr vendor eth2 10.79.0.2/24
# The vendor side also stands for the internet between the two sites: it forwards between
# the NATs' public sides and, as the further hops of a real path would, drops a datagram
# that reaches it with a TTL below 5 (the first round of a direct-path attempt is sent with
# a short TTL, so that it opens the sender's own NAT without reaching the other one).
netns_exec vendor sysctl -qw net.ipv4.ip_forward=1 || die "cannot turn on forwarding in vendor"
netns_exec vendor nft -f - <<'NFT' || die "cannot install the hop limit in vendor"
table inet zvhops {
    chain forward {
        type filter hook forward priority filter; policy accept;
        ip ttl < 5 drop
    }
}
NFT
netns_addr peer eth0 10.78.0.1/24
netns_route peer 10.77.0.0/24 10.78.0.2 || die "cannot route the peer to the vendor side"
# The peer's second uplink: a route of its own to the vendor side, used by the queue socket
# bound to it.
netns_link peer eth1 vendor eth3 || die "cannot link namespaces"
netns_addr peer eth1 10.82.0.1/24
netns_addr vendor eth3 10.82.0.2/24
ip -n "$(netns_name peer)" route add 10.77.0.0/24 via 10.82.0.2 dev eth1 metric 20 ||
    die "cannot route the peer's second uplink"
netns_addr nata lan0 192.168.1.1/24
netns_addr nata wan0 10.77.0.1/24
netns_route nata default 10.77.0.2 || die "cannot route NAT a"
netns_nat nata wan0 || die "cannot install NAT a"
netns_addr member eth0 192.168.1.2/24
netns_route member default 192.168.1.1 || die "cannot route the member to its NAT"
netns_addr natb lan0 192.168.2.1/24
netns_addr natb wan0 10.79.0.1/24
netns_route natb default 10.79.0.2 || die "cannot route NAT b"
netns_nat natb wan0 || die "cannot install NAT b"
netns_addr router eth0 192.168.2.2/24
netns_route router default 192.168.2.1 || die "cannot route the router to its NAT"
# The router hands what arrives for its LAN to the kernel, which forwards it; the LAN host
# answers tunnel addresses through the router.
netns_addr router lan0 10.200.0.1/24
netns_exec router sysctl -qw net.ipv4.ip_forward=1 || die "cannot turn on forwarding in the router"
netns_addr lan eth0 10.200.0.2/24
netns_route lan 10.66.0.0/16 10.200.0.1 || die "cannot route the LAN back through the router"

mkdir -p "$WORK/devices"
write_config() {  # write_config MTU [PROXY-ENABLED] [DNS-ENABLED]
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
p2pcatd_port = 9000
report_host = 10.77.0.2
report_port = 7200
[sdwan_http_proxy]
enabled = ${2:-0}
hash = demo1
config = {"listen_addr":"10.66.0.2","listen_port":24100,"up_read_timeout":60000,"down_read_timeout":60000,"up_buffer_default":65536,"down_buffer_default":65536,"up_buffer":1048576,"down_buffer":1048576,"type":0,"mark":0,"devices":[],"routes":[]}
[sdwan_forward_config]
enabled = ${3:-0}
[sdwan_domain]
record = corp.zv@peer.corp.zv@10.66.0.3@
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
queues = 2
control = 7102
[report]
bind = 10.77.0.2
port = 7200
control = 7104
[saas acc]
bind = 10.77.0.2
port = 7300
users = 5001:77
tun = zvsaas0
control = 7105
TXT
# The acceleration server's TUN device with the SaaS address pool routed into it; it must
# exist before zvlab starts.
lab_saas_server vendor zvsaas0 10.9.0.0/24 eth0 || die "cannot set up the acceleration server's TUN device"
if ((direct)); then
    # The rendezvous server for direct paths, serving the member and the router.
    printf '[p2pcat]\nbind = 10.77.0.2\nport = 9000\ncontrol = 7103\nusers = 1001,1003\n' >>"$WORK/lab.ini"
fi

servers="center, two forwarding servers, the acceleration server"
((direct)) && servers+=" and the rendezvous server"
say "vendor side: $servers (zvlab)"
netns_start vendor lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || die "zvlab did not start"
sed 's/^/    /' "$(netns_log lab)"
# The rendezvous server holds its announcements back until the direct-path step, so that
# the steps before it show the relayed path.
if ((direct)); then ctl 7103 "silent 1" | grep -q '^ok' || die "rendezvous control port"; fi

say "member: the tunnel core starts with only its device key and the center's address"
# The host keeps its saved copy of the resolver file with the demo's logs, not in the
# machine's state folder, and takes the resolver-file path: a systemd-resolved of the
# machine knows nothing of the member's namespace.
netns_start member member env ZV_STATE_DIR="$WORK/dns-state" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-bus" "$CLI" --key-file "$WORK/device.key" --center 10.77.0.2 --port 8001 \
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
# The pushes above restart the member's session: wait until it is logged in again, then give
# the second member the POP the first one uses.
member_pop() {  # prints the control port of the POP the member is logged in to
    local p
    for p in 7101 7102; do
        ctl $p 'state 1001' | grep -q 'logged_in=1' && { echo $p; return 0; }
    done
    return 1
}
member_logged_in() {
    [[ $(grep -E '^event (1|2)$' "$(netns_log member)" | tail -n 1) == "event 1" ]] && member_pop
}
netns_poll 30 member_logged_in || die "the member is not logged in to a POP"
used=$(member_pop)
pop_addr=10.77.0.2
[[ $used == 7102 ]] && pop_addr=10.77.0.3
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
report_port = 7200
TXT
cat >>"$WORK/devices/$PEERKEY" <<TXT
[sdwan_interfaces]
ifnames = eth0,eth1
weight = 2,1
mode = 2
TXT
printf 'DEMO0002%s\n' "$PEERKEY" >"$WORK/peer.key"
chmod 600 "$WORK/peer.key"
netns_start peer peer "$CLI" --key-file "$WORK/peer.key" --center 10.77.0.2 --port 8001 --adapter "$TUN" --report 1
peer_told() { ctl "$used" 'state 1002' | grep -q 'told=[1-9]' && ctl "$used" 'state 1001' | grep -q 'told=[1-9]'; }
netns_poll 30 peer_told || die "the two members did not learn of each other"
grep -m1 "completion route cache" "$(netns_log member)" | sed 's/^/    member: /'
echo "    member pings the peer's tunnel address (relayed by the POP, ChaCha20):"
netns_exec member ping -n -c 3 -i 0.3 -W 2 10.66.0.3 | sed -n 's/^/      /; /bytes from\|packet loss/p'
ctl "$used" 'state 1002' | tr ' ' '\n' | grep -E '^relayed_(in|out)=' | tr '\n' ' ' | sed 's/^/    the POP relayed for the peer: /; s/$/\n/'

say "the second member has two uplinks: new flows spread over both by weight (2:1), one uplink is cut"
# queue NAME N: entry N of a per-queue list in the POP's state line of the peer
queue() { ctl "$used" 'state 1002' | tr ' ' '\n' | sed -n "s/^$1=//p" | cut -d, -f$(($2 + 1)); }
peer_flows() {  # peer_flows N: N new flows (each ping its own identifier) from the peer to the member
    local i
    for ((i = 0; i < $1; i++)); do netns_exec peer ping -n -c 2 -i 0.2 -W 2 10.66.0.2 >/dev/null 2>&1; done
}
echo "    the POP sees the peer with $(ctl "$used" 'state 1002' | tr ' ' '\n' | sed -n 's/^queues=//p') queue sockets;" \
    "the peer opened: $(grep -o 'create queue socket with interface: eth[01]' "$(netns_log peer)" | sort -u | sed 's/.*: //' | tr '\n' ' ')"
q0=$(queue queue_in 0) q1=$(queue queue_in 1)
peer_flows 6
echo "    6 new flows from the peer: $(($(queue queue_in 0) - q0)) echoes on the queue of eth0, $(($(queue queue_in 1) - q1)) on eth1"
logouts=$(grep -c '^event 2$' "$(netns_log peer)")
ip -n "$(netns_name peer)" link set eth1 down
netns_wait_log peer "QSOCK: interface eth1 went down" 10 || die "the peer did not notice its uplink go down"
grep -m1 "QSOCK: interface eth1 went down" "$(netns_log peer)" | sed 's/^.*): /    peer: /'
q0=$(queue queue_in 0) q1=$(queue queue_in 1)
peer_flows 6
echo "    6 more flows with eth1 down: $(($(queue queue_in 0) - q0)) echoes on eth0, $(($(queue queue_in 1) - q1)) on eth1;" \
    "the session stayed up: $([[ $(grep -c '^event 2$' "$(netns_log peer)") -eq $logouts ]] && echo yes || echo NO)"
ip -n "$(netns_name peer)" link set eth1 up

say "the operator's view: the report service receives the member's status reports"
reports() { ctl 7104 'state 1001' | grep -q 'links=[1-9].*traffic=[1-9]'; }
netns_poll 30 reports || die "no peer-link and traffic reports from the member within 30 s"
ctl 7104 'state 1001' | tr ' ' '\n' | grep -E '^(links|traffic|conflict|last_links)=' | sed 's/^/    /'
ctl 7104 stats | sed 's/^/    report service: /'

say "the operator turns on the network's DNS: names resolve on the member, nothing leaks"
# The lab's upstream DNS server (dnsmasq) answers one public-looking name, on the member's
# own DNS server address and on another one.
netns_start vendor upstream dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
    --bind-interfaces --listen-address=10.77.0.2,10.77.0.53 --pid-file= --user=root --log-queries \
    --log-facility=- --address=/www.example.lab/10.123.0.9
netns_wait_port vendor 53 udp 10 || die "the lab's DNS server did not start"
echo "    before: dig @10.77.0.53 www.example.lab from the member: $(netns_exec member dig +short +time=2 +tries=1 @10.77.0.53 www.example.lab)"
write_config 1300 1 1
netns_wait_log member "nftables network filtering installation completed" 30 || die "the core did not turn DNS on"
grep -m1 '^dns: ' "$(netns_log member)" | sed 's/^/    zarvocli: /'
grep -m1 'add binding domain' "$(netns_log member)" | sed 's/^.*): /    core: /'
netns_poll 30 member_logged_in || die "the member is not logged in again"
echo "    member: getent hosts peer.corp.zv -> $(netns_exec member getent ahostsv4 peer.corp.zv | awk 'NR == 1 {print $1}')"
name_ping() { netns_exec member ping -n -c 1 -W 1 peer.corp.zv; }
netns_poll 20 name_ping || die "the member cannot ping the peer by name"
netns_exec member ping -n -c 3 -i 0.3 -W 2 peer.corp.zv | sed -n 's/^/    /; /bytes from\|packet loss/p'
relayed_name=$(netns_exec member getent ahostsv4 www.example.lab | awk 'NR == 1 {print $1}')
[[ $relayed_name == 10.123.0.9 ]] || die "www.example.lab did not resolve through the relay"
echo "    member: getent hosts www.example.lab -> $relayed_name (relayed to the lab's DNS server:" \
    "$(grep -c 'query\[A\] www.example.lab from 10.77.0.1' "$(netns_log upstream)") queries seen there)"
if out=$(netns_exec member dig +short +time=1 +tries=1 @10.77.0.53 www.example.lab 2>&1); then
    die "the member reached another DNS server while the service is on: $out"
fi
echo "    member: dig @10.77.0.53 www.example.lab is blocked: $(tail -n 1 <<<"$out")"

say "a router member (zvrouter) joins and announces the LAN behind it"
ROUTERKEY=de30de30de30de30de30de30de301003
cat >"$WORK/devices/$ROUTERKEY" <<TXT
[sdwan_global]
enabled = 1
userid = 1003
address = 10.66.0.4/16
tun_ifmtu = 1400
encrypt = 2
[sdwan_group]
groupid = 7
[server]
forward_hosts_ext = $pop_addr
forward_ports_ext = 7000
p2pcatd_host = 10.77.0.2
p2pcatd_port = 9000
report_host = 10.77.0.2
report_port = 7200
[sdwan_subnet_extend]
ipmask = 10.200.0.0/24
TXT
printf 'DEMO0003%s\n' "$ROUTERKEY" >"$WORK/router.key"
chmod 600 "$WORK/router.key"
# A host on the router's LAN: a web site and a TCP echo service.
mkdir -p "$WORK/lanwww"
echo "hello from a host on the LAN behind the router" >"$WORK/lanwww/index.txt"
netns_start lan lanweb python3 -m http.server 80 --bind 10.200.0.2 --directory "$WORK/lanwww"
netns_start lan lanecho python3 "$PROBE" tcp-serve 8081 900
netns_wait_port lan 80 tcp 10 || die "the LAN web site did not start"
netns_wait_port lan 8081 tcp 10 || die "the LAN echo service did not start"
netns_start router router "$ROUTER" --key-file "$WORK/router.key" --center 10.77.0.2 --port 8001 \
    --adapter "$TUN" --report 1
router_logged_in() { grep -q '^event 1$' "$(netns_log router)"; }
netns_poll 30 router_logged_in || die "the router did not log in within 30 s"
grep -m1 "router edition" "$(netns_log router)" | sed 's/^/    router: /'
lan_route() { [[ -n $(ip -n "$(netns_name member)" route show 10.200.0.0/24) ]]; }
netns_poll 30 lan_route || die "the member did not learn the route to the router's LAN"
echo "    the member's route to the LAN (learned from the router's route cache):"
ip -n "$(netns_name member)" route show 10.200.0.0/24 | sed 's/^/      /'

say "the member opens TCP to a host on the router's LAN, relayed by the POP"
lan_ping() { netns_exec member ping -n -c 1 -W 1 10.200.0.2; }
netns_poll 20 lan_ping || die "the member does not reach the LAN host"
relayed() {  # relayed UID: packets the POP in use relayed from and to that member
    local in out
    in=$(ctl "$used" "state $1" | tr ' ' '\n' | sed -n 's/^relayed_in=//p')
    out=$(ctl "$used" "state $1" | tr ' ' '\n' | sed -n 's/^relayed_out=//p')
    echo $((${in:-0} + ${out:-0}))
}
r_before=$(relayed 1003)
echo "    curl http://10.200.0.2/index.txt from the member:"
netns_exec member curl -sS --noproxy '*' --max-time 10 http://10.200.0.2/index.txt | sed 's/^/      /'
[[ ${PIPESTATUS[0]} -eq 0 ]] || die "the member could not fetch the page on the LAN"
netns_exec member python3 "$PROBE" tcp 10.200.0.2 8081 200000 10 || die "TCP echo with the LAN host failed"
echo "    TCP echo of 200000 bytes with 10.200.0.2:8081: identical"
grep -m1 "accepted" "$(netns_log lanecho)" | sed 's/^/    the LAN host /'
echo "    the POP relayed for the router: $r_before -> $(relayed 1003) packets"

say "client members refuse each other's TCP (clients accept no inbound connections); ping passes"
mkdir -p "$WORK/memberwww"
echo "a page on the member" >"$WORK/memberwww/index.txt"
netns_start member memberweb python3 -m http.server 8000 --bind 10.66.0.2 --directory "$WORK/memberwww"
netns_wait_port member 8000 tcp 10 || die "the member's web site did not start"
netns_exec member curl -sS --noproxy '*' --max-time 5 http://10.66.0.2:8000/index.txt | sed 's/^/    on the member itself: /'
netns_exec peer ping -n -c 2 -i 0.3 -W 2 10.66.0.2 | sed -n 's/^/    peer: /; /packet loss/p'
if out=$(netns_exec peer curl -sS --noproxy '*' --max-time 4 http://10.66.0.2:8000/index.txt 2>&1); then
    die "the peer opened TCP to the member: $out"
fi
echo "    peer: curl http://10.66.0.2:8000/ refused as expected: $out"

if ((direct)); then
    say "direct path: the rendezvous server pairs the member and the router through their NATs"
    # The second member signs off first: the POP's counters are per member, and the
    # forward checks it sends to the router would show up in the router's.
    netns_stop peer
    echo "    (the second member signed off; the POP now relays for the member and the router only)"
    ctl 7103 "silent 0" >/dev/null
    connected() { grep -q "connect success to $2" "$(netns_log "$1")"; }
    if ! { netns_poll 45 connected member 10.79.0.1 && netns_poll 10 connected router 10.77.0.1; }; then
        die "no direct path between the member and the router within 55 s"
    fi
    grep -m1 "connect success to 10.79.0.1" "$(netns_log member)" | sed 's/^.*P2PCAT/    member: P2PCAT/'
    grep -m1 "connect success to 10.77.0.1" "$(netns_log router)" | sed 's/^.*P2PCAT/    router: P2PCAT/'
    ctl 7103 "pair 1001 1003" | tr ' ' '\n' | grep -E '^(pair|announcements|same_lan)=' | tr '\n' ' ' |
        sed 's/^/    rendezvous: /; s/$/\n/'
    netns_poll 10 lan_ping || die "the member does not reach the LAN host on the direct path"
    m_before=$(relayed 1001) r_before=$(relayed 1003)
    netns_exec member ping -n -c 10 -i 0.2 -W 2 10.200.0.2 | sed -n 's/^/    /; /packet loss/p'
    netns_exec member curl -sS --noproxy '*' --max-time 10 http://10.200.0.2/index.txt | sed 's/^/    curl: /'
    netns_exec member python3 "$PROBE" tcp 10.200.0.2 8081 200000 10 || die "TCP echo on the direct path failed"
    echo "    TCP echo of 200000 bytes on the direct path: identical"
    m_after=$(relayed 1001) r_after=$(relayed 1003)
    echo "    the POP relayed for the member: $m_before -> $m_after, for the router: $r_before -> $r_after"
    [[ $m_after -eq $m_before && $r_after -eq $r_before ]] || die "the traffic still went through the POP"
    echo "    (unchanged: the traffic bypassed the POP)"
fi

say "the POP in use stops answering: the member moves to the other one"
netns_poll 30 member_logged_in || die "the member is not logged in to a POP"
used=$(member_pop)
other=7101
[[ $used == 7101 ]] && other=7102
# Earlier pushes logged the member out and in again: count from here.
logins=$(count_event 1)
ctl "$used" "silent 1" >/dev/null
keep_timeout() { grep -q 'logout by Keepalive timeout' "$(netns_log member)"; }
on_other() { ctl "$other" 'state 1001' | grep -q 'logged_in=1'; }
netns_poll 60 keep_timeout || die "the member did not notice the silent POP within 60 s"
grep -m1 'logout by Keepalive timeout' "$(netns_log member)" | sed 's/^/    /'
netns_poll 60 at_least 1 $((logins + 1)) || die "no new login within 60 s"
netns_poll 30 on_other || die "the member did not move to the other POP"
ctl "$other" 'state 1001' | cut -d' ' -f1-4 | sed "s/^/    the other POP (port $other): /"

say "clean stop (SIGTERM): logout, adapter and routes removed"
pid=$(cat "$(netns_log member).pid")
kill -TERM "$pid"
netns_poll 10 bash -c "! kill -0 $pid 2>/dev/null" || die "the member did not stop"
if ip -n "$(netns_name member)" link show "$TUN" >/dev/null 2>&1; then die "adapter left behind"; fi
echo "    adapter gone; the member's resolver file is as it was: $(cmp -s "$ETC_MEMBER/resolv.conf" "$WORK/member-resolv.conf" && echo yes || echo NO)"
cmp -s "$ETC_MEMBER/resolv.conf" "$WORK/member-resolv.conf" || die "the member's resolver file was not restored"
echo "    dig @10.77.0.53 www.example.lab answers again: $(netns_exec member dig +short +time=2 +tries=1 @10.77.0.53 www.example.lab)"
echo "    events seen by the host:"
events

say "SaaS acceleration: a listed destination goes through the acceleration server, another directly"
# Two destinations on the vendor side (standing for the internet): one in the acceleration
# list pushed by the center, one not. The acceleration engine runs in the member's namespace
# and diverts what leaves through its uplink eth0.
SAASKEY=de30de30de30de30de30de30de305001
cat >"$WORK/devices/$SAASKEY" <<TXT
[saas_global]
enabled = 1
userid = 5001
groupid = 77
address = 10.9.0.2/24
[server]
saas_host = 10.77.0.2
saas_port = 7300
[saas_udst_ip_extend]
string = 10.77.0.80/32
TXT
printf 'DEMOSAAS%s\n' "$SAASKEY" >"$WORK/saas.key"
chmod 600 "$WORK/saas.key"
netns_addr vendor eth0 10.77.0.80/24
netns_addr vendor eth0 10.77.0.81/24
mkdir -p "$WORK/saaswww"
head -c $((2 << 20)) /dev/urandom >"$WORK/saaswww/blob"
netns_start vendor saasweb python3 -u -m http.server 8090 --bind 0.0.0.0 --directory "$WORK/saaswww"
netns_wait_port vendor 8090 tcp 10 || die "the destinations' web server did not start"
netns_start member saas "$CLI" --saas "$WORK/saas.key" --center 10.77.0.2 --port 8001 \
    --saas-direct "$ROOT/core/os/linux/divert/direct-ipv4.txt" --report 1
netns_wait_log saas '^saas event 5: 1$' 30 || die "the acceleration engine did not log in within 30 s"
netns_wait_log saas 'divert: INFO load custom data' 10 || die "the acceleration lists were not loaded"
grep -m1 '^zarvocli: acceleration on uplink' "$(netns_log saas)" | sed 's/^/    /'
grep -E '^(saas event 5: 1|divert: INFO (load custom|divert capture: table))' "$(netns_log saas)" | sed 's/^/    /'
ctl 7105 'member 5001' | cut -d' ' -f1-4 | sed 's/^/    the acceleration server: /'
carried() { ctl 7105 stats | tr ' ' '\n' | sed -n 's/^from_tun_bytes=//p'; }
saas_fetch() {  # saas_fetch ADDRESS: downloads the 2 MiB file, says who the server saw and what it carried
    local before after
    before=$(carried)
    netns_exec member curl -sS --noproxy '*' --max-time 30 -o "$WORK/saas-got" "http://$1:8090/blob" ||
        die "the download from $1 failed"
    after=$(carried)
    cmp -s "$WORK/saas-got" "$WORK/saaswww/blob" || die "the download from $1 differs"
    echo "    curl http://$1:8090/blob: 2 MiB, identical; the destination saw the client" \
        "$(awk '/"GET /{print $1}' "$(netns_log saasweb)" | tail -n 1); the acceleration server carried" \
        "$((after - before)) bytes"
}
saas_fetch 10.77.0.80
saas_fetch 10.77.0.81
echo "    (10.77.0.80 is listed: through the acceleration server, whose TUN address pool 10.9.0.0/24"
echo "     the engine's address 10.9.0.2 belongs to; 10.77.0.81 is not: directly through the NAT)"
pid=$(cat "$(netns_log saas).pid")
kill -TERM "$pid"
netns_poll 10 bash -c "! kill -0 $pid 2>/dev/null" || die "the acceleration engine did not stop"
grep -m1 '^divert counters:' "$(netns_log saas)" | sed 's/^/    /'
if netns_exec member nft list tables | grep -q zarvo_divert; then die "the diversion's table was left behind"; fi
echo "    stopped: the diversion's nftables table is gone"
say "demo finished: logs kept in $WORK"
