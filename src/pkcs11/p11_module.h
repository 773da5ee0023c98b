// Module state of libQXBankP11_ZK_2G and what every area of the module shares: the
// module lock, the slot table, the session records, the per-slot PIN cache, the common
// checks of the entry points, the mechanism table and the hooks through which the entry
// layer resets the other areas.
//
// Every working C_ entry point takes p11::Lock first and then calls only unlocked
// helpers (never another C_ function), so the lock is never taken twice.
#pragma once

// The standard's declarations; the entry points they declare are the exported ones.
#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

#include <mutex>

// Data the module exports under its bare name: ZK_P11_EXPORT declares, and a definition
// is ZK_P11_VISIBLE inside an extern "C" block.
#define ZK_P11_VISIBLE __attribute__((visibility("default")))
#define ZK_P11_EXPORT extern "C" ZK_P11_VISIBLE

// Vendor mechanism numbers of the module.
constexpr CK_MECHANISM_TYPE CKM_ZK_SHA256_RSA_PKCS = 0x80002350;  // SHA-256 with RSA PKCS#1 v1.5
constexpr CK_MECHANISM_TYPE CKM_ZK_SM2 = 0x10001;                 // SM2, refused after init
constexpr CK_MECHANISM_TYPE CKM_ZK_SM2_SIGN = 0x10002;            // SM2 signature with SM3
constexpr CK_MECHANISM_TYPE CKM_ZK_SM2_ENCRYPT = 0x10003;         // SM2 encryption
constexpr CK_MECHANISM_TYPE CKM_ZK_SM2_SM3_SIGN = 0x10004;        // SM2 signature with SM3
constexpr CK_MECHANISM_TYPE CKM_ZK_SM3 = 0x10005;                 // SM3 digest
constexpr CK_MECHANISM_TYPE CKM_ZK_SM2_KEY_PAIR_GEN = 0x10009;
constexpr CK_MECHANISM_TYPE CKM_ZK_SHA256 = 0x80001235;  // SHA-256 digest
constexpr CK_MECHANISM_TYPE CKM_ZK_SM1_ECB = 0x80002345;
constexpr CK_MECHANISM_TYPE CKM_ZK_SM1_CBC = 0x80002346;
constexpr CK_MECHANISM_TYPE CKM_ZK_SM1_KEY_GEN = 0x80002347;

constexpr int ZK_SLOT_COUNT = 4;
constexpr int ZK_PIN_MIN = 6;
constexpr int ZK_PIN_MAX = 16;
constexpr int ZK_PIN_TRIES = 6;  // tries a key has after a good verification
constexpr int ZK_SERIAL_LEN = 16;

namespace p11 {

// The module-wide lock: all state is process-wide, so entry points never overlap. An entry
// point that waits for the customer (the PIN window) lets it go meanwhile and takes it back
// afterwards. A child forked while a thread of the parent held it starts with it free.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void unlock();
  void relock();

 private:
  bool held_ = true;
};

// The key held for a scope of device work (TKDR_KEY_HOLD): it waits for another thread's
// driver call instead of failing at once, and another program's command cannot come in
// between. When it cannot be had the commands run all the same and report the failure.
// Never held across a window whose own thread calls the driver.
class KeyHeld {
 public:
  KeyHeld();
  ~KeyHeld();
  KeyHeld(const KeyHeld&) = delete;
  KeyHeld& operator=(const KeyHeld&) = delete;
  void release();

 private:
  bool held_;
};

}  // namespace p11

// ---- module state ----

// 1 between a successful C_Initialize and C_Finalize.
extern unsigned char CK_Initialized;

// One slot: the device handle of the key bound to it (null when none).
struct ZK_SLOT {
  int slotID;
  void* hDev;
  int present;
};
ZK_P11_EXPORT ZK_SLOT G_SLOT[ZK_SLOT_COUNT];

// Per slot: the key's objects are loaded into records (cleared when the key changes).
extern CK_ULONG Flags_Slot[ZK_SLOT_COUNT];

// Serial number of the key last seen in each slot (zero: none seen yet).
ZK_P11_EXPORT unsigned char tokenNumber[ZK_SLOT_COUNT][ZK_SERIAL_LEN];

// The slot's device handle, null when the id is out of range or no key is bound.
void* ZK_SlotDevice(CK_SLOT_ID slot);
// Every bound slot gives its driver reference back and is free again.
void ZK_ReleaseSlots();

// ---- sessions ----

// A session; its handle is the record's address.
struct CK_SESSION_OBJECT {
  CK_SLOT_ID slotID;
  CK_STATE state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
  unsigned long long serial;  // never the same twice in a process, unlike the address
};

struct CK_SESSION_NODE {
  CK_SESSION_OBJECT* session;  // owned
  CK_SESSION_NODE* next;
};

class CCK_Session_List {
 public:
  CCK_Session_List() = default;
  CCK_Session_List(const CCK_Session_List&) = delete;
  CCK_Session_List& operator=(const CCK_Session_List&) = delete;
  virtual ~CCK_Session_List();
  CK_RV Add(CK_SESSION_OBJECT* session);  // CKR_HOST_MEMORY when no node can be made
  CK_RV Remove(CK_SESSION_OBJECT* session);
  void EmptyList();
  CK_SESSION_NODE* head = nullptr;
};
ZK_P11_EXPORT CCK_Session_List* pSessionList;

// The record whose address is hSession, or null. The handle is never dereferenced.
CK_SESSION_OBJECT* HS_FindSession(CK_SESSION_HANDLE hSession);
// The first session of the slot, or null.
CK_SESSION_OBJECT* HS_SlotSession(CK_SLOT_ID slot);
CK_ULONG HS_GetSessionCount(CK_SLOT_ID slot);
CK_ULONG HS_GetRwSessionCount(CK_SLOT_ID slot);
// Drops the slot's session without any device call.
CK_RV HS_ClearSesion(CK_SLOT_ID slot);
// Sets the state of every session of the slot.
void HS_SetSlotState(CK_SLOT_ID slot, CK_STATE state);

// ---- PIN cache ----

struct ZK_TOKEN_PIN {
  char pin[ZK_SLOT_COUNT][128];
  int pinLen[ZK_SLOT_COUNT];
  unsigned char cached[ZK_SLOT_COUNT];
};
extern ZK_TOKEN_PIN tokenPin;

// The slot's cached PIN (NUL-terminated) and its length; false when none is cached.
bool ZK_GetCachedPin(CK_SLOT_ID slot, const char** pin, int* len);
// Wipes one slot's entry / every entry.
void ZK_WipePin(CK_SLOT_ID slot);
void ZK_WipeAllPins();

// The key in the slot changed (another serial number) or was formatted: its session
// ends, its PIN cache is wiped, its tries and its loaded objects are reset.
void ZK_SlotKeyChanged(CK_SLOT_ID slot);
// Tries the module believes the slot's key has left.
void ZK_ResetTries(CK_SLOT_ID slot);
// The tries the slot's key reports in its device information.
void ZK_SetTries(CK_SLOT_ID slot, unsigned tries);
// Before the slot's cached PIN goes to the key: CKR_OK while the slot still holds the key
// the PIN was cached for; CKR_USER_NOT_LOGGED_IN when no PIN is cached. Another key ends
// the slot's session and wipes the PIN: CKR_DEVICE_REMOVED. A key that does not answer the
// check: CKR_DEVICE_ERROR, and nothing changes.
CK_RV ZK_CheckPinKey(CK_SLOT_ID slot);
// The key's answer to a private-key operation that carried the slot's cached PIN. A PIN
// the key refused (wrong: CKR_PIN_INCORRECT, locked: CKR_PIN_LOCKED) is wiped, the slot's
// sessions go back to the public state and the tries follow the answer. CKR_OK for any
// other answer.
CK_RV ZK_PinRefused(CK_SLOT_ID slot, long sw);
// Verifies the user PIN on the key. A device authentication that another program's logout
// ended (0x6982: the key did not look at the PIN) is made again and the PIN verified once
// more, with the key held across both. The key's answer.
long ZK_VerifyPin(void* dev, const char* pin);

// ---- slots and mechanisms ----

// Scans for keys and updates the slot table; the number of keys the driver reports.
int FindDev();
// Token information of the slot's key, after a scan (no lock, no initialisation check).
CK_RV ZK_TokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info);

struct ZK_MECHA {
  CK_MECHANISM_TYPE type;
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};
constexpr int ZK_MECHA_COUNT = 31;
ZK_P11_EXPORT const ZK_MECHA myMecha[ZK_MECHA_COUNT];

CK_RV ZK_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV ZK_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);

// ---- common checks (CKR_OK or the check's code) ----

CK_RV ZK_CheckInit();
// Session lookup: *session gets the record.
CK_RV ZK_CheckSession(CK_SESSION_HANDLE hSession, CK_SESSION_OBJECT** session);
CK_RV ZK_CheckDevice(const CK_SESSION_OBJECT* session);
CK_RV ZK_CheckLogin(const CK_SESSION_OBJECT* session);   // user or security officer
CK_RV ZK_CheckUser(const CK_SESSION_OBJECT* session);    // state 1 or 3
CK_RV ZK_CheckRwUser(const CK_SESSION_OBJECT* session);  // state 3
CK_RV ZK_CheckRw(const CK_SESSION_OBJECT* session);      // CKF_RW_SESSION
// Mechanism check: the row of myMecha in *info.
CK_RV ZK_CheckMechanism(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);

// ---- hooks of the other areas (each area defines its own) ----

void ZK_ObjectsInit();                      // C_Initialize: object records allocated
void ZK_ObjectsFree();                      // C_Finalize: object records freed
void ZK_ObjectsClearSlot(CK_SLOT_ID slot);  // the slot's records emptied, its name cache dropped
void ZK_ObjectsClearAll();                  // every record emptied
void ZK_FindReset();                        // no find operation active
void ZK_CryptReset();                       // no encryption or decryption active
void ZK_DigestReset();                      // no digest active
void ZK_SignReset();                        // no signing or verification active
