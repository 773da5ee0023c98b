#!/usr/bin/env bash
# pkcs11-tool key generation, decryption, secret-key encryption and digests against the
# installed module, beside a software key and the device service (run by with-service.sh).
#   pkcs11_keygen_tool.sh PREFIX DEFAULT_PIN
set -euo pipefail
prefix=$1
pin=$2
module=$prefix/lib/libQXBankP11_ZK_2G.so
run=$ZK_RUNTIME_DIR
tool() { pkcs11-tool --module "$module" --login --pin "$pin" "$@" 2>&1; }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect TEXT OUTPUT
  grep -qF -- "$1" <<<"$2" || fail "missing \"$1\" in: $2"
}
hex() { printf '%s' "$1" | xxd -p | tr -d '\n'; }

# An RSA pair in the container "bank", key index 0 (ID "bank#2").
out=$(tool --keypairgen --key-type rsa:1024 --id "$(hex 'bank#2')") || fail "keypairgen: $out"
expect "Public Key Object; RSA 1024 bits" "$out"
expect "ID:         $(hex 'bank#2')" "$out"
# An ID that breaks the container rule is refused.
if out=$(tool --keypairgen --key-type rsa:1024 --id "$(hex 'bank2')"); then
  fail "an ID without # was taken"
fi
expect "CKR_ATTRIBUTE_VALUE_INVALID" "$out"

# OpenSSL encrypts under the exported public key; the key decrypts.
tool --read-object --type pubkey --id "$(hex 'bank#2')" -o "$run/pub.der" >/dev/null
head -c 117 /dev/urandom >"$run/plain.bin"
openssl pkeyutl -encrypt -pubin -keyform DER -inkey "$run/pub.der" \
  -pkeyopt rsa_padding_mode:pkcs1 -in "$run/plain.bin" -out "$run/rsa.bin"
out=$(tool --decrypt -m RSA-PKCS --id "$(hex 'bank#2')" -i "$run/rsa.bin" -o "$run/back.bin") ||
  fail "decrypt: $out"
cmp -s "$run/plain.bin" "$run/back.bin" || fail "RSA decryption differs from the plaintext"

# A secret key (the module's template needs its key index attribute, which pkcs11-tool
# cannot pass): made with PyKCS11, then used by pkcs11-tool.
/usr/bin/python3 - "$module" "$pin" <<'PY'
import struct, sys
import PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
s = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
s.login(sys.argv[2])
s.generateKey([(PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES), (PyKCS11.CKA_ID, b"sym#1"),
               (0x80000002, struct.pack("<Q", 1))], PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN))
PY
iv=00000000000000000000000000000000
head -c 15 /dev/urandom >"$run/short.bin"
out=$(tool --encrypt -m AES-CBC --iv $iv --id "$(hex sym)" -i "$run/short.bin" -o "$run/aes.bin") ||
  fail "encrypt: $out"
[ "$(stat -c %s "$run/aes.bin")" = 16 ] || fail "15 bytes of AES give one block"
out=$(tool --decrypt -m AES-CBC --iv $iv --id "$(hex sym)" -i "$run/aes.bin" -o "$run/aes.back") ||
  fail "decrypt: $out"
cmp -s "$run/short.bin" "$run/aes.back" || fail "AES decryption differs from the plaintext"
# 40 bytes pass the single-part unit: pkcs11-tool falls back to the update calls.
head -c 40 /dev/urandom >"$run/long.bin"
out=$(tool --encrypt -m AES-CBC --iv $iv --id "$(hex sym)" -i "$run/long.bin" -o "$run/aes2.bin") ||
  fail "multi-part encrypt: $out"
[ "$(stat -c %s "$run/aes2.bin")" = 48 ] || fail "40 bytes of AES give three blocks"
out=$(tool --decrypt -m AES-CBC --iv $iv --id "$(hex sym)" -i "$run/aes2.bin" -o "$run/aes2.back") ||
  fail "multi-part decrypt: $out"
cmp -s "$run/long.bin" "$run/aes2.back" || fail "multi-part AES decryption differs"

# pkcs11-tool digests in update parts of 64 bytes, below the 65 bytes an update takes.
head -c 1000 /dev/urandom >"$run/msg.bin"
if out=$(tool --hash -m SHA-1 -i "$run/msg.bin" -o "$run/sha1.bin"); then
  fail "a 64-byte update part was taken"
fi
expect "C_DigestUpdate failed: rv = CKR_DATA_LEN_RANGE" "$out"
echo "pkcs11-tool: key generation, ciphers and digests as expected"
