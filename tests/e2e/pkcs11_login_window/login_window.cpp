// Login through the PIN window (offscreen Qt): C_Login without a PIN shows the window of
// the dialog bundle, the test types into it as the customer would, and the module takes
// the PIN the key accepted from the window into the slot's cache.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// True while the module's PIN window is up, asked on the windows' thread.
bool window_up() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  bool up = false;
  QMetaObject::invokeMethod(
      app,
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          up = up || (w->isVisible() && w->findChild<QLineEdit*>(QStringLiteral("passwdText")));
      },
      Qt::BlockingQueuedConnection);
  return up;
}

// While the window waits for the customer the module answers other calls of the host
// (also those that would reach the key); another login on the slot is refused meanwhile.
TEST_F(LoginWindow, OtherCallsAreAnsweredWhileTheWindowIsUp) {
  auto rv = login_later();
  ASSERT_TRUE(e2e::eventually(window_up, 60s));
  auto calls = std::async(std::launch::async, [this] {
    CK_ULONG n = 0;
    CK_TOKEN_INFO t;
    CK_BYTE random[16];
    std::string pin = kPin;
    return std::vector<CK_RV>{
        f_->C_GetSlotList(CK_FALSE, nullptr, &n), f_->C_GetTokenInfo(0, &t),
        f_->C_GenerateRandom(h_, random, sizeof random),
        f_->C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
        f_->C_Login(h_, CKU_USER, nullptr, 0)};
  });
  ASSERT_EQ(calls.wait_for(30s), std::future_status::ready) << "the window holds the module";
  EXPECT_EQ(calls.get(),
            (std::vector<CK_RV>{CKR_OK, CKR_OK, CKR_OK, CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED}));
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  answer(kPin, "btnOk");
  ASSERT_EQ(rv.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(rv.get(), CKR_OK);
  EXPECT_EQ(state(), CKS_RW_USER_FUNCTIONS);
}

// The session closed while its window was up: the PIN typed afterwards logs nothing in.
TEST_F(LoginWindow, SessionClosedWhileTheWindowIsUp) {
  auto rv = login_later();
  ASSERT_TRUE(e2e::eventually(window_up, 60s));
  ASSERT_EQ(f_->C_CloseSession(h_), CKR_OK);
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  answer(kPin, "btnOk");
  ASSERT_EQ(rv.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(rv.get(), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_INFO info{};
  ASSERT_EQ(f_->C_GetSessionInfo(other, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION) << "the new session took the old one's login";
}

// A host whose main thread runs Qt and calls the module on a timer while another thread logs
// in: the window lives on that main thread, and the timer keeps ticking while it is up.
TEST_F(LoginWindow, QtHostsTimerGoesOnWhileTheWindowIsUp) {
  int argc = 1;
  char arg0[] = "qt-host";
  char* argv[] = {arg0, nullptr};
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  int ticks = 0, ticks_at_window = -1, bad_ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    CK_ULONG n = 0;
    if (f_->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK || n != 4) ++bad_ticks;
    ++ticks;
  });
  timer.start(200);
  std::atomic<bool> done{false};
  CK_RV login_rv = CKR_GENERAL_ERROR;
  std::thread worker([&] {
    login_rv = f_->C_Login(h_, CKU_USER, nullptr, 0);
    done = true;
  });
  // Answers the window once the timer has ticked three times with it up.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done) {
      app.quit();
      return;
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* pin = w->findChild<QLineEdit*>(QStringLiteral("passwdText"));
      auto* ok = w->findChild<QPushButton*>(QStringLiteral("btnOk"));
      if (!w->isVisible() || !pin || !ok) continue;
      if (ticks_at_window < 0) ticks_at_window = ticks;
      if (ticks < ticks_at_window + 3) return;
      pin->setText(QString::fromLatin1(kPin));
      ok->click();
      return;
    }
  });
  poll.start(50);
  QTimer::singleShot(60000, &app, &QApplication::quit);
  app.exec();
  if (!done) {
    worker.detach();
    FAIL() << "no login within a minute; the timer ticked " << ticks << " times";
  }
  worker.join();
  EXPECT_EQ(login_rv, CKR_OK);
  EXPECT_GE(ticks_at_window, 0);
  EXPECT_GE(ticks, ticks_at_window + 3);
  EXPECT_EQ(bad_ticks, 0);
  EXPECT_EQ(state(), CKS_RW_USER_FUNCTIONS);
}

}  // namespace
