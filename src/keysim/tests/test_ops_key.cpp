// The software key's secret-key state and its checks of the key-operation and
// secret-key frames, with frames built here by hand.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel.h"
#include "key.h"
#include "key_frames.h"
#include "key_profile.h"
#include "status.h"

namespace {

using keyframes::Bytes;
using keyframes::pin_block;
using keyframes::sealed;
using keyframes::status_of;
using keysim::Key;
namespace chan = keysim::chan;

// Request frame under the key's session, MAC-protected unless for the presence query.
Bytes frame(const Key& k, std::uint8_t ins, const Bytes& data) {
  const bool mac = ins != 0x63;
  return keyframes::request_frame(k, mac ? 0x84 : 0x00, ins, 0, data, mac);
}

std::uint16_t run(Key& k, std::uint8_t ins, const Bytes& data) {
  Bytes f = frame(k, ins, data);
  return status_of(k.process(f.data(), f.size()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SymState, SavedAndLoadedWithTheKeyState) {
  Key a;
  a.sym.at(0, 1)->type = 5;
  for (int i = 0; i < 16; ++i) a.sym.at(0, 1)->bytes[i] = static_cast<std::uint8_t>(i + 1);
  a.sym.at(1, 0)->type = 2;
  a.sym.at(1, 0)->bytes.fill(0x77);
  Key b;
  b.sym.at(0, 0)->type = 4;  // replaced by the image
  ASSERT_TRUE(b.load_state(a.save_state()));
  EXPECT_FALSE(b.sym.at(0, 0)->present());
  EXPECT_EQ(b.sym.at(0, 1)->type, 5);
  EXPECT_EQ(b.sym.at(0, 1)->bytes, a.sym.at(0, 1)->bytes);
  EXPECT_EQ(b.sym.at(1, 0)->type, 2);
  EXPECT_EQ(b.sym.at(1, 0)->bytes, a.sym.at(1, 0)->bytes);
  EXPECT_FALSE(b.sym.at(1, 1)->present());
}

TEST(SymState, BadImagesAreRefused) {
  auto image = [](std::uint8_t type, std::size_t len) {
    keysim::Writer w;
    w.u8(type);
    Bytes k(len, 0x42);
    w.bytes(k);
    for (int i = 0; i < 3; ++i) w.u8(0);
    return w.out();
  };
  const struct {
    std::uint8_t type;
    std::size_t len;
    bool ok;
  } cases[] = {{5, 16, true}, {5, 15, false}, {6, 16, false}, {2, 33, false}, {3, 24, true}};
  for (const auto& c : cases) {
    Bytes img = image(c.type, c.len);
    keysim::Reader r(img.data(), img.size());
    keysim::SymState s;
    EXPECT_EQ(s.load(r) && r.at_end(), c.ok) << int{c.type} << "/" << c.len;
  }
  Bytes cut = image(5, 16);
  cut.resize(cut.size() - 4);
  keysim::Reader r(cut.data(), cut.size());
  keysim::SymState s;
  EXPECT_FALSE(s.load(r));
}

TEST(SymState, ClearWipesTheKey) {
  keysim::SecretKey k;
  k.type = 3;
  k.bytes.fill(0xAB);
  k.clear();
  EXPECT_FALSE(k.present());
  EXPECT_EQ(k.bytes, (std::array<std::uint8_t, 32>{}));
}

class KeyOps : public ::testing::Test {
 protected:
  void SetUp() override {
    key.pairs.at(0, 0)->rsa = keysim::Pkey(EVP_RSA_gen(1024));
    key.pairs.at(0, 0)->sm2 = keysim::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  }
  Key key;
  const std::string pin = ZK_DEFAULT_USER_PIN;
};

TEST_F(KeyOps, PrivateOperationsCheckPinBlockAndTagBeforeTheButton) {
  key.pairs.confirm_next_private_op = true;
  Bytes block(128, 0);
  block[1] = 1;
  // A PIN block with another tag, then the RSA input under the wrong payload tag.
  EXPECT_EQ(run(key, 0x15, cat({{0, 0, 0}, pin_block(key, pin, "PIX"), sealed(key, "SGN", block)})),
            keysim::sw::kBadData);
  EXPECT_EQ(run(key, 0x15, cat({{0, 0, 0}, pin_block(key, pin), sealed(key, "DAT", block)})),
            keysim::sw::kBadData);
  EXPECT_TRUE(key.pairs.confirm_next_private_op);  // nothing reached the button
  EXPECT_EQ(run(key, 0x15, cat({{0, 0, 0}, pin_block(key, pin), sealed(key, "SGN", block)})),
            keysim::sw::kOk);
  EXPECT_FALSE(key.pairs.confirm_next_private_op);
  // SM2 signing wants the 32-byte digest.
  EXPECT_EQ(
      run(key, 0x74, cat({{0, 0, 0, 0}, pin_block(key, pin), sealed(key, "PRI", Bytes(31, 1))})),
      keysim::sw::kWrongLength);
  // A PIN block cut short.
  Bytes short_block = pin_block(key, pin);
  short_block.resize(120);
  EXPECT_EQ(run(key, 0x15, cat({{0, 0, 0}, short_block, sealed(key, "SGN", block)})),
            keysim::sw::kWrongLength);
}

// A digest answered with flag byte 0 asks the button for a signature of that digest only:
// another private-key operation after it answers at once and lifts the mark.
TEST_F(KeyOps, ConfirmationBelongsToTheDigestTheKeyMade) {
  key.config().confirm = keysim::Confirm::kCancel;
  key.pairs.set_confirm_hashes(keysim::kAllHashes);
  const Bytes msg = {'p', 'a', 'y'};
  auto digest = [&](std::uint8_t alg, const EVP_MD* md) {
    EXPECT_EQ(run(key, 0x66, cat({{alg, 7, 0, 3}, msg})), keysim::sw::kOk);
    Bytes d(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned n = 0;
    EVP_Digest(msg.data(), msg.size(), d.data(), &n, md, nullptr);
    return d;
  };
  auto rsa = [&](const Bytes& tail) {
    Bytes block(128, 0xFF);
    block[0] = 0;
    block[1] = 1;
    std::copy(tail.begin(), tail.end(), block.end() - static_cast<long>(tail.size()));
    return run(key, 0x15, cat({{0, 0, 0}, pin_block(key, pin), sealed(key, "SGN", block)}));
  };
  const Bytes sha1 = digest(keysim::kHashSha1, EVP_sha1());
  EXPECT_EQ(rsa(Bytes(20, 0x42)), keysim::sw::kOk);  // other data: no wait
  EXPECT_FALSE(key.pairs.confirm_next_private_op);
  EXPECT_EQ(rsa(sha1), keysim::sw::kOk) << "the mark was used up";
  digest(keysim::kHashSha1, EVP_sha1());
  EXPECT_EQ(rsa(sha1), 0x6AD0) << "a signature of the digest waits (and is cancelled)";
  // SM2: e is the digest.
  const Bytes e = digest(keysim::kHashSha256, EVP_sha256());
  EXPECT_EQ(run(key, 0x74, cat({{0, 0, 0, 0}, pin_block(key, pin), sealed(key, "PRI", e)})),
            0x6AD0);
}

TEST_F(KeyOps, SecretKeyFramesAreCheckedStrictly) {
  // Import: the payload must hold exactly the type's key length.
  EXPECT_EQ(run(key, 0x2D, cat({{0, 0, 5, 0}, sealed(key, "KEY", Bytes(8, 1))})),
            keysim::sw::kWrongLength);
  EXPECT_EQ(run(key, 0x2D, cat({{0, 0, 5, 0}, sealed(key, "DAT", Bytes(16, 1))})),
            keysim::sw::kBadData);
  EXPECT_EQ(run(key, 0x2D, cat({{1, 0, 5, 0}, sealed(key, "KEY", Bytes(16, 1))})), 0x6A88);
  EXPECT_FALSE(key.sym.at(0, 0)->present());
  ASSERT_EQ(run(key, 0x2D, cat({{0, 0, 5, 0}, sealed(key, "KEY", Bytes(16, 1))})), keysim::sw::kOk);
  // Encryption: the length field must match the plaintext.
  EXPECT_EQ(run(key, 0x13, cat({{0, 0, 5, 1, 0, 0, 9}, sealed(key, "DAT", Bytes(8, 1))})),
            keysim::sw::kWrongLength);
  EXPECT_EQ(run(key, 0x13, cat({{0, 0, 5, 1, 0, 0, 8}, sealed(key, "DAT", Bytes(8, 1))})),
            keysim::sw::kOk);
  // Decryption: the length field must match the ciphertext.
  EXPECT_EQ(run(key, 0x14, cat({{0, 0, 5, 1, 0, 0, 32}, Bytes(16, 1)})), keysim::sw::kWrongLength);
  // Commands of the wrong length.
  EXPECT_EQ(run(key, 0x63, {0, 0}), keysim::sw::kWrongLength);
  EXPECT_EQ(run(key, 0x64, {0, 0, 5}), keysim::sw::kWrongLength);
}

}  // namespace
