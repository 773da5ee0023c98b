// Device name and serial numbers, display and keypad, web address and the container-name
// area through the driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QXBankDriver.h"
#include "open_fixture.h"
#include "test_dev_script.h"

namespace {

using zktest::Script;

using IdentityTest = zktest::OpenKeyTest;

// Data bytes of the last command frame (they travel in clear).
std::vector<std::uint8_t> last_data(std::size_t n) {
  // Data starts behind the 6 header bytes. The frame must hold at least n data bytes, because
  // nothing is checked here.
  const auto& f = zk::inproc::record().sent.back();
  return {f.begin() + 6, f.begin() + 6 + static_cast<long>(n)};
}

TEST_F(IdentityTest, StorageAreaLimits) {
  std::vector<unsigned char> buf(4100, 0);
  std::size_t sent = frames_sent();
  EXPECT_EQ(TKDR_READ_CAP_NAME(h, 0, 0, 0, buf.data()), -2);
  // One read takes 1 to 4000 bytes while one write takes up to 4096, so the two limits must not be
  // merged.
  EXPECT_EQ(TKDR_READ_CAP_NAME(h, 0, 0, 4001, buf.data()), -2);
  EXPECT_EQ(TKDR_READ_CAP_NAME(h, 0, 0, 10, nullptr), -2);
  EXPECT_EQ(TKDR_WRITE_CAP_NAME(h, 0, 0, 4097, buf.data()), -2);
  EXPECT_EQ(TKDR_WRITE_CAP_NAME(h, 0, 0, 0, buf.data()), -2);
  EXPECT_EQ(TKDR_WRITE_CAP_NAME(h, 0, 0, 10, nullptr), -2);
  EXPECT_EQ(TKDR_READ_CAP_NAME(h, 0, 65536 + 10, 10, buf.data()), -2);  // would wrap to 10
  EXPECT_EQ(TKDR_WRITE_CAP_NAME(h, 0, -1, 10, buf.data()), -2);
  EXPECT_EQ(frames_sent(), sent);

  std::vector<unsigned char> area(4096);
  // The pattern repeats after 256 bytes. Since 4000 is no multiple of 256, a second read that
  // wrongly started at 0 would not match.
  for (std::size_t i = 0; i < area.size(); ++i) area[i] = static_cast<unsigned char>(i * 7 + 3);
  ASSERT_EQ(TKDR_WRITE_CAP_NAME(h, 0, 0, 4096, area.data()), 0x9000);
  ASSERT_EQ(TKDR_READ_CAP_NAME(h, 0, 0, 4000, buf.data()), 0x9000);
  EXPECT_EQ(0, std::memcmp(buf.data(), area.data(), 4000));
  // The area fits into one write but needs two reads, 4000 + 96 bytes.
  ASSERT_EQ(TKDR_READ_CAP_NAME(h, 0, 4000, 96, buf.data()), 0x9000);
  EXPECT_EQ(0, std::memcmp(buf.data(), area.data() + 4000, 96));
  // The key's own bounds and its only application.
  EXPECT_EQ(TKDR_READ_CAP_NAME(h, 0, 4000, 97, buf.data()), 0x6A80);
  // 1 + 4096 passes the end by one byte. The driver's own limits allow it, so the answer is the
  // key's status and not -2.
  EXPECT_EQ(TKDR_WRITE_CAP_NAME(h, 0, 1, 4096, area.data()), 0x6A80);
  EXPECT_EQ(TKDR_READ_CAP_NAME(h, 1, 0, 4, buf.data()), 0x6A82);
}

TEST_F(IdentityTest, StorageAreaIsErasedToFFAndWritesNeedAuthentication) {
  unsigned char buf[8];
  ASSERT_EQ(TKDR_READ_CAP_NAME(h, 0, 300, 8, buf), 0x9000);
  for (unsigned char b : buf) EXPECT_EQ(b, 0xFF);
  ASSERT_EQ(TKDR_LOGOUT(h), 0x9000);
  EXPECT_EQ(TKDR_WRITE_CAP_NAME(h, 0, 300, 8, buf), 0x6982);
  // Logout blocks writing to the area but not reading it.
  EXPECT_EQ(TKDR_READ_CAP_NAME(h, 0, 300, 8, buf), 0x9000);
}

TEST_F(IdentityTest, StorageAreaShortAnswerLeavesItsBytesInTheBuffer) {
  unsigned char buf[2] = {0, 0};
  // One byte arrives where two were asked for. The call fails with -8 but has already copied the
  // byte, so callers cannot rely on an unchanged buffer after an error.
  Script().then({0x42}).queue();
  EXPECT_EQ(TKDR_READ_CAP_NAME(h, 0, 0, 2, buf), -8);
  EXPECT_EQ(buf[0], 0x42);
  // The same holds for -3: both bytes are in the buffer although the answer is rejected.
  Script().then({0x43, 0x44}, 0x9000, true).queue();
  EXPECT_EQ(TKDR_READ_CAP_NAME(h, 0, 0, 2, buf), -3);
  EXPECT_EQ(buf[1], 0x44);
}

// The third name is 2 + 6 * 3 = 20 bytes and fits whole. The fourth is 21 bytes, so a cut at 20
// would split the last character and the field ends at 18. The 4-byte character starts at 17 and
// is dropped entirely.
TEST_F(IdentityTest, DeviceNameFieldIsTwentyBytesCutAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::size_t sent;
  } cases[] = {
      {"\xE7\x81\xB5\xE9\x92\xA5", 6},    // 6 bytes of UTF-8
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", 20},  // 25 ASCII bytes
      {"ab\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD", 20},
      {"abc\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD", 18},
      {"abcdefghijklmnopq\xF0\x9F\x94\x91", 17},  // a 4-byte character across the cut
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(TKDR_SET_DEV_NAME(h, c.name), 0x9000);
    std::vector<std::uint8_t> field = last_data(20);
    // The unused rest of the field must be zero, so a shorter name leaves nothing of the previous
    // one.
    std::vector<std::uint8_t> expect(20, 0);
    std::memcpy(expect.data(), c.name, c.sent);
    EXPECT_EQ(field, expect);
    TK_DEV_INFO i{};
    ASSERT_EQ(TKDR_GET_DEV_INFO(h, &i), 0x9000);
    // Reading the name back shows that the key stored the shortened text, not just that the frame
    // was right.
    EXPECT_EQ(std::string(i.dev_name), std::string(c.name, c.sent));
  }
  EXPECT_EQ(TKDR_SET_DEV_NAME(h, nullptr), -2);
}

TEST_F(IdentityTest, SerialNumbers) {
  ASSERT_EQ(TKDR_SET_DEV_SN(h, "SN1234567890ABCDEFG"), 0x9000);
  // One byte more than the 16-character serial, and zeroed, so that the text comparison finds an
  // end.
  unsigned char sn[17] = {};
  ASSERT_EQ(TKDR_GET_DEV_SN(h, sn), 0x9000);
  // The serial set above has 19 characters, and the last three are cut off.
  EXPECT_STREQ(reinterpret_cast<char*>(sn), "SN1234567890ABCD");
  ASSERT_EQ(TKDR_SET_DEV_SN(h, "short"), 0x9000);
  // Clears the longer serial first, so that its characters cannot follow "short" in the
  // comparison.
  std::memset(sn, 0, sizeof sn);
  ASSERT_EQ(TKDR_GET_DEV_SN(h, sn), 0x9000);
  EXPECT_STREQ(reinterpret_cast<char*>(sn), "short");
  EXPECT_EQ(TKDR_SET_DEV_SN(h, nullptr), -2);
  EXPECT_EQ(TKDR_GET_DEV_SN(h, nullptr), -2);

  unsigned char chip[12] = {};
  ASSERT_EQ(TKDR_GET_CHIP_SN(h, chip), 0x9000);
  // The chip serial is 12 raw bytes without a terminator, hence the memory comparison.
  EXPECT_EQ(0, std::memcmp(chip, key().dev.chip_serial.data(), 12));
  EXPECT_EQ(TKDR_GET_CHIP_SN(h, nullptr), -2);
}

TEST_F(IdentityTest, ChipSerialIsCopiedWhateverTheStatusOnceTheMarkIsRight) {
  // The serial begins at byte 8 of the answer. With 10 bytes received, two of them reach the
  // caller and the other ten output bytes must be zero instead of keeping their 0x77.
  std::vector<std::uint8_t> shortans(10, 0);
  shortans[8] = 0xC8;
  shortans[9] = 0xC9;
  Script().then(shortans, 0x6A88).queue();
  unsigned char chip[12];
  std::memset(chip, 0x77, sizeof chip);
  EXPECT_EQ(TKDR_GET_CHIP_SN(h, chip), 0x6A88);
  EXPECT_EQ(chip[0], 0xC8);
  EXPECT_EQ(chip[1], 0xC9);
  for (int i = 2; i < 12; ++i) EXPECT_EQ(chip[i], 0);
  std::memset(chip, 0x77, sizeof chip);
  // With a wrong mark nothing is copied, so the first byte keeps its filler.
  Script().then(std::vector<std::uint8_t>(32, 1), 0x9000, true).queue();
  EXPECT_EQ(TKDR_GET_CHIP_SN(h, chip), -3);
  EXPECT_EQ(chip[0], 0x77);
}

TEST_F(IdentityTest, DisplayAndSettings) {
  const unsigned char text[] = "Hello";
  EXPECT_EQ(TKDR_LCD_DISPLAY(h, text, 5, 1), 0x9000);
  ASSERT_FALSE(key().dev.screen.empty());
  EXPECT_EQ(key().dev.screen.back(), "Hello");
  // Null text is allowed when the length is 0. Together with a length it is refused before a frame
  // is sent.
  EXPECT_EQ(TKDR_LCD_DISPLAY(h, nullptr, 0, 0), 0x9000);
  std::size_t sent = frames_sent();
  EXPECT_EQ(TKDR_LCD_DISPLAY(h, nullptr, 5, 0), -2);
  EXPECT_EQ(frames_sent(), sent);
  std::vector<unsigned char> longest(255, 'x');
  EXPECT_EQ(TKDR_LCD_DISPLAY(h, longest.data(), 255, 0), 0x9000);
  EXPECT_EQ(key().dev.screen.back().size(), 255u);

  EXPECT_EQ(TKDR_SET_LANGUAGE(h, 1), 0x9000);
  EXPECT_EQ(key().dev.language, 1);
  // The driver passes the language number on unchecked, and the refusal is the key's status.
  EXPECT_EQ(TKDR_SET_LANGUAGE(h, 7), 0x6A80);
  EXPECT_EQ(TKDR_SET_LCD_TIME_OUT(h, 60), 0x9000);
  EXPECT_EQ(key().dev.lcd_timeout, 60);
}

TEST_F(IdentityTest, KeypadTestChecksTheStatusBeforeTheMark) {
  EXPECT_EQ(TKDR_TEST_KB_LCD(h, 1), 0x9000);
  // Changes the running key's answer, since configure has already taken effect by now.
  key().config().confirm = keysim::Confirm::kCancel;
  EXPECT_EQ(TKDR_TEST_KB_LCD(h, 1), 0x6AD0);
  Script().then({}, 0x9000, true).queue();
  EXPECT_EQ(TKDR_TEST_KB_LCD(h, 1), -3);
  // Status and mark are both bad here and the status is returned. The web address read below
  // reports the mark first.
  Script().then({}, 0x6A86, true).queue();
  EXPECT_EQ(TKDR_TEST_KB_LCD(h, 1), 0x6A86);
}

TEST_F(IdentityTest, WebAddressRoundTripAndLimit) {
  std::string addr(256, 'w');
  // Replaces eight characters by eight, so the address stays at the limit of 256.
  addr.replace(0, 8, "https://");
  ASSERT_EQ(TKDR_SET_WEB_ADDR(h, addr.c_str()), 0x9000);
  // The length field is 0x0100, so neither a terminator nor a MAC is counted in it.
  EXPECT_EQ(zk::inproc::record().sent.back()[4], 0x01);  // 256 data bytes, no terminator
  EXPECT_EQ(zk::inproc::record().sent.back()[5], 0x00);
  char out[257];
  // Non-zero filler proves that the driver itself writes the terminator at out[256].
  std::memset(out, 'x', sizeof out);
  ASSERT_EQ(TKDR_GET_WEB_ADDR(h, out), 0x9000);
  EXPECT_EQ(std::string(out), addr);

  std::size_t sent = frames_sent();
  std::string longer(257, 'w');
  EXPECT_EQ(TKDR_SET_WEB_ADDR(h, longer.c_str()), -2);
  EXPECT_EQ(TKDR_SET_WEB_ADDR(h, nullptr), -2);
  EXPECT_EQ(TKDR_GET_WEB_ADDR(h, nullptr), -2);
  EXPECT_EQ(frames_sent(), sent);

  ASSERT_EQ(TKDR_SET_WEB_ADDR(h, "https://bank.example/"), 0x9000);
  // The same buffer still holds the 256-character address, so this also checks that the shorter
  // text is ended properly.
  ASSERT_EQ(TKDR_GET_WEB_ADDR(h, out), 0x9000);
  EXPECT_STREQ(out, "https://bank.example/");
}

TEST_F(IdentityTest, WebAddressReadFailuresStillLeaveAText) {
  char out[257];
  // Session refresh refused: an empty text.
  keysim::Faults f;
  // Restricts the fault to INS 0x11, so the call fails before the address is requested.
  f.only_ins = 0x11;
  f.status_word = 0x6A86;
  key().set_faults(f);
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(TKDR_GET_WEB_ADDR(h, out), 0x6A86);
  EXPECT_EQ(out[0], 0);
  // A short answer: -8, and what came is the text.
  std::vector<std::uint8_t> part(200, 'p');
  // 200 of 256 bytes arrive with a wrong mark and a bad status, and the result is still -8. The
  // full-length answer below has the same two defects and gives -3, which fixes the order: length,
  // mark, status.
  Script().then(part, 0x6A80, true).queue();
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(TKDR_GET_WEB_ADDR(h, out), -8);  // length before mark and status
  EXPECT_EQ(std::string(out), std::string(200, 'p'));
  Script().then(std::vector<std::uint8_t>(256, 'q'), 0x6A80, true).queue();
  EXPECT_EQ(TKDR_GET_WEB_ADDR(h, out), -3);
  EXPECT_EQ(std::string(out), std::string(256, 'q'));
  // Unregistered handle: nothing written.
  std::memset(out, 'x', sizeof out);
  // The handle is checked before the output is touched, unlike in the failures above, which leave
  // a terminated text.
  EXPECT_EQ(TKDR_GET_WEB_ADDR(nullptr, out), -16);
  EXPECT_EQ(out[0], 'x');
}

TEST_F(IdentityTest, SettingsNeedAuthentication) {
  ASSERT_EQ(TKDR_LOGOUT(h), 0x9000);
  EXPECT_EQ(TKDR_SET_DEV_NAME(h, "x"), 0x6982);
  EXPECT_EQ(TKDR_SET_DEV_SN(h, "x"), 0x6982);
  EXPECT_EQ(TKDR_SET_WEB_ADDR(h, "x"), 0x6982);
  EXPECT_EQ(TKDR_SET_LANGUAGE(h, 0), 0x6982);
  const unsigned char text[] = "hi";
  // Showing a text and reading the serial stay possible without authentication, whereas the four
  // setters above are refused.
  EXPECT_EQ(TKDR_LCD_DISPLAY(h, text, 2, 0), 0x9000);
  unsigned char sn[17] = {};
  EXPECT_EQ(TKDR_GET_DEV_SN(h, sn), 0x9000);
}

// Uses no fixture, because these calls need neither an open handle nor a key. The null argument is
// accepted.
TEST(DeviceStubs, DoNothing) {
  EXPECT_EQ(TKDR_ASYN_END(), 0x6A86);
  EXPECT_EQ(get_soul_code(nullptr), 0x9000);
}

}  // namespace
