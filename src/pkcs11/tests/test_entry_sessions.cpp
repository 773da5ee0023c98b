// Sessions: one per slot, their information, closing, and a key exchanged under an
// open session.
#include "p11_fixture.h"

namespace {

using zktest::P11Test;

// Drives the session calls on slot 0 against a software key: opening, querying, closing one or
// all, and the events that end a session from outside, such as C_Finalize, a removed key or an
// exchanged one. The tests open a session, change the key or the module, then check the old
// handle, the reported state and the PIN cache.
class Sessions : public P11Test {};

TEST_F(Sessions, OpenGivesTheSessionItsFlagsAndState) {
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 0u);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  EXPECT_EQ(info.ulDeviceError, 0u);
  CK_SESSION_HANDLE h2 = 0;
  // A slot holds one session, so even a read-only open is refused while h lives; the same call
  // succeeds once h is closed.
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h2), CKR_SESSION_COUNT);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h2), CKR_OK);
  EXPECT_EQ(state(h2), CKS_RO_PUBLIC_SESSION);
}

TEST_F(Sessions, OpenRefusals) {
  CK_SESSION_HANDLE h = 0;
  // CKF_SERIAL_SESSION is mandatory; leaving it out is refused even though slot 0 has a key and no
  // session.
  EXPECT_EQ(C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &h),
            CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_DEVICE_REMOVED);
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  remove_key();
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_DEVICE_REMOVED);
}

// Handles are looked up, never followed: any value that is not a session is refused.
TEST_F(Sessions, UnknownHandlesAreRefused) {
  CK_SESSION_HANDLE h = open_session();
  CK_SESSION_INFO info;
  CK_BYTE buf[16];
  // The address of info is readable memory and h + 8 lies just past a live handle, so following
  // either value might not crash; only a lookup refuses both reliably.
  for (CK_SESSION_HANDLE bad :
       {CK_SESSION_HANDLE(0), CK_SESSION_HANDLE(1), h + 8,
        reinterpret_cast<CK_SESSION_HANDLE>(&info), ~CK_SESSION_HANDLE(0)}) {
    EXPECT_EQ(C_GetSessionInfo(bad, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CloseSession(bad), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Login(bad, CKU_USER, zktest::utf8(zktest::kPin), 8), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GenerateRandom(bad, buf, sizeof buf), CKR_SESSION_HANDLE_INVALID);
  }
  EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
}

TEST_F(Sessions, CloseLogsTheKeyOutAndWipesThePin) {
  CK_SESSION_HANDLE h = open_session();
  ASSERT_EQ(login(h), CKR_OK);
  ASSERT_TRUE(key_->dev.pin_verified);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  EXPECT_FALSE(key_->dev.pin_verified);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
  // The null info pointer is not what gets reported: the handle is checked first.
  EXPECT_EQ(C_GetSessionInfo(h, nullptr), CKR_SESSION_HANDLE_INVALID);
}

// The scan that finds the key gone ends its session; the close of a session whose key
// left before any scan saw it still removes it.
TEST_F(Sessions, CloseAfterTheKeyWasRemoved) {
  CK_SESSION_HANDLE h = open_session();
  ASSERT_EQ(login(h), CKR_OK);
  remove_key();
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 0u);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
  EXPECT_EQ(C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);

  swap_key();
  h = open_session();
  ASSERT_EQ(login(h), CKR_OK);
  remove_key();
  EXPECT_EQ(C_CloseSession(h), CKR_DEVICE_REMOVED);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
}

// The key was logged out and the PIN wiped: a session left open would claim a login it
// cannot use. It goes, and a new session with a new login works.
TEST_F(Sessions, FailedReauthenticationEndsTheSession) {
  CK_SESSION_HANDLE h = open_session();
  ASSERT_EQ(login(h), CKR_OK);
  keysim::Faults f;
  f.only_ins = 0x22;  // external authentication
  f.status_word = 0x6982;
  key_->set_faults(f);
  EXPECT_EQ(C_CloseSession(h), CKR_DEVICE_ERROR);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
  h = open_session();
  EXPECT_EQ(login(h), CKR_OK);
  EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
}

TEST_F(Sessions, CloseAll) {
  // A slot without a session gives the same error as a wrong slot number, here and for slot 2
  // below.
  EXPECT_EQ(C_CloseAllSessions(0), CKR_SLOT_ID_INVALID);
  CK_SESSION_HANDLE h = open_session();
  EXPECT_EQ(C_CloseAllSessions(2), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_CloseAllSessions(0), CKR_OK);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Sessions, FinalizeEndsEverySession) {
  CK_SESSION_HANDLE h = open_session();
  ASSERT_EQ(login(h), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
  // A session surviving C_Finalize would still take the slot's only place and block this open.
  EXPECT_NE(open_session(), 0u);
}

// Another key under the same handle, seen at the next scan: the logged-in session of the
// old key ends without a logout, its PIN goes, and a new session opens on the new key.
TEST_F(Sessions, KeyExchangedUnderAnOpenSession) {
  CK_SESSION_HANDLE h = open_session();
  ASSERT_EQ(login(h), CKR_OK);
  swap_key();
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  // The count stays 1 across the exchange, so it cannot reveal the new key; the dead handle does.
  EXPECT_EQ(n, 1u);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
  CK_SESSION_HANDLE h2 = open_session();
  EXPECT_EQ(state(h2), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(std::memcmp(tokenNumber[0], key_->dev.serial.data(), 16), 0);
}

}  // namespace
