// Certificate details of certificates made at test time, in a zone eight hours east of UTC.
#include "certinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "test_certs.h"

namespace {

using testcerts::printable;
using testcerts::utf8;

// The 300-byte fields as separate heap blocks, so that a write past one is caught under ASan.
struct Fields {
  // Value-initialised, so a field the decoder never writes reads as the empty string; the tests of
  // failed calls rely on that.
  std::vector<char> serial = std::vector<char>(CERTINFO_FIELD_LEN);
  std::vector<char> issuer = std::vector<char>(CERTINFO_FIELD_LEN);
  std::vector<char> subject = std::vector<char>(CERTINFO_FIELD_LEN);
  std::vector<char> not_before = std::vector<char>(CERTINFO_FIELD_LEN);
  std::vector<char> not_after = std::vector<char>(CERTINFO_FIELD_LEN);
  std::vector<char> cn = std::vector<char>(CERTINFO_FIELD_LEN);
  int version = 0;
  // With path null the decoder reads der. Returns its result as is: 0 on success, -1 when the
  // input cannot be read or decoded.
  int analyse(const std::vector<unsigned char>& der, const char* path = nullptr) {
    return AnalysisCertInfo(path, der.data(), static_cast<int>(der.size()), serial.data(), &version,
                            issuer.data(), subject.data(), not_before.data(), not_after.data(),
                            cn.data());
  }
};

class CertInfo : public ::testing::Test {
 protected:
  // POSIX zone strings count the offset westwards, so "CST-8" is eight hours ahead of UTC. tzset
  // makes the C library take up the changed variable.
  static void SetUpTestSuite() {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // One key serves the whole suite; release() hands its ownership to the raw pointer, which
    // TearDownTestSuite frees.
    key_ = testcerts::ec_key().release();
  }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }
  // No signer is passed, so the certificate is signed with key_ itself. A failed build gives an
  // empty vector, which then fails the test's check for 0.
  static std::vector<unsigned char> make(const testcerts::Spec& spec) {
    return testcerts::make(spec, key_);
  }
  static EVP_PKEY* key_;
};
EVP_PKEY* CertInfo::key_ = nullptr;

TEST_F(CertInfo, FillsEveryField) {
  testcerts::Spec spec;
  // Issuer values come out with a label each, subject values bare, both in certificate order and
  // each followed by "; ".
  spec.issuer = {printable("C", "CN"), utf8("O", "Org"), utf8("CN", "N")};
  spec.subject = {printable("C", "CN"), utf8("CN", "First"), utf8("L", "City"),
                  utf8("CN", "Second")};
  spec.serial = {0x0a};
  spec.not_before = "231231200000Z";  // 2024-01-01 04:00 local
  spec.not_after_type = V_ASN1_GENERALIZEDTIME;
  spec.not_after = "20491231150000Z";  // 2049-12-31 23:00 local
  Fields f;
  ASSERT_EQ(f.analyse(make(spec)), 0);
  EXPECT_STREQ(f.serial.data(), "0a ");
  EXPECT_EQ(f.version, 3);
  EXPECT_STREQ(f.issuer.data(), "Country Name: CN; Organization Name: Org; Common Name: N; ");
  EXPECT_STREQ(f.subject.data(), "CN; First; City; Second; ");
  // The common names are joined in order with nothing between them; the L entry that separates
  // them is left out.
  EXPECT_STREQ(f.cn.data(), "FirstSecond");
  EXPECT_STREQ(f.not_before.data(), "2024-01-01");
  EXPECT_STREQ(f.not_after.data(), "2049-12-31");
}

TEST_F(CertInfo, LabelsEveryIssuerKindItKnows) {
  testcerts::Spec spec;
  spec.subject = {utf8("CN", "s")};
  // The last entry, serialNumber, has no label of its own, so its value stands alone as "x; ".
  spec.issuer = {utf8("L", "l"),
                 utf8("ST", "st"),
                 utf8("OU", "ou"),
                 {"emailAddress", V_ASN1_IA5STRING, "a@b"},
                 utf8("serialNumber", "x")};
  spec.serial = {0x01, 0xab};
  spec.version = 0;
  Fields f;
  ASSERT_EQ(f.analyse(make(spec)), 0);
  EXPECT_STREQ(f.issuer.data(),
               "Locality Name: l; Province Name: st; Organizational Unit Name: ou; "
               "Email Address: a@b; x; ");
  EXPECT_STREQ(f.serial.data(), "01 ab ");
  EXPECT_EQ(f.version, 1);
}

// The BMPString bytes are 00 41 00 42: copied as stored, they start with a zero, so the text is
// empty and only its "; " shows. The last literal is split because "c" is a hex digit and would
// otherwise extend the escape \x80.
TEST_F(CertInfo, Utf8ValuesBecomeGbkOtherTypesStayAsStored) {
  testcerts::Spec spec;
  // "张三" in UTF-8 is E5 BC A0 E4 B8 89; in GBK D5 C5 C8 FD.
  spec.subject = {utf8("CN", "\xE5\xBC\xA0\xE4\xB8\x89"),
                  printable("O", "Org"),
                  {"OU", V_ASN1_BMPSTRING, std::string("\0A\0B", 4)},
                  utf8("L",
                       "ok\xF0\x9F\x98\x80"
                       "cut")};
  Fields f;
  ASSERT_EQ(f.analyse(make(spec)), 0);
  EXPECT_STREQ(f.cn.data(), "\xD5\xC5\xC8\xFD");
  // The BMPString ends at its first zero byte; a character GBK lacks cuts the value there.
  EXPECT_STREQ(f.subject.data(), "\xD5\xC5\xC8\xFD; Org; ; ok; ");
}

TEST_F(CertInfo, LongNamesStayInsideTheirFields) {
  testcerts::Spec spec;
  const std::string long_value(2000, 'v');
  spec.subject = {utf8("CN", long_value), utf8("CN", long_value), printable("O", long_value)};
  spec.issuer = {utf8("CN", long_value), printable("O", long_value)};
  // Each byte takes three characters ("5a "), so 120 bytes would need 360, more than the field
  // holds.
  spec.serial = std::vector<unsigned char>(120, 0x5a);
  Fields f;
  ASSERT_EQ(f.analyse(make(spec)), 0);
  // Both name texts end at 265 characters: here the 13 of "Common Name: " plus 252 of the value,
  // in the unlabelled subject 265 of the value. The later entries no longer appear.
  EXPECT_EQ(std::string(f.issuer.data()), "Common Name: " + std::string(252, 'v'));
  EXPECT_EQ(std::string(f.subject.data()), std::string(265, 'v'));
  // The common name and the serial fill their fields up to the terminator: 299 characters of 300.
  EXPECT_EQ(std::string(f.cn.data()), std::string(299, 'v'));
  EXPECT_EQ(std::string(f.serial.data()).size(), 299u);
}

TEST_F(CertInfo, RejectedValidityShowsTheStartOf1970InLocalTime) {
  testcerts::Spec spec;
  spec.subject = {utf8("CN", "s")};
  spec.not_before_type = V_ASN1_GENERALIZEDTIME;
  // The conversion gives 0 for such a time, which is 08:00 on 1970-01-01 in this zone. The call
  // still succeeds and the other fields are filled.
  spec.not_before = "20230615120000+1300";  // decodes, but the zone is out of range
  Fields f;
  ASSERT_EQ(f.analyse(make(spec)), 0);
  EXPECT_STREQ(f.not_before.data(), "1970-01-01");
  EXPECT_STREQ(f.cn.data(), "s");
}

// Validity at the ends of the years 0 to 9999, in zones east and west of UTC: the date
// keeps four digits, the nearest local date inside the range.
TEST_F(CertInfo, DatesAtTheEndsOfTheRangeKeepFourDigits) {
  // A POSIX zone, the end of validity in UTC and the local date expected. The row
  // "00000101050000Z" in EST+5 is exactly local midnight of 0000-01-01, the first instant that
  // needs no clamping.
  struct Case {
    const char* tz;
    const char* notAfter;
    const char* date;
  } cases[] = {
      {"CST-8", "99991231235959Z", "9999-12-31"},  // local 10000-01-01 07:59:59
      {"CST-8", "99991231155959Z", "9999-12-31"},  // local 9999-12-31 23:59:59
      {"CST-8", "00000101000000Z", "0000-01-01"},
      {"EST+5", "00000101000000Z", "0000-01-01"},  // local year -1
      {"EST+5", "00000101050000Z", "0000-01-01"},
      {"EST+5", "99991231235959Z", "9999-12-31"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    testcerts::Spec spec;
    spec.subject = {utf8("CN", "s")};
    // UTCTime has two-digit years and cannot express these dates.
    spec.not_after_type = V_ASN1_GENERALIZEDTIME;
    spec.not_after = c.notAfter;
    Fields f;
    ASSERT_EQ(f.analyse(make(spec)), 0) << c.tz << " " << c.notAfter;
    EXPECT_STREQ(f.not_after.data(), c.date) << c.tz << " " << c.notAfter;
  }
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
}

TEST_F(CertInfo, ReadsFromAFile) {
  testcerts::Spec spec;
  spec.subject = {utf8("CN", "file")};
  const std::vector<unsigned char> der = make(spec);
  // A writable array, as mkstemp replaces the X characters in place.
  char path[] = "/tmp/certinfo-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, der.data(), der.size()), static_cast<ssize_t>(der.size()));
  ::close(fd);
  Fields f;
  // With a path, der and len are not used.
  EXPECT_EQ(
      AnalysisCertInfo(path, nullptr, 0, f.serial.data(), &f.version, f.issuer.data(),
                       f.subject.data(), f.not_before.data(), f.not_after.data(), f.cn.data()),
      0);
  EXPECT_STREQ(f.cn.data(), "file");
  ::unlink(path);
  Fields missing;
  // The file is gone but der is still a valid certificate: -1 shows that a given path is not
  // replaced by the bytes.
  EXPECT_EQ(missing.analyse(der, path), -1);
  EXPECT_STREQ(missing.cn.data(), "");
}

TEST_F(CertInfo, UndecodableInputWritesNothing) {
  testcerts::Spec spec;
  spec.subject = {utf8("CN", "s")};
  std::vector<unsigned char> der = make(spec);
  // No bytes at all, a tag without its length, a certificate short of its last byte, and a
  // complete DER value that is an OCTET STRING instead of a certificate.
  const std::vector<std::vector<unsigned char>> bad = {
      {}, {0x30}, std::vector<unsigned char>(der.begin(), der.end() - 1), {0x04, 0x01, 0x00}};
  for (const auto& input : bad) {
    Fields f;
    // A value no certificate here produces, so that any write to version would show.
    f.version = 77;
    EXPECT_EQ(f.analyse(input), -1);
    EXPECT_EQ(f.version, 77);
    EXPECT_STREQ(f.serial.data(), "");
    EXPECT_STREQ(f.issuer.data(), "");
  }
}

}  // namespace
