#include "gui_thread.h"

#include <QApplication>
#include <QThread>
#include <QWidget>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zk::gui {
namespace {

std::mutex g_mutex;
std::condition_variable g_ready_cv;
bool g_started = false;
bool g_ready = false;
bool g_exit_registered = false;
std::thread* g_thread = nullptr;  // never destroyed: the exit handler joins it

int g_argc = 1;
char g_arg0[] = "ZK_QXBKGuiShare";
char* g_argv[] = {g_arg0, nullptr};

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

void gui_main() {
  // Left standing when the thread ends: Qt's exit-time clean-up runs on the main thread
  // after this one and may already have torn down what the destructors would touch.
  auto* app = new QApplication(g_argc, g_argv);
  app->setQuitOnLastWindowClosed(false);
  {
    std::lock_guard lock(g_mutex);
    g_ready = true;
  }
  g_ready_cv.notify_all();
  app->exec();
  for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
}

void stop_gui_thread() {
  std::thread* t = nullptr;
  {
    std::lock_guard lock(g_mutex);
    t = g_thread;
  }
  if (!t || !t->joinable() || t->get_id() == std::this_thread::get_id()) return;
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // Ends the modal runs still open and the application's own loop.
    QMetaObject::invokeMethod(
        app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
  t->join();
}

}  // namespace

bool display_available() {
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

bool start_application() {
  if (QCoreApplication::instance()) {
    std::lock_guard lock(g_mutex);
    if (!g_started || g_ready) return true;
  }
  std::unique_lock lock(g_mutex);
  if (!g_started) {
    if (!display_available()) return false;
    g_started = true;
    try {
      g_thread = new std::thread(gui_main);
    } catch (...) {
      g_started = false;
      return false;
    }
  }
  g_ready_cv.wait(lock, [] { return g_ready; });
  return true;
}

void stop_at_exit() {
  std::lock_guard lock(g_mutex);
  if (!g_thread || g_exit_registered) return;
  g_exit_registered = true;
  std::atexit(stop_gui_thread);
}

}  // namespace zk::gui
