#!/usr/bin/env bash
# The sharing table's runs: 1, 2, 4 and 8 programs signing at once through the installed
# module (share_host), alone and beside a program listing the slots every 100 ms, each
# beside a fresh software key and device service; one JSON report per run in WORKDIR.
#   bench/share.sh PREFIX WORKDIR SECONDS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1
work=$2
seconds=$3
pin=${ZK_BENCH_PIN:?ZK_BENCH_PIN names the user PIN}
for n in 1 2 4 8; do
  for lister in none 100; do
    extra=()
    [ "$lister" = none ] || extra=(--lister "$lister")
    "$here/../tests/e2e/with-service.sh" "$prefix" --provision demo -- \
      "$prefix/libexec/zk-bench/share_host" "$prefix/lib/libQXBankP11_ZK_2G.so" "$pin" "$n" \
      "$seconds" "${extra[@]}" >"$work/share.$n.$lister.json" 2>/dev/null
  done
done
