#!/usr/bin/env bash
# pkcs11-tool lists, reads and writes objects of the demo key through the installed
# module; the key keeps its state in a file, and a second run beside a restarted key
# finds the written certificate again.
#   pkcs11_obj_tool.sh PREFIX DEFAULT_PIN
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1
pin=$2
phase=${3:-}
module=$prefix/lib/libQXBankP11_ZK_2G.so
tool() { pkcs11-tool --module "$module" "$@" 2>/dev/null; }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { grep -qF -- "$1" <<<"$2" || fail "missing \"$1\" in: $2"; }
refuse() { ! grep -qF -- "$1" <<<"$2" || fail "unexpected \"$1\" in: $2"; }

demo_id=$(printf 'demo#2' | od -An -tx1 | tr -d ' \n')  # container "demo", key index 0
mine_id=$(printf 'mine#1' | od -An -tx1 | tr -d ' \n')  # a new container, key index 1

case $phase in
  "")
    work=$(mktemp -d /tmp/zk-obj-XXXXXX)
    trap 'rm -rf "$work"' EXIT
    "$here/with-service.sh" "$prefix" --provision demo --state "$work/key.state" -- "$0" "$prefix" "$pin" first "$work"
    "$here/with-service.sh" "$prefix" --state "$work/key.state" -- "$0" "$prefix" "$pin" again "$work"
    echo "pkcs11-tool objects: all runs as expected"
    ;;
  first)
    work=$4
    # Without a login: the certificate and the public keys, no private key.
    out=$(tool -O)
    expect "Certificate Object; type = X.509 cert" "$out"
    expect "subject:    DN: C=CN, CN=demo customer" "$out"
    expect "label:      demo" "$out"
    expect "ID:         $demo_id" "$out"
    expect "Public Key Object; RSA 2048 bits" "$out"
    refuse "Private Key Object" "$out"
    out=$(tool -O --login --pin "$pin")
    [ "$(grep -c 'Private Key Object' <<<"$out")" = 2 ] || fail "two private keys after login: $out"

    # The certificate read back is the one on the key, and OpenSSL reads it.
    tool --read-object --type cert --id "$demo_id" -o "$work/demo.der" >/dev/null
    subject=$(openssl x509 -inform DER -in "$work/demo.der" -noout -subject)
    [ "$subject" = "subject=C = CN, CN = demo customer" ] || fail "read certificate: $subject"

    # A new certificate into a new container, by its ID.
    openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/mine.key" -subj "/CN=written by the tool" \
      -days 1 -outform DER -out "$work/mine.der" 2>/dev/null
    out=$(tool --write-object "$work/mine.der" --type cert --id "$mine_id")
    expect "Created certificate:" "$out"
    tool --read-object --type cert --id "$mine_id" -o "$work/mine.back" >/dev/null
    cmp -s "$work/mine.der" "$work/mine.back" || fail "the written certificate reads back otherwise"
    # The same position again: refused.
    if tool --write-object "$work/mine.der" --type cert --id "$mine_id" >/dev/null; then
      fail "a second certificate at the same position was written"
    fi
    ;;
  again)
    work=$4
    out=$(tool -O --type cert)
    expect "label:      mine" "$out"
    expect "ID:         $mine_id" "$out"
    expect "subject:    DN: CN=written by the tool" "$out"
    expect "ID:         $demo_id" "$out"
    tool --read-object --type cert --id "$mine_id" -o "$work/mine.again" >/dev/null
    cmp -s "$work/mine.der" "$work/mine.again" || fail "the certificate changed across the restart"
    ;;
esac
