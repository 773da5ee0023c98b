// Attribute values as clients read them. The records keep the widths they were filled with
// (8-byte booleans, a 2-byte CKA_MODULUS_BITS); answers and search matches use the
// standard's types, and a key's usage attributes that its record lacks follow from what
// the module does with a key of that class.
#include <cstring>

#include "p11_objects.h"

namespace {

bool is_bool_type(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_WRAP_WITH_TRUSTED:
    case CKA_ALWAYS_AUTHENTICATE:
      return true;
    default:
      return false;
  }
}

struct Usage {
  CK_ATTRIBUTE_TYPE type;
  CK_BBOOL value;
};

// Private keys sign and decrypt on the key and never leave it; unwrapping is not offered
// and a login covers every use. Public keys verify and encrypt.
constexpr Usage kPrivateUsage[] = {
    {CKA_SIGN, CK_TRUE},      {CKA_DECRYPT, CK_TRUE},      {CKA_UNWRAP, CK_FALSE},
    {CKA_SENSITIVE, CK_TRUE}, {CKA_EXTRACTABLE, CK_FALSE}, {CKA_ALWAYS_AUTHENTICATE, CK_FALSE},
};
constexpr Usage kPublicUsage[] = {{CKA_VERIFY, CK_TRUE}, {CKA_ENCRYPT, CK_TRUE}};

bool usage_of(const ZK_OBJECT* o, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value) {
  const ZK_ATTRIBUTE* cls = ZK_FindAttr(o, CKA_CLASS);
  if (!cls) return false;
  const std::uint64_t c = ZK_AttrNum(*cls) & 0xFFFFFFFFu;
  auto look = [&](const auto& table) {
    for (const Usage& u : table)
      if (u.type == type) {
        *value = u.value;
        return true;
      }
    return false;
  };
  if (c == CKO_PRIVATE_KEY) return look(kPrivateUsage);
  if (c == CKO_PUBLIC_KEY) return look(kPublicUsage);
  return false;
}

}  // namespace

void ZK_AnswerOfAttr(const ZK_ATTRIBUTE& a, ZK_AttrValue* out) {
  out->ext = nullptr;
  if (is_bool_type(a.type)) {
    out->own[0] = ZK_AttrNum(a) != 0 ? CK_TRUE : CK_FALSE;
    out->len = sizeof(CK_BBOOL);
  } else if (a.type == CKA_MODULUS_BITS) {
    const CK_ULONG bits = ZK_AttrNum(a);
    std::memcpy(out->own, &bits, sizeof(bits));
    out->len = sizeof(CK_ULONG);
  } else {
    out->ext = a.value;
    out->len = a.ulValueLen;
  }
}

bool ZK_AnswerOf(const ZK_OBJECT* o, CK_ATTRIBUTE_TYPE type, ZK_AttrValue* out) {
  if (const ZK_ATTRIBUTE* a = ZK_FindAttr(o, type)) {
    ZK_AnswerOfAttr(*a, out);
    return true;
  }
  CK_BBOOL v = CK_FALSE;
  if (!usage_of(o, type, &v)) return false;
  out->ext = nullptr;
  out->own[0] = v;
  out->len = sizeof(CK_BBOOL);
  return true;
}
