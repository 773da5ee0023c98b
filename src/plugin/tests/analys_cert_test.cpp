// The plug-in's certificate decoder on certificates made at test time, in a zone eight hours
// east of UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cert_reader.h"
#include "test_certs.h"

namespace {

using testcerts::printable;
using testcerts::utf8;

class AnalysCertTest : public ::testing::Test {
 protected:
  // The expected dates are local times, so the zone is fixed before the first test runs. POSIX
  // counts offsets westward: "CST-8" is UTC+8.
  static void SetUpTestSuite() {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  // gtest builds a new fixture object for each test, so the slots start zeroed every time.
  st_ZK_CERT_INFO rec[ZK_CERT_SLOTS] = {};
};

testcerts::Spec named(const std::string& cn) {
  testcerts::Spec spec;
  spec.subject = {utf8("CN", cn)};
  return spec;
}

// The exponent matters as well as the modulus: with e=3 it takes one byte instead of three, the
// encoded key is 268 bytes instead of 270, and a 2048-bit key lands in slot 2. The key index plays
// no part for RSA but moves an SM2 key between slots 3 and 0.
TEST_F(AnalysCertTest, SlotByKeyKindAndKeyIndex) {
  struct Case {
    const char* what;
    testcerts::Pkey key;
    int cert_index;
    int slot;
  } cases[] = {
      {"rsa2048", testcerts::rsa_key(2048), 0, 1},
      {"rsa2048 e=3", testcerts::rsa_key(2048, 3), 0, 2},
      {"rsa1024", testcerts::rsa_key(1024), 1, 2},
      {"sm2 index 0", testcerts::sm2_key(), 0, 3},
      {"sm2 index 1", testcerts::sm2_key(), 1, 0},
      {"ec index 0", testcerts::ec_key(), 0, 3},
      {"ed25519", testcerts::ed25519_key(), 0, 0},
  };
  for (Case& c : cases) {
    // A new array per case, because the loop below expects every slot but one to be empty.
    st_ZK_CERT_INFO r[ZK_CERT_SLOTS] = {};
    const auto der = testcerts::make(named(c.what), c.key.get());
    ASSERT_FALSE(der.empty()) << c.what;
    ASSERT_EQ(AnalysCert(der.data(), static_cast<uint16_t>(der.size()), r, c.cert_index), 0);
    for (int s = 0; s < ZK_CERT_SLOTS; ++s) EXPECT_EQ(r[s].present, s == c.slot) << c.what;
    EXPECT_EQ(r[c.slot].slotIndex, c.slot) << c.what;
    EXPECT_STREQ(r[c.slot].commonName, c.what);
  }
}

// The attributes go in country first and must come out as cn, ou, o, c. Repeated units keep their
// own order, the locality is dropped, and two countries run together because the country part
// carries no separator.
TEST_F(AnalysCertTest, SubjectSummaryInFixedOrder) {
  struct Case {
    std::vector<testcerts::Entry> subject;
    const char* dn;
  } cases[] = {
      {{printable("C", "CN"), utf8("O", "Org"), utf8("OU", "Unit"), utf8("CN", "Name")},
       "cn=Name,ou=Unit,o=Org,c=CN"},
      {{printable("C", "CN"), utf8("O", "Org"), utf8("OU", "A"), utf8("OU", "B"),
        utf8("CN", "Name")},
       "cn=Name,ou=A,ou=B,o=Org,c=CN"},
      {{utf8("O", "Org"), utf8("CN", "Name")}, "cn=Name,o=Org,"},
      {{printable("C", "CN"), utf8("L", "City"), utf8("CN", "Name")}, "cn=Name,c=CN"},
      {{printable("C", "CN"), printable("C", "US"), utf8("CN", "Name")}, "cn=Name,c=CNc=US"},
  };
  auto key = testcerts::ec_key();
  for (const Case& c : cases) {
    testcerts::Spec spec;
    spec.subject = c.subject;
    const auto der = testcerts::make(spec, key.get());
    st_ZK_CERT_INFO r[ZK_CERT_SLOTS] = {};
    // Key index 1 sends an EC key to slot 0, which is the record compared below.
    ASSERT_EQ(AnalysCert(der.data(), static_cast<uint16_t>(der.size()), r, 1), 0);
    EXPECT_STREQ(r[0].subjectDn, c.dn);
  }
}

TEST_F(AnalysCertTest, SerialTextsAndDates) {
  auto key = testcerts::ec_key();
  testcerts::Spec spec;
  // "张三": UTF-8 in commonName, GBK in subjectDn; a BMPString ends at its first zero byte.
  spec.subject = {{"OU", V_ASN1_BMPSTRING, std::string("\0A\0B", 4)},
                  utf8("CN", "\xE5\xBC\xA0\xE4\xB8\x89")};
  // The leading 01 shows that each byte is printed as two digits, and FF that the digits are lower
  // case.
  spec.serial = {0x01, 0x2A, 0xFF};
  // 20:00 UTC on 31 December 2023 is 04:00 the next day at UTC+8, so the expected text changes
  // day, month and year.
  spec.not_before = "231231200000Z";
  spec.not_after_type = V_ASN1_GENERALIZEDTIME;
  spec.not_after = "20230615120000+1300";  // rejected by the conversion
  const auto der = testcerts::make(spec, key.get());
  ASSERT_EQ(AnalysCert(der.data(), static_cast<uint16_t>(der.size()), rec, 1), 0);
  EXPECT_STREQ(rec[0].serialHex, "012aff");
  EXPECT_STREQ(rec[0].commonName, "\xE5\xBC\xA0\xE4\xB8\x89");
  // The BMPString starts with a zero byte, so its value is empty, yet the "ou=" label and the
  // comma are still written.
  EXPECT_STREQ(rec[0].subjectDn, "cn=\xD5\xC5\xC8\xFD,ou=,");
  EXPECT_STREQ(rec[0].beginDate, "20240101040000");
  // A time that cannot be converted is shown as the epoch, which is 08:00 on 1 January 1970 in
  // this zone.
  EXPECT_STREQ(rec[0].endDate, "19700101080000");
}

// ASCII bytes are the same in UTF-8 and GBK, so the converted and the stored name agree, unlike
// the Chinese name in the test above.
TEST_F(AnalysCertTest, PrintableCommonNameIsTheSameInBothFields) {
  testcerts::Spec spec;
  spec.subject = {printable("CN", "Plain Name")};
  auto key = testcerts::ec_key();
  const auto der = testcerts::make(spec, key.get());
  ASSERT_EQ(AnalysCert(der.data(), static_cast<uint16_t>(der.size()), rec, 1), 0);
  EXPECT_STREQ(rec[0].commonName, "Plain Name");
  EXPECT_STREQ(rec[0].subjectDn, "cn=Plain Name,");
}

// Both certificates carry the same RSA 2048 key and therefore meet in slot 1. The second serial is
// shorter than the first, so "33" alone also shows that no digits of "1122" remain.
TEST_F(AnalysCertTest, LaterCertificateOfASlotReplacesTheEarlier) {
  auto key = testcerts::rsa_key(2048);
  testcerts::Spec first = named("first"), second = named("second");
  first.serial = {0x11, 0x22};
  second.serial = {0x33};
  for (const auto& spec : {first, second}) {
    const auto der = testcerts::make(spec, key.get());
    ASSERT_EQ(AnalysCert(der.data(), static_cast<uint16_t>(der.size()), rec, 0), 0);
  }
  EXPECT_STREQ(rec[1].commonName, "second");
  EXPECT_STREQ(rec[1].serialHex, "33");
  EXPECT_STREQ(rec[1].subjectDn, "cn=second,");
}

// Fields the later certificate lacks are empty, not the earlier one's.
TEST_F(AnalysCertTest, LaterCertificateWithoutACommonNameLeavesItEmpty) {
  auto key = testcerts::rsa_key(2048);
  // The second spec does not go through named(), which would give it a common name.
  testcerts::Spec first = named("first"), second;
  first.serial = {0x11};
  second.subject = {utf8("O", "Second Org"), printable("C", "CN")};
  second.serial = {0x22};
  for (const auto& spec : {first, second}) {
    const auto der = testcerts::make(spec, key.get());
    ASSERT_EQ(AnalysCert(der.data(), static_cast<uint16_t>(der.size()), rec, 0), 0);
  }
  EXPECT_STREQ(rec[1].commonName, "");
  EXPECT_STREQ(rec[1].serialHex, "22");
  EXPECT_STREQ(rec[1].subjectDn, "o=Second Org,c=CN");
}

// Each 2000-byte value exceeds the 1024-byte fields, so both texts must stop at 1023 characters
// plus the terminator. The common name comes first in the summary and uses up the room, leaving
// none for the other parts. The serial is not cut: 126 bytes make 252 digits, which fit in 256.
TEST_F(AnalysCertTest, LongSubjectsStayInsideTheRecord) {
  testcerts::Spec spec;
  const std::string v(2000, 'x');
  spec.subject = {utf8("CN", v), utf8("OU", v), utf8("O", v), printable("C", v)};
  spec.issuer = {utf8("CN", v), utf8("O", v)};
  spec.serial = std::vector<unsigned char>(126, 0x7f);
  auto key = testcerts::ec_key();
  const auto der = testcerts::make(spec, key.get());
  // One record on the heap with nothing after it: a write past it is caught under ASan.
  auto* r = new st_ZK_CERT_INFO[ZK_CERT_SLOTS]();
  ASSERT_EQ(AnalysCert(der.data(), static_cast<uint16_t>(der.size()), r, 1), 0);
  EXPECT_EQ(std::string(r[0].commonName).size(), ZK_CERT_TEXT_LEN - 1u);
  EXPECT_EQ(std::string(r[0].subjectDn).size(), ZK_CERT_TEXT_LEN - 1u);
  EXPECT_EQ(std::string(r[0].subjectDn, 3), "cn=");
  EXPECT_EQ(std::string(r[0].serialHex).size(), 252u);
  delete[] r;
}

TEST_F(AnalysCertTest, UndecodableBytesFileNothing) {
  // The temporary key lives until the end of this full statement, long enough for make to use the
  // raw pointer.
  const auto der = testcerts::make(named("x"), testcerts::ec_key().get());
  // A zero byte is not the SEQUENCE tag a certificate starts with, and the half certificate
  // announces more bytes than it has. Both fail in the decoding step, before a slot is chosen, so
  // no record may be marked present.
  const std::vector<std::vector<unsigned char>> bad = {
      std::vector<unsigned char>(ZK_CERT_READ_LEN, 0),
      std::vector<unsigned char>(der.begin(), der.begin() + der.size() / 2)};
  for (const auto& b : bad) {
    EXPECT_EQ(AnalysCert(b.data(), static_cast<uint16_t>(b.size()), rec, 0), -1);
    for (const auto& r : rec) EXPECT_EQ(r.present, 0);
  }
  // The area's size limits the read: a certificate that does not fit does not decode.
  EXPECT_EQ(AnalysCert(der.data(), static_cast<uint16_t>(der.size() - 1), rec, 0), -1);
  // Bytes after the certificate are ignored.
  std::vector<unsigned char> padded = der;
  padded.resize(ZK_CERT_READ_LEN, 0xEE);
  // The length in the outer DER header ends the certificate, so the 0xEE filler up to the read
  // size is not looked at.
  EXPECT_EQ(AnalysCert(padded.data(), static_cast<uint16_t>(padded.size()), rec, 0), 0);
}

}  // namespace
