// Key state: PIN, tries, device information, storage area, display, certificates.
#pragma once

#include <array>
#include <cstdint>

#include "serial.h"

namespace keysim {

struct DeviceState {
  // The user PIN check shared with the private-key operations: compares a PIN digest
  // with the stored one and counts the tries. 0x9000 (tries reset), 0x6AB1..0x6AB5
  // (wrong, tries left) or 0x6AC7 (locked).
  std::uint16_t verify_pin_digest(const std::array<std::uint8_t, 16>& digest);
  void save(Writer& w) const;
  bool load(Reader& r);
};

}  // namespace keysim
