// Request frames, encrypted data and PIN blocks built by hand under the key's current
// session, and the parts of its answers, for the software key's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../channel.h"  // the key's, also where the driver's is on the path
#include "key.h"
#include "key_profile.h"

namespace keyframes {

using Bytes = std::vector<std::uint8_t>;

// Request frame: header masked, the MAC behind the data when mac, zero-padded to a
// multiple of 512 bytes as the transport sends it. mark_delta spoils the mark.
inline Bytes request_frame(const keysim::Session& s, std::uint8_t cla, std::uint8_t ins,
                           std::uint8_t p1, const Bytes& data, bool mac, int mark_delta = 0) {
  const std::uint8_t* rdm = s.rdm.data();
  const std::size_t n = data.size();
  const std::size_t field = n + (mac ? 4 : 0);
  Bytes f((6 + field + 511) / 512 * 512, 0);
  f[0] = cla;
  f[1] = static_cast<std::uint8_t>(zk::profile::frame_mark(rdm) + mark_delta);
  f[2] = ins;
  f[3] = p1;
  f[4] = static_cast<std::uint8_t>(field >> 8);
  f[5] = static_cast<std::uint8_t>(field);
  if (n) std::memcpy(f.data() + 6, data.data(), n);
  if (mac) {
    auto m = keysim::chan::mac(s, f.data(), 6 + n);
    std::memcpy(f.data() + 6 + n, m.data(), m.size());
  }
  auto masks = zk::profile::header_masks(rdm);
  f[0] ^= masks.cla;
  f[1] ^= masks.mark;
  f[3] ^= masks.p1;
  return f;
}

inline Bytes request_frame(const keysim::Key& k, std::uint8_t cla, std::uint8_t ins,
                           std::uint8_t p1, const Bytes& data, bool mac, int mark_delta = 0) {
  return request_frame(k.session(), cla, ins, p1, data, mac, mark_delta);
}

// True when a plain frame's CLA and mark decode right under the session's masks and its
// P1 does not: a frame built under another session that fits this one's header by chance.
inline bool header_fits_p1_not(const Bytes& f, const keysim::Session& s) {
  const std::uint8_t* rdm = s.rdm.data();
  auto m = zk::profile::header_masks(rdm);
  return (f[0] ^ m.cla) == 0 && (f[1] ^ m.mark) == zk::profile::frame_mark(rdm) &&
         (f[3] ^ m.p1) != 0;
}

inline std::uint16_t status_of(const Bytes& a) {
  unsigned l = (unsigned{a[0]} << 8) | a[1];
  return static_cast<std::uint16_t>((a[l] << 8) | a[l + 1]);
}

struct Answer {
  std::uint16_t sw = 0;
  Bytes payload;
};

// Status word and payload of an answer (without the fresh random and session block).
inline Answer answer_of(const Bytes& a) {
  const unsigned l = (unsigned{a[0]} << 8) | a[1];
  return {status_of(a), Bytes(a.begin() + 2, a.begin() + l - 113)};
}

// Tag + data, padded (unless pad is false) and encrypted under the data key.
inline Bytes sealed(const keysim::Key& k, const std::string& tag, const Bytes& data,
                    bool pad = true) {
  Bytes p(tag.begin(), tag.end());
  p.insert(p.end(), data.begin(), data.end());
  if (pad) {
    p.push_back(0x80);
    while (p.size() % 16) p.push_back(0);
  }
  return keysim::chan::des3(k.session(), keysim::chan::kKeyData, true, false, p.data(), p.size());
}

// PIN block of a PIN with the given tag under a session.
inline Bytes pin_block(const keysim::Session& s, const std::string& pin, const char* tag = "PIN") {
  Bytes b(128);
  std::memcpy(&b[1], tag, 3);
  auto d = keysim::chan::pin_digest(pin);
  std::copy(d.begin(), d.end(), b.begin() + 4);
  std::memcpy(&b[20], zk::profile::salt_filler(), 108);
  for (std::size_t i = 0; i < 128; ++i) b[i] ^= s.rdm[i % 16];
  b[0] = 0;
  return keysim::chan::des3(s, keysim::chan::kKeyPin, true, false, b.data(), b.size());
}

inline Bytes pin_block(const keysim::Key& k, const std::string& pin, const char* tag = "PIN") {
  return pin_block(k.session(), pin, tag);
}

}  // namespace keyframes
