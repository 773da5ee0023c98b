// Loading a slot's objects from its key, and the fills of one record each.
#include <cstring>

#include "p11_objects.h"
#include "tk_device.h"
#include "tk_keys.h"
#include "tk_ops.h"

namespace {

// Rebuilds the in-memory records of one slot from what its key holds. ZK_EnsureLoaded is the gate:
// unless the slot is flagged as loaded it runs ZK_Undate_OBJ, which frees the slot's records,
// reads the container names into the name cache and calls ZK_Find_Fill for each usable name. That
// function asks the driver what the container holds and gives the objects found a free record
// through the fills. Filler takes labels and IDs from the cache, so a container's name has to be
// cached before its objects are filled.
constexpr long kOk = 0x9000;

// The record's attributes are written slot by slot in table order.
class Filler {
 public:
  // Building a Filler takes the record, so the fills do their device reads first and build it once
  // those have succeeded.
  Filler(CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k)
      : o_(ZK_TakeRecord(index, slot, c, k)), c_(c), k_(k) {}
  void bytes(CK_ATTRIBUTE_TYPE type, const void* v, std::size_t len) {
    // A fill may add no more than ZK_OBJ_ATTRS attributes; the longest, ZK_Fill_Pub, adds 15.
    ZK_SetAttr(o_->attr[n_++], type, v, len);
  }
  void num(CK_ATTRIBUTE_TYPE type, std::uint64_t v, std::size_t width) {
    ZK_SetAttrNum(o_->attr[n_++], type, v, width);
  }
  void label() {
    std::uint16_t len = 0;
    const unsigned char* name = ZK_NameCacheGet(static_cast<int>(c_), &len);
    bytes(CKA_LABEL, name, len);
  }
  // name "#" digit; the secret key's ID is the name alone.
  void id(bool nameOnly = false) {
    std::uint16_t len = 0;
    const unsigned char* name = ZK_NameCacheGet(static_cast<int>(c_), &len);
    unsigned char v[ZK_ID_MAX];
    std::size_t n = 0;
    // With the cached name abc and index 1 the ID is abc#1; when it cannot be built, the name
    // alone is used.
    if (nameOnly || g_getCKA_ID(name, len, k_, v, &n) != 0) {
      bytes(CKA_ID, name, len);
      return;
    }
    bytes(CKA_ID, v, n);
  }
  std::uint64_t k() const { return k_; }

 private:
  ZK_OBJECT* o_;
  std::uint64_t c_, k_;
  std::size_t n_ = 0;
};

// Outcome of one certificate: loaded, skipped as unreadable, or a device failure.
enum class CertRead { Loaded, Unreadable, Failed };

CertRead fill_cert(void* hDev, CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k) {
  // These buffers are shared between calls, so the function relies on its callers holding the
  // module lock.
  static unsigned char cert[TK_CERT_BUF_LEN];
  static unsigned char subject[ZK_VALUE_MAX], issuer[ZK_VALUE_MAX], serial[ZK_VALUE_MAX];
  std::memset(cert, 0, sizeof(cert));
  unsigned short len = 0;
  if (TKDR_CERT_READ(hDev, 0, static_cast<int>(c), static_cast<int>(k), cert, &len) != kOk)
    return CertRead::Failed;
  std::size_t sl = 0, il = 0, nl = 0;
  // Nothing longer than ZK_VALUE_MAX is stored as the value. Both early returns come before the
  // Filler, so the index is still free and ZK_Find_Fill hands it to the next object.
  if (len == 0 || len > ZK_VALUE_MAX ||
      get_X509SubjectDER(cert, len, subject, &sl, issuer, &il, serial, &nl) != 0)
    return CertRead::Unreadable;
  Filler f(slot, index, c, k);
  f.num(CKA_PRIVATE, 0, 8);
  f.num(CKA_TOKEN, 1, 1);
  f.label();
  f.id();
  f.num(CKA_CLASS, CKO_CERTIFICATE, 8);
  f.num(CKA_CERTIFICATE_TYPE, CKC_X_509, 8);
  f.bytes(CKA_VALUE, cert, len);
  f.bytes(CKA_SUBJECT, subject, sl);
  f.bytes(CKA_ISSUER, issuer, il);
  f.bytes(CKA_SERIAL_NUMBER, serial, nl);
  return CertRead::Loaded;
}

// Only an answer of exactly 1 means present.
bool present(long answer) {
  return answer == 1;
}

}  // namespace

CK_RV ZK_Fill_Cert(void* hDev, CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k) {
  switch (fill_cert(hDev, slot, index, c, k)) {
    case CertRead::Loaded:
      return CKR_OK;
    case CertRead::Unreadable:
      ZK_FreeRecord(index);
      return CKR_DATA_INVALID;
    case CertRead::Failed:
      break;
  }
  ZK_FreeRecord(index);
  return CKR_DEVICE_ERROR;
}

CK_RV ZK_Fill_Pub(void* hDev, CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k) {
  TK_RSA_PUB_KEY pub = {};
  if (TKDR_PUB_KEY_EXPORT(hDev, 0, static_cast<unsigned>(c), static_cast<unsigned>(k), TK_ALG_RSA,
                          &pub) != kOk) {
    ZK_FreeRecord(index);
    return CKR_DEVICE_ERROR;
  }
  // Bits to bytes: 2048 gives 256 and 1024 gives 128; the cap keeps a larger reported length
  // inside the modulus array.
  std::size_t m = pub.len / 8;
  if (m > sizeof(pub.n)) m = sizeof(pub.n);
  Filler f(slot, index, c, k);
  f.num(CKA_CLASS, CKO_PUBLIC_KEY, 8);
  f.num(CKA_TOKEN, 1, 1);
  f.num(CKA_KEY_TYPE, CKK_RSA, 8);
  f.num(CKA_MODIFIABLE, 1, 1);
  f.id();
  f.label();
  f.bytes(CKA_SUBJECT, nullptr, 0);
  // The public key at index 0 is offered for encryption, the one at index 1 is not; both verify
  // and wrap.
  f.num(CKA_ENCRYPT, k == 0 ? 1 : 0, 1);
  f.num(CKA_VERIFY, 1, 1);
  f.num(CKA_WRAP, 1, 1);
  f.num(CKA_PRIVATE, 0, 1);
  f.num(CKA_MODULUS_BITS, pub.len, 2);
  // The key gives its exponent at the modulus width, most significant byte first.
  f.bytes(CKA_PUBLIC_EXPONENT, pub.e, m);
  f.bytes(CKA_MODULUS, pub.n, m);
  f.num(ZKA_KEY_INDEX, k, 8);
  return CKR_OK;
}

CK_RV ZK_Fill_Pub_Sm2(void* hDev, CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k) {
  TK_SM2_PUB_KEY pub = {};
  if (TKDR_PUB_KEY_EXPORT(hDev, 0, static_cast<unsigned>(c), static_cast<unsigned>(k), TK_ALG_SM2,
                          &pub) != kOk) {
    ZK_FreeRecord(index);
    return CKR_DEVICE_ERROR;
  }
  Filler f(slot, index, c, k);
  f.num(CKA_PRIVATE, 0, 8);
  f.num(CKA_TOKEN, 1, 1);
  f.label();
  f.id();
  f.num(CKA_CLASS, CKO_PUBLIC_KEY, 8);
  f.num(ZKA_KEY_INDEX, k, 8);
  f.num(CKA_KEY_TYPE, ZKK_SM2, 8);
  f.bytes(ZKA_SM2_X, pub.x, sizeof(pub.x));
  f.bytes(ZKA_SM2_Y, pub.y, sizeof(pub.y));
  f.num(ZKA_SM2_BITS, pub.bits, 4);
  f.num(ZKA_SM2_KIND, pub.kind, 4);
  f.bytes(ZKA_SM2_CURVE, ZK_SM2_CURVE_NAME, ZK_SM2_CURVE_LEN);
  return CKR_OK;
}

namespace {

// The private halves: no device call. The SM2 half has no label; the RSA half repeats the
// public numbers of its pair (clients read them from the private key).
void fill_private(CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k, bool sm2,
                  const ZK_OBJECT* pub) {
  Filler f(slot, index, c, k);
  f.num(CKA_PRIVATE, 1, 8);
  f.num(CKA_TOKEN, 1, 1);
  if (!sm2) f.label();
  f.id();
  f.num(CKA_CLASS, CKO_PRIVATE_KEY, 8);
  f.num(ZKA_KEY_INDEX, k, 8);
  f.num(CKA_KEY_TYPE, sm2 ? ZKK_SM2 : CKK_RSA, 8);
  if (sm2 || !pub) return;
  for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT})
    if (const ZK_ATTRIBUTE* a = ZK_FindAttr(pub, type)) f.bytes(type, a->value, a->ulValueLen);
}

}  // namespace

CK_RV ZK_Fill_Pri(CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k,
                  const ZK_OBJECT* pub) {
  fill_private(slot, index, c, k, false, pub);
  return CKR_OK;
}

CK_RV ZK_Fill_Pri_Sm2(CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k) {
  fill_private(slot, index, c, k, true, nullptr);
  return CKR_OK;
}

CK_RV ZK_Fill_Sym(CK_SLOT_ID slot, int index, std::uint64_t c, std::uint64_t k) {
  Filler f(slot, index, c, k);
  f.num(CKA_PRIVATE, 0, 8);
  f.num(CKA_TOKEN, 1, 1);
  // Both secret keys of a container get the same ID, so ZKA_KEY_INDEX is what tells them apart.
  f.id(true);
  f.num(CKA_CLASS, CKO_SECRET_KEY, 8);
  f.num(ZKA_KEY_INDEX, k, 8);
  return CKR_OK;
}

CK_RV ZK_Find_Fill(void* hDev, CK_SLOT_ID slot, std::uint64_t c) {
  const int ci = static_cast<int>(c);
  // When every record is taken the load keeps what it has.
  int index = -1;
  auto next = [&index]() { return (index = ZK_FirstFreeRecord()) >= 0; };

  for (int k = 0; k < 2; ++k) {
    if (!present(TKDR_CERT_EXIST(hDev, 0, ci, k))) continue;
    if (!next()) return CKR_OK;
    // A certificate that cannot be decoded is skipped; the rest still loads.
    if (fill_cert(hDev, slot, index, c, k) == CertRead::Failed) return CKR_DEVICE_ERROR;
  }
  for (unsigned k = 0; k < 2; ++k) {
    if (!present(TKDR_KEY_PAIR_EXIST(hDev, 0, static_cast<unsigned>(c), k, TK_ALG_RSA))) continue;
    if (!next()) return CKR_OK;
    CK_RV rv = ZK_Fill_Pub(hDev, slot, index, c, k);
    if (rv != CKR_OK) return rv;
    const ZK_OBJECT* pub = gobj[index];
    if (!next()) return CKR_OK;
    ZK_Fill_Pri(slot, index, c, k, pub);
  }
  for (unsigned k = 0; k < 2; ++k) {
    if (!present(TKDR_KEY_PAIR_EXIST(hDev, 0, static_cast<unsigned>(c), k, TK_ALG_SM2))) continue;
    if (!next()) return CKR_OK;
    CK_RV rv = ZK_Fill_Pub_Sm2(hDev, slot, index, c, k);
    if (rv != CKR_OK) return rv;
    if (!next()) return CKR_OK;
    ZK_Fill_Pri_Sm2(slot, index, c, k);
  }
  for (int k = 0; k < 2; ++k) {
    if (!present(TKDR_SYM_EXIST(hDev, 0, ci, k))) continue;
    if (!next()) return CKR_OK;
    ZK_Fill_Sym(slot, index, c, static_cast<std::uint64_t>(k));
  }
  return CKR_OK;
}

CK_RV ZK_Undate_OBJ(CK_SLOT_ID slot) {
  void* hDev = ZK_SlotDevice(slot);
  if (!hDev) return CKR_DEVICE_REMOVED;
  // Records of other slots stay; without this step a repeated load would list the slot's objects
  // twice.
  for (std::size_t i = 0; i < ZK_OBJ_COUNT; ++i)
    if (gobj[i] && gobj[i]->slot == slot) ZK_FreeRecord(static_cast<int>(i));

  ZK_NameCacheClear();
  unsigned char b[2];
  std::uint16_t len[2];
  // Both lengths are read before anything is filled, so a failure here leaves the slot without
  // records.
  for (int c = 0; c < 2; ++c) {
    if (TKDR_READ_CAP_NAME(hDev, 0, ZK_CapLenOff(c), 2, b) != kOk) return CKR_DEVICE_ERROR;
    len[c] = ZK_CapGetLen(b);
  }
  for (int c = 0; c < 2; ++c) {
    // An empty container, an empty name, or a length no name can have (damaged).
    if (len[c] == 0 || len[c] == ZK_CAP_EMPTY || len[c] > ZK_NAME_MAX) continue;
    unsigned char name[ZK_CAP_NAME_LEN] = {};
    if (TKDR_READ_CAP_NAME(hDev, 0, ZK_CapNameOff(c), len[c], name) != kOk) return CKR_DEVICE_ERROR;
    ZK_NameCacheSet(c, name, len[c]);
    CK_RV rv = ZK_Find_Fill(hDev, slot, static_cast<std::uint64_t>(c));
    // Records filled so far stay, but the slot is not flagged as loaded, so the next
    // ZK_EnsureLoaded frees them and starts again.
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV ZK_EnsureLoaded(CK_SLOT_ID slot) {
  if (slot >= ZK_SLOT_COUNT) return CKR_SLOT_ID_INVALID;
  // A flagged slot is answered without touching the device, so a change made on the key by other
  // means shows up only after the flag has been cleared.
  if (Flags_Slot[slot]) return CKR_OK;
  CK_RV rv = ZK_Undate_OBJ(slot);
  if (rv == CKR_OK) Flags_Slot[slot] = 1;
  return rv;
}
