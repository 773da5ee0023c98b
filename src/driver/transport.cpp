// Exchange with the key through the client library's transport functions.
#include "transport.h"

#include <openssl/crypto.h>

#include <cstring>

#include "ZkTransServiceCom.h"
#include "channel.h"
#include "include/tk_base.h"
#include "key_profile.h"

namespace zkdrv {

// Sends padded frames to the key, reads the answers and keeps the session values they renew.
// usb_ssn pairs one usb_write with one usb_read, which has usb_parse_res and usb_check_sc examine
// the answer's tail. These store the new random and session code as candidates, and synchronize
// makes them current after status 0x9000. The values are globals, so usb_ssn and synchronize work
// under a ChannelHold.
std::atomic_flag g_usb_lock = ATOMIC_FLAG_INIT;
std::uint16_t g_rec_len;
std::uint16_t g_rec_sw;

namespace {

// Counts holds per thread, so synchronize can call usb_ssn, which takes its own hold, without
// finding the lock busy.
thread_local unsigned t_hold_depth = 0;

unsigned be16(const std::uint8_t* p) {
  return (unsigned{p[0]} << 8) | p[1];
}

}  // namespace

// Does not wait: if another thread has the lock, held_ stays false and the caller must check
// held().
ChannelHold::ChannelHold() {
  if (t_hold_depth == 0 && g_usb_lock.test_and_set(std::memory_order_acquire)) return;  // busy
  ++t_hold_depth;
  held_ = true;
}

ChannelHold::~ChannelHold() {
  // The outermost hold alone releases the lock; an inner one just lowers the depth.
  if (held_ && --t_hold_depth == 0) g_usb_lock.clear(std::memory_order_release);
}

int usb_write(void* handle, const std::uint8_t* frame, std::size_t len) {
  if (!frame || len < 1 || len > kMaxFrame) return 0;
  static thread_local std::uint8_t padded[kPaddedFrameMax];
  // Transfers are whole 512-byte blocks, zero-filled behind the frame: 600 bytes become 1024.
  std::size_t total = (len + 511) / 512 * 512;
  std::memcpy(padded, frame, len);
  std::memset(padded + len, 0, total - len);
  int st = SCSI_Send(handle, padded, total);
  OPENSSL_cleanse(padded, total);
  return st == 0 ? 1 : 0;
}

// *expected_len is the room on entry and the payload length on success. A longer payload is
// refused, not cut short.
int usb_read(void* handle, std::uint8_t* payload, std::uint16_t* expected_len, std::uint16_t* sw,
             std::uint8_t* mark_echo) {
  if (!sw || !mark_echo) return 0;
  if (expected_len && *expected_len != 0 && !payload) return 0;
  if (payload && !expected_len) return 0;  // no bound to copy against
  static thread_local std::uint8_t first[kFirstRead];
  static thread_local std::uint8_t second[kSecondReadMax];
  unsigned long want = kFirstRead;
  std::memset(first, 0, sizeof first);
  if (SCSI_Recieve(handle, first, &want) != 0) return 0;
  unsigned L = be16(first);
  if (L < kAnswerMinL || L > kAnswerMaxL) return 0;
  unsigned plen = L - kAnswerMinL;
  if (expected_len && plen > *expected_len) return 0;
  const std::uint8_t* answer = first;
  // The answer takes L + 2 bytes, so 510 is the largest L that fits in 512. For L = 600 the read
  // asks for 1024.
  if (L >= 511) {
    want = ((L + 2) + 511) / 512 * 512;
    std::memset(second, 0, sizeof second);
    if (SCSI_Recieve(handle, second, &want) != 0) return 0;
    // Restores the start from the first read, so the length parsed below is the one already
    // checked.
    std::memcpy(second, first, kFirstRead);
    answer = second;
  }
  std::uint8_t echo = 0;
  std::uint16_t status = 0;
  if (!usb_parse_res(answer, &echo, &status)) return 0;
  *mark_echo = echo;
  *sw = status;
  if (payload) std::memcpy(payload, answer + 2, plen);
  if (expected_len) *expected_len = static_cast<std::uint16_t>(plen);
  return 1;
}

int usb_parse_res(const std::uint8_t* answer, std::uint8_t* mark_echo, std::uint16_t* sw) {
  unsigned L = be16(answer);
  if (L < kAnswerMinL || L > kAnswerMaxL) return 0;
  *mark_echo = answer[L - 113];
  // The tail is found from L: mark at L - 113, 16 random bytes at L - 112, session block of 96 at
  // L - 96 and status word at L.
  const std::uint8_t* fresh = answer + L - 112;
  if (std::memcmp(fresh, g_rdm, 16) == 0) return 0;  // replayed random
  std::memcpy(g_new_rdm, fresh, 16);
  if (!usb_check_sc(answer + L - 96)) return 0;
  *sw = static_cast<std::uint16_t>(be16(answer + L));
  return 1;
}

int usb_check_sc(const std::uint8_t* block) {
  // A replayed session block (the last one accepted) is refused.
  if (CRYPTO_memcmp(block, g_last_sc, 96) == 0) return 0;
  // The block is three 32-byte segments, and each must match its own check value before a session
  // code is derived.
  for (std::size_t i = 0; i < 3; ++i)
    if (zk::profile::fold_segment(block + 32 * i) != zk::profile::fold_check(i)) return 0;
  zk::profile::derive_session_code(block, g_new_soul_code);
  std::memcpy(g_last_sc, block, 96);
  return 1;
}

int usb_ssn(void* handle, const std::uint8_t* frame, std::size_t len, std::uint8_t* payload,
            std::uint16_t* expected_len, std::uint16_t* sw, std::uint8_t* mark_echo) {
  // One hold spans write and read, so another thread using usb_ssn cannot take this frame's
  // answer.
  ChannelHold hold;
  if (!hold.held()) return 0;  // busy
  return usb_write(handle, frame, len) && usb_read(handle, payload, expected_len, sw, mark_echo);
}

int usb_enum(int* count, unsigned long* list) {
  SCSI_Enum_Num(count, list);
  return 0;
}

long usb_open_by_id(int index) {
  // Starts as null because success is judged by the handle, not by the result of SCSI_Open.
  void* handle = nullptr;
  SCSI_Open(index, &handle);
  return handle ? reinterpret_cast<long>(handle) : -1;
}

int usb_close(void* handle) {
  return SCSI_Close(handle) == 0 ? 1 : 0;
}

long synchronize(void* handle) {
  // Held until the copies below are done; otherwise another thread's answer could replace the
  // candidates first.
  ChannelHold hold;
  if (!hold.held()) return TK_ERR_EXCHANGE;
  std::uint8_t frame[16];
  const std::uint8_t want = 0x10;
  int len = frame_build(frame, 0, 0x11, 0, &want, 1);
  std::uint8_t discard[16];
  std::uint16_t expected = sizeof discard;
  std::uint16_t sw = 0;
  std::uint8_t echo = 0;
  if (!usb_ssn(handle, frame, static_cast<std::size_t>(len), discard, &expected, &sw, &echo))
    return TK_ERR_EXCHANGE;
  // Another status is returned as the error, and the current random and session code stay in
  // force.
  if (sw != 0x9000) return sw;
  std::memcpy(g_rdm, g_new_rdm, 16);
  std::memcpy(g_soul_code, g_new_soul_code, 32);
  return TK_OK;
}

}  // namespace zkdrv
