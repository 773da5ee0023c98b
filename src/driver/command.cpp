// The common course of every device command.
#include "command.h"

#include "channel.h"
#include "dev_table.h"
#include "key_profile.h"
#include "transport.h"

namespace zkdrv {

DeviceCommand::~DeviceCommand() {
  if (lock_) {
    if (locked_) LinuxUnlockMutex(lock_);
    LinuxDestroyMutex(lock_);
  }
}

long DeviceCommand::begin(bool refresh) {
  if (!get_dev_mutex(handle_)) return TK_ERR_HANDLE;
  lock_ = LinuxCreateMutex();
  if (!lock_) return TK_ERR_LOCK_CREATE;
  if (LinuxLockMutex(lock_, kCommandLockTimeoutMs) != 0) return TK_ERR_LOCK_TIMEOUT;
  locked_ = true;
  if (!refresh) return TK_OK;
  return synchronize(handle_);
}

long DeviceCommand::exchange(const std::uint8_t* frame, std::size_t len, std::uint8_t* payload,
                             std::uint16_t* expected_len) {
  g_rec_len = expected_len ? *expected_len : 0;
  if (!usb_ssn(handle_, frame, len, payload, expected_len, &sw_, &echo_)) return TK_ERR_EXCHANGE;
  g_rec_len = expected_len ? *expected_len : 0;
  g_rec_sw = sw_;
  return TK_OK;
}

bool DeviceCommand::mark_ok() const {
  return zk::profile::mark_from_echo(echo_, g_rdm) == g_stmark;
}

long DeviceCommand::verdict() const {
  if (!mark_ok()) return TK_ERR_MARK;
  return sw_;
}

}  // namespace zkdrv
