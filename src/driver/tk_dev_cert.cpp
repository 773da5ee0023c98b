// Certificates per key position: presence, read, write and deletion. A certificate the key
// will not move in one frame goes in parts of 400 bytes; every part runs under the fresh
// random and session code of the answer before it, without a session refresh.
#include <cstring>

#include "channel.h"
#include "command.h"
#include "tk_dev_internal.h"

namespace zkdrv {
namespace {

constexpr std::uint16_t kPart = 400;
// These two status words refuse a whole certificate but lead to the transfer in parts. Reading
// accepts only the first, writing accepts either.
constexpr std::uint16_t kSwParts = 0x6AC0;
constexpr std::uint16_t kSwWriteParts = 0x6AAA;

// Makes the random and session code of the last answer the current ones. It must run before each
// part frame, and only while the caller's DeviceCommand holds the channel, because all four
// buffers are shared globals.
void promote_pending() {
  std::memcpy(g_rdm, g_new_rdm, sizeof g_rdm);
  std::memcpy(g_soul_code, g_new_soul_code, sizeof g_soul_code);
}

// Asks for 400 bytes at a rising offset until a part comes back shorter. A certificate of 1000
// bytes arrives as 400, 400 and 200; one of 800 needs a third, empty part to show its end.
long read_cert_mt(DeviceCommand& cmd, const std::uint8_t pos[3], std::uint8_t* buf,
                  std::uint16_t* len) {
  std::uint16_t total = 0;
  for (;;) {
    promote_pending();
    std::uint8_t data[7];
    std::memcpy(data, pos, 3);
    put16(data + 3, total);
    put16(data + 5, kPart);
    // The caller's buffer holds TK_CERT_BUF_LEN bytes: a part that would pass its end is
    // received aside, and only what fits is kept.
    const std::size_t room = TK_CERT_BUF_LEN - total;
    std::uint8_t aside[kPart];
    std::uint8_t* to = room < kPart ? aside : buf + total;
    std::uint8_t frame[16];
    int flen = frame_build(frame, 0, 0x0E, 1, data, sizeof data);
    *len = kPart;
    // exchange() takes *len as the room at its target and returns the received length in it, so it
    // is set anew for each part.
    if (long r = cmd.exchange(frame, static_cast<std::size_t>(flen), to, len); r != TK_OK) return r;
    if (to == aside) std::memcpy(buf + total, aside, *len < room ? *len : room);
    if (long r = cmd.verdict(); r != TK_OK) return r;
    // Checked after the verdict, so an error status from the key takes precedence over the length
    // error.
    if (*len > room) return TK_ERR_LENGTH;
    total = static_cast<std::uint16_t>(total + *len);
    if (*len < kPart) break;
  }
  *len = total;
  // Only on success does *len hold the whole length; when a part fails it is left with a value
  // from that part.
  return TK_OK;
}

// Starts again at offset 0, since the key did not take the whole frame sent before. 1000 bytes go
// as 400 at offset 0, 400 at 400 and 200 at 800, and each part repeats the total.
long write_cert_mt(DeviceCommand& cmd, const std::uint8_t pos[3], const std::uint8_t* cert,
                   std::uint16_t total) {
  for (std::uint16_t off = 0; off < total;) {
    std::uint16_t part = static_cast<std::uint16_t>(total - off > kPart ? kPart : total - off);
    promote_pending();
    std::uint8_t data[9 + kPart];
    std::memcpy(data, pos, 3);
    put16(data + 3, off);
    put16(data + 5, part);
    put16(data + 7, total);
    std::memcpy(data + 9, cert + off, part);
    // The INS is that of the whole write; the 1 after it, in place of 0, marks a part.
    if (long r = cmd.transact(1, 0x6C, 1, data, 9u + part); r != TK_OK) return r;
    off = static_cast<std::uint16_t>(off + part);
  }
  return TK_OK;
}

}  // namespace

long TK_CERT_EXIST(void* handle, std::uint8_t app, std::uint8_t container, std::uint8_t key_index) {
  std::uint8_t data[3];
  put_position(data, app, container, key_index);
  return presence_query(handle, 0x10, data, sizeof data);
}

// buf must hold TK_CERT_BUF_LEN bytes: the incoming value of *len is not read but overwritten with
// that size.
long TK_CERT_READ(void* handle, std::uint8_t app, std::uint8_t container, std::uint8_t key_index,
                  std::uint8_t* buf, std::uint16_t* len) {
  if (!buf || !len) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t pos[3];
  put_position(pos, app, container, key_index);
  std::uint8_t frame[16];
  int flen = frame_build(frame, 0, 0x0E, 0, pos, sizeof pos);
  *len = TK_CERT_BUF_LEN;
  if (long r = cmd.exchange(frame, static_cast<std::size_t>(flen), buf, len); r != TK_OK) return r;
  // Mark and status are checked by hand instead of through verdict(), because kSwParts is no
  // failure here but starts the read in parts. The mark comes first, so the status of a mismatched
  // answer is not acted on.
  if (!cmd.mark_ok()) return TK_ERR_MARK;
  if (cmd.sw() == TK_OK) return TK_OK;
  if (cmd.sw() != kSwParts) return cmd.sw();
  return read_cert_mt(cmd, pos, buf, len);
}

long TK_CERT_WRITE(void* handle, std::uint8_t app, std::uint8_t container, std::uint8_t key_index,
                   const std::uint8_t* cert, int len) {
  if (!cert || len < 1 || len > TK_CERT_MAX_WRITE) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  const std::uint16_t total = static_cast<std::uint16_t>(len);
  std::uint8_t pos[3];
  put_position(pos, app, container, key_index);
  std::uint8_t data[5 + TK_CERT_MAX_WRITE];
  std::memcpy(data, pos, 3);
  put16(data + 3, total);
  std::memcpy(data + 5, cert, total);
  std::uint8_t frame[5 + TK_CERT_MAX_WRITE + 16];
  int flen = frame_build(frame, 1, 0x6C, 0, data, static_cast<std::uint16_t>(5 + total));
  if (long r = cmd.exchange(frame, static_cast<std::size_t>(flen)); r != TK_OK) return r;
  if (!cmd.mark_ok()) return TK_ERR_MARK;
  // Success and final errors both leave here; only the two part statuses go on.
  if (cmd.sw() != kSwWriteParts && cmd.sw() != kSwParts) return cmd.sw();
  return write_cert_mt(cmd, pos, cert, total);
}

long TK_CERT_DEL(void* handle, std::uint8_t app, std::uint8_t container, std::uint8_t key_index) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t data[3];
  put_position(data, app, container, key_index);
  return cmd.transact(1, 0x0F, 0, data, sizeof data);
}

}  // namespace zkdrv

using namespace zkdrv;

long TKDR_CERT_EXIST(void* handle, int app, int container, int key_index) {
  return TK_CERT_EXIST(handle, static_cast<std::uint8_t>(app), static_cast<std::uint8_t>(container),
                       static_cast<std::uint8_t>(key_index));
}

long TKDR_CERT_READ(void* handle, int app, int container, int key_index, unsigned char* buf,
                    unsigned short* len) {
  return TK_CERT_READ(handle, static_cast<std::uint8_t>(app), static_cast<std::uint8_t>(container),
                      static_cast<std::uint8_t>(key_index), buf, len);
}

long TKDR_CERT_WRITE(void* handle, int app, int container, int key_index, const unsigned char* cert,
                     int len) {
  return TK_CERT_WRITE(handle, static_cast<std::uint8_t>(app), static_cast<std::uint8_t>(container),
                       static_cast<std::uint8_t>(key_index), cert, len);
}

long TKDR_CERT_DEL(void* handle, int app, int container, int key_index) {
  return TK_CERT_DEL(handle, static_cast<std::uint8_t>(app), static_cast<std::uint8_t>(container),
                     static_cast<std::uint8_t>(key_index));
}
