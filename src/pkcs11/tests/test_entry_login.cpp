// Login, logout, PIN change, token initialisation and random numbers.
#include <cstdlib>
#include <string>
#include <vector>

#include "p11_fixture.h"

namespace {

using zktest::kPin;
using zktest::P11Test;
using zktest::utf8;

// Follows the PIN through login, logout, change and formatting by comparing three views: the
// session state, the PIN cached by the module and the try counter in key_->dev. The counter starts
// at 6, loses one per wrong PIN, returns to 6 on a right one and locks the PIN at 0. Differences
// in frames_sent show whether a call reached the key. Faults limited to one instruction make a
// chosen step fail while the steps before it work. The last tests draw random numbers through the
// same session layer.
constexpr const char* kWrong = "87654321";

class Login : public P11Test {};

TEST_F(Login, RightPinLogsInAndIsCached) {
  CK_SESSION_HANDLE h = open_session();
  ASSERT_EQ(login(h), CKR_OK);
  EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
  const char* pin = nullptr;
  int len = 0;
  ASSERT_TRUE(ZK_GetCachedPin(0, &pin, &len));
  // The string is built from pointer and length, so the check does not depend on a terminator.
  EXPECT_EQ(std::string(pin, static_cast<std::size_t>(len)), kPin);
  EXPECT_EQ(login(h), CKR_USER_ALREADY_LOGGED_IN);
}

TEST_F(Login, StatesByUserTypeAndSession) {
  struct Case {
    CK_FLAGS flags;
    CK_USER_TYPE user;
    CK_RV rv;
    CK_STATE state;
  } cases[] = {
      {CKF_SERIAL_SESSION, CKU_USER, CKR_OK, CKS_RO_USER_FUNCTIONS},
      {CKF_SERIAL_SESSION | CKF_RW_SESSION, CKU_USER, CKR_OK, CKS_RW_USER_FUNCTIONS},
  };
  for (const Case& c : cases) {
    CK_SESSION_HANDLE h = open_session(c.flags);
    EXPECT_EQ(login(h, kPin, c.user), c.rv) << c.user;
    EXPECT_EQ(state(h), c.state) << c.user;
    EXPECT_EQ(ZK_GetCachedPin(0, nullptr, nullptr), c.rv == CKR_OK) << c.user;
    ASSERT_EQ(C_CloseSession(h), CKR_OK);
  }
}

// The key has no security officer's PIN: another user type is refused before anything
// reaches the key, with the right PIN or a wrong one.
TEST_F(Login, OtherUserTypesNeverReachTheKey) {
  CK_SESSION_HANDLE h = open_session();
  for (CK_USER_TYPE user : {CKU_SO, CKU_CONTEXT_SPECIFIC, CK_USER_TYPE{7}})
    for (const char* pin : {kPin, kWrong}) {
      const std::size_t before = frames_sent();
      EXPECT_EQ(login(h, pin, user), CKR_USER_TYPE_INVALID) << user;
      EXPECT_EQ(frames_sent(), before) << user;
    }
  EXPECT_EQ(key_->dev.tries, 6);
  EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
}

TEST_F(Login, WrongPinIsCountedAndNotCached) {
  CK_SESSION_HANDLE h = open_session();
  ASSERT_EQ(login(h), CKR_OK);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  EXPECT_EQ(login(h, kWrong), CKR_PIN_INCORRECT);
  EXPECT_EQ(key_->dev.tries, 5);
  EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
  ASSERT_EQ(login(h), CKR_OK);
  EXPECT_EQ(key_->dev.tries, 6);
}

// A PIN outside 6..16 never reaches a buffer or the key.
TEST_F(Login, PinLengthIsCheckedFirst) {
  CK_SESSION_HANDLE h = open_session();
  std::string huge(4096, '1');
  std::size_t before = frames_sent();
  // 5 and 17 lie just outside the accepted range. The same 4096-character buffer backs each
  // length, so just the length argument varies.
  for (std::size_t len : {std::size_t(5), std::size_t(17), std::size_t(200), huge.size()}) {
    EXPECT_EQ(C_Login(h, CKU_USER, utf8(huge.c_str()), len), CKR_PIN_LEN_RANGE) << len;
    EXPECT_EQ(C_SetPIN(h, utf8(huge.c_str()), len, utf8(kPin), 8), CKR_PIN_LEN_RANGE) << len;
    EXPECT_EQ(C_SetPIN(h, utf8(kPin), 8, utf8(huge.c_str()), len), CKR_PIN_LEN_RANGE) << len;
  }
  // A null PIN with a length is an argument error; null with length 0 asks for the PIN window
  // instead.
  EXPECT_EQ(C_Login(h, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(frames_sent(), before);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  // C_InitToken refuses a slot with an open session, hence the close above. The baseline is taken
  // again so that frames sent by the close are not counted.
  before = frames_sent();
  EXPECT_EQ(C_InitToken(0, utf8(huge.c_str()), 17, utf8("label")), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(C_InitToken(0, nullptr, 8, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(frames_sent(), before);
  EXPECT_EQ(key_->dev.tries, 6);
}

// No display: the PIN window cannot be shown, and the login fails at once.
TEST_F(Login, NoPinAndNoWindowFailsCleanly) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
  CK_SESSION_HANDLE h = open_session();
  EXPECT_EQ(C_Login(h, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
  EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
  // No PIN reached the key, so the failed login cost no try.
  EXPECT_EQ(key_->dev.tries, 6);
}

TEST_F(Login, LockedPinStopsLoginAndPinChangeWithoutTheKey) {
  key_->config().confirm = keysim::Confirm::kOk;
  CK_SESSION_HANDLE h = open_session();
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(login(h, kWrong), i < 5 ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED);
  ASSERT_EQ(key_->dev.tries, 0);
  std::size_t before = frames_sent();
  EXPECT_EQ(login(h), CKR_PIN_LOCKED);
  // Only the scan of the login's token information talks to the key.
  std::size_t login_frames = frames_sent() - before;
  before = frames_sent();
  CK_TOKEN_INFO t;
  ASSERT_EQ(C_GetTokenInfo(0, &t), CKR_OK);
  EXPECT_EQ(login_frames, frames_sent() - before);
  // The PIN change reads the key's count once (refresh and command), and verifies nothing.
  before = frames_sent();
  EXPECT_EQ(C_SetPIN(h, utf8(kPin), 8, utf8("11112222"), 8), CKR_PIN_LOCKED);
  EXPECT_EQ(frames_sent() - before, 2u);
  EXPECT_EQ(key_->dev.tries, 0);
}

// The tries belong to the slot's key: another key in the slot starts afresh.
TEST_F(Login, AnotherKeyIsNotBlockedByALockedOne) {
  CK_SESSION_HANDLE h = open_session();
  for (int i = 0; i < 6; ++i) login(h, kWrong);
  ASSERT_EQ(login(h), CKR_PIN_LOCKED);
  swap_key();
  h = open_session();
  EXPECT_EQ(login(h), CKR_OK);
}

TEST_F(Login, Logout) {
  CK_SESSION_HANDLE h = open_session();
  EXPECT_EQ(C_Logout(h), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(h), CKR_OK);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
  // Logout drops the PIN verification on the key but keeps its authentication.
  EXPECT_FALSE(key_->dev.pin_verified);
  EXPECT_TRUE(key_->dev.authenticated);
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  ro = open_session(CKF_SERIAL_SESSION);
  ASSERT_EQ(login(ro), CKR_OK);
  ASSERT_EQ(C_Logout(ro), CKR_OK);
  EXPECT_EQ(state(ro), CKS_RO_PUBLIC_SESSION);
}

TEST_F(Login, LogoutRefusedByTheKeyKeepsTheLogin) {
  CK_SESSION_HANDLE h = open_session();
  ASSERT_EQ(login(h), CKR_OK);
  keysim::Faults f;
  // The fault is set after the login and hits just this instruction, so nothing but the logout
  // fails.
  f.only_ins = 0x1F;  // logout
  f.status_word = 0x6F00;
  key_->set_faults(f);
  EXPECT_EQ(C_Logout(h), CKR_DEVICE_ERROR);
  // State and cached PIN survive because the key did not confirm the logout.
  EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
  EXPECT_TRUE(ZK_GetCachedPin(0, nullptr, nullptr));
}

// An answer that is no verdict on the PIN is not reported as a wrong PIN.
// A verification answered 0x6982 (another program's logout ended the device authentication
// before the key looked at the PIN) is authenticated and verified once more: the right PIN
// is never refused for it, and no try is spent.
TEST_F(Login, AuthenticationEndedMeanwhileIsMadeAgain) {
  CK_SESSION_HANDLE h = open_session();
  keysim::Faults f;
  f.only_ins = 0x05;  // PIN verification
  f.status_word = 0x6982;
  key_->set_faults(f);
  EXPECT_EQ(login(h), CKR_OK);
  EXPECT_EQ(key_->dev.tries, 6);
  EXPECT_TRUE(ZK_GetCachedPin(0, nullptr, nullptr));
  key_->set_faults(f);
  EXPECT_EQ(C_SetPIN(h, utf8(kPin), std::strlen(kPin), utf8("24682468"), 8), CKR_OK);
  EXPECT_EQ(key_->dev.tries, 6);
}

TEST_F(Login, BrokenVerificationIsADeviceErrorNotAWrongPin) {
  CK_SESSION_HANDLE h = open_session();
  keysim::Faults f;
  f.only_ins = 0x05;  // PIN verification
  f.bad_mark_echo = true;
  key_->set_faults(f);
  EXPECT_EQ(login(h), CKR_DEVICE_ERROR);
  EXPECT_EQ(key_->dev.tries, 6);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
  EXPECT_EQ(login(h), CKR_OK);
}

class SetPin : public P11Test {};

TEST_F(SetPin, ChangesThePinOnTheKeyAndCachesIt) {
  CK_SESSION_HANDLE h = open_session();
  ASSERT_EQ(C_SetPIN(h, utf8(kPin), 8, utf8("11112222"), 8), CKR_OK);
  const char* pin = nullptr;
  int len = 0;
  ASSERT_TRUE(ZK_GetCachedPin(0, &pin, &len));
  EXPECT_EQ(std::string(pin, static_cast<std::size_t>(len)), "11112222");
  // Changing the PIN caches the new one but does not log the session in.
  EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(login(h, kPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(h, "11112222"), CKR_OK);
}

TEST_F(SetPin, ReadOnlySessionIsRefused) {
  CK_SESSION_HANDLE h = open_session(CKF_SERIAL_SESSION);
  EXPECT_EQ(C_SetPIN(h, utf8(kPin), 8, utf8("11112222"), 8), CKR_SESSION_READ_ONLY);
  // The old PIN still works after the refusal, and being logged in does not lift the read-only
  // rule.
  ASSERT_EQ(login(h), CKR_OK);
  EXPECT_EQ(C_SetPIN(h, utf8(kPin), 8, utf8("11112222"), 8), CKR_SESSION_READ_ONLY);
}

TEST_F(SetPin, WrongOldPinChangesNothing) {
  CK_SESSION_HANDLE h = open_session();
  EXPECT_EQ(C_SetPIN(h, utf8(kWrong), 8, utf8("11112222"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(key_->dev.tries, 5) << "one try, no second check in the change";
  EXPECT_EQ(login(h), CKR_OK);
}

// With two tries left the key waits for its button at the old-PIN check; a cancel there
// ends the change before it is sent.
class SetPinCancelled : public P11Test {
  void configure(keysim::KeyConfig& c) override { c.confirm = keysim::Confirm::kCancel; }
};

TEST_F(SetPinCancelled, CancelledOldPinCheckStopsTheChange) {
  CK_SESSION_HANDLE h = open_session();
  // Four wrong PINs take the counter from 6 to 2, where the button comes into play.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(login(h, kWrong), CKR_PIN_INCORRECT);
  ASSERT_EQ(key_->dev.tries, 2);
  std::size_t before = frames_sent();
  EXPECT_EQ(C_SetPIN(h, utf8(kPin), 8, utf8("11112222"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(key_->dev.tries, 2);
  // Authentication and the verification (each with its session refresh), no change.
  EXPECT_EQ(frames_sent() - before, 4u);
  // Changes the running key's setting, so the login below is confirmed instead of cancelled.
  key_->config().confirm = keysim::Confirm::kOk;
  EXPECT_EQ(login(h), CKR_OK) << "the PIN is still the old one";
}

class InitToken : public P11Test {};

TEST_F(InitToken, OpenSessionIsRefused) {
  CK_SESSION_HANDLE h = open_session();
  EXPECT_EQ(C_InitToken(0, utf8(kPin), 8, nullptr), CKR_SESSION_EXISTS);
  EXPECT_EQ(C_CloseSession(h), CKR_OK);
  // With no session open, a slot without a key gets its own error.
  EXPECT_EQ(C_InitToken(2, utf8(kPin), 8, nullptr), CKR_DEVICE_REMOVED);
}

TEST_F(InitToken, FormatsWithTheRightPin) {
  // Places 300 marker bytes directly on the key; their disappearance proves that the format ran.
  key_->dev.cert[0][0].assign(300, 0x30);
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  ASSERT_EQ(C_InitToken(0, utf8(kPin), 8, nullptr), CKR_OK);
  EXPECT_TRUE(key_->dev.cert[0][0].empty());
  EXPECT_TRUE(key_->dev.authenticated);
  CK_SESSION_HANDLE h = open_session();
  EXPECT_EQ(login(h), CKR_OK);
}

TEST_F(InitToken, WrongPinCostsOneTryAndFormatsNothing) {
  key_->dev.cert[0][0].assign(300, 0x30);
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(C_InitToken(0, utf8(kWrong), 8, nullptr), CKR_PIN_INCORRECT);
  EXPECT_EQ(key_->dev.tries, 5);
  EXPECT_FALSE(key_->dev.cert[0][0].empty());
}

// Formatting is the way back from a locked PIN: the key returns to its default PIN and
// the module lets the slot log in again.
TEST_F(InitToken, FormatsALockedKey) {
  CK_SESSION_HANDLE h = open_session();
  for (int i = 0; i < 6; ++i) login(h, kWrong);
  ASSERT_EQ(login(h), CKR_PIN_LOCKED);
  // The session must be closed first, or C_InitToken would answer CKR_SESSION_EXISTS.
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  ASSERT_EQ(C_InitToken(0, utf8("99999999"), 8, nullptr), CKR_OK);
  EXPECT_EQ(key_->dev.tries, 6);
  h = open_session();
  EXPECT_EQ(login(h), CKR_OK);
}

TEST_F(InitToken, RefusedFormatIsADeviceError) {
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  key_->dev.cert[0][0].assign(300, 0x30);
  keysim::Faults f;
  // Limiting the fault to the format lets the PIN check before it pass, so the error belongs to
  // the format.
  f.only_ins = 0x06;  // format
  f.status_word = 0x6F00;
  key_->set_faults(f);
  EXPECT_EQ(C_InitToken(0, utf8(kPin), 8, nullptr), CKR_DEVICE_ERROR);
}

class Random : public P11Test {};

TEST_F(Random, LengthsAreServedWhole) {
  CK_SESSION_HANDLE h = open_session(CKF_SERIAL_SESSION);
  std::vector<CK_BYTE> buf(1100, 0);
  // 16 bytes is the smallest request served; 15 is refused.
  EXPECT_EQ(C_GenerateRandom(h, buf.data(), 15), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GenerateRandom(h, nullptr, 32), CKR_ARGUMENTS_BAD);
  for (CK_ULONG len : {16ul, 255ul, 256ul, 1000ul}) {
    // Zeroing before each draw keeps bytes of the previous round from satisfying the tail check or
    // failing the one past the end.
    std::fill(buf.begin(), buf.end(), 0);
    ASSERT_EQ(C_GenerateRandom(h, buf.data(), len), CKR_OK) << len;
    // The last 16 bytes are drawn too, and nothing lies past the length.
    int tail = 0;
    // ORs the last 16 bytes together, so a single non-zero byte is enough. Sixteen random zeros
    // would fail the test by chance, at odds of 1 in 2^128.
    for (CK_ULONG i = len - 16; i < len; ++i) tail |= buf[i];
    EXPECT_NE(tail, 0) << len;
    for (std::size_t i = len; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << len;
  }
}

TEST_F(Random, KeyFailureIsADeviceError) {
  CK_SESSION_HANDLE h = open_session(CKF_SERIAL_SESSION);
  keysim::Faults f;
  f.only_ins = 0x11;  // random
  f.status_word = 0x6F00;
  key_->set_faults(f);
  CK_BYTE buf[32];
  EXPECT_EQ(C_GenerateRandom(h, buf, sizeof buf), CKR_DEVICE_ERROR);
  remove_key();
  EXPECT_EQ(C_GenerateRandom(h, buf, sizeof buf), CKR_DEVICE_ERROR);
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(C_GenerateRandom(h, buf, sizeof buf), CKR_SESSION_HANDLE_INVALID)
      << "the scan ended the removed key's session";
}

}  // namespace
