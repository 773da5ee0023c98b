#!/usr/bin/env bash
# GnuTLS, p11-kit and OpenSSL clients use the demo key through the installed module, beside
# a software key and the device service (run by with-service.sh), everything on loopback.
#   pkcs11_attrs_clients.sh PREFIX DEFAULT_PIN pubkey|remote|tls
# pubkey: p11tool exports the private key's public key, which equals the certificate's.
# remote: PyKCS11 reads the attributes through p11-kit's remoting client and server.
# tls:    gnutls-cli authenticates with the key's pkcs11: URLs to openssl s_server (TLS 1.2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1
pin=$2
mode=$3
module=$prefix/lib/libQXBankP11_ZK_2G.so
work=$ZK_RUNTIME_DIR/clients
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
export GNUTLS_PIN=$pin
cert_url='pkcs11:object=demo;type=cert'
key_url='pkcs11:object=demo;type=private'
p11tool --provider "$module" --export "$cert_url" --outfile "$work/demo.pem" 2>"$work/export.err" ||
  fail "p11tool --export: $(cat "$work/export.err")"

# Background programs are stopped by their pids when the script ends.
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT
# Polls a command for up to 60 s.
wait_for() {
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

case $mode in
  pubkey)
    timeout 120 p11tool --provider "$module" --login --export-pubkey "$key_url" \
      --outfile "$work/key-pub.pem" 2>"$work/pubkey.err" || fail "--export-pubkey: $(cat "$work/pubkey.err")"
    openssl x509 -in "$work/demo.pem" -noout -pubkey >"$work/cert-pub.pem"
    cmp -s "$work/key-pub.pem" "$work/cert-pub.pem" || fail "exported public key is not the certificate's"
    echo "p11tool: the private key's public key is the certificate's"
    ;;
  remote)
    sock=$work/p11-kit.sock
    timeout 240 p11-kit server -f -n "$sock" --provider "$module" "pkcs11:" >"$work/server.out" 2>&1 &
    pids+=($!)
    wait_for test -S "$sock" || fail "p11-kit server did not listen: $(cat "$work/server.out")"
    client=$(find /usr/lib/*/pkcs11 -name p11-kit-client.so | head -n1)
    [ -n "$client" ] || fail "no p11-kit-client.so"
    P11_KIT_SERVER_ADDRESS=unix:path=$sock timeout 120 /usr/bin/python3 "$here/pkcs11_attrs_pykcs11.py" \
      "$client" "$pin"
    ;;
  tls)
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/server.key" -subj /CN=localhost -days 1 \
      -out "$work/server.pem" 2>/dev/null
    # The server reads its standard input until the connection ends: keep it open.
    mkfifo "$work/server.in"
    exec 3<>"$work/server.in"
    timeout 240 openssl s_server -accept 127.0.0.1:0 -naccept 1 -Verify 1 -verify_return_error \
      -CAfile "$work/demo.pem" -cert "$work/server.pem" -key "$work/server.key" \
      <"$work/server.in" >"$work/server.out" 2>&1 &
    server=$!
    pids+=("$server")
    wait_for grep -q '^ACCEPT ' "$work/server.out" || fail "s_server did not listen: $(cat "$work/server.out")"
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")
    echo "hello from the key" | timeout 120 gnutls-cli --provider "$module" \
      --x509certfile "$cert_url" --x509keyfile "$key_url" --priority 'NORMAL:-VERS-ALL:+VERS-TLS1.2' \
      --no-ca-verification -p "$port" 127.0.0.1 >"$work/client.out" 2>&1 ||
      fail "gnutls-cli: $(tail -n 5 "$work/client.out")"
    wait_for grep -q '^hello from the key' "$work/server.out" || fail "no data at the server"
    exec 3>&-
    wait "$server" || true
    out=$(cat "$work/server.out")
    grep -q '^- Description: (TLS1.2-' "$work/client.out" || fail "no TLS 1.2: $(cat "$work/client.out")"
    grep -qx 'Peer signature type: RSA' <<<"$out" || fail "no RSA client signature: $out"
    # The certificate the server printed is the demo certificate.
    sed -n '/^Client certificate$/,/^-----END CERTIFICATE-----$/p' <<<"$out" | sed 1d >"$work/peer.pem"
    cmp -s <(openssl x509 -in "$work/peer.pem" -outform DER) <(openssl x509 -in "$work/demo.pem" -outform DER) ||
      fail "the server saw another certificate: $out"
    grep -qx 'subject=C = CN, CN = demo customer' <<<"$out" || fail "subject: $out"
    echo "gnutls-cli: TLS 1.2 client authentication with the key"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
