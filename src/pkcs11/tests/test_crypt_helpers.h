// Test helpers of key generation and the ciphers: a logged-in read-write session on
// the software key, generation of secret keys and key pairs, attribute reads and the
// key's own state for checks made with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "p11_fixture.h"
#include "test_obj_helpers.h"

namespace zktest {

using Bytes = std::vector<unsigned char>;

class CryptTest : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    h_ = open_session();
    ASSERT_EQ(login(h_), CKR_OK);
  }

  // Template of a secret-key generation: key type, CKA_ID and key index.
  static Tpl SecretTpl(CK_KEY_TYPE type, const std::string& id, std::uint64_t index) {
    return Tpl{num(CKA_KEY_TYPE, type), text(CKA_ID, id), num(ZKA_KEY_INDEX, index)};
  }
  static Tpl RsaTpl(const std::string& id, CK_ULONG bits) {
    return Tpl{num(CKA_KEY_TYPE, CKK_RSA), text(CKA_ID, id), num(CKA_MODULUS_BITS, bits)};
  }
  static Tpl Sm2Tpl(const std::string& id, std::uint64_t index) {
    return Tpl{num(CKA_KEY_TYPE, ZKK_SM2), text(CKA_ID, id), num(ZKA_SM2_BITS, 256, 4),
               num(ZKA_KEY_INDEX, index)};
  }

  CK_RV GenKey(CK_MECHANISM_TYPE mech, const Tpl& t, CK_OBJECT_HANDLE* h) {
    CK_MECHANISM m{mech, nullptr, 0};
    return C_GenerateKey(h_, &m, t.data(), t.size(), h);
  }
  CK_RV GenPair(CK_MECHANISM_TYPE mech, const Tpl& t, CK_OBJECT_HANDLE* pub,
                CK_OBJECT_HANDLE* pri) {
    CK_MECHANISM m{mech, nullptr, 0};
    return C_GenerateKeyPair(h_, &m, t.data(), t.size(), nullptr, 0, pub, pri);
  }

  Bytes Attr(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (C_GetAttributeValue(h_, obj, &a, 1) != CKR_OK) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(C_GetAttributeValue(h_, obj, &a, 1), CKR_OK);
    return v;
  }
  std::uint64_t AttrNum(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    Bytes v = Attr(obj, type);
    std::uint64_t n = 0;
    std::memcpy(&n, v.data(), v.size() < 8 ? v.size() : 8);
    return n;
  }

  // Name stored in container c of the key's name area ("" when empty).
  std::string CapName(int c) {
    const auto& a = key_->dev.cap_area;
    const std::size_t base = static_cast<std::size_t>(ZK_CAP_BLOCK * c);
    const unsigned len = a[base + ZK_CAP_LEN_OFF] | (a[base + ZK_CAP_LEN_OFF + 1] << 8);
    if (len == 0xFFFF || len > ZK_NAME_MAX) return "";
    return std::string(a.begin() + base, a.begin() + base + len);
  }
  unsigned Presence(int c) {
    return ZK_PresenceRead(key_->dev.cap_area[ZK_CAP_BLOCK * c + ZK_CAP_PRESENCE_OFF]);
  }

  CK_SESSION_HANDLE h_ = 0;
};

}  // namespace zktest
