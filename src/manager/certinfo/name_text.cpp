#include "name_text.h"

#include <iconv.h>

#include <cstdio>
#include <cstring>

namespace zk::certinfo {

bool value_text(const ASN1_STRING* value, char (&out)[kTextArea]) {
  std::memset(out, 0, sizeof out);
  const char* in = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  const int length = ASN1_STRING_length(value);
  const std::size_t n = in && length > 0 ? static_cast<std::size_t>(length) : 0;
  if (ASN1_STRING_type(value) != V_ASN1_UTF8STRING) {
    if (n > 0) std::memcpy(out, in, n < kTextArea - 1 ? n : kTextArea - 1);
    return true;
  }
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* src = const_cast<char*>(in ? in : "");
  std::size_t src_left = n;
  char* dst = out;
  std::size_t dst_left = kTextArea - 1;
  // A conversion that stops (bad UTF-8, a character GBK lacks, no more room) keeps what
  // was converted before it.
  iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  return true;
}

void append(char* area, std::size_t size, const char* text) {
  // The size must be at least 1. A 300-byte area that already holds 299 characters leaves room for
  // 0, and nothing is added.
  const std::size_t used = strnlen(area, size - 1);
  const std::size_t room = size - 1 - used;
  const std::size_t n = strnlen(text, room);
  std::memcpy(area + used, text, n);
  area[used + n] = '\0';
}

namespace {

// Formats the local time of t. The pages read a four-digit year: an instant whose local
// year falls outside 0 to 9999 (a validity of 9999-12-31 23:59:59 UTC in a zone east of
// UTC) shows as the nearest second inside, the last of 9999 or the first of year 0. That
// keeps the text a local time, as every other date, and keeps dates in their order.
void format_local(time_t t, bool with_time, char* out) {
  struct tm tm {};
  out[0] = '\0';
  if (!localtime_r(&t, &tm)) return;
  const bool late = tm.tm_year + 1900 > 9999;
  if (late || tm.tm_year + 1900 < 0) {
    tm.tm_year = late ? 9999 - 1900 : -1900;
    tm.tm_mon = late ? 11 : 0;
    tm.tm_mday = late ? 31 : 1;
    tm.tm_hour = late ? 23 : 0;
    tm.tm_min = tm.tm_sec = late ? 59 : 0;
  }
  char text[64];
  if (with_time)
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
  const std::size_t n = strnlen(text, 15);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

void local_date(time_t t, char* out) {
  format_local(t, false, out);
}

void local_date_time(time_t t, char* out) {
  format_local(t, true, out);
}

}  // namespace zk::certinfo
