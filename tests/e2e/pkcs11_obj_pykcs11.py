#!/usr/bin/python3
"""PyKCS11 finds and reads the demo key's objects through the installed module, beside a
software key and the device service (run by with-service.sh); the values are checked
against OpenSSL's reading of the certificate.  pkcs11_obj_pykcs11.py MODULE DEFAULT_PIN"""
import subprocess
import sys

import PyKCS11
from PyKCS11 import LowLevel as L


def openssl_x509(der, *args):
    return subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", *args], input=der,
                          capture_output=True, check=True).stdout.decode().strip()


def main():
    module, pin = sys.argv[1], sys.argv[2]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)

    classes = sorted(session.getAttributeValue(o, [L.CKA_CLASS])[0] for o in session.findObjects())
    assert classes == [L.CKO_CERTIFICATE, L.CKO_PUBLIC_KEY, L.CKO_PUBLIC_KEY], classes
    assert not session.findObjects([(L.CKA_CLASS, L.CKO_DATA)])

    certs = session.findObjects([(L.CKA_CLASS, L.CKO_CERTIFICATE)])
    assert len(certs) == 1, certs
    value, subject, issuer, serial, cid, label = session.getAttributeValue(
        certs[0], [L.CKA_VALUE, L.CKA_SUBJECT, L.CKA_ISSUER, L.CKA_SERIAL_NUMBER, L.CKA_ID,
                   L.CKA_LABEL])
    der = bytes(value)
    assert openssl_x509(der, "-subject") == "subject=C = CN, CN = demo customer"
    assert openssl_x509(der, "-serial") == "serial=01"
    assert bytes(serial) == b"\x02\x01\x01", bytes(serial)
    assert bytes(subject) == bytes(issuer) and len(subject) > 0  # self-signed
    assert bytes(cid) == b"demo#2" and label == "demo", (cid, label)

    # The RSA public key is the certificate's.
    pub = session.findObjects([(L.CKA_CLASS, L.CKO_PUBLIC_KEY), (L.CKA_KEY_TYPE, L.CKK_RSA)])
    assert len(pub) == 1, pub
    modulus, bits, exponent = session.getAttributeValue(
        pub[0], [L.CKA_MODULUS, L.CKA_MODULUS_BITS, L.CKA_PUBLIC_EXPONENT])
    want = openssl_x509(der, "-modulus").split("=", 1)[1]
    assert bytes(modulus).hex().upper() == want, "modulus differs from the certificate's"
    assert int.from_bytes(bytes(exponent), "big") == 65537 and len(exponent) == 256

    session.login(pin)
    private = session.findObjects([(L.CKA_CLASS, L.CKO_PRIVATE_KEY)])
    assert len(private) == 2, private
    ids = sorted(bytes(session.getAttributeValue(o, [L.CKA_ID])[0]) for o in private)
    assert ids == [b"demo#2", b"demo#2"], ids
    session.logout()
    session.closeSession()
    print("PyKCS11 objects: found and read as expected")


if __name__ == "__main__":
    main()
