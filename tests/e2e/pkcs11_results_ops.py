#!/usr/bin/python3
"""Operation results through the installed module beside a software key with the demo
provisioning and the device service (run by with-service.sh): the key objects each
mechanism takes, multi-part AES and 3DES cut at random against single-part and OpenSSL
(also through pkcs11-tool), and the user types C_Login takes.
  pkcs11_results_ops.py MODULE DEFAULT_PIN"""
import os
import random
import subprocess
import sys

import PyKCS11
from PyKCS11 import LowLevel as L

from pkcs11_results_pykcs11 import DEMO_ID, Work, expect_error, key_cipher, openssl, \
    secret_template

CKM_ZK_SM2_SIGN, CKM_ZK_SM2_ENCRYPT, CKM_ZK_SM2_SM3_SIGN = 0x10002, 0x10003, 0x10004
CKM_ZK_SHA256_RSA_PKCS = 0x80002350
ZKK_SM2 = 0x10001
AES_ID, DES3_ID = b"ops#2", b"demo#1"  # key index 0 of container "ops", 1 of "demo"


def native(mech):
    return PyKCS11.Mechanism(mech).to_native()


def find(session, cls, cid, key_type=None):
    t = [(L.CKA_CLASS, cls), (L.CKA_ID, cid)]
    if key_type is not None:
        t.append((L.CKA_KEY_TYPE, key_type))
    found = session.findObjects(t)
    assert len(found) == 1, (cls, cid, key_type, found)
    return found[0]


def check_key_objects(session, objs):
    """Item: an init answers for the key object it is given, before the key is asked."""
    lib, h = session.lib, session.session
    data, sig = PyKCS11.ckbytelist(b"m"), PyKCS11.ckbytelist(bytes(256))
    ops = {  # init, then a continuation that finds no operation after a refused init
        "sign": (lib.C_SignInit, lambda: lib.C_Sign(h, data, PyKCS11.ckbytelist(bytes(256)))),
        "verify": (lib.C_VerifyInit, lambda: lib.C_Verify(h, data, sig)),
        "encrypt": (lib.C_EncryptInit,
                    lambda: lib.C_Encrypt(h, data, PyKCS11.ckbytelist(bytes(256)))),
        "decrypt": (lib.C_DecryptInit,
                    lambda: lib.C_Decrypt(h, sig, PyKCS11.ckbytelist(bytes(256)))),
    }
    rsa_pri, rsa_pub, sm2_pri, sm2_pub = ("rsa_pri", "rsa1_pri"), ("rsa_pub", "rsa1_pub"), \
        ("sm2_pri",), ("sm2_pub",)
    rows = [  # operation, mechanisms, the objects it takes, the objects it takes for no such use
        ("sign", (L.CKM_SHA1_RSA_PKCS, L.CKM_RSA_PKCS), rsa_pri, rsa_pub),
        ("sign", (CKM_ZK_SM2_SM3_SIGN, CKM_ZK_SM2_SIGN), sm2_pri, sm2_pub),
        ("verify", (L.CKM_SHA1_RSA_PKCS, CKM_ZK_SHA256_RSA_PKCS), rsa_pub, rsa_pri),
        ("verify", (CKM_ZK_SM2_SM3_SIGN,), sm2_pub, sm2_pri),
        # The public key of key index 1 answers CKA_ENCRYPT false.
        ("encrypt", (L.CKM_RSA_PKCS,), ("rsa_pub",), rsa_pri + ("rsa1_pub",)),
        ("encrypt", (CKM_ZK_SM2_ENCRYPT,), sm2_pub, sm2_pri),
        ("decrypt", (L.CKM_RSA_PKCS,), rsa_pri, rsa_pub),
        ("decrypt", (CKM_ZK_SM2_ENCRYPT,), sm2_pri, sm2_pub),
        ("encrypt", (L.CKM_AES_ECB, L.CKM_AES_CBC), ("aes",), ()),
        ("decrypt", (L.CKM_AES_ECB, L.CKM_AES_CBC), ("aes",), ()),
        ("encrypt", (L.CKM_DES3_ECB, L.CKM_DES3_CBC), ("des3",), ()),
        ("decrypt", (L.CKM_DES3_ECB, L.CKM_DES3_CBC), ("des3",), ()),
    ]
    for op, mechs, right, other_use in rows:
        init, cont = ops[op]
        for mech in mechs:
            for name, handle in objs.items():
                want = L.CKR_OK if name in right else \
                    L.CKR_KEY_FUNCTION_NOT_PERMITTED if name in other_use else \
                    L.CKR_KEY_TYPE_INCONSISTENT
                rv = init(h, native(mech), handle)
                assert rv == want, "%s 0x%x with %s: %s, expected %s" % (
                    op, mech, name, PyKCS11.CKR[rv], PyKCS11.CKR[want])
                if rv != L.CKR_OK:
                    rv = cont()
                    assert rv == L.CKR_OPERATION_NOT_INITIALIZED, (op, mech, name, PyKCS11.CKR[rv])


def parts(lib, h, update, final, data, rng):
    """The data through updates of random sizes and the final call; the final call's
    result and everything handed out. (PyKCS11 refuses an empty part itself.)"""
    out, at = b"", 0
    while at < len(data):
        n = min(rng.choice((1, rng.randrange(1, 40), rng.randrange(1, 1500))), len(data) - at)
        buf = PyKCS11.ckbytelist(bytes(n + 32))
        rv = update(h, PyKCS11.ckbytelist(data[at:at + n]), buf)
        assert rv == L.CKR_OK, PyKCS11.CKR[rv]
        out += bytes(buf)
        at += n
    buf = PyKCS11.ckbytelist(bytes(16))
    rv = final(h, buf)
    return rv, out + (bytes(buf) if rv == L.CKR_OK else b"")


def check_cuttings(session, ciphers, rng):
    """Item: multi-part equals single-part and OpenSSL however the data is cut; a
    ciphertext the key's modes cannot end is refused, never answered with other bytes."""
    lib, h = session.lib, session.session
    for name, key, ossl, ossl_key, mechs, unit, block in ciphers:
        for round_ in range(150):
            length = rng.choice((rng.randrange(1, 3 * unit), rng.randrange(1, 2100)))
            plain = os.urandom(length)
            mech = rng.choice(mechs)
            m = PyKCS11.Mechanism(mech)
            want = key_cipher(ossl, ossl_key, plain)
            where = "%s 0x%x, %d bytes" % (name, mech, length)
            assert lib.C_EncryptInit(h, m.to_native(), key) == L.CKR_OK
            rv, ct = parts(lib, h, lib.C_EncryptUpdate, lib.C_EncryptFinal, plain, rng)
            assert rv == L.CKR_OK and ct == want, where
            if length <= unit:
                assert bytes(session.encrypt(key, plain, m)) == want, where
                assert bytes(session.decrypt(key, want, m)) == plain, where
            assert lib.C_DecryptInit(h, m.to_native(), key) == L.CKR_OK
            rv, back = parts(lib, h, lib.C_DecryptUpdate, lib.C_DecryptFinal, want, rng)
            assert rv == L.CKR_OK and back == plain, where
            if round_ % 10 == 0:
                # Short of a whole block: an error at the final call.
                assert lib.C_DecryptInit(h, m.to_native(), key) == L.CKR_OK
                rv, _ = parts(lib, h, lib.C_DecryptUpdate, lib.C_DecryptFinal, want[:-1], rng)
                assert rv == L.CKR_ENCRYPTED_DATA_LEN_RANGE, (where, PyKCS11.CKR[rv])


def check_tool(module, pin, work, aes):
    """pkcs11-tool encrypts and decrypts a file past one call of the key in update parts."""
    plain = os.urandom(5000)
    src = work.write("tool.plain", plain)
    iv = "00" * 16
    base = ["pkcs11-tool", "--module", module, "--login", "--pin", pin, "-m", "AES-CBC",
            "--iv", iv, "--id", b"ops".hex()]  # a loaded secret key's ID: the container name
    subprocess.run(base + ["--encrypt", "-i", src, "-o", work.path("tool.ct")],
                   capture_output=True, check=True)
    with open(work.path("tool.ct"), "rb") as f:
        assert f.read() == key_cipher("aes-128-cbc", aes, plain), "pkcs11-tool's ciphertext"
    subprocess.run(base + ["--decrypt", "-i", work.path("tool.ct"), "-o", work.path("tool.back")],
                   capture_output=True, check=True)
    with open(work.path("tool.back"), "rb") as f:
        assert f.read() == plain, "pkcs11-tool's decryption"


def check_user_types(session, pin):
    """Item: C_Login with a user type other than CKU_USER is refused before the key is
    asked: no PIN try is spent, nobody is logged in."""
    lib, h = session.lib, session.session
    wrong = "87654321" if pin != "87654321" else "12345678"
    for user in (L.CKU_SO, L.CKU_CONTEXT_SPECIFIC, 7):
        for p in (pin, wrong):
            rv = lib.C_Login(h, user, PyKCS11.ckbytelist(p.encode()))
            assert rv == L.CKR_USER_TYPE_INVALID, (user, p == pin, PyKCS11.CKR[rv])
    assert session.getSessionInfo().state == L.CKS_RW_PUBLIC_SESSION
    # All six tries are still there: five wrong PINs leave the key unlocked.
    for _ in range(5):
        expect_error(L.CKR_PIN_INCORRECT, session.login, wrong)
    session.login(pin)
    assert session.getSessionInfo().state == L.CKS_RW_USER_FUNCTIONS


def main():
    module, pin = sys.argv[1], sys.argv[2]
    work = Work()
    rng = random.Random(int.from_bytes(os.urandom(4), "big"))
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    check_user_types(session, pin)

    aes, des3 = os.urandom(16), os.urandom(24)
    objs = {
        "cert": find(session, L.CKO_CERTIFICATE, DEMO_ID),
        "rsa_pub": find(session, L.CKO_PUBLIC_KEY, DEMO_ID, L.CKK_RSA),
        "rsa_pri": find(session, L.CKO_PRIVATE_KEY, DEMO_ID, L.CKK_RSA),
        "sm2_pub": find(session, L.CKO_PUBLIC_KEY, DEMO_ID, ZKK_SM2),
        "sm2_pri": find(session, L.CKO_PRIVATE_KEY, DEMO_ID, ZKK_SM2),
        "aes": session.createObject(secret_template(L.CKK_AES, aes, AES_ID, 0, 16)),
        "des3": session.createObject(secret_template(L.CKK_DES3, des3, DES3_ID, 1)),
    }
    objs["rsa1_pub"], objs["rsa1_pri"] = session.generateKeyPair(
        [(L.CKA_KEY_TYPE, L.CKK_RSA), (L.CKA_ID, b"demo#1"), (L.CKA_MODULUS_BITS, 1024)], [],
        PyKCS11.Mechanism(L.CKM_RSA_PKCS_KEY_PAIR_GEN))
    check_key_objects(session, objs)

    ciphers = [  # name, key, OpenSSL cipher and key, mechanisms, unit, block
        ("AES", objs["aes"], "aes-128-cbc", aes, (L.CKM_AES_ECB, L.CKM_AES_CBC), 16, 16),
        ("3DES", objs["des3"], "des-ede3-cbc", des3, (L.CKM_DES3_ECB, L.CKM_DES3_CBC), 24, 8),
    ]
    check_cuttings(session, ciphers, rng)
    check_tool(module, pin, work, aes)
    session.logout()
    session.closeSession()
    print("PyKCS11: key objects, multi-part cuttings and user types checked with openssl")


if __name__ == "__main__":
    main()
