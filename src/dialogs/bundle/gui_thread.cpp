#include "gui_thread.h"

#include <unistd.h>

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
#include <string>
#include <thread>

#include "qt_platform.h"
#include "wayland_exit.h"

namespace zk::gui {
namespace {

// Never destroyed: the stopped thread waits on them until the process ends.
std::mutex& g_mutex = *new std::mutex;
std::condition_variable& g_cv = *new std::condition_variable;
bool g_started = false;
bool g_ready = false;             // the application is up (or could not start on its display)
bool g_parked = false;            // the thread runs no Qt code any more
bool g_stopping = false;          // the host's exit has begun
bool g_dead = false;              // no windows: Qt came up without its display, or lost it
std::thread* g_thread = nullptr;  // never destroyed: it stays stopped until the process ends

// The application's arguments: the platform it was found to start on, and one to fall
// back on that shows nothing (Qt aborts the host when no platform of its list starts).
// Kept for its life.
int g_argc = 3;
char g_arg0[] = "ZK_QXBKGuiShare";
char g_arg1[] = "-platform";
std::string& g_platform = *new std::string;
std::string& g_platformList = *new std::string;
char* g_argv[] = {g_arg0, g_arg1, nullptr, nullptr};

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

// The application is ours inside a host that does not use Qt: Qt's messages stay quiet.
void no_messages(QtMsgType, const QMessageLogContext&, const QString&) {}

// Waits for good: nothing of Qt runs on this thread any more.
[[noreturn]] void park(std::unique_lock<std::mutex>& lock) {
  g_parked = true;
  g_cv.notify_all();
  for (;;) g_cv.wait(lock);
}

// Qt ends the process from the GUI thread when its display connection breaks; the exit
// begins with this thread's thread-local objects, so this one holds it there: the thread
// stops, the host goes on without windows.
struct HeldExit {
  ~HeldExit() {
    std::unique_lock lock(g_mutex);
    g_dead = true;
    park(lock);
  }
};

// Qt's Wayland platform ends the process with _exit when its compositor goes away, on its
// event thread or on this one. On this one it stops as HeldExit does; on another the loop
// here is asked to stop at its next event (releasing any caller waiting on a modal run),
// and that thread waits for good.
[[noreturn]] void held_wayland_exit(int) {
  std::unique_lock lock(g_mutex);
  g_dead = true;
  if (g_thread && g_thread->get_id() == std::this_thread::get_id()) park(lock);
  if (!g_parked)
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(
          app,
          [] {
            std::unique_lock gui_lock(g_mutex);
            park(gui_lock);
          },
          Qt::QueuedConnection);
  for (;;) g_cv.wait(lock);
}

void gui_main() {
  static thread_local HeldExit held;
  (void)held;
  qInstallMessageHandler(no_messages);
  // Never destroyed: Qt's exit-time clean-up on the main thread owns what it would touch.
  auto* app = new QApplication(g_argc, g_argv);
  release_probe();
  app->setQuitOnLastWindowClosed(false);
  // Qt took the fallback: its own connection to the display failed after the probe's.
  const bool shows = QGuiApplication::platformName() != QLatin1String("minimal") ||
                     g_platform.rfind("minimal", 0) == 0;
  if (shows) warm_up();
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
    hold_wayland_exit(held_wayland_exit);
  std::atexit(park_at_exit);
  std::unique_lock lock(g_mutex);
  g_ready = true;
  g_dead = !shows;
  const bool run = shows && !g_stopping;
  g_cv.notify_all();
  if (run) {
    lock.unlock();
    app->exec();
    // Stopped at exit: from here on nothing of Qt runs on this thread.
    lock.lock();
  }
  park(lock);
}

// At exit: the loop is asked to end (with any modal run in it), and waited for a while.
// When Qt is still starting, the thread stops once it is up instead of running its loop.
void park_at_exit() {
  std::unique_lock lock(g_mutex);
  if (g_stopping) return;
  g_stopping = true;
  if (!g_thread || g_parked) return;
  g_cv.wait_for(lock, std::chrono::seconds(5), [] { return g_ready || g_parked; });
  if (g_parked) return;
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  g_cv.wait_for(lock, std::chrono::seconds(2), [] { return g_parked; });
}

// Destroyed when the main thread begins the process's exit, before any exit handler.
struct ExitGuard {
  ~ExitGuard() {
    if (::gettid() == ::getpid()) park_at_exit();
  }
};

// On the main thread: its exit stops the GUI thread first.
void guard_main_thread_exit() {
  if (::gettid() != ::getpid()) return;
  static thread_local ExitGuard guard;
  (void)guard;
}

// The bundle loaded on the main thread guards its exit from the start.
[[maybe_unused]] const bool g_guarded = (guard_main_thread_exit(), true);

}  // namespace

void exit_handler_again() {
  std::lock_guard lock(g_mutex);
  if (g_started && !g_stopping) std::atexit(park_at_exit);
}

void stop_at_exit() {
  park_at_exit();
}

bool start_application() {
  std::unique_lock lock(g_mutex);
  guard_main_thread_exit();
  if (!g_started) {
    if (QCoreApplication::instance()) return true;  // the host's own
    if (g_stopping) return false;
    try {
      g_platform = usable_platform();
      if (g_platform.empty()) return false;
      g_platformList = g_platform + ";minimal";
      g_argv[2] = g_platformList.data();
      // A host that exits while Qt starts stops the thread before Qt's teardown runs.
      std::atexit(park_at_exit);
      g_thread = new std::thread(gui_main);
    } catch (...) {
      return false;
    }
    g_started = true;
  }
  g_cv.wait(lock, [] { return g_ready || g_parked; });
  return !g_stopping && !g_dead;
}

bool run_on_gui(void (*fn)(void*), void* arg, bool wait) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  if (QThread::currentThread() == app->thread()) {
    fn(arg);
    return true;
  }
  {
    std::lock_guard lock(g_mutex);
    if (g_parked || g_stopping) return false;
  }
  // Done is set under the lock once fn has returned; a parked thread never runs it again.
  auto done = std::make_shared<bool>(false);
  QMetaObject::invokeMethod(
      app,
      [fn, arg, done] {
        fn(arg);
        std::lock_guard lock(g_mutex);
        *done = true;
        g_cv.notify_all();
      },
      Qt::QueuedConnection);
  if (!wait) return true;
  std::unique_lock lock(g_mutex);
  g_cv.wait(lock, [&] { return *done || g_parked; });
  return *done;
}

}  // namespace zk::gui
