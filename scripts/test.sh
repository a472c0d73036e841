#!/usr/bin/env bash
# Runs every test of the suite on a fresh Debian 12 machine: installs what is missing,
# builds, runs the unit and end-to-end tests, the sanitizer build and the bounded fuzzers.
# Usage: scripts/test.sh [--quick]   (--quick: main build and its tests only)
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
quick=0; [[ ${1:-} == --quick ]] && quick=1

scripts/install-deps.sh || { echo "test: installing packages failed"; exit 1; }
JOBS=$(nproc)
total_pass=0 total_fail=0 status=0

# run_ctest <build-dir> [ctest args...]: runs ctest and adds its counts to the totals.
run_ctest() {
  local dir=$1; shift
  local log; log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure -j"$JOBS" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line; line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [[ -n $line ]]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    total_pass=$((total_pass + total - failed)); total_fail=$((total_fail + failed))
  fi
  rm -f "$log"
  [[ $rc -eq 0 ]] || status=1
}

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j"$JOBS"
}

echo "== main build"
if build build -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_ctest build --timeout 900
else
  echo "test: main build failed"; status=1
fi

if [[ $quick -eq 0 ]]; then
  echo "== sanitizer build (ASan + UBSan)"
  if build build-asan -DZV_SANITIZE=ON -DZV_BENCH=OFF -DZV_COMPONENTS="core;lab;proxy;keeper;updater"; then
    ASAN_OPTIONS=detect_leaks=1 run_ctest build-asan -LE 'e2e|fuzz' --timeout 900
  else
    echo "test: sanitizer build failed"; status=1
  fi

  echo "== fuzzers (clang, libFuzzer, bounded time)"
  if CC=clang CXX=clang++ build build-fuzz -DZV_FUZZ=ON -DZV_TESTS=OFF -DZV_BENCH=OFF \
       -DZV_COMPONENTS="core;proxy"; then
    # One fuzzer a core: each runs single-threaded for its bounded time.
    run_ctest build-fuzz -L fuzz
  else
    echo "test: fuzz build failed"; status=1
  fi
fi

echo
echo "tests: $total_pass passed, $total_fail failed"
exit $status
