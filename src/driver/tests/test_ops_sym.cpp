// Secret keys and symmetric operations through the driver against the software key;
// ciphertexts are checked with OpenSSL.
#define OPENSSL_SUPPRESS_DEPRECATED  // single DES as reference
#include <openssl/des.h>
#include <openssl/evp.h>

#include <memory>

#include "test_ops_fixture.h"

namespace {

using namespace zkops;

class SymTest : public OpsTest {
 protected:
  // Derives a fixed key of the length the type needs. The type is added to each byte, so keys of
  // different types already differ in byte 0: AES (5) starts 0x15, 0x1C, DES (4) starts 0x14,
  // 0x1B. The 32 bytes for SM1 have two different halves, so their XOR in ref_cipher is not zero.
  static Bytes key_of(TK_SYM_TYPE type) {
    Bytes k(static_cast<std::size_t>(get_sym_key_len(type)));
    for (std::size_t i = 0; i < k.size(); ++i)
      k[i] = static_cast<std::uint8_t>(0x10 + 7 * i + type);
    return k;
  }
};

// Reference cipher over whole blocks, zero starting value for CBC.
Bytes ref_cipher(TK_SYM_TYPE type, bool cbc, bool enc, const Bytes& key, const Bytes& in) {
  // Single DES uses the low-level calls because OpenSSL 3 keeps its EVP form in the legacy
  // provider, which is not loaded by default.
  if (type == TK_SYM_DES) {
    DES_cblock k, iv = {};
    DES_key_schedule ks;
    std::memcpy(k, key.data(), 8);
    // The unchecked call skips the parity test. Keys from key_of do not have odd parity (0x14 has
    // two bits set), so the checked call would refuse them.
    DES_set_key_unchecked(&k, &ks);
    Bytes out(in.size());
    if (cbc) {
      DES_ncbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &ks, &iv, enc);
    } else {
      // DES_ecb_encrypt handles exactly one 8-byte block, so the loop does the chaining-free mode
      // by hand. The input must be whole blocks, or the last copy would run past its end.
      for (std::size_t off = 0; off < in.size(); off += 8) {
        DES_cblock blk, res;
        std::memcpy(blk, in.data() + off, 8);
        DES_ecb_encrypt(&blk, &res, &ks, enc);
        std::memcpy(out.data() + off, res, 8);
      }
    }
    return out;
  }
  const EVP_CIPHER* c = nullptr;
  Bytes k = key;
  switch (type) {
    case TK_SYM_SM1:  // SM4 under the XOR of the key's halves
      k.resize(16);
      // Folds the 32-byte key to the 16 bytes SM4 takes. With key_of, byte 0 becomes 0x12 ^ 0x82 =
      // 0x90.
      for (int i = 0; i < 16; ++i) k[i] = key[i] ^ key[16 + i];
      c = cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
      break;
    case TK_SYM_3DES:
      c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
      break;
    default:
      c = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
      break;
  }
  const std::uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, k.data(), iv, enc);
  // Callers pass whole blocks that are already padded. With OpenSSL's own padding left on, the
  // update would hold back the last block when decrypting; with it off, one update delivers
  // everything and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size());
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The marker byte is added even when the input is already whole blocks, so the result is always
// longer: 8 bytes with block 8 become 16, 15 with block 16 become 16.
Bytes pad80(Bytes b, std::size_t block) {
  b.push_back(0x80);
  while (b.size() % block) b.push_back(0);
  return b;
}

TEST(SymHelpers, TypeNamesAndKeyLengths) {
  const struct {
    const char* name;
    // The expected type number, 0 for an unknown name. Letter case matters, and only the first
    // three letters count, which is why "AESX" still gives 5.
    int type;
  } names[] = {{"3DS", 3}, {"DES", 4}, {"AES", 5}, {"SM1", 2},
               {"SM2", 0}, {"aes", 0}, {"DE", 0},  {"AESX", 5}};
  for (const auto& n : names) EXPECT_EQ(get_sym_key_type(n.name), n.type) << n.name;
  EXPECT_EQ(get_sym_key_type(nullptr), 0);
  // A name shorter than three letters is not read past its end (the sanitizer build
  // sees a read beyond the allocation).
  for (const char* s : {"", "D", "DE"}) {
    const std::size_t n = std::strlen(s) + 1;
    auto name = std::make_unique<char[]>(n);
    std::memcpy(name.get(), s, n);
    EXPECT_EQ(get_sym_key_type(name.get()), 0) << s;
  }
  // Indexed by type number: 2 is SM1, 3 is 3DES, 4 is DES, 5 is AES. Numbers outside these give
  // length 0.
  const int lens[] = {0, 0, 32, 24, 8, 16, 0, 0};
  for (int t = 0; t < 8; ++t) EXPECT_EQ(get_sym_key_len(static_cast<unsigned char>(t)), lens[t]);
}

// Two checks at different moments: type 6 and a null key are refused with nothing sent, while type
// 1 passes the first check and fails only once the session refresh has gone out.
TEST_F(SymTest, ImportChecksTypeAndKeyBeforeOrAfterTheRefresh) {
  Bytes k = key_of(TK_SYM_AES);
  EXPECT_EQ(TKDR_SYM_IMPORT(handle, 0, 0, 0, 6, k.data()), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SYM_IMPORT(handle, 0, 0, 0, TK_SYM_AES, nullptr), TK_ERR_ARG);
  EXPECT_EQ(frames_sent(), 0u);
  EXPECT_EQ(TKDR_SYM_IMPORT(handle, 0, 0, 0, 1, k.data()), TK_ERR_ARG);
  EXPECT_EQ(frames_sent(), 1u);  // the session refresh only
}

TEST_F(SymTest, ImportOfDesSendsKeyAndEightBytesAsSixteen) {
  Bytes k = key_of(TK_SYM_DES);
  ASSERT_EQ(TKDR_SYM_IMPORT(handle, 0, 1, 0, TK_SYM_DES, k.data()), TK_OK);
  SentFrame f = last_frame();
  EXPECT_EQ(f.cla, 0x84);
  EXPECT_EQ(f.ins, 0x2D);
  // Four clear header bytes, then one sealed block: "KEY" (3) and the 8 key bytes make 11, and
  // padding fills the block to 16.
  ASSERT_EQ(f.data.size(), 4u + 16);
  // The type is the third byte, and the call's second index, 1, travels last.
  EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + 4), (Bytes{0, 0, 0x04, 1}));
  auto plain = open(f.data.data() + 4, 16, "KEY");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, k);
  EXPECT_EQ(key.sym.at(1, 0)->type, TK_SYM_DES);
}

TEST_F(SymTest, LifecycleOfEachTypeImportExportDelete) {
  for (TK_SYM_TYPE type : {TK_SYM_SM1, TK_SYM_3DES, TK_SYM_DES, TK_SYM_AES}) {
    SCOPED_TRACE(int{type});
    Bytes k = key_of(type);
    // Every round uses the same slot, so this also relies on the deletion at the end of the round
    // before.
    EXPECT_EQ(TKDR_SYM_EXIST(handle, 0, 1, 1), 0);
    ASSERT_EQ(TKDR_SYM_IMPORT(handle, 0, 1, 1, type, k.data()), TK_OK);
    EXPECT_EQ(TKDR_SYM_EXIST(handle, 0, 1, 1), 1);
    // The neighbouring slot must stay empty, which shows that the last index reaches the key.
    EXPECT_EQ(TKDR_SYM_EXIST(handle, 0, 1, 0), 0);
    Bytes out(32, 0xEE);
    unsigned char t = 0;
    ASSERT_EQ(TKDR_SYM_EXPORT(handle, 0, 1, 1, out.data(), &t), TK_OK);
    EXPECT_EQ(t, type);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(k.size())), k);
    EXPECT_EQ(TKDR_SYM_DEL(handle, 0, 1, 1), TK_OK);
    EXPECT_EQ(TKDR_SYM_EXIST(handle, 0, 1, 1), 0);
    EXPECT_EQ(TKDR_SYM_DEL(handle, 0, 1, 1), 0x6A82);
    EXPECT_EQ(TKDR_SYM_EXPORT(handle, 0, 1, 1, out.data(), &t), 0x6A82);
  }
}

TEST_F(SymTest, GenerationPassesTheTypeToTheKey) {
  // Unlike import, generation does not filter the type in the driver: 9 goes out in the frame and
  // the refusal is the key's own status.
  EXPECT_EQ(TKDR_SYM_GEN(handle, 0, 0, 1, 9), 0x6A80);
  SentFrame f = last_frame();
  EXPECT_EQ(f.ins, 0x64);
  EXPECT_EQ(f.data, (Bytes{0, 1, 9, 0}));
  ASSERT_EQ(TKDR_SYM_GEN(handle, 0, 0, 1, TK_SYM_AES), TK_OK);
  EXPECT_EQ(TKDR_SYM_EXIST(handle, 0, 0, 1), 1);
  Bytes out(32);
  unsigned char t = 0;
  ASSERT_EQ(TKDR_SYM_EXPORT(handle, 0, 0, 1, out.data(), &t), TK_OK);
  EXPECT_EQ(t, TK_SYM_AES);
  // The key chose these bytes itself, so the export can only be compared with what the software
  // key holds in that slot.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16),
            Bytes(key.sym.at(0, 1)->bytes.begin(), key.sym.at(0, 1)->bytes.begin() + 16));
}

TEST_F(SymTest, PresenceAnswerNeedsItsByte) {
  // The presence answer must be exactly one byte: none is a length error, two already fail the
  // exchange.
  answer_next([](const keysim::Session&) { return Bytes{}; });
  EXPECT_EQ(TKDR_SYM_EXIST(handle, 0, 0, 0), TK_ERR_LENGTH);
  answer_next([](const keysim::Session&) { return Bytes{0, 0}; });
  EXPECT_EQ(TKDR_SYM_EXIST(handle, 0, 0, 0), TK_ERR_EXCHANGE);
  // The hand-made answers are used up by now, so this call reaches the software key, which refuses
  // index 2.
  EXPECT_EQ(TKDR_SYM_EXIST(handle, 0, 2, 0), 0x6A88);
}

// Export answers built by hand: type name, key bytes, further bytes, then padding.
TEST_F(SymTest, ExportNeedsFortyBytesAndAKnownName) {
  const Bytes aes = key_of(TK_SYM_AES);
  struct Case {
    const char* name;
    // Bytes after the key. For AES, 3 + 16 + 21 = 40 is just enough and 20 gives 39. Both pad to
    // 48, so the sealed lengths are equal and only the unpadded length tells them apart.
    std::size_t further;
    long result;
  };
  const Case cases[] = {{"AES", 21, TK_OK},
                        {"AES", 20, TK_ERR_RANGE},
                        {"aes", 21, TK_ERR_TAG},
                        {"SM2", 30, TK_ERR_TAG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " + " + std::to_string(c.further));
    // The payload is built inside the callback because it must be sealed under the session that
    // answer_next sets up.
    answer_next([&](const keysim::Session& s) {
      Bytes p = bytes(c.name);
      p.insert(p.end(), aes.begin(), aes.end());
      p.insert(p.end(), c.further, 0x5C);
      return seal(s, pad80(p, 16));
    });
    Bytes out(32, 0xEE);
    unsigned char t = 0xEE;
    EXPECT_EQ(TKDR_SYM_EXPORT(handle, 0, 0, 0, out.data(), &t), c.result);
    if (c.result == TK_OK) {
      EXPECT_EQ(t, TK_SYM_AES);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), aes);
      // Only the 16 bytes of an AES key are written; the rest of the caller's 32-byte buffer stays
      // as it was.
      EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(16, 0xEE));
    } else {
      EXPECT_EQ(t, 0xEE);
      EXPECT_EQ(out, Bytes(32, 0xEE));
    }
  }
  // MAC and padding of the export answer.
  key.sym.at(0, 0)->type = TK_SYM_AES;
  keysim::Faults f;
  // Limits the fault to the export command, so the session refresh still succeeds and the MAC
  // error comes from the export answer.
  f.only_ins = 0x2C;
  f.flip_mac = true;
  key.set_faults(f);
  Bytes out(32);
  unsigned char t = 0;
  EXPECT_EQ(TKDR_SYM_EXPORT(handle, 0, 0, 0, out.data(), &t), TK_ERR_MAC);
  answer_next([&](const keysim::Session& s) {
    Bytes p = bytes("AES");
    // Fills three whole blocks that end in 0x01, with no 0x80 marker. The MAC is good, so the call
    // gets as far as the padding check.
    p.resize(48, 0x01);
    return seal(s, p);
  });
  EXPECT_EQ(TKDR_SYM_EXPORT(handle, 0, 0, 0, out.data(), &t), TK_ERR_PADDING);
  EXPECT_EQ(TKDR_SYM_EXPORT(handle, 0, 0, 0, nullptr, &t), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SYM_EXPORT(handle, 0, 0, 0, out.data(), nullptr), TK_ERR_ARG);
}

TEST_F(SymTest, CipherLengthsRefusedBeforeAnyExchange) {
  static std::uint8_t in[5000], out[5000];
  unsigned short n = 0;
  EXPECT_EQ(TKDR_SYM_ENC(handle, 0, 0, 0, 5, 1, in, 0, out, &n), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SYM_ENC(handle, 0, 0, 0, 5, 1, in, 4097, out, &n), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SYM_ENC(handle, 0, 0, 0, 5, 1, in, TK_SYM_ENC_MAX_IN + 1, out, &n), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SYM_ENC(handle, 0, 0, 0, 5, 1, nullptr, 16, out, &n), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SYM_ENC(handle, 0, 0, 0, 5, 1, in, 16, nullptr, &n), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SYM_DEC(handle, 0, 0, 0, 5, 1, in, 0, out, &n), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SYM_DEC(handle, 0, 0, 0, 5, 1, in, TK_SYM_DEC_MAX_IN + 1, out, &n), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SYM_DEC(handle, 0, 0, 0, 5, 1, in, 16, out, nullptr), TK_ERR_ARG);
  // Not even the session refresh went out.
  EXPECT_EQ(frames_sent(), 0u);
}

TEST_F(SymTest, LargestCipherInputsCarryTheirMac) {
  Bytes k = key_of(TK_SYM_AES);
  ASSERT_EQ(TKDR_SYM_IMPORT(handle, 0, 0, 0, TK_SYM_AES, k.data()), TK_OK);
  static std::uint8_t in[5000], out[5000];
  unsigned short n = 0;
  ASSERT_EQ(TKDR_SYM_ENC(handle, 0, 0, 0, TK_SYM_AES, 2, in, TK_SYM_ENC_MAX_IN, out, &n), TK_OK);
  EXPECT_EQ(n, 4080);
  // 7 header bytes, the sealed data and a 4-byte MAC.
  EXPECT_EQ(last_frame().field, 7u + 4080 + 4);
  // 4089 bytes are no whole number of blocks: the key refuses them, after a good MAC.
  EXPECT_EQ(TKDR_SYM_DEC(handle, 0, 0, 0, TK_SYM_AES, 2, in, TK_SYM_DEC_MAX_IN, out, &n), 0x6700);
  EXPECT_EQ(last_frame().field, 7u + 4089 + 4);
}

TEST_F(SymTest, EncryptionFrameForSixteenBytes) {
  Bytes k = key_of(TK_SYM_AES);
  ASSERT_EQ(TKDR_SYM_IMPORT(handle, 0, 1, 0, TK_SYM_AES, k.data()), TK_OK);
  Bytes in(16, 0x61), out(64);
  unsigned short n = 0;
  ASSERT_EQ(TKDR_SYM_ENC(handle, 0, 1, 0, TK_SYM_AES, TK_SYM_CBC, in.data(), 16, out.data(), &n),
            TK_OK);
  SentFrame f = last_frame();
  EXPECT_EQ(f.ins, 0x13);
  // "DAT" and 16 bytes make 19, which pads to 32 after the 7 header bytes.
  ASSERT_EQ(f.data.size(), 7u + 32);
  // Type 5, mode 2, index 1, then the length in big-endian order. It is the plaintext length, 16,
  // not the 32 sealed bytes that follow.
  EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + 7), (Bytes{0, 0, 5, 2, 1, 0, 16}));
  auto plain = open(f.data.data() + 7, 32, "DAT");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, in);
  // The answer is held to 32 + 4 bytes: one more fails the exchange.
  keysim::Faults fl;
  fl.only_ins = 0x13;
  fl.long_payload = true;
  key.set_faults(fl);
  EXPECT_EQ(TKDR_SYM_ENC(handle, 0, 1, 0, TK_SYM_AES, TK_SYM_CBC, in.data(), 16, out.data(), &n),
            TK_ERR_EXCHANGE);
}

struct CipherCase {
  TK_SYM_TYPE type;
  TK_SYM_MODE mode;
  // Plaintext length before padding.
  std::size_t len;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CipherCase; without it a failing case is printed as raw bytes.
void PrintTo(const CipherCase& c, std::ostream* os) {
  *os << "type " << int{c.type} << " mode " << int{c.mode} << " len " << c.len;
}

class SymCiphers : public SymTest, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(SymCiphers, CiphertextMatchesOpenSslAndDecryptsBack) {
  const CipherCase c = GetParam();
  const std::size_t block = c.type == TK_SYM_SM1 || c.type == TK_SYM_AES ? 16 : 8;
  Bytes k = key_of(c.type);
  ASSERT_EQ(TKDR_SYM_IMPORT(handle, 0, 1, 0, c.type, k.data()), TK_OK);
  Bytes plain(c.len);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 1);
  // Padding adds at most one block, and 16 is the largest block size here.
  Bytes ct(c.len + 16, 0xEE);
  unsigned short n = 0;
  ASSERT_EQ(TKDR_SYM_ENC(handle, 0, 1, 0, c.type, c.mode, plain.data(),
                         static_cast<unsigned short>(c.len), ct.data(), &n),
            TK_OK);
  // Cut to the reported length, so that a wrong length fails the comparison too.
  ct.resize(n);
  EXPECT_EQ(ct, ref_cipher(c.type, c.mode == TK_SYM_CBC, true, k, pad80(plain, block)));
  Bytes back(n, 0xEE);
  unsigned short m = 0;
  ASSERT_EQ(TKDR_SYM_DEC(handle, 0, 1, 0, c.type, c.mode, ct.data(), n, back.data(), &m), TK_OK);
  ASSERT_EQ(m, c.len);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + m), plain);
}

// Each type runs in both modes. Whole-block lengths gain a full padding block (DES 8 becomes 16),
// 15 and 47 leave room for the marker alone, and 3DES with 1 byte needs the marker and six zeros.
INSTANTIATE_TEST_SUITE_P(Types, SymCiphers,
                         ::testing::Values(CipherCase{TK_SYM_DES, TK_SYM_ECB, 8},
                                           CipherCase{TK_SYM_DES, TK_SYM_CBC, 20},
                                           CipherCase{TK_SYM_3DES, TK_SYM_ECB, 24},
                                           CipherCase{TK_SYM_3DES, TK_SYM_CBC, 1},
                                           CipherCase{TK_SYM_AES, TK_SYM_ECB, 15},
                                           CipherCase{TK_SYM_AES, TK_SYM_CBC, 32},
                                           CipherCase{TK_SYM_SM1, TK_SYM_ECB, 32},
                                           CipherCase{TK_SYM_SM1, TK_SYM_CBC, 47}));

// Encryption accepts a null length pointer, while decryption refuses one. The caller must then
// work out the length: 8 bytes under DES give 16.
TEST_F(SymTest, EncryptionWithoutLengthOutputStillDelivers) {
  Bytes k = key_of(TK_SYM_DES);
  ASSERT_EQ(TKDR_SYM_IMPORT(handle, 0, 0, 0, TK_SYM_DES, k.data()), TK_OK);
  Bytes in(8, 0x33), out(16, 0xEE);
  ASSERT_EQ(
      TKDR_SYM_ENC(handle, 0, 0, 0, TK_SYM_DES, TK_SYM_ECB, in.data(), 8, out.data(), nullptr),
      TK_OK);
  EXPECT_EQ(out, ref_cipher(TK_SYM_DES, false, true, k, pad80(in, 8)));
}

TEST_F(SymTest, KeyRefusesMismatchedTypeModeAndMissingKey) {
  Bytes k = key_of(TK_SYM_AES), in(16, 1), out(64);
  unsigned short n = 0;
  // Must run before the import below, while the slot is still empty.
  EXPECT_EQ(TKDR_SYM_ENC(handle, 0, 0, 0, TK_SYM_AES, 1, in.data(), 16, out.data(), &n), 0x6A82);
  ASSERT_EQ(TKDR_SYM_IMPORT(handle, 0, 0, 0, TK_SYM_AES, k.data()), TK_OK);
  EXPECT_EQ(TKDR_SYM_ENC(handle, 0, 0, 0, TK_SYM_DES, 1, in.data(), 16, out.data(), &n), 0x6A80);
  EXPECT_EQ(TKDR_SYM_ENC(handle, 0, 0, 0, TK_SYM_AES, 3, in.data(), 16, out.data(), &n), 0x6A80);
  // A ciphertext whose plaintext does not end in the key's padding.
  Bytes raw = ref_cipher(TK_SYM_AES, false, true, k, Bytes(16, 0x41));
  EXPECT_EQ(TKDR_SYM_DEC(handle, 0, 0, 0, TK_SYM_AES, 1, raw.data(), 16, out.data(), &n), 0x6A80);
}

TEST_F(SymTest, DecryptionAnswerOfEightBytesAndPadding) {
  // "DAT" + 8 bytes + 0x80 + 4 zeros: one 16-byte block.
  Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  answer_next([&](const keysim::Session& s) { return seal(s, padded_dat(data)); });
  Bytes in(16, 0x77), out(16, 0xEE);
  unsigned short n = 0;
  ASSERT_EQ(TKDR_SYM_DEC(handle, 0, 0, 0, TK_SYM_AES, 1, in.data(), 16, out.data(), &n), TK_OK);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), data);
  // The padding is stripped before the copy, so nothing after the 8 data bytes is written.
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(8, 0xEE));
  SentFrame f = last_frame();
  EXPECT_EQ(f.ins, 0x14);
  EXPECT_EQ(Bytes(f.data.begin() + 7, f.data.end()), in);  // the ciphertext travels in clear
}

TEST_F(SymTest, CipherOutputsAreBounded) {
  Bytes in(16, 0x77);
  struct Case {
    const char* name;
    bool decrypt;
    TK_SYM_TYPE type;
    std::function<Bytes(const keysim::Session&)> make;
    long result;
  };
  // Encryption answers carry the ciphertext with a MAC only, without tag or session encryption.
  // For 16 bytes in, the exact size is 32 under AES and 24 under DES.
  auto clear = [](std::size_t n) {
    return [n](const keysim::Session& s) { return keysim::chan::with_mac(s, Bytes(n, 0x42)); };
  };
  // Decryption answers are sealed. 16 and 17 data bytes both pad to 32, so the excess byte shows
  // only after unsealing.
  auto sealed = [](std::size_t n) {
    return [n](const keysim::Session& s) { return seal(s, padded_dat(Bytes(n, 0x42))); };
  };
  const Case cases[] = {
      {"enc AES 32 bytes", false, TK_SYM_AES, clear(32), TK_OK},
      {"enc DES 32 bytes", false, TK_SYM_DES, clear(32), TK_ERR_LENGTH},
      {"enc AES 24 bytes", false, TK_SYM_AES, clear(24), TK_ERR_LENGTH},
      {"enc DES 24 bytes", false, TK_SYM_DES, clear(24), TK_OK},
      {"enc DES 12 bytes", false, TK_SYM_DES, clear(12), TK_ERR_LENGTH},
      {"enc nothing", false, TK_SYM_DES, clear(0), TK_ERR_LENGTH},
      {"enc bad MAC", false, TK_SYM_AES,
       [](const keysim::Session& s) {
         Bytes p = keysim::chan::with_mac(s, Bytes(32, 0x42));
         // The length stays right, so only the MAC check can refuse this answer.
         p.back() ^= 1;
         return p;
       },
       TK_ERR_MAC},
      {"dec 16 bytes", true, TK_SYM_AES, sealed(16), TK_OK},
      {"dec 17 bytes", true, TK_SYM_AES, sealed(17), TK_ERR_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_next(c.make);
    Bytes out(64, 0xEE);
    unsigned short n = 0xBEEF;
    long r = c.decrypt ? TKDR_SYM_DEC(handle, 0, 0, 0, c.type, 1, in.data(), 16, out.data(), &n)
                       : TKDR_SYM_ENC(handle, 0, 0, 0, c.type, 1, in.data(), 16, out.data(), &n);
    EXPECT_EQ(r, c.result);
    if (r != TK_OK) {
      // A refused answer must leave both the length and the buffer at their starting marks.
      EXPECT_EQ(n, 0xBEEF);
      EXPECT_EQ(out, Bytes(64, 0xEE));
    }
  }
}

}  // namespace
