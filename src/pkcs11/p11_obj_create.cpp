// C_CreateObject: certificates, public keys, private keys and secret keys written to the key.
//
// Every creation checks its whole template before it touches the key, takes its record
// only when one is free, and erases a container name it wrote itself when the creation
// fails with the container still empty. Key pairs set their presence bit before the
// import and clear it again when the import fails, so that a result of CKR_OK means both
// are on the key and any other result means neither is.
#include <openssl/crypto.h>

#include <cstring>

#include "p11_objects.h"
#include "tk_device.h"
#include "tk_keys.h"
#include "tk_ops.h"

namespace {

// Turns a caller's template into an object on the key plus a record in memory whose handle is
// returned. C_CreateObject copies the template, checks session, rights and class, loads the slot
// and passes the copy to the creator for its class. The four creators share one path: check and
// convert the attributes, claim a record index and a container, make sure the place is vacant,
// write to the device, and fill the record last. Once a claim has succeeded, errors leave through
// fail, which learns from the Target whether the name was newly written.
constexpr long kOk = 0x9000;

// Key index of the template's CKA_IDs: every ID ends "#" digit; the last one decides.
CK_RV id_key_index(const ZK_ATTRIBUTE* t, std::size_t n, std::uint64_t* k) {
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (t[i].type != CKA_ID) continue;
    int v = g_getKeyIndexByCKA_ID(t[i].value, t[i].ulValueLen);
    // One malformed ID fails the template even when a later one is good; with good IDs ending #0
    // and then #1 the index is 1.
    if (v < 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    *k = static_cast<std::uint64_t>(v);
    any = true;
  }
  return any ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// The last attribute of the type, an integer in the computer's byte order, into a
// zero-filled field of width bytes, at its start; false when it does not fit.
bool put_num(const ZK_ATTRIBUTE* t, std::size_t n, CK_ATTRIBUTE_TYPE type, std::uint8_t* field,
             std::size_t width) {
  const ZK_ATTRIBUTE* a = ZK_TplLast(t, n, type);
  // An absent attribute counts as success and leaves the field zero, so a false result means only
  // that a value was too long.
  if (!a) return true;
  if (a->ulValueLen > width) return false;
  // The value is left-aligned: a three-byte exponent 01 00 01 fills bytes 0 to 2 of a 256-byte
  // field and the rest stays zero.
  std::memcpy(field, a->value, a->ulValueLen);
  return true;
}

// The value of a big-endian number without its leading zero bytes.
struct BigNum {
  const std::uint8_t* p = nullptr;
  std::size_t len = 0;
};
BigNum significant(const ZK_ATTRIBUTE& a) {
  BigNum b{a.value, a.ulValueLen};
  while (b.len > 0 && *b.p == 0) ++b.p, --b.len;
  return b;
}

// The last attribute of the type, a big-endian number, into a zero-filled field of width
// bytes, right-aligned (zeros in front); false when it is longer than the field.
bool put_big(const ZK_ATTRIBUTE* t, std::size_t n, CK_ATTRIBUTE_TYPE type, std::uint8_t* field,
             std::size_t width) {
  const ZK_ATTRIBUTE* a = ZK_TplLast(t, n, type);
  if (!a) return true;
  const BigNum b = significant(*a);
  if (b.len > width) return false;
  std::memcpy(field + (width - b.len), b.p, b.len);
  return true;
}

// Bit length of the last CKA_MODULUS_BITS, or without one of the last CKA_MODULUS.
std::size_t modulus_bits(const ZK_ATTRIBUTE* t, std::size_t n) {
  if (const ZK_ATTRIBUTE* a = ZK_TplLast(t, n, CKA_MODULUS_BITS)) return ZK_AttrNum(*a) & 0xFFFF;
  const ZK_ATTRIBUTE* m = ZK_TplLast(t, n, CKA_MODULUS);
  if (!m) return 0;
  const BigNum b = significant(*m);
  std::size_t bits = 8 * b.len;
  for (std::uint8_t top = b.len ? b.p[0] : 0x80; !(top & 0x80); top <<= 1) --bits;
  return bits;
}

std::uint64_t last_num(const ZK_ATTRIBUTE* t, std::size_t n, CK_ATTRIBUTE_TYPE type) {
  const ZK_ATTRIBUTE* a = ZK_TplLast(t, n, type);
  return a ? ZK_AttrNum(*a) : 0;
}

// The record and container of a creation.
struct Target {
  void* hDev;
  int index = -1;
  std::uint64_t c = 0;
  bool named = false;
};

// A free record first (nothing on the key changes without one), then the container.
CK_RV claim(Target* tg, const ZK_ATTRIBUTE* t, std::size_t n) {
  // The index is only looked up here; the record is taken after the device write, so a failed
  // creation has no record to free. The module lock keeps the index free in between.
  tg->index = ZK_FirstFreeRecord();
  if (tg->index < 0) return CKR_DEVICE_MEMORY;
  return ZK_FIND_CAP(tg->hDev, t, n, &tg->c, &tg->named);
}

CK_RV fail(const Target& tg, CK_RV rv) {
  // A container that already carried the name is left alone, since other objects may be in it.
  if (tg.named) ZK_CapUndoName(tg.hDev, tg.c);
  return rv;
}

// A presence answer of the key: 1 taken, 0 vacant, anything else a device failure.
CK_RV vacant(long answer) {
  if (answer == 1) return CKR_ATTRIBUTE_TYPE_INVALID;
  return answer == 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV vacant_bit(const Target& tg, unsigned bit) {
  CK_RV rv = ZK_EXIST_KEY(tg.hDev, 0, tg.c, bit);
  if (rv == ZK_KEY_SET) return CKR_ATTRIBUTE_TYPE_INVALID;
  return rv == ZK_KEY_CLEAR ? CKR_OK : rv;
}

// Sets the bit, imports, and clears the bit again when the import fails.
template <typename Import>
CK_RV import_pair_half(const Target& tg, unsigned bit, std::uint64_t word, Import import) {
  CK_RV rv = ZK_EDIT_KEY(tg.hDev, 0, tg.c, bit, 1, word);
  if (rv != CKR_OK) return rv;
  if (import() != kOk) {
    // The bit has to be cleared before fail runs: ZK_EXIST_OBJ reads the SM2 bits, and a leftover
    // one would make the container look occupied and keep the new name. The outcome of this
    // clearing is not reported; the caller gets the import's failure.
    ZK_EDIT_KEY(tg.hDev, 0, tg.c, bit, 0, 0);
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_OBJECT_HANDLE record_whole(const Target& tg, CK_SLOT_ID slot, std::uint64_t k,
                              const ZK_ATTRIBUTE* t, std::size_t n) {
  ZK_OBJECT* o = ZK_TakeRecord(tg.index, slot, tg.c, k);
  for (std::size_t i = 0; i < n; ++i) o->attr[i] = t[i];
  return ZK_HandleOf(static_cast<std::size_t>(tg.index));
}

// Keeps the attributes of the listed types (whole, in template order) and nothing else.
CK_OBJECT_HANDLE record_kept(const Target& tg, CK_SLOT_ID slot, std::uint64_t k,
                             const ZK_ATTRIBUTE* t, std::size_t n,
                             std::initializer_list<CK_ATTRIBUTE_TYPE> kept) {
  // What is not listed, such as the key value itself, stays out of the record. A kept type that
  // occurs twice in the template takes two places.
  ZK_OBJECT* o = ZK_TakeRecord(tg.index, slot, tg.c, k);
  std::size_t used = 0;
  for (std::size_t i = 0; i < n && used < ZK_OBJ_ATTRS; ++i)
    for (CK_ATTRIBUTE_TYPE type : kept)
      if (t[i].type == type) {
        o->attr[used++] = t[i];
        break;
      }
  return ZK_HandleOf(static_cast<std::size_t>(tg.index));
}

CK_RV ZK_OBJ_CER(void* hDev, CK_SLOT_ID slot, const ZK_ATTRIBUTE* t, std::size_t n,
                 CK_OBJECT_HANDLE* out) {
  CK_RV rv = ZK_OBJ_IS_OK(1, t, n);
  if (rv != CKR_OK) return rv;
  if (n > ZK_OBJ_ATTRS) return CKR_TEMPLATE_INCONSISTENT;
  std::uint64_t k = 0;
  if ((rv = id_key_index(t, n, &k)) != CKR_OK) return rv;
  const ZK_ATTRIBUTE* value = ZK_TplFirst(t, n, CKA_VALUE);
  if (!value) return CKR_ATTRIBUTE_TYPE_INVALID;
  // Only a certificate the loader can read again is written.
  if (value->ulValueLen > TK_CERT_MAX_WRITE || !ZK_CertReadable(value->value, value->ulValueLen))
    return CKR_ATTRIBUTE_VALUE_INVALID;

  Target tg{hDev};
  if ((rv = claim(&tg, t, n)) != CKR_OK) return rv;
  const int c = static_cast<int>(tg.c), ki = static_cast<int>(k);
  if ((rv = vacant(TKDR_CERT_EXIST(hDev, 0, c, ki))) != CKR_OK) return fail(tg, rv);
  if (TKDR_CERT_WRITE(hDev, 0, c, ki, value->value, static_cast<int>(value->ulValueLen)) != kOk)
    return fail(tg, CKR_DEVICE_ERROR);
  *out = record_whole(tg, slot, k, t, n);
  return CKR_OK;
}

CK_RV ZK_OBJ_PUB(void* hDev, CK_SLOT_ID slot, const ZK_ATTRIBUTE* t, std::size_t n,
                 CK_OBJECT_HANDLE* out) {
  CK_RV rv = ZK_OBJ_IS_OK(2, t, n);
  if (rv != CKR_OK) return rv;
  if (n > ZK_OBJ_ATTRS) return CKR_TEMPLATE_INCONSISTENT;
  std::uint64_t k = 0;
  if ((rv = id_key_index(t, n, &k)) != CKR_OK) return rv;
  const bool sm2 = last_num(t, n, CKA_KEY_TYPE) == ZKK_SM2;
  unsigned bit = 0, pri = 0;
  ZK_PairBits(sm2, k, &bit, &pri);

  TK_SM2_PUB_KEY sm2Rec = {};
  TK_RSA_PUB_KEY rsaRec = {};
  std::uint64_t word = 0;
  if (sm2) {
    const ZK_ATTRIBUTE* idx = ZK_TplLast(t, n, ZKA_KEY_INDEX);
    unsigned at = idx && idx->ulValueLen ? idx->value[0] : 3;
    if (at >= 2) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The key position and the presence bit must name the same key index.
    if (at != k) return CKR_TEMPLATE_INCONSISTENT;
    std::uint8_t kind[4] = {}, bits[4] = {};
    if (!put_num(t, n, ZKA_SM2_KIND, kind, 4) || !put_num(t, n, ZKA_SM2_BITS, bits, 4) ||
        !put_big(t, n, ZKA_SM2_X, sm2Rec.x, 32) || !put_big(t, n, ZKA_SM2_Y, sm2Rec.y, 32))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    std::memcpy(&sm2Rec.kind, kind, 4);
    std::memcpy(&sm2Rec.bits, bits, 4);
    word = sm2Rec.bits & 0xFFFF;
  } else {
    rsaRec.len = static_cast<std::uint16_t>(last_num(t, n, CKA_MODULUS_BITS));
    if (rsaRec.len != 1024 && rsaRec.len != 2048) return CKR_ATTRIBUTE_VALUE_INVALID;
    const std::size_t L = rsaRec.len / 8;
    if (!put_big(t, n, CKA_MODULUS, rsaRec.n, L) ||
        !put_big(t, n, CKA_PUBLIC_EXPONENT, rsaRec.e, L))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    word = rsaRec.len;
  }

  Target tg{hDev};
  if ((rv = claim(&tg, t, n)) != CKR_OK) return rv;
  if ((rv = vacant_bit(tg, bit)) != CKR_OK) return fail(tg, rv);
  const unsigned c = static_cast<unsigned>(tg.c), ki = static_cast<unsigned>(k);
  rv = import_pair_half(tg, bit, word, [&] {
    return sm2 ? TKDR_PUB_KEY_IMPORT(hDev, 0, c, ki, TK_ALG_SM2, &sm2Rec)
               : TKDR_PUB_KEY_IMPORT(hDev, 0, c, ki, TK_ALG_RSA, &rsaRec);
  });
  if (rv != CKR_OK) return fail(tg, rv);
  *out = record_whole(tg, slot, k, t, n);
  return CKR_OK;
}

CK_RV ZK_OBJ_PRI(void* hDev, CK_SLOT_ID slot, const ZK_ATTRIBUTE* t, std::size_t n,
                 CK_OBJECT_HANDLE* out) {
  CK_RV rv = ZK_OBJ_IS_OK(3, t, n);
  if (rv != CKR_OK) return rv;
  std::uint64_t k = 0;
  if ((rv = id_key_index(t, n, &k)) != CKR_OK) return rv;
  const bool sm2 = (last_num(t, n, CKA_KEY_TYPE) & 0xFFFFFFFFu) != 0;
  unsigned pub = 0, bit = 0;
  ZK_PairBits(sm2, k, &pub, &bit);
  // Every key record keeps its key type, so that a deletion finds the right half.
  static constexpr std::initializer_list<CK_ATTRIBUTE_TYPE> kSm2Kept = {
      CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_ID, ZKA_KEY_INDEX, CKA_KEY_TYPE};
  // The RSA half keeps its public numbers, which clients read from the private key.
  static constexpr std::initializer_list<CK_ATTRIBUTE_TYPE> kRsaKept = {
      CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_ID, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT};
  const auto& kept = sm2 ? kSm2Kept : kRsaKept;
  if (ZK_TplCount(t, n, kept) > ZK_OBJ_ATTRS) return CKR_TEMPLATE_INCONSISTENT;

  struct Records {
    TK_SM2_PRI_KEY sm2 = {};
    TK_RSA_PRI_KEY rsa = {};
    ~Records() { OPENSSL_cleanse(this, sizeof(*this)); }
  } rec;
  std::uint64_t word = 0;
  if (sm2) {
    const ZK_ATTRIBUTE* idx = ZK_TplLast(t, n, ZKA_KEY_INDEX);
    unsigned at = idx && idx->ulValueLen ? idx->value[0] : 3;
    if (at >= 2 || at != k) return CKR_TEMPLATE_INCONSISTENT;
    std::uint8_t kind[4] = {}, bits[4] = {};
    if (!put_num(t, n, ZKA_SM2_KIND, kind, 4) || !put_num(t, n, ZKA_SM2_BITS, bits, 4) ||
        !put_big(t, n, ZKA_SM2_D, rec.sm2.d, 32))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    std::memcpy(&rec.sm2.kind, kind, 4);
    std::memcpy(&rec.sm2.bits, bits, 4);
    word = rec.sm2.bits & 0xFFFF;
  } else {
    for (std::size_t i = 0; i < n; ++i)
      if (t[i].type == CKA_KEY_TYPE && ZK_AttrNum(t[i]) != CKK_RSA)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    TK_RSA_PRI_KEY& r = rec.rsa;
    const std::size_t bits = modulus_bits(t, n);
    if (bits != 1024 && bits != 2048) return CKR_ATTRIBUTE_VALUE_INVALID;
    r.len = static_cast<std::uint16_t>(bits);
    // n, e, d fill the modulus length L, the CRT numbers half of it.
    const std::size_t L = bits / 8, H = L / 2;
    if (!put_big(t, n, CKA_MODULUS, r.n, L) || !put_big(t, n, CKA_PUBLIC_EXPONENT, r.e, L) ||
        !put_big(t, n, CKA_PRIVATE_EXPONENT, r.d, L) || !put_big(t, n, CKA_PRIME_1, r.p, H) ||
        !put_big(t, n, CKA_PRIME_2, r.q, H) || !put_big(t, n, CKA_EXPONENT_1, r.dp, H) ||
        !put_big(t, n, CKA_EXPONENT_2, r.dq, H) || !put_big(t, n, CKA_COEFFICIENT, r.qinv, H))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    word = r.len;
  }

  Target tg{hDev};
  if ((rv = claim(&tg, t, n)) != CKR_OK) return rv;
  if ((rv = vacant_bit(tg, bit)) != CKR_OK) return fail(tg, rv);
  const unsigned c = static_cast<unsigned>(tg.c), ki = static_cast<unsigned>(k);
  rv = import_pair_half(tg, bit, word, [&] {
    return sm2 ? TKDR_PRI_KEY_IMPORT(hDev, 0, c, ki, TK_ALG_SM2, &rec.sm2)
               : TKDR_PRI_KEY_IMPORT(hDev, 0, c, ki, TK_ALG_RSA, &rec.rsa);
  });
  if (rv != CKR_OK) return fail(tg, rv);
  *out = record_kept(tg, slot, k, t, n, kept);
  return CKR_OK;
}

// Bytes of a key of the driver type on the key.
std::size_t sym_len(TK_SYM_TYPE type) {
  switch (type) {
    case 4:
      return 8;
    case 3:
      return 24;
    case 5:
      return 16;
    default:
      return 32;
  }
}

// Driver type of a secret-key type, or 0.
TK_SYM_TYPE sym_type(std::uint64_t keyType) {
  switch (keyType) {
    case CKK_DES:
      return 4;
    case CKK_DES3:
      return 3;
    case CKK_AES:
      return 5;
    case ZKK_SM1:
      return 2;
    default:
      return 0;
  }
}

CK_RV ZK_OBJ_SEC(void* hDev, CK_SLOT_ID slot, const ZK_ATTRIBUTE* t, std::size_t n,
                 CK_OBJECT_HANDLE* out) {
  CK_RV rv = ZK_OBJ_IS_OK(4, t, n);
  if (rv != CKR_OK) return rv;
  const ZK_ATTRIBUTE* idx = ZK_TplLast(t, n, ZKA_KEY_INDEX);
  if (!idx || (ZK_AttrNum(*idx) & 0xFFFFFFFFu) > 1) return CKR_ATTRIBUTE_VALUE_INVALID;
  const std::uint64_t k = ZK_AttrNum(*idx) & 0xFFFFFFFFu;
  TK_SYM_TYPE type = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (t[i].type != CKA_KEY_TYPE) continue;
    type = sym_type(ZK_AttrNum(t[i]) & 0xFFFFFFFFu);
    if (!type) return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (!type) return CKR_ATTRIBUTE_VALUE_INVALID;
  static constexpr std::initializer_list<CK_ATTRIBUTE_TYPE> kKept = {
      ZKA_KEY_INDEX, CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_ID, CKA_KEY_TYPE};
  if (ZK_TplCount(t, n, kKept) > ZK_OBJ_ATTRS) return CKR_TEMPLATE_INCONSISTENT;
  struct Secret {
    unsigned char b[ZK_SECRET_MAX] = {};
    ~Secret() { OPENSSL_cleanse(b, sizeof(b)); }
  } key;
  // The value has exactly the length of its type, and every CKA_VALUE_LEN agrees.
  const ZK_ATTRIBUTE* value = ZK_TplLast(t, n, CKA_VALUE);
  const std::size_t len = sym_len(type);
  if (!value || value->ulValueLen != len) return CKR_ATTRIBUTE_VALUE_INVALID;
  for (std::size_t i = 0; i < n; ++i)
    if (t[i].type == CKA_VALUE_LEN && ZK_AttrNum(t[i]) != len) return CKR_TEMPLATE_INCONSISTENT;
  std::memcpy(key.b, value->value, len);

  Target tg{hDev};
  if ((rv = claim(&tg, t, n)) != CKR_OK) return rv;
  const int c = static_cast<int>(tg.c), ki = static_cast<int>(k);
  if ((rv = vacant(TKDR_SYM_EXIST(hDev, 0, c, ki))) != CKR_OK) return fail(tg, rv);
  if (TKDR_SYM_IMPORT(hDev, 0, c, ki, type, key.b) != kOk) return fail(tg, CKR_DEVICE_ERROR);
  *out = record_kept(tg, slot, k, t, n, kKept);
  return CKR_OK;
}

}  // namespace

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  p11::Lock lock;
  CK_RV rv = ZK_CheckInit();
  if (rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = nullptr;
  if ((rv = ZK_CheckSession(hSession, &s)) != CKR_OK) return rv;
  if (!phObject) return CKR_ARGUMENTS_BAD;
  *phObject = 0;
  // The attributes are read from this copy from here on, so tpl has to outlive the creator that is
  // called at the end.
  ZK_Template tpl;
  if ((rv = tpl.copy(pTemplate, ulCount)) != CKR_OK) return rv;
  const ZK_ATTRIBUTE* t = tpl.attrs();
  const std::size_t n = tpl.count();

  bool token = false, priv = false;
  // For these two flags one true occurrence is enough, while the class below is taken from the
  // last one.
  for (std::size_t i = 0; i < n; ++i) {
    if (t[i].type == CKA_TOKEN && t[i].ulValueLen && t[i].value[0]) token = true;
    if (t[i].type == CKA_PRIVATE && t[i].ulValueLen && t[i].value[0]) priv = true;
  }
  const ZK_ATTRIBUTE* cls = ZK_TplLast(t, n, CKA_CLASS);
  // On a little-endian host this is the low byte, so CKO_PRIVATE_KEY gives 3; a missing or empty
  // class becomes 0xFF and fails the range check.
  const unsigned klass = cls && cls->ulValueLen ? cls->value[0] : 0xFF;

  if ((rv = ZK_CheckDevice(s)) != CKR_OK) return rv;
  if (!token) return CKR_ATTRIBUTE_TYPE_INVALID;
  // A private object needs a user logged in to a read-write session, state 3; for any other the
  // read-write session is enough.
  if ((rv = priv ? ZK_CheckRwUser(s) : ZK_CheckRw(s)) != CKR_OK) return rv;
  if (klass < 1 || klass > 4) return CKR_ATTRIBUTE_TYPE_INVALID;
  // The slot is loaded first, so that no later load frees the new record.
  if ((rv = ZK_EnsureLoaded(s->slotID)) != CKR_OK) return rv;
  // Fetched after the load and checked again, because ZK_EnsureLoaded returns at once for a loaded
  // slot without looking at the device.
  void* hDev = ZK_SlotDevice(s->slotID);
  if (!hDev) return CKR_DEVICE_REMOVED;
  switch (klass) {
    case CKO_CERTIFICATE:
      return ZK_OBJ_CER(hDev, s->slotID, t, n, phObject);
    case CKO_PUBLIC_KEY:
      return ZK_OBJ_PUB(hDev, s->slotID, t, n, phObject);
    case CKO_PRIVATE_KEY:
      return ZK_OBJ_PRI(hDev, s->slotID, t, n, phObject);
    // The range check leaves only 4, CKO_SECRET_KEY, for this branch.
    default:
      return ZK_OBJ_SEC(hDev, s->slotID, t, n, phObject);
  }
}
