// Pieces shared by the key-operation and secret-key commands.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channel.h"

namespace zkdrv::ops {

// Wipes the buffers it was given when it goes out of scope.
class Wipe {
 public:
  Wipe(void* a, std::size_t na, void* b = nullptr, std::size_t nb = 0)
      : a_(a), na_(na), b_(b), nb_(nb) {}
  ~Wipe() {
    OPENSSL_cleanse(a_, na_);
    if (b_) OPENSSL_cleanse(b_, nb_);
  }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  void* a_;
  std::size_t na_;
  void* b_;
  std::size_t nb_;
};

// Length of the encrypted payload of n data bytes behind a 3-byte tag.
constexpr std::size_t sealed_len(std::size_t n) {
  return 16 * ((n + 3) / 16 + 1);
}

// Tag and n data bytes, padded and encrypted under the data key into out (room for
// sealed_len(n)): the encrypted length, or 0 on failure.
inline std::uint16_t seal_input(const char tag[3], const unsigned char* in, std::size_t n,
                                std::uint8_t* out) {
  if (n > kMaxMacData) return 0;
  std::uint8_t plain[3 + kMaxMacData];
  std::memcpy(plain, tag, 3);
  if (n) std::memcpy(plain + 3, in, n);
  std::uint16_t enc = 0;
  int ok = pad_enc(plain, static_cast<std::uint16_t>(3 + n), out, &enc, kKeyData);
  OPENSSL_cleanse(plain, 3 + n);
  return ok ? enc : 0;
}

}  // namespace zkdrv::ops
