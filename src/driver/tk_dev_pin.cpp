// PIN presence, registration, verification and change; format, logout and restart.
#include <openssl/crypto.h>

#include <cstring>

#include "channel.h"
#include "command.h"
#include "key_profile.h"
#include "tk_dev_internal.h"

namespace zkdrv {
namespace {

// A MAC-protected PIN command: PIN index and PIN block.
long pin_command(void* handle, std::uint8_t ins, std::uint8_t pin_index, const char* pin,
                 const char* new_pin) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  // One index byte followed by the PIN block, which takes the remaining 128 bytes.
  std::uint8_t data[129];
  data[0] = pin_index;
  // new_pin is null for registration and verification, and set for a change. The buffer is wiped
  // on failure too, since it may already hold part of a PIN.
  if (encode_pin(pin, new_pin, data + 1) != TK_OK) {
    OPENSSL_cleanse(data, sizeof data);
    return TK_ERR_PIN_BLOCK;
  }
  // The result is held back so the PIN block can be wiped before returning, whether or not the
  // command succeeded.
  long r = cmd.transact(1, ins, 0, data, sizeof data);
  OPENSSL_cleanse(data, sizeof data);
  return r;
}

// Format, logout and restart carry their guard text.
long guarded_command(void* handle, std::uint8_t ins, zk::profile::Guard guard, bool mark_check) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t frame[32];
  int len = frame_build(frame, 0, ins, 0, zk::profile::guard_text(guard),
                        static_cast<std::uint16_t>(zk::profile::kGuardLen));
  long r = cmd.exchange(frame, static_cast<std::size_t>(len));
  // Wiped before r is looked at, so the guard text leaves the stack on both paths.
  OPENSSL_cleanse(frame, sizeof frame);
  if (r != TK_OK) return r;
  // r told only whether the exchange worked; the device's own answer comes from here. Without
  // mark_check the status word alone decides.
  return mark_check ? cmd.verdict() : cmd.sw();
}

}  // namespace

// The index byte is the whole request. Its address is that of the local parameter, valid for the
// length of the call.
long TK_USER_PIN_EXIST(void* handle, std::uint8_t pin_index) {
  return presence_query(handle, 0x68, &pin_index, 1);
}

// The PIN is checked before pin_command starts a session, so a malformed one never reaches the
// device.
long TK_USER_PIN_REG(void* handle, std::uint8_t pin_index, const char* pin) {
  if (!pin_ok(pin)) return TK_ERR_ARG;
  return pin_command(handle, 0x54, pin_index, pin, nullptr);
}

// Both PINs must pass the check, and both travel in a single PIN block, so the change is one
// command.
long TK_USER_PIN_EDIT(void* handle, std::uint8_t pin_index, const char* pin, const char* new_pin) {
  if (!pin_ok(pin) || !pin_ok(new_pin)) return TK_ERR_ARG;
  return pin_command(handle, 0x04, pin_index, pin, new_pin);
}

long TK_DEV_FORMAT(void* handle) {
  return guarded_command(handle, 0x06, zk::profile::Guard::kFormat, true);
}

long TK_LOGOUT(void* handle) {
  return guarded_command(handle, 0x1F, zk::profile::Guard::kLogout, true);
}

}  // namespace zkdrv

using namespace zkdrv;

// Same frame as registration, with a different instruction byte. pin_command is private to this
// source file but reachable here through the using directive above.
long TK_USER_PIN_VERIFY(void* handle, unsigned char pin_index, const char* pin) {
  if (!pin_ok(pin)) return TK_ERR_ARG;
  return pin_command(handle, 0x05, pin_index, pin, nullptr);
}

// The one guarded command sent without a mark check; its result is the status word.
long TK_REBOOT(void* handle) {
  return guarded_command(handle, 0xF8, zk::profile::Guard::kReboot, false);
}

// The cast keeps the low byte, so an index of 257 addresses PIN 1. The other TKDR_ calls that take
// an index narrow it in the same way.
long TKDR_USER_PIN_EXIST(void* handle, int pin_index) {
  return TK_USER_PIN_EXIST(handle, static_cast<std::uint8_t>(pin_index));
}

long TKDR_USER_PIN_REG(void* handle, int pin_index, const char* pin) {
  return TK_USER_PIN_REG(handle, static_cast<std::uint8_t>(pin_index), pin);
}

long TKDR_USER_PIN_VERIFY(void* handle, int pin_index, const char* pin) {
  return TK_USER_PIN_VERIFY(handle, static_cast<unsigned char>(pin_index), pin);
}

long TKDR_USER_PIN_EDIT(void* handle, int pin_index, const char* pin, const char* new_pin) {
  return TK_USER_PIN_EDIT(handle, static_cast<std::uint8_t>(pin_index), pin, new_pin);
}

long TKDR_DEV_FORMAT(void* handle) {
  return TK_DEV_FORMAT(handle);
}

long TKDR_LOGOUT(void* handle) {
  return TK_LOGOUT(handle);
}
