#!/usr/bin/python3
"""One of several programs that use the key at once (run by pkcs11_shared_key.sh).
  pkcs11_shared_key.py sign MODULE PIN ROUNDS TAG [MECHANISM]
      ROUNDS times: open a session, log in, sign a message of its own, close the session
      (which logs the key out); writes TAG.N.msg and TAG.N.sig into $ZK_RUNTIME_DIR.
  pkcs11_shared_key.py open DRIVER TAG
      loads the driver, waits for the file "go" in $ZK_RUNTIME_DIR, then opens the key
      with device authentication and reads its device information.
Every failure is printed with its call and ends the program with status 1."""
import ctypes
import os
import sys
import time

RUNTIME = os.environ["ZK_RUNTIME_DIR"]


def wait_for_go(tag):
    open(os.path.join(RUNTIME, "ready." + tag), "w").close()
    go = os.path.join(RUNTIME, "go")
    end = time.monotonic() + 60
    while not os.path.exists(go):
        if time.monotonic() > end:
            sys.exit("%s: no go" % tag)
        time.sleep(0.001)


def sign(module, pin, rounds, tag, mechanism="SHA1_RSA_PKCS"):
    import PyKCS11

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    mech = PyKCS11.Mechanism(getattr(PyKCS11, "CKM_" + mechanism))
    rsa = [(PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA)]
    for n in range(int(rounds)):
        step = "C_OpenSession"
        try:
            session = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
            step = "C_Login"
            session.login(pin)
            step = "C_FindObjects"
            key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)] + rsa)[0]
            message = ("%s round %d: 收款人 张三 100.00" % (tag, n)).encode()
            if mechanism == "RSA_PKCS":  # DigestInfo of SHA-1 over the message
                import hashlib
                message = bytes.fromhex("3021300906052b0e03021a05000414") + \
                    hashlib.sha1(message).digest()
            step = "C_Sign"
            signature = bytes(session.sign(key, message, mech))
            step = "C_CloseSession"
            session.closeSession()
        except PyKCS11.PyKCS11Error as e:
            sys.exit("%s round %d: %s: %s" % (tag, n, step, e))
        base = os.path.join(RUNTIME, "%s.%d" % (tag, n))
        with open(base + ".msg", "wb") as f:
            f.write(message)
        with open(base + ".sig", "wb") as f:
            f.write(signature)
    print("%s: %s rounds signed" % (tag, rounds))


class DevInfo(ctypes.Structure):
    _fields_ = [("raw", ctypes.c_ubyte * 934)]


def open_key(driver, tag):
    drv = ctypes.CDLL(driver)
    drv.TKDR_DEV_OPEN_BY_ID.restype = ctypes.c_long
    drv.TKDR_DEV_OPEN_BY_ID.argtypes = [ctypes.c_int, ctypes.c_long, ctypes.c_int]
    drv.TKDR_GET_DEV_INFO.restype = ctypes.c_long
    drv.TKDR_GET_DEV_INFO.argtypes = [ctypes.c_void_p, ctypes.POINTER(DevInfo)]
    wait_for_go(tag)
    handle = drv.TKDR_DEV_OPEN_BY_ID(0, 0, 1)
    if handle == -1:
        sys.exit("%s: the open failed" % tag)
    info = DevInfo()
    r = drv.TKDR_GET_DEV_INFO(ctypes.c_void_p(handle), ctypes.byref(info))
    if r != 0x9000:
        sys.exit("%s: device information answered %#x" % (tag, r & 0xFFFFFFFF))
    print("%s: opened" % tag)


if __name__ == "__main__":
    {"sign": sign, "open": open_key}[sys.argv[1]](*sys.argv[2:])
