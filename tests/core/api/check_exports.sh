#!/usr/bin/env bash
# check_exports.sh <library> <expected-list>
# The shared library must define exactly the listed dynamic symbols (plus cJSON_* once
# the library carries cJSON). Linker-provided markers are ignored.
set -euo pipefail
lib=$1 want=$2
got=$(nm -D --defined-only "$lib" | awk '{print $NF}' |
      grep -vxE '__bss_start|_edata|_end|_init|_fini' | grep -v '^cJSON_' | sort -u)
if diff <(sort -u "$want") <(echo "$got"); then
  echo "exports match ($(echo "$got" | wc -l) symbols)"
else
  echo "exports differ: '<' expected but missing, '>' exported but not expected" >&2
  exit 1
fi
