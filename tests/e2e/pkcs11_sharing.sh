#!/usr/bin/env bash
# Programs sharing one key through the installed module, beside a software key and the
# device service (run by with-service.sh); share_host runs the signers and the lister.
#   pkcs11_sharing.sh PREFIX PIN SCENARIO
# signers: four programs sign back to back: each gets at least half an equal share and
#          no call waits longer than a few rounds of the others' commands.
# idle:    the same beside 70 connections that send nothing or half a request: no
#          signature fails after the first second, the rate stays above half.
# button:  (key confirming every digest after 500 ms) two signers whose signatures wait
#          for the button and a program listing the slots every 100 ms: no scan waits
#          much longer than two button waits.
# killed:  four signers and two victims sign back to back; a waiting victim and then the
#          holding one are killed: the four go on, none fails or waits long.
set -euo pipefail
prefix=$1
pin=$2
scenario=$3
here=$(cd "$(dirname "$0")" && pwd)
module=$prefix/lib/libQXBankP11_ZK_2G.so
share=$prefix/libexec/zk-bench/share_host
dir=$ZK_RUNTIME_DIR
id=64656d6f2332  # "demo#2": the demo key's RSA pair
fail() { echo "FAIL: $*" >&2; exit 1; }
public_key() {
  pkcs11-tool --module "$module" --read-object --type pubkey --id "$id" -o "$dir/pub.der" \
    >/dev/null 2>&1
  openssl pkey -pubin -inform DER -in "$dir/pub.der" -out "$dir/pub.pem"
}
verify_all() {  # openssl checks each signer's first signature (the others equal it)
  local n
  for ((n = 0; n < $1; n++)); do
    openssl dgst -sha1 -verify "$dir/pub.pem" -signature "$dir/share.$n.sig" "$dir/share.msg" \
      >/dev/null || fail "openssl does not verify signer $n's signature"
  done
}
run() {  # run OUT SIGNERS SECONDS [options]: share_host's report into OUT
  local out=$1
  shift
  "$share" "$module" "$pin" "$@" --out "$dir" >"$dir/$out" || fail "share_host $*"
  cat "$dir/$out"
}
check() {  # check PYTHON-EXPRESSIONS... on the reports r (and base): each must hold
  python3 - "$dir" "$@" <<'PY'
import json, os, sys
d = sys.argv[1]
r = json.load(open(os.path.join(d, "run.json")))
def report(name):
    p = os.path.join(d, name)
    return json.load(open(p)) if os.path.exists(p) else None
base, after = report("base.json"), report("after.json")
s = r["signers"]
total = sum(x["signatures"] for x in s)
command_ms = 1000.0 / r["per_second"] if r["per_second"] else float("inf")
for expr in sys.argv[2:]:
    if not eval(expr):
        sys.exit("does not hold: %s" % expr)
PY
}
places() { find "$dir/key.queue" -mindepth 1 -maxdepth 1 -name '[0-9a-f]*' 2>/dev/null | wc -l; }
until_places() {
  for _ in $(seq 1000); do
    [ "$(places)" = "$1" ] && return 0
    sleep 0.01
  done
  fail "not $1 programs in line for the key"
}

public_key
case $scenario in
  signers)
    run run.json 4 10
    check 'all(x["failed"] == 0 and x["differ"] == 0 for x in s)' \
      'min(x["signatures"] for x in s) >= 0.5 * total / 4' \
      'r["max_ms"] <= max(40 * command_ms, 250)'
    verify_all 4
    echo "four signers: shares and waits as expected"
    ;;
  idle)
    # The rate without them is taken before and after (the machine's load may change
    # meanwhile), the lower one counts.
    run base.json 4 4
    run run.json 4 4 --idle 70
    verify_all 4
    run after.json 4 4
    check 'all(x["failed_after_1s"] == 0 and x["differ"] == 0 for x in s)' \
      'r["per_second"] >= 0.5 * min(base["per_second"], after["per_second"])'
    echo "four signers beside 70 idle connections: none failed, the rate held"
    ;;
  button)
    run run.json 2 6 --mech sha1 --lister 100
    check 'all(x["failed"] == 0 and x["differ"] == 0 for x in s)' \
      'min(x["signatures"] for x in s) >= 0.5 * total / 2' \
      'r["lister"]["failed"] == 0 and r["lister"]["empty"] == 0' \
      'r["lister"]["max_ms"] <= 2 * 500 + 500'
    verify_all 2
    echo "a lister beside button-confirmed signatures waited at most about two button waits"
    ;;
  killed)
    parents=()
    "$share" "$module" "$pin" 4 8 --out "$dir" >"$dir/run.json" &
    signers=$!
    # Two more signers, each a program of its own (the child of a share_host), signing
    # back to back once logged in.
    victims=()
    for v in v1 v2; do
      "$share" "$module" "$pin" 1 30 --started "$dir/$v.started" >/dev/null 2>&1 &
      parents+=($!)
    done
    for v in v1 v2; do
      for _ in $(seq 1000); do [ -e "$dir/$v.started" ] && break; sleep 0.01; done
      [ -e "$dir/$v.started" ] || fail "victim $v did not start"
    done
    for p in "${parents[@]}"; do victims+=("$(pgrep -P "$p")"); done
    # The first place in line is the holder's; kills a waiting victim, then the holding one.
    python3 - "$dir/key.queue" "${victims[@]}" <<'PY' || fail "no victim held the key while the other waited"
import os, signal, sys, time
queue, victims = sys.argv[1], {int(p) for p in sys.argv[2:]}
end = time.monotonic() + 30
while time.monotonic() < end:
    try:
        pids = [int(n.split(".")[1], 16) for n in sorted(os.listdir(queue)) if n[0] != "."]
    except (OSError, ValueError, IndexError):
        pids = []
    if len(pids) >= 2 and pids[0] in victims and (victims - {pids[0]}) & set(pids[1:]):
        os.kill((victims - {pids[0]}).pop(), signal.SIGKILL)
        os.kill(pids[0], signal.SIGKILL)
        sys.exit(0)
    time.sleep(0.0002)
sys.exit(1)
PY
    kill "${parents[@]}" 2>/dev/null || true
    wait "${parents[@]}" 2>/dev/null || true
    wait "$signers" || fail "share_host"
    cat "$dir/run.json"
    check 'all(x["failed"] == 0 and x["differ"] == 0 for x in s)' \
      'min(x["signatures"] for x in s) >= 0.5 * total / 4' 'r["max_ms"] <= 2000'
    verify_all 4
    echo "a waiter and the holder killed: the programs behind them went on"
    ;;
  *) fail "unknown scenario $scenario" ;;
esac
