// Device name and serial numbers, display and keypad settings, web address and the
// container-name area. All plain commands.
#include <cstring>

#include "channel.h"
#include "command.h"
#include "tk_dev_internal.h"

namespace zkdrv {
namespace {

constexpr int kCapReadMax = 4000;
constexpr int kCapWriteMax = 4096;
constexpr std::size_t kNameField = 20;
constexpr std::size_t kSerialField = 16;
constexpr std::size_t kWebField = 256;

// A plain command without answer payload: status word after the mark check.
long simple_command(void* handle, std::uint8_t ins, const std::uint8_t* data, std::uint16_t n) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  return cmd.transact(0, ins, 0, data, n);
}

// Picks out the begin() failures that mean the channel was never obtained. TK_GET_WEB_ADDR leaves
// the caller's buffer alone on these.
bool lock_failure(long r) {
  return r == TK_ERR_HANDLE || r == TK_ERR_LOCK_CREATE || r == TK_ERR_LOCK_TIMEOUT;
}

}  // namespace

// Returns how many bytes of name go into the 20-byte field without splitting a UTF-8 character.
// With a two-byte character at index 19 and 20 the cut moves back to 19; with a three-byte one at
// 18 to 20 it moves to 18.
std::size_t dev_name_cut(const char* name) {
  // Looks at 21 bytes at most, enough to tell a name that fits from a longer one.
  std::size_t n = strnlen(name, kNameField + 1);
  if (n <= kNameField) return n;
  // name[20] is the first byte left out; when it continues a character, that character
  // starts before the cut and goes too (a UTF-8 character is at most 4 bytes).
  std::size_t cut = kNameField;
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80; ++i)
    --cut;
  // Four continuation bytes in a row, name[17] to name[20], cannot belong to one character, so the
  // plain cut at 20 stands.
  if ((static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) return kNameField;  // not UTF-8
  return cut;
}

long TK_READ_CAP_NAME(void* handle, std::uint8_t app, std::uint16_t offset, int length,
                      std::uint8_t* out) {
  if (!out || length < 1 || length > kCapReadMax) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t data[5] = {app};
  put16(data + 1, offset);
  put16(data + 3, static_cast<unsigned>(length));
  std::uint16_t rec = static_cast<std::uint16_t>(length);
  if (long r = cmd.transact(0, 0x19, 0, data, sizeof data, out, &rec); r != TK_OK) return r;
  // A short answer is an error, even though its bytes may already be in out.
  if (rec != length) return TK_ERR_LENGTH;
  return TK_OK;
}

long TK_WRITE_CAP_NAME(void* handle, std::uint8_t app, std::uint16_t offset, int length,
                       const std::uint8_t* bytes) {
  if (!bytes || length < 1 || length > kCapWriteMax) return TK_ERR_ARG;
  // At the upper limit the data is 5 + 4096 = 4101 bytes, which still fits the 16-bit length
  // passed on.
  std::uint8_t data[5 + kCapWriteMax] = {app};
  put16(data + 1, offset);
  put16(data + 3, static_cast<unsigned>(length));
  std::memcpy(data + 5, bytes, static_cast<std::size_t>(length));
  return simple_command(handle, 0x18, data, static_cast<std::uint16_t>(5 + length));
}

long TK_SET_DEV_NAME(void* handle, const char* name) {
  if (!name) return TK_ERR_ARG;
  // The whole field goes out, padded with zeros; a name of 20 bytes leaves no terminator in it.
  std::uint8_t field[kNameField] = {};
  std::memcpy(field, name, dev_name_cut(name));
  return simple_command(handle, 0x6E, field, sizeof field);
}

long TK_SET_DEV_SN(void* handle, const char* serial) {
  if (!serial) return TK_ERR_ARG;
  std::uint8_t field[kSerialField] = {};
  // A longer serial is cut after 16 bytes and no error is reported.
  std::memcpy(field, serial, strnlen(serial, kSerialField));
  return simple_command(handle, 0x32, field, sizeof field);
}

// out needs 16 bytes of room, and no terminator is added here.
long TK_GET_DEV_SN(void* handle, std::uint8_t* out) {
  if (!out) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint16_t rec = kSerialField;
  return cmd.transact(0, 0x33, 0, nullptr, 0, out, &rec);
}

long TK_GET_CHIP_SN(void* handle, std::uint8_t* out) {
  if (!out) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t frame[16];
  int len = frame_build(frame, 0, 0x6F, 0, nullptr, 0);
  std::uint8_t work[32] = {};
  std::uint16_t rec = sizeof work;
  if (long r = cmd.exchange(frame, static_cast<std::size_t>(len), work, &rec); r != TK_OK) return r;
  if (!cmd.mark_ok()) return TK_ERR_MARK;
  // Takes bytes 8 to 19 of the answer, so out needs room for 12. The copy comes before the status
  // is returned, so out is written even on an error status, whereas a wrong mark leaves it
  // untouched.
  std::memcpy(out, work + 8, 12);
  return cmd.sw();
}

long TK_LCD_DISPLAY(void* handle, const std::uint8_t* text, std::uint8_t length,
                    std::uint8_t mode) {
  if (!text && length > 0) return TK_ERR_ARG;
  std::uint8_t data[2 + 255] = {length, mode};
  // Skipped for length 0, where text may be null and memcpy must not be given a null pointer.
  if (length) std::memcpy(data + 2, text, length);
  return simple_command(handle, 0x67, data, static_cast<std::uint16_t>(2 + length));
}

long TK_SET_LANGUAGE(void* handle, std::uint8_t language) {
  return simple_command(handle, 0x5A, &language, 1);
}

long TK_SET_LCD_TIME_OUT(void* handle, std::uint8_t value) {
  return simple_command(handle, 0x6B, &value, 1);
}

long TK_TEST_KB_LCD(void* handle, std::uint8_t value) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t frame[16];
  int len = frame_build(frame, 0, 0xF6, 0, &value, 1);
  if (long r = cmd.exchange(frame, static_cast<std::size_t>(len)); r != TK_OK) return r;
  // The status is looked at before the mark, the reverse of TK_GET_CHIP_SN: an error status is
  // returned even when the mark is wrong too.
  if (cmd.sw() != TK_OK) return cmd.sw();
  if (!cmd.mark_ok()) return TK_ERR_MARK;
  return TK_OK;
}

// Exactly 256 bytes are accepted and fill the field without a terminator. Longer addresses are
// refused, not cut as the name and serial number are.
long TK_SET_WEB_ADDR(void* handle, const char* address) {
  if (!address) return TK_ERR_ARG;
  std::size_t n = strnlen(address, kWebField + 1);
  if (n > kWebField) return TK_ERR_ARG;
  std::uint8_t field[kWebField] = {};
  std::memcpy(field, address, n);
  return simple_command(handle, 0x51, field, sizeof field);
}

// out needs 257 bytes. Once the channel was obtained it is written on every path, also on failure:
// when the refresh fails, it is filled with zeros.
long TK_GET_WEB_ADDR(void* handle, char* out) {
  if (!out) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  long r = cmd.begin();
  if (lock_failure(r)) return r;
  std::uint8_t work[kWebField + 1] = {};
  if (r == TK_OK) {
    std::uint8_t frame[16];
    int len = frame_build(frame, 0, 0x50, 0, nullptr, 0);
    // This limits the answer to 256 bytes, so the last byte of work stays zero and ends the
    // string.
    std::uint16_t rec = kWebField;
    r = cmd.exchange(frame, static_cast<std::size_t>(len), work, &rec);
    if (r == TK_OK) {
      // A wrong length is reported ahead of the mark and status checks in verdict().
      if (rec != kWebField)
        r = TK_ERR_LENGTH;
      else
        r = cmd.verdict();
    }
  }
  std::memcpy(out, work, sizeof work);
  return r;
}

}  // namespace zkdrv

using namespace zkdrv;

long TKDR_READ_CAP_NAME(void* handle, int app, int offset, int length, unsigned char* out) {
  // An offset that does not fit the 16-bit field would wrap onto another place.
  if (offset < 0 || offset > 0xFFFF) return TK_ERR_ARG;
  return TK_READ_CAP_NAME(handle, static_cast<std::uint8_t>(app),
                          static_cast<std::uint16_t>(offset), length, out);
}

long TKDR_WRITE_CAP_NAME(void* handle, int app, int offset, int length, const unsigned char* data) {
  // Without this check the cast would turn 0x10000 into offset 0 and the write would land at the
  // start of the area.
  if (offset < 0 || offset > 0xFFFF) return TK_ERR_ARG;
  return TK_WRITE_CAP_NAME(handle, static_cast<std::uint8_t>(app),
                           static_cast<std::uint16_t>(offset), length, data);
}

long TKDR_SET_DEV_NAME(void* handle, const char* name) {
  return TK_SET_DEV_NAME(handle, name);
}

long TKDR_SET_DEV_SN(void* handle, const char* serial) {
  return TK_SET_DEV_SN(handle, serial);
}

long TKDR_GET_DEV_SN(void* handle, unsigned char* out) {
  return TK_GET_DEV_SN(handle, out);
}

long TKDR_GET_CHIP_SN(void* handle, unsigned char* out) {
  return TK_GET_CHIP_SN(handle, out);
}

long TKDR_LCD_DISPLAY(void* handle, const unsigned char* text, unsigned char length,
                      unsigned char mode) {
  return TK_LCD_DISPLAY(handle, text, length, mode);
}

long TKDR_SET_LANGUAGE(void* handle, unsigned char language) {
  return TK_SET_LANGUAGE(handle, language);
}

long TKDR_SET_LCD_TIME_OUT(void* handle, unsigned char value) {
  return TK_SET_LCD_TIME_OUT(handle, value);
}

long TKDR_TEST_KB_LCD(void* handle, unsigned char value) {
  return TK_TEST_KB_LCD(handle, value);
}

long TKDR_SET_WEB_ADDR(void* handle, const char* address) {
  return TK_SET_WEB_ADDR(handle, address);
}

long TKDR_GET_WEB_ADDR(void* handle, char* out) {
  return TK_GET_WEB_ADDR(handle, out);
}

// Sends nothing and depends on no state: the result is the fixed status 0x6A86.
long TKDR_ASYN_END(void) {
  return 0x6A86;
}

// Ignores its argument and reports success without an exchange or a change to the session code.
long get_soul_code(void*) {
  return TK_OK;
}
