#!/usr/bin/env bash
# start-resolved.sh: runs a real systemd-resolved inside a network namespace, on a private
# system bus, without installing it and without touching the machine's files.
#
#   start-resolved.sh NS DIR      start; prints the bus address (unix:path=DIR/bus)
#   start-resolved.sh --stop DIR  stop what a start with this DIR started
#
# NS is an existing network namespace (ip netns); DIR a folder of the caller's (created
# when missing) that receives the bus socket, the logs (dbus.log, resolved.log) and the
# process group id. Give programs the printed address as DBUS_SYSTEM_BUS_ADDRESS and run
# them inside NS to talk to this resolved about NS's links.
#
# How: "ip netns exec NS" and then a private mount namespace (unshare --mount) in which
#   - /etc/passwd and /etc/group are copies with the user systemd-resolve added when the
#     machine has none (resolved drops its privileges to that user; dbus-daemon must know
#     it too, so both run in here),
#   - /run/systemd and /run/dbus are empty tmpfs, with /run/systemd/resolve owned by that
#     user and DIR/bus bind-mounted on /run/dbus/system_bus_socket,
#   - /etc/systemd holds only a resolved.conf that turns LLMNR and multicast DNS off,
# and dbus-daemon (everything allowed) plus systemd-resolved started in it. Both are in
# one process group, which --stop ends.
#
# resolved comes from, in this order: ZV_RESOLVED_BIN; /lib/systemd/systemd-resolved when
# the package is installed; the package extracted under ZV_RESOLVED_CACHE (default
# /var/cache/zarvo-tests/systemd-resolved), which is fetched with "apt-get download" and
# unpacked with "dpkg-deb -x" when missing (the package is never installed: installing it
# takes over the machine's /etc/resolv.conf).
#
# Exit: 0 started, 1 failed, 77 cannot run here (not root, no namespace tools, no
# dbus-daemon, no resolved binary or one that does not load).
set -u

die() { echo "start-resolved: $*" >&2; exit 1; }
skip() { echo "start-resolved: $*" >&2; exit 77; }

stop() {
    local dir=$1 pg i
    [[ -f $dir/pgid ]] || return 0
    pg=$(<"$dir/pgid")
    [[ $pg =~ ^[0-9]+$ ]] || return 0
    kill -TERM -- "-$pg" 2>/dev/null
    for ((i = 0; i < 30; i++)); do
        kill -0 -- "-$pg" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$pg" 2>/dev/null
    rm -f "$dir/pgid"
    return 0
}

if [[ ${1:-} == --stop ]]; then
    [[ $# -eq 2 ]] || die "usage: start-resolved.sh --stop DIR"
    stop "$2"
    exit 0
fi
[[ $# -eq 2 ]] || die "usage: start-resolved.sh NS DIR | --stop DIR"
ns=$1
dir=$2

[[ $(id -u) -eq 0 ]] || skip "needs root"
for t in ip unshare setsid dbus-daemon busctl; do
    command -v "$t" >/dev/null || skip "needs $t"
done
ip netns list 2>/dev/null | awk '{print $1}' | grep -qx -- "$ns" || die "no network namespace $ns"
mkdir -p "$dir" || die "cannot create $dir"
dir=$(cd "$dir" && pwd)

# --- the binary ---------------------------------------------------------------------
bin=${ZV_RESOLVED_BIN:-}
if [[ -z $bin && -x /lib/systemd/systemd-resolved ]]; then
    bin=/lib/systemd/systemd-resolved
fi
if [[ -z $bin ]]; then
    cache=${ZV_RESOLVED_CACHE:-/var/cache/zarvo-tests/systemd-resolved}
    bin=$cache/root/lib/systemd/systemd-resolved
    if [[ ! -x $bin ]]; then
        command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
            skip "no systemd-resolved and no apt-get/dpkg-deb to fetch it"
        mkdir -p "$cache" || skip "cannot create $cache"
        # Tests run side by side: one fetches, the others wait for it.
        exec 9>"$cache/lock"
        flock -w 180 9 || skip "cannot lock $cache"
        if [[ ! -x $bin ]]; then
            (cd "$cache" && rm -f ./*.deb && timeout 120 apt-get download -q systemd-resolved >"$cache/fetch.log" 2>&1) ||
                skip "cannot download the systemd-resolved package (see $cache/fetch.log)"
            # Unpacked aside and moved in whole: a test that finds the binary finds all of it.
            rm -rf "$cache/root" "$cache/root.new"
            dpkg-deb -x "$cache"/systemd-resolved_*.deb "$cache/root.new" && mv "$cache/root.new" "$cache/root" ||
                skip "cannot unpack the package"
        fi
        exec 9>&-
    fi
fi
[[ -x $bin ]] || skip "no systemd-resolved binary at $bin"
# The package must match the machine's systemd (its private library).
if ldd "$bin" 2>/dev/null | grep -q "not found"; then
    skip "$bin does not load here: $(ldd "$bin" | grep 'not found' | head -1)"
fi

# --- the user -------------------------------------------------------------------------
user_line=$(getent passwd systemd-resolve)
if [[ -n $user_line ]]; then
    uid=$(cut -d: -f3 <<<"$user_line")
    gid=$(cut -d: -f4 <<<"$user_line")
    cp /etc/passwd "$dir/passwd" && cp /etc/group "$dir/group" || die "cannot copy the user files"
else
    # A system id free in both files, only in this mount namespace's copies.
    uid=""
    for ((i = 999; i > 100; i--)); do
        if ! getent passwd "$i" >/dev/null && ! getent group "$i" >/dev/null; then
            uid=$i
            break
        fi
    done
    [[ -n $uid ]] || die "no free system id for systemd-resolve"
    gid=$uid
    { cat /etc/passwd; echo "systemd-resolve:x:$uid:$gid:systemd Resolver:/:/usr/sbin/nologin"; } >"$dir/passwd"
    { cat /etc/group; echo "systemd-resolve:x:$gid:"; } >"$dir/group"
fi

# --- configuration ------------------------------------------------------------------
sock=$dir/bus
rm -f "$sock"
cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
mkdir -p "$dir/etc-systemd"
cat >"$dir/etc-systemd/resolved.conf" <<EOF
[Resolve]
LLMNR=no
MulticastDNS=no
EOF

cat >"$dir/inner.sh" <<EOF
# Runs inside NS and the private mount namespace.
set -e
mount --bind "$dir/passwd" /etc/passwd
mount --bind "$dir/group" /etc/group
mount -t tmpfs -o mode=0755 tmpfs /run/systemd 2>/dev/null || { mkdir -p /run/systemd; mount -t tmpfs -o mode=0755 tmpfs /run/systemd; }
mkdir -p /run/systemd/resolve
chown $uid:$gid /run/systemd/resolve
mkdir -p /etc/systemd
mount --bind "$dir/etc-systemd" /etc/systemd
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
for i in \$(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
[ -S "$sock" ] || { echo "dbus-daemon did not start" >&2; exit 1; }
mkdir -p /run/dbus
mount -t tmpfs -o mode=0755 tmpfs /run/dbus
touch /run/dbus/system_bus_socket
mount --bind "$sock" /run/dbus/system_bus_socket
# resolved finds the bus at the standard path: DIR may not be open to its user.
unset DBUS_SYSTEM_BUS_ADDRESS
export SYSTEMD_LOG_TARGET=console SYSTEMD_LOG_LEVEL=\${SYSTEMD_LOG_LEVEL:-info}
"$bin" >"$dir/resolved.log" 2>&1 &
wait
EOF

# One process group for everything started in there (setsid keeps the PID of bash).
stop "$dir"
setsid bash -c 'echo $$ >"$1/pgid"; exec ip netns exec "$2" unshare --mount --propagation private bash "$1/inner.sh"' \
    _ "$dir" "$ns" >"$dir/start.log" 2>&1 </dev/null &

owned() {
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$sock" busctl --system call org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus NameHasOwner s org.freedesktop.resolve1 2>/dev/null | grep -q "b true"
}
for ((i = 0; i < 100; i++)); do
    owned && break
    sleep 0.1
done
if ! owned; then
    echo "start-resolved: resolved did not take its bus name within 10 s" >&2
    tail -n 5 "$dir/start.log" "$dir/dbus.log" "$dir/resolved.log" >&2 2>/dev/null
    stop "$dir"
    exit 1
fi
echo "unix:path=$sock"
