#!/usr/bin/env bash
# Several programs use one key at once through the installed libraries, beside a
# software key and the device service (run by with-service.sh).
#   pkcs11_shared_key.sh PREFIX DEFAULT_PIN SCENARIO
# sign:    two programs sign 20 times each (log in, sign, close the session) while
#          pkcs11-tool lists the slots; openssl verifies every signature.
# open:    eight programs open the key at once with device authentication.
# button:  (key with --confirm manual --confirm-digests) a second program signs while the
#          key waits for the OK button of the first one's signature: it waits its turn.
# killed:  (same key) the program whose signature waits for the button is killed; the
#          next program is served once the key ends that wait.
set -euo pipefail
prefix=$1
pin=$2
scenario=$3
here=$(cd "$(dirname "$0")" && pwd)
module=$prefix/lib/libQXBankP11_ZK_2G.so
dir=$ZK_RUNTIME_DIR
id=64656d6f2332  # "demo#2": the demo key's RSA pair
client() { /usr/bin/python3 "$here/pkcs11_shared_key.py" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
finished() {  # finished PID NAME: waits for a program that must succeed
  wait "$1" || fail "$2: $(cat "$dir/$2.out")"
}
verify() {  # verify TAG ROUNDS: openssl checks every signature of a signer
  local n
  for ((n = 0; n < $2; n++)); do
    openssl dgst -sha1 -verify "$dir/pub.pem" -signature "$dir/$1.$n.sig" "$dir/$1.$n.msg" \
      >/dev/null || fail "openssl does not verify $1.$n.sig"
  done
}
verify_raw() {  # verify_raw TAG: a signature over a DigestInfo
  openssl pkeyutl -verify -pubin -inkey "$dir/pub.pem" -in "$dir/$1.0.msg" \
    -sigfile "$dir/$1.0.sig" >/dev/null || fail "openssl does not verify $1.0.sig"
}
public_key() {
  pkcs11-tool --module "$module" --read-object --type pubkey --id "$id" -o "$dir/pub.der" \
    >/dev/null 2>&1
  openssl pkey -pubin -inform DER -in "$dir/pub.der" -out "$dir/pub.pem"
}
until_held() {  # waits until a program holds the key for a second (its button wait)
  for _ in $(seq 600); do
    [ -e "$dir/key.lock" ] && ! flock -w 1 "$dir/key.lock" true && return 0
    sleep 0.01
  done
  fail "no program held the key"
}

case $scenario in
  sign)
    public_key
    client sign "$module" "$pin" 20 a >"$dir/a.out" 2>&1 &
    a=$!
    client sign "$module" "$pin" 20 b >"$dir/b.out" 2>&1 &
    b=$!
    listed=0
    while kill -0 "$a" 2>/dev/null || kill -0 "$b" 2>/dev/null; do
      out=$(pkcs11-tool --module "$module" -L 2>&1) || fail "pkcs11-tool -L: $out"
      grep -qF "token label        : UKey" <<<"$out" || fail "no token listed: $out"
      listed=1
    done
    [ "$listed" = 1 ] || fail "the signers ended before the first listing"
    finished "$a" a
    finished "$b" b
    verify a 20
    verify b 20
    echo "two signers and a lister: every signature verified"
    ;;
  open)
    pids=()
    for n in 1 2 3 4 5 6 7 8; do
      client open "$prefix/lib/libQXBankDriver_ZK_2G.so" "o$n" >"$dir/o$n.out" 2>&1 &
      pids+=($!)
    done
    for _ in $(seq 6000); do
      [ "$(find "$dir" -maxdepth 1 -name 'ready.o*' | wc -l)" = 8 ] && break
      sleep 0.01
    done
    touch "$dir/go"
    for n in 1 2 3 4 5 6 7 8; do finished "${pids[n - 1]}" "o$n"; done
    echo "eight programs opened the key at once"
    ;;
  button)
    public_key
    client sign "$module" "$pin" 1 first >"$dir/first.out" 2>&1 &
    first=$!
    until_held
    client sign "$module" "$pin" 1 second RSA_PKCS >"$dir/second.out" 2>&1 &
    second=$!
    sleep 1  # the second program is on its way to the key meanwhile
    for _ in $(seq 3000); do
      "$prefix/bin/zk-keysim" press ok --name demo 2>/dev/null && break
      sleep 0.01
    done
    finished "$first" first
    finished "$second" second
    verify first 1
    verify_raw second
    echo "a signature beside one waiting for the button: both verified"
    ;;
  killed)
    public_key
    client sign "$module" "$pin" 1 held >"$dir/held.out" 2>&1 &
    held=$!
    until_held
    kill -KILL "$held"
    wait "$held" 2>/dev/null || true
    start=$(date +%s)
    client sign "$module" "$pin" 1 next RSA_PKCS >"$dir/next.out" 2>&1 || fail "next: $(cat "$dir/next.out")"
    took=$(($(date +%s) - start))
    [ "$took" -lt 100 ] || fail "the next program waited ${took} s"
    verify_raw next
    echo "after a program killed while holding the key the next one was served (${took} s)"
    ;;
  *) fail "unknown scenario $scenario" ;;
esac
