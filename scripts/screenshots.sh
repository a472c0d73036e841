#!/usr/bin/env bash
# Renders every window and control preview of the desktop client into PNG files under a virtual X
# server, for looking at the design and for screenshot tests.
# usage: scripts/screenshots.sh [build dir] [output dir]
#   build dir   default: build-desktop next to this script's repository
#   output dir  default: <build dir>/screenshots
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-desktop}
out=${2:-$build/screenshots}
exe=$build/desktop/zarvowan
[ -x "$exe" ] || { echo "screenshots: $exe not built (ninja -C $build zarvowan)" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "screenshots: xvfb-run missing (apt-get install xvfb xauth)" >&2; exit 1; }
mkdir -p "$out"

# Settings of the previews stay inside the output folder.
export HOME=$out/.home XDG_CONFIG_HOME=$out/.home/config XDG_RUNTIME_DIR=$out/.home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM

names=$("$exe" --preview list -platform offscreen 2>/dev/null)
xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
  exe=$1; out=$2; shift 2
  rc=0
  for n in "$@"; do
    if timeout 60 "$exe" --preview "$n" --screenshot "$out/$n.png" 2>"$out/$n.err"; then
      rm -f "$out/$n.err"
    else
      echo "screenshots: $n failed:" >&2; cat "$out/$n.err" >&2; rc=1
    fi
  done
  exit $rc' _ "$exe" "$out" $names
echo "$out"
