#!/usr/bin/env bash
# Start-up of zarvowan as a whole program:
#   0. --help and --version answer without a display and without the instance lock; a bad --webhost
#      is refused before anything starts;
#   1. without a reachable engine service the client runs as the user and reports how to start the
#      service (no relaunch of itself); a second instance says "程序已经运行" and ends; the first one is
#      left running;
#   2. SIGTERM ends the first one in order (exit 0, program log closed with its exit line);
#   3. without a running keeper the client starts the keeper and ends, and the keeper starts the
#      client again (only when the keeper program was built; otherwise this phase is skipped).
# Everything runs in a private folder with its own settings; every process started here is ended
# by its id on exit.
# usage: startup_test.sh <zarvowan> [<zarvoprotect>]
set -u
client_src=$1
keeper_src=${2:-}

work=$(mktemp -d /tmp/zv-startup.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Waits up to ~10 s for a command to succeed.
poll() {
  for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
  return 1
}
has_file() { compgen -G "$1" >/dev/null; }

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=offscreen
# No engine service answers on this socket.
export ZV_CTL_SOCKET=$work/run/zarvod.sock ZV_KEEPER_SOCKET=$work/run/sdwan.sock ZV_KEEPER_NO_ELEVATE=1
mkdir -p "$work/bin" "$work/run" "$HOME"
chmod 700 "$work/run"
cp "$client_src" "$work/bin/zarvowan"
# No clock probe over the network in a test.
mkdir -p "$XDG_CONFIG_HOME/zarvo6"
printf '[setting]\ntimeurl=\n' >"$XDG_CONFIG_HOME/zarvo6/sdwan.ini"

# --- 0. first-run answers, without any display
nodisplay() { env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY "$@"; }
out=$(nodisplay timeout 30 "$work/bin/zarvowan" --help 2>&1)
rc=$?
[ "$rc" -eq 0 ] || fail "--help exit code $rc: $out"
for w in "--webhost URL" "--no-keeper" "--preview NAME|list" "--screenshot FILE" "--version" \
         ZV_WEBAPI_HOST ZV_WEBAPI_CAFILE ZV_CTL_SOCKET ZV_ENGINE_INPROC; do
  grep -qF -- "$w" <<<"$out" || fail "--help does not mention $w"
done
out=$(nodisplay timeout 30 "$work/bin/zarvowan" --webhost ftp://example.invalid 2>&1)
rc=$?
[ "$rc" -eq 2 ] || fail "a bad --webhost was not refused (exit $rc): $out"
grep -q "webhost" "$XDG_CONFIG_HOME/zarvo6/sdwan.ini" && fail "a bad --webhost was stored"
echo "ok: --help without a display, bad --webhost refused"

# --- 1. engine service hint, single instance; --webhost is stored and used
webhost=https://127.0.0.1:9
"$work/bin/zarvowan" --no-keeper --webhost "$webhost/" >"$work/first.out" 2>&1 &
first=$!
pids+=("$first")
poll has_file "$work/bin/log/sdwan-client/zv-sdwan-*.log" || { cat "$work/first.out"; fail "first instance did not open its log"; }
hint="the engine service does not answer on $work/run/zarvod.sock"
grep -qF "$hint" "$work/first.out" || { cat "$work/first.out"; fail "no engine service hint on stderr"; }
grep -F "$hint" "$work"/bin/log/sdwan-client/zv-sdwan-*.log | grep -qE "start it with: (systemctl start zarvod|pkexec .*zarvod --socket $work/run/zarvod.sock)$" ||
  fail "no engine service hint with the start command in the program log"
echo "ok: no engine service: the start hint is reported and the client runs as the user"
grep -qxF "webhost=$webhost" "$XDG_CONFIG_HOME/zarvo6/sdwan.ini" || fail "--webhost not stored in the settings"
poll grep -qF "web api host: $webhost" "$work"/bin/log/sdwan-client/zv-sdwan-*.log || fail "--webhost not applied"
echo "ok: --webhost stored and applied"
# --version answers while an instance holds the lock, without a display; no service: core unknown.
out=$(nodisplay timeout 30 "$work/bin/zarvowan" --version 2>&1)
rc=$?
[ "$rc" -eq 0 ] || fail "--version exit code $rc: $out"
grep -qE '^zarvowan [0-9]+\.[0-9]+\.[0-9]+$' <<<"$out" || fail "--version: no version line: $out"
grep -q '^core unknown' <<<"$out" || fail "--version: core version without a service: $out"
# With the engines in this process (when the core is built in) the core answers itself.
if grep -qa zvsd_version "$client_src"; then
  out=$(ZV_ENGINE_INPROC=1 nodisplay timeout 30 "$work/bin/zarvowan" --version 2>&1)
  grep -qE '^core [0-9a-f]+$' <<<"$out" || fail "--version: no core version from the in-process core: $out"
fi
echo "ok: --version while running, without a display"
# The obsolete --no-elevate is still accepted.
out=$(timeout 30 "$work/bin/zarvowan" --no-keeper --no-elevate 2>&1)
rc=$?
echo "$out" | grep -q "程序已经运行" || fail "second instance did not report the running one: $out"
[ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] || fail "second instance exit code $rc"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"
echo "ok: second instance refused"

# --- 2. orderly end
kill -TERM "$first"
wait "$first"
rc=$?
[ "$rc" -eq 0 ] || fail "first instance exit code $rc after SIGTERM"
grep -q "zarvowan exit 0" "$work"/bin/log/sdwan-client/zv-sdwan-*.log || fail "no exit line in the program log"
echo "ok: SIGTERM ends the client in order"

# --- 3. keeper hand-off
if [ -z "$keeper_src" ] || [ ! -x "$keeper_src" ]; then
  echo "SKIP: keeper program zarvoprotect not built; keeper hand-off not tested"
  exit 77
fi
cp "$keeper_src" "$work/bin/zarvoprotect"
rm -rf "$work/bin/log/sdwan-client"
timeout 30 "$work/bin/zarvowan" >"$work/handoff.out" 2>&1
rc=$?
[ "$rc" -eq 0 ] || { cat "$work/handoff.out"; fail "client without keeper exit code $rc"; }
has_file "$work/bin/log/sdwan-client/zv-sdwan-*.log" && fail "client opened its log although it should hand off"
keeper_pid() { pgrep -f -x "$work/bin/zarvoprotect zarvowan"; }
client_pid() { pgrep -f -x "$work/bin/zarvowan"; }
poll keeper_pid >/dev/null || fail "keeper not running"
kp=$(keeper_pid)
pids+=("$kp")
poll client_pid >/dev/null || { cat "$work"/bin/log/sdwan-protect/* 2>/dev/null; fail "keeper did not start the client again"; }
cp_=$(client_pid)
pids+=("$cp_")
poll has_file "$work/bin/log/sdwan-client/zv-sdwan-*.log" || fail "restarted client did not open its log"
echo "ok: keeper started and brought the client back"

# The client's orderly end tells the keeper to stop keeping it.
kill -TERM "$cp_"
poll bash -c "! kill -0 $cp_ 2>/dev/null" || fail "client did not end"
poll bash -c "! kill -0 $kp 2>/dev/null" || fail "keeper did not end after the client's end message"
echo "ok: keeper ended with the client"
exit 0
