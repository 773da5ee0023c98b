// The software key's device commands as a strict key: bad frames refused with its own
// status words, the PIN check, and its state image.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channel.h"
#include "key.h"
#include "key_frames.h"
#include "key_profile.h"
#include "status.h"

namespace {

using keyframes::Answer;
using keysim::Key;
namespace sw = keysim::sw;

// Request frame under the key's current session.
std::vector<std::uint8_t> frame(const Key& k, std::uint8_t ins, std::uint8_t p1,
                                const std::vector<std::uint8_t>& data, bool with_mac = false) {
  return keyframes::request_frame(k, with_mac ? 0x84 : 0x00, ins, p1, data, with_mac);
}

Answer run(Key& k, std::uint8_t ins, std::uint8_t p1, const std::vector<std::uint8_t>& data,
           bool with_mac = false) {
  auto f = frame(k, ins, p1, data, with_mac);
  return keyframes::answer_of(k.process(f.data(), f.size()));
}

void refresh(Key& k) {
  ASSERT_EQ(run(k, 0x11, 0, {0x10}).sw, sw::kOk);
}

// External authentication as the driver does it.
std::uint16_t authenticate(Key& k) {
  refresh(k);
  std::vector<std::uint8_t> pt = {'D', 'A', 'T'};
  pt.insert(pt.end(), k.session().rdm.begin(), k.session().rdm.end());
  pt.push_back(0x80);
  pt.resize(32, 0);
  auto ct = keysim::chan::des3(k.session(), keysim::chan::kKeyEAuth, true, false, pt.data(), 32);
  return run(k, 0x22, 0x12, ct).sw;
}

std::vector<std::uint8_t> pin_data(const Key& k, const char* pin, std::uint8_t index = 0) {
  std::vector<std::uint8_t> data = keyframes::pin_block(k, pin);
  data.insert(data.begin(), index);
  return data;
}

std::vector<std::uint8_t> guard(zk::profile::Guard g) {
  const std::uint8_t* t = zk::profile::guard_text(g);
  return {t, t + zk::profile::kGuardLen};
}

TEST(KeyDevice, AuthenticationIsCheckedAndRequiredForChanges) {
  Key k;
  refresh(k);
  EXPECT_EQ(run(k, 0x6E, 0, std::vector<std::uint8_t>(20, 'n')).sw, sw::kSecurity);
  EXPECT_EQ(run(k, 0x06, 0, guard(zk::profile::Guard::kFormat)).sw, sw::kSecurity);
  // A cryptogram under the wrong key, or of the wrong size.
  std::vector<std::uint8_t> junk(32, 0x5A);
  EXPECT_EQ(run(k, 0x22, 0x12, junk).sw, sw::kSecurity);
  EXPECT_EQ(run(k, 0x22, 0x12, std::vector<std::uint8_t>(16, 0)).sw, sw::kWrongLength);
  EXPECT_EQ(run(k, 0x22, 0x11, junk).sw, sw::kBadP1);
  EXPECT_FALSE(k.dev.authenticated);
  EXPECT_EQ(authenticate(k), sw::kOk);
  EXPECT_TRUE(k.dev.authenticated);
  refresh(k);
  EXPECT_EQ(run(k, 0x6E, 0, std::vector<std::uint8_t>(20, 'n')).sw, sw::kOk);
  // A failed attempt ends the authentication.
  refresh(k);
  EXPECT_EQ(run(k, 0x22, 0x12, junk).sw, sw::kSecurity);
  EXPECT_FALSE(k.dev.authenticated);
}

TEST(KeyDevice, InternalAuthenticationAnswersTheSessionChallengeOnly) {
  Key k;
  refresh(k);
  std::vector<std::uint8_t> rdm(k.session().rdm.begin(), k.session().rdm.end());
  Answer a = run(k, 0x21, 0x13, rdm);
  ASSERT_EQ(a.sw, sw::kOk);
  auto pt = keysim::chan::des3(k.session(), keysim::chan::kKeyIAuth, false, false, a.payload.data(),
                               a.payload.size());
  EXPECT_EQ(pt, rdm);
  rdm[0] ^= 1;
  EXPECT_EQ(run(k, 0x21, 0x13, rdm).sw, sw::kBadData);
  EXPECT_EQ(run(k, 0x21, 0x13, {1, 2}).sw, sw::kWrongLength);
}

TEST(KeyDevice, PinFramesAreChecked) {
  Key k;
  ASSERT_EQ(authenticate(k), sw::kOk);
  refresh(k);
  auto bad_block = pin_data(k, ZK_DEFAULT_USER_PIN);
  bad_block[50] ^= 1;
  EXPECT_EQ(run(k, 0x05, 0, bad_block, true).sw, sw::kBadData);
  EXPECT_EQ(run(k, 0x05, 0, pin_data(k, ZK_DEFAULT_USER_PIN, 1), true).sw, sw::kNotFound);
  EXPECT_EQ(run(k, 0x05, 0, {0, 1, 2}, true).sw, sw::kWrongLength);
  // A plain block sent as a change carries the wrong filler.
  EXPECT_EQ(run(k, 0x04, 0, pin_data(k, ZK_DEFAULT_USER_PIN), true).sw, sw::kBadData);
  EXPECT_EQ(k.dev.tries, keysim::kPinTries);
  EXPECT_EQ(run(k, 0x05, 0, pin_data(k, ZK_DEFAULT_USER_PIN), true).sw, sw::kOk);
}

TEST(KeyDevice, GuardTextsAndLengthsAreChecked) {
  Key k;
  ASSERT_EQ(authenticate(k), sw::kOk);
  refresh(k);
  EXPECT_EQ(run(k, 0x06, 0, guard(zk::profile::Guard::kLogout)).sw, sw::kBadData);
  EXPECT_EQ(run(k, 0x1F, 0, guard(zk::profile::Guard::kReboot)).sw, sw::kBadData);
  EXPECT_EQ(run(k, 0xF8, 0, {1, 2, 3}).sw, sw::kWrongLength);
  EXPECT_EQ(run(k, 0x07, 0, {1}).sw, sw::kWrongLength);
  EXPECT_EQ(run(k, 0x18, 0, {0, 0, 0, 0, 4, 1, 2}).sw, sw::kWrongLength);  // 2 of 4 bytes
  EXPECT_EQ(run(k, 0x67, 0, {5, 0, 'a'}).sw, sw::kWrongLength);
  EXPECT_TRUE(k.dev.authenticated);  // nothing of the above happened
}

TEST(KeyDevice, CertificatePartsAreCheckedInOrder) {
  Key k;
  ASSERT_EQ(authenticate(k), sw::kOk);
  auto be = [](unsigned v) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v >> 8),
                                     static_cast<std::uint8_t>(v)};
  };
  // A one-shot write of a certificate above the threshold asks for parts.
  auto start = [&](unsigned total) {
    refresh(k);
    std::vector<std::uint8_t> d = {0, 0, 0};
    for (auto b : be(total)) d.push_back(b);
    d.resize(5 + total, 0x33);
    EXPECT_EQ(run(k, 0x6C, 0, d, true).sw, 0x6AAA);
  };
  // Parts come under the session of the answer before them, with no refresh.
  auto part = [&](unsigned off, unsigned len, unsigned total) {
    std::vector<std::uint8_t> d = {0, 0, 0};
    for (unsigned v : {off, len, total})
      for (auto b : be(v)) d.push_back(b);
    d.resize(9 + len, 0x33);
    return run(k, 0x6C, 1, d, true).sw;
  };
  refresh(k);
  EXPECT_EQ(part(0, 400, 1000), sw::kConditions);  // no transfer asked for parts
  start(1000);
  EXPECT_EQ(part(400, 400, 1000), sw::kBadData);  // no start
  start(1000);
  EXPECT_EQ(part(0, 400, 1000), sw::kOk);
  EXPECT_EQ(part(500, 400, 1000), sw::kBadData);     // a gap
  EXPECT_EQ(part(400, 400, 1000), sw::kConditions);  // the transfer was dropped
  start(1000);
  EXPECT_EQ(part(0, 401, 1000), sw::kBadData);  // parts are at most 400 bytes
  start(1000);
  EXPECT_EQ(part(0, 300, 200), sw::kBadData);  // beyond the total
  start(1000);
  EXPECT_EQ(part(0, 400, 1000), sw::kOk);
  refresh(k);  // a refresh between parts ends the transfer
  EXPECT_EQ(part(400, 400, 1000), sw::kConditions);
  EXPECT_TRUE(k.dev.cert[0][0].empty());
  start(1000);
  EXPECT_EQ(part(0, 400, 1000), sw::kOk);
  EXPECT_EQ(part(400, 400, 1000), sw::kOk);
  EXPECT_EQ(part(800, 200, 1000), sw::kOk);
  EXPECT_EQ(k.dev.cert[0][0], std::vector<std::uint8_t>(1000, 0x33));

  // Part reads follow the one-shot read that asks for them, or a full part.
  auto start_read = [&] {
    refresh(k);
    EXPECT_EQ(run(k, 0x0E, 0, {0, 0, 0}).sw, 0x6AC0);
  };
  auto read = [&](unsigned off, unsigned wanted) {
    std::vector<std::uint8_t> d = {0, 0, 0};
    for (unsigned v : {off, wanted})
      for (auto b : be(v)) d.push_back(b);
    return run(k, 0x0E, 1, d);
  };
  start_read();
  EXPECT_EQ(read(1001, 400).sw, sw::kBadData);  // past the end
  start_read();
  EXPECT_EQ(read(0, 401).sw, sw::kWrongLength);
  start_read();
  EXPECT_EQ(run(k, 0x0E, 2, {0, 0, 0}).sw, sw::kBadP1);
  start_read();
  Answer end = read(1000, 400);
  EXPECT_EQ(end.sw, sw::kOk);
  EXPECT_TRUE(end.payload.empty());
  start_read();
  EXPECT_EQ(read(0, 400).sw, sw::kOk);
  EXPECT_EQ(read(400, 400).sw, sw::kOk);
  refresh(k);
  EXPECT_EQ(read(800, 400).sw, sw::kConditions);
}

TEST(KeyDevice, PinCheckSharedWithThePrivateKeyOperations) {
  keysim::DeviceState d;
  auto good = keysim::chan::pin_digest(ZK_DEFAULT_USER_PIN);
  auto bad = keysim::chan::pin_digest("00000000");
  EXPECT_EQ(d.verify_pin_digest(bad), 0x6AB5);
  EXPECT_EQ(d.verify_pin_digest(bad), 0x6AB4);
  EXPECT_EQ(d.verify_pin_digest(good), 0x9000);
  EXPECT_EQ(d.tries, 6);
  for (int i = 0; i < 5; ++i) d.verify_pin_digest(bad);
  EXPECT_EQ(d.verify_pin_digest(bad), 0x6AC7);
  EXPECT_EQ(d.verify_pin_digest(good), 0x6AC7);
  d.set_initial_pin("11112222");
  EXPECT_EQ(d.verify_pin_digest(keysim::chan::pin_digest("11112222")), 0x9000);
}

TEST(KeyDevice, StateImageKeepsThePersistentStateOnly) {
  Key k;
  k.dev.set_initial_pin("55556666");
  k.dev.initial_pin = false;
  k.dev.tries = 4;
  k.dev.cert[1][0] = {1, 2, 3};
  k.dev.cap_area[4095] = 0x12;
  k.dev.name[0] = 'Z';
  k.dev.web[255] = 'w';
  k.dev.language = 1;
  k.dev.authenticated = true;
  k.dev.pin_verified = true;
  Key other;
  ASSERT_TRUE(other.load_state(k.save_state()));
  EXPECT_EQ(other.dev.pin, k.dev.pin);
  EXPECT_EQ(other.dev.tries, 4);
  EXPECT_FALSE(other.dev.initial_pin);
  EXPECT_EQ(other.dev.cert[1][0], k.dev.cert[1][0]);
  EXPECT_EQ(other.dev.cap_area, k.dev.cap_area);
  EXPECT_EQ(other.dev.name, k.dev.name);
  EXPECT_EQ(other.dev.web, k.dev.web);
  EXPECT_EQ(other.dev.language, 1);
  EXPECT_FALSE(other.dev.authenticated);
  EXPECT_FALSE(other.dev.pin_verified);

  // Tries above six are no state of this key.
  keysim::Writer w;
  keysim::DeviceState d;
  d.tries = 7;
  d.save(w);
  keysim::Reader r(w.out().data(), w.out().size());
  keysim::DeviceState back;
  EXPECT_FALSE(back.load(r));
}

}  // namespace
