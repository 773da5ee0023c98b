// Device information, the driver version and the firmware version test.
#include <cstdio>
#include <cstring>

#include "channel.h"
#include "command.h"
#include "tk_dev_internal.h"

#ifndef ZK_BUILD_TIME
// Fallback for builds that don't define the time themselves. It parses to the same values
// driver_version falls back to.
#define ZK_BUILD_TIME "1970-01-01 00:00:00"
#endif

namespace zkdrv {
namespace {

// The length the device's answer must have exactly. The highest byte TK_GET_DEV_INFO reads is
// R[167], so its fixed offsets all lie inside.
constexpr std::size_t kInfoAnswer = 256;

// "ZKM350 API 1.1.2 hh:mm:ss Mmm dd yyyy" from the build time "yyyy-mm-dd hh:mm:ss", the date
// in the compiler's form (day padded with a blank).
void driver_version(char out[64]) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  // All six fields must parse, otherwise a half-read time would be mixed with defaults. The month
  // is checked as well because it indexes kMonths.
  if (std::sscanf(ZK_BUILD_TIME, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6 || mo < 1 ||
      mo > 12)
    y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  std::memset(out, 0, 64);
  // The remainders bound every field's width, so the text is always 37 characters and fits the 64
  // bytes with its terminator.
  std::snprintf(out, 64, "ZKM350 API 1.1.2 %02u:%02u:%02u %s %2u %04u", h % 100, mi % 100, s % 100,
                kMonths[mo - 1], d % 100, y % 10000);
}

// Next number of a dotted version text; false at its end.
bool next_number(const char*& p, unsigned long& v) {
  // Leaves v alone at the end of the text, so the caller's 0 stands in for a missing part.
  if (!*p) return false;
  v = 0;
  while (*p >= '0' && *p <= '9') {
    // Stops adding digits once v has nine significant ones, which keeps it within a 32-bit long.
    // Further digits are still skipped.
    if (v < 100000000) v = v * 10 + static_cast<unsigned long>(*p - '0');
    ++p;
  }
  if (*p == '.')
    ++p;
  else
    p = "";  // anything else ends the number list
  return true;
}

}  // namespace

// Compares number by number, not as text: "1.10" is above "1.9" because 10 > 9. A shorter text
// counts as padded with zeros, so "1.2" equals "1.2.0" but is below "1.2.2".
int compare_versions(const char* a, const char* b) {
  for (;;) {
    unsigned long x = 0, y = 0;
    bool more_a = next_number(a, x);
    bool more_b = next_number(b, y);
    if (!more_a && !more_b) return 0;
    if (x != y) return x < y ? -1 : 1;
  }
}

long TK_GET_DRI_VER(TK_DRI_VER* ver) {
  if (!ver) return TK_ERR_ARG;
  driver_version(ver->text);
  return TK_OK;
}

}  // namespace zkdrv

using namespace zkdrv;

long TK_GET_DEV_INFO(void* handle, TK_DEV_INFO* info) {
  if (!info) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t R[kInfoAnswer] = {};
  std::uint16_t rec = sizeof R;
  if (long r = cmd.transact(0, 0x07, 0, nullptr, 0, R, &rec); r != TK_OK) return r;
  // rec went in as the buffer size and came back as the received length. The caller's record is
  // untouched until this test has passed.
  if (rec != kInfoAnswer) return TK_ERR_LENGTH;

  std::memset(info, 0, sizeof *info);
  std::memcpy(info->maker, R + 0, 20);
  std::memcpy(info->model, R + 67, 20);
  std::memcpy(info->dev_name, R + 20, 20);
  std::memcpy(info->text1, R + 87, 20);
  std::memcpy(info->fw_version, R + 40, 8);
  driver_version(info->drv_version);
  std::memcpy(info->text2, R + 107, 20);
  std::memcpy(info->serial, R + 127, 16);
  // Two-byte values arrive high byte first: 0x01, 0x02 gives 258.
  info->value1 = static_cast<uint16_t>((R[143] << 8) | R[144]);
  info->value2 = static_cast<uint16_t>((R[145] << 8) | R[146]);
  // Caps the device's count before it sizes the copy: a count of 12 becomes 10, so 20 bytes are
  // copied. Entries beyond the count keep the zeros from the memset.
  info->item_count = R[147] > 10 ? 10 : R[147];
  std::memcpy(info->items, R + 148, 2u * info->item_count);
  info->pin_tries = R[58];
  info->flag_bit0 = R[50] & 0x01;
  info->flag_bit7 = (R[50] >> 7) & 0x01;
  info->init_pin = (R[50] >> 5) & 0x01;
  return TK_OK;
}

long TKDR_GET_DEV_INFO(void* handle, TK_DEV_INFO* info) {
  return TK_GET_DEV_INFO(handle, info);
}

long TKDR_GET_DRI_VER(TK_DRI_VER* ver) {
  return TK_GET_DRI_VER(ver);
}

// Returns 1 for firmware below 1.2.2 and also when the information can't be read, so a caller
// can't tell the two apart. 0 means 1.2.2 or later.
long aid_Judge_FW_Version(void* handle) {
  TK_DEV_INFO info;
  std::memset(&info, 0, sizeof info);
  if (TK_GET_DEV_INFO(handle, &info) != TK_OK) return 1;
  // The version bytes are copied raw from the answer and may lack a terminator, which
  // compare_versions needs to stop.
  info.fw_version[sizeof info.fw_version - 1] = 0;
  return compare_versions(info.fw_version, "1.2.2") < 0 ? 1 : 0;
}
