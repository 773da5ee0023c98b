// Entry layer: the function list and information record, C_Initialize, C_Finalize,
// C_GetInfo, C_GetFunctionList, the module state, the common checks and the entry
// points that are not supported.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <new>

#include "QXBankDriver.h"
#include "p11_module.h"

namespace {

// Made again in a forked child, whose copy may be locked by a thread that is not there.
std::mutex g_module_mutex_store;
// Taken by p11::Lock and rebuilt by forget_in_child at this same address, so a lock made after a
// fork uses the new mutex.
std::mutex* const g_module_mutex = &g_module_mutex_store;
// Some thread holds the lock, and the state may be half changed.
std::atomic<bool> g_inside{false};

}  // namespace

// The mutex is not recursive: an entry point that holds a Lock and calls another locking entry
// point on the same thread would hang.
p11::Lock::Lock() {
  g_module_mutex->lock();
  g_inside = true;
}
p11::Lock::~Lock() {
  unlock();
}
// held_ makes a second call do nothing, so the destructor can run after an early unlock such as
// the one in login_window.
void p11::Lock::unlock() {
  if (!held_) return;
  held_ = false;
  // Cleared while the mutex is still owned; after the unlock it could overwrite the true set by
  // the next holder.
  g_inside = false;
  g_module_mutex->unlock();
}
// Other calls may have run since unlock, so sessions, devices and CK_Initialized must be looked up
// again afterwards.
void p11::Lock::relock() {
  if (held_) return;
  g_module_mutex->lock();
  g_inside = true;
  held_ = true;
}

unsigned char CK_Initialized = 0;
extern "C" {
// Indexed by slot ID; a null hDev means that the slot has no open device.
ZK_P11_VISIBLE ZK_SLOT G_SLOT[ZK_SLOT_COUNT] = {};
}
CK_ULONG Flags_Slot[ZK_SLOT_COUNT] = {};
extern "C" {
// Compared with the key's current serial over exactly ZK_SERIAL_LEN bytes, with no terminator
// stored.
ZK_P11_VISIBLE unsigned char tokenNumber[ZK_SLOT_COUNT][ZK_SERIAL_LEN] = {};
}

extern "C" {
ZK_P11_VISIBLE CK_INFO hS_Info = {
    {2, 2},
    {0},
    0,
    {'Z', 'h', 'i', 'k', 'e', 'h', 'a', 'n', 'g', ' ', '2', ' ', 'c', 'r',
     'y', 'p', 't', 'o', 'k', 'i', ' ', 'l', 'i', 'b', 'r', 'a', 'r', 'y'},
    {1, 0}};
}

extern "C" {
// Entries are matched by position, so the order must follow CK_FUNCTION_LIST. Swapping two with
// the same signature, such as C_Encrypt and C_Decrypt, would still compile and send hosts to the
// wrong function.
ZK_P11_VISIBLE CK_FUNCTION_LIST hS_FunctionList = {
    {2, 2},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};
}

// An ID out of range and an empty slot both give null, which callers report as CKR_DEVICE_REMOVED.
void* ZK_SlotDevice(CK_SLOT_ID slot) {
  if (slot >= ZK_SLOT_COUNT) return nullptr;
  return G_SLOT[slot].hDev;
}

// ---- common checks ----

CK_RV ZK_CheckInit() {
  return CK_Initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// On failure the caller's pointer is left unwritten; pass null to test the handle alone.
CK_RV ZK_CheckSession(CK_SESSION_HANDLE hSession, CK_SESSION_OBJECT** session) {
  CK_SESSION_OBJECT* s = HS_FindSession(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (session) *session = s;
  return CKR_OK;
}

// This and the session checks below dereference the session, so ZK_CheckSession must have
// succeeded first.
CK_RV ZK_CheckDevice(const CK_SESSION_OBJECT* session) {
  return ZK_SlotDevice(session->slotID) ? CKR_OK : CKR_DEVICE_REMOVED;
}

CK_RV ZK_CheckLogin(const CK_SESSION_OBJECT* session) {
  // Clearing bit 1 folds the read-write states onto the read-only ones: public 0 and 2 become 0
  // and are refused, user 1 and 3 become 1, and security officer 4 stays 4, so it passes too.
  return (session->state & ~CK_STATE(2)) != 0 ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

// Stricter than ZK_CheckLogin: the security officer state is refused.
CK_RV ZK_CheckUser(const CK_SESSION_OBJECT* session) {
  return session->state == CKS_RO_USER_FUNCTIONS || session->state == CKS_RW_USER_FUNCTIONS
             ? CKR_OK
             : CKR_USER_NOT_LOGGED_IN;
}

CK_RV ZK_CheckRwUser(const CK_SESSION_OBJECT* session) {
  // A user logged in on a read-only session also gets the not-logged-in code here, not
  // CKR_SESSION_READ_ONLY.
  return session->state == CKS_RW_USER_FUNCTIONS ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CK_RV ZK_CheckRw(const CK_SESSION_OBJECT* session) {
  return (session->flags & CKF_RW_SESSION) ? CKR_OK : CKR_SESSION_READ_ONLY;
}

// Slot 0 is asked whatever slot the session is on; info may be null when only support matters.
CK_RV ZK_CheckMechanism(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  CK_MECHANISM_INFO local;
  return ZK_GetMechanismInfo(0, type, info ? info : &local);
}

// ---- initialisation ----

namespace {

// No operation of any area survives C_Initialize or C_Finalize.
void reset_operations() {
  // C_Initialize, C_Finalize and the fork handler all rely on this list, so a new area that keeps
  // operation state must be added here.
  ZK_FindReset();
  ZK_CryptReset();
  ZK_DigestReset();
  ZK_SignReset();
}

// A forked child is a new application for the module: not initialised, no sessions, no
// cached PIN, and none of the parent's driver references, which only the parent gives back.
// The records of a parent caught inside an entry point are left as they are, not freed.
void forget_in_child() {
  // Read before the flag is cleared below; it tells whether the fork happened while a thread held
  // the lock.
  const bool midway = g_inside;
  // Built over the old one without destroying it, since destroying a mutex that may be locked is
  // undefined.
  new (g_module_mutex) std::mutex;
  g_inside = false;
  ZK_WipeAllPins();
  if (midway) {
    // The list may be half linked, so it is dropped without being walked; that memory stays
    // allocated in the child.
    pSessionList->head = nullptr;
  } else {
    // Nobody held the lock at the fork, so the records are whole and can be freed normally.
    pSessionList->EmptyList();
    ZK_ObjectsFree();
    reset_operations();
  }
  // Overwritten directly instead of calling ZK_ReleaseSlots, because the references belong to the
  // parent.
  for (int s = 0; s < ZK_SLOT_COUNT; ++s) G_SLOT[s] = ZK_SLOT{s, nullptr, 0};
  CK_Initialized = 0;
}

// Registered during static initialisation. There is no prepare handler, so a fork does not wait
// for the lock, which is why the child must handle the midway case.
[[maybe_unused]] const int g_fork_handler = ::pthread_atfork(nullptr, nullptr, forget_in_child);

}  // namespace

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  p11::Lock lock;
  // Tested before the arguments, so a repeated call gets this code even when its arguments are
  // bad.
  if (CK_Initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (pInitArgs) {
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (args->pReserved) return CKR_ARGUMENTS_BAD;
    // The four callbacks must come all together or not at all: three given is refused. They are
    // only counted, not kept; locking stays with the module's own mutex.
    int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
  }
  // Every refusal is above this line, so a rejected call changes nothing. The flag is set only
  // after the state has been reset.
  ZK_ReleaseSlots();
  ZK_ObjectsInit();
  std::memset(Flags_Slot, 0, sizeof Flags_Slot);
  ZK_WipeAllPins();
  reset_operations();
  CK_Initialized = 1;
  return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  p11::Lock lock;
  if (pReserved) return CKR_ARGUMENTS_BAD;
  if (!CK_Initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  ZK_ObjectsFree();
  ZK_WipeAllPins();
  // Sessions still open end here, without a C_CloseSession from the host.
  pSessionList->EmptyList();
  // The driver's references go back: a host that initialises again opens the key afresh.
  ZK_ReleaseSlots();
  reset_operations();
  // A C_Login waiting in its PIN window sees this after relocking and answers
  // CKR_CRYPTOKI_NOT_INITIALIZED.
  CK_Initialized = 0;
  return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  *pInfo = hS_Info;
  // Starts at zero and the call's result is ignored, so an enumeration that fails without writing
  // a count reads as no key.
  int count = 0;
  TKDR_DEV_ENUM(&count, nullptr);
  // Marks the caller's copy alone; hS_Info keeps its zero byte, so the mark follows the keys
  // present at each call.
  if (count > 0) pInfo->manufacturerID[0] = 0x01;
  return CKR_OK;
}

// Needs neither lock nor initialisation, since hosts fetch the table before they can call
// C_Initialize. They receive the module's own static table, not a copy, and must not free it.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &hS_FunctionList;
  return CKR_OK;
}

// ---- entry points that are not supported: no checks, no lock, a fixed code ----

CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  // As in the other stubs, output arguments are not written, so a host must not read the length
  // after this code.
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                          CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                   CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  // Returns at once even when the host asked to block, so slot changes have to be found by
  // polling.
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
  // Has its own code, unlike the stubs above; C_GenerateRandom takes its bytes from the key and
  // needs no seed from the host.
  return CKR_RANDOM_SEED_NOT_SUPPORTED;
}
