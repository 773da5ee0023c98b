#!/usr/bin/env bash
# pkcs11-tool signs through the installed module beside a software key and the device
# service (run by with-service.sh); every signature is checked with openssl against the
# public key read from the token.
#   pkcs11_sign_tool.sh PREFIX DEFAULT_PIN plain|confirm
# plain: the key signs without asking; confirm: the key (--confirm manual
# --confirm-digests) waits for its button, which this script presses, in a host with no
# display (the signing window cannot be shown; the key still decides).
set -euo pipefail
prefix=$1
pin=$2
mode=$3
module=$prefix/lib/libQXBankP11_ZK_2G.so
dir=$ZK_RUNTIME_DIR
id=64656d6f2332  # "demo#2": container "demo", key index 0
fail() { echo "FAIL: $*" >&2; exit 1; }
tool() { pkcs11-tool --module "$module" "$@"; }
sign() {  # sign MECHANISM IN OUT
  tool --login --pin "$pin" --id "$id" --sign -m "$1" -i "$2" -o "$3" 2>"$dir/sign.err" >/dev/null
}
expect_error() {  # expect_error TEXT: in the last run's errors
  grep -qF -- "$1" "$dir/sign.err" || fail "missing \"$1\" in: $(cat "$dir/sign.err")"
}
verify() {  # verify DIGEST MESSAGE SIGNATURE
  openssl dgst "-$1" -verify "$dir/pub.pem" -signature "$3" "$2" >/dev/null ||
    fail "openssl does not verify $3"
}

tool --read-object --type pubkey --id "$id" -o "$dir/pub.der" >/dev/null 2>&1
openssl pkey -pubin -inform DER -in "$dir/pub.der" -out "$dir/pub.pem"
printf '<d><m><k>收款人</k><v>张三</v></m><m><k>金额</k><v>100.00</v></m></d>' >"$dir/msg"
# DigestInfo of SHA-1 over the message, for the raw mechanism.
{ printf '\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14'
  openssl dgst -sha1 -binary "$dir/msg"; } >"$dir/digestinfo"

if [ "$mode" = plain ]; then
  sign SHA1-RSA-PKCS "$dir/msg" "$dir/sha1.sig" || fail "SHA1-RSA-PKCS: $(cat "$dir/sign.err")"
  [ "$(stat -c %s "$dir/sha1.sig")" = 256 ] || fail "not a 256-byte signature"
  verify sha1 "$dir/msg" "$dir/sha1.sig"

  sign RSA-PKCS "$dir/digestinfo" "$dir/raw.sig" || fail "RSA-PKCS: $(cat "$dir/sign.err")"
  verify sha1 "$dir/msg" "$dir/raw.sig"

  # The message limit, signed in parts by pkcs11-tool (C_SignUpdate, C_SignFinal).
  head -c 10240 /dev/urandom >"$dir/limit"
  sign SHA1-RSA-PKCS "$dir/limit" "$dir/limit.sig" || fail "10240 bytes: $(cat "$dir/sign.err")"
  verify sha1 "$dir/limit" "$dir/limit.sig"
  # Departure: one byte more is refused by the module.
  head -c 10241 /dev/urandom >"$dir/over"
  if sign SHA1-RSA-PKCS "$dir/over" "$dir/over.sig"; then fail "10241 bytes were signed"; fi
  expect_error "C_SignFinal failed: rv = CKR_DATA_LEN_RANGE"

  # Departure: SHA-256 with RSA has a vendor number; the standard one is refused, the
  # vendor one signs.
  if sign SHA256-RSA-PKCS "$dir/msg" "$dir/sha256.sig"; then fail "CKM_SHA256_RSA_PKCS signed"; fi
  expect_error "C_SignInit failed: rv = CKR_MECHANISM_INVALID"
  sign 0x80002350 "$dir/msg" "$dir/sha256.sig" || fail "0x80002350: $(cat "$dir/sign.err")"
  verify sha256 "$dir/msg" "$dir/sha256.sig"
  echo "pkcs11-tool: signatures verified by openssl"
  exit 0
fi

press() {  # press ok|cancel once the key waits for its button
  for _ in $(seq 3000); do
    "$prefix/bin/zk-keysim" press "$1" --name demo 2>/dev/null && return 0
    sleep 0.01
  done
  fail "the key never waited for its button"
}
signed_after() {  # signed_after ok|cancel OUT: signs the message while the button is pressed
  sign SHA1-RSA-PKCS "$dir/msg" "$2" &
  local job=$!
  press "$1"
  wait "$job"
}
signed_after ok "$dir/confirmed.sig" || fail "confirmed: $(cat "$dir/sign.err")"
verify sha1 "$dir/msg" "$dir/confirmed.sig"
if signed_after cancel "$dir/cancelled.sig"; then fail "a signature cancelled on the key"; fi
expect_error "failed: rv = CKR_DEVICE_ERROR"
# The raw mechanism never asks the key's button.
sign RSA-PKCS "$dir/digestinfo" "$dir/raw.sig" || fail "RSA-PKCS: $(cat "$dir/sign.err")"
verify sha1 "$dir/msg" "$dir/raw.sig"
echo "pkcs11-tool: confirmed on the key, cancelled on the key, verified by openssl"
