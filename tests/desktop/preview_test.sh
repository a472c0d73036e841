#!/usr/bin/env bash
# Every window and control preview renders into a non-empty PNG (offscreen platform; a blank picture is a
# few hundred bytes, the smallest real one, the two-entry tray menu, about 1600), an unknown preview name
# is refused, and the dialogs' pictures have the size their forms were designed with (the
# previews open them the way the program does).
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
  if [ "$size" -lt 1000 ] || [ "$magic" != "PNG" ]; then echo "FAIL: $n.png empty or not a PNG ($size bytes)"; rc=1; fi
done
# Width and height of a PNG (from its header) and of a form (its geometry).
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
form_size() { sed -n 's|.*<property name="geometry"><rect><x>0</x><y>0</y><width>\([0-9]*\)</width><height>\([0-9]*\)</height>.*|\1x\2|p' "$1" | head -1; }
forms=$(cd "$(dirname "$0")/../../desktop/ui/forms" && pwd)
for pair in about:about_dlg2 settings:SettingsDialog2 log:info_dlg2 wait:wait_dlg; do
  n=${pair%%:*}; f=$forms/${pair#*:}.ui
  [ -f "$work/$n.png" ] || { echo "FAIL: no preview $n"; rc=1; continue; }
  want=$(form_size "$f"); got=$(png_size "$work/$n.png")
  [ -n "$want" ] && [ "$got" = "$want" ] || { echo "FAIL: preview $n is $got, its form $want"; rc=1; }
done
if "$exe" --preview no-such-window --screenshot "$work/x.png" 2>/dev/null; then echo "FAIL: unknown name accepted"; rc=1; fi
[ "$rc" -eq 0 ] && echo "ok: $(echo $names | wc -w) previews rendered"
exit $rc
