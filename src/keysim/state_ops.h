// Key state: secret keys per position.
//
// Types as the driver names them: 2 SM1 (32-byte key), 3 three-key 3DES, 4 DES, 5 AES-128.
// SM1 has no public algorithm; the key runs SM4 in its place, under the XOR of the two
// 16-byte halves of the SM1 key, so that every key byte counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "serial.h"

namespace keysim {

// One secret key; wiped when it is cleared or destroyed.
struct SecretKey {
  std::uint8_t type = 0;  // 0: no key
  std::array<std::uint8_t, 32> bytes{};

  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  bool present() const { return type != 0; }
  std::size_t size() const { return key_len(type); }
  void clear();
  // Key length of a type, 0 for a type the key does not keep.
  static std::size_t key_len(std::uint8_t type);
};

struct SymState {
  SecretKey pos[2][2];  // [container][key index]
  SecretKey* at(unsigned container, unsigned key_index) {
    return container < 2 && key_index < 2 ? &pos[container][key_index] : nullptr;
  }
  void save(Writer& w) const;
  bool load(Reader& r);
};

}  // namespace keysim
