#!/usr/bin/env bash
# pkcs11-tool against the installed module, beside a software key in manual confirm
# mode and the device service (run by with-service.sh).
#   pkcs11_tool.sh PREFIX DEFAULT_PIN
set -euo pipefail
prefix=$1
pin=$2
module=$prefix/lib/libQXBankP11_ZK_2G.so
tool() { pkcs11-tool --module "$module" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect TEXT OUTPUT
  grep -qF -- "$1" <<<"$2" || fail "missing \"$1\" in: $2"
}

out=$(tool -I)
expect "Cryptoki version 2.2" "$out"
expect "Zhikehang 2 cryptoki library (ver 1.0)" "$out"

out=$(tool -L)
expect "Slot 0 (0x0): ZKM350 0" "$out"
expect "token label        : UKey" "$out"
expect "pin min/max        : 6/16" "$out"
expect "Slot 3 (0x3): ZKM350 3" "$out"

out=$(tool -M)
expect "SHA1-RSA-PKCS, keySize={1024,2048}, hw, sign, verify" "$out"
expect "SHA-1, digest" "$out"
expect "mechtype-0x80002350" "$out"

out=$(tool -T)
expect "token flags        : login required, rng, token initialized, PIN initialized" "$out"
[ "$(grep -c 'token label' <<<"$out")" = 1 ] || fail "-T lists one token: $out"

# Login: the right PIN, then a wrong one.
tool --login --pin "$pin" --generate-random 32 -o /dev/null >/dev/null
if out=$(tool --login --pin 00000000 --generate-random 32 -o /dev/null 2>&1); then
  fail "a wrong PIN logged in"
fi
expect "CKR_PIN_INCORRECT" "$out"

# Random bytes: 32 of them.
tool --generate-random 32 -o "$ZK_RUNTIME_DIR/random.bin" >/dev/null
[ "$(stat -c %s "$ZK_RUNTIME_DIR/random.bin")" = 32 ] || fail "not 32 random bytes"

# PIN change: the key waits for its button; cancelled there, then confirmed.
press() {  # press ok|cancel once the key waits for its button
  for _ in $(seq 1000); do
    "$prefix/bin/zk-keysim" press "$1" --name demo 2>/dev/null && return 0
    sleep 0.01
  done
  fail "the key never waited for its button"
}
change_pin() {  # change_pin ok|cancel: the exit status of pkcs11-tool
  tool --login --pin "$pin" --change-pin --new-pin 13572468 >"$ZK_RUNTIME_DIR/change.out" 2>&1 &
  local job=$!
  press "$1"
  wait "$job"
}
if change_pin cancel; then
  fail "the PIN changed although the key cancelled"
fi
tool --login --pin "$pin" --generate-random 32 -o /dev/null >/dev/null
change_pin ok || fail "PIN change: $(cat "$ZK_RUNTIME_DIR/change.out")"
expect "PIN successfully changed" "$(cat "$ZK_RUNTIME_DIR/change.out")"
tool --login --pin 13572468 --generate-random 32 -o /dev/null >/dev/null
if tool --login --pin "$pin" --generate-random 32 -o /dev/null >/dev/null 2>&1; then
  fail "the old PIN still logs in"
fi
echo "pkcs11-tool: all runs as expected"
