// Pure rules of the object area: CKA_ID, the area layout, template rules, template copies
// and hand-back, and the certificate reader.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "p11_objects.h"
#include "test_obj_helpers.h"

namespace {

using zktest::Tpl;

// One CKA_ID and what both readers must make of it. The ending picks the key index: "#1" gives 1,
// while "#2" and "#7" both give 0. An ID without "#" and a character after it is refused, and so
// is one of 301 bytes (299 + 2), while 300 bytes still pass.
struct IdCase {
  std::string id;
  int keyIndex;      // -1: refused
  std::string name;  // when accepted
};

TEST(ObjIdRules, SplitAndKeyIndex) {
  const std::vector<IdCase> cases = {
      {"abc#1", 1, "abc"},
      {"abc#2", 0, "abc"},
      {"abc#7", 0, "abc"},
      {"#1", 1, ""},
      {"abc1", -1, ""},
      {"abc", -1, ""},
      {"#", -1, ""},
      {"", -1, ""},
      {std::string(298, 'n') + "#1", 1, std::string(298, 'n')},
      {std::string(299, 'n') + "#1", -1, ""},
  };
  for (const auto& c : cases) {
    // The IDs run up to 301 bytes, so the trace shows the first 12 and the length.
    SCOPED_TRACE(c.id.substr(0, 12) + " len " + std::to_string(c.id.size()));
    auto id = reinterpret_cast<const unsigned char*>(c.id.data());
    EXPECT_EQ(g_getKeyIndexByCKA_ID(id, c.id.size()), c.keyIndex);
    unsigned char name[ZK_NAME_MAX] = {};
    // Starts at a wrong value on purpose: for "#1" the name is empty, and the check below passes
    // only if the call itself stores 0.
    std::size_t len = 99;
    int rv = g_getCtnNameByCKA_ID(id, c.id.size(), name, &len);
    EXPECT_EQ(rv, c.keyIndex < 0 ? -1 : 0);
    if (rv == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(name), len), c.name);
    }
  }
}

// The way back from name and key index to CKA_ID: index 1 becomes "#1" and index 0 becomes "#2",
// so the digit is not the index.
TEST(ObjIdRules, BuildFromName) {
  unsigned char id[ZK_ID_MAX];
  std::size_t len = 0;
  const unsigned char name[] = {'a', 'b', 'c'};
  ASSERT_EQ(g_getCKA_ID(name, 3, 1, id, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), len), "abc#1");
  ASSERT_EQ(g_getCKA_ID(name, 3, 0, id, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), len), "abc#2");
  EXPECT_EQ(g_getCKA_ID(name, 3, 2, id, &len), -1);
  // The key index is valid here, so only the name's length, one byte over the limit, can cause the
  // refusal.
  std::vector<unsigned char> longName(ZK_NAME_MAX + 1, 'x');
  EXPECT_EQ(g_getCKA_ID(longName.data(), longName.size(), 0, id, &len), -1);
}

TEST(ObjCapLayout, OffsetsOfBothContainers) {
  // Expected offsets for one presence bit in one container. Two neighbouring bits share a word,
  // and words are 4 bytes apart: bit 0x20 is bit number 5, so 319 + 4 * 2 = 327. Container 1
  // repeats the layout 340 bytes further on, so 319 becomes 659. A zero of -1 means that the bit
  // has no such offset.
  struct Case {
    int c;
    unsigned bit;
    int word, zero;
  };
  const Case cases[] = {
      {0, 0x01, 319, 304}, {0, 0x02, 319, -1},  {0, 0x04, 323, 312}, {0, 0x08, 323, -1},
      {0, 0x10, 327, -1},  {0, 0x20, 327, -1},  {0, 0x40, 331, -1},  {0, 0x80, 331, -1},
      {1, 0x01, 659, 644}, {1, 0x04, 663, 652}, {1, 0x20, 667, -1},  {1, 0x80, 671, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "container " << k.c << " bit " << k.bit);
    EXPECT_EQ(ZK_CapWordOff(k.c, k.bit), k.word);
    EXPECT_EQ(ZK_CapZeroOff(k.c, k.bit), k.zero);
  }
  EXPECT_EQ(ZK_CapNameOff(1), 340);
  EXPECT_EQ(ZK_CapLenOff(0), 300);
  EXPECT_EQ(ZK_CapLenOff(1), 640);
  EXPECT_EQ(ZK_CapPresenceOff(0), 318);
  EXPECT_EQ(ZK_CapPresenceOff(1), 658);

  // The private bit is the one right after the public bit: 0x04 with 0x08, 0x10 with 0x20.
  unsigned pub = 0, pri = 0;
  ZK_PairBits(false, 1, &pub, &pri);
  EXPECT_EQ(pub, 0x04u);
  EXPECT_EQ(pri, 0x08u);
  ZK_PairBits(true, 0, &pub, &pri);
  EXPECT_EQ(pub, 0x10u);
  EXPECT_EQ(pri, 0x20u);
  // A presence bit is exactly one bit within a byte: 0 has none, 3 has two and 0x100 lies outside.
  for (unsigned bit : {0u, 3u, 0x100u}) EXPECT_FALSE(ZK_PresenceBitOk(bit)) << bit;
  // A presence byte of 0xFF counts as nothing present, not as all eight bits set.
  EXPECT_EQ(ZK_PresenceRead(0xFF), 0u);

  unsigned char b[4];
  ZK_CapPutWord(b, 0x12800);  // only the low 16 bits are kept
  EXPECT_EQ(std::vector<unsigned char>(b, b + 4), (std::vector<unsigned char>{0x00, 0x28, 0, 0}));
  // Lengths are stored low byte first, so 0x0103 becomes 03 01 and must read back unchanged.
  ZK_CapPutLen(b, 0x0103);
  EXPECT_EQ(b[0], 0x03);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(ZK_CapGetLen(b), 0x0103);
}

// A template, the rule set it is held against (1 certificate, 2 public key, 3 private key, 4
// secret key, 5 key generation) and the expected answer; what names the case when it fails.
struct RuleCase {
  const char* what;
  int kind;
  Tpl tpl;
  CK_RV want;
};

// Most refused templates are an accepted one with a single attribute added, dropped or swapped,
// which ties the result to that attribute.
TEST(ObjTemplateRules, Kinds) {
  using zktest::num;
  const Tpl sm2Pri = {
      num(CKA_CLASS, CKO_PRIVATE_KEY), num(CKA_TOKEN, 1, 1),          num(CKA_PRIVATE, 1, 1),
      num(CKA_KEY_TYPE, ZKK_SM2),      zktest::text(CKA_ID, "abc#2"), zktest::bytes(ZKA_SM2_D, 32),
      num(ZKA_SM2_BITS, 256, 4),       num(ZKA_KEY_INDEX, 0),         num(ZKA_SM2_KIND, 2, 4)};
  Tpl sm2PriLabel = sm2Pri;
  sm2PriLabel.add(zktest::text(CKA_LABEL, "x"));
  const Tpl cert = {num(CKA_CLASS, CKO_CERTIFICATE),
                    num(CKA_TOKEN, 1, 1),
                    num(CKA_PRIVATE, 0, 1),
                    zktest::bytes(CKA_VALUE, 10),
                    num(CKA_CERTIFICATE_TYPE, CKC_X_509),
                    zktest::text(CKA_ID, "abc#2")};
  Tpl certShort = cert;
  certShort.drop(CKA_CERTIFICATE_TYPE);
  // Shared by AES and 3DES: the same seven attributes are too few for AES, which needs
  // CKA_VALUE_LEN, but enough once the key type is 3DES.
  const Tpl aesNoLen = {num(CKA_CLASS, CKO_SECRET_KEY), num(CKA_TOKEN, 1, 1),
                        num(CKA_PRIVATE, 0, 1),         zktest::bytes(CKA_VALUE, 16),
                        num(CKA_KEY_TYPE, CKK_AES),     zktest::text(CKA_ID, "abc#2"),
                        num(ZKA_KEY_INDEX, 0)};
  Tpl aes = aesNoLen;
  aes.add(num(CKA_VALUE_LEN, 16));
  Tpl des = aesNoLen;
  des.set_num(CKA_KEY_TYPE, CKK_DES3);
  const Tpl ecPub = {num(CKA_CLASS, CKO_PUBLIC_KEY), num(CKA_KEY_TYPE, CKK_EC)};
  Tpl rsaPri = {num(CKA_CLASS, CKO_PRIVATE_KEY), num(CKA_TOKEN, 1, 1),
                num(CKA_PRIVATE, 1, 1),          num(CKA_KEY_TYPE, CKK_RSA),
                zktest::text(CKA_ID, "abc#2"),   num(CKA_MODULUS_BITS, 1024)};
  // Eight key parts on top of the six attributes above make the fourteen.
  for (CK_ATTRIBUTE_TYPE n : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                              CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
    rsaPri.add(zktest::bytes(n, 64));
  // Dropping the modulus bits or a prime leaves thirteen attributes either way, yet only the first
  // is accepted, so a rule that merely counts would fail here. With both dropped, the tolerated
  // gap must not hide the other.
  Tpl rsaPriNoBits = rsaPri;
  rsaPriNoBits.drop(CKA_MODULUS_BITS);
  Tpl rsaPriNoPrime = rsaPri;
  rsaPriNoPrime.drop(CKA_PRIME_2);
  Tpl rsaPriNoBitsNoPrime = rsaPriNoBits;
  rsaPriNoBitsNoPrime.drop(CKA_PRIME_2);
  const Tpl genSm2 = {num(CKA_KEY_TYPE, ZKK_SM2), zktest::text(CKA_ID, "a#1"),
                      num(ZKA_SM2_BITS, 256, 4)};
  const Tpl genRsa = {zktest::text(CKA_ID, "a#1"), num(CKA_MODULUS_BITS, 2048),
                      num(CKA_KEY_TYPE, CKK_RSA)};
  // Still three attributes, but the size is given in the RSA way; the key type decides which size
  // attribute is required.
  Tpl genSm2Bits = genSm2;
  genSm2Bits.drop(ZKA_SM2_BITS);
  genSm2Bits.add(num(CKA_MODULUS_BITS, 2048));

  const std::vector<RuleCase> cases = {
      {"certificate, all six", 1, cert, CKR_OK},
      {"certificate without type", 1, certShort, CKR_ATTRIBUTE_TYPE_INVALID},
      {"certificate, empty", 1, {}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"public key, EC type", 2, ecPub, CKR_ATTRIBUTE_VALUE_INVALID},
      {"public key, empty", 2, {}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"SM2 private, the nine", 3, sm2Pri, CKR_OK},
      {"SM2 private, nine plus a label", 3, sm2PriLabel, CKR_ATTRIBUTE_TYPE_INVALID},
      {"RSA private, the fourteen", 3, rsaPri, CKR_OK},
      {"RSA private without modulus bits", 3, rsaPriNoBits, CKR_OK},
      {"RSA private without a prime", 3, rsaPriNoPrime, CKR_ATTRIBUTE_TYPE_INVALID},
      {"RSA private without bits and a prime", 3, rsaPriNoBitsNoPrime, CKR_ATTRIBUTE_TYPE_INVALID},
      {"AES without value length", 4, aesNoLen, CKR_ATTRIBUTE_TYPE_INVALID},
      {"AES with value length", 4, aes, CKR_OK},
      {"3DES without value length", 4, des, CKR_OK},
      {"generation SM2", 5, genSm2, CKR_OK},
      {"generation RSA", 5, genRsa, CKR_OK},
      {"generation SM2 with modulus bits", 5, genSm2Bits, CKR_ATTRIBUTE_TYPE_INVALID},
      {"generation EC", 5, ecPub, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const auto& c : cases) {
    ZK_Template t;
    // The rules see the copy, not the host's template. Empty templates must copy with CKR_OK as
    // well, so their refusal comes from the rules.
    ASSERT_EQ(t.copy(c.tpl.data(), c.tpl.size()), CKR_OK) << c.what;
    EXPECT_EQ(ZK_OBJ_IS_OK(c.kind, t.attrs(), t.count()), c.want) << c.what;
  }
}

TEST(ObjTemplateCopy, LimitsAreRefusedBeforeCopying) {
  // Null, zero-length entries leave the number of entries as the only thing that can be refused.
  std::vector<CK_ATTRIBUTE> many(ZK_TEMPLATE_MAX + 1, CK_ATTRIBUTE{CKA_LABEL, nullptr, 0});
  ZK_Template t;
  EXPECT_EQ(t.copy(many.data(), many.size()), CKR_TEMPLATE_INCONSISTENT);
  // The limit itself is allowed, and the object can be used again after a refused copy.
  EXPECT_EQ(t.copy(many.data(), ZK_TEMPLATE_MAX), CKR_OK);

  std::vector<unsigned char> big(ZK_VALUE_MAX + 1);
  CK_ATTRIBUTE one[] = {{CKA_VALUE, big.data(), big.size()}};
  EXPECT_EQ(t.copy(one, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  one[0].ulValueLen = ZK_VALUE_MAX;
  ASSERT_EQ(t.copy(one, 1), CKR_OK);
  EXPECT_EQ(t.attrs()[0].ulValueLen, ZK_VALUE_MAX);

  // A null value is accepted whatever length comes with it; the copy holds ZK_NULL_VALUE_LEN in
  // place of the 7.
  CK_ATTRIBUTE null[] = {{CKA_LABEL, nullptr, 7}};
  ASSERT_EQ(t.copy(null, 1), CKR_OK);
  EXPECT_EQ(t.attrs()[0].ulValueLen, ZK_NULL_VALUE_LEN);
}

// Hand-back of a record to a host template: absent and short entries are marked, the
// walk goes on, and the result names what went wrong.
TEST(ObjHandBack, MarksAbsentAndShortAndGoesOn) {
  // Zeroed first, then given only a class and a 300-byte value, so a label is absent from the
  // record.
  ZK_OBJECT o{};
  std::vector<unsigned char> v300(300, 0xAB);
  ZK_SetAttrNum(o.attr[0], CKA_CLASS, CKO_PRIVATE_KEY, 8);
  ZK_SetAttr(o.attr[1], CKA_VALUE, v300.data(), v300.size());

  CK_OBJECT_CLASS cls = 99;
  unsigned char label[8] = {'k', 'e', 'e', 'p'};
  // One byte less than the stored value needs.
  std::vector<unsigned char> buf(299);
  // The entry that can be filled comes last, so it shows whether the walk went on after the absent
  // and the short one.
  CK_ATTRIBUTE tpl[] = {{CKA_LABEL, label, sizeof(label)},
                        {CKA_VALUE, buf.data(), buf.size()},
                        {CKA_CLASS, &cls, sizeof(cls)}};
  // With both problems in one template, the absent attribute's code is returned rather than
  // CKR_BUFFER_TOO_SMALL.
  EXPECT_EQ(ZK2CK_Attribute(&o, tpl, 3), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(tpl[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(label[0], 'k');
  EXPECT_EQ(tpl[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(cls, CKO_PRIVATE_KEY);  // filled although earlier entries failed

  CK_ATTRIBUTE shortOnly[] = {{CKA_VALUE, buf.data(), buf.size()}};
  EXPECT_EQ(ZK2CK_Attribute(&o, shortOnly, 1), CKR_BUFFER_TOO_SMALL);
  // A null buffer asks for the size: the length 0 is not taken as too small, and 300 comes back.
  CK_ATTRIBUTE sizeOnly[] = {{CKA_VALUE, nullptr, 0}};
  EXPECT_EQ(ZK2CK_Attribute(&o, sizeOnly, 1), CKR_OK);
  EXPECT_EQ(sizeOnly[0].ulValueLen, 300u);
}

// Runs the reader over RSA and SM2 certificates, since the key type must not affect how names and
// serial are found. Subject and issuer are compared as whole DER encodings.
TEST(ObjCertReader, NamesAndSerialOfMadeCertificates) {
  for (const char* kind : {"rsa1024", "rsa2048", "sm2"}) {
    SCOPED_TRACE(kind);
    zktest::Cert cert = zktest::make_cert(kind, "reader test", 0x0102030405LL);
    ASSERT_FALSE(cert.der.empty());
    unsigned char s[ZK_VALUE_MAX], i[ZK_VALUE_MAX], n[ZK_VALUE_MAX];
    std::size_t sl = 0, il = 0, nl = 0;
    ASSERT_EQ(get_X509SubjectDER(cert.der.data(), cert.der.size(), s, &sl, i, &il, n, &nl), 0);
    EXPECT_EQ(std::vector<unsigned char>(s, s + sl), cert.subject);
    EXPECT_EQ(std::vector<unsigned char>(i, i + il), cert.issuer);
    // The whole INTEGER: tag 02, length 05, then the bytes.
    EXPECT_EQ(std::vector<unsigned char>(n, n + nl),
              (std::vector<unsigned char>{0x02, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}));
  }
}

TEST(ObjCertReader, RefusesWhatIsNoCertificate) {
  zktest::Cert cert = zktest::make_cert("rsa1024", "x", 7);
  unsigned char s[ZK_VALUE_MAX], i[ZK_VALUE_MAX], n[ZK_VALUE_MAX];
  std::size_t sl = 0, il = 0, nl = 0;
  // Well-formed DER, a SEQUENCE holding one INTEGER, so it has to be refused for its content and
  // not for broken lengths.
  const std::vector<unsigned char> garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(get_X509SubjectDER(garbage.data(), garbage.size(), s, &sl, i, &il, n, &nl), -1);
  // Without its last byte the certificate is shorter than its outer length states; the reader must
  // go by the size it is given.
  EXPECT_EQ(get_X509SubjectDER(cert.der.data(), cert.der.size() - 1, s, &sl, i, &il, n, &nl), -1);
  EXPECT_EQ(get_X509SubjectDER(cert.der.data(), 0, s, &sl, i, &il, n, &nl), -1);
}

}  // namespace
