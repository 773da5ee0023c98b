// The device command skeleton: registered-handle test, command lock, session refresh,
// exchange, mark check and status word. Each command plugs its frame and checks in:
//
//   DeviceCommand cmd(handle);
//   if (long r = cmd.begin(); r != TK_OK) return r;        // -16, -18, -17, refresh
//   int len = frame_build(frame, 1, INS, P1, data, n);
//   if (long r = cmd.exchange(frame, len, payload, &rec_len); r != TK_OK) return r;  // -1
//   if (long r = cmd.verdict(); r != TK_OK) return r;      // -3, then status word
//   ...own checks, copy results...
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/tk_base.h"

namespace zkdrv {

inline constexpr unsigned long kCommandLockTimeoutMs = 100000;

class DeviceCommand {
 public:
  explicit DeviceCommand(void* handle) : handle_(handle) {}
  ~DeviceCommand();
  DeviceCommand(const DeviceCommand&) = delete;
  DeviceCommand& operator=(const DeviceCommand&) = delete;

  // Handle test, lock and, with refresh, the session refresh: 0x9000 or the failure.
  long begin(bool refresh = true);
  // One exchange of a built frame. payload/expected_len as for usb_read; on success the
  // received length is in expected_len. 0x9000 or -1.
  long exchange(const std::uint8_t* frame, std::size_t len, std::uint8_t* payload = nullptr,
                std::uint16_t* expected_len = nullptr);
  // Mark check (-3), then the status word.
  long verdict() const;
  bool mark_ok() const;
  std::uint16_t sw() const { return sw_; }
  void* handle() const { return handle_; }

 private:
  void* handle_;
  void* lock_ = nullptr;
  bool locked_ = false;
  std::uint16_t sw_ = 0;
  std::uint8_t echo_ = 0;
};

}  // namespace zkdrv
