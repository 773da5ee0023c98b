// Hosts of the window tests, each a process of its own.
//
// dialogs_host tip qt|plain TIP SHOT REF: shows a tip and then blocks its calling thread,
// as the plug-in's browser and the application do while the key waits. qt: the host runs
// its own QApplication on the main thread; plain: it has none and the bundle runs its own
// GUI thread. TIP is confirm, chgpwd or format. While blocked, the host has the screen
// saved to SHOT; then it saves the tip as it paints itself to REF and prints the tip's
// place on the screen: "x y width height".
//
// dialogs_host env: calls every entry function as a host without Qt does and prints the
// platform the windows came up on ("none" without windows) and how many tips are up.
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gui_stuff.h"

namespace {

const char* layout_of(const std::string& tip) {
  if (tip == "confirm") return "ConfirmTip";
  if (tip == "chgpwd") return "ChgPwdTip";
  return "ZKFormatWindowController";
}

void pop(const std::string& tip) {
  if (tip == "confirm")
    PopConfirmTip();
  else if (tip == "chgpwd")
    PopChgPwdTip();
  else
    PopFormatTip();
}

// On the windows' thread, when there is one.
template <class F>
void on_gui(F f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (app->thread() == QThread::currentThread())
    f();
  else
    QMetaObject::invokeMethod(app, f, Qt::BlockingQueuedConnection);
}

// On the windows' thread: the tip's place and its own rendering.
bool describe(const char* layout, const char* ref, QRect& place) {
  bool found = false;
  auto f = [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() != QLatin1String(layout) || !w->isVisible()) continue;
      place = QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
      QImage image(w->size(), QImage::Format_RGB32);
      w->render(&image);
      found = image.save(QString::fromLocal8Bit(ref));
    }
  };
  on_gui(f);
  return found;
}

int tip_main(int argc, char** argv) {
  if (argc != 6) return 2;
  const bool own_qt = std::strcmp(argv[2], "qt") == 0;
  std::unique_ptr<QApplication> app;
  if (own_qt) app = std::make_unique<QApplication>(argc, argv);
  const std::string tip = argv[3];
  pop(tip);
  // Blocked in the wait: nothing of this thread runs Qt until the screen is saved.
  const std::string shot = std::string("import -window root ") + argv[4];
  if (std::system(shot.c_str()) != 0) return 3;
  QRect place;
  if (!describe(layout_of(tip), argv[5], place)) return 4;
  std::printf("%d %d %d %d\n", place.x(), place.y(), place.width(), place.height());
  std::fflush(stdout);
  // The exit with a tip up is another test's matter.
  ::_exit(0);
}

int env_main() {
  // Without windows each of these returns at once; with them the tip stays up.
  char info[] = "amount: 1.00";
  PopConfirmTip();
  if (!QCoreApplication::instance()) {
    CloseConfirmTip();
    CloseSignTip();
    if (PopSignTip(0, info) != 0) return 5;
    if (PopPinDlg(reinterpret_cast<void*>(1), 0) != 0) return 6;
    if (GetInputPin() != nullptr) return 7;
    PopFormatTip();
    CloseFormatTip();
    PopChgPwdTip();
    std::printf("none 0\n");
  } else {
    QString platform;
    int tips = 0;
    on_gui([&] {
      platform = QGuiApplication::platformName();
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("ConfirmTip") && w->isVisible()) ++tips;
    });
    std::printf("%s %d\n", qPrintable(platform), tips);
  }
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tip") return tip_main(argc, argv);
  if (mode == "env") return env_main();
  return 2;
}
