// The software key's frame checks, answers, channel code and button.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "channel.h"
#include "key.h"
#include "key_frames.h"
#include "key_profile.h"
#include "status.h"

namespace {

using keyframes::status_of;
using keysim::Key;

// Request frame with the CLA given (P1 0), at least 512 bytes.
std::vector<std::uint8_t> frame(const Key& k, std::uint8_t cla, std::uint8_t ins,
                                const std::vector<std::uint8_t>& data, bool with_mac = false,
                                int mark_delta = 0) {
  return keyframes::request_frame(k, cla, ins, 0, data, with_mac, mark_delta);
}

TEST(KeyCore, AnswersCarryAValidTrailerAndAFreshRandom) {
  Key k;
  std::vector<std::uint8_t> prev;
  for (int i = 0; i < 3; ++i) {
    auto a = k.process(frame(k, 0, 0x11, {0x10}).data(), 512);
    unsigned l = (unsigned{a[0]} << 8) | a[1];
    ASSERT_EQ(l, 115u + 16);
    ASSERT_EQ(status_of(a), 0x9000);
    const std::uint8_t* fresh = a.data() + l - 112;
    const std::uint8_t* block = a.data() + l - 96;
    for (int s = 0; s < 3; ++s)
      EXPECT_EQ(zk::profile::fold_segment(block + 32 * s), zk::profile::fold_check(s));
    // A successful refresh makes the answer's random and session code current.
    EXPECT_EQ(0, std::memcmp(fresh, k.session().rdm.data(), 16));
    std::uint8_t code[32];
    zk::profile::derive_session_code(block, code);
    EXPECT_EQ(0, std::memcmp(code, k.session().code.data(), 32));
    std::vector<std::uint8_t> r(fresh, fresh + 16);
    EXPECT_NE(r, prev);
    prev = r;
  }
}

TEST(KeyCore, RefusesBadFramesWithItsOwnStatusWords) {
  Key k;
  k.process(frame(k, 0, 0x11, {0x10}).data(), 512);
  auto too_short = frame(k, 0, 0x07, {1, 2, 3});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> f;
    std::size_t len;
    std::uint16_t sw;
  } cases[] = {
      {"shorter than a header", {0, 1, 2}, 3, keysim::sw::kWrongLength},
      {"length beyond the frame", too_short, 8, keysim::sw::kWrongLength},
      {"wrong mark", frame(k, 0, 0x07, {}, false, 1), 512, keysim::sw::kMacWrong},
      {"MAC CLA on a plain command", frame(k, 0x84, 0x07, {}), 512, keysim::sw::kBadCla},
      {"plain CLA on a MAC command", frame(k, 0x00, 0x05, {1}), 512, keysim::sw::kBadCla},
      {"MAC command without room for a MAC", frame(k, 0x84, 0x05, {1, 2}), 512,
       keysim::sw::kWrongLength},
      {"unknown command", frame(k, 0, 0xEE, {}), 512, keysim::sw::kBadIns},
      {"random of zero bytes", frame(k, 0, 0x11, {0}), 512, keysim::sw::kWrongLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(k.process(c.f.data(), c.len)), c.sw);
  }
  auto bad_mac = frame(k, 0x84, 0x05, std::vector<std::uint8_t>(129, 7), true);
  bad_mac[6 + 129] ^= 1;
  EXPECT_EQ(status_of(k.process(bad_mac.data(), 512)), keysim::sw::kMacWrong);
  EXPECT_EQ(status_of(k.process(nullptr, 0)), keysim::sw::kWrongLength);
}

TEST(KeyCore, ChosenStatusWordAndFaultsApplyOnce) {
  Key k;
  keysim::Faults f;
  f.status_word = 0x6A86;
  k.set_faults(f);
  auto rdm = k.session().rdm;
  EXPECT_EQ(status_of(k.process(frame(k, 0, 0x11, {0x10}).data(), 512)), 0x6A86);
  EXPECT_EQ(k.session().rdm, rdm);  // a failed refresh changes nothing
  EXPECT_EQ(status_of(k.process(frame(k, 0, 0x11, {0x10}).data(), 512)), 0x9000);
}

TEST(KeyChannel, PinBlockAndPayloadRoundTrip) {
  keysim::Session s;
  for (int i = 0; i < 16; ++i) s.rdm[i] = static_cast<std::uint8_t>(i * 11);
  for (int i = 0; i < 32; ++i) s.code[i] = static_cast<std::uint8_t>(i * 13 + 1);
  // A PIN block built by hand from the key's own digest.
  auto d = keysim::chan::pin_digest("12345678");
  auto ct = keyframes::pin_block(s, "12345678");
  auto got = keysim::chan::open_pin_block(s, ct.data(), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pin, d);
  EXPECT_FALSE(keysim::chan::open_pin_block(s, ct.data(), true));  // wrong filler
  ct[100] ^= 1;
  EXPECT_FALSE(keysim::chan::open_pin_block(s, ct.data(), false));

  std::vector<std::uint8_t> msg = {'D', 'A', 'T', 1, 2, 3, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto enc = keysim::chan::des3(s, keysim::chan::kKeyData, true, false, msg.data(), msg.size());
  auto open = keysim::chan::open_payload(s, keysim::chan::kKeyData, enc.data(), enc.size(), "DAT");
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(
      keysim::chan::open_payload(s, keysim::chan::kKeyData, enc.data(), enc.size(), "KEY"));
  EXPECT_FALSE(keysim::chan::open_payload(s, keysim::chan::kKeyData, enc.data(), 8, "DAT"));
}

TEST(KeyCore, EveryCommandChecksItsP1) {
  Key k;
  k.process(frame(k, 0, 0x11, {0x10}).data(), 512);
  struct Case {
    std::uint8_t ins;
    bool mac;
    std::uint8_t good, bad;
  } cases[] = {
      {0x11, false, 0, 1},   {0x07, false, 0, 1}, {0x21, false, 0x13, 0x12}, {0x22, false, 0x12, 0},
      {0x05, true, 0, 2},    {0x0E, false, 1, 2}, {0x6C, true, 1, 2},        {0x15, true, 0, 1},
      {0x66, true, 0, 0x80}, {0x13, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ins);
    std::vector<std::uint8_t> data(c.ins == 0x11 ? 1 : 0, 0x10);
    auto bad = keyframes::request_frame(k, c.mac ? 0x84 : 0, c.ins, c.bad, data, c.mac);
    EXPECT_EQ(status_of(k.process(bad.data(), bad.size())), keysim::sw::kBadP1);
    auto good = keyframes::request_frame(k, c.mac ? 0x84 : 0, c.ins, c.good, data, c.mac);
    EXPECT_NE(status_of(k.process(good.data(), good.size())), keysim::sw::kBadP1);
  }
}

// A refresh is taken under the key's session, under the one the driver last used (its
// random answers not taken) and under the zero session of a driver just loaded; under
// each its P1 is checked. A frame of another command under an old session is refused.
TEST(KeyCore, RefreshUnderTheSessionsADriverCanHold) {
  Key k;
  keysim::Session zero = k.session();
  auto under = [&](const keysim::Session& s, std::uint8_t ins, std::uint8_t p1,
                   const std::vector<std::uint8_t>& data) {
    auto f = keyframes::request_frame(s, 0, ins, p1, data, false);
    return status_of(k.process(f.data(), f.size()));
  };
  ASSERT_EQ(under(zero, 0x11, 0, {0x10}), 0x9000);
  keysim::Session used = k.session();
  ASSERT_EQ(under(used, 0x07, 0, {}), 0x9000);      // the driver proves it holds this one
  ASSERT_EQ(under(used, 0x11, 0, {0x08}), 0x9000);  // random bytes the driver keeps aside
  EXPECT_NE(under(used, 0x07, 0, {}), 0x9000);      // mark or CLA wrong
  EXPECT_EQ(under(used, 0x11, 1, {0x10}), keysim::sw::kBadP1);
  EXPECT_EQ(under(used, 0x11, 0, {0x10}), 0x9000);
  EXPECT_EQ(under(zero, 0x11, 1, {0x10}), keysim::sw::kBadP1);
  EXPECT_EQ(under(zero, 0x11, 0, {0x10}), 0x9000);
  EXPECT_EQ(under(k.session(), 0x07, 0, {}), 0x9000);
}

// A driver that only asks for random bytes keeps its session while the key moves on at
// every answer; now and then its refresh fits the CLA and mark masks of the key's newest
// session by chance, with a P1 that does not decode right under it.
long refresh_until_it_fits_by_chance(Key& k, const std::vector<std::uint8_t>& refresh) {
  for (long round = 0; round < 4'000'000; ++round) {
    if (keyframes::header_fits_p1_not(refresh, k.session())) return round;
    EXPECT_EQ(status_of(k.process(refresh.data(), refresh.size())), 0x9000) << round;
    if (::testing::Test::HasFailure()) return -1;
  }
  return -1;
}

// Under a session the key accepts a refresh under, the refresh is still taken.
TEST(KeyCore, RefreshOfAHeldSessionFittingTheNewOnesMasks) {
  Key k;
  const keysim::Session held = k.session();  // the zero session of a driver just loaded
  const auto refresh = keyframes::request_frame(held, 0, 0x11, 0, {0x10}, false);
  ASSERT_GE(refresh_until_it_fits_by_chance(k, refresh), 0);
  for (int again = 0; again < 3; ++again)
    EXPECT_EQ(status_of(k.process(refresh.data(), refresh.size())), 0x9000) << again;
}

// Under a session the key never saw, it is refused for its P1 once and the key moves on,
// so the same refresh sent again is taken.
TEST(KeyCore, RefreshOfAForeignSessionFittingTheKeysMasks) {
  Key k;
  keysim::Session foreign;
  for (int i = 0; i < 16; ++i) foreign.rdm[i] = static_cast<std::uint8_t>(0x3C + 17 * i);
  const auto refresh = keyframes::request_frame(foreign, 0, 0x11, 0, {0x10}, false);
  ASSERT_GE(refresh_until_it_fits_by_chance(k, refresh), 0);
  const auto refused_under = k.session();
  EXPECT_EQ(status_of(k.process(refresh.data(), refresh.size())), keysim::sw::kBadP1);
  EXPECT_NE(k.session().rdm, refused_under.rdm);
  for (int again = 0; again < 3; ++again)
    EXPECT_EQ(status_of(k.process(refresh.data(), refresh.size())), 0x9000) << again;
}

TEST(KeyButton, PressWhileNotWaitingIsDropped) {
  keysim::KeyConfig cfg;
  cfg.confirm = keysim::Confirm::kManual;
  cfg.confirm_timeout_ms = 50;
  Key k(cfg);
  EXPECT_FALSE(k.press(true));
  EXPECT_EQ(k.wait_button("sign"), keysim::Button::kTimeout);  // the early press is gone
}

TEST(KeyButton, ManualPressAndTimeOut) {
  keysim::KeyConfig cfg;
  cfg.confirm = keysim::Confirm::kManual;
  cfg.confirm_timeout_ms = 3000;
  std::vector<std::string> log;
  std::mutex log_mutex;
  cfg.log = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(log_mutex);
    log.push_back(l);
  };
  Key k(cfg);
  std::thread presser([&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(log_mutex);
        if (!log.empty()) break;
      }
      std::this_thread::yield();
    }
    EXPECT_TRUE(k.press(false));
  });
  EXPECT_EQ(k.wait_button("change PIN"), keysim::Button::kCancel);
  presser.join();
  k.config().confirm_timeout_ms = 1;
  EXPECT_EQ(k.wait_button("sign"), keysim::Button::kTimeout);
  k.config().confirm = keysim::Confirm::kOk;
  EXPECT_EQ(k.wait_button("sign"), keysim::Button::kOk);
}

TEST(KeyState, ImageRoundTripAndBadImagesRefused) {
  Key k;
  auto image = k.save_state();
  EXPECT_TRUE(k.load_state(image));
  EXPECT_FALSE(k.load_state({}));
  auto cut = image;
  cut.pop_back();
  EXPECT_FALSE(k.load_state(cut));
  image.push_back(0);
  EXPECT_FALSE(k.load_state(image));
}

}  // namespace
