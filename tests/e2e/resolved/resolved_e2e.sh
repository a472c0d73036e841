#!/usr/bin/env bash
# End-to-end test of the host's DNS hand-off in a network namespace.
#
#   ns "r": veth pair zv0 <-> zv1 (zv0 stands for the tunnel adapter)
#           systemd-resolved + dbus-daemon on a private bus (start-resolved.sh)
#
# Cases, in order:
#   resolved  the hand-off sets zv0's link (servers 10.8.0.0 and 1.1.1.1, routing domain
#             "~.", default route on); resolved's own properties show exactly that, and
#             the core's question for the link's servers gets them back; after restore
#             the link has no servers and no domains again; a set on the loopback link,
#             which resolved refuses, fails with its reason
#   file      without resolved (the bus address points at nothing), the resolver file
#             that "ip netns exec" bind-mounts over /etc/resolv.conf is rewritten in place
#             and comes back byte for byte; the machine's own /etc/resolv.conf is
#             compared before and after
# At the end no namespace or process made by the run is left.
#
# Usage: resolved_e2e.sh NETNS_LIB START_RESOLVED ZV_DNSHOST_TOOL
# Exit: 0 pass, 1 fail, 77 skipped (no root, namespaces, dbus-daemon or resolved)
set -u
lib=$1
start=$2
tool=$3
# shellcheck source=/dev/null
source "$lib"

netns_supported >/dev/null || { echo "skip: $(netns_supported)"; exit 77; }
command -v busctl >/dev/null || { echo "skip: needs busctl"; exit 77; }

netns_init res
ns=$(netns_name r)
rdir=$NETNS_LOGDIR/resolved
host_sum=$(md5sum </etc/resolv.conf)
cleanup() {
    bash "$start" --stop "$rdir"
    [[ -n ${tool_pid:-} ]] && kill "$tool_pid" 2>/dev/null
    rm -rf "/etc/netns/$ns"
    netns_cleanup
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

netns_add r || exit 1
ip -n "$ns" link add zv0 type veth peer name zv1 && ip -n "$ns" link set zv0 up && ip -n "$ns" link set zv1 up ||
    { echo "FAIL - cannot make the veth pair"; exit 1; }

addr=$(bash "$start" "$ns" "$rdir")
rc=$?
if [[ $rc -eq 77 ]]; then
    echo "skip: systemd-resolved cannot run here"
    exit 77
fi
[[ $rc -eq 0 ]] || { echo "FAIL - start-resolved.sh (status $rc)"; exit 1; }
echo "resolved on $addr"
pgid=$(<"$rdir/pgid")

idx=$(ip netns exec "$ns" cat /sys/class/net/zv0/ifindex)
bus() { DBUS_SYSTEM_BUS_ADDRESS=$addr busctl --system "$@"; }
link=$(bus call org.freedesktop.resolve1 /org/freedesktop/resolve1 org.freedesktop.resolve1.Manager GetLink i "$idx" |
    awk '{print $2}' | tr -d '"')
prop() { bus get-property org.freedesktop.resolve1 "$link" org.freedesktop.resolve1.Link "$1"; }
equals() { [[ $1 == "$2" ]] || { echo "     got: $1" >&2; echo "  wanted: $2" >&2; return 1; }; }

# Holds a set until its standard input ends (file descriptor 3 here).
hold() {  # hold LOG ENV... -- ARGS...
    local log=$1
    shift
    rm -f "$NETNS_LOGDIR/hold.fifo"
    mkfifo "$NETNS_LOGDIR/hold.fifo"
    ip netns exec "$ns" env "$@" <"$NETNS_LOGDIR/hold.fifo" >"$log" 2>&1 &
    tool_pid=$!
    exec 3>"$NETNS_LOGDIR/hold.fifo"
}
release() {
    exec 3>&-
    wait "$tool_pid"
    local st=$?
    tool_pid=""
    return $st
}

# --- resolved ---------------------------------------------------------------------------
log=$NETNS_LOGDIR/hold-resolved.log
hold "$log" DBUS_SYSTEM_BUS_ADDRESS="$addr" "$tool" hold zv0 10.8.0.0 1.1.1.1
check "resolved: set done" netns_poll 10 grep -qx set "$log"
cat "$log"
check "resolved: the line names link, servers and routing" \
    grep -qx "dns: link zv0 (index $idx): servers 10.8.0.0, 1.1.1.1, routing domain ~., default route on (systemd-resolved)" "$log"
check "resolved: link DNS" equals "$(prop DNS)" "a(iay) 2 2 4 10 8 0 0 2 4 1 1 1 1"
check "resolved: link domains" equals "$(prop Domains)" 'a(sb) 1 "." true'
check "resolved: link default route" equals "$(prop DefaultRoute)" "b true"
check "resolved: the core reads the link's servers" \
    equals "$(ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="$addr" "$tool" servers "$idx" | tr '\n' ' ')" \
    "10.8.0.0 1.1.1.1 "
check "resolved: restore done" release
cat "$log"
check "resolved: the line says reverted" grep -qx "dns: link zv0 (index $idx) reverted (systemd-resolved)" "$log"
check "resolved: link DNS empty again" equals "$(prop DNS)" "a(iay) 0"
check "resolved: link domains empty again" equals "$(prop Domains)" "a(sb) 0"
# resolved refuses the loopback link: the set fails and says so.
log=$NETNS_LOGDIR/hold-lo.log
check "resolved: a refused link fails the set" bash -c \
    "ip netns exec '$ns' env DBUS_SYSTEM_BUS_ADDRESS='$addr' '$tool' hold lo 10.8.0.0 </dev/null >'$log' 2>&1; [[ \$? -eq 1 ]]"
cat "$log"
check "resolved: the refusal is printed" grep -q "^dns: link lo (index 1): SetLinkDNS failed: Link lo is loopback" "$log"
bash "$start" --stop "$rdir"
check "resolved: the tool sees resolved gone" bash -c \
    "ip netns exec '$ns' env DBUS_SYSTEM_BUS_ADDRESS='$addr' '$tool' servers '$idx'; [[ \$? -eq 3 ]]"

# --- resolver file ----------------------------------------------------------------------
mkdir -p "/etc/netns/$ns"
original=$(printf 'nameserver 192.0.2.53\nsearch e2e.example\n# %s' "$NETNS_PREFIX")
printf '%s' "$original" >"/etc/netns/$ns/resolv.conf"
cp "/etc/netns/$ns/resolv.conf" "$NETNS_LOGDIR/marker"
log=$NETNS_LOGDIR/hold-file.log
# The tool starts only when /etc/resolv.conf in its mount namespace is the namespace's
# file (the marker), so the machine's file is never the one written.
hold "$log" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$NETNS_LOGDIR/no-bus" ZV_STATE_DIR="$NETNS_LOGDIR/state" \
    sh -c 'cmp -s /etc/resolv.conf "$1" || { echo "not the namespace file"; exit 9; }; exec "$2" hold zv0 10.8.0.0' \
    _ "$NETNS_LOGDIR/marker" "$tool"
check "file: set done" netns_poll 10 grep -qx set "$log"
cat "$log"
check "file: the namespace's file points at the tunnel" equals "$(cat "/etc/netns/$ns/resolv.conf")" \
    "$(printf '# written by zarvo while its tunnel is up; the original is in %s\nnameserver 10.8.0.0' \
        "$NETNS_LOGDIR/state/resolv.conf.saved")"
check "file: restore done" release
check "file: the namespace's file is back byte for byte" cmp -s "/etc/netns/$ns/resolv.conf" "$NETNS_LOGDIR/marker"
check "file: no saved copy left" test ! -e "$NETNS_LOGDIR/state/resolv.conf.saved"
check "file: the machine's /etc/resolv.conf is untouched" equals "$(md5sum </etc/resolv.conf)" "$host_sum"

cleanup
check "nothing left behind" netns_check_clean
check "no resolved or bus daemon left" bash -c "! kill -0 -- -$pgid 2>/dev/null"
if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed; logs in $NETNS_LOGDIR"
    exit 1
fi
echo "all checks passed"
