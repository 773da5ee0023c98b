// A host with its own QApplication: the windows run on its main thread, also when an
// entry function is called from another thread.
#include <gtest/gtest.h>

#include <QTimer>

#include "gui_stuff.h"
#include "gui_test_util.h"

namespace {

using namespace guitest;

const std::string kPin = ZK_E2E_DEFAULT_PIN;

// Acts on the window from the main thread's loop once it is up, without waiting inside
// the loop (the window's modal run sits above any waiting code).
template <class F>
void when_up(const char* layout, F act) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, layout, act] {
    if (QWidget* w = window(layout)) {
      timer->stop();
      timer->deleteLater();
      act(w);
    }
  });
  timer->start(10);
}

void enter_pin(QWidget* w, const std::string& pin) {
  PinWindow p{w};
  QTest::keyClicks(p.field(), QString::fromStdString(pin));
  QTest::mouseClick(p.ok(), Qt::LeftButton);
}

TEST(HostApplication, PinWindowOnTheMainThread) {
  KeyRig rig;
  ASSERT_TRUE(rig.ok());
  when_up("LoginWindowController", [](QWidget* w) { enter_pin(w, kPin); });
  EXPECT_EQ(PopPinDlg(rig.handle(), 0), 0x9000);
  EXPECT_STREQ(GetInputPin(), kPin.c_str());
}

TEST(HostApplication, PinWindowFromAnotherThread) {
  KeyRig rig;
  ASSERT_TRUE(rig.ok());
  // The customer acts from the main thread's loop, inside the window's modal run.
  bool on_main_thread = false;
  when_up("LoginWindowController", [&](QWidget* w) {
    on_main_thread = w->thread() == QThread::currentThread();
    enter_pin(w, "87654321");
    QTest::mouseClick(PinWindow{w}.cancel(), Qt::LeftButton);
  });
  auto done = std::async(std::launch::async, [&] { return PopPinDlg(rig.handle(), 0); });
  ASSERT_TRUE(wait_for(
      [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(on_main_thread);
  EXPECT_EQ(done.get(), 0x6AD0);
  EXPECT_STREQ(GetInputPin(), "87654321");
}

TEST(HostApplication, SigningWindowEndedByItsWorker) {
  std::thread worker([] {
    wait_window("SignWindowController");
    CloseSignTip();
  });
  char text[] = "金额：1.00";
  PopSignTip(0, text);
  worker.join();
  EXPECT_TRUE(wait_no_window("SignWindowController"));
}

}  // namespace

int main(int argc, char** argv) {
  // Also when ctest lists the tests, outside the tests' environment.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
