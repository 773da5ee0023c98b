// The module lock: an entry point that waits inside the key (a PIN verification with two
// tries left waits for the key's button) holds back every other entry point, so the
// driver never meets two exchanges at once (it would fail the second at once).
#include <thread>

#include "p11_fixture.h"

namespace {

using zktest::utf8;

class Lock : public zktest::P11Test {
  void configure(keysim::KeyConfig& c) override {
    c.confirm = keysim::Confirm::kOk;
    c.confirm_delay_ms = 600;
  }
};

TEST_F(Lock, CallsWaitForTheOneThatIsInsideTheKey) {
  CK_SESSION_HANDLE h = open_session();
  key_->dev.tries = 2;
  CK_RV login_rv = CKR_GENERAL_ERROR;
  std::thread waiting([&] { login_rv = login(h); });
  // Give the login time to reach the key; if it has not, both calls still succeed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CK_BYTE buf[32];
  CK_RV random_rv = C_GenerateRandom(h, buf, sizeof buf);
  CK_TOKEN_INFO info;
  CK_RV info_rv = C_GetTokenInfo(0, &info);
  waiting.join();
  EXPECT_EQ(login_rv, CKR_OK);
  EXPECT_EQ(random_rv, CKR_OK);
  EXPECT_EQ(info_rv, CKR_OK);
  EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
}

}  // namespace
