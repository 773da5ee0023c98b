// Hosts of the window tests, each a process of its own.
//
// dialogs_host tip qt|plain TIP SHOT REF: shows a tip and then blocks its calling thread,
// as the plug-in's browser and the application do while the key waits. qt: the host runs
// its own QApplication on the main thread; plain: it has none and the bundle runs its own
// GUI thread. TIP is confirm, chgpwd or format. While blocked, the host has the screen
// saved to SHOT; then it saves the tip as it paints itself to REF and prints the tip's
// place on the screen: "x y width height".
//
// dialogs_host exit SCENARIO: a host without Qt that returns from main right after
// using the windows: sign-format (a signing window its worker closed, then the formatting
// tip shown and closed; worker-sign-format: the same from a worker, the main thread never
// calling in; worker-busy: only another thread calls in, from the start and on), sign (the worker's
// close before the window is up), confirm and chgpwd (a tip left up), confirm-close, sign-up (a tip
// and a signing window still up) and busy (another thread still calling in). Exit status 9: the
// windows' thread still ran Qt code when an exit handler registered after the window work ran.
//
// dialogs_host env: calls every entry function as a host without Qt does and prints the
// platform the windows came up on ("none" without windows) and how many tips are up.
//
// Hosts driven through the display server by the test (the customer's input comes from
// outside). HOST says who calls in: plain (the main thread of a host without Qt), worker
// (only a worker thread of such a host), qt (the main thread of a host running its own
// QApplication, from inside its event loop), qt-worker (a worker thread of that host, its
// main thread in the event loop). Each window of the bundle, once on screen, is told as
// "window LAYOUT ID WIDTH HEIGHT EXPOSED", its buttons as "button NAME X Y" (the centre,
// inside the window), then "shown"; with DIR the window's own rendering is saved to
// DIR/LAYOUT-N.png. The host returns from main when done.
//   pin HOST [DIR]: PopPinDlg on the key; "result 0x... PIN" (PIN "-" for NULL).
//   pins HOST: two PopPinDlg at once, from HOST's caller and another worker thread;
//     "result 0x... PIN" for each as it returns. For qt the main thread's window comes
//     first.
//   sign HOST [DIR]: PopSignTip; CloseSignTip (from a worker) on the line "close" on stdin;
//     "result N".
//   signs early|serial: two PopSignTip at once from two threads, each closed by a worker's
//     CloseSignTip: serial closes each window once it is up, early gives both closes once
//     the first is up. "gone MS" for each window: how long after its close it went;
//     "returned" when both calls have.
//   click-tip HOST TIP: pops the tip and waits until the customer closed it ("closed").
//   display-gone [tip|sign]: tip (the default) shows a tip ("up") and waits for the line
//     "gone" on stdin (its display has gone away); sign pops a signing window nobody closes,
//     tells "up" once it is on screen and "returned N" when the call returns. Then it calls
//     every entry function again and prints "alive".
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QXBankDriver.h"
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

// An exit handler registered after all window work, as Qt registers its own teardown on
// first use of a feature: when it runs, the windows' thread must run no Qt code any more.
std::atomic<bool> g_guiRanAtExit{false};
void probe_gui_at_exit() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app, [] { g_guiRanAtExit = true; }, Qt::QueuedConnection);
  for (int i = 0; i < 30 && !g_guiRanAtExit; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (g_guiRanAtExit) ::_exit(9);
}

// A signing window its worker closed, then the formatting tip shown and closed.
void sign_format() {
  std::thread worker([] {
    // The key's answer comes while the window is up, or before.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CloseSignTip();
  });
  char info[] = "amount: 1.00";
  PopSignTip(0, info);
  worker.join();
  PopFormatTip();
  CloseFormatTip();
}

int exit_main(const std::string& scenario) {
  if (scenario == "sign-format") {
    sign_format();
  } else if (scenario == "worker-sign-format") {
    // The main thread never calls in.
    std::thread(sign_format).join();
  } else if (scenario == "worker-busy") {
    // The main thread never calls in; another thread calls in from the start (Qt may still
    // be starting) and goes on while the host ends.
    std::thread([] {
      for (;;) {
        PopConfirmTip();
        CloseConfirmTip();
      }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(::getpid() % 40));
  } else if (scenario == "confirm") {
    PopConfirmTip();
  } else if (scenario == "sign") {
    std::thread worker([] { CloseSignTip(); });
    char info[] = "amount: 1.00";
    PopSignTip(0, info);
    worker.join();
  } else if (scenario == "confirm-close") {
    PopConfirmTip();
    CloseConfirmTip();
  } else if (scenario == "chgpwd") {
    PopChgPwdTip();
  } else if (scenario == "sign-up") {
    // The host ends while a tip and a signing window are up.
    PopConfirmTip();
    std::thread([] {
      char info[] = "amount: 1.00";
      PopSignTip(0, info);
    }).detach();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      on_gui([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          up = up || (w->objectName() == QLatin1String("SignWindowController") && w->isVisible());
      });
    }
    if (!up) return 4;
  } else if (scenario == "busy") {
    // Another thread of the host keeps the windows' thread busy while the host ends.
    PopConfirmTip();
    std::thread([] {
      for (;;) {
        PopConfirmTip();
        CloseConfirmTip();
      }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } else {
    return 2;
  }
  std::atexit(probe_gui_at_exit);
  return 0;
}

std::mutex g_outMutex;
void say(const std::string& line) {
  std::lock_guard lock(g_outMutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Watcher;
std::unique_ptr<Watcher> watch(std::vector<std::string> layouts, std::string dir);

// Runs the calls as HOST makes them, with a watcher of the layouts' windows (which goes
// before the host's QApplication), and returns when all have returned.
bool run_as(const std::string& host, int& argc, char** argv, std::vector<std::string> layouts,
            const std::string& dir, std::vector<std::function<void()>> calls) {
  std::vector<std::thread> threads;
  if (host == "plain" || host == "worker") {
    auto w = watch(layouts, dir);
    const bool main_calls = host == "plain";
    for (std::size_t i = main_calls ? 1 : 0; i < calls.size(); ++i) threads.emplace_back(calls[i]);
    if (main_calls) calls[0]();
    for (auto& t : threads) t.join();
    return true;
  }
  if (host != "qt" && host != "qt-worker") return false;
  QApplication app(argc, argv);
  // The host's loop runs until its calls are done, with or without windows.
  app.setQuitOnLastWindowClosed(false);
  auto w = watch(layouts, dir);
  std::atomic<int> left{static_cast<int>(calls.size())};
  auto done = [&] {
    if (--left == 0)
      QMetaObject::invokeMethod(
          &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  };
  const bool main_calls = host == "qt";
  for (std::size_t i = main_calls ? 1 : 0; i < calls.size(); ++i)
    threads.emplace_back([&, i] {
      calls[i]();
      done();
    });
  if (main_calls)
    // From a timer: a call from inside the delivery of a posted event holds back the
    // events posted before it.
    QTimer::singleShot(1, &app, [&] {
      calls[0]();
      done();
    });
  app.exec();
  for (auto& t : threads) t.join();
  w.reset();
  return true;
}

// Tells each window of the layouts once it is on screen, and counts those that went.
// It hears of them from Qt's own event delivery (an event filter on the windows' thread,
// set with one call there): a watcher that called in over and over would wake that thread
// each time and hide a thread that never wakes for its display's events.
class Watcher {
 public:
  Watcher(std::vector<std::string> layouts, std::string dir)
      : layouts_(std::move(layouts)), dir_(std::move(dir)), thread_([this] { run(); }) {}
  ~Watcher() {
    stop_ = true;
    thread_.join();
    if (filter_) on_gui([this] { delete filter_; });
  }
  int shown() const { return shown_; }
  int gone() const { return gone_; }

 private:
  // Made on the windows' thread, as a filter must be.
  class Filter : public QObject {
   public:
    explicit Filter(Watcher* w) : w_(w) {}
    bool eventFilter(QObject* o, QEvent* e) override {
      // Told a moment after it is first shown, once it has painted itself.
      if (e->type() == QEvent::Expose) QTimer::singleShot(300, this, [w = w_] { w->look(); });
      if (e->type() == QEvent::Hide && o->isWidgetType()) w_->hidden(static_cast<QWidget*>(o));
      return false;
    }

   private:
    Watcher* w_;
  };

  void run() {
    while (!stop_ && !QCoreApplication::instance())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (stop_) return;
    on_gui([this] {
      filter_ = new Filter(this);
      QCoreApplication::instance()->installEventFilter(filter_);
      look();
    });
  }
  void hidden(QWidget* w) {
    if (w->isWindow() && seen_.count(w) && !hidden_.count(w)) {
      hidden_.insert(w);
      ++gone_;
    }
  }
  void look() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      const std::string layout = w->objectName().toStdString();
      if (std::find(layouts_.begin(), layouts_.end(), layout) == layouts_.end()) continue;
      if (!w->isVisible() || !w->windowHandle() || seen_.count(w)) continue;
      // Told once the display shows it (on X: mapped).
      if (!w->windowHandle()->isExposed()) continue;
      seen_.insert(w);
      const int n = static_cast<int>(seen_.size());
      if (!dir_.empty()) {
        QImage image(w->size(), QImage::Format_RGB32);
        w->render(&image);
        image.save(QString::fromStdString(dir_ + "/" + layout + "-" + std::to_string(n) + ".png"));
      }
      say("window " + layout + " " + std::to_string(w->winId()) + " " + std::to_string(w->width()) +
          " " + std::to_string(w->height()) + " 1");
      for (QPushButton* b : w->findChildren<QPushButton*>()) {
        if (!b->isVisible()) continue;
        const QPoint c = b->mapTo(w, b->rect().center());
        say("button " + b->objectName().toStdString() + " " + std::to_string(c.x()) + " " +
            std::to_string(c.y()));
      }
      say("shown");
      ++shown_;
    }
  }

  std::vector<std::string> layouts_;
  std::string dir_;
  std::set<QWidget*> seen_, hidden_;  // GUI thread
  std::atomic<int> shown_{0}, gone_{0};
  std::atomic<bool> stop_{false};
  Filter* filter_ = nullptr;  // set on the windows' thread before the thread below ends
  std::thread thread_;
};

// The watcher of the host's calls while they run.
std::atomic<Watcher*> g_watcher{nullptr};

std::unique_ptr<Watcher> watch(std::vector<std::string> layouts, std::string dir) {
  auto w = std::make_unique<Watcher>(std::move(layouts), std::move(dir));
  g_watcher = w.get();
  return w;
}

std::string hex(long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

// The software key of the test's runtime directory.
void* open_key() {
  const long h = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
  return (h == 0 || h == -1) ? nullptr : reinterpret_cast<void*>(h);
}

template <class P>
bool poll_until(P p, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return p();
}

int pin_main(int argc, char** argv) {
  if (argc < 3) return 2;
  void* key = open_key();
  if (!key) return 3;
  const std::string mode = argv[1];
  const std::string host = argv[2];
  auto pop = [key] {
    const long r = PopPinDlg(key, 0);
    const char* pin = GetInputPin();
    say("result " + hex(r) + " " + (pin ? pin : "-"));
  };
  std::vector<std::function<void()>> calls = {pop};
  if (mode == "pins" && host == "qt") {
    // The main thread's window first: the worker's call waits for its turn.
    calls.push_back([&] {
      poll_until([] { return g_watcher.load() && g_watcher.load()->shown() > 0; });
      pop();
    });
  } else if (mode == "pins") {
    calls.push_back(pop);
  }
  const bool ran =
      run_as(host, argc, argv, {"LoginWindowController"}, argc > 3 ? argv[3] : "", calls);
  TKDR_DEV_CLOSE(key);
  return ran ? 0 : 2;
}

// Lines from stdin, one at a time, to whoever waits for one.
bool wait_line(const std::string& want) {
  std::string line;
  while (std::getline(std::cin, line))
    if (line == want) return true;
  return false;
}

int sign_main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::thread closer([] {
    if (wait_line("close")) CloseSignTip();
  });
  const bool ran =
      run_as(argv[2], argc, argv, {"SignWindowController"}, argc > 3 ? argv[3] : "", {[] {
               char info[] = "转账金额: 100.00\n收款账户: 6222 0200 1234 5678";
               say("result " + std::to_string(PopSignTip(0, info)));
             }});
  closer.join();
  return ran ? 0 : 2;
}

// Visible signing windows, oldest first (on the windows' thread).
std::vector<QWidget*> sign_windows() {
  std::vector<QWidget*> out;
  on_gui([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("SignWindowController") && w->isVisible())
        out.push_back(w);
  });
  return out;
}

int signs_main(const std::string& pattern) {
  if (pattern != "early" && pattern != "serial") return 2;
  std::atomic<int> returned{0};
  auto pop = [&] {
    char info[] = "amount: 1.00";
    PopSignTip(0, info);
    ++returned;
  };
  std::thread a(pop), b(pop);
  using Clock = std::chrono::steady_clock;
  // Waits until the window w is gone; how long after since.
  auto gone_after = [](QWidget* w, Clock::time_point since) {
    const bool gone = poll_until([&] {
      auto up = sign_windows();
      return std::find(up.begin(), up.end(), w) == up.end();
    });
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    say("gone " + (gone ? std::to_string(ms) : std::string("never")));
  };
  QWidget* first = nullptr;
  poll_until([&] {
    auto up = sign_windows();
    if (!up.empty()) first = up.front();
    return first != nullptr;
  });
  if (!first) return 4;
  auto t0 = Clock::now();
  CloseSignTip();
  if (pattern == "early") CloseSignTip();
  gone_after(first, t0);
  QWidget* second = nullptr;
  Clock::time_point seen;
  const bool up = poll_until([&] {
    for (QWidget* w : sign_windows())
      if (w != first) second = w;
    seen = Clock::now();
    return second != nullptr || returned == 2;
  });
  if (pattern == "serial") {
    if (!up || !second) return 5;
    t0 = Clock::now();
    CloseSignTip();
    gone_after(second, t0);
  } else if (second) {
    // Its close came before it was up: it goes as soon as it is up.
    gone_after(second, seen);
  } else {
    say("gone 0");
  }
  a.join();
  b.join();
  say("returned");
  return 0;
}

int click_tip_main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string tip = argv[3];
  const char* layout = layout_of(tip);
  std::atomic<bool> popped{false};
  bool closed = false;
  // The tip is shown by HOST's caller; another thread waits for it to go (a Qt host's
  // loop goes on meanwhile), as the watcher hears of it.
  auto gone = [] { return g_watcher.load() && g_watcher.load()->gone() > 0; };
  const bool ran = run_as(argv[2], argc, argv, {layout}, "",
                          {[&] {
                             pop(tip);
                             popped = true;
                           },
                           [&] {
                             closed = poll_until([&] { return popped.load(); }) &&
                                      poll_until(gone, std::chrono::seconds(30));
                           }});
  if (closed) say("closed");
  return ran && closed ? 0 : 5;
}

int display_gone_main(const std::string& window) {
  if (window == "tip") {
    PopConfirmTip();
    say(QCoreApplication::instance() ? "up" : "no windows");
    if (!wait_line("gone")) return 4;
  } else if (window == "sign") {
    // Only the display's going can end this call.
    std::thread teller([] {
      const bool up = poll_until(
          [] {
            bool shown = false;
            for (QWidget* w : sign_windows())
              on_gui(
                  [&] { shown = shown || (w->windowHandle() && w->windowHandle()->isExposed()); });
            return shown;
          },
          std::chrono::seconds(30));
      say(up ? "up" : "no windows");
    });
    char info[] = "amount: 1.00";
    const int r = PopSignTip(0, info);
    teller.join();
    say("returned " + std::to_string(r));
  } else {
    return 2;
  }
  // The display went away: every call returns, the PIN window as one that cannot be made.
  PopConfirmTip();
  CloseConfirmTip();
  PopFormatTip();
  CloseFormatTip();
  char info[] = "amount: 1.00";
  std::thread closer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CloseSignTip();
  });
  PopSignTip(0, info);
  closer.join();
  const long r = PopPinDlg(reinterpret_cast<void*>(1), 0);
  say("alive " + hex(r));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tip") return tip_main(argc, argv);
  if (mode == "env") return env_main();
  if (mode == "exit" && argc == 3) return exit_main(argv[2]);
  if (mode == "pin" || mode == "pins") return pin_main(argc, argv);
  if (mode == "sign") return sign_main(argc, argv);
  if (mode == "signs" && argc == 3) return signs_main(argv[2]);
  if (mode == "click-tip") return click_tip_main(argc, argv);
  if (mode == "display-gone") return display_gone_main(argc > 2 ? argv[2] : "tip");
  return 2;
}
