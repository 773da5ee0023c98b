#!/usr/bin/env bash
# Runs a command beside a software key and the device service, in a fresh runtime
# directory, then stops both.
#   with-service.sh PREFIX [zk-keysim options] -- COMMAND [ARGS...]
# PREFIX is the install prefix holding bin/zk-keysim and bin/ZKQXBankDaemon. The key is
# attached as "demo" unless the options name it. The command's exit status is returned.
set -euo pipefail
prefix=$1
shift
key_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  key_args+=("$1")
  shift
done
[ "${1:-}" = "--" ] || { echo "usage: with-service.sh PREFIX [zk-keysim options] -- COMMAND..." >&2; exit 2; }
shift
case " ${key_args[*]:-} " in *" --name "*) ;; *) key_args+=(--name demo) ;; esac

ZK_RUNTIME_DIR=$(mktemp -d /tmp/zk-run-XXXXXX)
export ZK_RUNTIME_DIR
key_pid=
daemon_pid=
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$daemon_pid"
  stop "$key_pid"
  rm -rf "$ZK_RUNTIME_DIR"
}
trap cleanup EXIT

"$prefix/bin/zk-keysim" "${key_args[@]}" >"$ZK_RUNTIME_DIR/key.out" &
key_pid=$!
for _ in $(seq 1000); do
  grep -q '^attached ' "$ZK_RUNTIME_DIR/key.out" 2>/dev/null && break
  kill -0 "$key_pid" 2>/dev/null || { echo "zk-keysim did not start" >&2; exit 1; }
  sleep 0.01
done
grep -q '^attached ' "$ZK_RUNTIME_DIR/key.out" || { echo "zk-keysim did not attach" >&2; exit 1; }

"$prefix/bin/ZKQXBankDaemon" &
daemon_pid=$!
for _ in $(seq 1000); do
  [ -S "$ZK_RUNTIME_DIR/ipc/ZKHY_QXBK_ZkTrans" ] && break
  kill -0 "$daemon_pid" 2>/dev/null || { echo "ZKQXBankDaemon did not start" >&2; exit 1; }
  sleep 0.01
done
[ -S "$ZK_RUNTIME_DIR/ipc/ZKHY_QXBK_ZkTrans" ] || { echo "ZKQXBankDaemon did not register" >&2; exit 1; }

rc=0
"$@" || rc=$?
exit "$rc"
