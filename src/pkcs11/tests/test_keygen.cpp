// Key generation on the software key: secret keys and RSA and SM2 key pairs, their
// records, the container naming and the checks made before the key is touched.
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "test_crypt_helpers.h"

namespace {

using zktest::Bytes;
using zktest::num;
using zktest::text;
using zktest::Tpl;

// The tests count on CryptTest to hand them h_ as an open, logged-in session: one of them calls
// C_Logout(h_) with no login before it and expects success. A key ID is a container name, "#" and
// a digit; "#1" goes with key index 1 and "#2" with key index 0.
class KeyGen : public zktest::CryptTest {};

// A template a generation must refuse before it names a container.
struct BadTemplate {
  // Printed when a check fails, because one test runs through all its cases in a single loop.
  const char* what;
  CK_MECHANISM_TYPE mech;
  Tpl t;
  CK_RV want;
};

TEST_F(KeyGen, SecretKeysOfEachMechanism) {
  const struct {
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE type;
    // The type number the software key holds for the position, which is not the CKK_ value:
    // CKK_AES is expected there as 5.
    unsigned driverType;
  } cases[] = {{CKM_DES_KEY_GEN, CKK_DES, 4},
               {CKM_DES3_KEY_GEN, CKK_DES3, 3},
               {CKM_AES_KEY_GEN, CKK_AES, 5},
               {CKM_ZK_SM1_KEY_GEN, ZKK_SM1, 2}};
  // Counts the cases to derive name and position: i = 0 makes "first#1" at container 0, index 1; i
  // = 1 "first#2" at container 0, index 0; i = 2 and 3 do the same for "second" in container 1.
  // Reordering the cases changes which type lands where.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mech);
    // Two keys per container name, at key indexes 1 and 0.
    const std::uint64_t k = i % 2 == 0 ? 1 : 0;
    const std::string name = i < 2 ? "first" : "second";
    Tpl t = SecretTpl(c.type, name + (k ? "#1" : "#2"), k);
    t.add(text(CKA_LABEL, "extra attributes are allowed"));
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(GenKey(c.mech, t, &h), CKR_OK);
    ASSERT_NE(h, CK_INVALID_HANDLE);
    const int container = i < 2 ? 0 : 1;
    EXPECT_EQ(CapName(container), name);
    EXPECT_EQ(key_->sym.pos[container][k].type, c.driverType);
    // The ID reads back as the bare container name: a key made with "first#1" reports "first", so
    // both keys of a container share one ID and only the key index tells them apart.
    EXPECT_EQ(Attr(h, CKA_ID), Bytes(name.begin(), name.end()));
    EXPECT_EQ(Attr(h, CKA_KEY_TYPE).size(), 8u);
    EXPECT_EQ(AttrNum(h, CKA_KEY_TYPE), c.type);
    EXPECT_EQ(AttrNum(h, CKA_CLASS), CKO_SECRET_KEY);
    EXPECT_EQ(AttrNum(h, ZKA_KEY_INDEX), k);
    ++i;
  }
}

TEST_F(KeyGen, BadSecretKeyTemplatesNameNoContainer) {
  // The exact code matters, since neighbouring faults answer differently: a key type given twice
  // is CKR_ATTRIBUTE_TYPE_INVALID, while a missing key type, here with the ID given twice, is
  // CKR_TEMPLATE_INCONSISTENT.
  const BadTemplate cases[] = {
      {"key type of another mechanism", CKM_AES_KEY_GEN, SecretTpl(CKK_DES, "n#1", 1),
       CKR_TEMPLATE_INCONSISTENT},
      {"key index 2", CKM_AES_KEY_GEN, SecretTpl(CKK_AES, "n#1", 2), CKR_ATTRIBUTE_VALUE_INVALID},
      {"no key index", CKM_AES_KEY_GEN, Tpl{num(CKA_KEY_TYPE, CKK_AES), text(CKA_ID, "n#1")},
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"key type twice", CKM_AES_KEY_GEN,
       SecretTpl(CKK_AES, "n#1", 1).add(num(CKA_KEY_TYPE, CKK_AES)), CKR_ATTRIBUTE_TYPE_INVALID},
      {"no key type", CKM_AES_KEY_GEN,
       Tpl{text(CKA_ID, "n#1"), text(CKA_ID, "n#1"), num(ZKA_KEY_INDEX, 1)},
       CKR_TEMPLATE_INCONSISTENT},
      {"ID without #", CKM_AES_KEY_GEN, SecretTpl(CKK_AES, "n1", 1), CKR_ATTRIBUTE_VALUE_INVALID},
      {"mechanism without generation", CKM_AES_ECB, SecretTpl(CKK_AES, "n#1", 1),
       CKR_MECHANISM_INVALID},
      {"pair mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, SecretTpl(CKK_RSA, "n#1", 1),
       CKR_TEMPLATE_INCONSISTENT},
      {"empty template", CKM_AES_KEY_GEN, Tpl{}, CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (const auto& c : cases) {
    // A marker that is not CK_INVALID_HANDLE, so that any write to the handle by a refused call
    // shows up.
    CK_OBJECT_HANDLE h = 0x77;
    EXPECT_EQ(GenKey(c.mech, c.t, &h), c.want) << c.what;
    EXPECT_EQ(h, 0x77u) << c.what;
    // All cases run on the same key with no reset between them, so a name left behind by one case
    // would also fail the cases after it.
    EXPECT_EQ(CapName(0), "") << c.what;
  }
  EXPECT_FALSE(key_->sym.pos[0][1].present());
}

TEST_F(KeyGen, OccupiedPositionAndSessionRules) {
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(GenKey(CKM_AES_KEY_GEN, SecretTpl(CKK_AES, "box#1", 1), &h), CKR_OK);
  // A copy of the key bytes, not a reference: a second generation that overwrote the position
  // would differ from it.
  const auto before = key_->sym.pos[0][1].bytes;
  EXPECT_EQ(GenKey(CKM_AES_KEY_GEN, SecretTpl(CKK_AES, "box#1", 1), &h),
            CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(key_->sym.pos[0][1].bytes, before);
  EXPECT_EQ(CapName(0), "box") << "a name in use stays";

  CK_MECHANISM m{CKM_AES_KEY_GEN, nullptr, 0};
  // Index 0 of "box" is still free, so the refusals below come from the null handle pointer, the
  // missing login or the read-only session, and not from an occupied position.
  Tpl t = SecretTpl(CKK_AES, "box#2", 0);
  EXPECT_EQ(C_GenerateKey(h_, &m, t.data(), t.size(), nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_Logout(h_), CKR_OK);
  EXPECT_EQ(C_GenerateKey(h_, &m, t.data(), t.size(), &h), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(C_CloseSession(h_), CKR_OK);
  // A slot holds one session, so the old one is closed first. The new one is logged in before the
  // call, which leaves read-only as the only reason to refuse.
  h_ = open_session(CKF_SERIAL_SESSION);
  ASSERT_EQ(login(h_), CKR_OK);
  EXPECT_EQ(C_GenerateKey(h_, &m, t.data(), t.size(), &h), CKR_SESSION_READ_ONLY);
  EXPECT_FALSE(key_->sym.pos[0][0].present());
}

TEST_F(KeyGen, NoFreeRecordLeavesTheKeyAlone) {
  // Load the slot first, then take every record for another slot.
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(ZK_EnsureLoaded(0), CKR_OK);
  for (int i = 0; i < static_cast<int>(ZK_OBJ_COUNT); ++i) {
    // Records already in use are skipped, so whatever the load entered for slot 0 stays intact.
    if (!ZK_RecordInUse(gobj[i])) ZK_TakeRecord(i, 3, 0, 0);
  }
  EXPECT_EQ(GenKey(CKM_AES_KEY_GEN, SecretTpl(CKK_AES, "full#1", 1), &h), CKR_DEVICE_MEMORY);
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  EXPECT_EQ(GenPair(CKM_ZK_SM2_KEY_PAIR_GEN, Sm2Tpl("full#1", 1), &pub, &pri), CKR_DEVICE_MEMORY);
  EXPECT_EQ(CapName(0), "");
  EXPECT_FALSE(key_->sym.pos[0][1].present());
  EXPECT_FALSE(key_->pairs.pos[0][1].sm2);
}

TEST_F(KeyGen, HandleOfAGenerationBeforeTheFirstLoadStaysValid) {
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(GenKey(CKM_DES3_KEY_GEN, SecretTpl(CKK_DES3, "early#2", 0), &h), CKR_OK);
  // A search loads the slot's objects.
  Tpl all{num(CKA_CLASS, CKO_SECRET_KEY)};
  ASSERT_EQ(C_FindObjectsInit(h_, all.data(), all.size()), CKR_OK);
  CK_OBJECT_HANDLE found[8];
  CK_ULONG n = 0;
  ASSERT_EQ(C_FindObjects(h_, found, 8, &n), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(h_), CKR_OK);
  // The load must recognise the generated key as already recorded. A second record for it would
  // make n 2, and the array has room to show that.
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(found[0], h);
  EXPECT_EQ(AttrNum(h, CKA_KEY_TYPE), CKK_DES3);
}

// Key pairs ---------------------------------------------------------------------

Bytes Modulus(EVP_PKEY* k) {
  // Starting from null makes OpenSSL allocate the number, which is why it is freed below.
  BIGNUM* n = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  // BN_num_bytes counts no leading zero bytes; a 1024-bit modulus has its top bit set and gives
  // 128 bytes, most significant first.
  Bytes v(BN_num_bytes(n));
  BN_bn2bin(n, v.data());
  BN_free(n);
  return v;
}

TEST_F(KeyGen, RsaPairRecordsAndPresenceBits) {
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  ASSERT_EQ(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTpl("bank#2", 1024), &pub, &pri), CKR_OK);
  EXPECT_EQ(CapName(0), "bank");
  // "#2" selects key index 0, hence the bits ending in 0.
  EXPECT_EQ(Presence(0), ZK_BIT_RSA_PUB0 | ZK_BIT_RSA_PRI0);
  const auto& area = key_->dev.cap_area;
  for (unsigned bit : {ZK_BIT_RSA_PUB0, ZK_BIT_RSA_PRI0}) {
    const int off = ZK_CapWordOff(0, bit);
    // Each presence bit has a two-byte word holding the key size, low byte first: 1024 is 0x0400,
    // stored as 00 04.
    EXPECT_EQ(area[off] | (area[off + 1] << 8), 1024) << bit;
  }
  EVP_PKEY* onKey = key_->pairs.pos[0][0].rsa.get();
  ASSERT_NE(onKey, nullptr);
  EXPECT_EQ(Attr(pub, CKA_MODULUS), Modulus(onKey));
  EXPECT_EQ(AttrNum(pub, CKA_CLASS), CKO_PUBLIC_KEY);
  EXPECT_EQ(AttrNum(pri, CKA_CLASS), CKO_PRIVATE_KEY);
  EXPECT_EQ(AttrNum(pri, CKA_KEY_TYPE), CKK_RSA);
  EXPECT_EQ(Attr(pri, CKA_MODULUS), Modulus(onKey));
  EXPECT_EQ(Attr(pri, CKA_PUBLIC_EXPONENT), Attr(pub, CKA_PUBLIC_EXPONENT));
  // Only the encoded value of num is used here; its attribute type 0 plays no part.
  EXPECT_EQ(Attr(pub, CKA_MODULUS_BITS), num(0, 1024).v);

  // The other key index of the same container.
  ASSERT_EQ(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTpl("bank#1", 2048), &pub, &pri), CKR_OK);
  // Two bits for each of the two pairs: the second generation adds its own and keeps those of
  // "bank#2".
  EXPECT_EQ(Presence(0), 0x0Fu);
  EXPECT_EQ(Attr(pub, CKA_MODULUS).size(), 256u);
  // The size differs from the 2048-bit pair in place, yet an occupied position is refused whatever
  // size is asked for.
  EXPECT_EQ(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTpl("bank#1", 1024), &pub, &pri),
            CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_F(KeyGen, RsaPairNeedsTheCachedPinToPass) {
  // The PIN changes on the key behind the module's back.
  key_->dev.set_initial_pin("87654321");
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  EXPECT_EQ(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTpl("pin#2", 1024), &pub, &pri),
            CKR_PIN_INCORRECT);
  EXPECT_FALSE(key_->pairs.pos[0][0].rsa);
  EXPECT_EQ(CapName(0), "") << "the name written for the failed generation is erased";
  // One try for the refused PIN; the login ends, and the old PIN is not sent again.
  EXPECT_EQ(key_->dev.tries, 5);
  EXPECT_EQ(state(h_), CKS_RW_PUBLIC_SESSION);
  // Refused for the missing login before any PIN goes out, so the count checked next is still 5.
  EXPECT_EQ(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTpl("pin#2", 1024), &pub, &pri),
            CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(key_->dev.tries, 5);
  ASSERT_EQ(login(h_, "87654321"), CKR_OK);
  EXPECT_EQ(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTpl("pin#2", 1024), &pub, &pri), CKR_OK);
}

TEST_F(KeyGen, BadPairTemplates) {
  // A missing key index answers CKR_ATTRIBUTE_VALUE_INVALID for an SM2 pair, unlike the
  // CKR_ATTRIBUTE_TYPE_INVALID of secret keys. 1536 bits is refused although it lies between the
  // accepted 1024 and 2048.
  const BadTemplate cases[] = {
      {"RSA 1536 bits", CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTpl("p#1", 1536),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA ID without #", CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTpl("p11", 1024),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA key type SM2 with RSA counts", CKM_RSA_PKCS_KEY_PAIR_GEN,
       Tpl{num(CKA_KEY_TYPE, ZKK_SM2), text(CKA_ID, "p#1"), num(ZKA_SM2_BITS, 256, 4)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA missing bits", CKM_RSA_PKCS_KEY_PAIR_GEN,
       Tpl{num(CKA_KEY_TYPE, CKK_RSA), text(CKA_ID, "p#1")}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"SM2 without key index", CKM_ZK_SM2_KEY_PAIR_GEN,
       Tpl{num(CKA_KEY_TYPE, ZKK_SM2), text(CKA_ID, "p#1"), num(ZKA_SM2_BITS, 256, 4)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"SM2 key index 2", CKM_ZK_SM2_KEY_PAIR_GEN, Sm2Tpl("p#1", 2), CKR_ATTRIBUTE_VALUE_INVALID},
      {"EC mechanism", CKM_EC_KEY_PAIR_GEN, Sm2Tpl("p#1", 1), CKR_MECHANISM_INVALID},
      {"empty template", CKM_RSA_PKCS_KEY_PAIR_GEN, Tpl{}, CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (const auto& c : cases) {
    CK_OBJECT_HANDLE pub = 0x77, pri = 0x77;
    EXPECT_EQ(GenPair(c.mech, c.t, &pub, &pri), c.want) << c.what;
    EXPECT_EQ(pub, 0x77u) << c.what;
    EXPECT_EQ(CapName(0), "") << c.what;
  }
}

TEST_F(KeyGen, Sm2PairAndAnOccupiedPosition) {
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  ASSERT_EQ(GenPair(CKM_ZK_SM2_KEY_PAIR_GEN, Sm2Tpl("gm#1", 1), &pub, &pri), CKR_OK);
  EXPECT_EQ(Presence(0), ZK_BIT_SM2_PUB1 | ZK_BIT_SM2_PRI1);
  unsigned char x[32], y[32];
  // Asserted rather than expected, because x and y hold nothing usable unless the point was read.
  ASSERT_TRUE(keysim::pk::sm2_point(key_->pairs.pos[0][1].sm2.get(), x, y));
  EXPECT_EQ(Attr(pub, ZKA_SM2_X), Bytes(x, x + 32));
  EXPECT_EQ(Attr(pub, ZKA_SM2_Y), Bytes(y, y + 32));
  EXPECT_EQ(AttrNum(pri, CKA_KEY_TYPE), ZKK_SM2);

  // Taken after the first pair is made and read back, so the comparison covers the refused call
  // alone.
  const std::size_t frames = frames_sent();
  EVP_PKEY* first = key_->pairs.pos[0][1].sm2.get();
  EXPECT_EQ(GenPair(CKM_ZK_SM2_KEY_PAIR_GEN, Sm2Tpl("gm#1", 1), &pub, &pri),
            CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(key_->pairs.pos[0][1].sm2.get(), first) << "no generation on the key";
  EXPECT_GT(frames_sent(), frames);  // the presence area was read
}

}  // namespace
