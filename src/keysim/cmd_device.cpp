// Command handlers of the key: device authentication, PIN, format, logout, restart, device
// information, identity, display and the container-name area (certificates are in
// cmd_device_cert.cpp).
//
// What the key requires:
// - External authentication (INS 0x22) before every command that changes its contents or
//   settings or uses its PIN: PIN registration, verification and change, format,
//   certificate writes and deletions, container-name area writes, device name, serial
//   number, web address, language and display time-out. Without it they answer 0x6982.
//   Reads, the display text, the keypad test, logout and restart need none.
// - The authentication lasts until format, logout or restart; the key starts without it.
//   Callers authenticate again after each of them.
// - PIN registration also needs the PIN-verified state (a verification since the last
//   logout, format or restart); a wrong PIN ends that state.
// - The PIN is kept as its digest; 6 tries. A verification with one or two tries left and
//   every PIN change wait for the OK button first: cancelled 0x6AD0, timed out 0x6AD8,
//   the tries untouched. A locked PIN answers 0x6AC7 without waiting.
// - Format (its guard text checked) erases certificates, key pairs, secret keys and the
//   container-name area (to 0xFF) and sets the PIN back to config().default_pin with the
//   initial-PIN flag; name, serial number and settings stay.
// - Only PIN index 0 (the user PIN) and application 0 exist: others answer 0x6A82.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "channel.h"
#include "key.h"
#include "key_profile.h"
#include "status.h"

namespace keysim {

void register_device_certs(Dispatch& d);

namespace {

constexpr std::uint8_t kStateVersion = 1;
const char kFirmware[] = "1.3.0";
const char kModel[] = "ZKM350C";
const char kMaker[] = "ZK keysim";

bool need_auth(Key& key, Reply& r) {
  if (key.dev.authenticated) return true;
  r.sw = sw::kSecurity;
  return false;
}

bool need_length(const Request& rq, std::size_t n, Reply& r) {
  if (rq.n == n) return true;
  r.sw = sw::kWrongLength;
  return false;
}

bool guard_ok(const Request& rq, zk::profile::Guard g, Reply& r) {
  if (!need_length(rq, zk::profile::kGuardLen, r)) return false;
  if (CRYPTO_memcmp(rq.data, zk::profile::guard_text(g), zk::profile::kGuardLen) == 0) return true;
  r.sw = sw::kBadData;
  return false;
}

void copy_text(std::vector<std::uint8_t>& out, std::size_t at, const char* text, std::size_t max) {
  std::memcpy(out.data() + at, text, std::min(std::strlen(text), max));
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, unsigned v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

unsigned get16(const std::uint8_t* p) {
  return (unsigned{p[0]} << 8) | p[1];
}

// Internal authentication: the challenge encrypted under the internal-authentication key.
void cmd_iauth(Key& key, const Request& rq, Reply& r) {
  if (!need_length(rq, 16, r)) return;
  if (CRYPTO_memcmp(rq.data, key.session().rdm.data(), 16) != 0) {
    r.sw = sw::kBadData;
    return;
  }
  r.payload = chan::des3(key.session(), chan::kKeyIAuth, true, false, rq.data, 16);
  if (r.payload.size() != 16) {
    r.payload.clear();
    r.sw = sw::kConditions;
  }
}

// External authentication: "DAT" and the session random under the external key.
void cmd_eauth(Key& key, const Request& rq, Reply& r) {
  if (!need_length(rq, 32, r)) return;
  auto pt = chan::open_payload(key.session(), chan::kKeyEAuth, rq.data, 32, "DAT");
  bool ok = pt && pt->size() == 16 && CRYPTO_memcmp(pt->data(), key.session().rdm.data(), 16) == 0;
  if (pt) chan::wipe(pt->data(), pt->size());
  key.dev.authenticated = ok;
  if (!ok) r.sw = sw::kSecurity;
}

void cmd_pin_exist(Key&, const Request& rq, Reply& r) {
  if (!need_length(rq, 1, r)) return;
  r.payload = {static_cast<std::uint8_t>(rq.data[0] == 0 ? 1 : 0)};
}

// Checks shared by the PIN commands: authentication, index, length, block.
std::optional<chan::PinDigests> open_pin(Key& key, const Request& rq, Reply& r, bool change) {
  if (!need_auth(key, r) || !need_length(rq, 129, r)) return std::nullopt;
  if (rq.data[0] != 0) {
    r.sw = sw::kNotFound;
    return std::nullopt;
  }
  auto d = chan::open_pin_block(key.session(), rq.data + 1, change);
  if (!d) r.sw = sw::kBadData;
  return d;
}

void cmd_pin_verify(Key& key, const Request& rq, Reply& r) {
  auto d = open_pin(key, rq, r, false);
  if (!d) return;
  DeviceState& dev = key.dev;
  if (dev.tries == 0) {
    r.sw = sw::kPinLocked;
  } else if (dev.tries <= 2 && (r.sw = button_status(key.wait_button("verify PIN"))) != sw::kOk) {
    // cancelled or timed out: nothing counted
  } else {
    r.sw = dev.verify_pin_digest(d->pin);
    dev.pin_verified = r.sw == sw::kOk;
  }
  chan::wipe(&*d, sizeof *d);
}

void cmd_pin_change(Key& key, const Request& rq, Reply& r) {
  auto d = open_pin(key, rq, r, true);
  if (!d) return;
  DeviceState& dev = key.dev;
  if (dev.tries == 0) {
    r.sw = sw::kPinLocked;
  } else if ((r.sw = button_status(key.wait_button("change PIN"))) == sw::kOk) {
    r.sw = dev.verify_pin_digest(d->pin);
    dev.pin_verified = r.sw == sw::kOk;
    if (r.sw == sw::kOk) {
      dev.pin = d->new_pin;
      dev.initial_pin = false;
    }
  }
  chan::wipe(&*d, sizeof *d);
}

void cmd_pin_register(Key& key, const Request& rq, Reply& r) {
  auto d = open_pin(key, rq, r, false);
  if (!d) return;
  if (!key.dev.pin_verified) {
    r.sw = sw::kSecurity;
  } else {
    key.dev.pin = d->pin;
    key.dev.tries = kPinTries;
    key.dev.initial_pin = false;
  }
  chan::wipe(&*d, sizeof *d);
}

void cmd_format(Key& key, const Request& rq, Reply& r) {
  if (!need_auth(key, r) || !guard_ok(rq, zk::profile::Guard::kFormat, r)) return;
  DeviceState& dev = key.dev;
  for (auto& c : dev.cert)
    for (auto& k : c) {
      chan::wipe(k.data(), k.size());
      k.clear();
    }
  std::fill(dev.cap_area.begin(), dev.cap_area.end(), 0xFF);
  key.pairs.clear();
  key.sym = {};
  dev.set_initial_pin(key.config().default_pin);
  dev.restart();
  key.log("formatted");
}

void cmd_logout(Key& key, const Request& rq, Reply& r) {
  if (!guard_ok(rq, zk::profile::Guard::kLogout, r)) return;
  key.dev.pin_verified = false;
  key.dev.authenticated = false;
}

void cmd_reboot(Key& key, const Request& rq, Reply& r) {
  if (!guard_ok(rq, zk::profile::Guard::kReboot, r)) return;
  key.dev.restart();
  key.log("restarted");
}

// The 256-byte device information answer.
void cmd_dev_info(Key& key, const Request& rq, Reply& r) {
  if (!need_length(rq, 0, r)) return;
  const DeviceState& dev = key.dev;
  std::vector<std::uint8_t>& R = r.payload;
  R.assign(256, 0);
  copy_text(R, 0, kMaker, 20);
  std::copy(dev.name.begin(), dev.name.end(), R.begin() + 20);
  copy_text(R, 40, kFirmware, 8);
  // Flags: bit 0 PIN verified, bit 5 initial PIN, bit 7 device authenticated.
  R[50] = static_cast<std::uint8_t>((dev.pin_verified ? 0x01 : 0) | (dev.initial_pin ? 0x20 : 0) |
                                    (dev.authenticated ? 0x80 : 0));
  R[58] = dev.tries;
  copy_text(R, 67, kModel, 20);
  copy_text(R, 87, "HW 2.0", 20);
  copy_text(R, 107, "software key", 20);
  std::copy(dev.serial.begin(), dev.serial.end(), R.begin() + 127);
  put16(R, 143, static_cast<unsigned>(kCapAreaSize));
  put16(R, 145, static_cast<unsigned>(std::min<std::size_t>(key.config().cert_threshold, 0xFFFF)));
  // Items: the key-pair kinds it holds (RSA 1024, RSA 2048, SM2) and its cipher (SM1).
  const std::uint16_t items[] = {0x0101, 0x0102, 0x0201, 0x0301};
  R[147] = static_cast<std::uint8_t>(std::size(items));
  for (std::size_t i = 0; i < std::size(items); ++i) put16(R, 148 + 2 * i, items[i]);
}

// Container-name area: application, offset (2), length (2)[, bytes].
bool cap_range(const Request& rq, Reply& r, std::size_t& off, std::size_t& len) {
  if (rq.n < 5) {
    r.sw = sw::kWrongLength;
    return false;
  }
  if (rq.data[0] != 0) {
    r.sw = sw::kNotFound;
    return false;
  }
  off = get16(rq.data + 1);
  len = get16(rq.data + 3);
  if (len == 0 || off + len > kCapAreaSize) {
    r.sw = sw::kBadData;
    return false;
  }
  return true;
}

void cmd_cap_read(Key& key, const Request& rq, Reply& r) {
  std::size_t off = 0, len = 0;
  if (!need_length(rq, 5, r) || !cap_range(rq, r, off, len)) return;
  auto from = key.dev.cap_area.begin() + static_cast<long>(off);
  r.payload.assign(from, from + static_cast<long>(len));
}

void cmd_cap_write(Key& key, const Request& rq, Reply& r) {
  std::size_t off = 0, len = 0;
  if (!need_auth(key, r) || !cap_range(rq, r, off, len)) return;
  if (rq.n != 5 + len) {
    r.sw = sw::kWrongLength;
    return;
  }
  std::copy(rq.data + 5, rq.data + 5 + len, key.dev.cap_area.begin() + static_cast<long>(off));
}

void cmd_set_name(Key& key, const Request& rq, Reply& r) {
  if (!need_auth(key, r) || !need_length(rq, 20, r)) return;
  std::copy(rq.data, rq.data + 20, key.dev.name.begin());
}

void cmd_set_serial(Key& key, const Request& rq, Reply& r) {
  if (!need_auth(key, r) || !need_length(rq, 16, r)) return;
  std::copy(rq.data, rq.data + 16, key.dev.serial.begin());
}

void cmd_get_serial(Key& key, const Request& rq, Reply& r) {
  if (!need_length(rq, 0, r)) return;
  r.payload.assign(key.dev.serial.begin(), key.dev.serial.end());
}

// 32 bytes: chip type, the 12-byte chip serial number at 8, zeros.
void cmd_chip_serial(Key& key, const Request& rq, Reply& r) {
  if (!need_length(rq, 0, r)) return;
  r.payload.assign(32, 0);
  copy_text(r.payload, 0, "ZKCHIP", 8);
  std::copy(key.dev.chip_serial.begin(), key.dev.chip_serial.end(), r.payload.begin() + 8);
}

void cmd_display(Key& key, const Request& rq, Reply& r) {
  if (rq.n < 2 || rq.data[0] != rq.n - 2) {
    r.sw = sw::kWrongLength;
    return;
  }
  std::string text(reinterpret_cast<const char*>(rq.data + 2), rq.n - 2);
  key.log("display: " + text);
  std::vector<std::string>& screen = key.dev.screen;
  screen.push_back(std::move(text));
  if (screen.size() > kScreenLines) screen.erase(screen.begin());
}

void cmd_language(Key& key, const Request& rq, Reply& r) {
  if (!need_auth(key, r) || !need_length(rq, 1, r)) return;
  if (rq.data[0] > 1) {
    r.sw = sw::kBadData;
    return;
  }
  key.dev.language = rq.data[0];
}

void cmd_lcd_timeout(Key& key, const Request& rq, Reply& r) {
  if (!need_auth(key, r) || !need_length(rq, 1, r)) return;
  key.dev.lcd_timeout = rq.data[0];
}

// Keypad test: the key waits for a key press.
void cmd_keypad_test(Key& key, const Request& rq, Reply& r) {
  if (!need_length(rq, 1, r)) return;
  r.sw = button_status(key.wait_button("keypad test"));
}

void cmd_set_web(Key& key, const Request& rq, Reply& r) {
  if (!need_auth(key, r) || !need_length(rq, 256, r)) return;
  std::copy(rq.data, rq.data + 256, key.dev.web.begin());
}

void cmd_get_web(Key& key, const Request& rq, Reply& r) {
  if (!need_length(rq, 0, r)) return;
  r.payload.assign(key.dev.web.begin(), key.dev.web.end());
}

template <std::size_t N>
void put_array(Writer& w, const std::array<std::uint8_t, N>& a) {
  w.bytes(a.data(), a.size());
}

template <std::size_t N>
bool get_array(Reader& r, std::array<std::uint8_t, N>& a) {
  std::vector<std::uint8_t> v;
  if (!r.bytes(v, N) || v.size() != N) return false;
  std::copy(v.begin(), v.end(), a.begin());
  return true;
}

}  // namespace

DeviceState::DeviceState() : cap_area(kCapAreaSize, 0xFF) {
  set_initial_pin(ZK_DEFAULT_USER_PIN);
  const char label[] = "UKey";
  std::memcpy(name.data(), label, sizeof label - 1);
  const char sn[] = "KS00000000000001";
  std::memcpy(serial.data(), sn, 16);
  const std::uint8_t chip[12] = {0x4B, 0x53, 0x10, 0x20, 0x30, 0x40,
                                 0x50, 0x60, 0x70, 0x80, 0x90, 0x01};
  std::memcpy(chip_serial.data(), chip, sizeof chip);
}

std::uint16_t DeviceState::verify_pin_digest(const std::array<std::uint8_t, 16>& digest) {
  if (tries == 0) return sw::kPinLocked;
  if (CRYPTO_memcmp(digest.data(), pin.data(), pin.size()) == 0) {
    tries = kPinTries;
    return sw::kOk;
  }
  pin_verified = false;
  if (--tries == 0) return sw::kPinLocked;
  return static_cast<std::uint16_t>(sw::kWrongPinBase | tries);
}

void DeviceState::set_initial_pin(const std::string& p) {
  pin = chan::pin_digest(p);
  tries = kPinTries;
  initial_pin = true;
}

void DeviceState::restart() {
  authenticated = false;
  pin_verified = false;
  pending = PendingCert{};
}

void DeviceState::save(Writer& w) const {
  w.u8(kStateVersion);
  put_array(w, pin);
  w.u8(tries);
  w.u8(initial_pin ? 1 : 0);
  put_array(w, name);
  put_array(w, serial);
  put_array(w, chip_serial);
  w.bytes(cap_area);
  put_array(w, web);
  w.u8(language);
  w.u8(lcd_timeout);
  for (const auto& c : cert)
    for (const auto& k : c) w.bytes(k);
}

bool DeviceState::load(Reader& r) {
  std::uint8_t version = 0, init = 0;
  if (!r.u8(version) || version != kStateVersion) return false;
  if (!get_array(r, pin) || !r.u8(tries) || tries > kPinTries || !r.u8(init) || init > 1)
    return false;
  initial_pin = init == 1;
  if (!get_array(r, name) || !get_array(r, serial) || !get_array(r, chip_serial)) return false;
  if (!r.bytes(cap_area, kCapAreaSize) || cap_area.size() != kCapAreaSize) return false;
  if (!get_array(r, web) || !r.u8(language) || !r.u8(lcd_timeout)) return false;
  for (auto& c : cert)
    for (auto& k : c)
      if (!r.bytes(k, kMaxCert)) return false;
  restart();
  return r.ok();
}

void register_device(Dispatch& d) {
  d.handler[0x21] = cmd_iauth;
  d.handler[0x22] = cmd_eauth;
  d.handler[0x68] = cmd_pin_exist;
  d.handler[0x54] = cmd_pin_register;
  d.handler[0x05] = cmd_pin_verify;
  d.handler[0x04] = cmd_pin_change;
  d.handler[0x06] = cmd_format;
  d.handler[0x1F] = cmd_logout;
  d.handler[0xF8] = cmd_reboot;
  d.handler[0x07] = cmd_dev_info;
  d.handler[0x19] = cmd_cap_read;
  d.handler[0x18] = cmd_cap_write;
  d.handler[0x6E] = cmd_set_name;
  d.handler[0x32] = cmd_set_serial;
  d.handler[0x33] = cmd_get_serial;
  d.handler[0x6F] = cmd_chip_serial;
  d.handler[0x67] = cmd_display;
  d.handler[0x5A] = cmd_language;
  d.handler[0x6B] = cmd_lcd_timeout;
  d.handler[0xF6] = cmd_keypad_test;
  d.handler[0x51] = cmd_set_web;
  d.handler[0x50] = cmd_get_web;
  register_device_certs(d);
}

}  // namespace keysim
