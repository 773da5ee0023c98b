// Key generation on the key: secret keys (C_GenerateKey) and RSA or SM2 key pairs
// (C_GenerateKeyPair), each at a key position of the container the template's CKA_ID
// names.
//
// A generation checks its whole template and finds its free records before it names a
// container or asks the key, and erases a container name it wrote itself when the
// generation then fails with the container still empty. The slot's objects are loaded
// first, so that the load never frees the records a generation makes.
#include <cstdint>

#include "p11_module.h"
#include "p11_objects.h"
#include "tk_device.h"
#include "tk_keys.h"
#include "tk_ops.h"

namespace {

constexpr long kOk = 0x9000;

struct SecretKeyGen {
  CK_MECHANISM_TYPE mech;
  CK_KEY_TYPE keyType;
  TK_SYM_TYPE driverType;
};
constexpr SecretKeyGen kSecretKeyGens[] = {
    {CKM_DES_KEY_GEN, CKK_DES, TK_SYM_DES},
    {CKM_DES3_KEY_GEN, CKK_DES3, TK_SYM_3DES},
    {CKM_AES_KEY_GEN, CKK_AES, TK_SYM_AES},
    {CKM_ZK_SM1_KEY_GEN, ZKK_SM1, TK_SYM_SM1},
};

std::size_t CountOf(const ZK_ATTRIBUTE* t, std::size_t n,
                    std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
  std::size_t hits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (CK_ATTRIBUTE_TYPE type : types) hits += t[i].type == type ? 1 : 0;
  }
  return hits;
}

// The container of a generation: named (or found) only after every check passed.
struct Claim {
  void* hDev;
  std::uint64_t c = 0;
  bool named = false;
  CK_RV fail(CK_RV rv) const {
    if (named) ZK_CapUndoName(hDev, c);
    return rv;
  }
};

// Loads the slot and makes sure that records are free for what the generation adds.
CK_RV RoomFor(CK_SLOT_ID slot, int records) {
  if (CK_RV rv = ZK_EnsureLoaded(slot); rv != CKR_OK) return rv;
  int free = 0;
  for (std::size_t i = 0; i < ZK_OBJ_COUNT; ++i) free += ZK_RecordInUse(gobj[i]) ? 0 : 1;
  return free >= records ? CKR_OK : CKR_DEVICE_MEMORY;
}

CK_RV ZK_GenerateKey(CK_SLOT_ID slot, CK_MECHANISM_TYPE mech, const ZK_ATTRIBUTE* t, std::size_t n,
                     CK_OBJECT_HANDLE_PTR phKey) {
  if (n == 0 || CountOf(t, n, {CKA_KEY_TYPE, CKA_ID, ZKA_KEY_INDEX}) != 3)
    return CKR_ATTRIBUTE_TYPE_INVALID;
  const SecretKeyGen* gen = nullptr;
  for (const auto& g : kSecretKeyGens) gen = g.mech == mech ? &g : gen;
  // The first key type decides; it must be the mechanism's.
  const ZK_ATTRIBUTE* type = ZK_TplFirst(t, n, CKA_KEY_TYPE);
  if (gen == nullptr || type == nullptr || ZK_AttrNum(*type) != gen->keyType)
    return CKR_TEMPLATE_INCONSISTENT;
  const ZK_ATTRIBUTE* index = ZK_TplLast(t, n, ZKA_KEY_INDEX);
  if (index == nullptr || ZK_AttrNum(*index) > 1) return CKR_ATTRIBUTE_VALUE_INVALID;
  const std::uint64_t k = ZK_AttrNum(*index);
  if (CK_RV rv = RoomFor(slot, 1); rv != CKR_OK) return rv;

  Claim cl{ZK_SlotDevice(slot)};
  if (CK_RV rv = ZK_FIND_CAP(cl.hDev, t, n, &cl.c, &cl.named); rv != CKR_OK) return rv;
  const int c = static_cast<int>(cl.c), ki = static_cast<int>(k);
  const long exist = TKDR_SYM_EXIST(cl.hDev, 0, c, ki);
  if (exist != 0) return cl.fail(exist == 1 ? CKR_ATTRIBUTE_TYPE_INVALID : CKR_DEVICE_ERROR);
  if (TKDR_SYM_GEN(cl.hDev, 0, c, ki, gen->driverType) != kOk) return cl.fail(CKR_DEVICE_ERROR);

  const int rec = ZK_FirstFreeRecord();
  ZK_Fill_Sym(slot, rec, cl.c, k);
  ZK_OBJECT* o = gobj[rec];
  for (auto& a : o->attr) {
    if (ZK_AttrEmpty(a)) {
      ZK_SetAttrNum(a, CKA_KEY_TYPE, gen->keyType, 8);
      break;
    }
  }
  *phKey = ZK_HandleOf(static_cast<std::size_t>(rec));
  return CKR_OK;
}

// Sets the two presence bits of a generated pair (key word: its bit length).
CK_RV MarkPair(const Claim& cl, unsigned pub, unsigned pri, std::uint64_t bits) {
  if (CK_RV rv = ZK_EDIT_KEY(cl.hDev, 0, cl.c, pub, 1, bits); rv != CKR_OK) return rv;
  return ZK_EDIT_KEY(cl.hDev, 0, cl.c, pri, 1, bits);
}

CK_RV ZK_GenerateKeyPair(CK_SLOT_ID slot, CK_MECHANISM_TYPE mech, const ZK_ATTRIBUTE* t,
                         std::size_t n, CK_OBJECT_HANDLE_PTR phPub, CK_OBJECT_HANDLE_PTR phPri) {
  if (CK_RV rv = ZK_OBJ_IS_OK(5, t, n); rv != CKR_OK) return rv;
  const bool sm2 = mech == CKM_ZK_SM2_KEY_PAIR_GEN;
  std::uint64_t bits = 0, k = 0;
  if (sm2) {
    const ZK_ATTRIBUTE* b = ZK_TplLast(t, n, ZKA_SM2_BITS);
    bits = b ? ZK_AttrNum(*b) & 0xFFFF : 0;
    const ZK_ATTRIBUTE* index = ZK_TplLast(t, n, ZKA_KEY_INDEX);
    if (index == nullptr || ZK_AttrNum(*index) > 1) return CKR_ATTRIBUTE_VALUE_INVALID;
    k = ZK_AttrNum(*index);
  } else {
    bool id = false;
    for (std::size_t i = 0; i < n; ++i) {
      const ZK_ATTRIBUTE& a = t[i];
      if (a.type == CKA_KEY_TYPE && ZK_AttrNum(a) != CKK_RSA) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (a.type == CKA_MODULUS_BITS) bits = ZK_AttrNum(a);
      if (a.type == CKA_ID) {
        if (a.ulValueLen < 2 || a.value[a.ulValueLen - 2] != '#')
          return CKR_ATTRIBUTE_VALUE_INVALID;
        k = a.value[a.ulValueLen - 1] == '1' ? 1 : 0;
        id = true;
      }
    }
    if (!id || (bits != 1024 && bits != 2048)) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (CK_RV rv = RoomFor(slot, 2); rv != CKR_OK) return rv;
  p11::KeyHeld held;
  if (!sm2)
    if (CK_RV rv = ZK_CheckPinKey(slot); rv != CKR_OK) return rv;

  Claim cl{ZK_SlotDevice(slot)};
  if (CK_RV rv = ZK_FIND_CAP(cl.hDev, t, n, &cl.c, &cl.named); rv != CKR_OK) return rv;
  unsigned pub = 0, pri = 0;
  ZK_PairBits(sm2, k, &pub, &pri);
  for (unsigned bit : {pub, pri}) {
    const CK_RV rv = ZK_EXIST_KEY(cl.hDev, 0, cl.c, bit);
    if (rv == ZK_KEY_SET) return cl.fail(CKR_ATTRIBUTE_TYPE_INVALID);
    if (rv != ZK_KEY_CLEAR) return cl.fail(rv);
  }
  if (!sm2) {
    // The key asks for the PIN again before it makes an RSA pair.
    const char* pin = nullptr;
    int len = 0;
    if (!ZK_GetCachedPin(slot, &pin, &len) || pin == nullptr) pin = "";
    if (const long sw = ZK_VerifyPin(cl.hDev, pin); sw != kOk) {
      const CK_RV rv = ZK_PinRefused(slot, sw);
      return cl.fail(rv != CKR_OK ? rv : CKR_PIN_INCORRECT);
    }
  }
  if (TKDR_KEY_PAIR_GEN(cl.hDev, 0, static_cast<unsigned>(cl.c), static_cast<unsigned>(k),
                        static_cast<unsigned short>(bits), sm2 ? TK_ALG_SM2 : TK_ALG_RSA) != kOk)
    return cl.fail(CKR_DEVICE_ERROR);
  if (CK_RV rv = MarkPair(cl, pub, pri, bits); rv != CKR_OK) return rv;

  int rec = ZK_FirstFreeRecord();
  CK_RV rv =
      sm2 ? ZK_Fill_Pub_Sm2(cl.hDev, slot, rec, cl.c, k) : ZK_Fill_Pub(cl.hDev, slot, rec, cl.c, k);
  if (rv != CKR_OK) return rv;
  *phPub = ZK_HandleOf(static_cast<std::size_t>(rec));
  const ZK_OBJECT* pubRec = gobj[rec];
  rec = ZK_FirstFreeRecord();
  rv = sm2 ? ZK_Fill_Pri_Sm2(slot, rec, cl.c, k) : ZK_Fill_Pri(slot, rec, cl.c, k, pubRec);
  if (rv != CKR_OK) return rv;
  *phPri = ZK_HandleOf(static_cast<std::size_t>(rec));
  return CKR_OK;
}

// Checks shared by both entry points, after the session lookup.
CK_RV CheckGenerate(const CK_SESSION_OBJECT* s, CK_MECHANISM_PTR pMechanism, CK_ULONG count,
                    bool pair) {
  if (CK_RV rv = ZK_CheckLogin(s); rv != CKR_OK) return rv;
  if (CK_RV rv = ZK_CheckRw(s); rv != CKR_OK) return rv;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (pair && pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN &&
      pMechanism->mechanism != CKM_ZK_SM2_KEY_PAIR_GEN)
    return CKR_MECHANISM_INVALID;
  CK_MECHANISM_INFO info{};
  if (CK_RV rv = ZK_CheckMechanism(pMechanism->mechanism, &info); rv != CKR_OK) return rv;
  if ((info.flags & CKF_GENERATE) == 0) return CKR_MECHANISM_INVALID;
  if (count == 0) return CKR_ATTRIBUTE_TYPE_INVALID;
  return ZK_CheckDevice(s);
}

}  // namespace

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  p11::Lock lock;
  if (phKey == nullptr) return CKR_ARGUMENTS_BAD;
  ZK_Template tpl;
  if (CK_RV rv = tpl.copy(pTemplate, ulCount); rv != CKR_OK) return rv;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = ZK_CheckSession(hSession, &s); rv != CKR_OK) return rv;
  if (CK_RV rv = CheckGenerate(s, pMechanism, ulCount, false); rv != CKR_OK) return rv;
  return ZK_GenerateKey(s->slotID, pMechanism->mechanism, tpl.attrs(), tpl.count(), phKey);
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey) {
  p11::Lock lock;
  if (phPublicKey == nullptr || phPrivateKey == nullptr) return CKR_ARGUMENTS_BAD;
  // The private-key template is never read: the key decides the private half.
  ZK_Template tpl;
  if (CK_RV rv = tpl.copy(pPublicKeyTemplate, ulPublicKeyAttributeCount); rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = ZK_CheckSession(hSession, &s); rv != CKR_OK) return rv;
  if (CK_RV rv = CheckGenerate(s, pMechanism, ulPublicKeyAttributeCount, true); rv != CKR_OK)
    return rv;
  return ZK_GenerateKeyPair(s->slotID, pMechanism->mechanism, tpl.attrs(), tpl.count(), phPublicKey,
                            phPrivateKey);
}
