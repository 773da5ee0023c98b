// Helpers of the digest and key-pair tests: frames the driver sent, answers scripted
// by hand for a command that runs a session refresh first, and OpenSSL reference keys.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "channel.h"
#include "core_fixture.h"
#include "include/tk_keys.h"
#include "key_profile.h"
#include "state_keys.h"
// The key's channel code, to script encrypted answers.
#include "../../keysim/channel.h"

namespace keytest {

// Data bytes of a recorded frame (header and MAC left out).
struct Sent {
  std::uint8_t ins = 0;
  std::vector<std::uint8_t> data;
};

inline std::vector<Sent> sent_frames(std::uint8_t ins, bool mac) {
  std::vector<Sent> out;
  for (const auto& f : zk::inproc::record().sent) {
    if (f.size() < 6 || f[2] != ins) continue;
    std::size_t field = (std::size_t{f[4]} << 8) | f[5];
    std::size_t n = mac ? field - 4 : field;
    out.push_back(
        {ins, std::vector<std::uint8_t>(f.begin() + 6, f.begin() + 6 + static_cast<long>(n))});
  }
  return out;
}

// Queues the answer to a session refresh and returns the session the driver has after
// it, under which the command's answer is then built.
inline keysim::Session queue_refresh() {
  std::vector<std::uint8_t> a = zktest::build_answer(std::vector<std::uint8_t>(16, 0x5C));
  keysim::Session s;
  const std::size_t t = 2 + 16;
  std::memcpy(s.rdm.data(), a.data() + t + 1, 16);
  zk::profile::derive_session_code(a.data() + t + 17, s.code.data());
  zk::inproc::queue_raw_answer(a);
  return s;
}

// Queues a refresh and the command's answer with the right mark echo.
inline keysim::Session queue_reply(const std::vector<std::uint8_t>& payload,
                                   std::uint16_t sw = 0x9000) {
  keysim::Session s = queue_refresh();
  std::uint8_t echo = zk::profile::mark_echo(zk::profile::frame_mark(s.rdm.data()), s.rdm.data());
  zk::inproc::queue_raw_answer(zktest::build_answer(payload, sw, echo));
  return s;
}

inline std::vector<std::uint8_t> bytes(const std::string& s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Big number of an OpenSSL key, big-endian, left-padded to width.
inline std::vector<std::uint8_t> bn(const EVP_PKEY* k, const char* name, std::size_t width) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &b) != 1) return {};
  std::vector<std::uint8_t> out(width);
  const int ok = BN_bn2binpad(b, out.data(), static_cast<int>(width));
  BN_clear_free(b);
  return ok < 0 ? std::vector<std::uint8_t>{} : out;
}

// Reference keys made by OpenSSL in the test.
inline keysim::Pkey ref_rsa(unsigned bits) {
  return keysim::Pkey(EVP_RSA_gen(bits));
}
inline keysim::Pkey ref_sm2() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* k = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &k);
  EVP_PKEY_CTX_free(ctx);
  return keysim::Pkey(k);
}
// SM2 public point 04 || X || Y.
inline std::vector<std::uint8_t> ref_point(const EVP_PKEY* k) {
  std::vector<std::uint8_t> p(65);
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size(), &len);
  p.resize(len);
  return p;
}

// Queues a refresh and an encrypted answer carrying data.
inline void queue_sealed(const std::vector<std::uint8_t>& data) {
  keysim::Session s = queue_refresh();
  std::uint8_t echo = zk::profile::mark_echo(zk::profile::frame_mark(s.rdm.data()), s.rdm.data());
  zk::inproc::queue_raw_answer(
      zktest::build_answer(keysim::chan::seal_answer(s, data), 0x9000, echo));
}

inline std::vector<std::uint8_t> digest(const char* md, const std::vector<std::uint8_t>& m) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(m.data(), m.size(), out, &len, EVP_get_digestbyname(md), nullptr);
  return std::vector<std::uint8_t>(out, out + len);
}

}  // namespace keytest
