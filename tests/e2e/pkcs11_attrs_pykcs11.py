#!/usr/bin/python3
"""The attributes clients read to choose and use the demo key's RSA pair, read with PyKCS11
beside a software key and the device service (run by with-service.sh): through the
installed module itself, or through a p11-kit remoting client when MODULE is
p11-kit-client.so (pkcs11_attrs_clients.sh starts the server). The numbers are checked
against OpenSSL's reading of the certificate.
  pkcs11_attrs_pykcs11.py MODULE DEFAULT_PIN"""
import subprocess
import sys

import PyKCS11
from PyKCS11 import LowLevel as L


def cert_modulus(der):
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-modulus"], input=der,
                         capture_output=True, check=True).stdout.decode().strip()
    return bytes.fromhex(out.split("=", 1)[1])


def one(session, template):
    found = session.findObjects(template)
    assert len(found) == 1, (template, found)
    return found[0]


def check_flags(session, obj, want):
    """Booleans come back as Python bools only when the module answers one CK_BBOOL."""
    got = session.getAttributeValue(obj, [t for t, _ in want])
    for (t, value), v in zip(want, got):
        assert v is value, (PyKCS11.CKA[t], v, value)


def main():
    module, pin = sys.argv[1], sys.argv[2]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slots = lib.getSlotList(tokenPresent=True)
    assert len(slots) == 1, slots
    session = lib.openSession(slots[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)

    cert = one(session, [(L.CKA_CLASS, L.CKO_CERTIFICATE)])
    check_flags(session, cert, [(L.CKA_PRIVATE, False), (L.CKA_TOKEN, True)])
    modulus = cert_modulus(bytes(session.getAttributeValue(cert, [L.CKA_VALUE])[0]))

    pub = one(session, [(L.CKA_CLASS, L.CKO_PUBLIC_KEY), (L.CKA_KEY_TYPE, L.CKK_RSA)])
    bits, = session.getAttributeValue(pub, [L.CKA_MODULUS_BITS])
    assert bits == 2048, bits
    check_flags(session, pub, [(L.CKA_PRIVATE, False), (L.CKA_VERIFY, True),
                               (L.CKA_ENCRYPT, True)])

    session.login(pin)
    key = one(session, [(L.CKA_CLASS, L.CKO_PRIVATE_KEY), (L.CKA_KEY_TYPE, L.CKK_RSA)])
    check_flags(session, key, [(L.CKA_PRIVATE, True), (L.CKA_SIGN, True), (L.CKA_DECRYPT, True),
                               (L.CKA_UNWRAP, False), (L.CKA_SENSITIVE, True),
                               (L.CKA_EXTRACTABLE, False), (L.CKA_ALWAYS_AUTHENTICATE, False)])
    n, e = session.getAttributeValue(key, [L.CKA_MODULUS, L.CKA_PUBLIC_EXPONENT])
    assert bytes(n) == modulus, "the private key's modulus is not the certificate's"
    assert int.from_bytes(bytes(e), "big") == 65537

    # A client choosing a signing key by its usage finds the key's two private keys.
    def handles(template):
        return sorted(o.value() for o in session.findObjects(template))
    signers = handles([(L.CKA_SIGN, True)])
    assert key.value() in signers and len(signers) == 2, signers
    assert handles([(L.CKA_PRIVATE, True)]) == signers

    # The connection (for a remoting client) and the session still serve.
    label, = session.getAttributeValue(cert, [L.CKA_LABEL])
    assert label == "demo", label
    session.logout()
    session.closeSession()
    print("PyKCS11 attributes: read as expected through", module)


if __name__ == "__main__":
    main()
