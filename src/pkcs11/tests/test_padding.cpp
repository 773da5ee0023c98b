// PKCS#1 v1.5 blocks and DigestInfo: tables of good and bad blocks, and round trips
// checked against OpenSSL's own RSA padding.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>
#include <vector>

#include "p11_padding.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Address 1 holds no object, so this handle must not be dereferenced. ZK_PadType2 is expected to
// make filler with it and to refuse nullptr.
void* const kDevice = reinterpret_cast<void*>(0x1);  // any non-null handle

// A block of k bytes: 0x00, type, pad bytes, 0x00 separator (unless omitted), then
// non-zero data up to k.
Bytes Block(int k, unsigned char type, const Bytes& pad, bool separator) {
  Bytes b{0x00, type};
  b.insert(b.end(), pad.begin(), pad.end());
  // Without a separator the pad must reach k by itself, as 126 pad bytes do for k = 128. A shorter
  // one would be followed by 0xA5 bytes that a type 2 check cannot tell from filler.
  if (separator) b.push_back(0x00);
  while (static_cast<int>(b.size()) < k) b.push_back(0xA5);
  // Catches a pad that is too long for k, since the loop above only ever lengthens the block.
  EXPECT_EQ(static_cast<int>(b.size()), k);
  return b;
}

// Returns the data length or -1, with the data at the start of out. The checks take the block
// without its leading 0x00 but num as the full length, so a 128-byte block is passed as block + 1,
// 127, 128.
int CheckType(int type, const Bytes& block, Bytes& out) {
  const int k = static_cast<int>(block.size());
  out.assign(256, 0);
  auto* check = type == 1 ? DT_RSA_padding_check_PKCS1_type_1 : DT_RSA_padding_check_PKCS1_type_2;
  return check(out.data(), static_cast<int>(out.size()), block.data() + 1, k - 1, k);
}

TEST(Padding, Type1AddAtTheLimitAndPastIt) {
  // 117 is the most a 128-byte block can hold: 128 less the 0x00, the type byte, eight pad bytes
  // and the separator.
  Bytes data(117, 0xAB);
  Bytes block(128);
  ASSERT_EQ(DT_RSA_padding_add_PKCS1_type_1(block.data(), 128, data.data(), 117), 1);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x01);
  for (int i = 2; i < 10; ++i) EXPECT_EQ(block[i], 0xFF) << i;
  EXPECT_EQ(block[10], 0x00);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), block.begin() + 11));

  // One more byte would leave room for only seven pad bytes, below the minimum of eight, so both
  // block types must refuse it.
  data.push_back(0xAB);
  EXPECT_EQ(DT_RSA_padding_add_PKCS1_type_1(block.data(), 128, data.data(), 118), 0);
  EXPECT_EQ(ZK_PadType2(kDevice, block.data(), 128, data.data(), 118), 0);
}

struct CheckCase {
  const char* name;
  int type;
  Bytes block;
  int want;  // data length, or -1
};

TEST(Padding, ChecksOfBothTypes) {
  // The nz fillers are valid only for type 2, which takes any non-zero byte where type 1 demands
  // 0xFF. The seven-byte pads are one short of the minimum for either type.
  const Bytes ff7(7, 0xFF), ff8(8, 0xFF), nz7(7, 0x5A), nz8{1, 2, 3, 4, 5, 6, 7, 0xFF};
  Bytes ffBad = ff8;
  ffBad[3] = 0xFE;
  const Bytes ff125(125, 0xFF), ff126(126, 0xFF);
  // The wanted length is k less 3 less the pad: 128 - 3 - 8 = 117, 128 - 3 - 125 = 0 and 256 - 3 -
  // 200 = 53. An empty result is therefore a success, distinct from -1.
  const CheckCase cases[] = {
      {"type1 eight 0xFF", 1, Block(128, 0x01, ff8, true), 117},
      {"type1 seven 0xFF", 1, Block(128, 0x01, ff7, true), -1},
      {"type1 foreign byte in padding", 1, Block(128, 0x01, ffBad, true), -1},
      {"type1 no separator", 1, Block(128, 0x01, ff126, false), -1},
      {"type2 no separator", 2, Block(128, 0x02, Bytes(126, 0x07), false), -1},
      {"type1 empty data", 1, Block(128, 0x01, ff125, true), 0},
      {"type1 wrong type byte", 1, Block(128, 0x02, ff8, true), -1},
      {"type2 eight filler", 2, Block(128, 0x02, nz8, true), 117},
      {"type2 seven filler", 2, Block(128, 0x02, nz7, true), -1},
      {"type2 wrong type byte", 2, Block(128, 0x01, nz8, true), -1},
      {"type2 2048-bit block", 2, Block(256, 0x02, Bytes(200, 0x33), true), 53},
  };
  for (const auto& c : cases) {
    Bytes out;
    const int got = CheckType(c.type, c.block, out);
    EXPECT_EQ(got, c.want) << c.name;
    // Skips the refused blocks, where a got of -1 would form iterators outside the buffers, and
    // the empty one, which has nothing to compare.
    if (got > 0) {
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, c.block.end() - got)) << c.name;
    }
  }
}

TEST(Padding, CheckRefusesBadLengthsAndShortRoom) {
  Bytes block = Block(128, 0x01, Bytes(8, 0xFF), true);
  unsigned char out[128];
  // num must be flen + 1.
  EXPECT_EQ(DT_RSA_padding_check_PKCS1_type_1(out, 128, block.data() + 1, 127, 127), -1);
  // Here and in the next call num is still flen + 1, so it is the length itself that has to be
  // refused.
  EXPECT_EQ(DT_RSA_padding_check_PKCS1_type_1(out, 128, block.data() + 1, 0, 1), -1);
  EXPECT_EQ(DT_RSA_padding_check_PKCS1_type_1(out, 128, block.data() + 1, -5, -4), -1);
  // Room for one byte less than the data.
  EXPECT_EQ(DT_RSA_padding_check_PKCS1_type_1(out, 116, block.data() + 1, 127, 128), -1);
  EXPECT_EQ(DT_RSA_padding_check_PKCS1_type_1(out, 117, block.data() + 1, 127, 128), 117);
}

TEST(Padding, Type2FillerIsNonZeroAndFreshEachTime) {
  const Bytes data(20, 0x00);  // zero data bytes must not end the filler early
  Bytes a(128), b(128);
  ASSERT_EQ(ZK_PadType2(kDevice, a.data(), 128, data.data(), 20), 1);
  ASSERT_EQ(ZK_PadType2(kDevice, b.data(), 128, data.data(), 20), 1);
  EXPECT_EQ(a[0], 0x00);
  EXPECT_EQ(a[1], 0x02);
  // The filler fills indexes 2 to 106, which is 105 bytes; the separator is at 107 and the 20 data
  // bytes run from 108 to 127.
  for (int i = 2; i < 128 - 21; ++i) EXPECT_NE(a[i], 0x00) << i;
  EXPECT_EQ(a[128 - 21], 0x00);
  EXPECT_NE(a, b);  // made in the same second, yet different
  Bytes out;
  // The check must stop at the first zero, index 107. Taking a later zero as the separator would
  // give fewer than 20 bytes.
  EXPECT_EQ(CheckType(2, a, out), 20);
}

TEST(Padding, NoFillerWithoutAKey) {
  unsigned char block[128];
  unsigned char byte = 0;
  EXPECT_FALSE(gen_random(nullptr, 1, &byte));
  EXPECT_EQ(ZK_PadType2(nullptr, block, 128, &byte, 1), 0);
  // This variant takes a slot number where ZK_PadType2 takes the device handle.
  EXPECT_EQ(DT_RSA_padding_add_PKCS1_type_2(3, block, 128, &byte, 1), 0) << "slot 3 has no key";
  EXPECT_EQ(DT_RSA_padding_add_PKCS1_type_2(9, block, 128, &byte, 1), 0) << "no slot 9";
}

// DigestInfo ----------------------------------------------------------------

Bytes Digest(int nid, const char* msg) {
  Bytes d(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(msg, strlen(msg), d.data(), &len, EVP_get_digestbynid(nid), nullptr), 1);
  d.resize(len);
  return d;
}

// The digest comes by value so that data() gives a mutable pointer. len carries the room in and
// the encoded size out. The digest's length is not checked against nid, which lets a later test
// encode 31 bytes as SHA-256.
Bytes Encode(int nid, Bytes digest) {
  Bytes out(128);
  unsigned long len = out.size();
  EXPECT_EQ(EncodeHash(nid, digest.data(), digest.size(), out.data(), &len), 0);
  out.resize(len);
  return out;
}

TEST(DigestInfo, EncodedLengthsAndRoom) {
  // Each length is the DigestInfo header plus the digest: 18 + 16 for MD5, 15 + 20 for SHA-1, 19 +
  // 32 for SHA-256.
  const struct {
    int nid;
    unsigned long len;
  } algs[] = {{NID_md5, 34}, {NID_sha1, 35}, {NID_sha256, 51}};
  for (const auto& a : algs) EXPECT_EQ(Encode(a.nid, Digest(a.nid, "abc")).size(), a.len);

  Bytes dig = Digest(NID_sha256, "abc");
  unsigned char out[64];
  // One byte short: the call fails but still reports the 51 bytes it needs.
  unsigned long len = 50;
  EXPECT_EQ(EncodeHash(NID_sha256, dig.data(), 32, out, &len), -1);
  EXPECT_EQ(len, 51u);
  len = 51;
  EXPECT_EQ(EncodeHash(NID_sha256, dig.data(), 32, out, &len), 0);
  EXPECT_EQ(len, 51u);
  // Ample room, so only the unknown algorithm can cause the refusal.
  len = sizeof out;
  EXPECT_EQ(EncodeHash(NID_undef, dig.data(), 32, out, &len), -1);
}

TEST(DigestInfo, DecodeOfTheRightAlgorithmAndRoom) {
  const Bytes dig = Digest(NID_sha1, "abc");
  Bytes info = Encode(NID_sha1, dig);
  unsigned char out[32];
  unsigned long room = 20;
  EXPECT_EQ(DecodeHash(NID_sha256, info.data(), info.size(), out, &room), -1);
  EXPECT_EQ(room, 20u);
  ASSERT_EQ(DecodeHash(NID_sha1, info.data(), info.size(), out, &room), 0);
  EXPECT_EQ(room, 20u);
  EXPECT_TRUE(std::equal(dig.begin(), dig.end(), out));
  // One byte short again, and the needed size of 20 comes back through room.
  room = 19;
  EXPECT_EQ(DecodeHash(NID_sha1, info.data(), info.size(), out, &room), -1);
  EXPECT_EQ(room, 20u);
}

TEST(DigestInfo, DecodeIsStrictAboutTheWholeBlock) {
  const Bytes good = Encode(NID_sha256, Digest(NID_sha256, "abc"));
  Bytes trailing = good;
  trailing.push_back(0x00);
  // Parameters absent: SEQUENCE { SEQUENCE { OID }, OCTET STRING } without the NULL.
  Bytes noParams = good;
  noParams.erase(noParams.begin() + 15, noParams.begin() + 17);  // 05 00
  // Both enclosing lengths shrink with the two erased bytes, the outer from 0x31 to 0x2F and the
  // inner from 0x0D to 0x0B. The encoding stays consistent, so only the missing NULL can be the
  // reason for refusal.
  noParams[1] -= 2;
  noParams[3] -= 2;
  // Parameters other than NULL: an empty OCTET STRING in place of the NULL.
  Bytes otherParams = good;
  // 04 00 is as long as 05 00, so no length needs adjusting.
  otherParams[15] = 0x04;
  // Long-form length where the short form is due.
  Bytes longLen{0x30, 0x81, 0x31};
  // 0x81 0x31 states the same 49 bytes as the single byte 0x31, and DER allows only the shortest
  // form. The content after it is unchanged.
  longLen.insert(longLen.end(), good.begin() + 2, good.end());
  // A 31-byte digest under SHA-256.
  Bytes shortDigest = Encode(NID_sha256, Bytes(31, 0x11));
  const struct {
    const char* name;
    Bytes in;
  } bad[] = {
      {"trailing byte", trailing},          {"no parameters", noParams},
      {"parameters not NULL", otherParams}, {"long-form length", longLen},
      {"short digest", shortDigest},        {"truncated", Bytes(good.begin(), good.end() - 1)}};
  // Guards the fixed offsets used above; if the layout moved, the altered blocks would be bad for
  // the wrong reason.
  ASSERT_EQ(good[15], 0x05);  // the NULL follows the nine-byte OID at 6..14
  for (const auto& c : bad) {
    unsigned char out[64];
    unsigned long room = sizeof out;
    EXPECT_EQ(
        DecodeHash(NID_sha256, const_cast<unsigned char*>(c.in.data()), c.in.size(), out, &room),
        -1)
        << c.name;
  }
}

// Round trips against OpenSSL ----------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

enum class Op { Sign, Encrypt, Decrypt, Recover };

// One 1024-bit key serves the whole suite, so raw blocks and signatures are 128 bytes, the size
// the tests build.
class PaddingWithOpenSsl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_.reset(EVP_RSA_gen(1024)); }
  static void TearDownTestSuite() { key_.reset(); }

  // One OpenSSL RSA operation with the given padding (RSA_NO_PADDING: raw) and, for
  // signatures, digest.
  static Bytes Rsa(Op op, int padding, const Bytes& in, const EVP_MD* md = nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    Bytes out(128);
    size_t len = out.size();
    int ok = 0;
    switch (op) {
      case Op::Sign:
        ok = EVP_PKEY_sign_init(ctx);
        break;
      case Op::Encrypt:
        ok = EVP_PKEY_encrypt_init(ctx);
        break;
      case Op::Decrypt:
        ok = EVP_PKEY_decrypt_init(ctx);
        break;
      case Op::Recover:
        ok = EVP_PKEY_verify_recover_init(ctx);
        break;
    }
    // The padding can be set only after the init call has chosen the operation. Comparing with 1
    // matters because OpenSSL also reports failure with negative values, which would count as
    // true.
    ok = ok == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    // With a digest set, PKCS#1 signing wraps the hash in a DigestInfo, and recovery checks that
    // wrapper and returns the bare hash.
    if (ok && md != nullptr) ok = EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    if (ok) {
      // The four functions share one signature, so a single pointer can serve them all.
      auto* run = op == Op::Sign      ? EVP_PKEY_sign
                  : op == Op::Encrypt ? EVP_PKEY_encrypt
                  : op == Op::Decrypt ? EVP_PKEY_decrypt
                                      : EVP_PKEY_verify_recover;
      ok = run(ctx, out.data(), &len, in.data(), in.size()) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok);
    // A failure yields an empty result, so a caller's comparison with real data fails too.
    out.resize(ok ? len : 0);
    return out;
  }

  static Pkey key_;
};
Pkey PaddingWithOpenSsl::key_;

TEST_F(PaddingWithOpenSsl, OurSignatureBlockVerifiesWithOpenSsl) {
  const Bytes dig = Digest(NID_sha256, "message");
  const Bytes info = Encode(NID_sha256, dig);
  Bytes block(128);
  ASSERT_EQ(DT_RSA_padding_add_PKCS1_type_1(block.data(), 128, info.data(), info.size()), 1);
  // Raw RSA needs exactly 128 bytes with a value below the modulus, which the block's leading 0x00
  // guarantees.
  const Bytes sig = Rsa(Op::Sign, RSA_NO_PADDING, block);
  EXPECT_EQ(Rsa(Op::Recover, RSA_PKCS1_PADDING, sig, EVP_sha256()), dig);
}

TEST_F(PaddingWithOpenSsl, OpenSslSignatureBlockChecksAndDecodes) {
  const Bytes dig = Digest(NID_sha1, "message");
  const Bytes sig = Rsa(Op::Sign, RSA_PKCS1_PADDING, dig, EVP_sha1());
  // The raw public operation gives back the block; strip type 1, then the DigestInfo.
  const Bytes block = Rsa(Op::Recover, RSA_NO_PADDING, sig);
  Bytes info;
  const int infoLen = CheckType(1, block, info);
  // 15 header bytes plus the 20-byte SHA-1 hash. This must hold before infoLen is used as a
  // length; info.size() would not do, as CheckType leaves the buffer at 256 bytes.
  ASSERT_EQ(infoLen, 35);
  unsigned char got[20];
  unsigned long room = sizeof got;
  ASSERT_EQ(DecodeHash(NID_sha1, info.data(), infoLen, got, &room), 0);
  EXPECT_TRUE(std::equal(dig.begin(), dig.end(), got));
}

TEST_F(PaddingWithOpenSsl, EncryptionBlocksBothWays) {
  const Bytes data{'s', 'e', 'c', 'r', 'e', 't'};
  // Ours, decrypted by OpenSSL with its PKCS#1 v1.5 padding.
  Bytes block(128);
  ASSERT_EQ(ZK_PadType2(kDevice, block.data(), 128, data.data(), data.size()), 1);
  const Bytes ct = Rsa(Op::Encrypt, RSA_NO_PADDING, block);
  // OpenSSL may answer bad padding with made-up data instead of an error, so the comparison with
  // data is what proves the block good.
  EXPECT_EQ(Rsa(Op::Decrypt, RSA_PKCS1_PADDING, ct), data);

  // OpenSSL's, decrypted raw and checked by ours.
  const Bytes raw = Rsa(Op::Decrypt, RSA_NO_PADDING, Rsa(Op::Encrypt, RSA_PKCS1_PADDING, data));
  Bytes out;
  // The raw result keeps all 128 bytes, including the leading 0x00 that CheckType steps over.
  ASSERT_EQ(CheckType(2, raw, out), 6);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
}

}  // namespace
