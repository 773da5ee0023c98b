#include "p11_xml.h"

#include <cstring>

namespace {

// Accumulator of the lines; holds more than the text can, so that the cut can see the next byte.
constexpr unsigned int kAccSize = 2050;
constexpr unsigned int kTextMax = kXmlTextSize - 1;

bool is_upper(unsigned char c) {
  return c >= 'A' && c <= 'Z';
}

// Appends n bytes to the NUL-terminated accumulator as far as there is room.
void acc_append(char* acc, unsigned int* used, const char* bytes, unsigned int n) {
  unsigned int room = kAccSize - 1 - *used;
  if (n > room) n = room;
  std::memcpy(acc + *used, bytes, n);
  *used += n;
  acc[*used] = 0;
}

// Length of the first `len` bytes of acc cut to at most max, so that no UTF-8 character is split
// at the end.
unsigned int cut_at_character(const char* acc, unsigned int len, unsigned int max) {
  if (len <= max) return len;
  auto cont = [&](unsigned int i) { return (static_cast<unsigned char>(acc[i]) & 0xC0) == 0x80; };
  if (!cont(max)) return max;
  // Back to the lead byte of the character that would be split (at most three steps).
  for (unsigned int cut = max; cut > 0 && max - cut < 3;) {
    --cut;
    if ((static_cast<unsigned char>(acc[cut]) & 0xC0) == 0xC0) return cut;
    if (!cont(cut)) break;
  }
  return max;  // no UTF-8 there: cut by bytes
}

}  // namespace

unsigned int xml_find_str(const unsigned char* data, unsigned int n, const char* str,
                          unsigned char after) {
  std::size_t m = std::strlen(str);
  if (m > n) return kXmlNone;
  for (unsigned int i = 0; i + m <= n; ++i) {
    if (std::memcmp(data + i, str, m) == 0) return after ? i + static_cast<unsigned int>(m) : i;
  }
  return kXmlNone;
}

void xml_uniform(unsigned char* buf, unsigned int len) {
  for (unsigned int i = 0; i < len; ++i) {
    if (buf[i] != '<') continue;
    if (i + 2 < len && buf[i + 2] == '>' && is_upper(buf[i + 1])) {
      buf[i + 1] = static_cast<unsigned char>(buf[i + 1] - 'A' + 'a');
    } else if (i + 3 < len && buf[i + 1] == '/' && buf[i + 3] == '>' && is_upper(buf[i + 2])) {
      buf[i + 2] = static_cast<unsigned char>(buf[i + 2] - 'A' + 'a');
    }
  }
}

bool xml_find_item(const unsigned char* src, unsigned int n, unsigned char* item,
                   unsigned int* room, unsigned int* consumed) {
  unsigned int a = xml_find_str(src, n, "<m>", 1);
  if (a == kXmlNone) return false;
  unsigned int end = xml_find_str(src + a, n - a, "</m>", 0);
  if (end == kXmlNone) return false;
  if (consumed) *consumed = a + end + 4;
  // The element's content: src[a .. a + end).
  const unsigned char* el = src + a;

  unsigned int k = xml_find_str(el, end, "<k>", 1);
  if (k == kXmlNone) return false;
  unsigned int klen = xml_find_str(el + k, end - k, "</k>", 0);
  if (klen == kXmlNone) return false;
  if (klen >= *room) {
    *room = kXmlNone;
    return true;
  }
  std::memcpy(item, el + k, klen);

  unsigned int rest = k + klen + 4;
  unsigned int v = xml_find_str(el + rest, end - rest, "<v>", 1);
  if (v == kXmlNone) return false;
  v += rest;
  unsigned int vlen = xml_find_str(el + v, end - v, "</v>", 0);
  if (vlen == kXmlNone) return false;
  if (klen + vlen >= *room) {
    *room = kXmlNone;
    return true;
  }
  std::memcpy(item + klen, el + v, vlen);
  *room = klen + vlen;
  return true;
}

long xml_parser(unsigned char* data, unsigned int len, char* text) {
  unsigned char item[kXmlItemRoom] = {};
  char acc[kAccSize] = {};
  unsigned int used = 0;

  xml_uniform(data, len);
  unsigned int pos = xml_find_str(data, len, "<d>", 1);
  if (pos == kXmlNone) return kXmlOk;
  unsigned int end = len;
  unsigned int close = xml_find_str(data + pos, len - pos, "</d>", 1);
  if (close != kXmlNone) end = pos + close;

  unsigned int room = kXmlItemRoom;
  unsigned int consumed = 0;
  while (pos < end && xml_find_item(data + pos, end - pos, item, &room, &consumed)) {
    if (room == kXmlNone) return kXmlItemTooLong;
    // The item is appended as a string: a zero byte inside it ends it.
    acc_append(acc, &used, reinterpret_cast<const char*>(item),
               static_cast<unsigned int>(std::strlen(reinterpret_cast<const char*>(item))));
    acc_append(acc, &used, "\r\n", 2);
    room = kXmlItemRoom;
    std::memset(item, 0, sizeof item);
    pos += consumed;
  }

  unsigned int n = cut_at_character(acc, used, kTextMax);
  std::memcpy(text, acc, n);
  text[n] = 0;
  return kXmlOk;
}

void xml_confirm_text(const unsigned char* msg, std::size_t len, char* text) {
  unsigned char copy[kXmlMessageMax] = {};
  unsigned int n = len < kXmlMessageMax ? static_cast<unsigned int>(len) : kXmlMessageMax;
  if (n) std::memcpy(copy, msg, n);
  text[0] = 0;
  xml_parser(copy, n, text);
}
