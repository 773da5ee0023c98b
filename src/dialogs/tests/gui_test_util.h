// Helpers of the window tests: work on the thread that runs the windows, find the
// bundle's windows by their layout name, a key and the device service per test.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QWidget>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "QXBankDriver.h"
#include "processes.h"

namespace guitest {

using namespace std::chrono_literals;
inline constexpr auto kLimit = 30s;

// Runs f on the windows' thread and returns what it returns.
template <class F>
auto on_gui(F f) -> decltype(f()) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return f();
  if constexpr (std::is_void_v<decltype(f())>) {
    QMetaObject::invokeMethod(app, f, Qt::BlockingQueuedConnection);
  } else {
    decltype(f()) r{};
    QMetaObject::invokeMethod(
        app, [&] { r = f(); }, Qt::BlockingQueuedConnection);
    return r;
  }
}

// Polls pred on the windows' thread until it holds; events run meanwhile.
template <class P>
bool wait_for(P pred, std::chrono::milliseconds limit = kLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && on_gui(pred)) return true;
    if (app && QThread::currentThread() == app->thread())
      QTest::qWait(10);
    else
      std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Visible top-level windows made from the layout of that name, oldest first. GUI thread.
inline std::vector<QWidget*> windows(const char* layout) {
  std::vector<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String(layout) && w->isVisible()) out.push_back(w);
  return out;
}
inline QWidget* window(const char* layout) {
  auto all = windows(layout);
  return all.empty() ? nullptr : all.back();
}
// Waits until a window of that layout is up; it, or null.
inline QWidget* wait_window(const char* layout) {
  QWidget* w = nullptr;
  wait_for([&] { return (w = window(layout)) != nullptr; });
  return w;
}
inline bool wait_no_window(const char* layout) {
  return wait_for([&] { return window(layout) == nullptr; });
}
template <class T>
T* child(QWidget* w, const char* name) {
  return w ? w->findChild<T*>(QLatin1String(name)) : nullptr;
}

// Types text as keys into a widget; characters outside ASCII as key events with text.
inline void type_text(QWidget* w, const QString& text) {
  for (QChar ch : text) {
    if (ch.unicode() < 0x80)
      QTest::keyClicks(w, QString(ch));
    else
      QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(ch), Qt::NoModifier);
  }
}

// The PIN window's parts. GUI thread.
struct PinWindow {
  QWidget* w = nullptr;
  QLineEdit* field() const { return child<QLineEdit>(w, "passwdText"); }
  QLabel* tip() const { return child<QLabel>(w, "wrongPinTip"); }
  QPushButton* ok() const { return child<QPushButton>(w, "btnOk"); }
  QPushButton* cancel() const { return child<QPushButton>(w, "btnCancel"); }
  // The tip's text when shown, else empty.
  QString shownTip() const { return tip()->isVisible() ? tip()->text() : QString(); }
};

// Waits for a future, within the limit.
template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds limit = kLimit) {
  return f.wait_for(limit) == std::future_status::ready;
}

// A software key and the device service in a fresh runtime directory, the key opened.
class KeyRig {
 public:
  explicit KeyRig(const std::vector<std::string>& key_args = {}) {
    ok_ = rt_.start_key("gui", key_args) > 0 && rt_.start_daemon() > 0;
    if (ok_) {
      long h = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
      ok_ = h != -1 && h != 0;
      handle_ = reinterpret_cast<void*>(h);
    }
  }
  ~KeyRig() {
    if (ok_) TKDR_DEV_CLOSE(handle_);
  }
  bool ok() const { return ok_; }
  void* handle() const { return handle_; }
  e2e::Runtime& runtime() { return rt_; }
  // Wrong PINs until the key has that many tries left (from six).
  bool tries_left(int n) {
    for (int left = 6; left > n; --left)
      if (TKDR_USER_PIN_VERIFY(handle_, 0, "000000") != (left == 1 ? 0x6AC7 : 0x6AB0 + left - 1))
        return false;
    return true;
  }
  // The key's OK button (manual mode), once the key waits for it.
  bool press(const char* what) {
    return e2e::eventually(
        [&] {
          return rt_.run({e2e::program("zk-keysim"), "press", what, "--name", "gui"}) == 0;
        },
        kLimit);
  }

 private:
  e2e::Runtime rt_;
  bool ok_ = false;
  void* handle_ = nullptr;
};

}  // namespace guitest
