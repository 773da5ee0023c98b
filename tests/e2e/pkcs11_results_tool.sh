#!/usr/bin/env bash
# pkcs11-tool against the installed module beside a software key with the demo provisioning
# and the device service (run by with-service.sh): a private key OpenSSL made is written
# with --write-object and signs, checked with openssl; the README's departures for digests
# and verification show as the tool prints them.
#   pkcs11_results_tool.sh PREFIX DEFAULT_PIN
set -euo pipefail
prefix=$1
pin=$2
module=$prefix/lib/libQXBankP11_ZK_2G.so
dir=$ZK_RUNTIME_DIR
fail() { echo "FAIL: $*" >&2; exit 1; }
tool() { pkcs11-tool --module "$module" "$@" 2>&1; }
expect() {  # expect TEXT OUTPUT
  grep -qF -- "$1" <<<"$2" || fail "missing \"$1\" in: $2"
}
hex() { printf %s "$1" | od -An -tx1 | tr -d ' \n'; }
demo=$(hex 'demo#2')
printf 'signed by a written key' >"$dir/msg"

# The key file has no CKA_MODULUS_BITS; its numbers are OpenSSL's minimal ones.
openssl genrsa -out "$dir/key.pem" 2048 2>/dev/null
openssl rsa -in "$dir/key.pem" -outform DER -out "$dir/key.der" 2>/dev/null
openssl rsa -in "$dir/key.pem" -pubout -out "$dir/pub.pem" 2>/dev/null
id=$(hex 'written#2')
out=$(tool --login --pin "$pin" --write-object "$dir/key.der" --type privkey --id "$id") ||
  fail "write-object: $out"
for mech in SHA1-RSA-PKCS 0x80002350; do
  out=$(tool --login --pin "$pin" --id "$id" --sign -m "$mech" -i "$dir/msg" -o "$dir/sig") ||
    fail "sign $mech: $out"
  digest=sha1
  [ "$mech" = SHA1-RSA-PKCS ] || digest=sha256
  openssl dgst "-$digest" -verify "$dir/pub.pem" -signature "$dir/sig" "$dir/msg" >/dev/null ||
    fail "openssl does not verify the $mech signature of the written key"
done

# Departure: digests need a login.
out=$(tool --hash -m SHA-1 -i "$dir/msg" -o "$dir/hash") && fail "a digest without login"
expect "C_DigestInit failed: rv = CKR_USER_NOT_LOGGED_IN" "$out"
# Departure: the SHA-256 digest is the vendor number; the standard one is refused.
out=$(tool --login --pin "$pin" --hash -m SHA256 -i "$dir/msg" -o "$dir/hash") &&
  fail "CKM_SHA256 digested"
expect "C_DigestInit failed: rv = CKR_MECHANISM_INVALID" "$out"

# Departure: a bad signature makes the tool fall back to multi-part verification.
out=$(tool --login --pin "$pin" --id "$demo" --sign -m SHA1-RSA-PKCS -i "$dir/msg" \
  -o "$dir/demo.sig") || fail "sign: $out"
out=$(tool --login --pin "$pin" --id "$demo" --verify -m SHA1-RSA-PKCS -i "$dir/msg" \
  --signature-file "$dir/demo.sig") || fail "verify: $out"
expect "Signature is valid" "$out"
printf 'another message' >"$dir/other"
out=$(tool --login --pin "$pin" --id "$demo" --verify -m SHA1-RSA-PKCS -i "$dir/other" \
  --signature-file "$dir/demo.sig") && fail "a bad signature verified"
expect "C_VerifyUpdate failed: rv = CKR_FUNCTION_NOT_SUPPORTED" "$out"
echo "pkcs11-tool: written key signs, verified by openssl; departures as documented"
