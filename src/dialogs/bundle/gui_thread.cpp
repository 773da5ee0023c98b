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
#include <string>
#include <thread>

#include "qt_platform.h"

namespace zk::gui {
namespace {

// Never destroyed: the stopped thread waits on them until the process ends.
std::mutex& g_mutex = *new std::mutex;
std::condition_variable& g_cv = *new std::condition_variable;
bool g_started = false;
bool g_ready = false;
bool g_parked = false;
bool g_stopping = false;
std::thread* g_thread = nullptr;  // never destroyed: it stays stopped until the process ends

// The application's arguments: the platform it was found to start on. Kept for its life.
int g_argc = 3;
char g_arg0[] = "ZK_QXBKGuiShare";
char g_arg1[] = "-platform";
std::string& g_platform = *new std::string;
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

void gui_main() {
  qInstallMessageHandler(no_messages);
  // Never destroyed: Qt's exit-time clean-up on the main thread owns what it would touch.
  auto* app = new QApplication(g_argc, g_argv);
  app->setQuitOnLastWindowClosed(false);
  warm_up();
  std::atexit(park_at_exit);
  {
    std::lock_guard lock(g_mutex);
    g_ready = true;
  }
  g_cv.notify_all();
  app->exec();
  // Stopped at exit: from here on nothing of Qt runs on this thread.
  std::unique_lock lock(g_mutex);
  g_parked = true;
  g_cv.notify_all();
  g_cv.wait(lock, [] { return false; });
}

// At exit: the loop is asked to end (with any modal run in it), and waited for a while.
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

bool start_application() {
  std::unique_lock lock(g_mutex);
  if (!g_started) {
    if (QCoreApplication::instance()) return true;  // the host's own
    try {
      g_platform = usable_platform();
      if (g_platform.empty()) return false;
      g_argv[2] = g_platform.data();
      g_thread = new std::thread(gui_main);
    } catch (...) {
      return false;
    }
    g_started = true;
  }
  g_cv.wait(lock, [] { return g_ready; });
  return !g_stopping;
}

}  // namespace zk::gui
