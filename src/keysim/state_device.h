// Key state: PIN, tries, device information, storage area, display, certificates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "serial.h"

namespace keysim {

inline constexpr std::uint8_t kPinTries = 6;
inline constexpr std::size_t kCapAreaSize = 4096;
inline constexpr std::size_t kMaxCert = 4096;  // largest certificate per position
inline constexpr std::size_t kScreenLines = 32;

// A certificate arriving in parts.
struct PendingCert {
  bool active = false;
  std::uint8_t container = 0, key_index = 0;
  std::uint16_t total = 0;
  std::vector<std::uint8_t> data;
};

struct DeviceState {
  DeviceState();

  // Persistent state (kept in a state file).
  std::array<std::uint8_t, 16> pin{};  // digest of the user PIN, never the PIN
  std::uint8_t tries = kPinTries;
  bool initial_pin = true;  // the PIN is the one set at format
  std::array<std::uint8_t, 20> name{};
  std::array<std::uint8_t, 16> serial{};
  std::array<std::uint8_t, 12> chip_serial{};
  std::vector<std::uint8_t> cap_area;  // container-name area
  std::array<std::uint8_t, 256> web{};
  std::uint8_t language = 0;
  std::uint8_t lcd_timeout = 30;
  std::vector<std::uint8_t> cert[2][2];  // [container][key index]; empty: none

  // Volatile state, lost at restart.
  bool authenticated = false;  // external authentication since power-up, format, logout
  bool pin_verified = false;
  PendingCert pending;
  std::vector<std::string> screen;  // what the display showed, newest last

  // The user PIN check shared with the private-key operations: compares a PIN digest
  // with the stored one and counts the tries. 0x9000 (tries reset), 0x6AB1..0x6AB5
  // (wrong, tries left) or 0x6AC7 (locked).
  std::uint16_t verify_pin_digest(const std::array<std::uint8_t, 16>& digest);
  // The PIN becomes pin's digest, the tries are reset and the initial-PIN flag set.
  void set_initial_pin(const std::string& pin);
  // Power-up: the volatile state starts afresh.
  void restart();
  void save(Writer& w) const;
  bool load(Reader& r);
};

}  // namespace keysim
