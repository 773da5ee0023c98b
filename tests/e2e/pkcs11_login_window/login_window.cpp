// Login through the PIN window (offscreen Qt): C_Login without a PIN shows the window of
// the dialog bundle, the test types into it as the customer would, and the module takes
// the PIN the key accepted from the window into the slot's cache.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QWidget>
#include <chrono>
#include <future>
#include <string>

#include "pkcs11_module.h"
#include "processes.h"

namespace {

using namespace std::chrono_literals;
constexpr char kPin[] = ZK_E2E_DEFAULT_PIN;

// Types text into the visible PIN window and presses its button ("btnOk" or
// "btnCancel"), on the thread of the module's windows. False while no PIN window is up.
bool answer_window(const std::string& text, const char* button) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  bool done = false;
  QMetaObject::invokeMethod(
      app,
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* pin = w->findChild<QLineEdit*>(QStringLiteral("passwdText"));
          auto* btn = w->findChild<QPushButton*>(QString::fromLatin1(button));
          if (!w->isVisible() || !pin || !btn) continue;
          pin->setText(QString::fromLatin1(text.c_str()));
          btn->click();
          done = true;
          return;
        }
      },
      Qt::BlockingQueuedConnection);
  return done;
}

class LoginWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    f_ = e2e::p11_module();
    ASSERT_NE(f_, nullptr);
    ASSERT_GT(rt_.start_key("k"), 0);
    ASSERT_GT(rt_.start_daemon(), 0);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_),
              CKR_OK);
  }
  void TearDown() override {
    if (f_) f_->C_Finalize(nullptr);
  }

  std::future<CK_RV> login_later() {
    return std::async(std::launch::async, [this] { return f_->C_Login(h_, CKU_USER, nullptr, 0); });
  }
  CK_STATE state() {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f_->C_GetSessionInfo(h_, &info), CKR_OK);
    return info.state;
  }
  // The first window the test answers may not be up yet: answer until it is.
  void answer(const std::string& text, const char* button) {
    ASSERT_TRUE(e2e::eventually([&] { return answer_window(text, button); }, 60s));
  }

  CK_FUNCTION_LIST_PTR f_ = nullptr;
  CK_SESSION_HANDLE h_ = 0;
  e2e::Runtime rt_;
};

TEST_F(LoginWindow, PinTypedInTheWindowLogsIn) {
  auto rv = login_later();
  answer(kPin, "btnOk");
  ASSERT_EQ(rv.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(rv.get(), CKR_OK);
  EXPECT_EQ(state(), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(f_->C_Logout(h_), CKR_OK);
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
}

TEST_F(LoginWindow, CancelAfterAWrongPin) {
  auto rv = login_later();
  answer("00000000", "btnOk");
  // The window stays up after the key refused the PIN; Cancel ends it.
  answer("", "btnCancel");
  ASSERT_EQ(rv.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(rv.get(), CKR_PIN_INCORRECT);
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  CK_TOKEN_INFO t;
  ASSERT_EQ(f_->C_GetTokenInfo(0, &t), CKR_OK);
  std::string pin = kPin;
  EXPECT_EQ(f_->C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
            CKR_OK);
}

}  // namespace
