#!/usr/bin/env bash
# Every window and control preview renders into a non-empty PNG (offscreen platform), and an unknown
# preview name is refused.
# usage: preview_test.sh <zarvowan>
set -u
exe=$1
work=$(mktemp -d /tmp/zv-preview.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
names=$("$exe" --preview list 2>/dev/null)
[ -n "$names" ] || { echo "FAIL: no preview names"; exit 1; }
rc=0
for n in $names; do
  if ! timeout 60 "$exe" --preview "$n" --screenshot "$work/$n.png" 2>"$work/err"; then
    echo "FAIL: preview $n"; cat "$work/err"; rc=1; continue
  fi
  size=$(stat -c %s "$work/$n.png" 2>/dev/null || echo 0)
  magic=$(head -c 4 "$work/$n.png" | tail -c 3)
  if [ "$size" -lt 2000 ] || [ "$magic" != "PNG" ]; then echo "FAIL: $n.png empty or not a PNG ($size bytes)"; rc=1; fi
done
if "$exe" --preview no-such-window --screenshot "$work/x.png" 2>/dev/null; then echo "FAIL: unknown name accepted"; rc=1; fi
[ "$rc" -eq 0 ] && echo "ok: $(echo $names | wc -w) previews rendered"
exit $rc
