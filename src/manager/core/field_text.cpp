/*
 * Turns fixed-size byte fields, which may lack a closing zero, into QStrings, directly for UTF-8
 * and through iconv for GBK.
 */
#include "field_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>

QString Utf8Field(const char* field, std::size_t size) {
  return QString::fromUtf8(field, static_cast<qsizetype>(strnlen(field, size)));
}

QString GbkField(const char* field, std::size_t size) {
  std::size_t n = strnlen(field, size);
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1))
    return QString::fromUtf8(field, static_cast<qsizetype>(n));
  std::string out;
  char* in = const_cast<char*>(field);
  std::size_t inLeft = n;
  char buf[256];
  while (inLeft > 0) {
    char* o = buf;
    std::size_t oLeft = sizeof buf;
    std::size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, static_cast<std::size_t>(o - buf));
    // E2BIG only means buf is full, and the next round goes on from in. Other errors skip one
    // byte, so the loop always ends: 'A', 0xFF, 'B' becomes A, U+FFFD, B.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // A byte that starts no GBK character, or a character cut at the field's end.
      out.append("\xEF\xBF\xBD");
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  return QString::fromStdString(out);
}
