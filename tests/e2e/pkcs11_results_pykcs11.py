#!/usr/bin/python3
"""Results a caller can check: PyKCS11 imports keys and a certificate made by OpenSSL,
signs, verifies, encrypts and decrypts through the installed module beside a software key
with the demo provisioning and the device service (run by with-service.sh); every result
is checked with openssl.  pkcs11_results_pykcs11.py MODULE DEFAULT_PIN"""
import os
import struct
import subprocess
import sys

import PyKCS11
from PyKCS11 import LowLevel as L

ZKA_KEY_INDEX = 0x80000002
ZKK_SM1 = 0x10000
CKM_ZK_SHA256_RSA_PKCS = 0x80002350
CKM_ZK_SHA256 = 0x80001235
CKM_ZK_SM1_ECB, CKM_ZK_SM1_CBC = 0x80002345, 0x80002346
DEMO_ID = b"demo#2"  # container "demo", key index 0: the demo key's RSA-2048 pair
IMPORT_ID = b"res#2"  # container "res", key index 0: the imported RSA-1024 pair


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def expect_error(code, call, *args):
    try:
        call(*args)
    except PyKCS11.PyKCS11Error as e:
        assert e.value == code, "%s, expected %s" % (e, PyKCS11.CKR[code])
        return
    raise AssertionError("no error, expected %s" % PyKCS11.CKR[code])


class Work:
    """Files of one run in the runtime directory of with-service.sh."""

    def __init__(self):
        self.dir = os.environ["ZK_RUNTIME_DIR"]

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)


def rsa_numbers(work, pem):
    """The numbers of an OpenSSL RSA key, minimal big-endian (no leading zero bytes)."""
    text = openssl("rsa", "-in", pem, "-noout", "-text").decode()
    names = {"modulus": L.CKA_MODULUS, "privateExponent": L.CKA_PRIVATE_EXPONENT,
             "prime1": L.CKA_PRIME_1, "prime2": L.CKA_PRIME_2, "exponent1": L.CKA_EXPONENT_1,
             "exponent2": L.CKA_EXPONENT_2, "coefficient": L.CKA_COEFFICIENT}
    out, current, digits = {}, None, ""
    for line in text.splitlines() + ["end:"]:
        if not line.startswith(" ") and current is not None:
            out[names[current]] = int(digits.replace(":", ""), 16)
            current, digits = None, ""
        word = line.split(":")[0].strip()
        if not line.startswith(" ") and word in names:
            current = word
        elif current is not None:
            digits += line.strip()
        if line.startswith("publicExponent:"):
            out[L.CKA_PUBLIC_EXPONENT] = int(line.split()[1])
    return {t: v.to_bytes((v.bit_length() + 7) // 8, "big") for t, v in out.items()}


def import_rsa(session, numbers, cid, bits):
    """Public and private half of an RSA key from their minimal numbers."""
    common = [(L.CKA_TOKEN, True), (L.CKA_KEY_TYPE, L.CKK_RSA), (L.CKA_ID, cid)]
    pub = session.createObject(common + [
        (L.CKA_CLASS, L.CKO_PUBLIC_KEY), (L.CKA_PRIVATE, False), (L.CKA_MODULUS_BITS, bits),
        (L.CKA_MODULUS, numbers[L.CKA_MODULUS]),
        (L.CKA_PUBLIC_EXPONENT, numbers[L.CKA_PUBLIC_EXPONENT])])
    pri = session.createObject(common + [
        (L.CKA_CLASS, L.CKO_PRIVATE_KEY), (L.CKA_PRIVATE, True), (L.CKA_MODULUS_BITS, bits)] +
        list(numbers.items()))
    return pub, pri


def secret_template(key_type, value, cid, index, value_len=None):
    t = [(L.CKA_CLASS, L.CKO_SECRET_KEY), (L.CKA_TOKEN, True), (L.CKA_PRIVATE, False),
         (L.CKA_KEY_TYPE, key_type), (L.CKA_VALUE, value), (L.CKA_ID, cid),
         (ZKA_KEY_INDEX, struct.pack("<Q", index))]
    if value_len is not None:
        t.append((L.CKA_VALUE_LEN, value_len))
    return t


def key_cipher(name, key, plain):
    """The software key's secret-key cipher as OpenSSL runs it: 0x80 and zeros to the next
    whole block, then CBC from a zero starting value."""
    block = 16 if name.startswith("aes") else 8
    padded = plain + b"\x80" + bytes((-len(plain) - 1) % block)
    return openssl("enc", "-" + name, "-K", key.hex(), "-iv", "00" * block, "-nopad",
                   data=padded)


def pkeyutl(work, op, key, data, *opts):
    inp = work.write("pkeyutl.in", data)
    return openssl("pkeyutl", op, "-inkey", key, "-in", inp, *opts)


def check_contexts(session, work, demo, demo_pub, imported, pem_a, pem_b):
    """Item: a verification between C_SignInit and C_Sign, or the reverse, uses its own key."""
    lib, h = session.lib, session.session
    msg, other = b"signed by the imported key", b"verified with the demo key"
    good = session.sign(demo, other, PyKCS11.Mechanism(CKM_ZK_SHA256_RSA_PKCS))
    sha1 = PyKCS11.Mechanism(L.CKM_SHA1_RSA_PKCS).to_native()
    sha256 = PyKCS11.Mechanism(CKM_ZK_SHA256_RSA_PKCS).to_native()
    for sign_first in (True, False):
        if sign_first:
            assert lib.C_SignInit(h, sha1, imported) == L.CKR_OK
        assert lib.C_VerifyInit(h, sha256, demo_pub) == L.CKR_OK
        if not sign_first:
            assert lib.C_SignInit(h, sha1, imported) == L.CKR_OK
        assert lib.C_Verify(h, PyKCS11.ckbytelist(other), good) == L.CKR_OK
        sig = PyKCS11.ckbytelist()
        assert lib.C_Sign(h, PyKCS11.ckbytelist(msg), sig) == L.CKR_OK  # size query
        rv = lib.C_Sign(h, PyKCS11.ckbytelist(msg), sig)
        assert rv == L.CKR_OK, PyKCS11.CKR[rv]
        assert len(sig) == 128, len(sig)
        openssl("dgst", "-sha1", "-verify", pem_a, "-signature", work.write("ctx.sig", bytes(sig)),
                work.write("ctx.msg", msg))
        try:
            openssl("dgst", "-sha256", "-verify", pem_b, "-signature", work.path("ctx.sig"),
                    work.path("ctx.msg"))
            raise AssertionError("the signature is the demo key's")
        except subprocess.CalledProcessError:
            pass


def check_blocks(session, work, pub, pri, key_pem, pub_pem):
    """Item: the leading 0x00 of a recovered RSA block is checked."""
    msg = b"forged block"
    info = bytes.fromhex("3021300906052b0e03021a05000414") + openssl("dgst", "-sha1", "-binary",
                                                                   data=msg)
    for lead in (0, 1):
        block = bytes([lead, 1]) + b"\xff" * (128 - 3 - len(info)) + b"\x00" + info
        # The raw private-key operation: block^d mod n.
        sig = pkeyutl(work, "-decrypt", key_pem, block, "-pkeyopt", "rsa_padding_mode:none")
        sha1 = PyKCS11.Mechanism(L.CKM_SHA1_RSA_PKCS)
        if lead == 0:
            assert session.verify(pub, msg, sig, sha1), "a good block did not verify"
        else:
            expect_error(L.CKR_FUNCTION_FAILED, session.verify, pub, msg, sig, sha1)
        r = subprocess.run(["openssl", "dgst", "-sha1", "-verify", pub_pem, "-signature",
                            work.write("block.sig", sig), work.write("block.msg", msg)],
                           capture_output=True)
        assert (r.returncode == 0) == (lead == 0), "openssl disagrees on lead %d" % lead

    rsa = PyKCS11.Mechanism(L.CKM_RSA_PKCS)
    data = b"twenty bytes of data"
    filler = b"\x33" * (128 - 3 - len(data))
    for lead in (0, 1):
        ct = pkeyutl(work, "-encrypt", pub_pem, bytes([lead, 2]) + filler + b"\x00" + data,
                     "-pubin", "-pkeyopt", "rsa_padding_mode:none")
        if lead == 0:
            assert bytes(session.decrypt(pri, ct, rsa)) == data
        else:
            expect_error(L.CKR_FUNCTION_FAILED, session.decrypt, pri, ct, rsa)
    # OpenSSL's own PKCS#1 v1.5 encryption decrypts.
    ct = pkeyutl(work, "-encrypt", pub_pem, data, "-pubin")
    assert bytes(session.decrypt(pri, ct, rsa)) == data


def check_certificates(session, work, module, cert_der):
    """Item: a certificate value that is no DER certificate is refused, its position stays
    free, and the certificate written there is read back by another client."""
    cert = [(L.CKA_CLASS, L.CKO_CERTIFICATE), (L.CKA_TOKEN, True), (L.CKA_PRIVATE, False),
            (L.CKA_CERTIFICATE_TYPE, L.CKC_X_509), (L.CKA_ID, IMPORT_ID)]
    for junk in (b"\x30\x03\x02\x01\x01", b"not a certificate", cert_der + b"\x00"):
        expect_error(L.CKR_ATTRIBUTE_VALUE_INVALID, session.createObject,
                     cert + [(L.CKA_VALUE, junk)])
    session.createObject(cert + [(L.CKA_VALUE, cert_der)])
    listed = subprocess.run(["pkcs11-tool", "--module", module, "-O", "--type", "cert"],
                            capture_output=True, check=True).stdout.decode()
    assert listed.count("Certificate Object") == 2, listed
    assert "imported" in listed, listed


def check_secret_keys(session, work):
    """Items: secret-key values of the key type's length only; single-part round trips."""
    aes = os.urandom(16)
    for value, value_len, code in ((os.urandom(32), 32, L.CKR_ATTRIBUTE_VALUE_INVALID),
                                   (aes[:15], 15, L.CKR_ATTRIBUTE_VALUE_INVALID),
                                   (aes, 32, L.CKR_TEMPLATE_INCONSISTENT)):
        expect_error(code, session.createObject,
                     secret_template(L.CKK_AES, value, DEMO_ID, 0, value_len))
    expect_error(L.CKR_ATTRIBUTE_VALUE_INVALID, session.createObject,
                 secret_template(L.CKK_DES, os.urandom(16), DEMO_ID, 0))
    des, des3, sm1 = os.urandom(8), os.urandom(24), os.urandom(32)
    ciphers = [  # key type, value, position, ECB and CBC mechanisms, OpenSSL name and key
        (L.CKK_AES, aes, (DEMO_ID, 0), (L.CKM_AES_ECB, L.CKM_AES_CBC), "aes-128-cbc", aes),
        (L.CKK_DES, des, (DEMO_ID, 1), (L.CKM_DES_ECB, L.CKM_DES_CBC), "des-ede3-cbc", des * 3),
        (L.CKK_DES3, des3, (IMPORT_ID, 0), (L.CKM_DES3_ECB, L.CKM_DES3_CBC), "des-ede3-cbc",
         des3),
        (ZKK_SM1, sm1, (IMPORT_ID, 1), (CKM_ZK_SM1_ECB, CKM_ZK_SM1_CBC), None, None),
    ]
    for key_type, value, (cid, index), mechs, name, ossl_key in ciphers:
        key = session.createObject(secret_template(
            key_type, value, cid, index, len(value) if key_type == L.CKK_AES else None))
        unit = len(value)
        for mech in mechs:
            for plain in (os.urandom(unit), os.urandom(unit - 1)):
                m = PyKCS11.Mechanism(mech)
                ct = bytes(session.encrypt(key, plain, m))
                if name:  # the key's CBC mode with the given value, ECB mechanisms too
                    assert ct == key_cipher(name, ossl_key, plain), (hex(mech), len(plain))
                assert bytes(session.decrypt(key, ct, m)) == plain, (hex(mech), len(plain))
    return session.findObjects([(L.CKA_CLASS, L.CKO_SECRET_KEY), (L.CKA_ID, DEMO_ID)])[0]


def check_buffer_too_small(session, aes_key):
    """README departure: CKR_BUFFER_TOO_SMALL ends encryption and digest operations."""
    lib, h = session.lib, session.session
    m = PyKCS11.Mechanism(L.CKM_AES_CBC).to_native()
    data = PyKCS11.ckbytelist(b"sixteen bytes!!!")
    assert lib.C_EncryptInit(h, m, aes_key) == L.CKR_OK
    assert lib.C_Encrypt(h, data, PyKCS11.ckbytelist(b"\x00")) == L.CKR_BUFFER_TOO_SMALL
    assert lib.C_Encrypt(h, data, PyKCS11.ckbytelist(b"\x00" * 64)) == \
        L.CKR_OPERATION_NOT_INITIALIZED
    d = PyKCS11.Mechanism(CKM_ZK_SHA256).to_native()
    assert lib.C_DigestInit(h, d) == L.CKR_OK
    assert lib.C_Digest(h, data, PyKCS11.ckbytelist(b"\x00")) == L.CKR_BUFFER_TOO_SMALL
    assert lib.C_Digest(h, data, PyKCS11.ckbytelist(b"\x00" * 32)) == \
        L.CKR_OPERATION_NOT_INITIALIZED
    # The SHA-256 digest is the vendor number; the standard one is refused.
    expect_error(L.CKR_MECHANISM_INVALID, session.digest, b"abc",
                 PyKCS11.Mechanism(L.CKM_SHA256))
    assert bytes(session.digest(b"abc", PyKCS11.Mechanism(CKM_ZK_SHA256))) == \
        openssl("dgst", "-sha256", "-binary", data=b"abc")


def main():
    module, pin = sys.argv[1], sys.argv[2]
    work = Work()
    key_a = work.path("a.pem")
    openssl("genrsa", "-out", key_a, "1024")
    pub_a = work.path("a.pub.pem")
    openssl("rsa", "-in", key_a, "-pubout", "-out", pub_a)
    cert_a = openssl("req", "-new", "-x509", "-key", key_a, "-subj", "/CN=imported", "-days", "1",
                     "-outform", "DER")

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(pin)

    # RSA numbers as OpenSSL gives them (exponent 01 00 01, no leading zeros) import; a
    # number longer than its field does not.
    numbers = rsa_numbers(work, key_a)
    assert numbers[L.CKA_PUBLIC_EXPONENT] == b"\x01\x00\x01"
    too_long = [(L.CKA_CLASS, L.CKO_PUBLIC_KEY), (L.CKA_TOKEN, True), (L.CKA_PRIVATE, False),
                (L.CKA_KEY_TYPE, L.CKK_RSA), (L.CKA_ID, IMPORT_ID), (L.CKA_MODULUS_BITS, 1024),
                (L.CKA_MODULUS, b"\x01" + numbers[L.CKA_MODULUS]),
                (L.CKA_PUBLIC_EXPONENT, numbers[L.CKA_PUBLIC_EXPONENT])]
    expect_error(L.CKR_ATTRIBUTE_VALUE_INVALID, session.createObject, too_long)
    pub, pri = import_rsa(session, numbers, IMPORT_ID, 1024)
    modulus, = session.getAttributeValue(pub, [L.CKA_MODULUS])
    assert bytes(modulus) == numbers[L.CKA_MODULUS]
    msg = b"signed by a key OpenSSL made"
    sig = session.sign(pri, msg, PyKCS11.Mechanism(L.CKM_SHA1_RSA_PKCS))
    openssl("dgst", "-sha1", "-verify", pub_a, "-signature", work.write("imp.sig", bytes(sig)),
            work.write("imp.msg", msg))

    rsa = [(L.CKA_KEY_TYPE, L.CKK_RSA), (L.CKA_ID, DEMO_ID)]
    demo = session.findObjects([(L.CKA_CLASS, L.CKO_PRIVATE_KEY)] + rsa)[0]
    demo_pub = session.findObjects([(L.CKA_CLASS, L.CKO_PUBLIC_KEY)] + rsa)[0]
    demo_der = subprocess.run(["pkcs11-tool", "--module", module, "--read-object", "--type",
                               "pubkey", "--id", DEMO_ID.hex()], capture_output=True,
                              check=True).stdout
    pub_b = work.path("b.pub.pem")
    openssl("pkey", "-pubin", "-inform", "DER", "-out", pub_b, data=demo_der)
    check_contexts(session, work, demo, demo_pub, pri, pub_a, pub_b)
    check_blocks(session, work, pub, pri, key_a, pub_a)
    check_certificates(session, work, module, cert_a)
    aes_key = check_secret_keys(session, work)
    check_buffer_too_small(session, aes_key)
    session.logout()
    session.closeSession()
    print("PyKCS11: imports, contexts, blocks, certificates and ciphers checked with openssl")


if __name__ == "__main__":
    main()
