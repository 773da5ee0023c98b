// Slots: the slot scan that binds keys to the four slots, slot and token information,
// the mechanism table and its queries.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "QXBankDriver.h"
#include "p11_module.h"

extern "C" {
// The five RSA rows stand in the table twice with equal values. A lookup by type stops at the
// first copy, so an edit to the second alone changes no answer of ZK_GetMechanismInfo, while the
// list reports both. The extern is needed because a const object at namespace scope has internal
// linkage in C++.
ZK_P11_VISIBLE extern const ZK_MECHA myMecha[ZK_MECHA_COUNT] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_MD5_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_ZK_SHA256_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_MD5_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_ZK_SHA256_RSA_PKCS, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_ZK_SM2_KEY_PAIR_GEN, 256, 1024, CKF_HW | CKF_GENERATE | CKF_GENERATE_KEY_PAIR},
    {CKM_ZK_SM2_SIGN, 256, 1024, CKF_SIGN | CKF_VERIFY},
    {CKM_ZK_SM2_SM3_SIGN, 256, 1024, CKF_SIGN | CKF_VERIFY},
    {CKM_ZK_SM2, 256, 1024, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_ZK_SM2_ENCRYPT, 256, 1024, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_DES_KEY_GEN, 8, 8, CKF_HW | CKF_GENERATE},
    {CKM_AES_KEY_GEN, 16, 16, CKF_HW | CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 8, 8, CKF_HW | CKF_GENERATE},
    {CKM_ZK_SM1_KEY_GEN, 32, 32, CKF_HW | CKF_GENERATE},
    {CKM_DES_ECB, 8, 8, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_DES_CBC, 8, 8, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_DES3_ECB, 8, 8, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_DES3_CBC, 8, 8, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_AES_ECB, 16, 16, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_AES_CBC, 16, 16, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_ZK_SM1_ECB, 32, 32, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_ZK_SM1_CBC, 32, 32, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_MD5, 0, 0, CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_ZK_SHA256, 0, 0, CKF_DIGEST},
    {CKM_ZK_SM3, 0, 0, CKF_DIGEST},
};
}

namespace {

// Zero-filled, not blank-padded.
template <std::size_t N>
void put_text(unsigned char (&field)[N], const char* text, std::size_t len) {
  // Text of N bytes or more is cut to N and fills the field without a terminating zero, so readers
  // must go by the field's size.
  std::memset(field, 0, N);
  std::memcpy(field, text, len < N ? len : N);
}

// The slot's key left: its session ends, its PIN and objects go, and the slot gives its
// driver reference back.
void unbind(int i) {
  const auto slot = static_cast<CK_SLOT_ID>(i);
  HS_ClearSesion(slot);
  ZK_ObjectsClearSlot(slot);
  ZK_WipePin(slot);
  TKDR_DEV_CLOSE(G_SLOT[i].hDev);
  G_SLOT[i] = ZK_SLOT{i, nullptr, 0};
}

// The device information each bound slot's key gave at the last scan.
struct ScanInfo {
  long rv = 0;
  TK_DEV_INFO info;
};
// Indexed by slot number. An entry is meaningful only straight after FindDev: the functions that
// use it drop it, and the next scan replaces them all.
ScanInfo g_scan[ZK_SLOT_COUNT];

// The slot that holds the handle, or -1.
int bound_to(void* dev) {
  for (int s = 0; s < ZK_SLOT_COUNT; ++s)
    if (G_SLOT[s].hDev == dev) return s;
  return -1;
}

void drop_scan_info(int i) {
  // OPENSSL_cleanse is used because a plain memset of data that is not read again may be optimised
  // away.
  OPENSSL_cleanse(&g_scan[i].info, sizeof g_scan[i].info);
  // 0 is not the success status 0x9000, so a dropped entry reads as a failed one.
  g_scan[i].rv = 0;
}

// Reads the slot's device information and compares the key's serial number with the one
// last seen there. A key exchanged under the same handle ends the slot's session and
// drops its caches.
void check_serial(int i) {
  ScanInfo& si = g_scan[i];
  std::memset(&si.info, 0, sizeof si.info);
  si.rv = TKDR_GET_DEV_INFO(G_SLOT[i].hDev, &si.info);
  if (si.rv != 0x9000) return;
  const unsigned char* serial = reinterpret_cast<const unsigned char*>(si.info.serial);
  if (std::memcmp(serial, tokenNumber[i], ZK_SERIAL_LEN) != 0) {
    if (tokenNumber[i][0] != 0) {
      ZK_SlotKeyChanged(static_cast<CK_SLOT_ID>(i));
    } else {
      Flags_Slot[i] = 0;
      ZK_WipePin(static_cast<CK_SLOT_ID>(i));
    }
    std::memcpy(tokenNumber[i], serial, ZK_SERIAL_LEN);
  }
  // Another program may have spent, reset or unlocked the tries since.
  ZK_SetTries(static_cast<CK_SLOT_ID>(i), si.info.pin_tries);
}

}  // namespace

void ZK_ReleaseSlots() {
  for (int s = 0; s < ZK_SLOT_COUNT; ++s) {
    if (G_SLOT[s].hDev) TKDR_DEV_CLOSE(G_SLOT[s].hDev);
    G_SLOT[s] = ZK_SLOT{s, nullptr, 0};
    drop_scan_info(s);
  }
}

int FindDev() {
  p11::KeyHeld held;
  int n = 0;
  TKDR_DEV_ENUM(&n, nullptr);
  if (n < 0) n = 0;
  void* found[ZK_SLOT_COUNT] = {};
  int nfound = 0;
  bool unopened = false;
  for (int i = 0; i < n && nfound < ZK_SLOT_COUNT; ++i) {
    long h = TKDR_DEV_OPEN_BY_ID(i, 0, 1);
    if (h == -1 || h == 0) {  // a failed open binds nothing
      unopened = true;
      continue;
    }
    void* dev = reinterpret_cast<void*>(h);
    // A bound slot keeps one reference: the driver refuses a handle more than 255.
    bool listed = false;
    for (int k = 0; k < nfound; ++k) listed = listed || found[k] == dev;
    if (listed || bound_to(dev) >= 0) TKDR_DEV_CLOSE(dev);
    if (!listed) found[nfound++] = dev;
  }
  if (n == 0) ZK_ObjectsClearAll();
  for (int s = 0; s < ZK_SLOT_COUNT; ++s) {
    if (!G_SLOT[s].hDev) continue;
    // A key the service still lists but that could not be opened (the channel busy past
    // its bound, another program holding the key) may be this one: it keeps its slot.
    bool kept = unopened;
    for (int k = 0; k < nfound; ++k) kept = kept || found[k] == G_SLOT[s].hDev;
    if (!kept) unbind(s);
  }
  for (int k = 0; k < nfound; ++k) {
    if (bound_to(found[k]) >= 0) continue;
    int free_slot = 0;
    while (free_slot < ZK_SLOT_COUNT && G_SLOT[free_slot].present != 0) ++free_slot;
    if (free_slot == ZK_SLOT_COUNT) {
      TKDR_DEV_CLOSE(found[k]);  // no slot left for it
      continue;
    }
    G_SLOT[free_slot].hDev = found[k];
    G_SLOT[free_slot].present = 1;
  }
  for (int s = 0; s < ZK_SLOT_COUNT; ++s) {
    drop_scan_info(s);
    if (G_SLOT[s].hDev) check_serial(s);
  }
  return n;
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  if (!pulCount) return CKR_ARGUMENTS_BAD;
  CK_SLOT_ID ids[ZK_SLOT_COUNT];
  CK_ULONG count = 0;
  // Only this branch scans. The full list is the same whatever is plugged in, so it needs no
  // device access.
  if (tokenPresent == CK_TRUE) {
    FindDev();
    for (int s = 0; s < ZK_SLOT_COUNT; ++s)
      if (G_SLOT[s].hDev) ids[count++] = static_cast<CK_SLOT_ID>(s);
  } else {
    for (int s = 0; s < ZK_SLOT_COUNT; ++s) ids[count++] = static_cast<CK_SLOT_ID>(s);
  }
  if (!pSlotList) {
    *pulCount = count;
    return CKR_OK;
  }
  // The caller's capacity has to be read before the count overwrites it. With room for 1 and 2
  // slots to report, the caller gets 2 and CKR_BUFFER_TOO_SMALL, and the list is not written.
  CK_ULONG room = *pulCount;
  *pulCount = count;
  if (room < count) return CKR_BUFFER_TOO_SMALL;
  for (CK_ULONG i = 0; i < count; ++i) pSlotList[i] = ids[i];
  return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  FindDev();
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  if (ZK_SlotDevice(slotID)) {
    pInfo->flags |= CKF_TOKEN_PRESENT;
    // The status is copied first because drop_scan_info resets it to 0.
    long r = g_scan[slotID].rv;
    drop_scan_info(static_cast<int>(slotID));
    if (r != 0x9000) return CKR_DEVICE_ERROR;
  }
  char desc[64];
  // The prefix has 7 characters and a 64-bit number at most 20, so the result always fits and len
  // is the true length.
  int len = std::snprintf(desc, sizeof desc, "ZKM350 %lu", static_cast<unsigned long>(slotID));
  put_text(pInfo->slotDescription, desc, static_cast<std::size_t>(len));
  const char maker[] = "Zhikehang LUMO";
  put_text(pInfo->manufacturerID, maker, sizeof maker - 1);
  pInfo->hardwareVersion = {2, 0};
  pInfo->firmwareVersion = {1, 0};
  return CKR_OK;
}

// Token information of the slot's key after a scan (unlocked; C_OpenSession and
// C_Login use it too).
CK_RV ZK_TokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo) {
  // Cleared before the scan, so every error return leaves a zero-filled structure.
  std::memset(pInfo, 0, sizeof *pInfo);
  FindDev();
  if (!ZK_SlotDevice(slotID)) return CKR_DEVICE_REMOVED;
  // The scan has just read the key's device information.
  const TK_DEV_INFO& info = g_scan[slotID].info;
  if (g_scan[slotID].rv != 0x9000) {
    drop_scan_info(static_cast<int>(slotID));
    return CKR_DEVICE_ERROR;
  }
  // Each copy takes the full width of the PKCS #11 field, so the source fields must be at least
  // that wide. info refers into g_scan, so all copies must come before the entry is dropped.
  std::memcpy(pInfo->label, info.dev_name, sizeof pInfo->label);
  std::memcpy(pInfo->manufacturerID, info.maker, sizeof pInfo->manufacturerID);
  std::memcpy(pInfo->model, info.model, sizeof pInfo->model);
  std::memcpy(pInfo->serialNumber, info.serial, sizeof pInfo->serialNumber);
  drop_scan_info(static_cast<int>(slotID));
  pInfo->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                 CKF_USER_PIN_TO_BE_CHANGED;
  pInfo->ulMaxSessionCount = 1;
  pInfo->ulMaxRwSessionCount = 1;
  pInfo->ulSessionCount = HS_GetSessionCount(slotID);
  pInfo->ulRwSessionCount = HS_GetRwSessionCount(slotID);
  pInfo->ulMaxPinLen = ZK_PIN_MAX;
  pInfo->ulMinPinLen = ZK_PIN_MIN;
  pInfo->ulTotalPublicMemory = 2560;
  pInfo->ulFreePublicMemory = 0;
  pInfo->ulTotalPrivateMemory = 2560;
  pInfo->ulFreePrivateMemory = 0;
  pInfo->hardwareVersion = {2, 0};
  pInfo->firmwareVersion = {2, 0};
  return CKR_OK;
}

// Takes the module lock that ZK_TokenInfo itself does not take.
CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  return ZK_TokenInfo(slotID, pInfo);
}

CK_RV ZK_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  if (!list) {
    *count = ZK_MECHA_COUNT;
    return CKR_OK;
  }
  CK_ULONG room = *count;
  *count = ZK_MECHA_COUNT;
  if (room < ZK_MECHA_COUNT) return CKR_BUFFER_TOO_SMALL;
  for (int i = 0; i < ZK_MECHA_COUNT; ++i) list[i] = myMecha[i].type;
  return CKR_OK;
}

CK_RV ZK_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  // Succeeds without looking at the type; C_GetMechanismInfo rejects a null pointer before it gets
  // here.
  if (!info) return CKR_OK;
  for (const ZK_MECHA& m : myMecha) {
    if (m.type == type) {
      info->ulMinKeySize = m.ulMinKeySize;
      info->ulMaxKeySize = m.ulMaxKeySize;
      info->flags = m.flags;
      return CKR_OK;
    }
  }
  return CKR_MECHANISM_INVALID;
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  if (!pulCount) return CKR_ARGUMENTS_BAD;
  return ZK_GetMechanismList(slotID, pMechanismList, pulCount);
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  return ZK_GetMechanismInfo(slotID, type, pInfo);
}
