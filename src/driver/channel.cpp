// Frame building and the secure channel of the driver.
#include "channel.h"

#define OPENSSL_SUPPRESS_DEPRECATED  // DES key schedules for trides_trans_key
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstring>

#include "include/tk_base.h"
#include "key_profile.h"

namespace zkdrv {

// Turns commands into masked, optionally MAC-protected frames and encrypted answers back into
// data. Both directions share the globals below: g_rdm starts every MAC chain, sets the header
// masks and is mixed into the PIN block, while g_soul_code is combined with a table entry to form
// each channel key. A request runs through frame_build, gen_mac and mac_of; answer_decrypt checks
// the MAC first, then decrypts, finds the padding and compares the tag. The session random must
// therefore stay the same from building a frame until its answer has been checked.
std::uint8_t g_rdm[16];
std::uint8_t g_new_rdm[16];
std::uint8_t g_soul_code[32];
std::uint8_t g_new_soul_code[32];
std::uint8_t g_stmark;
const std::uint8_t g_iv[8] = {};
std::uint8_t g_last_sc[96];

namespace {

constexpr char kTagDat[3] = {'D', 'A', 'T'};

// 3DES (EDE3) in ECB or CBC, no padding; iv copied by OpenSSL, never written.
int des3(const std::uint8_t* in, std::size_t len, std::uint8_t* out, const std::uint8_t* iv,
         const std::uint8_t key[24], bool encrypt) {
  if (!in || !out || !key || len == 0) return -1;
  if (len % 8 != 0) return -2;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return -1;
  const EVP_CIPHER* c = iv ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
  int ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0);
  int outl = 0;
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0);
  ok = ok && EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len));
  EVP_CIPHER_CTX_free(ctx);
  // With padding off and whole blocks in, the update call already delivers everything, so no final
  // call is needed; a short output counts as failure.
  return ok && static_cast<std::size_t>(outl) == len ? 0 : -1;
}

// Chain of the MAC over padded data (a multiple of 16 bytes). One ECB context serves the
// whole chain: setting a 3DES key up per block made the MAC of a long frame cost more
// than everything else the frame needs.
bool mac_chain(const std::uint8_t* padded, std::size_t len, std::uint8_t mac[4]) {
  std::uint8_t key[24];
  channel_key(kKeyMac, key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  OPENSSL_cleanse(key, sizeof key);
  std::uint8_t chain[16];
  // The session random takes the place of an IV, so the same bytes get another MAC once g_rdm
  // changes.
  std::memcpy(chain, g_rdm, 16);
  for (std::size_t off = 0; ok && off < len; off += 16) {
    for (int i = 0; i < 16; ++i) chain[i] ^= padded[off + i];
    int n = 0;
    // ECB over 16 bytes encrypts two separate 8-byte blocks, so the two halves of the chain run
    // side by side and meet only in the fold below.
    ok = EVP_EncryptUpdate(ctx, chain, &n, chain, 16) == 1 && n == 16;
  }
  EVP_CIPHER_CTX_free(ctx);  // clears the key schedule
  // Folds 16 bytes into 4: mac[0] is chain[0] ^ chain[4] ^ chain[8] ^ chain[12]. After a failure
  // mac stays unwritten, so callers must test the result.
  if (ok)
    for (int j = 0; j < 4; ++j) mac[j] = chain[j] ^ chain[j + 4] ^ chain[j + 8] ^ chain[j + 12];
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(chain, sizeof chain);
  return ok;
}

// MAC of len bytes, padded on a working copy (ISO/IEC 9797-1 method 2).
bool mac_of(const std::uint8_t* data, std::size_t len, std::uint8_t mac[4]) {
  std::uint8_t work[kMaxMacData + 32];
  // Lengths above 4112 are refused. The largest request needs 6 + 4096 = 4102 bytes, which pad to
  // 4112.
  if (len + 16 > sizeof work) return false;
  std::memcpy(work, data, len);
  // Padding adds 1 to 16 bytes, so the 0x80 has a place even after a full block: 15 bytes become
  // 16, and 16 become 32.
  std::size_t padded = (len / 16 + 1) * 16;
  work[len] = 0x80;
  std::memset(work + len + 1, 0, padded - len - 1);
  bool ok = mac_chain(work, padded, mac);
  OPENSSL_cleanse(work, padded);
  return ok;
}

}  // namespace

// Uses the first 24 bytes of the session code; an index without a table entry yields those bytes
// unchanged. The callers here wipe the key after use.
void channel_key(int k, std::uint8_t key[24]) {
  const std::uint8_t* entry = zk::profile::channel_key_entry(static_cast<std::size_t>(k));
  for (int i = 0; i < 24; ++i)
    key[i] = static_cast<std::uint8_t>(g_soul_code[i] ^ (entry ? entry[i] : 0));
}

int frame_build(std::uint8_t* frame, int mac, std::uint8_t ins, std::uint8_t p1,
                const std::uint8_t* data, std::uint16_t n) {
  if (!frame || (!data && n > 0)) return 0;
  // A MAC-protected frame must carry its MAC; refuse what gen_mac cannot cover.
  if (mac && n > kMaxMacData) return 0;
  // Kept globally because DeviceCommand::mark_ok compares it with the echo of the answer; building
  // another frame before that check would replace the expected mark.
  g_stmark = zk::profile::frame_mark(g_rdm);
  frame[1] = g_stmark;
  frame[2] = ins;
  frame[3] = p1;
  if (n) std::memcpy(frame + 6, data, n);
  if (mac) {
    frame[0] = 0x84;
    // The length field counts the MAC too and must be set before gen_mac, which covers the header.
    // For n = 16 it holds 20, and the whole frame has 26 bytes.
    unsigned len = n + 4u;
    frame[4] = static_cast<std::uint8_t>(len >> 8);
    frame[5] = static_cast<std::uint8_t>(len);
    if (!gen_mac(frame, n)) return 0;
  } else {
    frame[0] = 0x00;
    frame[4] = static_cast<std::uint8_t>(n >> 8);
    frame[5] = static_cast<std::uint8_t>(n);
  }
  // The masks go on last, since the MAC is taken over the clear header. The instruction byte and
  // the length stay unmasked.
  zk::profile::HeaderMasks m = zk::profile::header_masks(g_rdm);
  frame[0] ^= m.cla;
  frame[1] ^= m.mark;
  frame[3] ^= m.p1;
  return mac ? n + 10 : n + 6;
}

int gen_mac(std::uint8_t* frame, std::uint16_t n) {
  if (!frame || n > kMaxMacData) return 0;
  std::uint8_t mac[4];
  if (!mac_of(frame, 6u + n, mac)) return 0;
  std::memcpy(frame + 6 + n, mac, 4);
  return 1;
}

// Reads n + 4 bytes, so the caller must make sure the payload is that long; answer_decrypt does so
// by taking the 4 off its own length.
int vfy_mac(const std::uint8_t* payload, std::uint16_t n) {
  if (!payload || n > kMaxFrame) return 0;
  std::uint8_t received[4];
  std::memcpy(received, payload + n, 4);
  std::uint8_t mac[4];
  if (!mac_of(payload, n, mac)) return 0;
  // Compares in constant time, so the duration does not tell how many bytes matched.
  return CRYPTO_memcmp(mac, received, 4) == 0 ? 1 : 0;
}

// Returns 1 for success and 0 for failure, the reverse of _trides_enc, whose 0 means success.
int trides_enc(const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::size_t* out_len,
               int k) {
  std::uint8_t key[24];
  channel_key(k, key);
  int r = _trides_enc(in, len, out, k == kKeyMac ? nullptr : g_iv, key);
  OPENSSL_cleanse(key, sizeof key);
  if (r != 0) return 0;
  if (out_len) *out_len = len;
  return 1;
}

int trides_dec(const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::size_t* out_len,
               int k) {
  std::uint8_t key[24];
  channel_key(k, key);
  int r = _trides_dec(in, len, out, g_iv, key);
  OPENSSL_cleanse(key, sizeof key);
  if (r != 0) return 0;
  if (out_len) *out_len = len;
  return 1;
}

int pad_enc(const std::uint8_t* buf, std::uint16_t len, std::uint8_t* out, std::uint16_t* out_len,
            int k) {
  if (!buf || !out || len == 0) return 0;
  std::uint8_t work[kMaxFrame + 16];
  std::size_t padded = (len / 16u + 1) * 16u;
  // The 6016-byte buffer takes up to 6015 input bytes, because at least one byte of padding is
  // added.
  if (padded > sizeof work) return 0;
  std::memcpy(work, buf, len);
  work[len] = 0x80;
  std::memset(work + len + 1, 0, padded - len - 1);
  int ok = trides_enc(work, padded, out, nullptr, k);
  OPENSSL_cleanse(work, padded);
  if (!ok) return 0;
  if (out_len) *out_len = static_cast<std::uint16_t>(padded);
  return 1;
}

long channel_dec_depad(std::uint8_t* buf, std::size_t len, int k) {
  if (!buf || len == 0 || len % 8 != 0) return TK_ERR_DECRYPT;
  if (!trides_dec(buf, len, buf, nullptr, k)) return TK_ERR_DECRYPT;
  // At most the last 16 bytes are padding: zeros after one 0x80.
  std::size_t stop = len > 16 ? len - 16 : 0;
  // Scans backwards over the trailing zeros. With 32 bytes ending in 41 80 00 00, the 0x80 is
  // found at index 29, so the plaintext is 29 bytes long.
  for (std::size_t i = len; i > stop; --i) {
    std::uint8_t b = buf[i - 1];
    if (b == 0x00) continue;
    if (b == 0x80) return static_cast<long>(i - 1);
    return TK_ERR_PADDING;
  }
  return TK_ERR_PADDING;  // no 0x80 within the last 16 bytes
}

long answer_decrypt(const std::uint8_t* payload, std::size_t len, std::uint8_t* out,
                    std::size_t* out_len) {
  if (!payload || len < 4) return TK_ERR_MAC;
  std::size_t n = len - 4;
  if (n > kMaxFrame) return TK_ERR_DECRYPT;
  if (!vfy_mac(payload, static_cast<std::uint16_t>(n))) return TK_ERR_MAC;
  std::uint8_t work[kMaxFrame];
  std::memcpy(work, payload, n);
  long plain = channel_dec_depad(work, n, kKeyData);
  long r = TK_OK;
  // The order decides which error is reported. A failed decryption leaves no plaintext to look at,
  // so it comes first; a wrong tag is reported before bad padding, which is possible because the
  // buffer is already decrypted by then.
  if (plain == TK_ERR_DECRYPT) {
    r = TK_ERR_DECRYPT;
  } else if (n < 3 || std::memcmp(work, kTagDat, 3) != 0) {
    r = TK_ERR_TAG;
  } else if (plain < 0) {
    r = plain;
  } else if (plain < 3) {
    r = TK_ERR_PADDING;  // the padding reaches into the tag
  } else {
    // The plaintext length includes the tag: 19 means 16 bytes of data.
    std::size_t data_len = static_cast<std::size_t>(plain) - 3;
    if (out) std::memcpy(out, work + 3, data_len);
    if (out_len) *out_len = data_len;
  }
  OPENSSL_cleanse(work, n);
  return r;
}

void pin_hash(const char* pin, std::uint8_t out[16]) {
  std::uint8_t buf[128] = {};
  std::size_t n = pin ? std::strlen(pin) : 0;
  // Characters after the 16th do not count, and a null PIN hashes like an empty one. Neither is
  // refused here; pin_ok is the length check.
  if (n > 16) n = 16;
  if (n) std::memcpy(buf, pin, n);
  std::memcpy(buf + 16, zk::profile::salt_filler() + 16, 112);
  _md5(buf, sizeof buf, out);
  OPENSSL_cleanse(buf, sizeof buf);
}

long encode_pin(const char* pin, const char* new_pin, std::uint8_t out[128]) {
  std::uint8_t block[128];
  const std::uint8_t* filler = zk::profile::salt_filler();
  block[0] = 0;
  std::memcpy(block + 1, "PIN", 3);
  pin_hash(pin, block + 4);
  if (new_pin) {
    pin_hash(new_pin, block + 20);
    // Both layouts fill the block exactly: 4 + 16 + 108 bytes for one PIN, 4 + 16 + 16 + 92 for a
    // change.
    std::memcpy(block + 36, filler, 92);
  } else {
    std::memcpy(block + 20, filler, 108);
  }
  for (int i = 0; i < 128; ++i) block[i] ^= g_rdm[i % 16];
  // The XOR left g_rdm[0] in the first byte; it is set back to zero before encryption.
  block[0] = 0x00;
  long r = trides_enc(block, 128, out, nullptr, kKeyPin) ? TK_OK : TK_ERR_PIN_BLOCK;
  OPENSSL_cleanse(block, sizeof block);
  return r;
}

bool pin_ok(const char* pin) {
  if (!pin) return false;
  // Looking at 17 bytes is enough to tell 16 from too long. Bytes are counted, so a multi-byte
  // UTF-8 character counts more than once.
  std::size_t n = strnlen(pin, 17);
  return n >= 6 && n <= 16;
}

int _trides_enc(const std::uint8_t* in, std::size_t len, std::uint8_t* out, const std::uint8_t* iv,
                const std::uint8_t key[24]) {
  return des3(in, len, out, iv, key, true);
}

int _trides_dec(const std::uint8_t* in, std::size_t len, std::uint8_t* out, const std::uint8_t* iv,
                const std::uint8_t key[24]) {
  return des3(in, len, out, iv, key, false);
}

void trides_trans_key(const std::uint8_t key[24], DesSchedule schedules[3]) {
  static_assert(sizeof(DES_key_schedule) <= sizeof(DesSchedule::ks));
  for (int i = 0; i < 3; ++i) {
    DES_cblock k;
    std::memcpy(k, key + 8 * i, 8);
    // The unchecked variant takes any key bytes, without a parity or weak-key test that could
    // fail.
    DES_set_key_unchecked(&k, reinterpret_cast<DES_key_schedule*>(schedules[i].ks));
    OPENSSL_cleanse(k, sizeof k);
  }
}

int _md5(const std::uint8_t* data, std::size_t len, std::uint8_t out[16]) {
  if (!data || len == 0) return -1;
  unsigned int n = 0;
  return EVP_Digest(data, len, out, &n, EVP_md5(), nullptr) == 1 ? 0 : -1;
}

long global_init() {
  return TK_OK;
}

}  // namespace zkdrv
