// Whether a key object may serve an operation: checked at the operation's init, from the
// object's record alone, before the key is asked anything.
#include "p11_objects.h"

CK_RV ZK_CheckKeyUse(const ZK_OBJECT* o, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType,
                     CK_ATTRIBUTE_TYPE usage) {
  const ZK_ATTRIBUTE* c = ZK_FindAttr(o, CKA_CLASS);
  const std::uint64_t have = c ? ZK_AttrNum(*c) & 0xFFFFFFFFu : ~std::uint64_t{0};
  if (have != CKO_PUBLIC_KEY && have != CKO_PRIVATE_KEY && have != CKO_SECRET_KEY)
    return CKR_KEY_TYPE_INCONSISTENT;  // a certificate or data object is no key
  // Secret keys loaded from the key carry no key type: the key itself refuses another cipher.
  const ZK_ATTRIBUTE* t = ZK_FindAttr(o, CKA_KEY_TYPE);
  const bool secret = cls == CKO_SECRET_KEY;
  if ((have == CKO_SECRET_KEY) != secret) return CKR_KEY_TYPE_INCONSISTENT;
  if (t ? (ZK_AttrNum(*t) & 0xFFFFFFFFu) != keyType : !secret) return CKR_KEY_TYPE_INCONSISTENT;
  if (have != cls) return CKR_KEY_FUNCTION_NOT_PERMITTED;  // the other half of the pair
  ZK_AttrValue v;
  if (ZK_AnswerOf(o, usage, &v) && v.len > 0 && v.data()[0] == CK_FALSE)
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}
