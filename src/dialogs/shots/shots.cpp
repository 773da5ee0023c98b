// Renders every window of the installed bundle in its main states to PNG files, so that
// they can be looked at without a desktop: zk-gui-shots OUTDIR (QT_QPA_PLATFORM=offscreen).
#include <dlfcn.h>

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <functional>

#include "bundle_api.h"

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

// One PIN window per state: the state is set through the window's own slots.
void pin_window(const QString& state, const std::function<void(QObject*, QWidget*)>& set) {
  QObject* c = make("LoginWindowController");
  bool ok = false;
  QMetaObject::invokeMethod(c, "init", Q_RETURN_ARG(bool, ok));
  // Argument types are matched by name at run time, so void* and uint must agree with the slot's
  // signature. The null handle lets the window run without a key.
  QMetaObject::invokeMethod(c, "SetDevHandle", Q_ARG(void*, nullptr), Q_ARG(uint, 0));
  QWidget* w = window_of(c);
  set(c, w);
  shoot(w, "LoginWindowController-" + state);
  delete c;
}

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
  // A directory that cannot be made shows up later as failed writes.
  QDir().mkpath(g_out);
  // RTLD_NOW makes an unresolved function fail here instead of in the middle of the pictures.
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
  // The low digit carries the tries left: 0x6AB4 is 0x6AB0 + 4, a wrong PIN with four tries to go.
  pin_window("wrong-pin", [](QObject* c, QWidget*) { status(c, 0x6AB4); });
  pin_window("locked", [](QObject* c, QWidget*) { status(c, 0x6AC7); });
  pin_window("cancelled", [](QObject* c, QWidget*) { status(c, 0x6AD0); });
  pin_window("timed-out", [](QObject* c, QWidget*) { status(c, 0x6AD8); });
  // A negative status takes the general error text, which shows it as 32-bit hex: -2 becomes
  // fffffffe.
  pin_window("error", [](QObject* c, QWidget*) { status(c, -2); });

  const char* text = "收款人：张三\r\n金额：100.00\r\n账号：6222 0000 0000 1234";
  sign_window("SignWindowController", 0, text, "text");
  sign_window("SignWindowController", 0, "", "empty");
  sign_window("SignModalWindowController", 2, text, "text");
  tip("ConfirmTip");
  tip("ChgPwdTip");
  tip("ZKFormatWindowController");
  return g_failures == 0 ? 0 : 1;
}
