// The common course of every device command.
#include "command.h"

#include <openssl/crypto.h>

#include "channel.h"
#include "dev_table.h"
#include "key_profile.h"
#include "transport.h"

namespace zkdrv {

long DeviceCommand::begin(bool refresh) {
  if (!get_dev_mutex(handle_)) return TK_ERR_HANDLE;
  hold_.emplace();
  if (long r = hold_->result(); r != TK_OK) return r;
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
  // The mark comes first: an answer that does not belong to the last frame must not have its
  // status word believed.
  if (!mark_ok()) return TK_ERR_MARK;
  return sw_;
}

long DeviceCommand::transact(int mac, std::uint8_t ins, std::uint8_t p1, const std::uint8_t* data,
                             std::size_t n, std::uint8_t* payload, std::uint16_t* expected_len) {
  // Leaves room for 6 header and 4 MAC bytes, so n is at most 5990 and fits the 16-bit cast below.
  if (n > kMaxFrame - 10) return TK_ERR_ARG;
  std::uint8_t frame[kMaxFrame];
  const int flen = frame_build(frame, mac, ins, p1, data, static_cast<std::uint16_t>(n));
  long r = exchange(frame, static_cast<std::size_t>(flen), payload, expected_len);
  OPENSSL_cleanse(frame, n + 10);
  if (r != TK_OK) return r;
  return verdict();
}

long presence_query(void* handle, std::uint8_t ins, const std::uint8_t* data, std::uint16_t n) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t answer[1] = {0};
  // Goes in as the room in answer and comes back as the received length.
  std::uint16_t rec = sizeof answer;
  if (long r = cmd.transact(0, ins, 0, data, n, answer, &rec); r != TK_OK) return r;
  if (rec != 1) return TK_ERR_LENGTH;
  return answer[0];
}

}  // namespace zkdrv
