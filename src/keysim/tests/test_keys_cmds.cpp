// The software key's digest and key-pair commands on frames built here, and the key
// pairs in the state image.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "channel.h"
#include "key.h"
#include "key_frames.h"
#include "key_profile.h"
#include "status.h"

namespace {

using keyframes::Answer;
using keysim::Key;
using V = std::vector<std::uint8_t>;

// One request under the key's current session; MAC-protected when mac.
Answer send(Key& k, std::uint8_t ins, const V& data, bool mac, std::uint8_t p1 = 0) {
  // The class byte and the MAC flag come from the same argument, so a frame marked 0x84 also
  // carries its MAC and a 0x00 frame has none.
  V f = keyframes::request_frame(k, mac ? 0x84 : 0x00, ins, p1, data, mac);
  return keyframes::answer_of(k.process(f.data(), f.size()));
}

// Clear bytes followed by tag + plain, padded and encrypted under the data key.
V with_payload(const Key& k, V clear, const std::string& tag, const V& plain, bool pad = true) {
  V enc = keyframes::sealed(k, tag, plain, pad);
  clear.insert(clear.end(), enc.begin(), enc.end());
  return clear;
}

// Data of a digest request: algorithm, stage, the message length as two bytes with the high one
// first, then the message. For 3000 bytes the length is 0x0BB8, sent as 0B B8. Stage is 3 for the
// first part, 2 for a middle one, 6 for the last and 7 for a whole message.
V stage(std::uint8_t alg, std::uint8_t st, const V& msg) {
  V d = {alg, st, static_cast<std::uint8_t>(msg.size() >> 8),
         static_cast<std::uint8_t>(msg.size())};
  d.insert(d.end(), msg.begin(), msg.end());
  return d;
}

// The expected value, computed by OpenSSL apart from the key's own staging. The name must be one
// that OpenSSL knows.
V digest(const char* md, const V& m) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(m.data(), m.size(), out, &len, EVP_get_digestbyname(md), nullptr);
  return V(out, out + len);
}

TEST(KeyDigest, StagesAccumulateOneMessage) {
  Key k;
  V a(3000, 'a'), b(4000, 'b'), c(7, 'c');
  // A stage that leaves the message open answers with the flag byte alone; the digest comes with
  // the last stage.
  EXPECT_EQ(send(k, 0x66, stage(4, 3, a), true).payload, V{1});
  EXPECT_EQ(send(k, 0x66, stage(4, 2, b), true).payload, V{1});
  Answer last = send(k, 0x66, stage(4, 6, c), true);
  ASSERT_EQ(last.sw, 0x9000);
  V all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  // The last answer is the flag byte and then the digest, 1 + 32 = 33 bytes for SM3 over all 7007
  // message bytes.
  V want = {1};
  V d = digest("SM3", all);
  want.insert(want.end(), d.begin(), d.end());
  EXPECT_EQ(last.payload, want);
  // An empty whole message.
  Answer empty = send(k, 0x66, stage(1, 7, {}), true);
  ASSERT_EQ(empty.sw, 0x9000);
  EXPECT_EQ(V(empty.payload.begin() + 1, empty.payload.end()), digest("SHA1", {}));
}

TEST(KeyDigest, PolicyDecidesFlagAndDigest) {
  Key k;
  // Two policies side by side: a hash in the confirm set answers flag 0 with its digest and marks
  // the next private operation, while one in the host set answers flag 1 with no digest. For MD5
  // that makes 1 + 16 = 17 bytes.
  k.pairs.set_confirm_hashes(keysim::hash_bit(keysim::kHashMd5));
  k.pairs.set_host_hashes(keysim::hash_bit(keysim::kHashSha256));
  Answer md5 = send(k, 0x66, stage(0, 7, V(10, 1)), true);
  EXPECT_EQ(md5.payload.size(), 17u);
  EXPECT_EQ(md5.payload[0], 0);
  EXPECT_TRUE(k.pairs.confirm_next_private_op);
  // Reset by hand, so that the checks below see only a mark set by their own requests.
  k.pairs.confirm_next_private_op = false;
  EXPECT_EQ(send(k, 0x66, stage(3, 7, V(10, 1)), true).payload, V{1});
  // The mark is set when the message is complete, not at its first stage.
  EXPECT_EQ(send(k, 0x66, stage(0, 3, V(10, 1)), true).payload, V{0});
  EXPECT_FALSE(k.pairs.confirm_next_private_op);
  EXPECT_EQ(send(k, 0x66, stage(0, 6, V(10, 1)), true).payload.size(), 17u);
  EXPECT_TRUE(k.pairs.confirm_next_private_op);
}

struct BadCase {
  const char* name;
  std::uint8_t ins;
  V data;
  std::uint16_t sw;
  bool first_stage = false;  // a SHA-1 first stage goes before
  std::uint8_t p1 = 0;
};

TEST(KeyCommands, RefusedRequestsGetTheirOwnStatusWords) {
  // Each row breaks one rule. In "length field" the request announces 5 bytes and carries 4. The
  // RSA command 0x0C counts its length in bytes, 0x0040 = 64 bytes = 512 bits, whereas 0x70 counts
  // in bits, 0x0200 = 512.
  const BadCase cases[] = {
      {"middle without first", 0x66, stage(1, 2, V(5, 1)), 0x6985},
      {"last without first", 0x66, stage(1, 6, V(5, 1)), 0x6985},
      {"last of another algorithm", 0x66, stage(3, 6, V(5, 1)), 0x6985, true},
      {"unknown digest", 0x66, stage(2, 7, V(5, 1)), 0x6A81},
      {"unknown stage", 0x66, stage(1, 5, V(5, 1)), 0x6A80},
      {"length field", 0x66, V{1, 7, 0, 5, 1, 2, 3, 4}, 0x6700},
      {"stage above 4000", 0x66, stage(1, 7, V(4001, 1)), 0x6700},
      {"short digest request", 0x66, V{1, 7, 0}, 0x6700},
      {"digest P1", 0x66, stage(1, 7, V(5, 1)), 0x6A86, false, 1},
      {"application 1", 0x0D, V{1, 0, 0}, 0x6A88},
      {"container 2", 0x0D, V{0, 0, 2}, 0x6A88},
      {"key index 2", 0x72, V{0, 2, 0, 1}, 0x6A88},
      {"presence length", 0x0D, V{0, 0}, 0x6700},
      {"key-pair algorithm", 0x72, V{0, 0, 1, 2}, 0x6A81},
      {"RSA of 512 bits", 0x0C, V{0, 0, 1, 0x00, 0x40}, 0x6A87},
      {"SM2 of 512 bits", 0x70, V{0, 0, 1, 1, 0x02, 0x00}, 0x6A87},
      {"no RSA length", 0x1A, V{0, 0, 1}, 0x6A82},
      {"no SM2 length", 0x73, V{0, 0, 1, 1}, 0x6A82},
      {"no pair to delete", 0x71, V{0, 0, 1, 1}, 0x6A82},
      {"no key to export", 0x2A, V{0, 0, 1}, 0x6A82},
      {"no SM2 key to export", 0x76, V{0, 0, 1, 1}, 0x6A82},
      {"import of 768 bits", 0x6D, V{0, 0, 1, 0x03, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 0x6A87},
      {"import without payload", 0x2B, V{0, 0, 1, 0x04}, 0x6700},
      {"SM2 import of 255 bits", 0x77, V{0, 0, 1, 1, 0x00, 0xFF}, 0x6A87},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key for each row has no key pairs and no open digest, so the "no ..." rows hold and
    // an earlier row cannot affect a later one.
    Key k;
    if (c.first_stage) {
      // The first stage must succeed, because a missing one gives the same 0x6985 as the change of
      // algorithm under test.
      ASSERT_EQ(send(k, 0x66, stage(1, 3, V(5, 1)), true).sw, 0x9000);
    }
    // The presence and length queries go without a MAC; the other instructions in the table carry
    // one.
    const bool plain = c.ins == 0x0D || c.ins == 0x72 || c.ins == 0x1A || c.ins == 0x73;
    Answer a = send(k, c.ins, c.data, !plain, c.p1);
    EXPECT_EQ(a.sw, c.sw);
    EXPECT_TRUE(a.payload.empty());
  }
}

TEST(KeyCommands, ImportPayloadsAreChecked) {
  Key k;
  const V x(32, 0x11);
  // The payloads are encrypted for k, so one key serves all rows. In "padding", 3 tag bytes + 45
  // make 48, whole cipher blocks without padding, so the fault shows only after decryption. An SM2
  // key of 0x0100 = 256 bits needs 32 bytes, hence the 31 and 33.
  struct Case {
    const char* name;
    V data;
    std::uint16_t sw;
  } cases[] = {
      {"tag", with_payload(k, {0, 0, 1, 1, 0x01, 0x00}, "KEY", x), 0x6A80},
      {"padding", with_payload(k, {0, 0, 1, 1, 0x01, 0x00}, "DAT", V(45, 1), false), 0x6A80},
      {"short key", with_payload(k, {0, 0, 1, 1, 0x01, 0x00}, "DAT", V(31, 1)), 0x6700},
      {"long key", with_payload(k, {0, 0, 1, 1, 0x01, 0x00}, "DAT", V(33, 1)), 0x6700},
      {"RSA parts", with_payload(k, {0, 0, 1, 0x04, 0x00}, "DAT", V(255, 1)), 0x6700},
      {"ragged payload", V{0, 0, 1, 1, 0x01, 0x00, 1, 2, 3, 4, 5}, 0x6A80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fourth data byte tells the rows apart: 0x04 is the high byte of the RSA length 0x0400,
    // while the SM2 rows have algorithm 1 there.
    const std::uint8_t ins = c.data.size() > 3 && c.data[3] == 0x04 ? 0x6D : 0x77;
    EXPECT_EQ(send(k, ins, c.data, true).sw, c.sw);
  }
  // Data 0, 0, 1 names application 0, key index 0 and container 1, which is at(1, 0). A refused
  // import must leave that position empty.
  EXPECT_FALSE(k.pairs.at(1, 0)->sm2);
  EXPECT_FALSE(k.pairs.at(1, 0)->rsa);
}

TEST(KeyCommands, RsaThroughTheAlgorithmFamily) {
  Key k;
  // Algorithm 0 in the family command makes an ordinary RSA pair, so the RSA-only queries must
  // find it too, while the SM2 query for the same position answers 0.
  ASSERT_EQ(send(k, 0x70, V{0, 0, 1, 0, 0x04, 0x00}, true).sw, 0x9000);
  EXPECT_EQ(send(k, 0x73, V{0, 0, 1, 0}, false).payload, (V{0x04, 0x00}));
  EXPECT_EQ(send(k, 0x0D, V{0, 0, 1}, false).payload, V{1});
  EXPECT_EQ(send(k, 0x1A, V{0, 0, 1}, false).payload, V{1});
  EXPECT_EQ(send(k, 0x72, V{0, 0, 1, 1}, false).payload, V{0});
}

TEST(KeyState, KeyPairsSurviveTheStateImage) {
  Key k;
  auto& p = k.pairs;
  // The four positions cover a full RSA pair, an RSA public key, a full SM2 pair, and an SM2
  // public key beside a full RSA pair.
  p.at(0, 0)->rsa = keysim::pk::rsa_generate(1024);
  keysim::Pkey pub_only;
  {
    keysim::Pkey full = keysim::pk::rsa_generate(1024);
    pub_only = keysim::pk::rsa_from(keysim::pk::bn_param(full.get(), "n", 128),
                                    keysim::pk::bn_param(full.get(), "e", 128));
  }
  ASSERT_TRUE(pub_only);
  p.at(0, 1)->rsa = std::move(pub_only);
  p.at(1, 0)->sm2 = keysim::pk::sm2_generate();
  std::uint8_t x[32], y[32];
  keysim::Pkey other = keysim::pk::sm2_generate();
  ASSERT_TRUE(keysim::pk::sm2_point(other.get(), x, y));
  p.at(1, 1)->sm2 = keysim::pk::sm2_from_point(x, y);
  p.at(1, 1)->rsa = keysim::pk::rsa_generate(1024);
  p.set_confirm_hashes(keysim::kAllHashes);

  V image = k.save_state();
  Key back;
  ASSERT_TRUE(back.load_state(image));
  for (unsigned c = 0; c < 2; ++c)
    for (unsigned i = 0; i < 2; ++i) {
      SCOPED_TRACE(std::to_string(c) + "/" + std::to_string(i));
      for (auto member : {&keysim::KeyPosition::rsa, &keysim::KeyPosition::sm2}) {
        const EVP_PKEY* a = (k.pairs.at(c, i)->*member).get();
        const EVP_PKEY* b = (back.pairs.at(c, i)->*member).get();
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (!a) continue;
        // EVP_PKEY_eq compares the public parts only, so a lost private part needs the next check,
        // and its value the comparison of "d" below.
        EXPECT_EQ(EVP_PKEY_eq(a, b), 1);
        EXPECT_EQ(keysim::pk::has_private(a), keysim::pk::has_private(b));
      }
    }
  EXPECT_EQ(keysim::pk::bn_param(back.pairs.at(0, 0)->rsa.get(), "d", 128),
            keysim::pk::bn_param(p.at(0, 0)->rsa.get(), "d", 128));
  // The digest policy is a setting, not state.
  EXPECT_EQ(back.pairs.confirm_hashes, 0);

  // Erasing the pairs keeps the policy.
  k.pairs.clear();
  EXPECT_FALSE(k.pairs.at(0, 0)->rsa);
  EXPECT_FALSE(k.pairs.at(1, 1)->sm2);
  EXPECT_EQ(k.pairs.confirm_hashes, keysim::kAllHashes);

  // back holds the pairs of the first load, so it has something to lose when the shortened image
  // is refused.
  image.resize(image.size() - 10);
  EXPECT_FALSE(back.load_state(image));
  EXPECT_TRUE(back.pairs.at(0, 0)->rsa);  // the failed load changed nothing
}

}  // namespace
