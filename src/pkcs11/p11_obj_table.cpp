// The record table, handles, attribute helpers, template copies and the CKA_ID rules.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "p11_objects.h"

// Entries are null until ZK_ObjectsInit allocates them, and stay null where that fails, so walks
// over the table test for null. The array itself must not move, as its entry addresses are the
// handles.
ZK_OBJECT* gobj[ZK_OBJ_COUNT] = {};

namespace {

// Template copies live here, not on the caller's stack (about 400 KB each).
ZK_ATTRIBUTE g_tpl[2][ZK_TEMPLATE_MAX];

}  // namespace

// The handle names the table entry, not its content: a record freed and taken again has the same
// handle for its new object.
CK_OBJECT_HANDLE ZK_HandleOf(std::size_t index) {
  return reinterpret_cast<CK_OBJECT_HANDLE>(&gobj[index]);
}

int ZK_HandleIndex(CK_OBJECT_HANDLE h) {
  // The host's value is compared with each valid handle and never turned back into a pointer, so
  // an arbitrary number yields -1 and is not dereferenced.
  for (std::size_t i = 0; i < ZK_OBJ_COUNT; ++i)
    if (ZK_HandleOf(i) == h) return static_cast<int>(i);
  return -1;
}

ZK_OBJECT* ZK_ObjectByHandle(CK_OBJECT_HANDLE h) {
  int i = ZK_HandleIndex(h);
  if (i < 0 || !ZK_RecordInUse(gobj[i])) return nullptr;
  return gobj[i];
}

int ZK_FirstFreeRecord() {
  for (std::size_t i = 0; i < ZK_OBJ_COUNT; ++i)
    if (gobj[i] && gobj[i]->slot == ZK_SLOT_FREE) return static_cast<int>(i);
  return -1;
}

// The index must name an allocated entry, as one from ZK_FirstFreeRecord does; it is not checked
// here. Clearing first keeps attributes of the former object from showing up in the new one.
ZK_OBJECT* ZK_TakeRecord(int index, CK_SLOT_ID slot, std::uint64_t container,
                         std::uint64_t keyIndex) {
  ZK_OBJECT* o = gobj[index];
  std::memset(o, 0, sizeof(*o));
  o->slot = slot;
  o->container = container;
  o->keyIndex = keyIndex;
  return o;
}

void ZK_FreeRecord(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= ZK_OBJ_COUNT || !gobj[index]) return;
  std::memset(gobj[index], 0, sizeof(ZK_OBJECT));
  // The memset leaves slot at 0, which is a valid slot number, so the free mark has to follow it.
  gobj[index]->slot = ZK_SLOT_FREE;
}

void ZK_ObjectsInit() {
  for (auto& o : gobj) {
    // Records that already exist are kept, so a repeated call does not leak them; they are only
    // marked free.
    if (!o) o = static_cast<ZK_OBJECT*>(std::calloc(1, sizeof(ZK_OBJECT)));
    if (o) o->slot = ZK_SLOT_FREE;
  }
  for (auto& f : Flags_Slot) f = 0;
  ZK_NameCacheClear();
}

void ZK_ObjectsFree() {
  for (auto& o : gobj) {
    std::free(o);
    // The null lets a later ZK_ObjectsInit allocate anew and keeps other functions off the freed
    // memory.
    o = nullptr;
  }
  for (auto& f : Flags_Slot) f = 0;
  ZK_NameCacheClear();
}

void ZK_ObjectsClearSlot(CK_SLOT_ID slot) {
  for (std::size_t i = 0; i < ZK_OBJ_COUNT; ++i)
    if (gobj[i] && gobj[i]->slot == slot) ZK_FreeRecord(static_cast<int>(i));
  // The slot number indexes Flags_Slot and comes from the caller, so it is bounded first.
  if (slot < ZK_SLOT_COUNT) Flags_Slot[slot] = 0;
  ZK_NameCacheClear();
}

void ZK_ObjectsClearAll() {
  for (std::size_t i = 0; i < ZK_OBJ_COUNT; ++i) ZK_FreeRecord(static_cast<int>(i));
  for (auto& f : Flags_Slot) f = 0;
}

// CKA_CLASS is type 0, the same as an unused slot, so only the length tells them apart: a class
// attribute of length 0 counts as absent.
const ZK_ATTRIBUTE* ZK_FindAttr(const ZK_OBJECT* o, CK_ATTRIBUTE_TYPE type) {
  for (const auto& a : o->attr)
    if (!ZK_AttrEmpty(a) && a.type == type) return &a;
  return nullptr;
}

const ZK_ATTRIBUTE* ZK_TplFirst(const ZK_ATTRIBUTE* t, std::size_t n, CK_ATTRIBUTE_TYPE type) {
  for (std::size_t i = 0; i < n; ++i)
    if (t[i].type == type) return &t[i];
  return nullptr;
}

const ZK_ATTRIBUTE* ZK_TplLast(const ZK_ATTRIBUTE* t, std::size_t n, CK_ATTRIBUTE_TYPE type) {
  const ZK_ATTRIBUTE* last = nullptr;
  for (std::size_t i = 0; i < n; ++i)
    if (t[i].type == type) last = &t[i];
  return last;
}

std::size_t ZK_TplCount(const ZK_ATTRIBUTE* t, std::size_t n,
                        std::initializer_list<CK_ATTRIBUTE_TYPE> set) {
  std::size_t hits = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (CK_ATTRIBUTE_TYPE type : set)
      if (t[i].type == type) {
        ++hits;
        // Each template attribute adds at most one hit, even if the set listed its type twice.
        break;
      }
  return hits;
}

std::uint64_t ZK_AttrNum(const ZK_ATTRIBUTE& a) {
  // A one-byte true reads as 1 and the four bytes 00 01 00 00 read as 256. An empty value reads as
  // 0, and bytes after the eighth are ignored.
  std::size_t n = a.ulValueLen < 8 ? a.ulValueLen : 8;
  std::uint64_t v = 0;
  std::memcpy(&v, a.value, n);  // host order; short values zero-extended (little-endian)
  return v;
}

void ZK_SetAttr(ZK_ATTRIBUTE& a, CK_ATTRIBUTE_TYPE type, const void* value, std::size_t len) {
  // Longer values are cut without notice, so a caller that must not lose bytes has to check the
  // length itself.
  if (len > ZK_VALUE_MAX) len = ZK_VALUE_MAX;
  a.type = type;
  a.ulValueLen = len;
  if (len) std::memcpy(a.value, value, len);
}

// Stores the low width bytes of v on a little-endian host: 256 with width 4 becomes 00 01 00 00.
// Widths over 8 are held to 8, the size of the buffer.
void ZK_SetAttrNum(ZK_ATTRIBUTE& a, CK_ATTRIBUTE_TYPE type, std::uint64_t v, std::size_t width) {
  unsigned char b[8] = {};
  std::memcpy(b, &v, sizeof(v));
  ZK_SetAttr(a, type, b, width > 8 ? 8 : width);
}

CK_RV CK2ZK_Attribute(const CK_ATTRIBUTE* tpl, CK_ULONG count, ZK_ATTRIBUTE* out) {
  if (count > ZK_TEMPLATE_MAX) return CKR_TEMPLATE_INCONSISTENT;
  if (count && !tpl) return CKR_ARGUMENTS_BAD;
  // All lengths are checked in a pass of their own, so a bad last attribute cannot leave out half
  // written. The length that comes with a null pValue is not looked at.
  for (CK_ULONG i = 0; i < count; ++i)
    if (tpl[i].pValue && tpl[i].ulValueLen > ZK_VALUE_MAX) return CKR_ATTRIBUTE_VALUE_INVALID;
  for (CK_ULONG i = 0; i < count; ++i) {
    ZK_ATTRIBUTE& a = out[i];
    a.type = tpl[i].type;
    if (!tpl[i].pValue) {
      a.ulValueLen = ZK_NULL_VALUE_LEN;
      std::memset(a.value, 0, ZK_NULL_VALUE_LEN);
    } else {
      a.ulValueLen = tpl[i].ulValueLen;
      if (a.ulValueLen) std::memcpy(a.value, tpl[i].pValue, a.ulValueLen);
    }
  }
  return CKR_OK;
}

CK_RV ZK2CK_Attribute(const ZK_OBJECT* o, CK_ATTRIBUTE* tpl, CK_ULONG count) {
  bool absent = false, small = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    ZK_AttrValue a;
    if (!ZK_AnswerOf(o, tpl[i].type, &a)) {
      tpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      absent = true;
    } else if (!tpl[i].pValue) {
      tpl[i].ulValueLen = a.len;
    } else if (tpl[i].ulValueLen < a.len) {
      tpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      small = true;
    } else {
      if (a.len) std::memcpy(tpl[i].pValue, a.data(), a.len);
      tpl[i].ulValueLen = a.len;
    }
  }
  if (absent) return CKR_ATTRIBUTE_TYPE_INVALID;
  return small ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

// No storage is allocated: two live objects with the same buffer would overwrite each other, so a
// second copy held at the same time needs ZK_TPL_SECOND.
ZK_Template::ZK_Template(ZK_TplBuffer which) : a_(g_tpl[which]) {}

ZK_Template::~ZK_Template() {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of data that is not read
  // again.
  if (n_) OPENSSL_cleanse(a_, n_ * sizeof(ZK_ATTRIBUTE));
}

CK_RV ZK_Template::copy(const CK_ATTRIBUTE* tpl, CK_ULONG count) {
  // Reusing the object wipes the former template first; a shorter new one would otherwise leave
  // its tail behind, beyond the count the destructor wipes. If the new copy fails, n_ stays 0.
  if (n_) OPENSSL_cleanse(a_, n_ * sizeof(ZK_ATTRIBUTE));
  n_ = 0;
  CK_RV rv = CK2ZK_Attribute(tpl, count, a_);
  if (rv == CKR_OK) n_ = count;
  return rv;
}

int g_getCKA_ID(const unsigned char* name, std::size_t nameLen, std::uint64_t keyIndex,
                unsigned char* id, std::size_t* idLen) {
  // A name of 298 bytes plus the two added here is exactly ZK_ID_MAX (300).
  if (keyIndex > 1 || nameLen > ZK_NAME_MAX) return -1;
  if (nameLen) std::memcpy(id, name, nameLen);
  id[nameLen] = '#';
  // The name "abc" gives "abc#1" for key index 1 and "abc#2" for key index 0, with length 5 in
  // both cases.
  id[nameLen + 1] = keyIndex == 1 ? '1' : '2';
  *idLen = nameLen + 2;
  return 0;
}

namespace {

bool id_has_hash(const unsigned char* id, std::size_t len) {
  // Only the second-to-last byte is tested, so a name may contain "#" itself: "a#b#1" has the name
  // "a#b". The length test comes first and keeps len - 2 from wrapping.
  return len >= 2 && len <= ZK_ID_MAX && id[len - 2] == '#';
}

}  // namespace

int g_getCtnNameByCKA_ID(const unsigned char* id, std::size_t idLen, unsigned char* name,
                         std::size_t* nameLen) {
  if (!id_has_hash(id, idLen)) return -1;
  *nameLen = idLen - 2;
  // The ID "#1" is accepted and gives an empty name, so callers that need a name must check for
  // length 0.
  if (*nameLen) std::memcpy(name, id, *nameLen);
  return 0;
}

int g_getKeyIndexByCKA_ID(const unsigned char* id, std::size_t idLen) {
  if (!id_has_hash(id, idLen)) return -1;
  return id[idLen - 1] == '1' ? 1 : 0;
}
