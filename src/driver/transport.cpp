// Exchange with the key through the client library's transport functions.
#include "transport.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "ZkTransServiceCom.h"
#include "channel.h"
#include "include/tk_base.h"
#include "key_profile.h"

namespace zkdrv {

std::uint16_t g_rec_len;
std::uint16_t g_rec_sw;

namespace {

// The channel's holder and its waiters: tickets taken in turn, served in that order.
// A waiter that gives up leaves its ticket behind, and the release skips it.
struct Channel {
  static constexpr int kGoneMax = 64;
  std::mutex m;
  std::condition_variable cv;
  unsigned long long next = 0;     // the ticket the next caller takes
  unsigned long long serving = 0;  // the ticket that holds the channel (free when == next)
  unsigned long long gone[kGoneMax] = {};
  int ngone = 0;

  bool erase_gone(unsigned long long ticket) {
    for (int i = 0; i < ngone; ++i) {
      if (gone[i] != ticket) continue;
      gone[i] = gone[--ngone];
      return true;
    }
    return false;
  }
};

// Made again in a forked child, whose copy may be locked by a thread that is not there.
// Never destroyed: a thread may still wait on it while the process exits.
Channel* const g_channel = new Channel;
unsigned g_generation = 0;
thread_local unsigned t_hold_depth = 0;
thread_local unsigned t_generation = 0;

void fresh_channel_in_child() {
  new (g_channel) Channel;
  ++g_generation;
}

Channel& channel() {
  static const bool registered = (::pthread_atfork(nullptr, nullptr, fresh_channel_in_child), true);
  (void)registered;
  return *g_channel;
}

bool take_channel(unsigned long wait_ms) {
  Channel& c = channel();
  std::unique_lock<std::mutex> lk(c.m);
  const unsigned long long ticket = c.next++;
  const auto turn = [&] { return c.serving == ticket; };
  if (turn() || c.cv.wait_for(lk, std::chrono::milliseconds(wait_ms), turn)) return true;
  if (c.ngone == Channel::kGoneMax) {  // no room to leave the ticket: wait for the turn
    c.cv.wait(lk, turn);
    return true;
  }
  c.gone[c.ngone++] = ticket;
  return false;
}

void give_channel() {
  Channel& c = channel();
  {
    std::lock_guard<std::mutex> lk(c.m);
    ++c.serving;
    while (c.erase_gone(c.serving)) ++c.serving;
  }
  c.cv.notify_all();
}

unsigned be16(const std::uint8_t* p) {
  return (unsigned{p[0]} << 8) | p[1];
}

}  // namespace

ChannelHold::ChannelHold(unsigned long wait_ms) {
  if (t_generation != g_generation) {
    t_generation = g_generation;
    t_hold_depth = 0;
  }
  if (t_hold_depth == 0 && !take_channel(wait_ms)) return;
  ++t_hold_depth;
  generation_ = g_generation;
  held_ = true;
}

ChannelHold::~ChannelHold() {
  if (held_ && generation_ == g_generation && --t_hold_depth == 0) give_channel();
}

bool channel_busy() {
  Channel& c = channel();
  std::lock_guard<std::mutex> lk(c.m);
  return c.serving != c.next;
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
  ChannelHold hold;
  if (!hold.held()) return 0;  // another thread kept the channel past the bound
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
