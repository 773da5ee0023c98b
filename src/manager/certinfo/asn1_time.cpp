// ASN.1 UTCTime and GeneralizedTime to seconds since 1970, proleptic Gregorian, in 64-bit
// arithmetic for every year from 0 to 9999.
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "certinfo.h"

namespace {

constexpr std::int64_t kDay = 86400;

const signed char kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                       {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

long fail(int* err, int code) {
  if (err) *err = code;
  return 0;
}

}  // namespace

// Sets *err but never clears it, so a caller can read several fields in a row with one flag and
// test it once at the end.
int mypint(const char** cursor, int digits, int min, int max, int* err) {
  int value = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = **cursor;
    if (!is_digit(c)) {
      *err = 1;
      return 0;
    }
    value = value * 10 + (c - '0');
    ++*cursor;
  }
  if (value < min || value > max) *err = 1;
  return value;
}

long ASN1_TIME_get(const ASN1_TIME* time, int* err) {
  if (!time) return fail(err, 1);
  const int type = ASN1_STRING_type(time);
  const char* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  const int length = ASN1_STRING_length(time);
  // Parsing below goes by characters and not by length, so the terminator has to be there: it is a
  // non-digit, which stops every read.
  if ((type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) || !p || length < 0 ||
      p[length] != '\0')
    return fail(err, 1);
  const bool generalized = type == V_ASN1_GENERALIZEDTIME;

  int e = 0;
  int year;
  if (generalized) {
    year = mypint(&p, 4, 0, 9999, &e);
  } else {
    const int yy = mypint(&p, 2, 0, 99, &e);
    year = yy < 50 ? 2000 + yy : 1900 + yy;
  }
  const int month = mypint(&p, 2, 1, 12, &e);
  const int day = mypint(&p, 2, 1, 31, &e);
  const int hour = mypint(&p, 2, 0, 23, &e);
  const int minute = mypint(&p, 2, 0, 59, &e);
  // Seconds may be left out: in "2301020304Z" the cursor is already on the Z, and 0 is used.
  const int second = is_digit(*p) ? mypint(&p, 2, 0, 59, &e) : 0;
  if (e) return fail(err, 1);

  if (generalized) {
    while (*p == '.' || *p == ',' || is_digit(*p)) ++p;
    if (*p == '\0') {
      struct tm tm {};
      tm.tm_year = year - 1900;
      tm.tm_mon = month - 1;
      tm.tm_mday = day;
      tm.tm_hour = hour;
      tm.tm_min = minute;
      tm.tm_sec = second;
      tm.tm_isdst = -1;
      // mktime also returns -1 for the valid instant one second before 1970, so errno, cleared
      // here, tells the two apart.
      errno = 0;
      const time_t t = mktime(&tm);
      if (t == static_cast<time_t>(-1) && errno != 0) return fail(err, 2);
      if (err) *err = 0;
      return static_cast<long>(t);
    }
  }

  std::int64_t offset = 0;  // minutes east of UTC
  if (*p == 'Z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    const int sign = *p == '-' ? -1 : 1;
    ++p;
    const int oh = mypint(&p, 2, 0, 12, &e);
    const int om = mypint(&p, 2, 0, 59, &e);
    if (e) return fail(err, 1);
    // "+0800" gives 480 and "-0130" gives -90; the sum below subtracts this to get back to UTC.
    offset = sign * (oh * 60 + om);
  } else {
    return fail(err, 1);
  }
  if (*p != '\0') return fail(err, 1);

  std::int64_t days_before = 0;
  for (int m = 0; m < month - 1; ++m) days_before += kMonthDays[leap(year) ? 1 : 0][m];
  std::int64_t r = second + (minute - offset) * 60 + static_cast<std::int64_t>(hour) * 3600 +
                   static_cast<std::int64_t>(day - 1) * kDay + days_before * kDay +
                   static_cast<std::int64_t>(year - 1970) * 365 * kDay;
  if (year >= 1970) {
    // Counts the leap days before January 1 of the year: 1972 gives 0 and 1973 gives 1. The loop
    // then takes back century years such as 2100, while 2000 and 2400 keep their day.
    r += ((year - 1969) / 4) * kDay;
    for (int c = 2100; c < year; c += 100)
      if (c % 400 != 0) r -= kDay;
    // A zone can move the instant across 1970: midnight of 1970-01-01 at +0100 gives -3600 and is
    // refused.
    if (r < 0) return fail(err, 2);
  } else {
    // Here the year itself counts, as its own leap day lies between its January 1 and 1970: 1969
    // gives 0 and 1968 gives 1. For 1900 the quotient is 18, and the loop hands one day back,
    // leaving the 17 leap years from 1904 to 1968.
    r -= ((1972 - year) / 4) * kDay;
    if (year <= 1900)
      for (int c = 1900; c >= year; c -= 100)
        if (c % 400 != 0) r += kDay;
    if (r >= 0) return fail(err, 2);
  }
  if (err) *err = 0;
  return static_cast<long>(r);
}
