// Digests on the key: stages and split points, host fallback, answer checks; random
// numbers.
#include <gtest/gtest.h>

#include <memory>

#include "../../keysim/tests/key_frames.h"
#include "test_keys_util.h"
#include "tk_keys_cmd.h"

using keytest::digest;
using keytest::queue_reply;
using keytest::sent_frames;

namespace {

// Rebuilds the digest stages from the recorded frames, so a case can check both how a message was
// cut and that its bytes arrived complete and in order.
class HashTest : public zktest::KeyTest {
 protected:
  // The stages the driver sent: (stage, length) and the message bytes in order.
  std::vector<std::pair<int, std::size_t>> stages(std::vector<std::uint8_t>* joined = nullptr) {
    std::vector<std::pair<int, std::size_t>> out;
    for (const auto& f : sent_frames(0x66, true)) {
      // The data starts with four bytes: one not examined here, the stage, then the segment
      // length, high byte first. A 4000-byte segment reads 0x0F, 0xA0, and 0x0F << 8 | 0xA0 is
      // 4000.
      std::size_t n = (std::size_t{f.data[2]} << 8) | f.data[3];
      EXPECT_EQ(f.data.size(), 4 + n);
      out.emplace_back(f.data[1], n);
      if (joined) joined->insert(joined->end(), f.data.begin() + 4, f.data.end());
    }
    return out;
  }
};

// A message without any of the XML marker strings: the alphabet over and over.
std::vector<std::uint8_t> plain_text(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  // The 26-letter period does not divide the segment size (4000 is 153 * 26 + 22), so segments
  // that were swapped or repeated change the joined bytes.
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>('a' + i % 26);
  return m;
}

// XML text of n bytes: a declaration, then filler, with the given strings placed.
std::vector<std::uint8_t> xml_text(std::size_t n,
                                   std::vector<std::pair<std::size_t, std::string>> at) {
  std::vector<std::uint8_t> m(n, 'a');
  const std::string decl = "<?xml version=\"1.0\"?>";
  std::copy(decl.begin(), decl.end(), m.begin());
  // Strings go in after the declaration and may overwrite part of it: {0, "<m"} replaces the
  // opening "<?". Bounds are not checked, so each string must end inside the n bytes.
  for (auto& [pos, s] : at) std::copy(s.begin(), s.end(), m.begin() + static_cast<long>(pos));
  return m;
}

struct SplitCase {
  const char* name;
  std::vector<std::uint8_t> msg;
  std::vector<std::pair<int, std::size_t>> expect;
};

// In the expected lists 7 is a message sent in one piece, 3 the first segment, 2 a middle one and
// 6 the last. An opening "<m", in either letter case, starts the next segment, while "</m>" stays
// in the current one, so a tag at 2996 cuts at 2996 + 4 = 3000.
TEST_F(HashTest, StagesAndSplitPoints) {
  // Plain text is cut at 4000 bytes, so 8001 gives 4000, 4000 and 1. Exactly 4000 is already
  // staged and ends with an empty last segment. For XML the next cut is counted from the previous
  // one: marks at 3500 and 7000 give two segments of 3500 and leave 2000.
  const SplitCase cases[] = {
      {"3999 whole", plain_text(3999), {{7, 3999}}},
      {"4000 first and empty last", plain_text(4000), {{3, 4000}, {6, 0}}},
      {"8001", plain_text(8001), {{3, 4000}, {2, 4000}, {6, 1}}},
      {"xml <m at 3500", xml_text(5000, {{3500, "<m"}}), {{3, 3500}, {6, 1500}}},
      {"xml </m> ends at 2999", xml_text(5000, {{2996, "</m>"}}), {{3, 3000}, {6, 2000}}},
      {"xml upper-case M", xml_text(5000, {{3500, "<M"}}), {{3, 3500}, {6, 1500}}},
      {"xml split of the remainder",
       xml_text(9000, {{3500, "<m"}, {7000, "<m"}}),
       {{3, 3500}, {2, 3500}, {6, 2000}}},
      {"xml short first segment", xml_text(4005, {{30, "<m"}}), {{3, 30}, {6, 3975}}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    zk::inproc::reset();
    std::vector<std::uint8_t> buf = c.msg;
    // len goes in as the message length and comes back as the digest length. The digest replaces
    // the start of buf, so results are compared with c.msg.
    unsigned len = static_cast<unsigned>(buf.size());
    unsigned char flag = 0xEE;
    ASSERT_EQ(TKDR_HASH(handle, TK_HASH_SHA256, buf.data(), &len, &flag), TK_OK);
    std::vector<std::uint8_t> joined;
    EXPECT_EQ(stages(&joined), c.expect);
    EXPECT_EQ(joined, c.msg);
    ASSERT_EQ(len, 32u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 32), digest("SHA256", c.msg));
    EXPECT_EQ(flag, 1);
  }
}

// TK_HASH names the reason, TK_ERR_NO_SPLIT, while TKDR_HASH turns it into TK_ERR_HASH. The split
// point has to be found before the first frame goes out, or the key would be left with a digest
// begun and not finished.
TEST_F(HashTest, XmlWithoutBoundaryIsRefusedBeforeAnythingIsSent) {
  const std::vector<std::vector<std::uint8_t>> msgs = {
      xml_text(6000, {{100, "<x"}, {200, "m>"}}),  // '<' before another letter
      xml_text(4500, {{4100, "<m"}}),              // boundary only after 4000 bytes
      xml_text(4500, {{0, "<m"}}),                 // split point 0
  };
  for (const auto& msg : msgs) {
    zk::inproc::reset();
    std::vector<std::uint8_t> buf = msg;
    unsigned len = static_cast<unsigned>(buf.size());
    EXPECT_EQ(TK_HASH(handle, TK_HASH_SHA1, buf.data(), &len, nullptr), TK_ERR_NO_SPLIT);
    EXPECT_EQ(frames_sent(), 0u);
    EXPECT_EQ(TKDR_HASH(handle, TK_HASH_SHA1, buf.data(), &len, nullptr), TK_ERR_HASH);
    EXPECT_EQ(buf, msg);
  }
}

TEST_F(HashTest, SplitSearchStaysInsideTheMessage) {
  // "/m>" at the very start: the closing-tag test at position 1 must not look before
  // the message (caught by the sanitizer build: the message ends its own allocation).
  std::vector<std::uint8_t> m = xml_text(4500, {});
  m[0] = '/';
  m[1] = 'm';
  m[2] = '>';
  auto heap = std::make_unique<std::uint8_t[]>(m.size());
  std::copy(m.begin(), m.end(), heap.get());
  // A result of 0 means no usable boundary. The same bytes handled as plain text give the fixed
  // 4000.
  EXPECT_EQ(zkdrv::hash_segement(heap.get(), m.size(), true), 0u);
  EXPECT_EQ(zkdrv::hash_segement(heap.get(), m.size(), false), 4000u);
  EXPECT_TRUE(zkdrv::hash_xml_check(heap.get(), m.size()));
  const std::uint8_t utf[] = {'U', 'T', 'F', '-', '8'};
  // The marker ends on the array's last byte and must still be found. With a length of 4 the '8'
  // is outside, and a match would mean a read past the given length.
  EXPECT_TRUE(zkdrv::hash_xml_check(utf, sizeof utf));
  EXPECT_FALSE(zkdrv::hash_xml_check(utf, 4));
}

TEST_F(HashTest, EveryAlgorithmMatchesOpenSsl) {
  const struct {
    unsigned alg;
    const char* md;
  } algs[] = {{TK_HASH_MD5, "MD5"},
              {TK_HASH_SHA1, "SHA1"},
              {TK_HASH_SHA256, "SHA256"},
              {TK_HASH_SM3, "SM3"}};
  for (auto [alg, md] : algs) {
    for (std::size_t n : {std::size_t{5}, std::size_t{8001}}) {
      SCOPED_TRACE(std::string(md) + " " + std::to_string(n));
      std::vector<std::uint8_t> msg = plain_text(n), buf = msg;
      // The digest is written over the message, so the 5-byte buffer must grow to 32 bytes, the
      // longest digest here. len still gives the message length.
      buf.resize(std::max<std::size_t>(n, 32));
      unsigned len = static_cast<unsigned>(n);
      ASSERT_EQ(TKDR_HASH(handle, alg, buf.data(), &len, nullptr), TK_OK);
      std::vector<std::uint8_t> want = digest(md, msg);
      ASSERT_EQ(len, want.size());
      EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + len), want);
    }
  }
}

// Puts SHA-256 alone under confirmation on the software key. The flag reads 0 when confirmation is
// due and 1 when it is not, and the key keeps the mark for its next private operation.
TEST_F(HashTest, FlagByteFollowsTheKeysPolicyAndMarksTheNextPrivateOperation) {
  key.pairs.set_confirm_hashes(keysim::hash_bit(keysim::kHashSha256));
  std::vector<std::uint8_t> buf = plain_text(4100);
  unsigned len = 4100;
  unsigned char flag = 0xEE;
  ASSERT_EQ(TKDR_HASH(handle, TK_HASH_SHA1, buf.data(), &len, &flag), TK_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_FALSE(key.pairs.confirm_next_private_op);
  buf = plain_text(4100);
  len = 4100;
  // The extra bit 0x100 has no effect: the algorithm still counts as SHA-256.
  ASSERT_EQ(TKDR_HASH(handle, TK_HASH_SHA256 | 0x100, buf.data(), &len, &flag), TK_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_TRUE(key.pairs.confirm_next_private_op);
  // A later digest without confirmation does not lift the mark.
  buf = plain_text(10);
  buf.resize(32);  // room for the digest
  len = 10;
  ASSERT_EQ(TKDR_HASH(handle, TK_HASH_SHA1, buf.data(), &len, &flag), TK_OK);
  EXPECT_TRUE(key.pairs.confirm_next_private_op);
}

// Here the key answers with the flag byte alone. TK_HASH reports that as success with len 0 and
// the message unchanged, and TKDR_HASH then computes the digest itself from the message that is
// still in the buffer.
TEST_F(HashTest, FlagOnlyAnswerIsDigestedOnTheComputer) {
  key.pairs.set_host_hashes(keysim::kAllHashes);
  const struct {
    unsigned alg;
    const char* md;
  } algs[] = {{TK_HASH_MD5, "MD5"}, {TK_HASH_SHA1, "SHA1"}, {TK_HASH_SHA256, "SHA256"}};
  for (auto [alg, md] : algs) {
    SCOPED_TRACE(md);
    std::vector<std::uint8_t> msg = plain_text(5000), buf = msg;
    unsigned len = 5000;
    ASSERT_EQ(TK_HASH(handle, static_cast<unsigned char>(alg), buf.data(), &len, nullptr), TK_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(buf, msg);
    // Must be restored: the call before set it to 0, and a zero length is refused as a bad
    // argument.
    len = 5000;
    ASSERT_EQ(TKDR_HASH(handle, alg, buf.data(), &len, nullptr), TK_OK);
    std::vector<std::uint8_t> want = digest(md, msg);
    ASSERT_EQ(len, want.size());
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + len), want);
  }
  // SM3 has no digest on the computer.
  std::vector<std::uint8_t> msg = plain_text(100), buf = msg;
  unsigned len = 100;
  EXPECT_EQ(TKDR_HASH(handle, TK_HASH_SM3, buf.data(), &len, nullptr), TK_ERR_HASH);
  EXPECT_EQ(buf, msg);
}

// Arguments are checked ahead of the exchange. TK_HASH tells a bad argument from an unregistered
// handle, while TKDR_HASH gives TK_ERR_HASH for both.
TEST_F(HashTest, BadArgumentsAndUnknownAlgorithmSendNothing) {
  std::vector<std::uint8_t> buf = plain_text(64);
  unsigned len = 64, zero = 0;
  EXPECT_EQ(TK_HASH(handle, 2, buf.data(), &len, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TK_HASH(handle, 5, buf.data(), &len, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TK_HASH(handle, TK_HASH_SHA1, nullptr, &len, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TK_HASH(handle, TK_HASH_SHA1, buf.data(), nullptr, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TK_HASH(handle, TK_HASH_SHA1, buf.data(), &zero, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TKDR_HASH(handle, 2, buf.data(), &len, nullptr), TK_ERR_HASH);
  EXPECT_EQ(TKDR_HASH(handle, TK_HASH_SHA1, buf.data(), nullptr, nullptr), TK_ERR_HASH);
  EXPECT_EQ(frames_sent(), 0u);
  int other;
  EXPECT_EQ(TK_HASH(&other, TK_HASH_SHA1, buf.data(), &len, nullptr), TK_ERR_HANDLE);
  EXPECT_EQ(TKDR_HASH(&other, TK_HASH_SHA1, buf.data(), &len, nullptr), TK_ERR_HASH);
  EXPECT_EQ(len, 64u);
}

// A SHA-1 answer is the flag byte alone or 1 + 20 = 21 bytes. 33 is what SHA-256 would need, so
// the length has to be held to the algorithm that was asked for.
TEST_F(HashTest, AnswerLengthMustBeTheFlagOrTheFlagAndTheDigest) {
  const std::vector<std::uint8_t> msg = plain_text(40);
  struct Case {
    std::size_t payload;
    long result;
  } cases[] = {{21, TK_OK},          {1, 0},
               {0, TK_ERR_LENGTH},   {20, TK_ERR_LENGTH},
               {22, TK_ERR_LENGTH},  {33, TK_ERR_LENGTH},
               {1024, TK_ERR_LENGTH}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::vector<std::uint8_t> answer(c.payload, 0xD1);
    if (!answer.empty()) answer[0] = 1;
    // Queues two answers, one for the session refresh and one for the command. That is enough
    // because 40 bytes go in one stage.
    queue_reply(answer);
    std::vector<std::uint8_t> buf = msg;
    unsigned len = 40;
    const long r = TK_HASH(handle, TK_HASH_SHA1, buf.data(), &len, nullptr);
    if (c.payload == 1) {
      EXPECT_EQ(r, TK_OK);
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(buf, msg);
    } else if (c.result == TK_OK) {
      EXPECT_EQ(r, TK_OK);
      EXPECT_EQ(len, 20u);
      EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 20),
                std::vector<std::uint8_t>(20, 0xD1));
    } else {
      EXPECT_EQ(r, c.result);
      EXPECT_EQ(buf, msg);
      EXPECT_EQ(len, 40u);
    }
  }
  // Through the interface a wrong length is a failed digest.
  queue_reply(std::vector<std::uint8_t>(33, 1));
  std::vector<std::uint8_t> buf = msg;
  unsigned len = 40;
  EXPECT_EQ(TKDR_HASH(handle, TK_HASH_SHA1, buf.data(), &len, nullptr), TK_ERR_HASH);
  EXPECT_EQ(buf, msg);
}

TEST_F(HashTest, OnlyTheLastStageWritesItsDigestAndOnlyTheFirstGivesTheFlag) {
  // First segment of 5 bytes: a digest written after it would reach unsent bytes.
  const std::vector<std::uint8_t> msg = xml_text(4005, {{5, "<m"}});
  std::vector<std::uint8_t> first(21, 0xAA), last(21, 0xBB);
  first[0] = 0;
  last[0] = 1;
  // Answers are used in the order queued, and each stage runs its own session refresh, so each
  // needs its own queue_reply.
  queue_reply(first);
  queue_reply(last);
  std::vector<std::uint8_t> buf = msg;
  unsigned len = 4005;
  unsigned char flag = 0xEE;
  ASSERT_EQ(TKDR_HASH(handle, TK_HASH_SHA1, buf.data(), &len, &flag), TK_OK);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 20),
            std::vector<std::uint8_t>(20, 0xBB));
  std::vector<std::uint8_t> joined;
  EXPECT_EQ(stages(&joined), (std::vector<std::pair<int, std::size_t>>{{3, 5}, {6, 4000}}));
  EXPECT_EQ(joined, msg);
}

TEST_F(HashTest, StageFailureEndsTheDigest) {
  keysim::Faults f;
  // Limits the fault to the digest command, so the session refresh before it still succeeds.
  f.only_ins = 0x66;
  f.status_word = 0x6A80;
  key.set_faults(f);
  std::vector<std::uint8_t> msg = plain_text(9000), buf = msg;
  unsigned len = 9000;
  EXPECT_EQ(TK_HASH(handle, TK_HASH_SHA256, buf.data(), &len, nullptr), 0x6A80);
  EXPECT_EQ(stages().size(), 1u);
  EXPECT_EQ(buf, msg);
  f.status_word.reset();
  f.bad_mark_echo = true;
  key.set_faults(f);
  EXPECT_EQ(TK_HASH(handle, TK_HASH_SHA256, buf.data(), &len, nullptr), TK_ERR_MARK);
  // Set again because a fault is spent on one answer, which is also why the final digest succeeds
  // without clearing it.
  key.set_faults(f);
  EXPECT_EQ(TKDR_HASH(handle, TK_HASH_SHA256, buf.data(), &len, nullptr), TK_ERR_HASH);
  // The key's digest state recovers with the next first stage.
  buf = msg;
  len = 9000;
  ASSERT_EQ(TKDR_HASH(handle, TK_HASH_SHA256, buf.data(), &len, nullptr), TK_OK);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 32), digest("SHA256", msg));
}

// The two host functions differ in what they take: aid_HashData does MD5 but not SM3, and
// aid_OpenSSL_Hash does SHA-256 but not MD5. Both write the digest over the message and return -1
// for an algorithm they lack.
TEST_F(HashTest, HostDigests) {
  std::vector<std::uint8_t> msg = plain_text(3000), buf = msg;
  unsigned len = 3000;
  ASSERT_EQ(aid_HashData(TK_HASH_MD5, buf.data(), &len), 0);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 16), digest("MD5", msg));
  buf = msg;
  len = 3000;
  ASSERT_EQ(aid_OpenSSL_Hash(TK_HASH_SHA256, buf.data(), &len), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 32), digest("SHA256", msg));
  len = 3000;
  EXPECT_EQ(aid_HashData(TK_HASH_SM3, buf.data(), &len), -1);
  EXPECT_EQ(aid_HashData(2, buf.data(), &len), -1);
  EXPECT_EQ(aid_OpenSSL_Hash(TK_HASH_MD5, buf.data(), &len), -1);
}

using RandomTest = zktest::KeyTest;

TEST_F(RandomTest, RandomBytesWithoutSessionRefresh) {
  std::uint8_t a[8] = {}, b[8] = {};
  ASSERT_EQ(TKDR_RANDOM_GEN(handle, 8, a), TK_OK);
  ASSERT_EQ(frames_sent(), 1u);
  auto f = sent_frames(0x11, false);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].data, std::vector<std::uint8_t>{8});
  // 0x108 is cut to 8. Taken in full it would ask for 264 bytes, far more than b holds.
  ASSERT_EQ(TKDR_RANDOM_GEN(handle, 0x108, b), TK_OK);  // low byte used
  EXPECT_NE(0, std::memcmp(a, b, 8));
  std::uint8_t big[255];
  EXPECT_EQ(TKDR_RANDOM_GEN(handle, 255, big), TK_OK);
}

// A process that only asks for random bytes keeps its session while the key moves on at
// every answer, until its request fits the masks of the key's newest session by chance.
// That request, and the session refresh of the next command (the same frame), still work.
TEST_F(RandomTest, RandomBytesWithoutEndKeepTheRefreshWorking) {
  ASSERT_EQ(zkdrv::synchronize(handle), TK_OK);  // as opening the key does
  std::uint8_t out[16];
  bool found = false;
  for (long round = 0; round < 4'000'000 && !found; ++round) {
    zk::inproc::reset();
    ASSERT_EQ(TKDR_RANDOM_GEN(handle, 16, out), TK_OK) << round;
    found = keyframes::header_fits_p1_not(zk::inproc::record().sent.back(), key.session());
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(TKDR_RANDOM_GEN(handle, 16, out), TK_OK);
  EXPECT_EQ(zkdrv::synchronize(handle), TK_OK);
  EXPECT_EQ(TKDR_RANDOM_GEN(handle, 16, out), TK_OK);
}

TEST_F(RandomTest, WrongAnswerLengthAndStatusWord) {
  std::uint8_t out[8];
  // One queued answer per call is enough, as there is no refresh to answer. Seven bytes fail the
  // driver's length check, while nine already exceed what the exchange accepts, so the errors
  // differ.
  zk::inproc::queue_raw_answer(zktest::build_answer(std::vector<std::uint8_t>(7, 1)));
  EXPECT_EQ(TKDR_RANDOM_GEN(handle, 8, out), TK_ERR_LENGTH);
  zk::inproc::queue_raw_answer(zktest::build_answer(std::vector<std::uint8_t>(9, 1)));
  EXPECT_EQ(TKDR_RANDOM_GEN(handle, 8, out), TK_ERR_EXCHANGE);
  // No mark check: any echo is taken.
  zk::inproc::queue_raw_answer(zktest::build_answer(std::vector<std::uint8_t>(8, 3), 0x9000, 0x77));
  EXPECT_EQ(TKDR_RANDOM_GEN(handle, 8, out), TK_OK);
  EXPECT_EQ(out[7], 3);
  zk::inproc::queue_raw_answer(zktest::build_answer({}, 0x6A86));
  EXPECT_EQ(TKDR_RANDOM_GEN(handle, 8, out), 0x6A86);
  const std::size_t sent = frames_sent();
  EXPECT_EQ(TKDR_RANDOM_GEN(handle, 8, nullptr), TK_ERR_ARG);
  int other;
  EXPECT_EQ(TKDR_RANDOM_GEN(&other, 8, out), TK_ERR_HANDLE);
  EXPECT_EQ(frames_sent(), sent);
}

}  // namespace
