// Creating and destroying objects on the in-process key, with the name area and the key's
// own contents checked after each step.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>

#include "test_obj_helpers.h"
#include "tk_device.h"

namespace {

using zktest::bytes;
using zktest::num;
using zktest::raw;
using zktest::text;
using zktest::Tpl;
using Bytes = std::vector<std::uint8_t>;

// Six attributes, a count that RefusedCreationsLeaveNoTrace builds on. The digit that ends the ID
// chooses the place on the key: "abc#2" goes to key index 0 of the container named "abc", "abc#1"
// to key index 1.
Tpl cert_tpl(const Bytes& der, const std::string& id) {
  return {num(CKA_CLASS, CKO_CERTIFICATE),
          num(CKA_TOKEN, 1, 1),
          num(CKA_PRIVATE, 0, 1),
          raw(CKA_VALUE, der),
          num(CKA_CERTIFICATE_TYPE, CKC_X_509),
          text(CKA_ID, id)};
}

// Modulus and exponent are both padded to the modulus length: a 1024-bit key gives m = 128, two
// numbers of 128 bytes and a CKA_MODULUS_BITS of 1024. Tests that need other widths replace these
// attributes afterwards.
Tpl rsa_pub_tpl(const EVP_PKEY* k, const std::string& id) {
  const std::size_t m = keysim::pk::rsa_len(k);
  return {num(CKA_CLASS, CKO_PUBLIC_KEY),
          num(CKA_TOKEN, 1, 1),
          num(CKA_PRIVATE, 0, 1),
          num(CKA_KEY_TYPE, CKK_RSA),
          text(CKA_ID, id),
          raw(CKA_MODULUS, keysim::pk::bn_param(k, "n", m)),
          num(CKA_MODULUS_BITS, m * 8),
          raw(CKA_PUBLIC_EXPONENT, keysim::pk::bn_param(k, "e", m))};
}

// The private exponent has the width of the modulus, the five CRT numbers half of it: 128 and 64
// bytes for a 1024-bit key.
Tpl rsa_pri_tpl(const EVP_PKEY* k, const std::string& id) {
  const std::size_t m = keysim::pk::rsa_len(k);
  auto bn = [k](const char* name, std::size_t w) { return keysim::pk::bn_param(k, name, w); };
  return {num(CKA_CLASS, CKO_PRIVATE_KEY),
          num(CKA_TOKEN, 1, 1),
          num(CKA_PRIVATE, 1, 1),
          num(CKA_KEY_TYPE, CKK_RSA),
          text(CKA_ID, id),
          raw(CKA_MODULUS, bn("n", m)),
          num(CKA_MODULUS_BITS, m * 8),
          raw(CKA_PUBLIC_EXPONENT, bn("e", m)),
          raw(CKA_PRIVATE_EXPONENT, bn("d", m)),
          raw(CKA_PRIME_1, bn("rsa-factor1", m / 2)),
          raw(CKA_PRIME_2, bn("rsa-factor2", m / 2)),
          raw(CKA_EXPONENT_1, bn("rsa-exponent1", m / 2)),
          raw(CKA_EXPONENT_2, bn("rsa-exponent2", m / 2)),
          raw(CKA_COEFFICIENT, bn("rsa-coefficient1", m / 2))};
}

// The index must agree with the digit in the ID, 0 with "#2" and 1 with "#1"; the refusal cases
// pass pairs that disagree. The bit length is a four-byte number here, unlike CKA_MODULUS_BITS of
// the RSA templates.
Tpl sm2_pub_tpl(const EVP_PKEY* k, const std::string& id, std::uint64_t index) {
  std::uint8_t x[32] = {}, y[32] = {};
  keysim::pk::sm2_point(k, x, y);
  return {
      num(CKA_CLASS, CKO_PUBLIC_KEY),   num(CKA_TOKEN, 1, 1),      num(CKA_PRIVATE, 0, 1),
      num(CKA_KEY_TYPE, ZKK_SM2),       text(CKA_ID, id),          raw(ZKA_SM2_X, Bytes(x, x + 32)),
      raw(ZKA_SM2_Y, Bytes(y, y + 32)), num(ZKA_SM2_BITS, 256, 4), num(ZKA_KEY_INDEX, index),
      num(ZKA_SM2_KIND, 2, 4)};
}

// Carries the private number but not the point, so a test that wants the whole pair on the key
// creates the public half first. Index and ID digit must agree as for the public half.
Tpl sm2_pri_tpl(const EVP_PKEY* k, const std::string& id, std::uint64_t index) {
  std::uint8_t d[32] = {};
  keysim::pk::sm2_private(k, d);
  return {
      num(CKA_CLASS, CKO_PRIVATE_KEY), num(CKA_TOKEN, 1, 1),      num(CKA_PRIVATE, 1, 1),
      num(CKA_KEY_TYPE, ZKK_SM2),      text(CKA_ID, id),          raw(ZKA_SM2_D, Bytes(d, d + 32)),
      num(ZKA_SM2_BITS, 256, 4),       num(ZKA_KEY_INDEX, index), num(ZKA_SM2_KIND, 2, 4)};
}

// The ID is fixed while the index varies: for a secret key ZKA_KEY_INDEX alone picks the position,
// and "abc#2" with index 1 is accepted. CKA_VALUE_LEN follows the value, so a case about a wrong
// length has to override it.
Tpl aes_tpl(const Bytes& value, std::uint64_t index) {
  return {num(CKA_CLASS, CKO_SECRET_KEY),   num(CKA_TOKEN, 1, 1),
          num(CKA_PRIVATE, 0, 1),           raw(CKA_VALUE, value),
          num(CKA_KEY_TYPE, CKK_AES),       text(CKA_ID, "abc#2"),
          num(CKA_VALUE_LEN, value.size()), num(ZKA_KEY_INDEX, index)};
}

// Fixture for tests that compare three views after a step: the handles and attributes a client
// sees, the bytes of the name area, and the contents of the simulated key behind key_.
class ObjManage : public zktest::ObjTest {
 protected:
  CK_RV create(CK_SESSION_HANDLE h, const Tpl& t, CK_OBJECT_HANDLE* o) {
    return C_CreateObject(h, t.data(), t.size(), o);
  }
  // A container takes 340 bytes of the area, and its first 302 are the name field (300) and the
  // two-byte name length. Presence bits and key words lie further on and are not covered, so tests
  // check those separately.
  bool erased(int c) { return area_at(340 * c, 302) == Bytes(302, 0xFF); }
};

TEST_F(ObjManage, CertificateIsWrittenAndStaysFoundAfterTheLoad) {
  zktest::Cert cert = zktest::make_cert("sm2", "created", 5);
  CK_SESSION_HANDLE h = session();
  CK_OBJECT_HANDLE o = 1;
  // Only token objects can be created. The handle starts at 1 so that the check for 0 proves the
  // failed call wrote it.
  Tpl notToken = cert_tpl(cert.der, "abc#2").set_num(CKA_TOKEN, 0, 1);
  EXPECT_EQ(create(h, notToken, &o), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(o, 0u);
  EXPECT_TRUE(erased(0));

  // Created before the slot's first search: the search keeps the record and its handle.
  ASSERT_EQ(create(h, cert_tpl(cert.der, "abc#2"), &o), CKR_OK);
  ASSERT_NE(o, 0u);
  EXPECT_EQ(area_at(0, 3), (Bytes{'a', 'b', 'c'}));
  // The stored name is the part before '#', so the length is 3, low byte first, and not the 5 of
  // "abc#2".
  EXPECT_EQ(area_at(300, 2), (Bytes{0x03, 0x00}));
  EXPECT_EQ(key_->dev.cert[0][0], cert.der);
  EXPECT_EQ(find(h), std::vector<CK_OBJECT_HANDLE>{o});
  EXPECT_EQ(attr(h, o, CKA_VALUE), cert.der);

  // The digit leads to the same position, which is now taken: a second certificate is refused and
  // does not replace the first.
  CK_OBJECT_HANDLE again = 0;
  EXPECT_EQ(create(h, cert_tpl(cert.der, "abc#2"), &again), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(C_DestroyObject(h, o), CKR_FUNCTION_FAILED);  // only key pairs are destroyed

  // Loaded afresh from the key, the certificate reads the same.
  C_Finalize(nullptr);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // No login this time: a certificate is a public object and must be found without one.
  h = session(false);
  auto loaded = find(h);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(attr(h, loaded[0], CKA_SUBJECT), cert.subject);
  EXPECT_EQ(str(attr(h, loaded[0], CKA_ID)), "abc#2");
}

// Every refused creation leaves the key as it was: checked before the key is touched, or
// undone (name erased, presence bit cleared) when the key refuses the import.
TEST_F(ObjManage, RefusedCreationsLeaveNoTrace) {
  zktest::Pkey rsa(EVP_RSA_gen(1024));
  zktest::Pkey sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  Tpl longCert = cert_tpl(Bytes(100, 1), "abc#2");
  // 6 attributes from cert_tpl and 11 labels make 17.
  for (int i = 0; i < 11; ++i) longCert.add(text(CKA_LABEL, "x"));
  Tpl badBits = rsa_pub_tpl(rsa.get(), "abc#2").set_num(CKA_MODULUS_BITS, 1536);
  // 128 zero bytes have the right length and pass the checks on the template, so the refusal comes
  // from the key itself. This is the case that exercises the undoing of a name already claimed.
  Tpl badModulus = rsa_pub_tpl(rsa.get(), "abc#2").set(raw(CKA_MODULUS, Bytes(128, 0)));
  // The bytes are 1 and not 0 because leading zeros are dropped before the length is judged; 257
  // zero-led bytes could still fit.
  Tpl longModulus = rsa_pub_tpl(rsa.get(), "abc#2").set(raw(CKA_MODULUS, Bytes(257, 1)));
  // A prime of 65 bytes does not fit the 64-byte field of a 1024-bit key.
  Tpl longPrime = rsa_pri_tpl(rsa.get(), "abc#2").set(raw(CKA_PRIME_1, Bytes(65, 1)));
  // A well-formed certificate with one byte added: the value must be the certificate and nothing
  // more, even though its beginning decodes.
  Bytes trailing = zktest::make_cert("sm2", "trailing", 6).der;
  trailing.push_back(0);
  // Without CKA_VALUE_LEN no length attribute takes part, and the refusal rests on the 16 bytes of
  // the value.
  Tpl des = aes_tpl(Bytes(16, 7), 0).set_num(CKA_KEY_TYPE, CKK_DES).drop(CKA_VALUE_LEN);
  struct Case {
    const char* what;
    Tpl tpl;
    CK_RV want;
  };
  // The expected codes also fix the order of checks. Index 2 with "abc#2" is both out of range and
  // at odds with the digit, and the range error is the one reported; index 1 with "abc#2" is in
  // range, so the disagreement shows.
  const std::vector<Case> cases = {
      {"certificate of 17 attributes", longCert, CKR_TEMPLATE_INCONSISTENT},
      {"certificate too long to write", cert_tpl(Bytes(TK_CERT_MAX_WRITE + 1, 0x30), "abc#2"),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA bit length 1536", badBits, CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA modulus longer than its field", longModulus, CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA prime longer than its field", longPrime, CKR_ATTRIBUTE_VALUE_INVALID},
      {"certificate value no certificate", cert_tpl(Bytes(100, 0x30), "abc#2"),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"certificate with a byte after it", cert_tpl(trailing, "abc#2"),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"AES value of 32 bytes", aes_tpl(Bytes(32, 7), 0), CKR_ATTRIBUTE_VALUE_INVALID},
      {"AES value of 15 bytes", aes_tpl(Bytes(15, 7), 0), CKR_ATTRIBUTE_VALUE_INVALID},
      {"AES value length disagrees", aes_tpl(Bytes(16, 7), 0).set_num(CKA_VALUE_LEN, 32),
       CKR_TEMPLATE_INCONSISTENT},
      {"DES value of 16 bytes", des, CKR_ATTRIBUTE_VALUE_INVALID},
      {"ID without #", rsa_pub_tpl(rsa.get(), "abc2"), CKR_ATTRIBUTE_VALUE_INVALID},
      {"SM2 key index 2", sm2_pub_tpl(sm2.get(), "abc#2", 2), CKR_ATTRIBUTE_VALUE_INVALID},
      {"SM2 key index and ID digit differ", sm2_pub_tpl(sm2.get(), "abc#2", 1),
       CKR_TEMPLATE_INCONSISTENT},
      {"SM2 private, index and digit differ", sm2_pri_tpl(sm2.get(), "abc#1", 0),
       CKR_TEMPLATE_INCONSISTENT},
      {"secret value over 255 bytes", aes_tpl(Bytes(256, 7), 0), CKR_ATTRIBUTE_VALUE_INVALID},
      {"secret key index 2", aes_tpl(Bytes(16, 7), 2), CKR_ATTRIBUTE_VALUE_INVALID},
      {"key refuses the modulus", badModulus, CKR_DEVICE_ERROR},
  };
  // One session and one key serve all the cases, so anything a refused creation left behind would
  // also show in the cases after it.
  CK_SESSION_HANDLE h = session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CK_OBJECT_HANDLE o = 1;
    EXPECT_EQ(create(h, c.tpl, &o), c.want);
    EXPECT_EQ(o, 0u);
    EXPECT_TRUE(erased(0));
    // Read through ZK_PresenceRead because the raw byte may differ: still erased at 0xFF, which
    // counts as no bits set, or 0 once a bit was set and cleared again.
    EXPECT_EQ(ZK_PresenceRead(area()[318]), 0u);
  }
  EXPECT_EQ(key_->pairs.at(0, 0)->rsa, nullptr);
  // Record 0 is still free, so no refused creation kept a record.
  EXPECT_EQ(ZK_FirstFreeRecord(), 0);
}

// PKCS#11 numbers are big-endian and may come without leading zeros (the exponent as
// 01 00 01) or with more of them than their field has: the key gets the same key either way,
// and a private template without CKA_MODULUS_BITS takes the length from the modulus.
TEST_F(ObjManage, RsaNumbersOfAnyLengthImportTheSameKey) {
  zktest::Pkey rsa(EVP_RSA_gen(1024));
  // Every number of the key without leading zero bytes.
  auto minimal = [&rsa](Tpl t) {
    const std::pair<CK_ATTRIBUTE_TYPE, const char*> numbers[] = {
        {CKA_MODULUS, "n"},
        {CKA_PUBLIC_EXPONENT, "e"},
        {CKA_PRIVATE_EXPONENT, "d"},
        {CKA_PRIME_1, "rsa-factor1"},
        {CKA_PRIME_2, "rsa-factor2"},
        {CKA_EXPONENT_1, "rsa-exponent1"},
        {CKA_EXPONENT_2, "rsa-exponent2"},
        {CKA_COEFFICIENT, "rsa-coefficient1"}};
    for (const auto& number : numbers) {
      const CK_ATTRIBUTE_TYPE type = number.first;
      const char* name = number.second;
      BIGNUM* bn = nullptr;
      EVP_PKEY_get_bn_param(rsa.get(), name, &bn);
      // BN_num_bytes gives the shortest form: 65537 becomes the three bytes 01 00 01, where the
      // template builder had padded it to 128.
      Bytes v(static_cast<std::size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, v.data());
      BN_free(bn);
      // Only numbers the template already holds are replaced, so the public template keeps to its
      // modulus and exponent.
      if (std::any_of(t.data(), t.data() + t.size(),
                      [type](const CK_ATTRIBUTE& a) { return a.type == type; }))
        t.set(raw(type, v));
    }
    return t;
  };
  Tpl pub = minimal(rsa_pub_tpl(rsa.get(), "abc#2"));
  Tpl pri = minimal(rsa_pri_tpl(rsa.get(), "abc#2")).drop(CKA_MODULUS_BITS);
  Bytes longE(300, 0);  // 65537 in 300 bytes
  // Big-endian, the last byte counts ones and the byte two before it counts 65536: 65536 + 1 =
  // 65537. The 297 zeros in front make the value longer than the modulus, so they must be stripped
  // before the length check.
  longE[297] = 0x01;
  longE[299] = 0x01;
  pub.set(raw(CKA_PUBLIC_EXPONENT, longE));
  CK_SESSION_HANDLE h = session();
  CK_OBJECT_HANDLE o = 0;
  ASSERT_EQ(create(h, pub, &o), CKR_OK);
  EXPECT_EQ(EVP_PKEY_eq(key_->pairs.at(0, 0)->rsa.get(), rsa.get()), 1);
  ASSERT_EQ(create(h, pri, &o), CKR_OK);
  // The RSA word of key index 0 holds the bit length, low byte first: 1024 = 0x0400. It was taken
  // from the modulus, as this template names no length.
  EXPECT_EQ(area_at(319, 4), (Bytes{0x00, 0x04, 0x00, 0x00}));
  // EVP_PKEY_eq compares public parts only, so the private half needs this check and the signature
  // below.
  ASSERT_TRUE(keysim::pk::has_private(key_->pairs.at(0, 0)->rsa.get()));
  EXPECT_EQ(EVP_PKEY_eq(key_->pairs.at(0, 0)->rsa.get(), rsa.get()), 1);

  // The key signs with it: OpenSSL verifies with the key it made.
  const Bytes msg = {'s', 'i', 'g', 'n'};
  CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
  // The second creation overwrote o, which is now the handle of the private key. The mechanism
  // hashes by itself, so the message goes in unhashed.
  ASSERT_EQ(C_SignInit(h, &m, o), CKR_OK);
  Bytes sig(128);
  CK_ULONG len = sig.size();
  ASSERT_EQ(C_Sign(h, const_cast<unsigned char*>(msg.data()), msg.size(), sig.data(), &len),
            CKR_OK);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, rsa.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), len, msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(ctx);
}

TEST_F(ObjManage, NoFreeRecordChangesNothing) {
  CK_SESSION_HANDLE h = session();
  // This search loads the slot while records are free. The loop then gives the remaining ones to
  // slot 3, which leaves the slot under test without objects of its own.
  ASSERT_TRUE(find(h).empty());
  while (ZK_FirstFreeRecord() >= 0) ZK_Fill_Sym(3, ZK_FirstFreeRecord(), 0, 0);
  CK_OBJECT_HANDLE o = 1;
  Tpl t = cert_tpl(zktest::make_cert("rsa1024", "x", 1).der, "abc#2");
  EXPECT_EQ(create(h, t, &o), CKR_DEVICE_MEMORY);
  EXPECT_EQ(o, 0u);
  EXPECT_TRUE(erased(0));
  EXPECT_TRUE(key_->dev.cert[0][0].empty());
}

TEST_F(ObjManage, KeyPairsImportedAndDestroyedWithTheirBits) {
  zktest::Pkey rsa(EVP_RSA_gen(1024));
  zktest::Pkey sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  CK_SESSION_HANDLE h = session();
  CK_OBJECT_HANDLE rsaPub = 0, rsaPri = 0, sm2Pub = 0, sm2Pri = 0;
  ASSERT_EQ(create(h, rsa_pub_tpl(rsa.get(), "abc#1").add(num(CKA_ENCRYPT, 0, 1)), &rsaPub),
            CKR_OK);
  ASSERT_EQ(create(h, rsa_pri_tpl(rsa.get(), "abc#1"), &rsaPri), CKR_OK);
  // A usage attribute of the template is kept; the others follow from the class.
  EXPECT_EQ(attr(h, rsaPub, CKA_ENCRYPT), Bytes{CK_FALSE});
  EXPECT_EQ(attr(h, rsaPub, CKA_VERIFY), Bytes{CK_TRUE});
  EXPECT_EQ(attr(h, rsaPub, CKA_MODULUS_BITS), num(0, 1024).v);
  // Each half sets one bit of its own: the pair at key index 1 has 0x04 and 0x08, together 0x0C.
  // At key index 0 the same two halves would give 0x03.
  EXPECT_EQ(area()[318], 0x0C);
  EXPECT_EQ(area_at(323, 4), (Bytes{0x00, 0x04, 0x00, 0x00}));
  ASSERT_NE(key_->pairs.at(0, 1)->rsa, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key_->pairs.at(0, 1)->rsa.get(), rsa.get()), 1);
  EXPECT_TRUE(keysim::pk::has_private(key_->pairs.at(0, 1)->rsa.get()));
  // No key material stays in the record of the private half; its public numbers do.
  CK_RV rv = CKR_OK;
  attr(h, rsaPri, CKA_PRIVATE_EXPONENT, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(attr(h, rsaPri, CKA_MODULUS), keysim::pk::bn_param(rsa.get(), "n", 128));
  EXPECT_EQ(attr(h, rsaPri, CKA_PUBLIC_EXPONENT), keysim::pk::bn_param(rsa.get(), "e", 128));

  ASSERT_EQ(create(h, sm2_pub_tpl(sm2.get(), "abc#1", 1), &sm2Pub), CKR_OK);
  ASSERT_EQ(create(h, sm2_pri_tpl(sm2.get(), "abc#1", 1), &sm2Pri), CKR_OK);
  // The SM2 pair at key index 1 adds 0xC0 to the 0x0C of the RSA pair. Both pairs share the ID
  // "abc#1" and the index, so only the key type tells them apart.
  EXPECT_EQ(area()[318], 0xCC);
  EXPECT_EQ(area_at(331, 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(EVP_PKEY_eq(key_->pairs.at(0, 1)->sm2.get(), sm2.get()), 1);
  EXPECT_EQ(number(attr(h, sm2Pri, CKA_KEY_TYPE)), ZKK_SM2);

  ASSERT_EQ(C_Logout(h), CKR_OK);
  // Destroying needs the user even through the handle of a public key, which can be read without a
  // login.
  EXPECT_EQ(C_DestroyObject(h, rsaPub), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(h), CKR_OK);
  // A pair is destroyed through its public half; the private handle is refused even after login,
  // and the pair stays.
  EXPECT_EQ(C_DestroyObject(h, rsaPri), CKR_FUNCTION_FAILED);

  // The RSA pair goes; the SM2 private half at the same position stays.
  ASSERT_EQ(C_DestroyObject(h, rsaPub), CKR_OK);
  // 0xCC without the RSA bits 0x0C leaves 0xC0. The private record goes along with the public one,
  // as its handle shows below.
  EXPECT_EQ(area()[318], 0xC0);
  EXPECT_EQ(key_->pairs.at(0, 1)->rsa, nullptr);
  EXPECT_EQ(attr(h, rsaPri, CKA_ID, &rv), Bytes{});
  EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(str(attr(h, sm2Pri, CKA_ID)), "abc#1");
  // The name stays as long as the container still holds a pair; without it the SM2 key could no
  // longer be found by its ID.
  EXPECT_EQ(area_at(0, 3), (Bytes{'a', 'b', 'c'}));

  // The last pair of the container goes, and with it the container's name.
  ASSERT_EQ(C_DestroyObject(h, sm2Pub), CKR_OK);
  // Cleared bits leave 0x00, not the erased 0xFF. The name field, in contrast, goes back to 0xFF
  // and can be claimed anew.
  EXPECT_EQ(area()[318], 0x00);
  EXPECT_TRUE(erased(0));
  EXPECT_EQ(attr(h, sm2Pri, CKA_ID, &rv), Bytes{});
  EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
  EXPECT_TRUE(find(h).empty());
}

// The key refuses the deletion: the presence bits are set again and both records stay.
TEST_F(ObjManage, RefusedDeletionKeepsBitsAndRecords) {
  zktest::Pkey rsa(EVP_RSA_gen(1024));
  CK_SESSION_HANDLE h = session();
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  ASSERT_EQ(create(h, rsa_pub_tpl(rsa.get(), "abc#2"), &pub), CKR_OK);
  ASSERT_EQ(create(h, rsa_pri_tpl(rsa.get(), "abc#2"), &pri), CKR_OK);
  ASSERT_EQ(area()[318], 0x03);
  // Taken off the key behind the module's back: the key has nothing to delete.
  key_->pairs.at(0, 0)->rsa.reset();
  EXPECT_EQ(C_DestroyObject(h, pub), CKR_DEVICE_ERROR);
  EXPECT_EQ(area()[318], 0x03);
  // Clearing a presence bit also zeroes its key word, so putting back the bits alone would lose
  // the length: 1024 has to be written again.
  EXPECT_EQ(area_at(319, 4), (Bytes{0x00, 0x04, 0x00, 0x00}));
  EXPECT_EQ(str(attr(h, pub, CKA_ID)), "abc#2");
  EXPECT_EQ(str(attr(h, pri, CKA_ID)), "abc#2");
}

TEST_F(ObjManage, SecretKeyImportedWithoutItsValueInTheRecord) {
  CK_SESSION_HANDLE h = session();
  const Bytes value(16, 0x42);
  CK_OBJECT_HANDLE o = 0;
  ASSERT_EQ(create(h, aes_tpl(value, 1), &o), CKR_OK);
  // Found at index 1 although the ID ends in "#2", because the template's key index decides.
  const keysim::SecretKey* sk = key_->sym.at(0, 1);
  EXPECT_EQ(sk->type, 5);
  EXPECT_EQ(Bytes(sk->bytes.begin(), sk->bytes.begin() + 16), value);
  EXPECT_EQ(number(attr(h, o, CKA_KEY_TYPE)), CKK_AES);
  CK_RV rv = CKR_OK;
  // The session is logged in, so the refusal is not about access: the record does not hold the
  // value at all.
  attr(h, o, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
  CK_OBJECT_HANDLE again = 0;
  EXPECT_EQ(create(h, aes_tpl(value, 1), &again), CKR_ATTRIBUTE_TYPE_INVALID);
}

}  // namespace
