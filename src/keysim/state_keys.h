// Key state: RSA and SM2 key pairs per position, the digest accumulator and the
// digest policy (which digests ask for the OK button, which the key leaves to the
// computer).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "serial.h"

namespace keysim {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// One key position (container 0/1, key index 0/1) holds an RSA and an SM2 pair at once.
// A key imported as a public key alone has no private half (see has_private).
struct KeyPosition {
  Pkey rsa;
  Pkey sm2;
};

// Digest algorithms of the digest command (the driver's algorithm byte).
enum HashAlg : std::uint8_t { kHashMd5 = 0, kHashSha1 = 1, kHashSha256 = 3, kHashSm3 = 4 };
// Bit of an algorithm in the policy masks below.
constexpr std::uint8_t hash_bit(std::uint8_t alg) {
  return alg < 8 ? static_cast<std::uint8_t>(1u << alg) : 0;
}
inline constexpr std::uint8_t kAllHashes =
    hash_bit(kHashMd5) | hash_bit(kHashSha1) | hash_bit(kHashSha256) | hash_bit(kHashSm3);

// Digest stages of the digest command.
enum HashStage : std::uint8_t {
  kStageWhole = 7,
  kStageFirst = 3,
  kStageMiddle = 2,
  kStageLast = 6
};

// A message digested over several stages (first, middle..., last).
struct DigestAccumulator {
  MdCtx ctx;
  std::uint8_t alg = 0;
  std::uint8_t flag = 1;  // flag byte decided at the first stage
  bool open = false;      // a first stage came, the last has not
  void reset() {
    ctx.reset();
    open = false;
  }
};

struct KeyPairState {
  KeyPosition pos[2][2];  // [container][key index]
  // Set by a digest whose flag byte was 0, with that digest: the next private-key
  // operation waits for the OK button when it signs that digest (its input ends with it),
  // as the customer confirms a signature over the message the key digested. Any
  // private-key operation clears it; a later digest with flag byte 1 leaves it. Set
  // without a digest (confirm_for empty), every private-key operation waits.
  bool confirm_next_private_op = false;
  std::vector<std::uint8_t> confirm_for;
  KeyPosition* at(unsigned container, unsigned key_index) {
    return container < 2 && key_index < 2 ? &pos[container][key_index] : nullptr;
  }

  // Digest policy, a setting of the key (not part of the saved state).
  // Algorithms whose digest asks for the OK button (flag byte 0); none by default, so
  // hosts sign without a confirmation window unless a test or the program asks.
  std::uint8_t confirm_hashes = 0;
  // Algorithms the key answers with the flag byte alone, leaving the digest to the
  // computer; none by default (the key computes all four).
  std::uint8_t host_hashes = 0;
  void set_confirm_hashes(std::uint8_t mask) { confirm_hashes = mask; }
  void set_host_hashes(std::uint8_t mask) { host_hashes = mask; }

  DigestAccumulator digest;

  // Erases every pair, the digest under way and the confirmation mark (formatting);
  // the policy stays. Assigning a fresh KeyPairState would reset the policy too.
  void clear();

  // Pairs only (the policy is a setting and the accumulator is transient).
  void save(Writer& w) const;
  bool load(Reader& r);
};

// Key building and reading, shared by the key-pair and key-operation handlers.
namespace pk {

// True when the key has its private half.
bool has_private(const EVP_PKEY* k);
// RSA modulus length in bytes (128, 256, ...); 0 for no key.
std::size_t rsa_len(const EVP_PKEY* k);
// A big number of the key (OpenSSL parameter name, e.g. "n", "e", "d", "rsa-factor1")
// big-endian, left-padded with zeros to width bytes; empty when it is missing or longer.
std::vector<std::uint8_t> bn_param(const EVP_PKEY* k, const char* name, std::size_t width);
// New RSA pair of bits bits, exponent 65537.
Pkey rsa_generate(unsigned bits);
// RSA key from big-endian components; d and the rest empty for a public key alone.
// Checks the key's consistency; null when it is not a valid key.
Pkey rsa_from(const std::vector<std::uint8_t>& n, const std::vector<std::uint8_t>& e,
              const std::vector<std::uint8_t>& d = {}, const std::vector<std::uint8_t>& p = {},
              const std::vector<std::uint8_t>& q = {}, const std::vector<std::uint8_t>& dp = {},
              const std::vector<std::uint8_t>& dq = {}, const std::vector<std::uint8_t>& qinv = {});
// New SM2 pair.
Pkey sm2_generate();
// SM2 public point as X and Y (32 bytes each); false for no key.
bool sm2_point(const EVP_PKEY* k, std::uint8_t x[32], std::uint8_t y[32]);
// SM2 private scalar D (32 bytes); false when the key has none.
bool sm2_private(const EVP_PKEY* k, std::uint8_t d[32]);
// SM2 key from its point (public key alone) or from D (the point is computed).
// Null for a point off the curve or D outside 1..n-2.
Pkey sm2_from_point(const std::uint8_t x[32], const std::uint8_t y[32]);
Pkey sm2_from_private(const std::uint8_t d[32]);

}  // namespace pk

}  // namespace keysim
