// Key pairs: presence, generation, deletion and length, RSA and SM2, at container 1
// key index 0 so that a swap of container and key index shows.
#include <gtest/gtest.h>

#include "test_keys_util.h"

using keytest::queue_reply;
using keytest::sent_frames;

namespace {

class PairTest : public zktest::KeyTest {
 protected:
  // Data of the latest frame with this instruction, or empty if none was sent. mac must match the
  // command, since true drops the last four bytes as a MAC.
  std::vector<std::uint8_t> last_data(std::uint8_t ins, bool mac) {
    auto f = sent_frames(ins, mac);
    return f.empty() ? std::vector<std::uint8_t>{} : f.back().data;
  }
};

TEST_F(PairTest, RsaPairLifecycle) {
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_RSA), 0);
  // The arguments name container 1 and then key index 0, but the frame carries the key index
  // first, so the data ends in 0, 1.
  EXPECT_EQ(last_data(0x0D, false), (std::vector<std::uint8_t>{0, 0, 1}));
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(handle, 0, 1, 0, 1024, TK_ALG_RSA), TK_OK);
  // The length travels in bytes, high byte first: 1024 / 8 = 128 = 0x0080.
  EXPECT_EQ(last_data(0x0C, true), (std::vector<std::uint8_t>{0, 0, 1, 0x00, 0x80}));
  ASSERT_TRUE(key.pairs.at(1, 0)->rsa);
  // A pair here would mean that container and key index were swapped.
  EXPECT_FALSE(key.pairs.at(0, 1)->rsa);
  EXPECT_EQ(EVP_PKEY_get_bits(key.pairs.at(1, 0)->rsa.get()), 1024);
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_RSA), 1);
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 0, 1, TK_ALG_RSA), 0);
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_SM2), 0);

  unsigned short bits = 0;
  ASSERT_EQ(TKDR_GET_KEY_PAIR_LEN(handle, 0, 1, 0, TK_ALG_RSA, &bits), TK_OK);
  EXPECT_EQ(bits, 1024);
  EXPECT_EQ(last_data(0x1A, false), (std::vector<std::uint8_t>{0, 0, 1}));
  unsigned short bytes = 0;
  ASSERT_EQ(TK_GET_RSA_MLEN(handle, 0, 1, 0, &bytes), TK_OK);
  EXPECT_EQ(bytes, 128);

  ASSERT_EQ(TKDR_KEY_PAIR_DEL(handle, 0, 1, 0, TK_ALG_RSA), TK_OK);
  EXPECT_EQ(last_data(0x62, true), (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_RSA), 0);
  // The key's own answers pass through: nothing to delete, no length to give.
  EXPECT_EQ(TKDR_KEY_PAIR_DEL(handle, 0, 1, 0, TK_ALG_RSA), 0x6A82);
  // A start value the key would not report shows that a failed call leaves bits alone.
  bits = 7;
  EXPECT_EQ(TKDR_GET_KEY_PAIR_LEN(handle, 0, 1, 0, TK_ALG_RSA, &bits), 0x6A82);
  EXPECT_EQ(bits, 7);
}

// The conversion to bytes drops the remainder: 1030 / 8 is 128 with 6 left over, so the key is
// asked for 1024 bits.
TEST_F(PairTest, Rsa2048AndTheBitsToBytesConversion) {
  // 1030 bits are 128 bytes as well.
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(handle, 0, 1, 0, 1030, TK_ALG_RSA), TK_OK);
  EXPECT_EQ(last_data(0x0C, true), (std::vector<std::uint8_t>{0, 0, 1, 0x00, 0x80}));
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(handle, 0, 1, 0, 2048, TK_ALG_RSA), TK_OK);
  EXPECT_EQ(last_data(0x0C, true), (std::vector<std::uint8_t>{0, 0, 1, 0x01, 0x00}));
  unsigned short bits = 0;
  ASSERT_EQ(TKDR_GET_KEY_PAIR_LEN(handle, 0, 1, 0, TK_ALG_RSA, &bits), TK_OK);
  EXPECT_EQ(bits, 2048);
  // A length the key does not make is its own status word.
  EXPECT_EQ(TKDR_KEY_PAIR_GEN(handle, 0, 1, 0, 1536, TK_ALG_RSA), 0x6A87);
  EXPECT_EQ(EVP_PKEY_get_bits(key.pairs.at(1, 0)->rsa.get()), 2048);
}

TEST_F(PairTest, Sm2PairBesideAnRsaPair) {
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(handle, 0, 1, 0, 1024, TK_ALG_RSA), TK_OK);
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(handle, 0, 1, 0, 256, TK_ALG_SM2), TK_OK);
  // SM2 commands add the algorithm byte after the position, and the length stays in bits: 256 goes
  // out as 0x01, 0x00, without the division by 8 of the RSA command.
  EXPECT_EQ(last_data(0x70, true), (std::vector<std::uint8_t>{0, 0, 1, 0x01, 0x01, 0x00}));
  ASSERT_TRUE(key.pairs.at(1, 0)->sm2);
  EXPECT_FALSE(key.pairs.at(0, 1)->sm2);
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_SM2), 1);
  EXPECT_EQ(last_data(0x72, false), (std::vector<std::uint8_t>{0, 0, 1, 1}));
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_RSA), 1);
  unsigned short bits = 0;
  ASSERT_EQ(TKDR_GET_KEY_PAIR_LEN(handle, 0, 1, 0, TK_ALG_SM2, &bits), TK_OK);
  EXPECT_EQ(bits, 256);
  EXPECT_EQ(last_data(0x73, false), (std::vector<std::uint8_t>{0, 0, 1, 1}));
  // Both pairs share one position, so deleting one must leave the other in place.
  ASSERT_EQ(TKDR_KEY_PAIR_DEL(handle, 0, 1, 0, TK_ALG_SM2), TK_OK);
  EXPECT_EQ(last_data(0x71, true), (std::vector<std::uint8_t>{0, 0, 1, 1}));
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_SM2), 0);
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_RSA), 1);
  EXPECT_EQ(TKDR_KEY_PAIR_GEN(handle, 0, 1, 0, 512, TK_ALG_SM2), 0x6A87);
}

// An algorithm that is not TK_ALG_RSA takes the SM2 path without a check in the driver. Its low
// byte goes into the frame, 0x1FF as 0xFF, and the key refuses it with 0x6A81.
TEST_F(PairTest, AnyOtherAlgorithmSelectsTheSm2CommandsAsItIs) {
  for (unsigned alg : {2u, 0xFFu, 0x1FFu}) {
    SCOPED_TRACE(alg);
    EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, alg), 0x6A81);
    EXPECT_EQ(last_data(0x72, false), (std::vector<std::uint8_t>{0, 0, 1, std::uint8_t(alg)}));
    EXPECT_EQ(TKDR_KEY_PAIR_GEN(handle, 0, 1, 0, 256, alg), 0x6A81);
    EXPECT_EQ(last_data(0x70, true),
              (std::vector<std::uint8_t>{0, 0, 1, std::uint8_t(alg), 0x01, 0x00}));
  }
  // Arguments are cut to 8 bits.
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0x100, 0x101, 0x200, TK_ALG_RSA), 0);
  EXPECT_EQ(last_data(0x0D, false), (std::vector<std::uint8_t>{0, 0, 1}));
}

// The key reports an RSA length as a code, 1 for 1024 bits and 2 for 2048. Another code or an
// empty answer is TK_ERR_RANGE and leaves the caller's value as it was.
TEST_F(PairTest, RsaLengthCodes) {
  struct Case {
    std::vector<std::uint8_t> answer;
    long result;
    unsigned short bits;
  } cases[] = {{{1}, TK_OK, 1024},
               {{2}, TK_OK, 2048},
               {{3}, TK_ERR_RANGE, 5},
               {{0}, TK_ERR_RANGE, 5},
               {{}, TK_ERR_RANGE, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.size() ? c.answer[0] : -1);
    queue_reply(c.answer);
    unsigned short bits = 5;  // unchanged after a failure
    EXPECT_EQ(TKDR_GET_KEY_PAIR_LEN(handle, 0, 1, 0, TK_ALG_RSA, &bits), c.result);
    EXPECT_EQ(bits, c.bits);
  }
  queue_reply({3});
  unsigned short bytes = 9;
  EXPECT_EQ(TK_GET_RSA_MLEN(handle, 0, 1, 0, &bytes), TK_ERR_RANGE);
  EXPECT_EQ(bytes, 9);
}

// An SM2 length is two bytes, high byte first, passed on without a check of the value: 0x12, 0x34
// gives 0x1234. A single byte is too short and is refused.
TEST_F(PairTest, Sm2LengthAnswers) {
  queue_reply({0x01, 0x00});
  unsigned short bits = 0;
  EXPECT_EQ(TKDR_GET_KEY_PAIR_LEN(handle, 0, 1, 0, TK_ALG_SM2, &bits), TK_OK);
  EXPECT_EQ(bits, 256);
  queue_reply({0x12, 0x34});  // unconverted
  EXPECT_EQ(TKDR_GET_KEY_PAIR_LEN(handle, 0, 1, 0, TK_ALG_SM2, &bits), TK_OK);
  EXPECT_EQ(bits, 0x1234);
  queue_reply({0x01});
  bits = 5;
  EXPECT_EQ(TKDR_GET_KEY_PAIR_LEN(handle, 0, 1, 0, TK_ALG_SM2, &bits), TK_ERR_RANGE);
  EXPECT_EQ(bits, 5);
}

// One return value serves as presence byte, status word and driver error, so a caller has to
// compare it with 1 and not merely test for non-zero.
TEST_F(PairTest, PresenceAnswers) {
  queue_reply({});
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_RSA), TK_ERR_LENGTH);
  queue_reply({7});  // returned as it is
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_SM2), 7);
  keysim::Faults f;
  f.long_payload = true;
  f.only_ins = 0x0D;
  key.set_faults(f);
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_RSA), TK_ERR_EXCHANGE);
  // A status word is returned in place of the presence byte.
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 2, 0, TK_ALG_RSA), 0x6A88);
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 1, 0, 0, TK_ALG_SM2), 0x6A88);
  // Drops the long payload before the next fault is set, so that the mark echo alone is wrong.
  f = {};
  f.bad_mark_echo = true;
  f.only_ins = 0x72;
  key.set_faults(f);
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(handle, 0, 1, 0, TK_ALG_SM2), TK_ERR_MARK);
}

TEST_F(PairTest, MissingOutputAndUnregisteredHandle) {
  EXPECT_EQ(TKDR_GET_KEY_PAIR_LEN(handle, 0, 1, 0, TK_ALG_RSA, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TKDR_GET_KEY_PAIR_LEN(handle, 0, 1, 0, TK_ALG_SM2, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TK_GET_RSA_MLEN(handle, 0, 1, 0, nullptr), TK_ERR_ARG);
  EXPECT_EQ(frames_sent(), 0u);
  int other;
  EXPECT_EQ(TKDR_KEY_PAIR_GEN(&other, 0, 1, 0, 1024, TK_ALG_RSA), TK_ERR_HANDLE);
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(&other, 0, 1, 0, TK_ALG_SM2), TK_ERR_HANDLE);
  EXPECT_EQ(frames_sent(), 0u);
  // A refresh the key refuses is returned before the command's own frame.
  zk::inproc::reset();
  // The one answer queued belongs to the session refresh. Its status word ends the call, and the
  // one recorded frame is the refresh itself.
  zk::inproc::queue_raw_answer(zktest::build_answer({}, 0x6A86));
  EXPECT_EQ(TKDR_KEY_PAIR_DEL(handle, 0, 1, 0, TK_ALG_RSA), 0x6A86);
  EXPECT_EQ(frames_sent(), 1u);
}

}  // namespace
