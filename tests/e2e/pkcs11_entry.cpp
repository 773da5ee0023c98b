// The installed PKCS#11 module loaded with dlopen as an application loads it, against
// the software key and the device service as programs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11_module.h"
#include "processes.h"

namespace {

constexpr char kPin[] = ZK_E2E_DEFAULT_PIN;

using e2e::utf8;

class Pkcs11E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::without_display();
    f = e2e::p11_module();
    ASSERT_NE(f, nullptr);
  }
  void TearDown() override { f->C_Finalize(nullptr); }

  // A failed ASSERT here returns from this helper only; the calling test carries on and fails at a
  // later step.
  void start_service() {
    ASSERT_GT(rt_.start_key("p11"), 0);
    ASSERT_GT(rt_.start_daemon(), 0);
  }

  CK_FUNCTION_LIST_PTR f = nullptr;
  e2e::Runtime rt_;
};

TEST_F(Pkcs11E2E, NoServiceNoToken) {
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  // Starts at a value other than 0, so the check below proves that the module wrote the count.
  CK_ULONG n = 9;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  CK_INFO info;
  ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.manufacturerID[0], 0);
  CK_SESSION_HANDLE h;
  EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_DEVICE_REMOVED);
}

TEST_F(Pkcs11E2E, TokenLoginRandomLogout) {
  start_service();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slots[4];
  // Goes in as the capacity of slots and comes back as the number of slots found.
  CK_ULONG n = 4;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(slots[0], 0u);
  CK_TOKEN_INFO t;
  ASSERT_EQ(f->C_GetTokenInfo(0, &t), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.label), 4), "UKey");
  EXPECT_EQ(t.flags & CKF_LOGIN_REQUIRED, CKF_LOGIN_REQUIRED);

  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ(f->C_Login(h, CKU_USER, utf8("00000000"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(f->C_Login(h, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT) << "no window, no hang";
  // The right PIN must still work after the two refused logins above.
  ASSERT_EQ(f->C_Login(h, CKU_USER, utf8(kPin), std::strlen(kPin)), CKR_OK);
  CK_SESSION_INFO si;
  ASSERT_EQ(f->C_GetSessionInfo(h, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);

  std::vector<CK_BYTE> a(600, 0), b(600, 0);
  ASSERT_EQ(f->C_GenerateRandom(h, a.data(), a.size()), CKR_OK);
  ASSERT_EQ(f->C_GenerateRandom(h, b.data(), b.size()), CKR_OK);
  EXPECT_NE(a, b);
  // The buffers start as zeros, so a non-zero tail shows that the module filled all 600 bytes and
  // did not stop after a first chunk.
  EXPECT_NE(std::vector<CK_BYTE>(a.end() - 32, a.end()), std::vector<CK_BYTE>(32, 0));

  // Logging out ends the login but not the session, which must still answer and report the public
  // state.
  ASSERT_EQ(f->C_Logout(h), CKR_OK);
  ASSERT_EQ(f->C_GetSessionInfo(h, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
}

TEST_F(Pkcs11E2E, PinChangeIsConfirmedOnTheKey) {
  start_service();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  // No login comes first: the old PIN passed here is what authorises the change.
  ASSERT_EQ(f->C_SetPIN(h, utf8(kPin), std::strlen(kPin), utf8("24682468"), 8), CKR_OK);
  ASSERT_EQ(f->C_CloseSession(h), CKR_OK);
  // The new PIN is tried in a fresh session without CKF_RW_SESSION, as a read-only session is
  // enough for a user login.
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ(f->C_Login(h, CKU_USER, utf8("24682468"), 8), CKR_OK);
}

}  // namespace
