// Exchange with the key: padded writes, one- or two-read answers, trailer checks and
// the session refresh.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zkdrv {

inline constexpr std::size_t kPaddedFrameMax = 6144;
inline constexpr std::size_t kFirstRead = 512;
inline constexpr std::size_t kSecondReadMax = 6000;
inline constexpr unsigned kAnswerMinL = 115;
inline constexpr unsigned kAnswerMaxL = 5120;
inline constexpr std::size_t kTrailer = 113;

// How long a hold of the key across commands (TKDR_KEY_HOLD) waits for another thread's
// call to leave the channel: longer than a command that waits for another program to let
// the key go.
inline constexpr unsigned long kChannelWaitMs = 110000;

// The channel held for a scope (a whole device command, a refresh, an exchange),
// re-entrantly on its thread. The channel state (session random and code, the pending
// ones, the mark) is read and written only by the thread that holds it, so a second
// thread never meets a mixed session: a command fails at once (-1) while another thread
// holds the channel; a hold with wait_ms waits for the holder, after the waiters that came
// before it, and gives up after wait_ms. A forked child starts with the channel free.
class ChannelHold {
 public:
  explicit ChannelHold(unsigned long wait_ms = 0);  // held() tells whether it was had
  ~ChannelHold();
  ChannelHold(const ChannelHold&) = delete;
  ChannelHold& operator=(const ChannelHold&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
  unsigned generation_ = 0;
};
// True while some thread of the process holds the channel.
bool channel_busy();
extern std::uint16_t g_rec_len;
extern std::uint16_t g_rec_sw;

int usb_write(void* handle, const std::uint8_t* frame, std::size_t len);
// expected_len: in, largest payload accepted (ignored when payload is null); out, the
// received payload length. Null expected_len: any payload length, and payload must be
// null too (a buffer without a bound is refused).
int usb_read(void* handle, std::uint8_t* payload, std::uint16_t* expected_len, std::uint16_t* sw,
             std::uint8_t* mark_echo);
int usb_parse_res(const std::uint8_t* answer, std::uint8_t* mark_echo, std::uint16_t* sw);
int usb_check_sc(const std::uint8_t* block);
int usb_ssn(void* handle, const std::uint8_t* frame, std::size_t len, std::uint8_t* payload,
            std::uint16_t* expected_len, std::uint16_t* sw, std::uint8_t* mark_echo);
int usb_enum(int* count, unsigned long* list);
long usb_open_by_id(int index);
int usb_close(void* handle);
// Session refresh: 0x9000, the key's status word, or -1.
long synchronize(void* handle);

}  // namespace zkdrv
