// The channel MAC and the answers built on it, as the key computes them, but with one
// cipher context for the whole chain instead of a new one per block: the fuzz targets
// build many thousands of frames and answers a second. The first call checks the result
// against the key's own code.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../channel.h"
#include "../key.h"

namespace fastmac {

inline std::array<std::uint8_t, 4> chain_mac(const keysim::Session& s, const std::uint8_t* data,
                                             std::size_t len) {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
  static EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // ECB keeps no state between blocks: the context is set up again only for a new key.
  static std::array<std::uint8_t, 24> current{};
  static bool ready = false;
  std::array<std::uint8_t, 24> key = keysim::chan::channel_key(s, keysim::chan::kKeyMac);
  if (!ready || key != current) {
    if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
      std::abort();
    current = key;
    ready = true;
  }
  OPENSSL_cleanse(key.data(), key.size());
  // The data, 0x80 and zeros up to whole 16-byte blocks, chained from the random.
  std::array<std::uint8_t, 16> chain = s.rdm;
  const std::size_t blocks = len / 16 + 1;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t x[16];
    for (std::size_t i = 0; i < 16; ++i) {
      const std::size_t at = b * 16 + i;
      const std::uint8_t v = at < len ? data[at] : (at == len ? 0x80 : 0);
      x[i] = static_cast<std::uint8_t>(chain[i] ^ v);
    }
    int n = 0;
    if (EVP_EncryptUpdate(ctx, chain.data(), &n, x, 16) != 1 || n != 16) std::abort();
  }
  std::array<std::uint8_t, 4> m{};
  for (std::size_t i = 0; i < 16; ++i) m[i % 4] ^= chain[i];
  return m;
}

inline std::array<std::uint8_t, 4> mac(const keysim::Session& s, const std::uint8_t* data,
                                       std::size_t len) {
  static const bool same = [] {
    keysim::Session t;
    for (std::size_t i = 0; i < t.rdm.size(); ++i) t.rdm[i] = static_cast<std::uint8_t>(i * 13 + 1);
    for (std::size_t i = 0; i < t.code.size(); ++i)
      t.code[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::uint8_t d[40];
    for (std::size_t i = 0; i < sizeof d; ++i) d[i] = static_cast<std::uint8_t>(i * 29);
    for (std::size_t n : {0, 1, 15, 16, 17, 40})
      if (chain_mac(t, d, n) != keysim::chan::mac(t, d, n)) return false;
    return true;
  }();
  if (!same) std::abort();
  return chain_mac(s, data, len);
}

// Plain data followed by its MAC.
inline std::vector<std::uint8_t> with_mac(const keysim::Session& s,
                                          std::vector<std::uint8_t> data) {
  std::array<std::uint8_t, 4> m = mac(s, data.data(), data.size());
  data.insert(data.end(), m.begin(), m.end());
  return data;
}

// "DAT" + data, padded, encrypted under the data key, then its MAC.
inline std::vector<std::uint8_t> seal_answer(const keysim::Session& s,
                                             const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> pt{'D', 'A', 'T'};
  pt.insert(pt.end(), data.begin(), data.end());
  pt.push_back(0x80);
  while (pt.size() % 16) pt.push_back(0);
  std::vector<std::uint8_t> ct =
      keysim::chan::des3(s, keysim::chan::kKeyData, true, false, pt.data(), pt.size());
  OPENSSL_cleanse(pt.data(), pt.size());
  return with_mac(s, std::move(ct));
}

}  // namespace fastmac
