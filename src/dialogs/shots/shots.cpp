// Renders every window of the installed bundle in its main states to PNG files, so that
// they can be looked at without a desktop: zk-gui-shots OUTDIR (QT_QPA_PLATFORM=offscreen).
// The PIN window's states that follow the key's tries are rendered against the software
// key through the device service.
#include <dlfcn.h>

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "QXBankDriver.h"
#include "bundle_api.h"
#include "processes.h"

namespace {

// Set once in main before the first make(), which calls it without a check.
ZKGuiCreateControllerFn g_create = nullptr;
QString g_out;
int g_failures = 0;

QObject* make(const char* cls) {
  return static_cast<QObject*>(g_create(cls));
}

// Asks for the window by method name at run time, so no class of the bundle has to be declared
// here. A call that does not go through leaves w null, and the cast passes null on.
QWidget* window_of(QObject* c) {
  QObject* w = nullptr;
  QMetaObject::invokeMethod(c, "windowObject", Q_RETURN_ARG(QObject*, w));
  return qobject_cast<QWidget*>(w);
}

void shoot(QWidget* w, const QString& name) {
  w->show();
  // Runs the event loop for 50 ms so that pending layout and paint events are handled before the
  // grab.
  QTest::qWait(50);
  const QString file = g_out + "/" + name + ".png";
  if (!w->grab().save(file)) {
    std::fprintf(stderr, "zk-gui-shots: cannot write %s\n", qPrintable(file));
    // A failed write is only counted: the remaining windows are still rendered, and main turns the
    // count into exit code 1.
    ++g_failures;
    return;
  }
  std::printf("%s\n", qPrintable(file));
}

// One PIN window per state: the state is set through the window's own slots. The window
// opens on the key of the handle (none by default).
void pin_window(const QString& state, const std::function<void(QObject*, QWidget*)>& set,
                void* handle = nullptr) {
  QObject* c = make("LoginWindowController");
  bool ok = false;
  QMetaObject::invokeMethod(c, "init", Q_RETURN_ARG(bool, ok));
  QMetaObject::invokeMethod(c, "SetDevHandle", Q_ARG(void*, handle), Q_ARG(uint, 0));
  QWidget* w = window_of(c);
  set(c, w);
  shoot(w, "LoginWindowController-" + state);
  delete c;
}

// The software key (its OK button pressed by this program) behind the device service.
class Key {
 public:
  bool start() {
    if (rt_.start_key("shots", {"--confirm", "manual"}) <= 0 || rt_.start_daemon() <= 0)
      return false;
    handle_ = reinterpret_cast<void*>(TKDR_DEV_OPEN_BY_ID(0, 0, 1));
    return handle_ != nullptr && handle_ != reinterpret_cast<void*>(-1L);
  }
  void* handle() const { return handle_; }
  // The key's button, once it waits for it; events run meanwhile.
  bool press(const char* what) {
    for (int i = 0; i < 1000; ++i) {
      if (rt_.run({e2e::program("zk-keysim"), "press", what, "--name", "shots"}) == 0) return true;
      QTest::qWait(10);
    }
    return false;
  }
  // A wrong PIN with that many tries left: with one or two the key answers only after its
  // button.
  bool wrong_pin(int tries) {
    if (tries > 2) return TKDR_USER_PIN_VERIFY(handle_, 0, "000000") != 0x9000;
    long status = 0;
    std::thread verify([&] { status = TKDR_USER_PIN_VERIFY(handle_, 0, "000000"); });
    const bool pressed = press("ok");
    verify.join();
    return pressed && status != 0x9000;
  }

 private:
  e2e::Runtime rt_;
  void* handle_ = nullptr;
};

void status(QObject* c, qint64 s) {
  QMetaObject::invokeMethod(c, "ShowErrMsg", Q_ARG(qint64, s));
}

// cls and state together form the file name, e.g. SignWindowController-empty.png; a repeated pair
// would overwrite the earlier picture.
void sign_window(const char* cls, int type, const char* text, const QString& state) {
  QObject* c = make(cls);
  bool ok = false;
  QMetaObject::invokeMethod(c, "initWithDevType", Q_RETURN_ARG(bool, ok), Q_ARG(int, type),
                            Q_ARG(const char*, text));
  shoot(window_of(c), QString::fromLatin1(cls) + "-" + state);
  delete c;
}

void tip(const char* cls) {
  QObject* c = make(cls);
  bool ok = false;
  QMetaObject::invokeMethod(c, "init", Q_RETURN_ARG(bool, ok));
  shoot(window_of(c), QString::fromLatin1(cls));
  delete c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zk-gui-shots OUTDIR\n");
    return 2;
  }
  QApplication app(argc, argv);
  app.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 10));
  g_out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(g_out);
  void* bundle = dlopen(ZK_GUI_BUNDLE_PATH, RTLD_NOW | RTLD_LOCAL);
  g_create = bundle ? reinterpret_cast<ZKGuiCreateControllerFn>(dlsym(bundle, ZK_GUI_BUNDLE_CREATE))
                    : nullptr;
  if (!g_create) {
    std::fprintf(stderr, "zk-gui-shots: no bundle at %s\n", ZK_GUI_BUNDLE_PATH);
    return 1;
  }

  pin_window("opened", [](QObject*, QWidget*) {});
  pin_window("typed", [](QObject*, QWidget* w) {
    QTest::keyClicks(w->findChild<QLineEdit*>("passwdText"), "12345678");
  });
  pin_window("no-key", [](QObject*, QWidget* w) {
    QTest::keyClicks(w->findChild<QLineEdit*>("passwdText"), "12345678");
    QTest::mouseClick(w->findChild<QPushButton*>("btnOk"), Qt::LeftButton);
  });
  pin_window("wrong-pin", [](QObject* c, QWidget*) { status(c, 0x6AB4); });
  pin_window("locked", [](QObject* c, QWidget*) { status(c, 0x6AC7); });
  pin_window("cancelled", [](QObject* c, QWidget*) { status(c, 0x6AD0); });
  pin_window("timed-out", [](QObject* c, QWidget*) { status(c, 0x6AD8); });
  pin_window("error", [](QObject* c, QWidget*) { status(c, -2); });

  // The states that follow the key's tries: two and one left, the wait for the key's OK
  // (OK greyed), locked.
  Key key;
  if (!key.start()) {
    std::fprintf(stderr, "zk-gui-shots: no software key\n");
    return 1;
  }
  for (int tries = 6; tries > 2; --tries) key.wrong_pin(tries);
  const auto none = [](QObject*, QWidget*) {};
  pin_window("two-tries", none, key.handle());
  pin_window(
      "waiting-for-key",
      [&](QObject*, QWidget* w) {
        QTest::keyClicks(w->findChild<QLineEdit*>("passwdText"), "12345678");
        QTest::mouseClick(w->findChild<QPushButton*>("btnOk"), Qt::LeftButton);
      },
      key.handle());
  // The window above is gone; its verification ends by the key's cancel.
  if (!key.press("cancel")) ++g_failures;
  QTest::qWait(100);
  key.wrong_pin(2);
  pin_window("one-try", none, key.handle());
  key.wrong_pin(1);
  pin_window("locked-at-opening", none, key.handle());

  const char* text = "收款人：张三\r\n金额：100.00\r\n账号：6222 0000 0000 1234";
  sign_window("SignWindowController", 0, text, "text");
  sign_window("SignWindowController", 0, "", "empty");
  sign_window("SignModalWindowController", 2, text, "text");
  tip("ConfirmTip");
  tip("ChgPwdTip");
  tip("ZKFormatWindowController");
  return g_failures == 0 ? 0 : 1;
}
