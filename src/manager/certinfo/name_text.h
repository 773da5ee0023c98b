// Helpers shared by the certificate readers: the display text of one name entry, bounded
// text assembly and the local-time date texts.
#pragma once

#include <openssl/x509.h>
#include <time.h>

#include <cstddef>

namespace zk::certinfo {

// Size of a value text and of the working areas a subject or issuer is assembled in.
constexpr std::size_t kTextArea = 1024;

// The text of a name entry's value into out (kTextArea bytes, always zero-terminated): a
// UTF8String converted to GBK (cut where the conversion stops), any other string type as
// its bytes; the text ends at its first zero byte. False when the conversion cannot be
// opened.
bool value_text(const ASN1_STRING* value, char (&out)[kTextArea]);

// Appends the zero-terminated text to the one in area (size bytes), cutting what does not
// fit; the area stays zero-terminated.
void append(char* area, std::size_t size, const char* text);

// Local-time texts of an instant: "yyyy-MM-dd" and "yyyyMMddHHmmss" (four-digit years,
// zero-padded below 1000). out holds at least 16 bytes; an instant localtime_r cannot
// represent gives the empty text.
void local_date(time_t t, char* out);
void local_date_time(time_t t, char* out);

}  // namespace zk::certinfo
