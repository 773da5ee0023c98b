// Request frames, MACs, payload encryption, answer decryption and PIN blocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel.h"
#include "include/tk_base.h"
#include "key_profile.h"

using namespace zkdrv;

namespace {

// Independent 3DES for the checks below.
std::vector<std::uint8_t> ref_des3(const std::vector<std::uint8_t>& in, int k, bool enc, bool ecb) {
  // The key comes from the driver's own channel_key, so these checks are independent of the
  // driver's cipher and padding code but not of its key derivation.
  std::uint8_t key[24];
  channel_key(k, key);
  const std::uint8_t iv[8] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, ecb ? EVP_des_ede3_ecb() : EVP_des_ede3_cbc(), nullptr, key, iv, enc);
  // Padding is off and no final call is made, so the input must be a multiple of 8 bytes. A
  // trailing partial block would stay inside the context and its place in out would remain zero.
  EVP_CIPHER_CTX_set_padding(c, 0);
  std::vector<std::uint8_t> out(in.size());
  int n = 0;
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Takes the data by value because it pads its own copy. The 0x80 byte is added even when the
// length is already a multiple of 16: 11 bytes become 16, but 16 become 32.
std::array<std::uint8_t, 4> ref_mac(std::vector<std::uint8_t> data) {
  data.push_back(0x80);
  while (data.size() % 16) data.push_back(0);
  // The chain starts from g_rdm instead of zeros, so the same data gives another MAC once the
  // random changes.
  std::vector<std::uint8_t> chain(g_rdm, g_rdm + 16);
  for (std::size_t off = 0; off < data.size(); off += 16) {
    for (int i = 0; i < 16; ++i) chain[i] ^= data[off + i];
    // ECB turns the 16 bytes into two unrelated 8-byte blocks. The link between rounds comes from
    // the XOR with the next data block above.
    chain = ref_des3(chain, kKeyMac, true, true);
  }
  std::array<std::uint8_t, 4> m{};
  // Folds the 16-byte chain to 4 bytes by XORing its four words, so m[0] is chain[0] ^ chain[4] ^
  // chain[8] ^ chain[12].
  for (int j = 0; j < 4; ++j) m[j] = chain[j] ^ chain[j + 4] ^ chain[j + 8] ^ chain[j + 12];
  return m;
}

// Works on the driver's global session values directly, without a key or transport. Setting them
// before each test keeps one test's values from reaching the next.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives 0x30, 0x33 up to 0x5D: sixteen different non-zero bytes, so a mask or chain that uses
    // the wrong index shows up.
    for (int i = 0; i < 16; ++i) g_rdm[i] = static_cast<std::uint8_t>(0x30 + 3 * i);
    for (int i = 0; i < 32; ++i) g_soul_code[i] = static_cast<std::uint8_t>(0x91 ^ (5 * i));
  }
  // Undoes the header masks derived from g_rdm. Bytes 0, 1 and 3 are masked; the INS byte and the
  // two length bytes travel as they are.
  std::array<std::uint8_t, 6> unmasked(const std::uint8_t* f) {
    zk::profile::HeaderMasks m = zk::profile::header_masks(g_rdm);
    return {static_cast<std::uint8_t>(f[0] ^ m.cla),
            static_cast<std::uint8_t>(f[1] ^ m.mark),
            f[2],
            static_cast<std::uint8_t>(f[3] ^ m.p1),
            f[4],
            f[5]};
  }
};

struct FrameCase {
  int mac;
  unsigned n;
  int length;      // frame_build result
  unsigned field;  // length field
};

TEST_F(ChannelTest, FrameLengthsAndLengthFields) {
  // The result is 6 header bytes plus the data plus 4 MAC bytes, while the length field leaves out
  // the header: 129 bytes with a MAC give 139 and 133. With a MAC 4096 data bytes are the limit,
  // so 4097 gives 0, yet the same 4097 bytes without a MAC are accepted.
  const FrameCase cases[] = {
      {0, 0, 6, 0},          {0, 1, 7, 1},          {1, 0, 10, 4},   {1, 129, 139, 133},
      {1, 4096, 4106, 4100}, {0, 4097, 4103, 4097}, {1, 4097, 0, 0},
  };
  static std::uint8_t frame[8192];
  std::vector<std::uint8_t> data(5000, 0x42);
  for (const FrameCase& c : cases) {
    SCOPED_TRACE("mac=" + std::to_string(c.mac) + " n=" + std::to_string(c.n));
    int len = frame_build(frame, c.mac, 0x05, 0x02, data.data(), static_cast<std::uint16_t>(c.n));
    ASSERT_EQ(len, c.length);
    // A refused build leaves no frame to look at, and the static buffer may still hold the
    // previous case.
    if (!len) continue;
    auto h = unmasked(frame);
    EXPECT_EQ(h[0], c.mac ? 0x84 : 0x00);
    // The mark has to agree both with the driver's global and with the value computed afresh from
    // g_rdm.
    EXPECT_EQ(h[1], g_stmark);
    EXPECT_EQ(h[1], zk::profile::frame_mark(g_rdm));
    EXPECT_EQ(frame[2], 0x05);  // INS in clear
    EXPECT_EQ(h[3], 0x02);
    EXPECT_EQ((unsigned{frame[4]} << 8) | frame[5], c.field);
  }
}

TEST_F(ChannelTest, FrameBuildRefusesBadArguments) {
  std::uint8_t frame[16];
  EXPECT_EQ(frame_build(nullptr, 0, 0x11, 0, nullptr, 0), 0);
  // Null data is refused when a length is given, but with length 0 it is valid and yields the bare
  // 6-byte header, as the next check shows.
  EXPECT_EQ(frame_build(frame, 0, 0x11, 0, nullptr, 1), 0);
  EXPECT_EQ(frame_build(frame, 0, 0x07, 0, nullptr, 0), 6);
}

TEST_F(ChannelTest, MacCoversUnmaskedHeaderAndDataWithWholePaddingBlock) {
  // 6 header bytes + 10 data bytes fill one block: the MAC runs over 32 bytes.
  std::uint8_t frame[64];
  // The filler makes a write beyond the 20 frame bytes visible in the loop at the end.
  std::memset(frame, 0xEE, sizeof frame);
  const std::uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(frame_build(frame, 1, 0x66, 0, data, 10), 20);
  auto h = unmasked(frame);
  std::vector<std::uint8_t> covered(16);
  // The MAC is computed over the header before masking, so the reference needs the unmasked bytes.
  // Their length field already counts the MAC: 10 + 4 = 14.
  std::memcpy(covered.data(), h.data(), 6);
  std::memcpy(covered.data() + 6, data, 10);
  auto m = ref_mac(covered);
  EXPECT_EQ(0, std::memcmp(frame + 16, m.data(), 4));
  // Nothing is written past the MAC.
  for (int i = 20; i < 64; ++i) EXPECT_EQ(frame[i], 0xEE) << i;
}

TEST_F(ChannelTest, AnswerMacIsCheckedWithoutTouchingThePayload) {
  std::vector<std::uint8_t> p = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAA};
  auto m = ref_mac(p);
  p.insert(p.end(), m.begin(), m.end());
  // Padding 11 bytes in place would overwrite the MAC and what follows. These spare bytes and the
  // copy taken next reveal such a write.
  p.resize(p.size() + 16, 0xCC);
  auto before = p;
  EXPECT_EQ(vfy_mac(p.data(), 11), 1);
  EXPECT_EQ(p, before);
  // Index 11 is the first MAC byte, directly behind the 11 payload bytes.
  p[11] ^= 1;
  EXPECT_EQ(vfy_mac(p.data(), 11), 0);
}

TEST_F(ChannelTest, PadEncOfExternalAuthenticationPlaintextIs32Bytes) {
  std::uint8_t plain[19 + 16];
  std::memcpy(plain, "DAT", 3);
  std::memcpy(plain + 3, g_rdm, 16);
  // Bytes 19 to 34 lie just past the stated input length. If pad_enc padded the caller's buffer
  // instead of a copy, they would change.
  std::memset(plain + 19, 0x77, 16);
  std::uint8_t out[48];
  std::uint16_t out_len = 0;
  ASSERT_EQ(pad_enc(plain, 19, out, &out_len, kKeyEAuth), 1);
  // 19 bytes grow to 32, not to 24, so the padding fills 16-byte units although the cipher block
  // is 8 bytes.
  EXPECT_EQ(out_len, 32);
  for (int i = 19; i < 35; ++i) EXPECT_EQ(plain[i], 0x77);  // input not written
  auto pt = ref_des3(std::vector<std::uint8_t>(out, out + 32), kKeyEAuth, false, false);
  EXPECT_EQ(0, std::memcmp(pt.data(), plain, 19));
  EXPECT_EQ(pt[19], 0x80);
  for (int i = 20; i < 32; ++i) EXPECT_EQ(pt[i], 0);
  // An input that already fills 16 bytes gets a whole extra padding block, giving 32. An empty
  // input is refused with 0.
  std::uint8_t sixteen[16] = {};
  ASSERT_EQ(pad_enc(sixteen, 16, out, &out_len, kKeyData), 1);
  EXPECT_EQ(out_len, 32);
  EXPECT_EQ(pad_enc(sixteen, 0, out, &out_len, kKeyData), 0);
}

// Encrypted answer payload: ciphertext of a chosen plaintext, then its MAC.
std::vector<std::uint8_t> sealed(const std::vector<std::uint8_t>& plaintext,
                                 bool flip_mac = false) {
  // The plaintext must already carry its padding and be a multiple of 8 bytes. The MAC is taken
  // over the ciphertext, so it can be checked before anything is decrypted.
  auto ct = ref_des3(plaintext, kKeyData, true, false);
  auto m = ref_mac(ct);
  if (flip_mac) m[2] ^= 0x10;
  ct.insert(ct.end(), m.begin(), m.end());
  return ct;
}

// Builds tag, counted bytes 1, 2, 3 and so on, then the caller's padding. Callers choose sizes
// that fill whole blocks, such as 3 + 12 + 1 = 16 or 3 + 13 + 16 = 32.
std::vector<std::uint8_t> plaintext(const std::string& tag, std::size_t data_len,
                                    const std::vector<std::uint8_t>& tail) {
  std::vector<std::uint8_t> p(tag.begin(), tag.end());
  for (std::size_t i = 0; i < data_len; ++i) p.push_back(static_cast<std::uint8_t>(i + 1));
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

TEST_F(ChannelTest, AnswerDecryptionAcceptsAndRefusesPaddings) {
  std::vector<std::uint8_t> pad_full(16, 0);  // 0x80 and fifteen zeros
  pad_full[0] = 0x80;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    long result;
    std::size_t data_len;
  } cases[] = {
      {"0x80 and fifteen zeros", sealed(plaintext("DAT", 13, pad_full)), TK_OK, 13},
      {"short padding", sealed(plaintext("DAT", 12, {0x80})), TK_OK, 12},
      {"last non-zero 0x01", sealed(plaintext("DAT", 12, {0x01})), TK_ERR_PADDING, 0},
      {"last 16 all zero", sealed(plaintext("DAT", 13, std::vector<std::uint8_t>(16, 0))),
       TK_ERR_PADDING, 0},
      {"no DAT tag", sealed(plaintext("DAX", 12, {0x80})), TK_ERR_TAG, 0},
      {"changed MAC byte", sealed(plaintext("DAT", 12, {0x80}), true), TK_ERR_MAC, 0},
      {"shorter than its MAC", {1, 2, 3}, TK_ERR_MAC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(c.payload.size() + 16, 0x5C);
    // 999 matches no expected length, so an out_len written on a failure is noticed.
    std::size_t out_len = 999;
    EXPECT_EQ(answer_decrypt(c.payload.data(), c.payload.size(), out.data(), &out_len), c.result);
    if (c.result == TK_OK) {
      EXPECT_EQ(out_len, c.data_len);
      // Data starts at out[0] with the value 1, which shows that the three tag bytes were removed.
      for (std::size_t i = 0; i < c.data_len; ++i) EXPECT_EQ(out[i], i + 1);
    } else {
      EXPECT_EQ(out_len, 999u);
      EXPECT_EQ(out[0], 0x5C);
    }
  }
  // A ciphertext that is no multiple of 8, with a good MAC: the decryption fails.
  std::vector<std::uint8_t> odd = {1, 2, 3, 4, 5};
  auto m = ref_mac(odd);
  odd.insert(odd.end(), m.begin(), m.end());
  // The nine bytes pass the MAC check first, so the error must come from the decryption. Null
  // outputs are fine here because a failure writes neither of them.
  EXPECT_EQ(answer_decrypt(odd.data(), odd.size(), nullptr, nullptr), TK_ERR_DECRYPT);
}

TEST_F(ChannelTest, PinDigestZeroFillsToSixteenBytesAndSalts) {
  for (std::string pin : {"123456", "1234567890abcdef"}) {
    SCOPED_TRACE(pin);
    std::uint8_t buf[128] = {};
    std::memcpy(buf, pin.data(), pin.size());
    // The digest input is 128 bytes: the PIN zero-filled to 16, then the salt filler from its byte
    // 16 onward. The second PIN is exactly 16 characters and leaves no zero fill.
    std::memcpy(buf + 16, zk::profile::salt_filler() + 16, 112);
    std::uint8_t want[16];
    unsigned n = 0;
    EVP_Digest(buf, 128, want, &n, EVP_md5(), nullptr);
    std::uint8_t got[16];
    pin_hash(pin.c_str(), got);
    EXPECT_EQ(0, std::memcmp(got, want, 16));
  }
}

TEST_F(ChannelTest, PinBlockLayoutForVerificationAndChange) {
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "change" : "verify");
    std::uint8_t block[128];
    // A null new PIN selects the verification layout, and a second PIN selects the change layout.
    ASSERT_EQ(encode_pin("123456", change ? "654321abc" : nullptr, block), TK_OK);
    auto pt = ref_des3(std::vector<std::uint8_t>(block, block + 128), kKeyPin, false, false);
    EXPECT_EQ(pt[0], 0);
    // Byte 0 is not masked, and byte i is XORed with g_rdm[i % 16], so byte 16 uses g_rdm[0]
    // again.
    for (int i = 1; i < 128; ++i) pt[i] ^= g_rdm[i % 16];
    EXPECT_EQ(0, std::memcmp(&pt[1], "PIN", 3));
    std::uint8_t d[16];
    pin_hash("123456", d);
    EXPECT_EQ(0, std::memcmp(&pt[4], d, 16));
    std::size_t fill = 20;
    if (change) {
      pin_hash("654321abc", d);
      EXPECT_EQ(0, std::memcmp(&pt[20], d, 16));
      fill = 36;
    }
    // The filler is read from its start wherever it is placed: 108 bytes after one digest, 92
    // after two.
    EXPECT_EQ(0, std::memcmp(&pt[fill], zk::profile::salt_filler(), 128 - fill));
  }
}

TEST_F(ChannelTest, TripleDesWrappersCheckArgumentsAndKeepTheIv) {
  std::uint8_t key[24] = {1, 2, 3};
  std::uint8_t in[16] = {}, out[16];
  std::uint8_t iv[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // A length that is no multiple of 8 gives -2, while an empty input or a null pointer gives -1.
  EXPECT_EQ(_trides_enc(in, 12, out, nullptr, key), -2);
  EXPECT_EQ(_trides_enc(in, 0, out, nullptr, key), -1);
  EXPECT_EQ(_trides_enc(nullptr, 8, out, nullptr, key), -1);
  EXPECT_EQ(_trides_dec(in, 16, out, iv, nullptr), -1);
  EXPECT_EQ(_trides_enc(in, 16, out, iv, key), 0);
  // The same iv serves the decryption below. Had the encryption left its last cipher block there,
  // the round trip would fail.
  for (std::uint8_t b : iv) EXPECT_EQ(b, 9);
  std::uint8_t back[16];
  EXPECT_EQ(_trides_dec(out, 16, back, iv, key), 0);
  EXPECT_EQ(0, std::memcmp(back, in, 16));
  std::uint8_t d[16] = {};
  EXPECT_EQ(_md5(nullptr, 4, d), -1);
  EXPECT_EQ(_md5(in, 0, d), -1);
  EXPECT_EQ(global_init(), TK_OK);
}

}  // namespace
