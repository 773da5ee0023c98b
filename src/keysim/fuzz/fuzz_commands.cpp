// The key's command handlers behind its frame checks: the input chooses a command and
// how its contents are wrapped (a head of clear bytes, a PIN block, an encrypted
// payload with its tag), and the harness builds the well-formed frame around them under
// the key's current session: header masked, mark, MAC. The key answers with a status
// word and its state stays consistent.
//
// Input: [command] [control] [head length] [contents...]
//   control bit 0: a PIN block follows the head (bit 1: of the right PIN; bit 2: a change)
//   control bit 3: the rest is encrypted with the tag chosen by bits 4..6
//   control bit 7: the PIN is verified and the key authenticated before the command
//
// Options: -detect_leaks=0, as the key keeps what inputs store (certificates, the cap
// area) and every such input would start a leak scan that finds nothing; -max_len
// bounds the bodies, whose MAC the key checks block by block;
// -entropic_scale_per_exec_time=1 mutates the slow inputs (an SM2 encryption costs two
// point multiplications, long bodies their 3DES) less often than the fast ones.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/fuzz/asan_options.h"
#include "../tests/key_frames.h"
#include "channel.h"
#include "fast_mac.h"
#include "key.h"
#include "key_profile.h"

namespace {

struct Command {
  std::uint8_t ins;
  bool mac;
  std::uint8_t p1;
};

// Every command but the key-pair generations (seconds per RSA key; nothing to find in
// OpenSSL's generator) and the reboot, which would only reset the state.
constexpr Command kCommands[] = {
    {0x11, false, 0}, {0x21, false, 0x13}, {0x22, false, 0x12}, {0x68, false, 0}, {0x54, true, 0},
    {0x05, true, 0},  {0x04, true, 0},     {0x06, false, 0},    {0x1F, false, 0}, {0x07, false, 0},
    {0x19, false, 0}, {0x18, false, 0},    {0x6E, false, 0},    {0x32, false, 0}, {0x33, false, 0},
    {0x6F, false, 0}, {0x67, false, 0},    {0x5A, false, 0},    {0x6B, false, 0}, {0xF6, false, 0},
    {0x51, false, 0}, {0x50, false, 0},    {0x10, false, 0},    {0x0E, false, 0}, {0x0E, false, 1},
    {0x6C, true, 0},  {0x6C, true, 1},     {0x0F, true, 0},     {0x0D, false, 0}, {0x62, true, 0},
    {0x1A, false, 0}, {0x72, false, 0},    {0x71, true, 0},     {0x73, false, 0}, {0x2A, true, 0},
    {0x76, true, 0},  {0x6D, true, 0},     {0x2B, true, 0},     {0x78, true, 0},  {0x77, true, 0},
    {0x66, true, 0},  {0x15, true, 0},     {0x16, true, 0},     {0x74, true, 0},  {0x75, true, 0},
    {0x63, false, 0}, {0x64, true, 0},     {0x2D, true, 0},     {0x2C, true, 0},  {0x65, true, 0},
    {0x13, true, 0},  {0x14, true, 0},
};
constexpr const char* kTags[] = {"DAT", "PRI", "SGN", "SSL", "KEY", "PIN", "XYZ", "DAT"};

using Bytes = std::vector<std::uint8_t>;

// 128-byte PIN block under the key's session: the PIN's digest and, for a change, the
// new PIN's, then the salt-and-filler bytes.
Bytes make_pin_block(const keysim::Key& k, const std::string& pin, bool change) {
  Bytes b(128);
  std::memcpy(&b[1], "PIN", 3);
  auto d = keysim::chan::pin_digest(pin);
  std::copy(d.begin(), d.end(), b.begin() + 4);
  const std::uint8_t* filler = zk::profile::salt_filler();
  if (change) {
    auto n = keysim::chan::pin_digest("24682468");
    std::copy(n.begin(), n.end(), b.begin() + 20);
    std::memcpy(&b[36], filler, 92);
  } else {
    std::memcpy(&b[20], filler, 108);
  }
  for (std::size_t i = 0; i < 128; ++i) b[i] ^= k.session().rdm[i % 16];
  b[0] = 0;
  return keysim::chan::des3(k.session(), keysim::chan::kKeyPin, true, false, b.data(), b.size());
}

// Each of the four blocks (right or wrong PIN, verify or change) is made again only when
// the session changed since it was made.
const Bytes& pin_block(const keysim::Key& k, bool right, bool change) {
  struct Made {
    keysim::Session session;
    Bytes block;
  };
  static Made made[4];
  Made& m = made[(right ? 1 : 0) | (change ? 2 : 0)];
  const keysim::Session& now = k.session();
  if (m.block.empty() || now.rdm != m.session.rdm || now.code != m.session.code) {
    m.block = make_pin_block(k, right ? ZK_DEFAULT_USER_PIN : "00000000", change);
    m.session = now;
  }
  return m.block;
}

keysim::Pkey rsa1024() {
  static EVP_PKEY* k = EVP_RSA_gen(1024);
  EVP_PKEY_up_ref(k);
  return keysim::Pkey(k);
}

keysim::Pkey sm2() {
  static EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  EVP_PKEY_up_ref(k);
  return keysim::Pkey(k);
}

keysim::Key& the_key() {
  static keysim::Key* key = [] {
    keysim::KeyConfig cfg;
    cfg.confirm = keysim::Confirm::kOk;
    cfg.confirm_delay_ms = 0;
    return new keysim::Key(cfg);
  }();
  return *key;
}

// Key pairs at the first positions, so that the operations find a key; put back when
// the input deleted them (RSA keys are slow to make).
void provision(keysim::Key& k) {
  for (unsigned c = 0; c < 2; ++c) {
    keysim::KeyPosition* p = k.pairs.at(c, 0);
    if (!p) continue;
    if (!p->rsa) p->rsa = rsa1024();
    if (!p->sm2) p->sm2 = sm2();
  }
}

// The request frame of keyframes::request_frame, its MAC by the fast chain: the frame
// is built around the body and four bytes for the MAC, unmasked to compute it and
// masked again.
Bytes frame_of(const keysim::Key& k, const Command& c, Bytes body) {
  if (!c.mac) return keyframes::request_frame(k, 0x00, c.ins, c.p1, body, false);
  const std::size_t n = body.size();
  body.resize(n + 4);
  Bytes f = keyframes::request_frame(k, 0x84, c.ins, c.p1, body, false);
  const auto masks = zk::profile::header_masks(k.session().rdm.data());
  f[0] ^= masks.cla;
  f[1] ^= masks.mark;
  f[3] ^= masks.p1;
  const auto m = fastmac::mac(k.session(), f.data(), 6 + n);
  std::copy(m.begin(), m.end(), f.begin() + static_cast<std::ptrdiff_t>(6 + n));
  f[0] ^= masks.cla;
  f[1] ^= masks.mark;
  f[3] ^= masks.p1;
  return f;
}

void check_state(const keysim::Key& k) {
  if (k.dev.tries > keysim::kPinTries || k.dev.cap_area.size() != keysim::kCapAreaSize)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  keysim::Key& k = the_key();
  provision(k);
  const Command& c = kCommands[data[0] % std::size(kCommands)];
  const std::uint8_t ctl = data[1];
  const std::size_t rest_len = size - 3;
  const std::size_t head = std::min<std::size_t>(data[2] % 8, rest_len);
  const std::uint8_t* rest = data + 3;

  if (ctl & 0x80) {
    k.dev.authenticated = true;
    k.dev.pin_verified = true;
  }
  Bytes body(rest, rest + head);
  if (ctl & 0x01) {
    const Bytes& pb = pin_block(k, (ctl & 0x02) != 0, (ctl & 0x04) != 0);
    body.insert(body.end(), pb.begin(), pb.end());
  }
  Bytes tail(rest + head, rest + rest_len);
  if ((ctl & 0x08) && !tail.empty()) {
    tail = keyframes::sealed(k, kTags[(ctl >> 4) & 7], tail);
  }
  body.insert(body.end(), tail.begin(), tail.end());
  if (body.size() > 5000) return 0;

  static const bool same_frames = [&] {
    const Command with_mac{0x54, true, 0};
    const Bytes b(21, 0x5A);
    return frame_of(k, with_mac, b) == keyframes::request_frame(k, 0x84, 0x54, 0, b, true);
  }();
  if (!same_frames) std::abort();
  Bytes f = frame_of(k, c, std::move(body));
  Bytes a = k.process(f.data(), f.size());
  const unsigned l = (unsigned{a[0]} << 8) | a[1];
  if (l < 115 || a.size() < l + 2) std::abort();  // every answer has a trailer
  check_state(k);
  // Wrong PINs must not lock the key for the next inputs.
  if (k.dev.tries < 3) k.dev.set_initial_pin(ZK_DEFAULT_USER_PIN);
  return 0;
}
