#!/usr/bin/python3
"""A key that asks to confirm its digests (zk-keysim --confirm-digests, cancelling every wait
for its button after 3 s), through the installed module with no display: after C_Digest or
C_Verify, the private-key operations that show no window answer at once; a signature of the
key's own digest still waits for the button (and is cancelled there).
  pkcs11_results_confirm.py MODULE DEFAULT_PIN"""
import subprocess
import sys
import time

import PyKCS11
from PyKCS11 import LowLevel as L

from pkcs11_results_pykcs11 import DEMO_ID, Work, expect_error, openssl, pkeyutl

CKM_ZK_SM2_ENCRYPT = 0x10003
CKM_ZK_SHA256 = 0x80001235
ZKK_SM2 = 0x10001
SHA1_INFO = bytes.fromhex("3021300906052b0e03021a05000414")
AT_ONCE = 2.5  # seconds; the key's cancelled wait takes 3


def timed(call, *args):
    start = time.monotonic()
    result = call(*args)
    took = time.monotonic() - start
    assert took < AT_ONCE, "%s took %.1f s: the key waited for its button" % (call.__name__, took)
    return result


def main():
    module, pin = sys.argv[1], sys.argv[2]
    work = Work()
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(pin)

    def key(cls, key_type):
        return session.findObjects([(L.CKA_CLASS, cls), (L.CKA_ID, DEMO_ID),
                                    (L.CKA_KEY_TYPE, key_type)])[0]
    rsa_pub, rsa_pri = key(L.CKO_PUBLIC_KEY, L.CKK_RSA), key(L.CKO_PRIVATE_KEY, L.CKK_RSA)
    sm2_pub, sm2_pri = key(L.CKO_PUBLIC_KEY, ZKK_SM2), key(L.CKO_PRIVATE_KEY, ZKK_SM2)
    demo_der = subprocess.run(["pkcs11-tool", "--module", module, "--read-object", "--type",
                               "pubkey", "--id", DEMO_ID.hex()], capture_output=True,
                              check=True).stdout
    pub_pem = work.path("pub.pem")
    openssl("pkey", "-pubin", "-inform", "DER", "-out", pub_pem, data=demo_der)

    rsa = PyKCS11.Mechanism(L.CKM_RSA_PKCS)
    msg, other = b"digested on the key", b"signed by the caller"
    plain = b"decrypted at once"
    ct = pkeyutl(work, "-encrypt", pub_pem, plain, "-pubin")

    def sha1(data):
        return openssl("dgst", "-sha1", "-binary", data=data)

    def rsa_pkcs_sign_checked(data):
        """CKM_RSA_PKCS over a DigestInfo the caller made: no window, no wait."""
        sig = bytes(timed(session.sign, rsa_pri, SHA1_INFO + sha1(data), rsa))
        openssl("dgst", "-sha1", "-verify", pub_pem, "-signature", work.write("s.sig", sig),
                work.write("s.msg", data))
        return sig

    # The caller's own DigestInfo of msg signs without the key's button: a valid signature.
    good = rsa_pkcs_sign_checked(msg)

    sm2 = PyKCS11.Mechanism(CKM_ZK_SM2_ENCRYPT)
    sm2_ct = bytes(session.encrypt(sm2_pub, plain, sm2))
    after = [  # what the key digests first, with flag byte 0
        ("C_Digest", lambda: session.digest(msg, PyKCS11.Mechanism(L.CKM_SHA_1))),
        ("C_Digest SHA-256", lambda: session.digest(msg, PyKCS11.Mechanism(CKM_ZK_SHA256))),
        ("C_Verify", lambda: session.verify(rsa_pub, msg, good,
                                            PyKCS11.Mechanism(L.CKM_SHA1_RSA_PKCS))),
    ]
    then = [  # private-key operations that show no window
        ("RSA C_Decrypt", lambda: bytes(timed(session.decrypt, rsa_pri, ct, rsa)) == plain),
        ("SM2 C_Decrypt", lambda: bytes(timed(session.decrypt, sm2_pri, sm2_ct, sm2)) == plain),
        ("CKM_RSA_PKCS C_Sign", lambda: bool(rsa_pkcs_sign_checked(other))),
    ]
    for first, run_first in after:
        for second, run_second in then:
            assert run_first(), first
            assert run_second(), "%s after %s" % (second, first)

    # A signature of the key's own digest still asks for the button: the key cancels it.
    start = time.monotonic()
    expect_error(L.CKR_DEVICE_ERROR, session.sign, rsa_pri, msg,
                 PyKCS11.Mechanism(L.CKM_SHA1_RSA_PKCS))
    assert time.monotonic() - start >= 2.5, "the key did not wait for its button"
    # And the operation after it answers at once again.
    assert bytes(timed(session.decrypt, rsa_pri, ct, rsa)) == plain
    session.logout()
    session.closeSession()
    print("PyKCS11: no wait for the key's button after C_Digest and C_Verify")


if __name__ == "__main__":
    main()
