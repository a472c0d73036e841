#!/usr/bin/env bash
# zarvohttp benchmark (loopback only, about a minute): zarvohttp against direct access
# and tinyproxy, plus memory of 1,000 concurrent CONNECT tunnels and the new-connection
# rate while 3,000 clients hold half-sent request heads.
# usage: bench/proxy/run.sh [build-dir]    (default: build-proxy)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build-proxy}" && pwd)  # absolute: the service starts in a folder of its own
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec python3 "$here/proxy_bench.py" "$build/proxy/zarvohttp" "$build/bench/proxy/zv_proxy_bench"
