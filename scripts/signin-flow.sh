#!/usr/bin/env bash
# Scripted sign-in under Xvfb, against the lab web service on a free loopback port.
#
#   zvlab [web] 127.0.0.1:<free port>  <--HTTPS--  zvsignin_flow (sign-in windows, Xvfb)
#        | "SMS code for <tel>: nnnnnn" (lab log)        ^ ZV_TEST_CODE_FILE
#        +----------------- this script -----------------+
#
# Run 1: phone number, code read from the lab log, "keep me signed in", two networks
#        listed, the second one picked; the program reaches the point where the main
#        window would open. Run 2 (same settings folder): the stored token signs in
#        without a code. Pictures of each window go to <out>/shots*/.
#
# usage: signin-flow.sh <zvlab> <zvsignin_flow> <cert.pem> <key.pem> <out-dir>
set -euo pipefail

zvlab=${1:?zvlab}
flow=${2:?zvsignin_flow}
cert=${3:?cert}
key=${4:?key}
out=${5:?out dir}
root=$(cd "$(dirname "$0")/.." && pwd)
tel=13800000001

command -v xvfb-run >/dev/null || { echo "SKIP: xvfb-run not installed"; exit 0; }

rm -rf "$out"
mkdir -p "$out/home" "$out/shots1" "$out/shots2"
lab_pid=""
cleanup() {
  [[ -n "$lab_pid" ]] && kill "$lab_pid" 2>/dev/null && wait "$lab_pid" 2>/dev/null || true
  [[ -n "${flow_pid:-}" ]] && kill "$flow_pid" 2>/dev/null || true
}
trap cleanup EXIT

cat > "$out/lab.ini" <<INI
[web]
address = 127.0.0.1
port = 0
cert = $cert
key = $key
data = $root/lab/data/web.json
INI
"$zvlab" "$out/lab.ini" >/dev/null 2>"$out/lab.log" &
lab_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$out/lab.log" | head -1 | cut -d: -f2 || true)
  [[ -n "$port" ]] && break
  kill -0 "$lab_pid" 2>/dev/null || { cat "$out/lab.log"; echo "FAIL: zvlab ended"; exit 1; }
  sleep 0.1
done
[[ -n "$port" ]] || { echo "FAIL: zvlab did not report its port"; exit 1; }
echo "lab web service on 127.0.0.1:$port"

export HOME="$out/home" XDG_CONFIG_HOME="$out/home/config" ZV_NO_ELEVATE=1
export ZV_WEBAPI_HOST="https://127.0.0.1:$port" ZV_WEBAPI_CAFILE="$cert" ZV_TEST_SCRIPT=1
export ZV_TEST_LOG_DIR="$out"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

run_flow() {  # <shots dir> <stdout file> [env assignments...]
  local shots=$1 log=$2
  shift 2
  env ZV_TEST_SHOT_DIR="$shots" "$@" timeout 90 xvfb-run -a -s "-screen 0 1280x800x24" "$flow" >"$log" 2>&1 &
  flow_pid=$!
}

# ---- run 1: sign in with a code ----
run_flow "$out/shots1" "$out/run1.out" ZV_TEST_TEL=$tel ZV_TEST_AUTOLOGIN=1 ZV_TEST_CODE_FILE="$out/code" \
  ZV_TEST_NET_INDEX=1
code=""
for _ in $(seq 1 300); do
  code=$(grep -o "SMS code for $tel: [0-9]*" "$out/lab.log" | tail -1 | awk '{print $NF}' || true)
  [[ -n "$code" ]] && break
  kill -0 "$flow_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$code" ]] || { cat "$out/run1.out"; echo "FAIL: no code requested"; exit 1; }
echo "$code" > "$out/code"
rc=0; wait "$flow_pid" || rc=$?; flow_pid=""
cat "$out/run1.out"
[[ $rc -eq 0 ]] || { echo "FAIL: run 1 ended with $rc"; exit 1; }
grep -q "main window would open: network=门店网络 line=- groups=1 token=yes" "$out/run1.out" ||
  { echo "FAIL: run 1 did not reach the main window with the second network"; exit 1; }
for f in login.png login_code.png net.png; do
  [[ -s "$out/shots1/$f" ]] || { echo "FAIL: no picture $f"; exit 1; }
done
codes_before=$(grep -c "SMS code for" "$out/lab.log" || true)

# ---- run 2: the stored token signs in without a code ----
run_flow "$out/shots2" "$out/run2.out" ZV_TEST_NET_INDEX=0
rc=0; wait "$flow_pid" || rc=$?; flow_pid=""
cat "$out/run2.out"
[[ $rc -eq 0 ]] || { echo "FAIL: run 2 ended with $rc"; exit 1; }
grep -q "main window would open: network=总部网络 line=- groups=2 token=yes" "$out/run2.out" ||
  { echo "FAIL: run 2 did not reach the main window"; exit 1; }
[[ $(grep -c "SMS code for" "$out/lab.log" || true) -eq $codes_before ]] ||
  { echo "FAIL: run 2 asked for a code"; exit 1; }
[[ ! -e "$out/shots2/login.png" ]] || { echo "FAIL: run 2 showed the sign-in input"; exit 1; }
[[ -s "$out/shots2/net.png" ]] || { echo "FAIL: no picture of the selection window in run 2"; exit 1; }
# The token is not kept in the clear in the settings file.
tok_file=$(find "$out/home/config" -name 'sdwan.ini' | head -1)
[[ -n "$tok_file" ]] || { echo "FAIL: no settings file"; exit 1; }
if grep -Eq '^token=[0-9a-f]{40}$' "$tok_file"; then echo "FAIL: token stored in the clear"; exit 1; fi
echo "PASS: signin-flow (pictures in $out/shots1 and $out/shots2)"
