// Confirmation text of a signature: a byte scanner (not an XML parser) that turns the items
// "<d><m><k>key</k><v>value</v></m>...</d>" of a message into one line per item, key text then
// value text, each line ended by CR LF. Only the one-letter tags d, m, k and v (and their
// upper-case forms) are known; attributes, entities, comments and nesting are not. The text's bytes
// are left as they are; the window reads them as UTF-8.
#pragma once

#include <cstddef>

// Size of the message copy the scanner works on; longer messages are scanned up to here only.
inline constexpr unsigned int kXmlMessageMax = 4096;
// Size of the caller's text buffer: at most 1039 text bytes and the terminating zero.
inline constexpr unsigned int kXmlTextSize = 1040;
// Room of the item buffer: an item (key plus value) holds at most 1024 bytes.
inline constexpr unsigned int kXmlItemRoom = 1025;
// Position that stands for "no match" and item length that stands for "does not fit".
inline constexpr unsigned int kXmlNone = 0xFFFF;

inline constexpr long kXmlOk = 0x9000;
inline constexpr long kXmlItemTooLong = -1;

// Position of the first `str` in the first n bytes of data (just past it when `after`), or
// kXmlNone.
unsigned int xml_find_str(const unsigned char* data, unsigned int n, const char* str,
                          unsigned char after);

// Lower-cases, in place, every one-letter tag name "<X>" and "</X>" in the first len bytes.
void xml_uniform(unsigned char* buf, unsigned int len);

// Finds the next complete "<m><k>..</k><v>..</v></m>" in the n bytes of src and copies key and
// value text into item. *room: in, the room in item; out, K + V, or kXmlNone when they do not fit.
// When consumed is given it receives the position just past the "</m>". False when there is no
// further complete item.
bool xml_find_item(const unsigned char* src, unsigned int n, unsigned char* item,
                   unsigned int* room, unsigned int* consumed);

// Fills text (kXmlTextSize bytes) from the items of the "<d>" element of the len bytes of data,
// which it lower-cases in place. kXmlOk also when there is no "<d>" (text untouched);
// kXmlItemTooLong when an item holds more than 1024 bytes (text untouched). Each call starts
// afresh: a "<d>" left open in one message does not reach into the next. The text is cut at a
// character boundary when it would pass 1039 bytes.
long xml_parser(unsigned char* data, unsigned int len, char* text);

// Confirmation text of a message to be signed: the first kXmlMessageMax bytes of msg are scanned in
// a copy (msg is not touched); text (kXmlTextSize bytes) starts empty.
void xml_confirm_text(const unsigned char* msg, std::size_t len, char* text);
