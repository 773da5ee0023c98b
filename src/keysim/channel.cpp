// The key's own channel code: MAC, payload padding and PIN blocks.
#include "channel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "key_profile.h"

namespace keysim::chan {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

void wipe(void* p, std::size_t n) {
  OPENSSL_cleanse(p, n);
}

// Masks the first 24 bytes of the session code with table entry k, so a key is only good for the
// session it was made under.
std::array<std::uint8_t, 24> channel_key(const Session& s, int k) {
  std::array<std::uint8_t, 24> key{};
  const std::uint8_t* entry = zk::profile::channel_key_entry(static_cast<std::size_t>(k));
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = s.code[i] ^ (entry ? entry[i] : 0);
  return key;
}

// An empty result means failure: a length that is zero or not a multiple of 8, or an OpenSSL
// error. Cipher padding is off, so output is as long as input and the caller must bring whole
// blocks.
std::vector<std::uint8_t> des3(const Session& s, int k, bool encrypt, bool ecb,
                               const std::uint8_t* in, std::size_t len) {
  if (len == 0 || len % 8 != 0) return {};
  std::array<std::uint8_t, 24> key = channel_key(s, k);
  const std::uint8_t iv[8] = {};
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> out(len + 8);
  int n1 = 0, n2 = 0;
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx.get(), ecb ? EVP_des_ede3_ecb() : EVP_des_ede3_cbc(), nullptr,
                              key.data(), ecb ? nullptr : iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out.data(), &n1, in, static_cast<int>(len)) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
  wipe(key.data(), key.size());
  if (!ok || static_cast<std::size_t>(n1 + n2) != len) return {};
  out.resize(len);
  return out;
}

std::array<std::uint8_t, 4> mac(const Session& s, const std::uint8_t* data, std::size_t len) {
  // Pad to whole 16-byte blocks, then run the chain block by block from the random.
  std::vector<std::uint8_t> msg(data, data + len);
  // The 0x80 goes in even when the data already fills its blocks: 16 bytes become 32, and an empty
  // message becomes one block.
  msg.push_back(0x80);
  while (msg.size() % 16) msg.push_back(0);
  // One ECB context for the whole chain: a key set-up per block cost more than the frame.
  std::array<std::uint8_t, 24> key = channel_key(s, kKeyMac);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
  wipe(key.data(), key.size());
  std::array<std::uint8_t, 16> chain = s.rdm;
  for (std::size_t off = 0; ok && off < msg.size(); off += 16) {
    // The chain is 16 bytes wide while DES blocks are 8: ECB encrypts the two halves of x
    // separately, so the result differs from an ordinary 3DES-CBC MAC.
    std::uint8_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = chain[i] ^ msg[off + i];
    int n = 0;
    ok = EVP_EncryptUpdate(ctx.get(), chain.data(), &n, x, 16) == 1 && n == 16;
  }
  wipe(msg.data(), msg.size());
  if (!ok) return {};
  std::array<std::uint8_t, 4> m{};
  // Folds 16 bytes into 4: m[0] is chain[0] ^ chain[4] ^ chain[8] ^ chain[12].
  for (int i = 0; i < 16; ++i) m[i % 4] ^= chain[i];
  return m;
}

std::optional<std::vector<std::uint8_t>> open_payload(const Session& s, int k,
                                                      const std::uint8_t* in, std::size_t len,
                                                      const char tag[3]) {
  if (len < 16 || len % 16 != 0) return std::nullopt;
  std::vector<std::uint8_t> pt = des3(s, k, false, false, in, len);
  if (pt.size() != len) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  // Padding adds 1 to 16 bytes, so the 0x80 must lie in the last 16. For a 32-byte payload with 16
  // data bytes it sits at index 19, end stops at 20, and bytes 3 to 18 are returned.
  std::size_t end = len;
  while (end > len - 16 && pt[end - 1] == 0) --end;
  bool padded = end > len - 16 && pt[end - 1] == 0x80;
  // Requiring end - 1 >= 3 keeps the 0x80 behind the tag, so the copied range can be empty but
  // never reversed.
  if (padded && end - 1 >= 3 && std::memcmp(pt.data(), tag, 3) == 0)
    result.emplace(pt.begin() + 3, pt.begin() + static_cast<long>(end - 1));
  wipe(pt.data(), pt.size());
  return result;
}

std::vector<std::uint8_t> seal_answer(const Session& s, const std::vector<std::uint8_t>& data,
                                      bool missing_tag, bool bad_padding) {
  // Both faults go in before encryption and keep the length, and the MAC is taken over the
  // ciphertext, so a faulty answer still carries a matching MAC.
  std::vector<std::uint8_t> pt{'D', 'A', 'T'};
  if (missing_tag) pt = {'X', 'Y', 'Z'};
  pt.insert(pt.end(), data.begin(), data.end());
  pt.push_back(bad_padding ? 0x01 : 0x80);
  while (pt.size() % 16) pt.push_back(0);
  std::vector<std::uint8_t> ct = des3(s, kKeyData, true, false, pt.data(), pt.size());
  wipe(pt.data(), pt.size());
  return with_mac(s, std::move(ct));
}

std::vector<std::uint8_t> with_mac(const Session& s, std::vector<std::uint8_t> data) {
  std::array<std::uint8_t, 4> m = mac(s, data.data(), data.size());
  data.insert(data.end(), m.begin(), m.end());
  return data;
}

// Layout once unmasked: a zero byte, "PIN", the digest at 4, for a change the new digest at 20,
// then the start of the filler table up to byte 127.
std::optional<PinDigests> open_pin_block(const Session& s, const std::uint8_t block[128],
                                         bool change) {
  std::vector<std::uint8_t> pt = des3(s, kKeyPin, false, false, block, 128);
  if (pt.size() != 128) return std::nullopt;
  // Byte 0 carries no mask; from byte 1 on the random repeats every 16 bytes, so byte 17 uses
  // rdm[1] again.
  for (std::size_t i = 1; i < 128; ++i) pt[i] ^= s.rdm[i % 16];
  const std::uint8_t* filler = zk::profile::salt_filler();
  std::size_t fill_at = change ? 36 : 20;
  bool ok = pt[0] == 0 && std::memcmp(&pt[1], "PIN", 3) == 0 &&
            CRYPTO_memcmp(&pt[fill_at], filler, 128 - fill_at) == 0;
  std::optional<PinDigests> d;
  if (ok) {
    d.emplace();
    std::memcpy(d->pin.data(), &pt[4], 16);
    if (change) std::memcpy(d->new_pin.data(), &pt[20], 16);
  }
  wipe(pt.data(), pt.size());
  return d;
}

// MD5 over 128 bytes: the PIN in a 16-byte field, zero-filled or cut to fit, then filler bytes 16
// to 127. A 6-character PIN leaves 10 zeros.
std::array<std::uint8_t, 16> pin_digest(const std::string& pin) {
  std::array<std::uint8_t, 16> d{};
  std::uint8_t head[16] = {};
  std::memcpy(head, pin.data(), pin.size() < 16 ? pin.size() : 16);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  if (ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx, head, 16) == 1 &&
      EVP_DigestUpdate(ctx, zk::profile::salt_filler() + 16, 112) == 1)
    EVP_DigestFinal_ex(ctx, d.data(), &n);
  EVP_MD_CTX_free(ctx);
  wipe(head, sizeof head);
  return d;
}

}  // namespace keysim::chan
