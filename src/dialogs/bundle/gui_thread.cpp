#include "gui_thread.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zk::gui {
namespace {

// Never destroyed: the parked thread waits on them until the process ends.
std::mutex& g_mutex = *new std::mutex;
std::condition_variable& g_cv = *new std::condition_variable;
bool g_started = false;
bool g_ready = false;
bool g_parked = false;
bool g_stopping = false;
unsigned g_pending = 0;           // work handed to the thread and not yet begun
std::thread* g_thread = nullptr;  // never destroyed: it stays parked until the process ends

int g_argc = 1;
char g_arg0[] = "ZK_QXBKGuiShare";
char* g_argv[] = {g_arg0, nullptr};

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

void park_at_exit();

// Qt makes much of what painting needs on first use and registers its teardown then;
// painting the kinds of widget our windows use once, before our exit handler is
// registered, puts that teardown after the handler.
void warm_up() {
  QWidget w;
  auto* layout = new QVBoxLayout(&w);
  layout->addWidget(new QLabel(QString::fromUtf8("确认键提示 USBKey")));
  auto* field = new QLineEdit;
  field->setEchoMode(QLineEdit::Password);
  field->setText(QStringLiteral("123456"));
  layout->addWidget(field);
  layout->addWidget(new QPlainTextEdit(QString::fromUtf8("签名\n100.00")));
  layout->addWidget(new QPushButton(QString::fromUtf8("确定")));
  w.resize(320, 200);
  QImage image(w.size(), QImage::Format_ARGB32);
  w.render(&image);
}

void gui_main() {
  // Never destroyed: Qt's exit-time clean-up on the main thread owns what it would touch.
  auto* app = new QApplication(g_argc, g_argv);
  app->setQuitOnLastWindowClosed(false);
  warm_up();
  std::atexit(park_at_exit);
  std::unique_lock lock(g_mutex);
  g_ready = true;
  g_cv.notify_all();
  for (;;) {
    g_parked = false;
    lock.unlock();
    app->exec();
    lock.lock();
    g_parked = true;
    g_cv.notify_all();
    g_cv.wait(lock, [] { return g_pending > 0 && !g_stopping; });
  }
}

// At exit: a running loop is asked to park, and waited for a short while.
void park_at_exit() {
  std::unique_lock lock(g_mutex);
  if (!g_thread || g_stopping) return;
  g_stopping = true;
  if (g_parked) return;
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  g_cv.wait_for(lock, std::chrono::seconds(2), [] { return g_parked; });
}

}  // namespace

void exit_handler_again() {
  std::lock_guard lock(g_mutex);
  if (g_started && !g_stopping) std::atexit(park_at_exit);
}

bool display_available() {
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

bool start_application() {
  std::unique_lock lock(g_mutex);
  if (!g_started) {
    if (QCoreApplication::instance()) return true;  // the host's own: nothing to count
    if (!display_available()) return false;
    try {
      g_thread = new std::thread(gui_main);
    } catch (...) {
      return false;
    }
    g_started = true;
  }
  g_cv.wait(lock, [] { return g_ready; });
  if (g_stopping) return false;
  ++g_pending;
  g_cv.notify_all();
  return true;
}

void work_begun() {
  std::lock_guard lock(g_mutex);
  if (g_pending > 0) --g_pending;
}

void park_when_idle() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_started) return;  // the host's application is not ours to stop
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // Checked once the closing is over, from the application's own loop.
  QMetaObject::invokeMethod(
      app,
      [] {
        if (QThread::currentThread()->loopLevel() > 1) return;  // a modal run is on
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->isVisible()) return;
        std::lock_guard lock(g_mutex);
        if (g_pending == 0) QCoreApplication::exit(0);
      },
      Qt::QueuedConnection);
}

}  // namespace zk::gui
