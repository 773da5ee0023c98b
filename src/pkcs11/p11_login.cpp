// Login, logout, PIN change, token initialisation and random numbers; the per-slot PIN
// cache and the PIN tries the module believes each slot's key has left.
//
// A PIN is cached only after the key accepted it, and wiped on a failed login, logout,
// session close, C_Finalize and when the slot's key changes.
#include <openssl/crypto.h>
#include <pthread.h>

#include <cstring>
#include <optional>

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

// The slot whose PIN window is up (the window's typed PIN is kept once per module), or -1.
// Meanwhile the module's lock is free: other calls are answered, and another login on that
// slot, or another login through a window, answers CKR_FUNCTION_FAILED.
int g_window_slot = -1;
// A forked child has no window of its parent's.
[[maybe_unused]] const int g_fork_handler =
    ::pthread_atfork(nullptr, nullptr, [] { g_window_slot = -1; });

// The PIN window of the session's slot, shown without the module's lock. The typed PIN
// the window verified goes into buf. Afterwards the session must still be the one the
// window was shown for, on the same key: else the window's answer is dropped.
CK_RV login_window(p11::Lock& lock, CK_SESSION_HANDLE hSession, CK_SLOT_ID slot, void* dev,
                   PinBuffer& buf, std::size_t* len, long* sw) {
  const CK_SESSION_OBJECT* s = HS_FindSession(hSession);
  const unsigned long long serial = s ? s->serial : 0;
  g_window_slot = static_cast<int>(slot);
  lock.unlock();
  *sw = PopPinDlg(dev, 0);
  if (*sw == 0x9000) {
    const char* typed = GetInputPin();
    *len = typed ? strnlen(typed, ZK_PIN_MAX + 1) : 0;
    if (*len >= ZK_PIN_MIN && *len <= ZK_PIN_MAX) std::memcpy(buf.text, typed, *len);
  }
  lock.relock();
  g_window_slot = -1;
  if (!CK_Initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  s = HS_FindSession(hSession);
  if (!s || s->serial != serial) return CKR_SESSION_HANDLE_INVALID;
  if (ZK_SlotDevice(slot) != dev) return CKR_DEVICE_REMOVED;
  if (s->state == CKS_RO_USER_FUNCTIONS || s->state == CKS_RW_USER_FUNCTIONS ||
      s->state == CKS_RW_SO_FUNCTIONS)
    return CKR_USER_ALREADY_LOGGED_IN;
  if (*sw == 0x9000 && (*len < ZK_PIN_MIN || *len > ZK_PIN_MAX)) return CKR_PIN_INCORRECT;
  return CKR_OK;
}

// Verifies the PIN given by the application, or through the PIN window when none is given.
CK_RV ZK_Login(p11::Lock& lock, CK_SESSION_HANDLE hSession, CK_SLOT_ID slot, CK_UTF8CHAR_PTR pPin,
               CK_ULONG ulPinLen) {
  if (ulPinLen > 0)
    if (CK_RV rv = check_pin(pPin, ulPinLen); rv != CKR_OK) return rv;
  if (g_window_slot >= 0 && (ulPinLen == 0 || g_window_slot == static_cast<int>(slot)))
    return CKR_FUNCTION_FAILED;
  if (pin_num[slot] == 0) return CKR_PIN_LOCKED;
  void* dev = ZK_SlotDevice(slot);
  if (!dev) return CKR_DEVICE_REMOVED;
  // A given PIN is verified right after the authentication, with no other program's logout
  // in between; the window verifies on its own thread.
  std::optional<p11::KeyHeld> held;
  if (ulPinLen > 0) held.emplace();
  if (!authenticate(dev)) return CKR_DEVICE_ERROR;
  PinBuffer buf;
  std::size_t len = 0;
  long sw;
  if (ulPinLen > 0) {
    copy_pin(buf, pPin, ulPinLen);
    len = ulPinLen;
    sw = ZK_VerifyPin(dev, buf.text);
  } else {
    if (CK_RV rv = login_window(lock, hSession, slot, dev, buf, &len, &sw); rv != CKR_OK) return rv;
    // The window verified the typed PIN; verify the copy once more before caching it.
    if (sw == 0x9000) sw = ZK_VerifyPin(dev, buf.text);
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
  p11::KeyHeld held;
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
  // No other program's logout between the verification and the change.
  p11::KeyHeld held;
  if (!authenticate(dev)) return CKR_DEVICE_ERROR;
  long sw = ZK_VerifyPin(dev, old_pin.text);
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

p11::KeyHeld::KeyHeld() : held_(TKDR_KEY_HOLD() == 0x9000) {}
p11::KeyHeld::~KeyHeld() {
  release();
}
void p11::KeyHeld::release() {
  if (held_) TKDR_KEY_RELEASE();
  held_ = false;
}

long ZK_VerifyPin(void* dev, const char* pin) {
  // Held, so that no other program's logout comes between the authentication made again
  // and its verification.
  p11::KeyHeld held;
  long sw = TKDR_USER_PIN_VERIFY(dev, 0, pin);
  if (sw == 0x6982 && authenticate(dev)) sw = TKDR_USER_PIN_VERIFY(dev, 0, pin);
  return sw;
}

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
  // A login that the key ended (a refused PIN) leaves nothing to send.
  if (!ZK_GetCachedPin(slot, nullptr, nullptr)) return CKR_USER_NOT_LOGGED_IN;
  void* dev = ZK_SlotDevice(slot);
  if (!dev) return CKR_DEVICE_REMOVED;
  unsigned char serial[ZK_SERIAL_LEN + 1] = {};
  const long r = TKDR_GET_DEV_SN(dev, serial);
  // A busy key, another program holding it or a service restarting fails this call only;
  // whether the key is gone is for the next slot scan to tell.
  if (r != 0x9000) return CKR_DEVICE_ERROR;
  if (std::memcmp(serial, tokenNumber[slot], ZK_SERIAL_LEN) == 0) return CKR_OK;
  HS_ClearSesion(slot);
  ZK_WipePin(slot);
  return CKR_DEVICE_REMOVED;
}

CK_RV ZK_PinRefused(CK_SLOT_ID slot, long sw) {
  if (slot >= ZK_SLOT_COUNT || (!wrong_pin(sw) && sw != 0x6AC7)) return CKR_OK;
  // Another program changed the PIN, or spent the tries: the cached PIN goes and the
  // slot's login ends, so that it costs one try at most.
  ZK_WipePin(slot);
  if (const CK_SESSION_OBJECT* s = HS_SlotSession(slot))
    HS_SetSlotState(slot,
                    (s->flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
  return map_verify(slot, sw);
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
  if (CK_RV rv = ZK_Login(lock, hSession, slot, pPin, ulPinLen); rv != CKR_OK) return rv;
  s = HS_FindSession(hSession);  // the same session: ZK_Login checked it after any window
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
