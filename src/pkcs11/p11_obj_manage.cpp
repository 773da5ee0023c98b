// Object entry points besides creation: deletion of key pairs, sizes, attribute values and
// the search. Private objects (private keys, or CKA_PRIVATE true) are read and found only
// in a user session; public objects and certificates without a login.
#include <cstring>

#include "p11_objects.h"
#include "tk_device.h"
#include "tk_keys.h"

// The one search of the module.
unsigned char CK_FindObjectsInit = 0;
// The search template, held in a record so that matches() can compare it with table records
// attribute by attribute. The search uses only its attr array.
ZK_OBJECT forfindobj;
// Number of leading slots of forfindobj.attr that the search compares; 0 puts no condition on a
// record.
CK_ULONG attrnum = 0;
// Index in gobj at which the next C_FindObjects goes on. It is a cursor, not a set of flags.
CK_ULONG Flags_Find = 0;

namespace {

// TKDR_KEY_PAIR_DEL reports success with this value, so its result must not be compared with
// CKR_OK.
constexpr long kOk = 0x9000;

// A private-key class decides alone, even if CKA_PRIVATE is false or absent. For other classes the
// first byte of CKA_PRIVATE counts, and a missing or zero-length one means public.
bool is_private(const ZK_OBJECT* o) {
  const ZK_ATTRIBUTE* cls = ZK_FindAttr(o, CKA_CLASS);
  if (cls && ZK_AttrNum(*cls) == CKO_PRIVATE_KEY) return true;
  const ZK_ATTRIBUTE* p = ZK_FindAttr(o, CKA_PRIVATE);
  return p && p->ulValueLen && p->value[0];
}

// The record of a handle with its class: CKR_OBJECT_HANDLE_INVALID, or
// CKR_ATTRIBUTE_TYPE_INVALID for a record without a class.
CK_RV class_probe(CK_OBJECT_HANDLE h, ZK_OBJECT** o, std::uint64_t* cls) {
  *o = ZK_ObjectByHandle(h);
  if (!*o) return CKR_OBJECT_HANDLE_INVALID;
  const ZK_ATTRIBUTE* a = ZK_FindAttr(*o, CKA_CLASS);
  if (!a) return CKR_ATTRIBUTE_TYPE_INVALID;
  *cls = ZK_AttrNum(*a);
  return CKR_OK;
}

// Session and object of a read: a private object needs a user session.
CK_RV reading(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE h, ZK_OBJECT** o) {
  CK_RV rv = ZK_CheckInit();
  if (rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = nullptr;
  if ((rv = ZK_CheckSession(hSession, &s)) != CKR_OK) return rv;
  std::uint64_t cls = 0;
  // The probe must come before is_private, which dereferences the record without a null check.
  if ((rv = class_probe(h, o, &cls)) != CKR_OK) return rv;
  return is_private(*o) ? ZK_CheckUser(s) : CKR_OK;
}

// Presence bits of the pair with their states before a deletion.
struct PairBits {
  unsigned bit[2];
  bool was[2] = {};
};

// Sets again only the bits that were set before, so a half that never existed is not invented.
// Setting a bit that was not yet cleared does no harm, which lets each failure path call this.
void restore(void* hDev, std::uint64_t c, const PairBits& b, std::uint64_t word) {
  for (int i = 0; i < 2; ++i)
    if (b.was[i]) ZK_EDIT_KEY(hDev, 0, c, b.bit[i], 1, word);
}

// The key word a pair's bits carry: RSA modulus bits or SM2 bit length of the record.
std::uint64_t pair_word(const ZK_OBJECT* o, bool sm2) {
  const ZK_ATTRIBUTE* a = ZK_FindAttr(o, sm2 ? ZKA_SM2_BITS : CKA_MODULUS_BITS);
  // Only 16 bits fit the key word: 2048 (0x0800) stays whole. A record without the attribute gives
  // 0.
  return a ? (ZK_AttrNum(*a) & 0xFFFF) : 0;
}

// Deletes the key pair of a public-key object: the bits are cleared first and set again
// when the key refuses the deletion, so the area, the key and the records agree.
CK_RV ZK_Del_OBJ(CK_SLOT_ID slot, CK_OBJECT_HANDLE h, std::uint64_t cls) {
  void* hDev = ZK_SlotDevice(slot);
  if (!hDev) return CKR_DEVICE_REMOVED;
  int index = ZK_HandleIndex(h);
  if (index < 0) return CKR_OBJECT_HANDLE_INVALID;
  ZK_OBJECT* o = gobj[index];
  if (!o) return CKR_OBJECT_HANDLE_INVALID;
  if (o->slot != slot || cls != CKO_PUBLIC_KEY) return CKR_FUNCTION_FAILED;
  const ZK_ATTRIBUTE* kt = ZK_FindAttr(o, CKA_KEY_TYPE);
  // A missing key type becomes all ones in 64 bits. No masked 32-bit type can equal that, so the
  // next check refuses it.
  const std::uint64_t type = kt ? (ZK_AttrNum(*kt) & 0xFFFFFFFFu) : ~0ull;
  if (type != CKK_RSA && type != ZKK_SM2) return CKR_FUNCTION_FAILED;
  const bool sm2 = type == ZKK_SM2;
  // Copied out now because ZK_FreeRecord zeroes the record, while the search for the private half
  // below still needs container and key index.
  const std::uint64_t c = o->container, k = o->keyIndex;
  const std::uint64_t word = pair_word(o, sm2);

  PairBits b;
  ZK_PairBits(sm2, k, &b.bit[0], &b.bit[1]);
  // Both states are read before the first edit, so a failed query returns with nothing changed.
  // ZK_EXIST_KEY answers with ZK_KEY_SET or ZK_KEY_CLEAR; any other value is an error code and is
  // passed on.
  for (int i = 0; i < 2; ++i) {
    CK_RV rv = ZK_EXIST_KEY(hDev, 0, c, b.bit[i]);
    if (rv != ZK_KEY_SET && rv != ZK_KEY_CLEAR) return rv;
    b.was[i] = rv == ZK_KEY_SET;
  }
  for (int i = 0; i < 2; ++i) {
    CK_RV rv = ZK_EDIT_KEY(hDev, 0, c, b.bit[i], 0, 0);
    if (rv != CKR_OK) {
      // If the second clear fails, the first bit is already gone, so both are put back from their
      // saved states.
      restore(hDev, c, b, word);
      return rv;
    }
  }
  // The records are freed only after this succeeds; until then each failure can still be undone by
  // setting the bits again.
  if (TKDR_KEY_PAIR_DEL(hDev, 0, static_cast<unsigned>(c), static_cast<unsigned>(k),
                        sm2 ? TK_ALG_SM2 : TK_ALG_RSA) != kOk) {
    restore(hDev, c, b, word);
    return CKR_DEVICE_ERROR;
  }

  ZK_FreeRecord(index);
  // The private half is a record of its own with the same slot, container and key index. The key
  // type must match too, since an RSA and an SM2 pair can share a container and key index.
  for (std::size_t i = 0; i < ZK_OBJ_COUNT; ++i) {
    ZK_OBJECT* p = gobj[i];
    if (!p || p->slot != slot || p->container != c || p->keyIndex != k) continue;
    const ZK_ATTRIBUTE* pc = ZK_FindAttr(p, CKA_CLASS);
    const ZK_ATTRIBUTE* pt = ZK_FindAttr(p, CKA_KEY_TYPE);
    if (!pc || ZK_AttrNum(*pc) != CKO_PRIVATE_KEY) continue;
    if (!pt || (ZK_AttrNum(*pt) & 0xFFFFFFFFu) != type) continue;
    ZK_FreeRecord(static_cast<int>(i));
    break;
  }
  // Both 1 (still holds an object) and -1 (the key cannot tell) keep the container name; it is
  // erased only when the container is known to be empty.
  if (ZK_EXIST_OBJ(hDev, c) != 0) return CKR_OK;
  return ZK_CapErase(hDev, c);
}

// Search values compare with the answers a client reads (ZK_AnswerOfAttr on both sides).
bool same_answer(const ZK_AttrValue& have, const ZK_ATTRIBUTE& want) {
  ZK_AttrValue w;
  ZK_AnswerOfAttr(want, &w);
  return have.len == w.len && std::memcmp(have.data(), w.data(), w.len) == 0;
}

bool matches(const ZK_OBJECT* o, const ZK_ATTRIBUTE& want) {
  bool held = false;
  for (const auto& a : o->attr) {
    if (ZK_AttrEmpty(a) || a.type != want.type) continue;
    held = true;
    if (want.type == CKA_CLASS) {
      std::uint32_t x = 0, y = 0;
      std::memcpy(&x, a.value, a.ulValueLen < 4 ? a.ulValueLen : 4);
      std::memcpy(&y, want.value, want.ulValueLen < 4 ? want.ulValueLen : 4);
      if (x == y) return true;
      continue;
    }
    ZK_AttrValue have;
    ZK_AnswerOfAttr(a, &have);
    if (same_answer(have, want)) return true;
  }
  // A usage attribute the record does not hold.
  ZK_AttrValue derived;
  return !held && ZK_AnswerOf(o, want.type, &derived) && same_answer(derived, want);
}

// Handles of matching records from Flags_Find on; private objects only for a user.
CK_ULONG ZK_Find_OBJ(CK_SLOT_ID slot, bool user, CK_OBJECT_HANDLE* out, CK_ULONG max) {
  CK_ULONG n = 0;
  std::size_t i = Flags_Find;
  // The index moves past a hit before n is tested again, so no record is returned twice. With max
  // 1 and hits at 2 and 5, the first call stores 3, the second 6, and the third runs to
  // ZK_OBJ_COUNT and returns 0.
  for (; i < ZK_OBJ_COUNT && n < max; ++i) {
    const ZK_OBJECT* o = gobj[i];
    if (!o || o->slot != slot) continue;
    if (!user && is_private(o)) continue;
    bool all = true;
    // A record must satisfy each non-empty template attribute; the loop stops at the first that
    // fails.
    for (CK_ULONG a = 0; a < attrnum && all; ++a)
      if (!ZK_AttrEmpty(forfindobj.attr[a])) all = matches(o, forfindobj.attr[a]);
    if (all) out[n++] = ZK_HandleOf(i);
  }
  Flags_Find = i;
  return n;
}

}  // namespace

// The cursor has to go back to 0 with the template, or a new search would start where the last one
// stopped.
void ZK_FindReset() {
  std::memset(&forfindobj, 0, sizeof(forfindobj));
  attrnum = 0;
  Flags_Find = 0;
  CK_FindObjectsInit = 0;
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  p11::Lock lock;
  CK_RV rv = ZK_CheckInit();
  if (rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = nullptr;
  if ((rv = ZK_CheckSession(hSession, &s)) != CKR_OK) return rv;
  if ((rv = ZK_CheckRw(s)) != CKR_OK) return rv;
  if (hObject == 0) return CKR_OBJECT_HANDLE_INVALID;
  ZK_OBJECT* o = nullptr;
  std::uint64_t cls = 0;
  if ((rv = class_probe(hObject, &o, &cls)) != CKR_OK) return rv;
  // Deleting a public key also removes its private half, hence the stricter session check. Other
  // classes go on and are refused by ZK_Del_OBJ with CKR_FUNCTION_FAILED.
  if (cls == CKO_PUBLIC_KEY && (rv = ZK_CheckRwUser(s)) != CKR_OK) return rv;
  return ZK_Del_OBJ(s->slotID, hObject, cls);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  p11::Lock lock;
  ZK_OBJECT* o = nullptr;
  CK_RV rv = reading(hSession, hObject, &o);
  if (rv != CKR_OK) return rv;
  if (!pulSize) return CKR_ARGUMENTS_BAD;
  CK_ULONG sum = 0;
  // The size is the sum of the value lengths alone, without types, length fields or unused value
  // space: values of 8, 1 and 256 bytes give 265.
  for (const auto& a : o->attr) sum += a.ulValueLen;
  if (sum == 0) return CKR_FUNCTION_FAILED;
  *pulSize = sum;
  return CKR_OK;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  p11::Lock lock;
  ZK_OBJECT* o = nullptr;
  CK_RV rv = reading(hSession, hObject, &o);
  if (rv != CKR_OK) return rv;
  if (ulCount && !pTemplate) return CKR_ARGUMENTS_BAD;
  return ZK2CK_Attribute(o, pTemplate, ulCount);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  p11::Lock lock;
  CK_RV rv = ZK_CheckInit();
  if (rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = nullptr;
  if ((rv = ZK_CheckSession(hSession, &s)) != CKR_OK) return rv;
  // The bound is the 16 slots of forfindobj.attr, not the larger ZK_TEMPLATE_MAX that the copy
  // would accept; the memcpy below relies on it.
  if (ulCount > ZK_OBJ_ATTRS) return CKR_TEMPLATE_INCONSISTENT;
  if (ulCount && !pTemplate) return CKR_ARGUMENTS_BAD;
  // Asking for private keys without a user login is an error at once. Other searches start, and
  // ZK_Find_OBJ leaves private records out.
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    if (a.type != CKA_CLASS || !a.pValue || a.ulValueLen != sizeof(CK_OBJECT_CLASS)) continue;
    CK_OBJECT_CLASS cls = 0;
    std::memcpy(&cls, a.pValue, sizeof(cls));
    if (cls == CKO_PRIVATE_KEY && (rv = ZK_CheckUser(s)) != CKR_OK) return rv;
  }
  ZK_Template tpl;
  if ((rv = tpl.copy(pTemplate, ulCount)) != CKR_OK) return rv;
  // Reset only after the template was copied, so a rejected template leaves the earlier search as
  // it was.
  ZK_FindReset();
  std::memcpy(forfindobj.attr, tpl.attrs(), ulCount * sizeof(ZK_ATTRIBUTE));
  attrnum = ulCount;
  CK_FindObjectsInit = 1;
  return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  p11::Lock lock;
  if (!CK_FindObjectsInit) return CKR_OPERATION_NOT_INITIALIZED;
  CK_SESSION_OBJECT* s = nullptr;
  CK_RV rv = ZK_CheckSession(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!pulObjectCount || (ulMaxObjectCount && !phObject)) return CKR_ARGUMENTS_BAD;
  // The table must be filled before it is walked, since the search looks only at gobj and not at
  // the key.
  if ((rv = ZK_EnsureLoaded(s->slotID)) != CKR_OK) return rv;
  *pulObjectCount = ZK_Find_OBJ(s->slotID, ZK_CheckUser(s) == CKR_OK, phObject, ulMaxObjectCount);
  return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  p11::Lock lock;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_FindObjectsInit && ZK_CheckSession(hSession, &s) == CKR_OK) ZK_FindReset();
  return CKR_OK;
}
