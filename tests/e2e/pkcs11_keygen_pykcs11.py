#!/usr/bin/python3
"""PyKCS11 key generation, encryption and decryption round trips and digests against the
installed module, beside a software key and the device service (run by with-service.sh).
  pkcs11_keygen_pykcs11.py MODULE DEFAULT_PIN"""
import hashlib
import os
import struct
import sys

import PyKCS11

CKM_ZK_SHA256 = 0x80001235
CKM_ZK_SM3 = 0x10005
CKM_ZK_SM2_KEY_PAIR_GEN = 0x10009
CKM_ZK_SM2_ENCRYPT = 0x10003
CKK_ZK_SM2 = 0x10001
ZKA_KEY_INDEX = 0x80000002
ZKA_SM2_BITS = 0x10005


def expect_error(code, call, *args):
    try:
        call(*args)
    except PyKCS11.PyKCS11Error as e:
        assert e.value == code, e
        return
    raise AssertionError("no %s" % PyKCS11.CKR[code])


def main():
    module, pin = sys.argv[1], sys.argv[2]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(pin)

    # An RSA pair at key index 0 of the container "py" (the public key of key index 1
    # answers CKA_ENCRYPT false and encrypts nothing).
    rsa = PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)
    pub, priv = session.generateKeyPair(
        [(PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA), (PyKCS11.CKA_ID, b"py#2"),
         (PyKCS11.CKA_MODULUS_BITS, 1024)], [],
        PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS_KEY_PAIR_GEN))
    modulus, ident = session.getAttributeValue(pub, [PyKCS11.CKA_MODULUS, PyKCS11.CKA_ID])
    assert len(modulus) == 128 and bytes(ident) == b"py#2", (len(modulus), ident)
    for size in (1, 117):
        plain = os.urandom(size)
        ciphertext = bytes(session.encrypt(pub, plain, rsa))
        assert len(ciphertext) == 128
        assert bytes(session.decrypt(priv, ciphertext, rsa)) == plain
    expect_error(PyKCS11.CKR_DATA_LEN_RANGE, session.encrypt, pub, os.urandom(118), rsa)

    # SM2 pair at key index 0 of the same container.
    sm2 = PyKCS11.Mechanism(CKM_ZK_SM2_ENCRYPT)
    spub, spriv = session.generateKeyPair(
        [(PyKCS11.CKA_KEY_TYPE, CKK_ZK_SM2), (PyKCS11.CKA_ID, b"py#2"),
         (ZKA_SM2_BITS, struct.pack("<I", 256)), (ZKA_KEY_INDEX, struct.pack("<Q", 0))], [],
        PyKCS11.Mechanism(CKM_ZK_SM2_KEY_PAIR_GEN))
    plain = os.urandom(100)
    ciphertext = bytes(session.encrypt(spub, plain, sm2))
    assert len(ciphertext) == 97 + len(plain)
    assert bytes(session.decrypt(spriv, ciphertext, sm2)) == plain

    # A 3DES key: single-part up to 24 bytes.
    key = session.generateKey(
        [(PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_DES3), (PyKCS11.CKA_ID, b"py#1"),
         (ZKA_KEY_INDEX, struct.pack("<Q", 1))], PyKCS11.Mechanism(PyKCS11.CKM_DES3_KEY_GEN))
    des3 = PyKCS11.Mechanism(PyKCS11.CKM_DES3_CBC, bytes(8))
    plain = os.urandom(23)
    ciphertext = bytes(session.encrypt(key, plain, des3))
    assert len(ciphertext) == 24
    assert bytes(session.decrypt(key, ciphertext, des3)) == plain

    # Digests on the key: short messages in one call, longer ones in parts.
    for mech, name in ((PyKCS11.CKM_MD5, "md5"), (PyKCS11.CKM_SHA_1, "sha1"),
                       (CKM_ZK_SHA256, "sha256"), (CKM_ZK_SM3, "sm3")):
        message = os.urandom(64)
        got = bytes(session.digest(message, PyKCS11.Mechanism(mech)))
        assert got == hashlib.new(name, message).digest(), name
        parts = [os.urandom(65), os.urandom(10240), os.urandom(500)]
        digest = session.digestSession(PyKCS11.Mechanism(mech))
        for part in parts:
            digest.update(part)
        got = bytes(digest.final())
        assert got == hashlib.new(name, b"".join(parts)).digest(), name

    session.logout()
    session.closeSession()
    print("PyKCS11: key generation, ciphers and digests as expected")


if __name__ == "__main__":
    main()
