#!/usr/bin/env bash
# Runs the benchmark programs of an install prefix beside a software key (demo provisioning)
# and the device service, with a SoftHSM2 token made in WORKDIR; JSON results go to WORKDIR.
#   bench/run.sh PREFIX WORKDIR [benchmark options...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1
work=$2
shift 2
pin=${ZK_BENCH_PIN:?ZK_BENCH_PIN names the user PIN}
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" \
  >"$work/softhsm2.conf"
export SOFTHSM2_CONF="$work/softhsm2.conf"
softhsm2-util --init-token --free --label bench --pin "$pin" --so-pin "$pin" >/dev/null
export ZK_BENCH_MODULE="$prefix/lib/libQXBankP11_ZK_2G.so"
export ZK_BENCH_SOFTHSM=/usr/lib/softhsm/libsofthsm2.so
for b in bench_key bench_exchange bench_pkcs11; do
  "$here/../tests/e2e/with-service.sh" "$prefix" --provision demo -- \
    "$prefix/libexec/zk-bench/$b" "$@" --benchmark_out="$work/$b.json" \
    --benchmark_out_format=json >/dev/null
done
