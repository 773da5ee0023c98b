// Sessions: one record per open session in a singly linked list, its address being the
// handle; at most one session per slot.
#include <new>

#include "QXBankDriver.h"
#include "p11_module.h"

namespace {

CCK_Session_List g_SessionList;

}  // namespace

extern "C" {
// The functions below reach the list through this pointer, not through g_SessionList directly.
ZK_P11_VISIBLE CCK_Session_List* pSessionList = &g_SessionList;
}

CCK_Session_List::~CCK_Session_List() {
  EmptyList();
}

// The list owns the session only after CKR_OK; on CKR_HOST_MEMORY the caller must still delete it.
CK_RV CCK_Session_List::Add(CK_SESSION_OBJECT* session) {
  auto* node = new (std::nothrow) CK_SESSION_NODE{session, head};
  if (!node) return CKR_HOST_MEMORY;
  head = node;
  return CKR_OK;
}

CK_RV CCK_Session_List::Remove(CK_SESSION_OBJECT* session) {
  // link addresses the pointer that leads to the current node, either head or a next field, so
  // unlinking the first node needs no special case.
  for (CK_SESSION_NODE** link = &head; *link; link = &(*link)->next) {
    CK_SESSION_NODE* node = *link;
    if (node->session != session) continue;
    *link = node->next;
    // The session's address is its handle, so from here on neither the handle nor a pointer to the
    // session may be used.
    delete node->session;
    delete node;
    return CKR_OK;
  }
  return CKR_SESSION_HANDLE_INVALID;
}

void CCK_Session_List::EmptyList() {
  while (head) {
    CK_SESSION_NODE* node = head;
    head = node->next;
    delete node->session;
    delete node;
  }
}

// The handle is only compared with the addresses in the list and never dereferenced, so an unknown
// value gives null instead of a bad read.
CK_SESSION_OBJECT* HS_FindSession(CK_SESSION_HANDLE hSession) {
  for (CK_SESSION_NODE* n = pSessionList->head; n; n = n->next)
    if (reinterpret_cast<CK_SESSION_HANDLE>(n->session) == hSession) return n->session;
  return nullptr;
}

CK_SESSION_OBJECT* HS_SlotSession(CK_SLOT_ID slot) {
  for (CK_SESSION_NODE* n = pSessionList->head; n; n = n->next)
    if (n->session->slotID == slot) return n->session;
  return nullptr;
}

CK_ULONG HS_GetSessionCount(CK_SLOT_ID slot) {
  CK_ULONG count = 0;
  for (CK_SESSION_NODE* n = pSessionList->head; n; n = n->next)
    if (n->session->slotID == slot) ++count;
  return count;
}

CK_ULONG HS_GetRwSessionCount(CK_SLOT_ID slot) {
  CK_ULONG count = 0;
  for (CK_SESSION_NODE* n = pSessionList->head; n; n = n->next)
    if (n->session->slotID == slot && (n->session->flags & CKF_RW_SESSION)) ++count;
  return count;
}

// Drops the record alone: unlike HS_CloseSession it neither logs the key out nor wipes the PIN. A
// slot without a session also gives CKR_OK.
CK_RV HS_ClearSesion(CK_SLOT_ID slot) {
  if (CK_SESSION_OBJECT* s = HS_SlotSession(slot)) pSessionList->Remove(s);
  return CKR_OK;
}

void HS_SetSlotState(CK_SLOT_ID slot, CK_STATE state) {
  for (CK_SESSION_NODE* n = pSessionList->head; n; n = n->next)
    if (n->session->slotID == slot) n->session->state = state;
}

namespace {

CK_RV HS_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession) {
  if (HS_SlotSession(slotID)) return CKR_SESSION_COUNT;
  static unsigned long long opened = 0;
  auto* s =
      new (std::nothrow) CK_SESSION_OBJECT{slotID, flags & CKF_RW_SESSION, flags, 0, ++opened};
  if (!s) return CKR_HOST_MEMORY;
  if (pSessionList->Add(s) != CKR_OK) {
    delete s;
    return CKR_HOST_MEMORY;
  }
  *phSession = reinterpret_cast<CK_SESSION_HANDLE>(s);
  return CKR_OK;
}

// Logs the slot's key out and removes the session. The slot's PIN cache goes with it, so
// a session that stayed would claim a login it cannot use: a failed re-authentication
// removes it too.
CK_RV HS_CloseSession(CK_SESSION_OBJECT* s) {
  CK_SLOT_ID slot = s->slotID;
  void* dev = ZK_SlotDevice(slot);
  ZK_WipePin(slot);
  p11::KeyHeld held;
  CK_RV rv = CKR_OK;
  if (!dev || TKDR_LOGOUT(dev) != 0x9000)
    rv = CKR_DEVICE_REMOVED;
  else if (TKDR_APP_EAUTH(dev, 0) != 0x9000)
    rv = CKR_DEVICE_ERROR;
  pSessionList->Remove(s);
  return rv;
}

}  // namespace

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
  // The list has no locking of its own; the entry points hold this lock for the whole call.
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  if (!phSession) return CKR_ARGUMENTS_BAD;
  // The scan inside compares the key's serial number with the one last seen.
  CK_TOKEN_INFO info;
  // info itself is not used afterwards; the call matters for its check, and its failure keeps the
  // session from being opened.
  if (CK_RV rv = ZK_TokenInfo(slotID, &info); rv != CKR_OK) return rv;
  return HS_OpenSession(slotID, flags, phSession);
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = HS_FindSession(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  return HS_CloseSession(s);
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = HS_SlotSession(slotID);
  if (!s) return CKR_SLOT_ID_INVALID;
  // Each successful close deletes s, so the next one is looked up afresh. The first error ends the
  // loop, which also prevents endless retries on a session that stayed in the list.
  for (; s; s = HS_SlotSession(slotID))
    if (CK_RV rv = HS_CloseSession(s); rv != CKR_OK) return rv;
  return CKR_OK;
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = nullptr;
  // The handle is checked before pInfo, so a bad handle is reported first when both are wrong.
  if (CK_RV rv = ZK_CheckSession(hSession, &s); rv != CKR_OK) return rv;
  if (!pInfo) return CKR_ARGUMENTS_BAD;
  pInfo->slotID = s->slotID;
  pInfo->state = s->state;
  pInfo->flags = s->flags;
  pInfo->ulDeviceError = s->ulDeviceError;
  return CKR_OK;
}
