#!/usr/bin/python3
"""PyKCS11 signs through the installed module beside a software key with the demo
provisioning and the device service (run by with-service.sh); openssl verifies with the
public key taken from the token's public-key object.
  pkcs11_sign_pykcs11.py MODULE DEFAULT_PIN"""
import os
import subprocess
import sys

import PyKCS11


def der_length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der_int(value):
    b = bytes(value)
    if b[0] & 0x80:
        b = b"\x00" + b
    return b"\x02" + der_length(len(b)) + b


def rsa_public_pem(modulus, exponent, path):
    """PKCS#1 RSAPublicKey of the object's modulus and exponent, as PEM through openssl."""
    body = der_int(modulus) + der_int(exponent)
    der = b"\x30" + der_length(len(body)) + body
    with open(path + ".der", "wb") as f:
        f.write(der)
    subprocess.run(["openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", path + ".der",
                    "-pubout", "-out", path], check=True, capture_output=True)
    return path


def verified(pub, digest, message, signature, work):
    msg, sig = os.path.join(work, "msg"), os.path.join(work, "sig")
    with open(msg, "wb") as f:
        f.write(message)
    with open(sig, "wb") as f:
        f.write(bytes(signature))
    r = subprocess.run(["openssl", "dgst", "-" + digest, "-verify", pub, "-signature", sig, msg],
                       capture_output=True)
    return r.returncode == 0


def expect_error(code, call):
    try:
        call()
    except PyKCS11.PyKCS11Error as e:
        assert e.value == code, e
        return str(e)
    raise AssertionError("no error, expected %s" % PyKCS11.CKR[code])


def main():
    module, pin, work = sys.argv[1], sys.argv[2], os.environ["ZK_RUNTIME_DIR"]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    # Departure: one session per slot.
    print("second session:", expect_error(
        PyKCS11.CKR_SESSION_COUNT, lambda: lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION)))
    # Departure: strings are zero-filled, not blank-padded.
    assert lib.getTokenInfo(0).label.startswith("UKey\x00")
    session.login(pin)

    rsa = [(PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA)]
    key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)] + rsa)[0]
    pub = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY)] + rsa)[0]
    modulus, exponent = session.getAttributeValue(
        pub, [PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT])
    pem = rsa_public_pem(modulus, exponent, os.path.join(work, "pub.pem"))

    message = "<d><m><k>收款人</k><v>张三</v></m></d>".encode()
    sig = session.sign(key, message, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS))
    assert len(sig) == 256, len(sig)
    assert verified(pem, "sha1", message, sig, work), "SHA-1 signature not verified"
    assert not verified(pem, "sha1", message + b"!", sig, work)

    # Departure: SHA-256 with RSA has a vendor number; the standard one is refused.
    print("standard SHA-256 with RSA:", expect_error(
        PyKCS11.CKR_MECHANISM_INVALID,
        lambda: session.sign(key, message, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS))))
    sig = session.sign(key, message, PyKCS11.Mechanism(0x80002350))
    assert verified(pem, "sha256", message, sig, work), "SHA-256 signature not verified"

    # Departure: messages above 10240 bytes are refused.
    print("10241 bytes:", expect_error(
        PyKCS11.CKR_DATA_LEN_RANGE,
        lambda: session.sign(key, bytes(10241), PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS))))
    session.logout()
    session.closeSession()
    print("PyKCS11: signatures verified by openssl")


if __name__ == "__main__":
    main()
