// PIN commands, format, logout, restart, device information and the version texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QXBankDriver.h"
#include "open_fixture.h"
#include "test_dev_script.h"
#include "tk_dev_internal.h"

namespace {

using zktest::kPin;
using zktest::Script;

// Six characters is the shortest length the driver lets through, so this PIN reaches the key and
// costs a try there.
const char* const kWrong = "000000";

class PinTest : public zktest::OpenKeyTest {
 protected:
  // The key's log lines are collected in the test, where button_waits() counts the ones that
  // announce a wait for the button.
  void configure(keysim::KeyConfig& c) override {
    c.log = [this](const std::string& l) { log.push_back(l); };
  }
  int button_waits() const {
    int n = 0;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test, and
    // its result adds 0 or 1.
    for (const auto& l : log) n += l.rfind("wait for button", 0) == 0;
    return n;
  }
  // Reads the state from the key anew on each call. A function that returns a value cannot use
  // ASSERT, so a failed read is recorded and the test goes on.
  TK_DEV_INFO info() {
    TK_DEV_INFO i{};
    EXPECT_EQ(TKDR_GET_DEV_INFO(h, &i), 0x9000);
    return i;
  }
  std::vector<std::string> log;
};

TEST_F(PinTest, PinLengthsAreCheckedBeforeAnythingIsSent) {
  // A PIN must have 6 to 16 characters: 5 and 17 are just outside. A change checks the old and the
  // new PIN alike, and a null PIN counts as a bad length.
  std::size_t sent = frames_sent();
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, "12345"), -2);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, "12345678901234567"), -2);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, nullptr), -2);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(nullptr, 0, "12345"), -2);  // before the handle test
  EXPECT_EQ(TKDR_USER_PIN_REG(h, 0, "12345"), -2);
  EXPECT_EQ(TKDR_USER_PIN_EDIT(h, 0, kPin, "12345678901234567"), -2);
  EXPECT_EQ(TKDR_USER_PIN_EDIT(h, 0, "12345", "123456"), -2);
  EXPECT_EQ(TKDR_USER_PIN_EDIT(h, 0, kPin, nullptr), -2);
  EXPECT_EQ(frames_sent(), sent);
  // 6 and 16 characters go to the key (wrong there, so the tries count down).
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, "123456"), 0x6AB5);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, "1234567890123456"), 0x6AB4);
  EXPECT_EQ(frames_sent(), sent + 4);  // refresh and command each
}

TEST_F(PinTest, WrongPinCountsDownToLocked) {
  // The key starts with 6 tries. A wrong PIN answers 0x6AB0 plus the tries left, 5 down to 1, and
  // the sixth gives 0x6AC7. From then on the right PIN is refused as well, for verification and
  // for change.
  const long expect[] = {0x6AB5, 0x6AB4, 0x6AB3, 0x6AB2, 0x6AB1, 0x6AC7};
  for (long e : expect) EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kWrong), e);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), 0x6AC7);
  EXPECT_EQ(TKDR_USER_PIN_EDIT(h, 0, kPin, "87654321"), 0x6AC7);
  EXPECT_EQ(info().pin_tries, 0);
}

TEST_F(PinTest, GoodPinResetsTheTries) {
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kWrong), 0x6AB5);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kWrong), 0x6AB4);
  // Two wrong PINs take 6 tries to 4. The good PIN puts the count back to 6, not up by one.
  EXPECT_EQ(info().pin_tries, 4);
  EXPECT_EQ(TK_USER_PIN_VERIFY(h, 0, kPin), 0x9000);
  TK_DEV_INFO i = info();
  EXPECT_EQ(i.pin_tries, 6);
  EXPECT_EQ(i.flag_bit0, 1);  // the key's PIN-verified state
  // With 4 tries left a verification goes through without the button.
  EXPECT_EQ(button_waits(), 0);
}

TEST_F(PinTest, VerificationWithTwoTriesLeftWaitsForTheButton) {
  // The four tries start with 6, 5, 4 and 3 left, so none of them waits for the button. They leave
  // 2, where the waiting begins.
  for (int i = 0; i < 4; ++i) TKDR_USER_PIN_VERIFY(h, 0, kWrong);
  ASSERT_EQ(info().pin_tries, 2);
  ASSERT_EQ(button_waits(), 0);
  struct Case {
    keysim::Confirm confirm;
    long expect;
  };
  for (Case c : {Case{keysim::Confirm::kCancel, 0x6AD0}, Case{keysim::Confirm::kTimeout, 0x6AD8}}) {
    // The answer to the wait is changed on the live key, so one test can go through a cancelled
    // press, a timeout and a confirmed one.
    key().config().confirm = c.confirm;
    int waits = button_waits();
    EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), c.expect);
    EXPECT_EQ(button_waits(), waits + 1);
    // A refused or missed press ends the command before the PIN is judged, so it costs no try.
    EXPECT_EQ(info().pin_tries, 2);  // nothing counted
  }
  key().config().confirm = keysim::Confirm::kOk;
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kWrong), 0x6AB1);  // pressed, then checked
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), 0x9000);
  // The waits are one cancelled, one timed out, one for the wrong PIN with 2 tries left and one
  // for the good PIN with 1 left.
  EXPECT_EQ(button_waits(), 4);
}

// A change waits for the button even with the full number of tries, unlike a verification. The
// three waits are the cancelled change, the one with a wrong old PIN and the one that succeeds.
// The verification between them adds none.
TEST_F(PinTest, ChangeWaitsForTheButtonAndClearsTheInitialPinFlag) {
  EXPECT_EQ(info().init_pin, 1);
  key().config().confirm = keysim::Confirm::kCancel;
  EXPECT_EQ(TKDR_USER_PIN_EDIT(h, 0, kPin, "87654321"), 0x6AD0);
  key().config().confirm = keysim::Confirm::kOk;
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), 0x9000);  // unchanged
  EXPECT_EQ(TKDR_USER_PIN_EDIT(h, 0, kWrong, "87654321"), 0x6AB5);
  EXPECT_EQ(TKDR_USER_PIN_EDIT(h, 0, kPin, "87654321"), 0x9000);
  EXPECT_EQ(button_waits(), 3);
  EXPECT_EQ(info().init_pin, 0);
  // The change with a wrong old PIN left 5 tries. That the replaced PIN now answers 5 left, not 4,
  // shows that the successful change restored the count to 6.
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), 0x6AB5);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, "87654321"), 0x9000);
}

TEST_F(PinTest, PresenceAndRegistration) {
  // This call returns 1 or 0 for presence, so a failure has to come back as another value. The
  // answer is one byte: an empty one gives -8, and two bytes fail in the exchange with -1.
  EXPECT_EQ(TKDR_USER_PIN_EXIST(h, 0), 1);
  EXPECT_EQ(TKDR_USER_PIN_EXIST(h, 1), 0);
  Script().then({}).queue();
  EXPECT_EQ(TKDR_USER_PIN_EXIST(h, 0), -8);
  Script().then({1, 1}).queue();
  EXPECT_EQ(TKDR_USER_PIN_EXIST(h, 0), -1);  // longer than wanted
  // Registration needs a verified PIN.
  EXPECT_EQ(TKDR_USER_PIN_REG(h, 0, "11223344"), 0x6982);
  ASSERT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), 0x9000);
  // A PIN is already present here, so registration replaces it, and the next verification uses the
  // new one.
  EXPECT_EQ(TKDR_USER_PIN_REG(h, 0, "11223344"), 0x9000);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, "11223344"), 0x9000);
}

TEST_F(PinTest, FormatRestoresTheDefaultPinAndErasesTheKey) {
  // The state that the format has to undo is built first: a changed PIN, a certificate, bytes in
  // the name area, a key pair and one lost try. Without it the checks below would pass on an
  // untouched key.
  ASSERT_EQ(TKDR_USER_PIN_EDIT(h, 0, kPin, "87654321"), 0x9000);
  // The first two bytes form a DER sequence header: 0x62 is 98, which with the header's own 2
  // bytes makes the 100 bytes of the array.
  const unsigned char cert[100] = {0x30, 0x62};
  ASSERT_EQ(TKDR_CERT_WRITE(h, 0, 1, 1, cert, sizeof cert), 0x9000);
  const unsigned char names[4] = {1, 2, 3, 4};
  ASSERT_EQ(TKDR_WRITE_CAP_NAME(h, 0, 10, 4, names), 0x9000);
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(h, 0, 0, 1, 1024, 0), 0x9000);
  ASSERT_EQ(TKDR_KEY_PAIR_EXIST(h, 0, 0, 1, 0), 1);
  // Takes the count to 5, so that the 6 read after the format proves a reset.
  TKDR_USER_PIN_VERIFY(h, 0, kWrong);

  EXPECT_EQ(TKDR_DEV_FORMAT(h), 0x9000);
  // The key wants authentication again.
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), 0x6982);
  EXPECT_EQ(TKDR_DEV_FORMAT(h), 0x6982);
  // External authentication alone is enough to make the key accept the PIN commands again. The key
  // does not have to be closed and reopened.
  ASSERT_EQ(TKDR_APP_EAUTH(h, 0), 0x9000);
  TK_DEV_INFO i = info();
  EXPECT_EQ(i.init_pin, 1);
  EXPECT_EQ(i.pin_tries, 6);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), 0x9000);
  EXPECT_EQ(TKDR_CERT_EXIST(h, 0, 1, 1), 0);
  EXPECT_EQ(TKDR_KEY_PAIR_EXIST(h, 0, 0, 1, 0), 0);
  unsigned char area[16];
  // Reads offsets 8 to 23, which takes in the four bytes written at 10 to 13 and their neighbours.
  // Erased bytes read as 0xFF, not 0.
  ASSERT_EQ(TKDR_READ_CAP_NAME(h, 0, 8, 16, area), 0x9000);
  for (unsigned char b : area) EXPECT_EQ(b, 0xFF);
}

TEST_F(PinTest, LogoutEndsTheVerifiedStateAndTheAuthentication) {
  ASSERT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), 0x9000);
  EXPECT_EQ(TKDR_LOGOUT(h), 0x9000);
  // Device information can still be read after a logout, which is how both state flags can be seen
  // to drop.
  TK_DEV_INFO i = info();
  EXPECT_EQ(i.flag_bit0, 0);
  EXPECT_EQ(i.flag_bit7, 0);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), 0x6982);
  ASSERT_EQ(TKDR_APP_EAUTH(h, 0), 0x9000);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), 0x9000);
}

// A restart ignores a wrong mark but still reports a bad status word. Logout and format fail with
// -3 on the same mark fault.
TEST_F(PinTest, GuardedCommandsCheckTheMarkExceptRestart) {
  keysim::Faults f;
  f.bad_mark_echo = true;
  f.only_ins = 0xF8;
  key().set_faults(f);
  EXPECT_EQ(TK_REBOOT(h), 0x9000);
  f.status_word = 0x6A86;
  key().set_faults(f);
  EXPECT_EQ(TK_REBOOT(h), 0x6A86);
  // The status word would be reported ahead of the mark, so it is removed before the mark alone is
  // tested on logout.
  f.status_word.reset();
  f.only_ins = 0x1F;
  key().set_faults(f);
  EXPECT_EQ(TKDR_LOGOUT(h), -3);
  f.only_ins = 0x06;
  key().set_faults(f);
  EXPECT_EQ(TKDR_DEV_FORMAT(h), -3);
  // A restart ends the authentication too.
  ASSERT_EQ(TKDR_APP_EAUTH(h, 0), 0x9000);
  EXPECT_EQ(TK_REBOOT(h), 0x9000);
  EXPECT_EQ(TKDR_DEV_FORMAT(h), 0x6982);
}

TEST_F(PinTest, DeviceInformationFromTheKey) {
  TK_DEV_INFO i = info();
  EXPECT_STREQ(i.model, "ZKM350C");
  EXPECT_STREQ(i.dev_name, "UKey");
  EXPECT_STREQ(i.fw_version, "1.3.0");
  EXPECT_STREQ(i.serial, "KS00000000000001");
  EXPECT_EQ(i.pin_tries, 6);
  EXPECT_EQ(i.init_pin, 1);
  EXPECT_EQ(i.flag_bit7, 1);  // authenticated by the open
  EXPECT_EQ(i.value1, 4096);
  EXPECT_EQ(i.item_count, 4);
  TK_DRI_VER v{};
  ASSERT_EQ(TKDR_GET_DRI_VER(&v), 0x9000);
  // The driver version in the record is the same text that TKDR_GET_DRI_VER gives. It does not
  // come from the key.
  EXPECT_STREQ(i.drv_version, v.text);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&i);
  // The bytes from offset 681 to the end of the record must come back as zero.
  for (std::size_t k = 681; k < sizeof i; ++k) ASSERT_EQ(raw[k], 0) << k;
  EXPECT_EQ(TKDR_GET_DEV_INFO(h, nullptr), -2);
  EXPECT_EQ(aid_Judge_FW_Version(h), 0);
}

// A 256-byte answer with chosen bytes.
std::vector<std::uint8_t> answer_with(std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
  // Bytes that are not listed stay 0, which also ends a text field that is shorter than its place.
  std::vector<std::uint8_t> R(256, 0);
  for (auto [at, v] : bytes) R[static_cast<std::size_t>(at)] = v;
  return R;
}

TEST_F(PinTest, DeviceInformationOfTheWrongLengthLeavesTheRecordAlone) {
  TK_DEV_INFO i;
  // The 0xAB fill shows whether a failed call wrote into the caller's record. An answer one byte
  // short of 256 gives -8, and one byte more already fails in the exchange.
  std::memset(&i, 0xAB, sizeof i);
  Script().then(std::vector<std::uint8_t>(255, 0x31)).queue();
  EXPECT_EQ(TKDR_GET_DEV_INFO(h, &i), -8);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&i);
  for (std::size_t k = 0; k < sizeof i; ++k) ASSERT_EQ(raw[k], 0xAB) << k;
  Script().then(std::vector<std::uint8_t>(257, 0x31)).queue();
  EXPECT_EQ(TKDR_GET_DEV_INFO(h, &i), -1);  // longer than wanted: the exchange fails
  Script().then(answer_with({}), 0x6A86).queue();
  EXPECT_EQ(TKDR_GET_DEV_INFO(h, &i), 0x6A86);
  EXPECT_EQ(raw[0], 0xAB);
}

TEST_F(PinTest, DeviceInformationFields) {
  // The two values are read high byte first: 0x12, 0x34 gives 0x1234 and 0xFF, 0x01 gives 0xFF01,
  // which must not turn negative. 0xA1 has bits 7, 5 and 0 set. The item count of 200 is more than
  // the record takes and is cut to 10.
  std::vector<std::uint8_t> R = answer_with(
      {{143, 0x12}, {144, 0x34}, {145, 0xFF}, {146, 0x01}, {58, 3}, {50, 0xA1}, {147, 200}});
  for (int k = 0; k < 108; ++k)
    R[148 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k + 1);
  // Several texts fill their place to the last byte and have no terminator in the answer: the
  // maker runs up to the name at 20, and the serial, 16 bytes from 127, ends right before the
  // value at 143. The record must add the terminators itself, or a text would run on into the next
  // field.
  std::memcpy(&R[0], "MAKER_TEXT_20_BYTES_", 20);
  std::memcpy(&R[20], "NAME", 4);
  std::memcpy(&R[40], "1.2.3456", 8);
  std::memcpy(&R[67], "ZKM350E", 7);
  std::memcpy(&R[87], "TEXT_ONE_OF_20_BYTES", 20);
  std::memcpy(&R[107], "text_two_of_20_bytes", 20);
  std::memcpy(&R[127], "SN0123456789ABCD", 16);
  Script().then(R).queue();
  TK_DEV_INFO i;
  // A field the driver failed to write would show 0xEE.
  std::memset(&i, 0xEE, sizeof i);
  ASSERT_EQ(TKDR_GET_DEV_INFO(h, &i), 0x9000);
  EXPECT_EQ(std::string(i.maker), "MAKER_TEXT_20_BYTES_");
  EXPECT_STREQ(i.dev_name, "NAME");
  EXPECT_STREQ(i.fw_version, "1.2.3456");
  EXPECT_STREQ(i.model, "ZKM350E");
  EXPECT_STREQ(i.text1, "TEXT_ONE_OF_20_BYTES");
  EXPECT_STREQ(i.text2, "text_two_of_20_bytes");
  EXPECT_EQ(std::string(i.serial), "SN0123456789ABCD");
  EXPECT_EQ(i.value1, 0x1234);
  EXPECT_EQ(i.value2, 0xFF01);
  EXPECT_EQ(i.pin_tries, 3);
  EXPECT_EQ(i.item_count, 10);
  // Ten items fill twenty entries, two to an item. The answer holds bytes beyond them, which must
  // not be copied.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(i.items[k], k + 1);
  for (int k = 20; k < 256; ++k) ASSERT_EQ(i.items[k], 0) << k;
  EXPECT_EQ(i.flag_bit0, 1);
  EXPECT_EQ(i.flag_bit7, 1);
  EXPECT_EQ(i.init_pin, 1);

  // The same record is used again, so anything left from the first answer would show. 0x20 has
  // only bit 5 set: init_pin stays 1 while the flags for bits 0 and 7 fall to 0. With a count of
  // 0, the 9 at offset 148 must be ignored.
  Script().then(answer_with({{50, 0x20}, {147, 0}, {148, 9}})).queue();
  ASSERT_EQ(TKDR_GET_DEV_INFO(h, &i), 0x9000);
  EXPECT_EQ(i.flag_bit0, 0);
  EXPECT_EQ(i.flag_bit7, 0);
  EXPECT_EQ(i.init_pin, 1);
  EXPECT_EQ(i.item_count, 0);
  EXPECT_EQ(i.items[0], 0);
  EXPECT_EQ(i.maker[0], 0);  // zeroed before filling

  // One more than the limit, to pin the cut at exactly 10.
  Script().then(answer_with({{147, 11}})).queue();
  ASSERT_EQ(TKDR_GET_DEV_INFO(h, &i), 0x9000);
  EXPECT_EQ(i.item_count, 10);
}

TEST_F(PinTest, FirmwareVersionsCompareAsNumbers) {
  struct Case {
    // The limit is 1.2.2: from there on the result is 0, below it 1. As text, "1.2.10" would sort
    // before "1.2.2", but 10 is greater than 2. Missing parts count as 0, so "1.2" is 1.2.0 and
    // too old, while "1.3" passes.
    const char* fw;
    long expect;
  } cases[] = {{"1.2.10", 0}, {"1.2.2", 0},  {"1.3", 0}, {"2", 0},
               {"1.2.1", 1},  {"1.1.99", 1}, {"1.2", 1}, {"", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fw);
    std::vector<std::uint8_t> R(256, 0);
    std::memcpy(&R[40], c.fw, std::strlen(c.fw));
    Script().then(R).queue();
    EXPECT_EQ(aid_Judge_FW_Version(h), c.expect);
  }
  // A version that cannot be read is treated like one that is too old, and so is a null handle.
  Script().then(std::vector<std::uint8_t>(256, 0), 0x6A86).queue();
  EXPECT_EQ(aid_Judge_FW_Version(h), 1);  // unreadable
  EXPECT_EQ(aid_Judge_FW_Version(nullptr), 1);
  EXPECT_EQ(zkdrv::compare_versions("1.2", "1.2.0"), 0);
  EXPECT_GT(zkdrv::compare_versions("1.10", "1.9"), 0);
}

// The key in manual mode: the driver call blocks until the button is pressed.
class ManualButtonTest : public zktest::OpenKeyTest {
 protected:
  void configure(keysim::KeyConfig& c) override {
    c.confirm = keysim::Confirm::kManual;
    c.confirm_timeout_ms = 5000;
    c.log = [this](const std::string& l) {
      if (l.rfind("wait for button", 0) == 0) waiting = true;
    };
  }
  // Atomic because it is set while the test thread is spinning on it.
  std::atomic<bool> waiting{false};
};

TEST_F(ManualButtonTest, PinChangeBlocksUntilTheButtonIsPressed) {
  // The cancelled round has to come first: it leaves the PIN as it was, so the second round can
  // give kPin as the old PIN again.
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok);
    // Cleared before the call starts, or the wait of the previous round would be taken for the new
    // one and the button pressed too early.
    waiting = false;
    // The async policy forces a separate thread. A deferred call would not start before get(), and
    // the loop below would spin forever.
    auto change = std::async(std::launch::async,
                             [this] { return TKDR_USER_PIN_EDIT(h, 0, kPin, "24682468"); });
    while (!waiting) std::this_thread::yield();
    // Still blocked after 50 ms, well inside the key's 5000 ms timeout, so what ends the call is
    // the press.
    EXPECT_EQ(change.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    key().press(ok);
    EXPECT_EQ(change.get(), ok ? 0x9000 : 0x6AD0);
  }
  key().config().confirm = keysim::Confirm::kOk;
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, "24682468"), 0x9000);
}

TEST(DriverVersion, TextCarriesTheBuildTimeInTheCompilersForm) {
  TK_DRI_VER v;
  // Filled with 0x55 so that the loop below can tell a zeroed tail from one that was left alone.
  std::memset(&v, 0x55, sizeof v);
  EXPECT_EQ(TKDR_GET_DRI_VER(&v), 0x9000);
  EXPECT_TRUE(std::regex_match(
      v.text, std::regex("ZKM350 API 1\\.1\\.2 [0-2][0-9]:[0-5][0-9]:[0-5][0-9] "
                         "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4}")))
      << v.text;
  std::size_t n = std::strlen(v.text);
  for (std::size_t k = n; k < sizeof v.text; ++k) ASSERT_EQ(v.text[k], 0);
  EXPECT_EQ(TKDR_GET_DRI_VER(nullptr), -2);
}

}  // namespace
