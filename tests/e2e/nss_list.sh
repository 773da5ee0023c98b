#!/usr/bin/env bash
# NSS tools against the installed module beside a software key with the demo provisioning
# and the device service (run by with-service.sh): the module is added to a fresh database
# and the key's certificate is listed and read.
#   nss_list.sh PREFIX DEFAULT_PIN
set -euo pipefail
prefix=$1
pin=$2
module=$prefix/lib/libQXBankP11_ZK_2G.so
db=sql:$ZK_RUNTIME_DIR/nssdb
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$ZK_RUNTIME_DIR/nssdb"
certutil -N -d "$db" --empty-password
out=$(modutil -dbdir "$db" -add zk -libfile "$module" -force </dev/null)
grep -qF 'Module "zk" added to database.' <<<"$out" || fail "modutil -add: $out"

printf '%s\n' "$pin" >"$ZK_RUNTIME_DIR/pin"
out=$(certutil -L -d "$db" -h all -f "$ZK_RUNTIME_DIR/pin" </dev/null)
grep -qE '^UKey:demo +u,u,u$' <<<"$out" || fail "certutil -L -h all: $out"
subject=$(certutil -L -d "$db" -h UKey -n UKey:demo -a -f "$ZK_RUNTIME_DIR/pin" </dev/null |
  openssl x509 -noout -subject)
[ "$subject" = "subject=C = CN, CN = demo customer" ] || fail "certificate read: $subject"
echo "NSS: the key's certificate is listed and read"
