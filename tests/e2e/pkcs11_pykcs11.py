#!/usr/bin/python3
"""PyKCS11 against the installed module, beside a software key and the device service
(run by with-service.sh).  pkcs11_pykcs11.py MODULE DEFAULT_PIN"""
import sys

import PyKCS11


def text(field):
    """The module's strings are zero-filled, not blank-padded."""
    return field.rstrip("\x00 ")


def main():
    module, pin = sys.argv[1], sys.argv[2]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    info = lib.getInfo()
    assert text(info.libraryDescription) == "Zhikehang 2 cryptoki library", info
    slots = lib.getSlotList(tokenPresent=True)
    assert slots == [0], slots
    assert len(lib.getSlotList()) == 4
    slot = lib.getSlotInfo(0)
    assert text(slot.slotDescription) == "ZKM350 0", slot.slotDescription
    assert "CKF_TOKEN_PRESENT" in slot.flags2text()
    token = lib.getTokenInfo(0)
    assert text(token.label) == "UKey", token.label
    assert token.ulMinPinLen == 6 and token.ulMaxPinLen == 16

    session = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    try:
        session.login("00000000")
        raise AssertionError("a wrong PIN logged in")
    except PyKCS11.PyKCS11Error as e:
        assert e.value == PyKCS11.CKR_PIN_INCORRECT, e
    session.login(pin)
    assert session.getSessionInfo().state == PyKCS11.CKS_RW_USER_FUNCTIONS
    first = bytes(session.generateRandom(300))
    second = bytes(session.generateRandom(300))
    assert len(first) == 300 and first != second
    session.logout()
    assert session.getSessionInfo().state == PyKCS11.CKS_RW_PUBLIC_SESSION
    session.closeSession()
    print("PyKCS11: slot, token, login, random and logout as expected")


if __name__ == "__main__":
    main()
