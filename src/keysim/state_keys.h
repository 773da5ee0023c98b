// Key state: RSA and SM2 key pairs per position, the digest accumulator.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "serial.h"

namespace keysim {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One key position (container 0/1, key index 0/1) holds an RSA and an SM2 pair at once.
struct KeyPosition {
  Pkey rsa;
  Pkey sm2;
};

struct KeyPairState {
  KeyPosition pos[2][2];  // [container][key index]
  // Set by a digest whose flag byte was 0: the next private-key operation waits for
  // the OK button. The operation clears it.
  bool confirm_next_private_op = false;
  KeyPosition* at(unsigned container, unsigned key_index) {
    return container < 2 && key_index < 2 ? &pos[container][key_index] : nullptr;
  }
  void save(Writer& w) const;
  bool load(Reader& r);
};

}  // namespace keysim
