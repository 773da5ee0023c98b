// What the customer sees on a real screen while the application's main thread waits for
// the key's OK during a PIN change: the confirm-on-key tip painted as it paints itself,
// and the main window beside it. An X server of the test's own (Xvfb, no window
// manager, so that nothing repaints for the application); screenshots with ImageMagick.
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "app_fixture.h"
#include "host_process.h"
#include "pin_worker.h"
#include "test_certs.h"

void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace {

using namespace std::chrono_literals;

std::string gDisplay;

// The main thread (its id is the process id) is blocked in its synchronous signal wait.
bool mainThreadInSignalWait() {
  std::ifstream f("/proc/self/task/" + std::to_string(::getpid()) + "/syscall");
  long nr = -1;
  return static_cast<bool>(f >> nr) && nr == SYS_rt_sigtimedwait;
}

QImage screenshot(const std::string& path) {
  const std::string cmd = "DISPLAY=" + gDisplay + " import -window root " + path + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return QImage();
  return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
}

// Share of the pixels of want (on the screen, outside skip) that the screen shows
// otherwise at place.
double differing(const QImage& screen, const QImage& want, QPoint place, QRect skip = QRect()) {
  const QImage own = want.convertToFormat(QImage::Format_RGB32);
  int compared = 0, off = 0;
  for (int y = 0; y < own.height(); ++y) {
    for (int x = 0; x < own.width(); ++x) {
      const QPoint at = place + QPoint(x, y);
      if (skip.contains(at) || !screen.valid(at)) continue;
      ++compared;
      const QRgb p = screen.pixel(at), q = own.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > 24 || std::abs(qGreen(p) - qGreen(q)) > 24 ||
          std::abs(qBlue(p) - qBlue(q)) > 24)
        ++off;
    }
  }
  return compared == 0 ? 1.0 : static_cast<double>(off) / compared;
}

// The confirm-on-key tip as it paints itself, and where it was, taken as it closes.
class TipRecord : public QObject {
 public:
  QRect geometry;
  QImage image;
  void clear() {
    geometry = QRect();
    image = QImage();
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Hide && o->isWidgetType()) {
      auto* w = static_cast<QWidget*>(o);
      if (w->isWindow() && w->windowTitle() == QStringLiteral("确认键提示")) {
        geometry = w->geometry();
        image = w->grab().toImage();
      }
    }
    return false;
  }
};

class ScreenTest : public apptest::AppTest {
 protected:
  // Confirms a PIN window; the customer looks at the screen while the key waits, then
  // presses its OK. The screen as seen then.
  QImage confirmAndLook(const std::function<void()>& confirm, const char* shotName) {
    std::atomic<bool> waited{false}, pressed{false};
    QImage seen;
    const std::string path = rt_.dir() + "/" + shotName + ".png";
    std::thread customer([&] {
      waited = e2e::eventually(mainThreadInSignalWait, 60s);
      if (waited) seen = screenshot(path);
      pressed = e2e::eventually(
          [&] {
            return rt_.run({e2e::program("zk-keysim"), "press", "ok", "--name", "app"}) == 0;
          },
          60s);
    });
    confirm();
    customer.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(pressed);
    return seen;
  }

  // The tip and the main window around it on the screen as each paints itself.
  void expectPainted(const QImage& screen, const TipRecord& tip) {
    ASSERT_FALSE(screen.isNull());
    ASSERT_FALSE(tip.image.isNull());
    EXPECT_LT(differing(screen, tip.image, tip.geometry.topLeft()), 0.02);
    QTest::qWait(100);
    const QImage main = app_->window->grab().toImage();
    EXPECT_LT(differing(screen, main, app_->window->geometry().topLeft(), tip.geometry), 0.03);
    // The certificate's row in full, read from the key before the worker asked it.
    QWidget* rows = app_->listTable->viewport();
    EXPECT_LT(
        differing(screen, rows->grab().toImage(), rows->mapToGlobal(QPoint(0, 0)), tip.geometry),
        0.002);
  }

  // Windows where they are seen: the PIN window over the table's rows, the tip (at the
  // screen's corner, as Xvfb without a window manager places it) beside them.
  static void place(QWidget* w) { w->move(0, 100); }
};

TEST_F(ScreenTest, ConfirmTipAndMainWindowOnScreenWhileTheKeyWaits) {
  // A certificate in the table: painting its row asks the key, which must not happen
  // while the worker's call waits there.
  startKey({"--confirm", "manual"});
  ASSERT_TRUE(UKOperation::open_UK_Device());
  testcerts::Pkey key = testcerts::rsa_key(2048);
  testcerts::Spec spec;
  spec.subject = {testcerts::printable("C", "CN"), testcerts::utf8("CN", "张三")};
  spec.issuer = {testcerts::printable("CN", "Test Root")};
  const std::vector<unsigned char> der = testcerts::make(spec, key.get());
  ASSERT_EQ(
      TKDR_CERT_WRITE(UKOperation::ukDevice, 0, 0, 0, der.data(), static_cast<int>(der.size())),
      TK_OK);
  UKOperation::close_UK_Device();
  AppDelegate& app = launch();
  ASSERT_EQ(app.tableModel()->rowCount(), 1);
  place(app.window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.window));
  TipRecord tip;
  qApp->installEventFilter(&tip);

  // The default PIN replaced from the tip shown at launch.
  app.upukinitWC->confirmChangePWDAction();
  UpdateDefaultPWD* replacement = app.upukinitWC->upukinitWC.get();
  replacement->inputNewPWD->setText("24681357");
  replacement->inputNewPWD2->setText("24681357");
  place(replacement->window());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(replacement->window()));
  QTest::qWait(200);
  const QImage first =
      confirmAndLook([&] { replacement->confirmChangePWDAction(); }, "replacement");
  EXPECT_EQ(lastAlert(), QStringLiteral("密码修改提示 / 密码修改成功，请妥善保管好你的新密码！"));
  expectPainted(first, tip);

  // A PIN change from the main window.
  tip.clear();
  app.upPwdBtn->click();
  UpdateUKPWDwindow* change = app.upukpwdWC.get();
  change->oldPWD->setText("24681357");
  change->inputNewPWD->setText("13572468");
  change->inputNewPWD2->setText("13572468");
  place(change->window());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(change->window()));
  QTest::qWait(200);
  const QImage second = confirmAndLook([&] { change->confirmChangePWDAction(); }, "change");
  EXPECT_EQ(lastAlert(), QStringLiteral("密码修改提示 / 密码修改成功，请妥善保管好你的新密码！"));
  expectPainted(second, tip);
  qApp->removeEventFilter(&tip);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(UKOperation::ukDevice, 0, "13572468"), TK_OK);
}

}  // namespace

int main(int argc, char** argv) {
  // The X server first: it is not to inherit the application's signal mask.
  e2e::XServer x;
  if (!x.up()) {
    fprintf(stderr, "no X server\n");
    return 1;
  }
  gDisplay = x.display();
  ::setenv("DISPLAY", gDisplay.c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("WAYLAND_DISPLAY");
  BlockCompletionSignal();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
