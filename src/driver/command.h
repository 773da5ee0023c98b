// The device command skeleton: registered-handle test, command lock, session refresh,
// exchange, mark check and status word. Each command plugs its frame and checks in:
//
//   DeviceCommand cmd(handle);
//   if (long r = cmd.begin(); r != TK_OK) return r;        // -16, -18, -17, refresh
//   int len = frame_build(frame, 1, INS, P1, data, n);
//   if (long r = cmd.exchange(frame, len, payload, &rec_len); r != TK_OK) return r;  // -1
//   if (long r = cmd.verdict(); r != TK_OK) return r;      // -3, then status word
//   ...own checks, copy results...
// transact() does the frame, exchange and verdict in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "include/tk_base.h"
#include "key_lock.h"
#include "transport.h"

namespace zkdrv {

class DeviceCommand {
 public:
  explicit DeviceCommand(void* handle) : handle_(handle) {}
  DeviceCommand(const DeviceCommand&) = delete;
  DeviceCommand& operator=(const DeviceCommand&) = delete;

  // Handle test, the key (-1 while another thread's command holds it, -18, -17: see
  // KeyHold) and, with refresh, the session refresh: 0x9000 or the failure. The key stays
  // held until the command ends.
  long begin(bool refresh = true);
  // One exchange of a built frame. payload/expected_len as for usb_read; on success the
  // received length is in expected_len. 0x9000 or -1.
  long exchange(const std::uint8_t* frame, std::size_t len, std::uint8_t* payload = nullptr,
                std::uint16_t* expected_len = nullptr);
  // Mark check (-3), then the status word.
  long verdict() const;
  // Frame (MAC-protected with mac != 0), exchange and verdict; the frame is wiped after
  // use. -2 for n bytes that cannot fit a frame; payload/expected_len as for exchange.
  long transact(int mac, std::uint8_t ins, std::uint8_t p1, const std::uint8_t* data, std::size_t n,
                std::uint8_t* payload = nullptr, std::uint16_t* expected_len = nullptr);
  bool mark_ok() const;
  std::uint16_t sw() const { return sw_; }
  void* handle() const { return handle_; }

 private:
  void* handle_;
  std::optional<KeyHold> hold_;
  std::uint16_t sw_ = 0;
  std::uint8_t echo_ = 0;
};

// A presence query: begin, then a plain command answered by one byte. The byte, -8 for
// an answer of another length, or the skeleton's results.
long presence_query(void* handle, std::uint8_t ins, const std::uint8_t* data, std::uint16_t n);

// The position as the frames carry it: application, key index, container (low 8 bits).
inline void put_position(std::uint8_t* p, int app, int container, int key_index) {
  p[0] = static_cast<std::uint8_t>(app);
  p[1] = static_cast<std::uint8_t>(key_index);
  p[2] = static_cast<std::uint8_t>(container);
}

// A 16-bit field, big-endian.
inline void put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace zkdrv
