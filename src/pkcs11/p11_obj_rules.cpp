// Template rules of the object kinds: counts of required attribute types.
#include <initializer_list>

#include "p11_objects.h"

namespace {

// The decisive key type (the last CKA_KEY_TYPE); every one must be RSA or SM2.
// CKR_OK with *type (absent: *present false), or CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV key_type(const ZK_ATTRIBUTE* t, std::size_t n, std::uint64_t* type, bool* present) {
  *present = false;
  // The loop runs to the end so that a bad type after a good one is still refused. RSA followed by
  // SM2 yields SM2.
  for (std::size_t i = 0; i < n; ++i) {
    if (t[i].type != CKA_KEY_TYPE) continue;
    std::uint64_t v = ZK_AttrNum(t[i]);
    if (v != CKK_RSA && v != ZKK_SM2) return CKR_ATTRIBUTE_VALUE_INVALID;
    *type = v;
    *present = true;
  }
  return CKR_OK;
}

// Equality is strict both ways: too many hits, as from a repeated attribute, fail like too few.
CK_RV expect(std::size_t got, std::size_t want) {
  return got == want ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID;
}

}  // namespace

CK_RV ZK_OBJ_IS_OK(int kind, const ZK_ATTRIBUTE* t, std::size_t n) {
  std::uint64_t type = 0;
  bool present = false;
  switch (kind) {
    case 1:
      if (n == 0) return CKR_ATTRIBUTE_TYPE_INVALID;
      return expect(
          ZK_TplCount(t, n,
                      {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_VALUE, CKA_CERTIFICATE_TYPE, CKA_ID}),
          6);
    case 2:
      if (n == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (key_type(t, n, &type, &present) != CKR_OK || !present) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (type == ZKK_SM2)
        return expect(
            ZK_TplCount(t, n,
                        {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_ID, ZKA_SM2_X,
                         ZKA_SM2_Y, ZKA_SM2_BITS, ZKA_KEY_INDEX, ZKA_SM2_KIND}),
            10);
      return expect(ZK_TplCount(t, n,
                                {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_ID,
                                 CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT}),
                    8);
    case 3:
      if (n == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (key_type(t, n, &type, &present) != CKR_OK || !present) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (type == ZKK_SM2) {
        if (n != 9) return CKR_ATTRIBUTE_TYPE_INVALID;
        return expect(ZK_TplCount(t, n,
                                  {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_ID,
                                   ZKA_SM2_D, ZKA_SM2_BITS, ZKA_KEY_INDEX, ZKA_SM2_KIND}),
                      9);
      }
      // CKA_MODULUS_BITS may be left out: the modulus gives the length then.
      return expect(
          ZK_TplCount(t, n,
                      {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_ID, CKA_MODULUS,
                       CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                       CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}),
          ZK_TplFirst(t, n, CKA_MODULUS_BITS) ? 14 : 13);
    case 4: {
      if (n == 0 || !ZK_TplFirst(t, n, CKA_KEY_TYPE)) return CKR_ATTRIBUTE_TYPE_INVALID;
      bool aes = false;
      for (std::size_t i = 0; i < n; ++i)
        if (t[i].type == CKA_KEY_TYPE && ZK_AttrNum(t[i]) == CKK_AES) aes = true;
      if (aes)
        return expect(ZK_TplCount(t, n,
                                  {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_VALUE, CKA_KEY_TYPE,
                                   CKA_ID, CKA_VALUE_LEN, ZKA_KEY_INDEX}),
                      8);
      return expect(ZK_TplCount(t, n,
                                {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_VALUE, CKA_KEY_TYPE, CKA_ID,
                                 ZKA_KEY_INDEX}),
                    7);
    }
    case 5:
      if (n == 0) return CKR_ATTRIBUTE_TYPE_INVALID;
      if (key_type(t, n, &type, &present) != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
      if (present && type == ZKK_SM2)
        return expect(ZK_TplCount(t, n, {CKA_KEY_TYPE, CKA_ID, ZKA_SM2_BITS}), 3);
      return expect(ZK_TplCount(t, n, {CKA_KEY_TYPE, CKA_ID, CKA_MODULUS_BITS}), 3);
    default:
      return CKR_FUNCTION_FAILED;
  }
}
