#!/usr/bin/env bash
# End-to-end test of the SD-WAN session in network namespaces: the tunnel core (zarvocli)
# with the lab center and two lab POPs (one zvlab process).
#
#   ns "cli"                                   ns "srv"
#   +---------------------------+   veth       +-------------------------------------------+
#   | zarvocli                  | eth0   eth0  | zvlab                                      |
#   |  TUN zvtun0 10.66.0.2/16  |--------------|  [center]   10.77.0.2:8001                 |
#   |  mtu 1400                 | 10.77.0.1/24 |  [pop pop1] 10.77.0.2:7000 (+2 queue ports)|
#   +---------------------------+              |  [pop pop2] 10.77.0.3:7000                 |
#                                              |  control ports on 127.0.0.1 (srv only)     |
#                                              +-------------------------------------------+
#
# Cases: the adapter comes up with the configured address and MTU and its route; login to
# pop1 (event 1; pop2 is silent during the selection); 30 % reply loss for 24 s does not
# flap the session; pop1 stops answering and the client moves to pop2 (event 1 again); pop2
# orders the client off (event 10, exit status 4, adapter gone); a second run ends with
# SIGTERM: logout reaches the POP and no address, route or device is left.
#
# Usage: session_e2e.sh NETNS_LIB ZVLAB ZARVOCLI      Exit: 0 pass, 1 fail, 77 skipped
set -u
LIB=${1:?usage: $0 netns-lib.sh zvlab zarvocli}
ZVLAB=${2:?usage: $0 netns-lib.sh zvlab zarvocli}
CLI=${3:?usage: $0 netns-lib.sh zvlab zarvocli}
# shellcheck source=../../../scripts/netns-lib.sh
source "$LIB"

if ! why=$(netns_supported); then
    echo "SKIP: session e2e $why"
    exit 77
fi
if [[ ! -c /dev/net/tun ]]; then
    echo "SKIP: session e2e needs /dev/net/tun"
    exit 77
fi

netns_init ses
WORK=$NETNS_LOGDIR
failures=0
fatal() {
    echo "FAIL - $*"
    echo "---- logs in $WORK"
    tail -n 30 "$WORK"/*.log
    exit 1
}

KEY=5e55105e55105e55105e55105e551001
CTL1=7101
CTL2=7102
TUN=zvtun0

netns_add cli || fatal "namespace cli"
netns_add srv || fatal "namespace srv"
netns_link cli eth0 srv eth0 || fatal "veth link"
netns_addr cli eth0 10.77.0.1/24
netns_addr srv eth0 10.77.0.2/24
netns_addr srv eth0 10.77.0.3/24

mkdir -p "$WORK/devices"
cat >"$WORK/devices/$KEY" <<EOF
[sdwan_global]
enabled = 1
userid = 1001
address = 10.66.0.2/16
tun_ifmtu = 1400
pretend = 2
[sdwan_group]
groupid = 7
[server]
forward_hosts_ext = 10.77.0.2,10.77.0.3
forward_ports_ext = 7000,7000
p2pcatd_host = 10.77.0.2
p2pcatd_port = 9
report_host = 10.77.0.2
report_port = 9
[sdwan_forward_dns]
address = 10.66.0.1@53
EOF
printf 'DEVICE01%s\n' "$KEY" >"$WORK/device.key"

cat >"$WORK/lab.ini" <<EOF
[center]
bind = 10.77.0.2
port = 8001
dir = $WORK/devices
[pop pop1]
bind = 10.77.0.2
port = 7000
queues = 2
control = $CTL1
seed = 7
[pop pop2]
bind = 10.77.0.3
port = 7000
control = $CTL2
silent = 1
EOF

# ctl PORT COMMAND: one command on a POP's control port (inside srv), prints the reply.
ctl() {
    netns_exec srv bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf '%s\n' '$2' >&3 && cat <&3"
}
# field PORT UID NAME: one value of a client's state line.
field() { ctl "$1" "state $2" | tr ' ' '\n' | sed -n "s/^$3=//p"; }
count_event() { grep -c "^event $2\$" "$(netns_log "$1")"; }
has_event_count() { [[ $(count_event "$1" "$2") -ge $3 ]]; }
same_event_count() { [[ $(count_event "$1" "$2") -eq $3 ]]; }
cli_has() { ip -n "$(netns_name cli)" "$@"; }
no_trace() {  # nothing of the tunnel left in the client namespace
    ! ip -n "$(netns_name cli)" link show "$TUN" >/dev/null 2>&1 &&
        ! ip -n "$(netns_name cli)" -o addr | grep -q "10\.66\." &&
        ! ip -n "$(netns_name cli)" route | grep -q "10\.66\."
}

netns_start srv lab "$ZVLAB" "$WORK/lab.ini"
netns_wait_log lab "zvlab ready" 10 || fatal "zvlab did not start"

start_cli() {  # start_cli LOGNAME
    netns_start cli "$1" "$CLI" --key-file "$WORK/device.key" --center 10.77.0.2 --port 8001 --adapter "$TUN" \
        --report 1
}

# --- 1. adapter, login to pop1, routes --------------------------------------------------------
start_cli cli1
CLI1=$(cat "$(netns_log cli1).pid")
netns_poll 20 has_event_count cli1 1 1 || fatal "no login (event 1) within 20 s"
check "login to pop1 (event 1)" [ "$(field $CTL1 1001 logged_in)" = 1 ]
check "login carries the disguise mode" [ "$(field $CTL1 1001 pretend)" = 2 ]
check "pop2 was not chosen while silent" [ "$(ctl $CTL2 'state 1001' | grep -c 'logged_in=1')" = 0 ]
check "adapter has the configured address" bash -c "ip -n $(netns_name cli) -o addr show dev $TUN | grep -q 'inet 10.66.0.2/16'"
check "adapter has the configured MTU" bash -c "ip -n $(netns_name cli) link show $TUN | grep -q 'mtu 1400'"
check "route of the virtual network through the adapter" \
    bash -c "ip -n $(netns_name cli) route | grep -q '^10.66.0.0/16 dev $TUN'"
ctl $CTL2 "silent 0" >/dev/null

# --- 2. 30 % reply loss: no flapping -----------------------------------------------------------
ka0=$(field $CTL1 1001 keepalives)
ctl $CTL1 "loss 30" >/dev/null
sleep 24
ka1=$(field $CTL1 1001 keepalives)
check "keepalives keep flowing under loss ($ka0 -> $ka1)" [ "$((ka1 - ka0))" -ge 6 ]
check "some replies were dropped" [ "$(field $CTL1 1001 dropped)" -ge 1 ]
check "no second login under 30 % loss" same_event_count cli1 1 1
check "no logout under 30 % loss" same_event_count cli1 2 0
check "still logged in to pop1" [ "$(field $CTL1 1001 logged_in)" = 1 ]
ctl $CTL1 "loss 0" >/dev/null

# --- 3. pop1 stops answering: the client moves to pop2 -------------------------------------------
ctl $CTL1 "silent 1" >/dev/null
netns_poll 60 has_event_count cli1 1 2 || fatal "no move to pop2 within 60 s"
check "logged in to pop2" [ "$(field $CTL2 1001 logged_in)" = 1 ]
check "degraded state logged" grep -q "logout by Keepalive timeout or poor forward network" "$(netns_log cli1)"

# --- 4. forced logoff from pop2 ---------------------------------------------------------------
check "pop2 orders the client off" [ "$(ctl $CTL2 'logoff 1001')" = ok ]
netns_poll 10 bash -c "! kill -0 $CLI1 2>/dev/null" || fatal "client did not end after the forced logoff"
wait "$CLI1"
rc=$?
check "forced logoff ends the client with status 4 (got $rc)" [ "$rc" = 4 ]
check "event 10 reported" grep -q "^event 10" "$(netns_log cli1)"
check "forced logoff leaves no address, route or device" no_trace

# --- 5. SIGTERM: logout reaches the POP, nothing left behind -----------------------------------
ctl $CTL1 "silent 0" >/dev/null
lo1=$(field $CTL1 1001 logouts)
lo2=$(field $CTL2 1001 logouts)
start_cli cli2
CLI2=$(cat "$(netns_log cli2).pid")
netns_poll 20 has_event_count cli2 1 1 || fatal "second run: no login within 20 s"
check "second run has its adapter" cli_has link show "$TUN"
kill -TERM "$CLI2"
wait "$CLI2"
rc=$?
check "SIGTERM ends the client with status 0 (got $rc)" [ "$rc" = 0 ]
check "logout event on exit" grep -q "^event 2" "$(netns_log cli2)"
sleep 0.5
check "a POP received the logout" [ $(($(field $CTL1 1001 logouts) + $(field $CTL2 1001 logouts))) -gt $((lo1 + lo2)) ]
check "exit leaves no address, route or device" no_trace

if ((failures)); then
    echo "---- logs in $WORK"
    tail -n 40 "$WORK"/*.log
    exit 1
fi
echo "all session e2e checks passed"
exit 0
