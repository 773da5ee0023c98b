// ASN.1 time conversion under a fixed zone eight hours east of UTC, with no daylight saving.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "certinfo.h"
#include "test_certs.h"

namespace {

constexpr int kUtc = V_ASN1_UTCTIME;
constexpr int kGen = V_ASN1_GENERALIZEDTIME;

class Asn1Time : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  static long convert(int type, const std::string& text, int* err) {
    ASN1_TIME* t = testcerts::raw_time(type, text);
    long v = ASN1_TIME_get(t, err);
    ASN1_TIME_free(t);
    return v;
  }
};

// Days from 1970-01-01 of a proleptic Gregorian date (civil calendar arithmetic).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Case {
  int type;
  const char* text;
  long value;
  int err;
};

TEST_F(Asn1Time, ConvertsTheTable) {
  const Case cases[] = {
      // UTCTime: 49 is 2049, 50 is 1950.
      {kUtc, "491231235959Z", 2524607999L, 0},
      {kUtc, "500101000000Z", -631152000L, 0},
      // No seconds; a zone eight hours east.
      {kUtc, "2301020304Z", 1672628640L, 0},
      {kUtc, "230102030405+0800", 1672628645L - 8 * 3600, 0},
      {kUtc, "230102030405-0130", 1672628645L + 90 * 60, 0},
      // Beyond 31 bits, the last second of 9999, year 0, before 1970, century years.
      {kGen, "20380119031408Z", 2147483648L, 0},
      {kGen, "99991231235959Z", 253402300799L, 0},
      {kGen, "00000101000000Z", -62167219200L, 0},
      {kGen, "19691231235959Z", -1, 0},
      {kGen, "19000301000000Z", -2203891200L, 0},
      // A fraction is skipped; a day the month lacks runs on into the next month.
      {kGen, "20230102030405.123Z", 1672628645L, 0},
      {kGen, "20230102030405,5+0800", 1672628645L - 8 * 3600, 0},
      {kGen, "20230230120000Z", 1677758400L, 0},
      // No zone: local time.
      {kGen, "20230102030405", 1672628645L - 8 * 3600, 0},
      // The offset moves the instant to the other side of 1970.
      {kGen, "19700101000000+0100", 0, 2},
      {kGen, "19691231230000-0200", 0, 2},
      // Format errors.
      {kUtc, "230102030405", 0, 1},
      {kUtc, "230102030405+1300", 0, 1},
      {kUtc, "230102030405Zx", 0, 1},
      {kUtc, "230102030405+08", 0, 1},
      {kUtc, "230102030405+08a0", 0, 1},
      {kUtc, "231302030405Z", 0, 1},
      {kUtc, "230100030405Z", 0, 1},
      {kUtc, "230102240405Z", 0, 1},
      {kUtc, "230102036005Z", 0, 1},
      {kUtc, "230102030460Z", 0, 1},
      {kUtc, "2301a2030405Z", 0, 1},
      {kUtc, "23010203Z", 0, 1},
      {kUtc, "", 0, 1},
      {kGen, "2023010203Z", 0, 1},
      {kGen, "20230102030405Q", 0, 1},
      {V_ASN1_OCTET_STRING, "230102030405Z", 0, 1},
      {V_ASN1_UTF8STRING, "20230102030405Z", 0, 1},
  };
  for (const Case& c : cases) {
    int err = -1;
    EXPECT_EQ(convert(c.type, c.text, &err), c.value) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
  }
}

TEST_F(Asn1Time, EveryYearMatchesTheCivilCalendar) {
  for (int year = 0; year <= 9999; ++year) {
    for (unsigned month : {1u, 2u, 3u, 12u}) {
      const unsigned day = month == 2 ? 28 : 31;
      char text[32];
      std::snprintf(text, sizeof text, "%04d%02u%02u235958Z", year, month, day);
      const long want = static_cast<long>(days_from_civil(year, month, day) * 86400 + 86398);
      int err = -1;
      ASSERT_EQ(convert(kGen, text, &err), want) << text;
      ASSERT_EQ(err, 0) << text;
    }
  }
}

TEST_F(Asn1Time, ErrorPointerIsOptional) {
  EXPECT_EQ(convert(kUtc, "491231235959Z", nullptr), 2524607999L);
  EXPECT_EQ(convert(kUtc, "bad", nullptr), 0);
  EXPECT_EQ(ASN1_TIME_get(nullptr, nullptr), 0);
}

TEST_F(Asn1Time, DataMustEndAtItsLength) {
  // The byte after the counted ones must be the terminator.
  auto* data = static_cast<unsigned char*>(OPENSSL_malloc(16));
  std::memcpy(data, "230102030405Z\0xy", 16);
  ASN1_STRING* t = ASN1_STRING_type_new(kUtc);
  ASN1_STRING_set0(t, data, 13);
  int err = -1;
  EXPECT_EQ(ASN1_TIME_get(t, &err), 1672628645L);
  EXPECT_EQ(err, 0);
  ASN1_STRING_set0(t, OPENSSL_memdup("230102030405Z00", 16), 13);
  EXPECT_EQ(ASN1_TIME_get(t, &err), 0);
  EXPECT_EQ(err, 1);
  ASN1_STRING_free(t);
}

TEST(Mypint, ReadsExactlyItsDigits) {
  const char* text = "0712x";
  const char* p = text;
  int err = 0;
  EXPECT_EQ(mypint(&p, 2, 0, 99, &err), 7);
  EXPECT_EQ(mypint(&p, 2, 1, 12, &err), 12);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(p, text + 4);
  // A non-digit: 0, error, and the cursor stays on it.
  EXPECT_EQ(mypint(&p, 1, 0, 9, &err), 0);
  EXPECT_EQ(err, 1);
  EXPECT_EQ(p, text + 4);
}

TEST(Mypint, OutOfRangeStillGivesTheValue) {
  const char* p = "13";
  int err = 0;
  EXPECT_EQ(mypint(&p, 2, 1, 12, &err), 13);
  EXPECT_EQ(err, 1);
  const char* q = "1";  // fewer digits than asked: stops on the terminator
  err = 0;
  EXPECT_EQ(mypint(&q, 2, 0, 99, &err), 0);
  EXPECT_EQ(err, 1);
  EXPECT_EQ(*q, '\0');
}

}  // namespace
