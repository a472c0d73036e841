# shellcheck shell=bash
# netns-lib.sh: network-namespace helpers for the end-to-end tests and the demo.
#
# Source it, then call netns_init once; it registers netns_cleanup for EXIT, INT and
# TERM, so every namespace, link and process made through these helpers is removed even
# when the script fails or is interrupted. Names carry a per-run prefix, so runs can
# overlap without meeting each other. Each script that uses this library draws its
# topology at its top.
#
#   netns_init [tag]                   per-run prefix "zv<tag>-<pid>", log folder, traps
#   netns_add NAME                     namespace "<prefix>-NAME" with loopback up
#   netns_name NAME                    prints the full namespace name
#   netns_exec NAME CMD...             runs CMD inside NAME
#   netns_link NS1 IF1 NS2 IF2 [MTU]   veth pair IF1 (in NS1) <-> IF2 (in NS2), both up
#   netns_addr NAME IF CIDR            address on an interface
#   netns_route NAME DST VIA           route (DST may be "default")
#   netns_nat NAME OUT_IF              router: forwarding on, masquerade (nftables) out of OUT_IF
#   netns_start NAME LOG CMD...        CMD in the background inside NAME, output in LOG.log
#   netns_stop LOG                     ends that process (TERM, then KILL after 3 s)
#   netns_log LOG                      path of the log file
#   netns_poll TIMEOUT CMD...          runs CMD every 0.1 s until it succeeds (status 1 on time-out)
#   netns_wait_log LOG REGEX [TIMEOUT] until the log has a matching line
#   netns_wait_port NAME PORT [tcp|udp] [TIMEOUT]   until something listens on PORT in NAME
#   netns_cleanup                      ends every process, deletes every namespace and link made
#   netns_check_clean                  status 0 when nothing made by this run is left
#   check "WHAT" CMD...                test step: prints "ok   - WHAT" or "FAIL - WHAT" and
#                                      counts failures in $failures
#
# Variables: NETNS_PREFIX (set by netns_init), NETNS_LOGDIR (kept after cleanup; set it
# before netns_init to choose the folder).
#
# Notes: call netns_add, netns_start and netns_init in the script's own shell, not in
# $(...) or a pipe, or what they record is lost with the subshell. A script that sets
# its own EXIT trap after netns_init must call netns_cleanup from it. Interface names
# are at most 15 characters. Every name lives inside this run's namespaces only.

NETNS_PREFIX=""
NETNS_LOGDIR=${NETNS_LOGDIR:-}
_NETNS_LIST=()     # full namespace names made by this run
_NETNS_PIDS=()     # "LOG:PID" of processes started by this run
_NETNS_CLEANED=0

_netns_err() { echo "netns: $*" >&2; }

failures=${failures:-0}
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

netns_init() {
    local tag=${1:-}
    NETNS_PREFIX="zv${tag}-$$-${RANDOM}"
    if [[ -z $NETNS_LOGDIR ]]; then
        NETNS_LOGDIR=$(mktemp -d "/tmp/${NETNS_PREFIX}.XXXX") || return 1
    fi
    mkdir -p "$NETNS_LOGDIR" || return 1
    _NETNS_LIST=()
    _NETNS_PIDS=()
    _NETNS_CLEANED=0
    trap 'netns_cleanup' EXIT
    trap 'netns_cleanup; exit 130' INT
    trap 'netns_cleanup; exit 143' TERM
}

# True when this machine can run namespace tests (root, ip netns, nft).
netns_supported() {
    [[ $(id -u) -eq 0 ]] || { echo "needs root"; return 1; }
    command -v ip >/dev/null || { echo "needs iproute2"; return 1; }
    command -v nft >/dev/null || { echo "needs nftables"; return 1; }
    return 0
}

netns_name() { echo "${NETNS_PREFIX}-$1"; }

netns_add() {
    local ns
    ns=$(netns_name "$1")
    ip netns add "$ns" || { _netns_err "cannot create namespace $ns"; return 1; }
    _NETNS_LIST+=("$ns")
    ip -n "$ns" link set lo up
}

netns_exec() {
    local ns
    ns=$(netns_name "$1")
    shift
    ip netns exec "$ns" "$@"
}

# The pair is created with both ends already inside their namespaces: the names never
# appear in the host namespace, so they cannot clash with another run's.
netns_link() {
    local ns1 ns2 mtu=${5:-}
    ns1=$(netns_name "$1")
    ns2=$(netns_name "$3")
    ip -n "$ns1" link add "$2" type veth peer name "$4" netns "$ns2" ||
        { _netns_err "cannot link $ns1/$2 <-> $ns2/$4"; return 1; }
    if [[ -n $mtu ]]; then
        ip -n "$ns1" link set "$2" mtu "$mtu"
        ip -n "$ns2" link set "$4" mtu "$mtu"
    fi
    ip -n "$ns1" link set "$2" up && ip -n "$ns2" link set "$4" up
}

netns_addr() { ip -n "$(netns_name "$1")" addr add "$3" dev "$2"; }

netns_route() { ip -n "$(netns_name "$1")" route add "$2" via "$3"; }

netns_nat() {
    local ns
    ns=$(netns_name "$1")
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1 || return 1
    ip netns exec "$ns" nft -f - <<EOF || { _netns_err "cannot install NAT in $ns"; return 1; }
table ip zvnat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "$2" masquerade
    }
}
EOF
}

netns_log() { echo "$NETNS_LOGDIR/$1.log"; }

# The process becomes the leader of its own process group (setsid without fork keeps
# the PID), so stopping it also stops whatever it started.
netns_start() {
    local ns log
    ns=$(netns_name "$1")
    log=$(netns_log "$2")
    shift 2
    ip netns exec "$ns" setsid "$@" >"$log" 2>&1 </dev/null &
    local pid=$!
    _NETNS_PIDS+=("$(basename "$log" .log):$pid")
    echo "$pid" >"$log.pid"
}

_netns_pid_of() {
    local e
    for e in "${_NETNS_PIDS[@]}"; do
        [[ ${e%%:*} == "$1" ]] && { echo "${e##*:}"; return 0; }
    done
    return 1
}

_netns_kill() {
    local pid=$1 i
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 30; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
    return 0
}

netns_stop() {
    local pid
    pid=$(_netns_pid_of "$1") || { _netns_err "no process named $1"; return 1; }
    _netns_kill "$pid"
}

netns_poll() {
    local timeout=$1 end
    shift
    end=$((SECONDS + timeout))
    while ! "$@" >/dev/null 2>&1; do
        ((SECONDS >= end)) && return 1
        sleep 0.1
    done
}

_netns_log_has() { grep -Eq -- "$2" "$(netns_log "$1")"; }

netns_wait_log() {
    netns_poll "${3:-10}" _netns_log_has "$1" "$2" ||
        { _netns_err "no line matching '$2' in $(netns_log "$1") within ${3:-10} s"; return 1; }
}

_netns_listening() {
    local flag=-Hltn
    [[ $3 == udp ]] && flag=-Hlun
    [[ -n $(ip netns exec "$(netns_name "$1")" ss "$flag" "sport = :$2") ]]
}

netns_wait_port() {
    local proto=${3:-tcp}
    netns_poll "${4:-10}" _netns_listening "$1" "$2" "$proto" ||
        { _netns_err "nothing listens on $proto port $2 in $(netns_name "$1") within ${4:-10} s"; return 1; }
}

# Safe to call more than once. Processes first (they may hold the namespaces), then
# anything still running inside our namespaces, then the namespaces, which take their
# links, addresses, routes and nftables tables with them.
netns_cleanup() {
    [[ $_NETNS_CLEANED -eq 1 || -z $NETNS_PREFIX ]] && return 0
    _NETNS_CLEANED=1
    local e ns pid
    for e in "${_NETNS_PIDS[@]}"; do
        _netns_kill "${e##*:}"
    done
    for ns in "${_NETNS_LIST[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null
        done
    done
    for ns in "${_NETNS_LIST[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
    return 0
}

netns_check_clean() {
    local left=0 e ns
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
        if [[ -n $NETNS_PREFIX && $ns == "$NETNS_PREFIX"-* ]]; then
            _netns_err "namespace left behind: $ns"
            left=1
        fi
    done
    for e in "${_NETNS_PIDS[@]}"; do
        if kill -0 "${e##*:}" 2>/dev/null; then
            _netns_err "process left behind: ${e%%:*} (pid ${e##*:})"
            left=1
        fi
    done
    if ip -o link show 2>/dev/null | grep -q -- "$NETNS_PREFIX"; then
        _netns_err "link left behind in the host namespace"
        left=1
    fi
    return $left
}
