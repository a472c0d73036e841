#!/usr/bin/env bash
# run-fuzzer.sh <fuzzer> <seconds> <seed-corpus-dir> <work-dir> <crash-dir>
# Replays kept crash inputs, then fuzzes for a bounded time from the seed corpus.
set -euo pipefail
fz=$1 secs=$2 seeds=$3 work=$4 crashes=$5
mkdir -p "$work"
if [[ -d $crashes ]] && compgen -G "$crashes/*" >/dev/null; then
  "$fz" -runs=0 "$crashes"/*
fi
args=("$work")
[[ -d $seeds ]] && args+=("$seeds")
exec "$fz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$work/" "${args[@]}"
