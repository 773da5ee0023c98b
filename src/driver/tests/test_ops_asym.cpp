// RSA and SM2 operations through the driver against the software key; every result is
// checked with OpenSSL.
#include <openssl/evp.h>

#include "test_ops_fixture.h"

namespace {

using namespace zkops;
using keysim::Confirm;

class AsymTest : public OpsTest {};

// --- argument checks: nothing is sent ---

TEST_F(AsymTest, RsaArgumentsRefusedBeforeAnyExchange) {
  std::uint8_t in[512] = {}, out[512];
  struct Case {
    unsigned short len;
    const char* pin;
    bool null_in, null_out;
  };
  // 128 and 256 are the accepted block lengths, so 127 and 129 sit right beside one of them. The
  // refused PINs have 5 and 17 characters or are null. Each row breaks a single rule, so a wrong
  // result points to that rule.
  const Case cases[] = {
      {127, kPin, false, false},    {129, kPin, false, false},
      {512, kPin, false, false},    {0, kPin, false, false},
      {128, "12345", false, false}, {128, "12345678901234567", false, false},
      {128, nullptr, false, false}, {128, kPin, true, false},
      {256, kPin, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("len=" + std::to_string(c.len) + " pin=" + (c.pin ? c.pin : "null"));
    const unsigned char* pin_in = c.null_in ? nullptr : in;
    unsigned char* pin_out = c.null_out ? nullptr : out;
    EXPECT_EQ(TKDR_RSA_PRI_EXE(handle, 0, 0, 0, pin_in, pin_out, c.len, c.pin), TK_ERR_ARG);
    // The public operation takes no PIN, so rows that are wrong in the PIN alone are left out for
    // it. The comparison is between pointers and holds for rows that name kPin itself.
    if (c.pin == kPin) {
      EXPECT_EQ(TKDR_RSA_PUB_EXE(handle, 0, 0, 0, pin_in, pin_out, c.len), TK_ERR_ARG);
    }
  }
  EXPECT_EQ(frames_sent(), 0u);
}

TEST_F(AsymTest, Sm2ArgumentsRefusedBeforeAnyExchange) {
  static std::uint8_t in[4096], out[4096];
  unsigned short len = 32;
  EXPECT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 0, in, out, nullptr, kPin), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SM2_PUB_EXE(handle, 0, 0, 0, 0, in, out, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 0, in, out, &len, "12345"), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 0, in, out, &len, "12345678901234567"), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 0, nullptr, out, &len, kPin), TK_ERR_ARG);
  EXPECT_EQ(TKDR_SM2_PUB_EXE(handle, 0, 0, 0, 1, in, nullptr, &len), TK_ERR_ARG);
  len = TK_SM2_PRI_MAX_IN + 1;
  EXPECT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 1, in, out, &len, kPin), TK_ERR_ARG);
  len = TK_SM2_PUB_MAX_IN + 1;
  EXPECT_EQ(TKDR_SM2_PUB_EXE(handle, 0, 0, 0, 1, in, out, &len), TK_ERR_ARG);
  EXPECT_EQ(len, TK_SM2_PUB_MAX_IN + 1);
  EXPECT_EQ(frames_sent(), 0u);
}

TEST_F(AsymTest, UnregisteredHandleIsRefused) {
  std::uint8_t in[128] = {}, out[128];
  int other = 0;
  EXPECT_EQ(TKDR_RSA_PRI_EXE(&other, 0, 0, 0, in, out, 128, kPin), TK_ERR_HANDLE);
  EXPECT_EQ(frames_sent(), 0u);
}

// The largest inputs still fit their MAC-protected frame and reach the key.
TEST_F(AsymTest, Sm2LargestInputsReachTheKey) {
  put_sm2();
  static std::uint8_t in[4096], out[4096];
  unsigned short len = TK_SM2_PRI_MAX_IN;
  EXPECT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 0, in, out, &len, kPin), 0x6700);  // e is 32 bytes
  // The field holds 4 bytes of position and operation, the 128-byte PIN block, the encrypted part
  // and a 4-byte MAC. The public command has no PIN block, and its encrypted part may be 16 bytes
  // longer, 3968 against 3952.
  EXPECT_EQ(last_frame().field, 4u + 128 + 3952 + 4);
  len = TK_SM2_PUB_MAX_IN;
  EXPECT_EQ(TKDR_SM2_PUB_EXE(handle, 0, 0, 0, 0, in, out, &len), 0x6700);
  EXPECT_EQ(last_frame().field, 4u + 3968 + 4);
}

// --- RSA ---

class RsaSizes : public AsymTest, public ::testing::WithParamInterface<int> {};

// The padding is done on the computer: the key receives a complete PKCS#1 block of n bytes and
// applies the raw private operation. Container 1 with key index 0 makes a swap of the two visible
// in the frame.
TEST_P(RsaSizes, SignatureVerifiesWithOpenSsl) {
  const int bits = GetParam();
  const unsigned short n = static_cast<unsigned short>(bits / 8);
  put_rsa(bits, 1, 0);
  Bytes msg = bytes("transfer 100.00 to account 6222 0000 1111");
  Bytes block = pkcs1_sign_block(msg, n);
  Bytes sig(n);
  ASSERT_EQ(TKDR_RSA_PRI_EXE(handle, 0, 1, 0, block.data(), sig.data(), n, kPin), TK_OK);
  EXPECT_TRUE(rsa_verify_sha256(shared_rsa(bits), msg, sig));
  EXPECT_EQ(frames_sent(), 2u);  // session refresh, then the command

  // The frame: a, k, c, the PIN block of the user PIN, "SGN" + the block.
  SentFrame f = last_frame();
  EXPECT_EQ(f.cla, 0x84);
  EXPECT_EQ(f.ins, 0x15);
  // 3 position bytes and a 128-byte PIN block make 131. The rest is the three-letter tag, the
  // block and padding up to a multiple of 16: 3 + 128 = 131 becomes 144, and 3 + 256 = 259 becomes
  // 272, both n + 16.
  ASSERT_EQ(f.data.size(), 131u + n + 16);
  EXPECT_EQ(f.data[0], 0);
  EXPECT_EQ(f.data[1], 0);  // key index
  EXPECT_EQ(f.data[2], 1);  // container
  // The PIN block is opened with the key's current session, so this has to happen before another
  // command refreshes it.
  auto pins = keysim::chan::open_pin_block(key.session(), f.data.data() + 3, false);
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->pin, keysim::chan::pin_digest(kPin));
  auto plain = open(f.data.data() + 131, n + 16, "SGN");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, block);
}

// The public operation gives back the padded block as it was signed, because the driver removes no
// padding. No PIN block is sent, so the encrypted part starts right after the 3 position bytes.
TEST_P(RsaSizes, PublicOperationUndoesAnOpenSslSignature) {
  const int bits = GetParam();
  const unsigned short n = static_cast<unsigned short>(bits / 8);
  put_rsa(bits);
  Bytes msg = bytes("verify me");
  Bytes block = pkcs1_sign_block(msg, n);
  Bytes sig = pkey_crypt(shared_rsa(bits), false, block, RSA_NO_PADDING);  // raw m^d
  ASSERT_EQ(sig.size(), n);
  Bytes out(n);
  ASSERT_EQ(TKDR_RSA_PUB_EXE(handle, 0, 0, 0, sig.data(), out.data(), n), TK_OK);
  EXPECT_EQ(out, block);
  SentFrame f = last_frame();
  EXPECT_EQ(f.ins, 0x16);
  ASSERT_EQ(f.data.size(), 3u + n + 16);
  auto plain = open(f.data.data() + 3, n + 16, "DAT");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, sig);
}

// The driver hands back the whole decrypted block, and finding the data in it is left to the
// caller. The random padding cannot be compared, so the checks cover its ends: with n = 128 and a
// 28-byte secret, the zero separator stands at index 99.
TEST_P(RsaSizes, PrivateOperationDecryptsAnOpenSslCiphertext) {
  const int bits = GetParam();
  const unsigned short n = static_cast<unsigned short>(bits / 8);
  put_rsa(bits);
  Bytes secret = bytes("session key 0123456789abcdef");
  Bytes ct = pkey_crypt(shared_rsa(bits), true, secret, RSA_PKCS1_PADDING);
  ASSERT_EQ(ct.size(), n);
  Bytes out(n);
  ASSERT_EQ(TKDR_RSA_PRI_EXE(handle, 0, 0, 0, ct.data(), out.data(), n, kPin), TK_OK);
  // The raw type 2 block: 00 02 PS 00 data.
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x02);
  EXPECT_EQ(Bytes(out.end() - static_cast<long>(secret.size()), out.end()), secret);
  EXPECT_EQ(out[n - secret.size() - 1], 0x00);
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaSizes, ::testing::Values(1024, 2048));

// The last argument picks the tag in front of the encrypted block, SGN for 0 and SSL for 1. Block,
// frame size and result must not depend on it.
TEST_F(AsymTest, ModeFlagSendsSslAndIsOtherwiseTheSame) {
  put_rsa(1024);
  Bytes block = pkcs1_sign_block(bytes("m"), 128);
  Bytes sgn(128), ssl(128);
  ASSERT_EQ(TK_RSA_PRI_EXE(handle, 0, 0, 0, block.data(), sgn.data(), 128, kPin, 0), TK_OK);
  SentFrame f0 = last_frame();
  ASSERT_TRUE(open(f0.data.data() + 131, 144, "SGN"));
  ASSERT_EQ(TK_RSA_PRI_EXE(handle, 0, 0, 0, block.data(), ssl.data(), 128, kPin, 1), TK_OK);
  SentFrame f1 = last_frame();
  auto plain = open(f1.data.data() + 131, 144, "SSL");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, block);
  EXPECT_EQ(f1.data.size(), f0.data.size());
  EXPECT_EQ(ssl, sgn);  // RSA is deterministic
}

TEST_F(AsymTest, KeyRefusalsComeBackUnchanged) {
  put_rsa(1024);
  Bytes block = pkcs1_sign_block(bytes("m"), 128);
  Bytes out(128, 0xEE);
  // Wrong PIN: the key's wrong-PIN word, nothing computed.
  long r = TKDR_RSA_PRI_EXE(handle, 0, 0, 0, block.data(), out.data(), 128, "87654321");
  EXPECT_GE(r, 0x6AB0);
  EXPECT_LE(r, 0x6AB5);
  // No pair at the position, a position outside the key, a block above the modulus.
  EXPECT_EQ(TKDR_RSA_PRI_EXE(handle, 0, 1, 1, block.data(), out.data(), 128, kPin), 0x6A82);
  EXPECT_EQ(TKDR_RSA_PUB_EXE(handle, 0, 2, 0, block.data(), out.data(), 128), 0x6A88);
  // 1024 one bits make a number at least as large as any 1024-bit modulus, so it is outside the
  // RSA input range.
  Bytes high(128, 0xFF);
  EXPECT_EQ(TKDR_RSA_PUB_EXE(handle, 0, 0, 0, high.data(), out.data(), 128), 0x6A80);
  // A 1024-bit pair asked for a 2048-bit block.
  Bytes big(256, 0);
  EXPECT_EQ(TKDR_RSA_PUB_EXE(handle, 0, 0, 0, big.data(), out.data(), 256), 0x6700);
  EXPECT_EQ(out, Bytes(128, 0xEE));
}

// Answer faults of the encrypted answers: the result, and outputs left as they were.
struct AnswerFault {
  const char* name;
  keysim::Faults fault;
  long result;
};

TEST_F(AsymTest, AnswerFaultsLeaveOutputsUnchanged) {
  put_rsa(1024);
  put_sm2();
  // Binds a fault to one instruction, so that the session refresh ahead of the command is not hit
  // by it.
  auto fault = [](std::uint8_t ins, auto set) {
    keysim::Faults f;
    f.only_ins = ins;
    set(f);
    return f;
  };
  Bytes block = pkcs1_sign_block(bytes("m"), 128);
  Bytes e = sm2_e(shared_sm2(), bytes("m"));
  Bytes sm2_plain = bytes("plaintext");
  // 0x15 and 0x16 are the RSA private and public commands, 0x74 and 0x75 the SM2 ones. Each fault
  // has to be noticed before out or len is written.
  for (std::uint8_t ins : {0x15, 0x16, 0x74, 0x75}) {
    const AnswerFault cases[] = {
        {"mac", fault(ins, [](keysim::Faults& f) { f.flip_mac = true; }), TK_ERR_MAC},
        {"tag", fault(ins, [](keysim::Faults& f) { f.missing_tag = true; }), TK_ERR_TAG},
        {"padding", fault(ins, [](keysim::Faults& f) { f.bad_padding = true; }), TK_ERR_PADDING},
        {"mark", fault(ins, [](keysim::Faults& f) { f.bad_mark_echo = true; }), TK_ERR_MARK},
        {"status", fault(ins, [](keysim::Faults& f) { f.status_word = 0x6A88; }), 0x6A88},
        {"long", fault(ins, [](keysim::Faults& f) { f.long_payload = true; }), TK_ERR_EXCHANGE},
    };
    for (const AnswerFault& c : cases) {
      // The SM2 answers may be longer than these; only the RSA ones are held to theirs.
      if (ins >= 0x74 && std::string(c.name) == "long") continue;
      SCOPED_TRACE(std::to_string(ins) + " " + c.name);
      key.set_faults(c.fault);
      Bytes out(512, 0xEE);
      unsigned short len = 0;
      long r = 0;
      switch (ins) {
        case 0x15:
          r = TKDR_RSA_PRI_EXE(handle, 0, 0, 0, block.data(), out.data(), 128, kPin);
          break;
        case 0x16:
          r = TKDR_RSA_PUB_EXE(handle, 0, 0, 0, block.data(), out.data(), 128);
          break;
        case 0x74:
          len = 32;
          r = TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 0, e.data(), out.data(), &len, kPin);
          EXPECT_EQ(len, 32);
          break;
        // Uses encryption, operation 1. Verification, operation 0, leaves out alone even when it
        // succeeds, so it would prove nothing here.
        default:
          len = static_cast<unsigned short>(sm2_plain.size());
          r = TKDR_SM2_PUB_EXE(handle, 0, 0, 0, 1, sm2_plain.data(), out.data(), &len);
          EXPECT_EQ(len, sm2_plain.size());
          break;
      }
      EXPECT_EQ(r, c.result);
      EXPECT_EQ(out, Bytes(512, 0xEE));
    }
  }
}

// The answers are scripted, so no pair is needed on the key and the input is arbitrary. Each make
// function receives the session, because the answer must be encrypted under the one the refresh
// has just set up.
TEST_F(AsymTest, RsaPrivateAnswerMustBeExactlyTheBlockWellPadded) {
  Bytes in(128, 0x11);
  Bytes data(128, 0x42);
  struct Case {
    const char* name;
    std::function<Bytes(const keysim::Session&)> make;
    long result;
  };
  // The right text is 3 tag bytes, 128 of data and 13 of padding, 144 in all. With 0x33 as the
  // last 13 the size fits but the padding does not. In the third case 112 data bytes put the
  // padding start at 3 + 112 = 115, where data belongs. In the last, 100 bytes are validly padded
  // but too few, hence a length error.
  const Case cases[] = {
      {"well formed", [&](const keysim::Session& s) { return seal(s, padded_dat(data)); }, TK_OK},
      {"13 stray bytes behind the data",
       [&](const keysim::Session& s) {
         Bytes p = bytes("DAT");
         p.insert(p.end(), data.begin(), data.end());
         p.insert(p.end(), 13, 0x33);
         return seal(s, p);
       },
       TK_ERR_PADDING},
      {"padding inside the data",
       [&](const keysim::Session& s) {
         Bytes p = padded_dat(Bytes(data.begin(), data.end() - 16));
         p.resize(144, 0);
         return seal(s, p);
       },
       TK_ERR_PADDING},
      {"short answer",
       [&](const keysim::Session& s) { return seal(s, padded_dat(Bytes(100, 0x42))); },
       TK_ERR_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_next(c.make);
    Bytes out(128, 0xEE);
    EXPECT_EQ(TKDR_RSA_PRI_EXE(handle, 0, 0, 0, in.data(), out.data(), 128, kPin), c.result);
    EXPECT_EQ(out, c.result == TK_OK ? data : Bytes(128, 0xEE));
  }
}

TEST_F(AsymTest, RsaPublicAnswerMustCarryExactlyLenBytes) {
  Bytes in(128, 0x11);
  // 127 and 128 bytes both pad to 144, so the encrypted size cannot tell them apart and the count
  // has to come from where the padding starts. 100 bytes pad to 112.
  for (std::size_t got : {127u, 128u, 100u}) {
    SCOPED_TRACE(got);
    Bytes data(got, 0x42);
    answer_next([&](const keysim::Session& s) { return seal(s, padded_dat(data)); });
    Bytes out(128, 0xEE);
    EXPECT_EQ(TKDR_RSA_PUB_EXE(handle, 0, 0, 0, in.data(), out.data(), 128),
              got == 128 ? TK_OK : TK_ERR_LENGTH);
  }
  // Decrypted text ending in 0x80 right after the data yields it; another last byte is -7.
  Bytes data(128, 0x42);
  answer_next([&](const keysim::Session& s) {
    Bytes p = bytes("DAT");
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(0x80);
    p.resize(144, 0);
    // The 0x80 is in its place, but a search back from the end meets 0x01 first, which is neither
    // zero filler nor the marker.
    p.back() = 0x01;
    return seal(s, p);
  });
  Bytes out(128, 0xEE);
  EXPECT_EQ(TKDR_RSA_PUB_EXE(handle, 0, 0, 0, in.data(), out.data(), 128), TK_ERR_PADDING);
  EXPECT_EQ(out, Bytes(128, 0xEE));
}

// --- confirmation on the key ---

struct ConfirmCase {
  Confirm confirm;
  long result;
};

// The mark is set directly here instead of through a digest command. The button's answer decides
// the result, and a cancel or a timeout uses up the mark just as a consent does.
TEST_F(AsymTest, PendingConfirmationWaitsForTheButtonOnce) {
  put_rsa(1024);
  Bytes block = pkcs1_sign_block(bytes("m"), 128);
  const ConfirmCase cases[] = {
      {Confirm::kOk, TK_OK}, {Confirm::kCancel, 0x6AD0}, {Confirm::kTimeout, 0x6AD8}};
  for (const ConfirmCase& c : cases) {
    SCOPED_TRACE(c.result);
    key.config().confirm = c.confirm;
    key.config().confirm_delay_ms = 0;
    key.pairs.confirm_next_private_op = true;
    Bytes out(128, 0xEE);
    EXPECT_EQ(TKDR_RSA_PRI_EXE(handle, 0, 0, 0, block.data(), out.data(), 128, kPin), c.result);
    EXPECT_FALSE(key.pairs.confirm_next_private_op);
    if (c.result != TK_OK) {
      EXPECT_EQ(out, Bytes(128, 0xEE));
    }
    // Without a pending confirmation the button is not asked.
    EXPECT_EQ(TKDR_RSA_PRI_EXE(handle, 0, 0, 0, block.data(), out.data(), 128, kPin), TK_OK);
  }
}

TEST_F(AsymTest, Sm2SignatureWaitsForTheButtonWhenAsked) {
  put_sm2();
  Bytes e = sm2_e(shared_sm2(), bytes("m"));
  key.config().confirm = Confirm::kCancel;
  key.pairs.confirm_next_private_op = true;
  Bytes out(64, 0xEE);
  unsigned short len = 32;
  EXPECT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 0, e.data(), out.data(), &len, kPin), 0x6AD0);
  EXPECT_EQ(len, 32);
  EXPECT_FALSE(key.pairs.confirm_next_private_op);
}

// --- SM2 ---

TEST_F(AsymTest, Sm2SignatureVerifiesWithOpenSslAndOnTheKey) {
  put_sm2(1, 1);
  Bytes msg = bytes("SM2 signed message");
  // The key signs e, a 32-byte value made here from the public key and the message, and not the
  // message itself. The result is 64 bytes, so the output buffer must be larger than the 32 in len
  // suggests.
  Bytes e = sm2_e(shared_sm2(), msg);
  Bytes sig(64, 0);
  unsigned short len = 32;
  ASSERT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 1, 1, 0, e.data(), sig.data(), &len, kPin), TK_OK);
  EXPECT_EQ(len, 64);
  EXPECT_TRUE(sm2_verify_msg(shared_sm2(), msg, sig));
  Bytes bad = sig;
  bad[5] ^= 1;
  EXPECT_FALSE(sm2_verify_msg(shared_sm2(), msg, bad));
  SentFrame f = last_frame();
  EXPECT_EQ(f.ins, 0x74);
  // 4 bytes of position and operation plus the 128-byte PIN block are 132. The tag and e, 3 + 32 =
  // 35, pad to 48.
  ASSERT_EQ(f.data.size(), 132u + 48);
  EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + 4), (Bytes{0, 1, 1, 0}));
  auto plain = open(f.data.data() + 132, 48, "PRI");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, e);

  // The key's verification: the verdict is the status word and out is left alone.
  Bytes in = e;
  in.insert(in.end(), sig.begin(), sig.end());
  Bytes out(16, 0xEE);
  len = 96;
  EXPECT_EQ(TKDR_SM2_PUB_EXE(handle, 0, 1, 1, 0, in.data(), out.data(), &len), TK_OK);
  EXPECT_EQ(len, 0);  // the key sends no payload
  EXPECT_EQ(out, Bytes(16, 0xEE));
  in[40] ^= 1;
  len = 96;
  EXPECT_EQ(TKDR_SM2_PUB_EXE(handle, 0, 1, 1, 0, in.data(), out.data(), &len), 0x6A80);
  EXPECT_EQ(len, 96);
  EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST_F(AsymTest, Sm2KeyStoredAsPlainEcIsUsedAsSm2) {
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "SM2");
  ASSERT_TRUE(ec);
  // The slot's Pkey takes over ec, so it must not be freed here and stays usable while the slot
  // holds it.
  key.pairs.at(0, 0)->sm2 = keysim::Pkey(ec);
  Bytes msg = bytes("m");
  Bytes e = sm2_e(ec, msg);
  Bytes sig(64);
  unsigned short len = 32;
  ASSERT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 0, e.data(), sig.data(), &len, kPin), TK_OK);
  keysim::Pkey pub = sm2_public_of(ec);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(sm2_verify_msg(pub.get(), msg, sig));
}

TEST_F(AsymTest, Sm2VerificationCountsWhateverPayloadTheKeySent) {
  Bytes in(96, 0x01);
  // The 7 bytes go out unencrypted: a verification answer is not decrypted, just counted into len,
  // and its content does not reach out.
  answer_next([](const keysim::Session&) { return Bytes(7, 0x99); });
  Bytes out(16, 0xEE);
  unsigned short len = 96;
  EXPECT_EQ(TKDR_SM2_PUB_EXE(handle, 0, 0, 0, 0, in.data(), out.data(), &len), TK_OK);
  EXPECT_EQ(len, 7);
  EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST_F(AsymTest, Sm2EncryptionDecryptsWithOpenSsl) {
  put_sm2();
  Bytes plain(159);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 3);
  Bytes ct(4096, 0);
  unsigned short len = static_cast<unsigned short>(plain.size());
  ASSERT_EQ(TKDR_SM2_PUB_EXE(handle, 0, 0, 0, 1, plain.data(), ct.data(), &len), TK_OK);
  // The ciphertext is 65 bytes of point, 32 of hash and then the text, so it grows by 97. The
  // caller's buffer must have that room, as len gives the input length and not the space in ct.
  ASSERT_EQ(len, 97 + 159);  // C1 || C3 || C2
  ct.resize(len);
  EXPECT_EQ(ct[0], 0x04);
  EXPECT_EQ(pkey_crypt(shared_sm2(), false, c1c3c2_to_der(ct)), plain);
}

TEST_F(AsymTest, Sm2EncryptionAnswerMustBeExactlyInputPlus97Bytes) {
  Bytes in(20, 0x17);
  // 140 bytes still fit the expected payload of P + 128 bytes.
  for (std::size_t got : {in.size() + 96, in.size() + 97, in.size() + 98, std::size_t{140}}) {
    SCOPED_TRACE(got);
    Bytes data(got, 0x42);
    answer_next([&](const keysim::Session& s) { return seal(s, padded_dat(data)); });
    Bytes out(512, 0xEE);
    unsigned short len = static_cast<unsigned short>(in.size());
    const bool exact = got == in.size() + 97;
    EXPECT_EQ(TKDR_SM2_PUB_EXE(handle, 0, 0, 0, 1, in.data(), out.data(), &len),
              exact ? TK_OK : TK_ERR_LENGTH);
    EXPECT_EQ(len, exact ? got : in.size());
    EXPECT_EQ(out[0], exact ? 0x42 : 0xEE);
  }
}

TEST_F(AsymTest, Sm2DecryptionOfAnOpenSslCiphertext) {
  put_sm2();
  Bytes plain = bytes("an SM2 secret");
  Bytes ct = der_to_c1c3c2(pkey_crypt(shared_sm2(), true, plain));
  ASSERT_EQ(ct.size(), 97 + plain.size());
  Bytes out(ct.size(), 0xEE);
  unsigned short len = static_cast<unsigned short>(ct.size());
  ASSERT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 1, ct.data(), out.data(), &len, kPin), TK_OK);
  ASSERT_EQ(len, plain.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
  // A tampered ciphertext is refused by the key.
  ct[100] ^= 1;
  // The changed byte, index 100, lies in C2, which starts at 97, so the hash in C3 no longer fits
  // the text. len must be set again because it holds the plaintext length, 13.
  len = static_cast<unsigned short>(ct.size());
  EXPECT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 1, ct.data(), out.data(), &len, kPin), 0x6A80);
}

// A signature must be exactly 64 bytes, so 63 and 65 fail. A decryption may give at most as many
// bytes as went in, which keeps a buffer of the input's size from being overrun: 120 passes and
// 121 does not.
TEST_F(AsymTest, Sm2PrivateResultsAreBounded) {
  Bytes e(32, 0x01);
  struct Case {
    TK_SM2_OP op;
    std::size_t in_len, answer_len;
    long result;
  };
  const Case cases[] = {
      {0, 32, 64, TK_OK},   {0, 32, 63, TK_ERR_LENGTH},   {0, 32, 65, TK_ERR_LENGTH},
      {1, 120, 120, TK_OK}, {1, 120, 121, TK_ERR_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + "/" + std::to_string(c.answer_len));
    Bytes in(c.in_len, 0x07);
    answer_next(
        [&](const keysim::Session& s) { return seal(s, padded_dat(Bytes(c.answer_len, 0x42))); });
    Bytes out(256, 0xEE);
    unsigned short len = static_cast<unsigned short>(c.in_len);
    EXPECT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, c.op, in.data(), out.data(), &len, kPin), c.result);
    if (c.result == TK_OK) {
      EXPECT_EQ(len, c.answer_len);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Bytes(c.answer_len, 0x42));
    } else {
      EXPECT_EQ(len, c.in_len);
      EXPECT_EQ(out, Bytes(256, 0xEE));
    }
  }
}

// The driver does not check the operation number. It goes out as the fourth data byte of either
// command, and the refusal is the key's.
TEST_F(AsymTest, Sm2UnknownOperationGoesToTheKeyUnchanged) {
  put_sm2();
  Bytes in(32, 0x01), out(64);
  unsigned short len = 32;
  EXPECT_EQ(TKDR_SM2_PRI_EXE(handle, 0, 0, 0, 2, in.data(), out.data(), &len, kPin), 0x6A80);
  EXPECT_EQ(last_frame().data[3], 2);
  len = 32;
  EXPECT_EQ(TKDR_SM2_PUB_EXE(handle, 0, 0, 0, 2, in.data(), out.data(), &len), 0x6A80);
  EXPECT_EQ(last_frame().data[3], 2);
}

}  // namespace
