// zk-demo --gui [--type-pin PIN]: the PIN window of the dialog bundle on the software
// key. The customer types the PIN and presses OK; the window verifies it on the key.
// With --type-pin (a display nobody looks at, such as Xvfb) the demo types it itself.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "QXBankDriver.h"
#include "gui_stuff.h"

namespace {

// Types the PIN into the window once it is up, on the window's thread.
void type_when_up(std::string pin) {
  for (int i = 0; i < 3000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) continue;
    bool done = false;
    QMetaObject::invokeMethod(
        app,
        [&] {
          for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() != QLatin1String("LoginWindowController") || !w->isVisible())
              continue;
            w->findChild<QLineEdit*>(QStringLiteral("passwdText"))
                ->setText(QString::fromStdString(pin));
            w->findChild<QPushButton*>(QStringLiteral("btnOk"))->click();
            done = true;
          }
        },
        Qt::BlockingQueuedConnection);
    if (done) return;
  }
}

}  // namespace

int gui_demo(int argc, char** argv) {
  const char* type_pin = nullptr;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--type-pin") == 0) type_pin = argv[i + 1];
  long opened = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
  if (opened == -1) {
    std::printf("open with device authentication failed\n");
    return 1;
  }
  void* h = reinterpret_cast<void*>(opened);
  std::printf("PIN window up: type the PIN and press OK\n");
  std::thread typist;
  if (type_pin) typist = std::thread(type_when_up, std::string(type_pin));
  long status = PopPinDlg(h, 0);
  if (typist.joinable()) typist.join();
  std::printf("PIN window: 0x%lX%s\n", static_cast<unsigned long>(status) & 0xFFFFFFFFu,
              status == 0x9000 ? ", the typed PIN verified on the key" : "");
  TKDR_DEV_CLOSE(h);
  return status == 0x9000 ? 0 : 1;
}
