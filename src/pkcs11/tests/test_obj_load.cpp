// Loading a key's objects through the first search of a slot.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <functional>

#include "test_obj_helpers.h"

namespace {

using zktest::Tpl;
using Bytes = std::vector<std::uint8_t>;

class ObjLoad : public zktest::ObjTest {
 protected:
  // Container 0 "abc": a certificate at key index 1, an RSA-2048 pair at key index 0, an
  // SM2 pair and an AES key at key index 1.
  void provision() {
    name_container(0, "abc");
    cert_ = zktest::make_cert("rsa1024", "load test", 77);
    key_->dev.cert[0][1] = cert_.der;
    key_->pairs.at(0, 0)->rsa = rsa_with_exponent_3();
    key_->pairs.at(0, 1)->sm2 = keysim::pk::sm2_generate();
    key_->sym.at(0, 1)->type = 5;
  }
  zktest::Cert cert_;

  // An RSA-2048 key whose exponent is not 65537, so that the exponent shown is the key's.
  static keysim::Pkey rsa_with_exponent_3() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 3);
    EVP_PKEY* k = nullptr;
    if (EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1)
      EVP_PKEY_keygen(ctx, &k);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return keysim::Pkey(k);
  }
};

TEST_F(ObjLoad, ContainerInTableOrderWithItsAttributes) {
  provision();
  CK_SESSION_HANDLE h = session();
  auto all = find(h);
  ASSERT_EQ(all.size(), 6u);
  struct Want {
    CK_OBJECT_CLASS cls;
    const char* id;
  };
  const Want want[] = {{CKO_CERTIFICATE, "abc#1"}, {CKO_PUBLIC_KEY, "abc#2"},
                       {CKO_PRIVATE_KEY, "abc#2"}, {CKO_PUBLIC_KEY, "abc#1"},
                       {CKO_PRIVATE_KEY, "abc#1"}, {CKO_SECRET_KEY, "abc"}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i], ZK_HandleOf(i));
    EXPECT_EQ(number(attr(h, all[i], CKA_CLASS)), want[i].cls);
    EXPECT_EQ(str(attr(h, all[i], CKA_ID)), want[i].id);
  }

  // The certificate and its names.
  EXPECT_EQ(attr(h, all[0], CKA_VALUE), cert_.der);
  EXPECT_EQ(attr(h, all[0], CKA_SUBJECT), cert_.subject);
  EXPECT_EQ(attr(h, all[0], CKA_ISSUER), cert_.issuer);
  EXPECT_EQ(attr(h, all[0], CKA_SERIAL_NUMBER), (Bytes{0x02, 0x01, 77}));
  EXPECT_EQ(str(attr(h, all[0], CKA_LABEL)), "abc");

  // RSA-2048: the bit length as a CK_ULONG, 256-byte modulus, the key's own exponent at
  // that width.
  const EVP_PKEY* rsa = key_->pairs.at(0, 0)->rsa.get();
  EXPECT_EQ(attr(h, all[1], CKA_MODULUS_BITS), zktest::num(0, 2048).v);
  EXPECT_EQ(attr(h, all[1], CKA_MODULUS), keysim::pk::bn_param(rsa, "n", 256));
  Bytes e = attr(h, all[1], CKA_PUBLIC_EXPONENT);
  ASSERT_EQ(e.size(), 256u);
  EXPECT_EQ(e, keysim::pk::bn_param(rsa, "e", 256));
  EXPECT_EQ(e.back(), 3);
  EXPECT_EQ(attr(h, all[1], CKA_ENCRYPT), (Bytes{1}));

  // SM2: the point, the bit length word, the curve; the private half has no label.
  std::uint8_t x[32], y[32];
  ASSERT_TRUE(keysim::pk::sm2_point(key_->pairs.at(0, 1)->sm2.get(), x, y));
  EXPECT_EQ(attr(h, all[3], ZKA_SM2_X), Bytes(x, x + 32));
  EXPECT_EQ(attr(h, all[3], ZKA_SM2_Y), Bytes(y, y + 32));
  EXPECT_EQ(attr(h, all[3], ZKA_SM2_BITS), (Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(str(attr(h, all[3], ZKA_SM2_CURVE)), "ChinaSM2Curve");
  CK_RV rv = CKR_OK;
  attr(h, all[4], CKA_LABEL, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(number(attr(h, all[4], CKA_KEY_TYPE)), ZKK_SM2);

  EXPECT_EQ(number(attr(h, all[5], ZKA_KEY_INDEX)), 1u);

  // RSA private key: 8 + 1 + 3 + 5 + 8 + 8 + 8 bytes over its seven attributes, then the
  // modulus and the exponent of its pair (256 each).
  CK_ULONG size = 0;
  ASSERT_EQ(C_GetObjectSize(h, all[2], &size), CKR_OK);
  EXPECT_EQ(size, 553u);
}

// Clients read booleans as one CK_BBOOL and CKA_MODULUS_BITS as a CK_ULONG, although the
// records keep 8 and 2 bytes; the private RSA key answers its pair's public numbers.
TEST_F(ObjLoad, AnswersHaveTheStandardTypes) {
  provision();
  CK_SESSION_HANDLE h = session();
  auto all = find(h);
  ASSERT_EQ(all.size(), 6u);
  const Bytes yes{CK_TRUE}, no{CK_FALSE};
  struct Case {
    std::size_t object;
    CK_ATTRIBUTE_TYPE type;
    Bytes want;
  };
  const Case cases[] = {
      {0, CKA_PRIVATE, no},     {0, CKA_TOKEN, yes},   {1, CKA_PRIVATE, no},
      {1, CKA_MODIFIABLE, yes}, {2, CKA_PRIVATE, yes}, {2, CKA_TOKEN, yes},
      {3, CKA_PRIVATE, no},     {4, CKA_PRIVATE, yes}, {5, CKA_PRIVATE, no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "object " << c.object << " type " << c.type);
    EXPECT_EQ(attr(h, all[c.object], c.type), c.want);
  }
  // A one-byte buffer, as a client that knows the type gives it.
  CK_BBOOL priv = CK_FALSE;
  CK_ATTRIBUTE one{CKA_PRIVATE, &priv, sizeof(priv)};
  ASSERT_EQ(C_GetAttributeValue(h, all[2], &one, 1), CKR_OK);
  EXPECT_EQ(one.ulValueLen, 1u);
  EXPECT_EQ(priv, CK_TRUE);
  CK_ULONG bits = 0;
  CK_ATTRIBUTE modBits{CKA_MODULUS_BITS, &bits, sizeof(bits)};
  ASSERT_EQ(C_GetAttributeValue(h, all[1], &modBits, 1), CKR_OK);
  EXPECT_EQ(bits, 2048u);

  for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(attr(h, all[2], type), attr(h, all[1], type));
  }
  CK_RV rv = CKR_OK;
  attr(h, all[4], CKA_MODULUS, &rv);  // the SM2 private half has no RSA numbers
  EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
}

// The usage attributes a client reads to choose a key, with what the key does.
TEST_F(ObjLoad, UsageAttributesOfEachKind) {
  provision();
  CK_SESSION_HANDLE h = session();
  auto all = find(h);
  ASSERT_EQ(all.size(), 6u);
  const std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_BBOOL>> priv = {
      {CKA_SIGN, CK_TRUE},      {CKA_DECRYPT, CK_TRUE},      {CKA_UNWRAP, CK_FALSE},
      {CKA_SENSITIVE, CK_TRUE}, {CKA_EXTRACTABLE, CK_FALSE}, {CKA_ALWAYS_AUTHENTICATE, CK_FALSE},
  };
  const std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_BBOOL>> pub = {{CKA_VERIFY, CK_TRUE},
                                                                   {CKA_ENCRYPT, CK_TRUE}};
  // In one call, as clients read them.
  auto read_all = [&](CK_OBJECT_HANDLE o, const auto& want) {
    std::vector<CK_BBOOL> got(want.size(), 0x55);
    std::vector<CK_ATTRIBUTE> t;
    for (std::size_t i = 0; i < want.size(); ++i) t.push_back({want[i].first, &got[i], 1});
    EXPECT_EQ(C_GetAttributeValue(h, o, t.data(), t.size()), CKR_OK);
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(t[i].ulValueLen, 1u) << want[i].first;
      EXPECT_EQ(got[i], want[i].second) << want[i].first;
    }
  };
  for (std::size_t o : {2u, 4u}) {
    SCOPED_TRACE(o);
    read_all(all[o], priv);
  }
  for (std::size_t o : {1u, 3u}) {
    SCOPED_TRACE(o);
    read_all(all[o], pub);
  }
  // Each kind answers only its own.
  const std::pair<std::size_t, CK_ATTRIBUTE_TYPE> lacking[] = {{0, CKA_SIGN},   {0, CKA_VERIFY},
                                                               {1, CKA_SIGN},   {1, CKA_SENSITIVE},
                                                               {2, CKA_VERIFY}, {5, CKA_SIGN}};
  for (const auto& [o, type] : lacking) {
    CK_RV rv = CKR_OK;
    attr(h, all[o], type, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID) << o << " " << type;
  }
}

// A search compares with what a client reads, derived usage attributes included.
TEST_F(ObjLoad, SearchByTheAnsweredValues) {
  provision();
  CK_SESSION_HANDLE h = session();
  using zktest::num;
  const std::vector<CK_OBJECT_HANDLE> privates{ZK_HandleOf(2), ZK_HandleOf(4)};
  EXPECT_EQ(find(h, {num(CKA_PRIVATE, CK_TRUE, 1)}), privates);
  EXPECT_EQ(find(h, {num(CKA_PRIVATE, CK_TRUE, 8)}), privates);
  EXPECT_EQ(find(h, {num(CKA_SIGN, CK_TRUE, 1)}), privates);
  EXPECT_TRUE(find(h, {num(CKA_SIGN, CK_FALSE, 1)}).empty());
  EXPECT_EQ(find(h, {num(CKA_CLASS, CKO_PUBLIC_KEY), num(CKA_VERIFY, CK_TRUE, 1)}).size(), 2u);
  EXPECT_EQ(find(h, {num(CKA_MODULUS_BITS, 2048)}), std::vector<CK_OBJECT_HANDLE>{ZK_HandleOf(1)});
  EXPECT_TRUE(find(h, {num(CKA_MODULUS_BITS, 1024)}).empty());
}

// What a damaged or unusual key holds does not stop the load of the rest.
TEST_F(ObjLoad, DamagedContentsAreSkipped) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::size_t objects;
  };
  const Case cases[] = {
      {"both containers empty", [] {}, 0},
      {"name length 0 in container 0, container 1 named",
       [this] {
         set_len(0, 0);
         name_container(1, "one");
         key_->sym.at(0, 0)->type = 5;
         key_->sym.at(1, 0)->type = 5;
       },
       1},
      {"name length beyond any name",
       [this] {
         set_len(0, 0x0200);
         key_->sym.at(0, 0)->type = 5;
       },
       0},
      {"an undecodable certificate beside a good one",
       [this] {
         name_container(0, "abc");
         key_->dev.cert[0][0] = Bytes(600, 0x30);
         key_->dev.cert[0][1] = zktest::make_cert("rsa1024", "good", 1).der;
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    swap_key();
    C_Finalize(nullptr);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    c.setup();
    CK_SESSION_HANDLE h = session();
    EXPECT_EQ(find(h).size(), c.objects);
  }
}

TEST_F(ObjLoad, PrivateObjectsNeedTheUser) {
  provision();
  CK_SESSION_HANDLE h = session(false);
  auto seen = find(h);
  ASSERT_EQ(seen.size(), 4u);  // certificate, two public keys, secret key
  for (auto o : seen) EXPECT_NE(number(attr(h, o, CKA_CLASS)), CKO_PRIVATE_KEY);
  // A public key is read without a login; a private key is not.
  EXPECT_EQ(attr(h, seen[1], CKA_MODULUS).size(), 256u);
  CK_RV rv = CKR_OK;
  attr(h, ZK_HandleOf(2), CKA_ID, &rv);
  EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
  CK_ULONG size = 0;
  EXPECT_EQ(C_GetObjectSize(h, ZK_HandleOf(2), &size), CKR_USER_NOT_LOGGED_IN);
  Tpl priv = {zktest::num(CKA_CLASS, CKO_PRIVATE_KEY)};
  EXPECT_EQ(C_FindObjectsInit(h, priv.data(), priv.size()), CKR_USER_NOT_LOGGED_IN);

  ASSERT_EQ(login(h), CKR_OK);
  EXPECT_EQ(find(h).size(), 6u);
  EXPECT_EQ(find(h, priv).size(), 2u);
}

TEST_F(ObjLoad, SearchGoesOnWhereItStopped) {
  provision();
  CK_SESSION_HANDLE h = session();
  Tpl pub = {zktest::num(CKA_CLASS, CKO_PUBLIC_KEY)};
  EXPECT_EQ(find(h, pub).size(), 2u);
  ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE out[4];
  CK_ULONG n = 0;
  for (CK_ULONG want : {4u, 2u, 0u}) {
    ASSERT_EQ(C_FindObjects(h, out, 4, &n), CKR_OK);
    EXPECT_EQ(n, want);
  }
  ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
  EXPECT_EQ(C_FindObjects(h, out, 4, &n), CKR_OPERATION_NOT_INITIALIZED);

  EXPECT_TRUE(find(h, {zktest::num(CKA_CLASS, CKO_DATA)}).empty());
  EXPECT_EQ(find(h, {zktest::text(CKA_ID, "abc#1")}).size(), 3u);
  EXPECT_TRUE(find(h, {zktest::text(CKA_ID, "abc#")}).empty());  // lengths must agree
  std::vector<CK_ATTRIBUTE> tooMany(ZK_OBJ_ATTRS + 1, CK_ATTRIBUTE{CKA_TOKEN, nullptr, 0});
  EXPECT_EQ(C_FindObjectsInit(h, tooMany.data(), tooMany.size()), CKR_TEMPLATE_INCONSISTENT);
}

// A second key in another slot keeps its records when the first slot loads again.
TEST_F(ObjLoad, ReloadReplacesOnlyItsSlot) {
  provision();
  CK_SESSION_HANDLE h = session();
  ASSERT_EQ(find(h).size(), 6u);
  // Records of slot 1, as another key's load would leave them.
  ZK_Fill_Sym(1, ZK_FirstFreeRecord(), 0, 0);
  Flags_Slot[0] = 0;
  ASSERT_EQ(find(h).size(), 6u);
  int other = 0;
  for (auto* o : gobj) other += o->slot == 1;
  EXPECT_EQ(other, 1);
}

// Another key in the slot: the old key's objects and handles are gone.
TEST_F(ObjLoad, AnotherKeyDropsTheOldObjects) {
  provision();
  CK_SESSION_HANDLE h = session();
  auto old = find(h);
  ASSERT_EQ(old.size(), 6u);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  swap_key();
  h = session();
  EXPECT_TRUE(find(h).empty());
  CK_RV rv = CKR_OK;
  attr(h, old[0], CKA_CLASS, &rv);
  EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
}

}  // namespace
