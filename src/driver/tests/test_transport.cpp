// Exchange, answer trailer checks, session refresh and the command skeleton.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "QXBankDriver.h"
#include "command.h"
#include "core_fixture.h"
#include "include/tk_base.h"

using namespace zkdrv;
using zktest::build_answer;
using zktest::KeyTest;

namespace {

using TransportTest = KeyTest;

// The key's own session is compared with the driver's globals, so both sides must have arrived at
// the same 16-byte random and 32-byte session code. The second refresh must bring a different
// random, which is why the first is copied aside.
TEST_F(TransportTest, RefreshMakesDriverAndKeyShareTheSession) {
  ASSERT_EQ(synchronize(handle), TK_OK);
  EXPECT_EQ(0, std::memcmp(g_rdm, key.session().rdm.data(), 16));
  EXPECT_EQ(0, std::memcmp(g_soul_code, key.session().code.data(), 32));
  std::uint8_t before[16];
  std::memcpy(before, g_rdm, 16);
  ASSERT_EQ(synchronize(handle), TK_OK);
  EXPECT_NE(0, std::memcmp(g_rdm, before, 16));
  EXPECT_EQ(zk::inproc::record().sent_lengths.back(), 512u);
}

struct LengthCase {
  unsigned l;
  bool ok;
  std::vector<unsigned long> wanted;
};

// l counts the payload and a trailer of 115 bytes, but not the two bytes in front. With 510 the
// answer is 512 bytes and one read takes it; 511 makes 513 bytes, so a second request for 1024
// follows. 5120 makes 5122, which rounds up to 5632. 114 and 5121 are refused after the first
// read.
TEST_F(TransportTest, AnswerLengthsAndReads) {
  const LengthCase cases[] = {
      {114, false, {512}},      {115, true, {512}},        {510, true, {512}},
      {511, true, {512, 1024}}, {5120, true, {512, 5632}}, {5121, false, {512}},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.l);
    zk::inproc::reset();
    // Below 115 there is no room for a trailer, so the payload stays empty and only the length
    // field is forced to c.l.
    std::vector<std::uint8_t> payload(c.l >= 115 ? c.l - 115 : 0, 0x3C);
    zk::inproc::queue_raw_answer(build_answer(payload, 0x9000, 0, c.l));
    std::uint8_t frame[16];
    int len = frame_build(frame, 0, 0x07, 0, nullptr, 0);
    static std::uint8_t buf[6000];
    // The capacity is the largest legal payload, 5120 - 115 = 5005; an accepted answer replaces it
    // with the received length.
    std::uint16_t expected = 5005;
    std::uint16_t sw = 0;
    std::uint8_t echo = 0;
    EXPECT_EQ(usb_ssn(handle, frame, len, buf, &expected, &sw, &echo), c.ok ? 1 : 0);
    EXPECT_EQ(zk::inproc::record().wanted, c.wanted);
    if (c.ok) {
      EXPECT_EQ(expected, c.l - 115);
      EXPECT_EQ(sw, 0x9000);
      if (!payload.empty()) {
        // The cases grow in size and buf is static, so the last payload byte lies at an index no
        // earlier case has filled: 394 for 510, 395 for 511.
        EXPECT_EQ(buf[payload.size() - 1], 0x3C);
      }
    }
  }
}

// buf holds 16 bytes and the answer carries 300, so a null length pointer leaves no limit to copy
// by. The call must fail without touching buf, but only after the frame was sent.
TEST_F(TransportTest, PayloadBufferWithoutABoundIsRefused) {
  zk::inproc::queue_raw_answer(build_answer(std::vector<std::uint8_t>(300, 0x3C)));
  std::uint8_t frame[16];
  int len = frame_build(frame, 0, 0x07, 0, nullptr, 0);
  std::uint8_t buf[16] = {};
  std::uint16_t sw = 0;
  std::uint8_t echo = 0;
  EXPECT_EQ(usb_ssn(handle, frame, len, buf, nullptr, &sw, &echo), 0);
  EXPECT_EQ(zk::inproc::record().sent.size(), 1u);  // nothing wrong with the frame itself
  EXPECT_EQ(buf[0], 0);
  // Without a buffer, any length is taken and only the trailer is read.
  zk::inproc::queue_raw_answer(build_answer(std::vector<std::uint8_t>(300, 0x3C)));
  EXPECT_EQ(usb_ssn(handle, frame, len, nullptr, nullptr, &sw, &echo), 1);
  EXPECT_EQ(sw, 0x9000);
}

// Writes are padded with zeros to whole blocks of 512 bytes: 513 becomes 1024 and 6000 becomes
// 6144. Index 512 is the last byte of the first frame, so its padding starts at 513.
TEST_F(TransportTest, PaddedWritesAndTheLargestFrame) {
  std::vector<std::uint8_t> frame(6001, 0xAB);
  zk::inproc::queue_raw_answer(build_answer({}));
  ASSERT_EQ(usb_write(handle, frame.data(), 513), 1);
  const auto& sent = zk::inproc::record().sent.back();
  ASSERT_EQ(sent.size(), 1024u);
  EXPECT_EQ(sent[512], 0xAB);
  for (std::size_t i = 513; i < 1024; ++i) ASSERT_EQ(sent[i], 0) << i;
  EXPECT_EQ(usb_write(handle, frame.data(), 6000), 1);
  EXPECT_EQ(zk::inproc::record().sent.back().size(), 6144u);
  EXPECT_EQ(usb_write(handle, frame.data(), 6001), 0);
  EXPECT_EQ(usb_write(handle, frame.data(), 0), 0);
  EXPECT_EQ(usb_write(handle, nullptr, 10), 0);
  // Still two frames: the calls with 6001 bytes, no bytes and a null pointer were refused before
  // sending.
  EXPECT_EQ(zk::inproc::record().sent.size(), 2u);
}

// Faults of the key's answer to the refresh: each fails the exchange with -1 and leaves
// the session as it was.
TEST_F(TransportTest, RefreshRefusesBadTrailers) {
  // This gives the replay cases an earlier random and session block to repeat.
  ASSERT_EQ(synchronize(handle), TK_OK);
  struct Case {
    const char* name;
    keysim::Faults f;
  } cases[] = {
      {"payload one byte too long",
       [] {
         keysim::Faults f;
         f.long_payload = true;
         return f;
       }()},
      {"replayed random",
       [] {
         keysim::Faults f;
         f.replay_random = true;
         return f;
       }()},
      {"bad session block",
       [] {
         keysim::Faults f;
         f.bad_session_block = true;
         return f;
       }()},
      {"replayed session block",
       [] {
         keysim::Faults f;
         f.replay_session_block = true;
         return f;
       }()},
      {"L below 115",
       [] {
         keysim::Faults f;
         f.length = 114;
         return f;
       }()},
      {"L above 5120",
       [] {
         keysim::Faults f;
         f.length = 5121;
         return f;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t rdm[16], code[32];
    // Copied anew in each round, because the good refresh at the end of the previous round has
    // changed both values.
    std::memcpy(rdm, g_rdm, 16);
    std::memcpy(code, g_soul_code, 32);
    key.set_faults(c.f);
    EXPECT_EQ(synchronize(handle), TK_ERR_EXCHANGE);
    EXPECT_EQ(0, std::memcmp(rdm, g_rdm, 16));
    EXPECT_EQ(0, std::memcmp(code, g_soul_code, 32));
    EXPECT_EQ(synchronize(handle), TK_OK);  // a later refresh still succeeds
  }
}

TEST_F(TransportTest, ReplayedRandomFailsEvenWithGoodStatus) {
  ASSERT_EQ(synchronize(handle), TK_OK);
  std::vector<std::uint8_t> a = build_answer(std::vector<std::uint8_t>(16, 1));
  // Offset 19 skips the two leading bytes, the 16 payload bytes and one more byte, and puts the
  // current random where a new one belongs.
  std::memcpy(a.data() + 2 + 16 + 1, g_rdm, 16);
  zk::inproc::queue_raw_answer(a);
  EXPECT_EQ(synchronize(handle), TK_ERR_EXCHANGE);
}

TEST_F(TransportTest, TransportFailuresFailTheExchange) {
  zk::inproc::fail_next_send(5);
  EXPECT_EQ(synchronize(handle), TK_ERR_EXCHANGE);
  EXPECT_TRUE(zk::inproc::record().wanted.empty());  // no read after a failed write
  zk::inproc::fail_next_receive(5);
  EXPECT_EQ(synchronize(handle), TK_ERR_EXCHANGE);
  EXPECT_EQ(synchronize(handle), TK_OK);
}

// An error status in a well-formed answer differs from a broken answer: begin() hands back the
// key's own status, not TK_ERR_EXCHANGE, and the stored random stays.
TEST_F(TransportTest, RefreshStatusIsReturnedWithoutTheCommandFrame) {
  ASSERT_EQ(synchronize(handle), TK_OK);
  std::uint8_t rdm[16];
  std::memcpy(rdm, g_rdm, 16);
  keysim::Faults f;
  f.status_word = 0x6A86;
  key.set_faults(f);
  std::size_t before = frames_sent();
  DeviceCommand cmd(handle);
  EXPECT_EQ(cmd.begin(), 0x6A86);
  EXPECT_EQ(frames_sent(), before + 1);  // the refresh only
  EXPECT_EQ(0, std::memcmp(rdm, g_rdm, 16));
}

// A command through the skeleton: random bytes (INS 0x11) after a refresh.
long run_random(void* h, std::uint8_t* out, std::uint16_t n) {
  DeviceCommand cmd(h);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t frame[16];
  std::uint8_t want = static_cast<std::uint8_t>(n);
  int len = frame_build(frame, 0, 0x11, 0, &want, 1);
  // expected goes in as the room in out and comes back as the received length, which the last line
  // compares with n.
  std::uint16_t expected = n;
  if (long r = cmd.exchange(frame, len, out, &expected); r != TK_OK) return r;
  if (long r = cmd.verdict(); r != TK_OK) return r;
  return expected == n ? TK_OK : TK_ERR_LENGTH;
}

TEST_F(TransportTest, SkeletonChecksHandleMarkAndStatus) {
  std::uint8_t out[16];
  EXPECT_EQ(run_random(nullptr, out, 8), TK_ERR_HANDLE);
  int other;
  EXPECT_EQ(run_random(&other, out, 8), TK_ERR_HANDLE);
  EXPECT_EQ(frames_sent(), 0u);
  EXPECT_EQ(run_random(handle, out, 8), TK_OK);

  keysim::Faults f;
  f.only_ins = 0x11;
  f.bad_mark_echo = true;
  key.set_faults(f);  // hits the refresh, which has no mark check
  EXPECT_EQ(run_random(handle, out, 8), TK_OK);

  // Make the fault skip the refresh: arm it after begin().
  DeviceCommand cmd(handle);
  ASSERT_EQ(cmd.begin(), TK_OK);
  key.set_faults(f);
  std::uint8_t frame[16];
  std::uint8_t want = 8;
  int len = frame_build(frame, 0, 0x11, 0, &want, 1);
  std::uint16_t expected = 8;
  // The exchange succeeds although the mark is wrong. The mark is judged later, here by verdict(),
  // so a good exchange must not be taken for a good command.
  ASSERT_EQ(cmd.exchange(frame, len, out, &expected), TK_OK);
  EXPECT_EQ(cmd.verdict(), TK_ERR_MARK);
}

TEST_F(TransportTest, ConcurrentExchangeIsRefusedAtOnce) {
  ASSERT_EQ(synchronize(handle), TK_OK);
  keysim::Faults f;
  f.delay_ms = 400;
  key.set_faults(f);
  std::atomic<long> first{0};
  std::thread t([&] { first = synchronize(handle); });
  while (frames_sent() < 2) std::this_thread::yield();  // the first one is with the key
  EXPECT_EQ(synchronize(handle), TK_ERR_EXCHANGE);
  EXPECT_TRUE(channel_busy());  // still held by the running exchange
  t.join();
  EXPECT_EQ(first.load(), TK_OK);
  EXPECT_FALSE(channel_busy());
}

// The channel is held for a whole command: a second thread's command gets -1 before it
// sends anything, and the first one's session is never mixed with another refresh.
TEST_F(TransportTest, CommandOfASecondThreadGetsMinusOneWhileOneRuns) {
  keysim::Faults f;
  f.only_ins = 0x07;
  f.delay_ms = 400;
  key.set_faults(f);
  std::atomic<long> first{0};
  std::thread t([&] {
    TK_DEV_INFO info{};
    first = TKDR_GET_DEV_INFO(handle, &info);
  });
  while (frames_sent() < 2) std::this_thread::yield();  // refresh, then the command
  const std::size_t sent = frames_sent();
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(handle, 0, ZK_DEFAULT_USER_PIN), TK_ERR_EXCHANGE);
  std::uint8_t random[8];
  EXPECT_EQ(TKDR_RANDOM_GEN(handle, sizeof random, random), TK_ERR_EXCHANGE);
  EXPECT_EQ(frames_sent(), sent);
  t.join();
  EXPECT_EQ(first.load(), TK_OK);
  EXPECT_FALSE(channel_busy());
  // A MAC-protected frame is taken (it only lacks the device authentication).
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(handle, 0, ZK_DEFAULT_USER_PIN), 0x6982);
}

// A thread that holds the key for its commands waits for another thread's command instead of
// failing, and is served before a thread that calls the driver without a pause.
TEST_F(TransportTest, AHoldWaitsItsTurnBesideABusyNeighbourThread) {
  std::atomic<bool> stop{false};
  std::thread neighbour([&] {
    std::uint8_t r[16];
    while (!stop) TKDR_RANDOM_GEN(handle, sizeof r, r);
  });
  int failures = 0;
  for (int i = 0; i < 50; ++i) {
    std::uint8_t r[16];
    if (TKDR_KEY_HOLD() != TK_OK) {
      ++failures;
      continue;
    }
    if (TKDR_RANDOM_GEN(handle, sizeof r, r) != TK_OK) ++failures;
    TKDR_KEY_RELEASE();
  }
  stop = true;
  neighbour.join();
  EXPECT_EQ(failures, 0);
}

// A waiter that gives up at its bound is skipped: the next waiter still gets the channel.
TEST(Channel, AWaiterPastItsBoundGivesUpAndIsSkipped) {
  std::optional<ChannelHold> holder(std::in_place);
  ASSERT_TRUE(holder->held());
  bool quick = true;
  std::thread([&] { quick = ChannelHold(50).held(); }).join();
  EXPECT_FALSE(quick);
  std::atomic<bool> patient{false};
  std::thread waiting([&] { patient = ChannelHold(60000).held(); });
  holder.reset();  // before or after the patient one came: the given-up ticket is passed over
  waiting.join();
  EXPECT_TRUE(patient.load());
  EXPECT_FALSE(channel_busy());
}

// A child forked while another thread holds the channel does not inherit the hold.
TEST(Channel, AForkedChildStartsWithTheChannelFree) {
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    ChannelHold h;
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding) std::this_thread::yield();
  pid_t pid = ::fork();
  if (pid == 0) _exit(!channel_busy() && ChannelHold(0).held() ? 0 : 1);
  release = true;
  holder.join();
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(DeviceTable, RefusesTheRegistrationThatWouldWrapTheCount) {
  TK_DEV_TABLE table{};
  TKDR_SET_DEV_TABLE_ADDR(&table);
  int h;
  // 255 registrations fill the counter. One more must fail and leave it at 255, because a wrap to
  // 0 would look like an empty table.
  for (int i = 0; i < 255; ++i) ASSERT_EQ(reg_device(&h, 'c'), 0);
  EXPECT_EQ(reg_device(&h, 'c'), -1);
  EXPECT_EQ(table.count[2], 255);
  EXPECT_EQ(seek_in_dev_table('C'), -1);
  EXPECT_EQ(table.count[2], 255);
  EXPECT_EQ(del_mutex(&h), 254);
  EXPECT_EQ(reg_device(&h, '#'), -1);
  EXPECT_NE(TKDR_GET_DEV_TABLE_ADDR(), &table);
  // table is a local, so the driver must let go of its address before the test returns.
  TKDR_SET_DEV_TABLE_ADDR(nullptr);
}

TEST(Lock, TimedLockReportsTimeOutAndUnlockAllowsTheNext) {
  void* m = LinuxCreateMutex();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(LinuxLockMutex(m, 10), 0u);
  unsigned long other = 0;
  // A second thread tries while this one holds the mutex, and gets 258 instead of 0 when its wait
  // runs out. Joining in the same statement makes other readable on the next line.
  std::thread([&] { other = LinuxLockMutex(m, 20); }).join();
  EXPECT_EQ(other, 258u);
  EXPECT_EQ(LinuxUnlockMutex(m), 1);
  std::thread([&] {
    other = LinuxLockMutex(m, ~0ul);
    LinuxUnlockMutex(m);
  }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(LinuxDestroyMutex(m), 1);
  unsigned long t0 = GetTickCount();
  EXPECT_GE(GetTickCount(), t0);
}

}  // namespace
