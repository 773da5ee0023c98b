// Login, logout, PIN change, token initialisation and random numbers; the per-slot PIN
// cache and the PIN tries the module believes each slot's key has left.
//
// A PIN is cached only after the key accepted it, and wiped on a failed login, logout,
// session close, C_Finalize and when the slot's key changes.
#include <openssl/crypto.h>

#include <cstring>

#include "QXBankDriver.h"
#include "gui_stuff.h"
#include "p11_module.h"

ZK_TOKEN_PIN tokenPin = {};

namespace {

short pin_num[ZK_SLOT_COUNT] = {ZK_PIN_TRIES, ZK_PIN_TRIES, ZK_PIN_TRIES, ZK_PIN_TRIES};

// Wipes the cache when the module goes away.
struct PinWipe {
  ~PinWipe() { ZK_WipeAllPins(); }
} g_pin_wipe;

// A PIN given by the application, copied into a zero-filled 32-byte buffer.
struct PinBuffer {
  char text[32] = {};
  ~PinBuffer() { OPENSSL_cleanse(text, sizeof text); }
};

CK_RV check_pin(CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  if (!pin && len) return CKR_ARGUMENTS_BAD;
  if (len < ZK_PIN_MIN || len > ZK_PIN_MAX) return CKR_PIN_LEN_RANGE;
  return CKR_OK;
}

// Only after check_pin.
void copy_pin(PinBuffer& buf, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  std::memcpy(buf.text, pin, len);
}

void cache_pin(CK_SLOT_ID slot, const char* pin, std::size_t len) {
  ZK_WipePin(slot);
  std::memcpy(tokenPin.pin[slot], pin, len);
  tokenPin.pinLen[slot] = static_cast<int>(len);
  tokenPin.cached[slot] = 1;
}

bool wrong_pin(long sw) {
  return sw >= 0x6AB1 && sw <= 0x6AB5;
}

// Maps the key's answer to a PIN verification and follows the tries left.
CK_RV map_verify(CK_SLOT_ID slot, long sw) {
  if (sw == 0x9000) {
    pin_num[slot] = ZK_PIN_TRIES;
    return CKR_OK;
  }
  if (wrong_pin(sw)) {
    pin_num[slot] = static_cast<short>(sw - 0x6AB0);
    return CKR_PIN_INCORRECT;
  }
  if (sw == 0x6AC7) {
    pin_num[slot] = 0;
    return CKR_PIN_LOCKED;
  }
  // A broken exchange, or a device authentication that another program's logout ended, says
  // nothing about the PIN: the key did not verify it.
  if (sw < 0 || sw == 0x6982) return CKR_DEVICE_ERROR;
  return CKR_PIN_INCORRECT;
}

bool authenticate(void* dev) {
  return TKDR_APP_EAUTH(dev, 0) == 0x9000;
}

// Verifies the PIN given by the application, or through the PIN window when none is given.
CK_RV ZK_Login(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  if (ulPinLen > 0)
    if (CK_RV rv = check_pin(pPin, ulPinLen); rv != CKR_OK) return rv;
  if (pin_num[slot] == 0) return CKR_PIN_LOCKED;
  void* dev = ZK_SlotDevice(slot);
  if (!dev) return CKR_DEVICE_REMOVED;
  if (!authenticate(dev)) return CKR_DEVICE_ERROR;
  PinBuffer buf;
  std::size_t len = 0;
  long sw;
  if (ulPinLen > 0) {
    copy_pin(buf, pPin, ulPinLen);
    len = ulPinLen;
    sw = TKDR_USER_PIN_VERIFY(dev, 0, buf.text);
  } else {
    sw = PopPinDlg(dev, 0);
    if (sw == 0x9000) {
      // The window verified the typed PIN; verify the copy once more before caching it.
      const char* typed = GetInputPin();
      len = typed ? strnlen(typed, ZK_PIN_MAX + 1) : 0;
      if (len < ZK_PIN_MIN || len > ZK_PIN_MAX) return CKR_PIN_INCORRECT;
      std::memcpy(buf.text, typed, len);
      sw = TKDR_USER_PIN_VERIFY(dev, 0, buf.text);
    }
  }
  CK_RV rv = map_verify(slot, sw);
  if (rv == CKR_OK)
    cache_pin(slot, buf.text, len);
  else
    ZK_WipePin(slot);
  return rv;
}

// Logs the slot's key out and wipes its PIN cache.
CK_RV ZK_Logout(CK_SLOT_ID slot) {
  void* dev = ZK_SlotDevice(slot);
  if (!dev) return CKR_DEVICE_REMOVED;
  if (TKDR_LOGOUT(dev) != 0x9000) return CKR_DEVICE_ERROR;
  ZK_WipePin(slot);
  if (!authenticate(dev)) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// The count says locked; another program may have formatted or unlocked the key since.
void refresh_locked(CK_SLOT_ID slot, void* dev) {
  if (pin_num[slot] != 0 || !dev) return;
  TK_DEV_INFO info;
  std::memset(&info, 0, sizeof info);
  if (TKDR_GET_DEV_INFO(dev, &info) == 0x9000) ZK_SetTries(slot, info.pin_tries);
  OPENSSL_cleanse(&info, sizeof info);
}

CK_RV ZK_SetPin(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  if (CK_RV rv = check_pin(pOldPin, ulOldLen); rv != CKR_OK) return rv;
  if (CK_RV rv = check_pin(pNewPin, ulNewLen); rv != CKR_OK) return rv;
  void* dev = ZK_SlotDevice(slot);
  refresh_locked(slot, dev);
  if (pin_num[slot] == 0) return CKR_PIN_LOCKED;
  if (!dev) return CKR_DEVICE_REMOVED;
  PinBuffer old_pin, new_pin;
  copy_pin(old_pin, pOldPin, ulOldLen);
  copy_pin(new_pin, pNewPin, ulNewLen);
  if (!authenticate(dev)) return CKR_DEVICE_ERROR;
  long sw = TKDR_USER_PIN_VERIFY(dev, 0, old_pin.text);
  if (sw == TK_ERR_ARG) return CKR_PIN_INVALID;
  // Cancelled, timed out or failed: the change is not attempted.
  if (CK_RV rv = map_verify(slot, sw); rv != CKR_OK) return rv;
  if (TKDR_USER_PIN_EDIT(dev, 0, old_pin.text, new_pin.text) != 0x9000) return CKR_PIN_INCORRECT;
  cache_pin(slot, new_pin.text, ulNewLen);
  return CKR_OK;
}

CK_RV InitZK(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  if (CK_RV rv = check_pin(pPin, ulPinLen); rv != CKR_OK) return rv;
  void* dev = ZK_SlotDevice(slot);
  if (!dev) return CKR_DEVICE_REMOVED;
  PinBuffer buf;
  copy_pin(buf, pPin, ulPinLen);
  if (!authenticate(dev)) return CKR_DEVICE_ERROR;
  long sw = TKDR_USER_PIN_VERIFY(dev, 0, buf.text);
  // A locked key is formatted without a PIN: that is the way back to a usable key.
  if (sw != 0x6AC7) {
    if (wrong_pin(sw)) return map_verify(slot, sw);
    if (sw != 0x9000) return CKR_PIN_INCORRECT;
  }
  PopFormatTip();
  long fr = TKDR_DEV_FORMAT(dev);
  CloseFormatTip();
  if (fr != 0x9000) return CKR_DEVICE_ERROR;
  // The key is empty and has its default PIN again.
  ZK_ObjectsClearSlot(slot);
  Flags_Slot[slot] = 0;
  ZK_WipePin(slot);
  pin_num[slot] = ZK_PIN_TRIES;
  if (!authenticate(dev)) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

}  // namespace

bool ZK_GetCachedPin(CK_SLOT_ID slot, const char** pin, int* len) {
  if (slot >= ZK_SLOT_COUNT || !tokenPin.cached[slot]) return false;
  if (pin) *pin = tokenPin.pin[slot];
  if (len) *len = tokenPin.pinLen[slot];
  return true;
}

void ZK_WipePin(CK_SLOT_ID slot) {
  if (slot >= ZK_SLOT_COUNT) return;
  OPENSSL_cleanse(tokenPin.pin[slot], sizeof tokenPin.pin[slot]);
  tokenPin.pinLen[slot] = 0;
  tokenPin.cached[slot] = 0;
}

void ZK_WipeAllPins() {
  for (CK_SLOT_ID s = 0; s < ZK_SLOT_COUNT; ++s) ZK_WipePin(s);
}

void ZK_ResetTries(CK_SLOT_ID slot) {
  if (slot < ZK_SLOT_COUNT) pin_num[slot] = ZK_PIN_TRIES;
}

void ZK_SetTries(CK_SLOT_ID slot, unsigned tries) {
  if (slot < ZK_SLOT_COUNT) pin_num[slot] = static_cast<short>(tries);
}

CK_RV ZK_CheckPinKey(CK_SLOT_ID slot) {
  if (!ZK_GetCachedPin(slot, nullptr, nullptr)) return CKR_OK;
  void* dev = ZK_SlotDevice(slot);
  unsigned char serial[ZK_SERIAL_LEN + 1] = {};
  const long r = dev ? TKDR_GET_DEV_SN(dev, serial) : -1;
  if (r == 0x9000 && std::memcmp(serial, tokenNumber[slot], ZK_SERIAL_LEN) == 0) return CKR_OK;
  if (r != 0x9000) {
    // Only a key the device service no longer holds counts as gone.
    int n = 0;
    TKDR_DEV_ENUM(&n, nullptr);
    if (n > 0) return CKR_DEVICE_ERROR;
  }
  HS_ClearSesion(slot);
  ZK_WipePin(slot);
  return CKR_DEVICE_REMOVED;
}

void ZK_SlotKeyChanged(CK_SLOT_ID slot) {
  if (slot >= ZK_SLOT_COUNT) return;
  HS_ClearSesion(slot);
  ZK_WipePin(slot);
  ZK_ResetTries(slot);
  Flags_Slot[slot] = 0;
  ZK_ObjectsClearSlot(slot);
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = ZK_CheckSession(hSession, &s); rv != CKR_OK) return rv;
  // The key has the user PIN alone: another user type is refused before a PIN try is spent.
  if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
  if (ulPinLen > 0)
    if (CK_RV rv = check_pin(pPin, ulPinLen); rv != CKR_OK) return rv;
  CK_SLOT_ID slot = s->slotID;
  CK_TOKEN_INFO info;
  if (CK_RV rv = ZK_TokenInfo(slot, &info); rv != CKR_OK) return rv;
  // The scan ends the session when the key left or another one is in the slot.
  if (!HS_FindSession(hSession)) return CKR_DEVICE_REMOVED;
  if (s->state == CKS_RO_USER_FUNCTIONS || s->state == CKS_RW_USER_FUNCTIONS ||
      s->state == CKS_RW_SO_FUNCTIONS)
    return CKR_USER_ALREADY_LOGGED_IN;
  if (CK_RV rv = ZK_Login(slot, pPin, ulPinLen); rv != CKR_OK) return rv;
  HS_SetSlotState(slot,
                  (s->flags & CKF_RW_SESSION) ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS);
  return CKR_OK;
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = ZK_CheckSession(hSession, &s); rv != CKR_OK) return rv;
  if (CK_RV rv = ZK_CheckLogin(s); rv != CKR_OK) return rv;
  if (CK_RV rv = ZK_Logout(s->slotID); rv != CKR_OK) return rv;
  HS_SetSlotState(
      s->slotID, s->state == CKS_RO_USER_FUNCTIONS ? CKS_RO_PUBLIC_SESSION : CKS_RW_PUBLIC_SESSION);
  return CKR_OK;
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = ZK_CheckSession(hSession, &s); rv != CKR_OK) return rv;
  if (s->state != CKS_RW_PUBLIC_SESSION && s->state != CKS_RW_USER_FUNCTIONS &&
      s->state != CKS_RW_SO_FUNCTIONS)
    return CKR_SESSION_READ_ONLY;
  return ZK_SetPin(s->slotID, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  if (HS_SlotSession(slotID)) return CKR_SESSION_EXISTS;
  return InitZK(slotID, pPin, ulPinLen);
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  p11::Lock lock;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = ZK_CheckSession(hSession, &s); rv != CKR_OK) return rv;
  if (ulRandomLen < 16 || !pRandomData) return CKR_ARGUMENTS_BAD;
  void* dev = ZK_SlotDevice(s->slotID);
  if (!dev) return CKR_DEVICE_REMOVED;
  // The key's random command carries a one-byte length.
  for (CK_ULONG done = 0; done < ulRandomLen;) {
    CK_ULONG chunk = ulRandomLen - done < 255 ? ulRandomLen - done : 255;
    if (TKDR_RANDOM_GEN(dev, static_cast<int>(chunk), pRandomData + done) != 0x9000) {
      OPENSSL_cleanse(pRandomData, ulRandomLen);
      return CKR_DEVICE_ERROR;
    }
    done += chunk;
  }
  return CKR_OK;
}
