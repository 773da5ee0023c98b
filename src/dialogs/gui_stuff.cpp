// Dialog entry functions (GuiStuff). Each deliverable compiles its own copy; the records
// below have internal linkage so that copies never see each other's windows.
//
// Controllers come from the bundle by class name and are driven through Qt's
// meta-object calls (slots and invokable methods by name), so no symbol of the bundle
// is linked; windows are reached as objects too, which keeps this unit on Qt Core.
// Records are touched only on the GUI thread; the pairing of signing windows with their
// closes, and the turns of modal runs, are kept on the calling threads, under locks.
#include "gui_stuff.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QVariant>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bundle_api.h"

#ifndef ZK_GUI_BUNDLE_PATH
#error "ZK_GUI_BUNDLE_PATH must name the installed bundle"
#endif

namespace {

QPointer<QObject> g_LoginWindController;
QPointer<QObject> g_loginWind;
QPointer<QObject> g_FormatWindController;
QPointer<QObject> g_formatWind;
QPointer<QObject> g_SignWindController;
QPointer<QObject> g_signWind;
QPointer<QObject> g_confirmTip;
QPointer<QObject> g_confirmWind;
QPointer<QObject> g_chgpwdTip;
QPointer<QObject> g_chgpwdWind;

// Signing windows and their closes are paired on the calling threads: a close belongs to
// the oldest PopSignTip that has begun and has no close yet. With none, the close is held
// for a PopSignTip that begins within kHeldClose (the key answered before the window was
// asked for) and then dropped. A window that took a held close may still get a close of
// its own before the next PopSignTip begins: then the held one was stray, and the close
// ends nothing, so that a stray close never ends a later window. Calls begin in ticket
// order, so the paired ones are always the first g_signClosed.
constexpr auto kHeldClose = std::chrono::seconds(1);
std::mutex g_signMutex;
std::uint64_t g_signBegun = 0;   // tickets of PopSignTip calls so far
std::uint64_t g_signClosed = 0;  // tickets 1 to this have their close
bool g_closeHeld = false;
std::chrono::steady_clock::time_point g_closeHeldAt;
bool g_ownCloseDue = false;          // the latest PopSignTip took a held close
std::uint64_t g_signWindTicket = 0;  // ticket of the window in g_SignWindController (GUI thread)

// The signing windows whose modal run goes on, by ticket (GUI thread; never destroyed).
struct SignRun {
  std::uint64_t ticket;
  QPointer<QObject> controller;
  QPointer<QObject> window;
};
std::vector<SignRun>& g_signRuns = *new std::vector<SignRun>;

// A new PopSignTip's ticket; a held close still waiting is its close.
std::uint64_t begin_sign() {
  std::lock_guard lock(g_signMutex);
  const std::uint64_t ticket = ++g_signBegun;
  g_ownCloseDue = g_closeHeld && std::chrono::steady_clock::now() - g_closeHeldAt <= kHeldClose;
  if (g_ownCloseDue) g_signClosed = ticket;
  g_closeHeld = false;
  return ticket;
}

// The ticket a close belongs to, or 0 when it is held or ends nothing.
std::uint64_t pair_close() {
  std::lock_guard lock(g_signMutex);
  if (g_signClosed < g_signBegun) return ++g_signClosed;
  if (g_ownCloseDue) {
    g_ownCloseDue = false;
    return 0;
  }
  g_closeHeld = true;
  g_closeHeldAt = std::chrono::steady_clock::now();
  return 0;
}

bool sign_closed(std::uint64_t ticket) {
  std::lock_guard lock(g_signMutex);
  return ticket <= g_signClosed;
}

void* bundle() {
  // The same handle for the same path; the bundle is never unloaded.
  static void* handle = dlopen(ZK_GUI_BUNDLE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  return handle;
}

template <class Fn>
Fn bundle_fn(const char* name) {
  void* b = bundle();
  return b ? reinterpret_cast<Fn>(dlsym(b, name)) : nullptr;
}

// Once the main thread's exit has begun, no window starts any more (the bundle may not
// even be loaded yet). Never destroyed.
std::mutex& g_startMutex = *new std::mutex;
bool g_exiting = false;

// The object whose thread runs the windows, or null when no window can be shown.
QObject* gui_context() {
  {
    std::lock_guard lock(g_startMutex);
    if (g_exiting) return nullptr;
    auto start = bundle_fn<ZKGuiStartApplicationFn>(ZK_GUI_BUNDLE_START);
    if (!start || !start()) return nullptr;
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !app->inherits("QApplication")) return nullptr;
  return app;
}

// Runs f on the GUI thread and waits for it; false when there is no GUI thread, or it
// stopped before f had run to its end.
template <class F>
bool on_gui_wait(F f) {
  if (!gui_context()) return false;
  auto run = bundle_fn<ZKGuiRunOnGuiThreadFn>(ZK_GUI_BUNDLE_RUN);
  return run && run([](void* p) { (*static_cast<F*>(p))(); }, &f, 1) != 0;
}

// Hands f to the GUI thread without waiting (at once when called there).
template <class F>
void on_gui_later(F f) {
  if (!gui_context()) return;
  auto run = bundle_fn<ZKGuiRunOnGuiThreadFn>(ZK_GUI_BUNDLE_RUN);
  if (!run) return;
  auto* later = new F(std::move(f));
  auto call = [](void* p) {
    auto* g = static_cast<F*>(p);
    (*g)();
    delete g;
  };
  if (!run(call, later, 0)) delete later;
}

// The main thread's exit stops the bundle's GUI thread before any exit handler runs
// (when this copy is loaded on the main thread; the bundle guards itself as well).
struct MainExitGuard {
  ~MainExitGuard() {
    std::lock_guard lock(g_startMutex);
    g_exiting = true;
    void* b = dlopen(ZK_GUI_BUNDLE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!b) return;
    if (auto stop = reinterpret_cast<ZKGuiStopAtExitFn>(dlsym(b, ZK_GUI_BUNDLE_STOP))) stop();
  }
};
[[maybe_unused]] const bool g_mainGuarded = [] {
  if (::gettid() == ::getpid()) {
    static thread_local MainExitGuard guard;
    (void)guard;
  }
  return true;
}();

// One modal run at a time among the calling threads: a later PopPinDlg or PopSignTip waits
// for its turn, in the order the calls came. The windows' own thread cannot wait (the run
// before it would never end there): it takes a free turn, or runs inside the current one.
std::mutex& g_turnMutex = *new std::mutex;
std::condition_variable& g_turnCv = *new std::condition_variable;
std::uint64_t g_turnsGiven = 0;
std::uint64_t g_turnNow = 0;

// Queued runs as the call takes its place in the line, so that what it does (a signing
// window's ticket) comes in the order of the turns.
class ModalTurn {
 public:
  template <class Queued>
  explicit ModalTurn(Queued queued) {
    QObject* ctx = gui_context();
    std::unique_lock lock(g_turnMutex);
    queued();
    if (!ctx) return;
    if (QThread::currentThread() == ctx->thread()) {
      if (g_turnNow != g_turnsGiven) return;
      ++g_turnsGiven;
    } else {
      const std::uint64_t mine = g_turnsGiven++;
      g_turnCv.wait(lock, [mine] { return g_turnNow == mine; });
    }
    held_ = true;
  }
  ~ModalTurn() {
    if (!held_) return;
    std::lock_guard lock(g_turnMutex);
    ++g_turnNow;
    g_turnCv.notify_all();
  }
  ModalTurn(const ModalTurn&) = delete;
  ModalTurn& operator=(const ModalTurn&) = delete;

 private:
  bool held_ = false;
};

// Binding steps 1-3: a controller of the class, initialised by init (which returns
// false when the controller cannot be set up). Null when it cannot be created.
template <class Init>
QObject* create_controller(const char* className, Init init) {
  auto create = bundle_fn<ZKGuiCreateControllerFn>(ZK_GUI_BUNDLE_CREATE);
  if (!create) return nullptr;
  auto* obj = static_cast<QObject*>(create(className));
  if (!obj) return nullptr;
  bool ok = false;
  if (!init(obj, ok) || !ok) {
    delete obj;
    return nullptr;
  }
  return obj;
}

QObject* create_with_init(const char* className) {
  return create_controller(className, [](QObject* o, bool& ok) {
    return QMetaObject::invokeMethod(o, "init", Qt::DirectConnection, Q_RETURN_ARG(bool, ok));
  });
}

// The controller's window, loaded and set up on the first request.
QObject* window_of(QObject* controller) {
  QObject* w = nullptr;
  if (controller)
    QMetaObject::invokeMethod(controller, "windowObject", Qt::DirectConnection,
                              Q_RETURN_ARG(QObject*, w));
  return w;
}

// PutWindowFront: the controller shows its window over any parent and activates it.
void put_window_front(QObject* controller, QObject* window) {
  if (controller && window)
    QMetaObject::invokeMethod(controller, "putWindowFront", Qt::DirectConnection);
}

void close_window(QObject* window) {
  if (window) QMetaObject::invokeMethod(window, "close", Qt::DirectConnection);
}

// A controller whose modal run goes on is kept until that run's caller is done with it.
constexpr char kInRun[] = "zkInModalRun";
constexpr char kReplaced[] = "zkReplaced";

qint64 run_modal(QObject* controller) {
  qint64 code = 0;
  controller->setProperty(kInRun, true);
  QPointer<QObject> own(controller);
  QMetaObject::invokeMethod(controller, "runModal", Qt::DirectConnection,
                            Q_RETURN_ARG(qint64, code));
  if (own) own->setProperty(kInRun, false);
  return code;
}

// The caller of a modal run is done with its controller: one replaced meanwhile goes.
void done_with(QObject* controller) {
  if (controller && controller->property(kReplaced).toBool()) controller->deleteLater();
}

// Replaces a controller record; the replaced one goes when control is back in its loop,
// or once its modal run's caller is done with it.
void replace(QPointer<QObject>& record, QObject* controller) {
  if (record && record != controller) {
    if (record->property(kInRun).toBool())
      record->setProperty(kReplaced, true);
    else
      record->deleteLater();
  }
  record = controller;
}

void wipe_pin(QObject* controller) {
  if (controller) QMetaObject::invokeMethod(controller, "wipePin", Qt::DirectConnection);
}

// The close sequence of the signing window of that ticket: end its run, take it off the
// screen, empty the record when it holds that window.
void close_sign_ticket(std::uint64_t ticket) {
  for (const SignRun& run : g_signRuns) {
    if (run.ticket != ticket) continue;
    if (run.controller)
      QMetaObject::invokeMethod(run.controller, "stopModal", Qt::DirectConnection,
                                Q_ARG(qint64, 0));
    close_window(run.window);
  }
  if (g_SignWindController && g_signWindTicket == ticket) {
    g_SignWindController = nullptr;
    g_signWindTicket = 0;
  }
}

}  // namespace

long PopPinDlg(void* devHandle, unsigned long userType) {
  long result = 0;
  try {
    const ModalTurn turn([] {});
    on_gui_wait([&] {
      // The previous controller's PIN is no longer lent out.
      wipe_pin(g_LoginWindController);
      QObject* c = create_with_init("LoginWindowController");
      replace(g_LoginWindController, c);
      if (!c) return;
      QMetaObject::invokeMethod(c, "SetDevHandle", Qt::DirectConnection, Q_ARG(void*, devHandle),
                                Q_ARG(uint, static_cast<uint>(userType & 0xFF)));
      g_loginWind = window_of(c);
      put_window_front(c, g_loginWind);
      QPointer<QObject> own(c);
      run_modal(c);
      if (!own) return;
      qint64 status = 0;
      QMetaObject::invokeMethod(own, "devVerifyRetValue", Qt::DirectConnection,
                                Q_RETURN_ARG(qint64, status));
      result = static_cast<long>(status);
      done_with(own);
    });
  } catch (...) {
  }
  return result;
}

char* GetInputPin() {
  char* pin = nullptr;
  try {
    on_gui_wait([&] {
      if (g_LoginWindController)
        QMetaObject::invokeMethod(g_LoginWindController, "pcPin", Qt::DirectConnection,
                                  Q_RETURN_ARG(char*, pin));
    });
  } catch (...) {
  }
  return pin;
}

void PopFormatTip() {
  try {
    on_gui_wait([] {
      if (!g_FormatWindController)
        g_FormatWindController = create_with_init("ZKFormatWindowController");
      if (!g_FormatWindController) return;
      g_formatWind = window_of(g_FormatWindController);
      put_window_front(g_FormatWindController, g_formatWind);
    });
  } catch (...) {
  }
}

void CloseFormatTip() {
  try {
    on_gui_later([] { close_window(g_formatWind); });
  } catch (...) {
  }
}

long PopSignTip(unsigned int type, char* confirmInfo) {
  long result = 0;
  try {
    std::uint64_t ticket = 0;
    const ModalTurn turn([&] { ticket = begin_sign(); });
    on_gui_wait([&] {
      const char* cls =
          (type == 1 || type == 2) ? "SignModalWindowController" : "SignWindowController";
      const char* info = confirmInfo ? confirmInfo : "";
      QObject* c = create_controller(cls, [&](QObject* o, bool& ok) {
        return QMetaObject::invokeMethod(o, "initWithDevType", Qt::DirectConnection,
                                         Q_RETURN_ARG(bool, ok), Q_ARG(int, static_cast<int>(type)),
                                         Q_ARG(const char*, info));
      });
      replace(g_SignWindController, c);
      g_signWindTicket = c ? ticket : 0;
      if (!c) return;  // no window: nothing to run
      g_signWind = window_of(c);
      put_window_front(c, g_signWind);
      g_signRuns.push_back({ticket, c, g_signWind});
      if (sign_closed(ticket)) {
        // Its close came first: the run ends as soon as it has begun.
        QMetaObject::invokeMethod(
            c, [ticket] { close_sign_ticket(ticket); }, Qt::QueuedConnection);
      }
      QPointer<QObject> own(c);
      result = static_cast<long>(run_modal(c));
      std::erase_if(g_signRuns, [ticket](const SignRun& r) { return r.ticket == ticket; });
      done_with(own);
    });
  } catch (...) {
  }
  return result;
}

void CloseSignTip() {
  try {
    const std::uint64_t ticket = pair_close();
    if (ticket) on_gui_later([ticket] { close_sign_ticket(ticket); });
  } catch (...) {
  }
}

void PopConfirmTip() {
  try {
    on_gui_wait([] {
      QObject* c = create_with_init("ConfirmTip");
      g_confirmTip = c;
      if (!c) return;
      g_confirmWind = window_of(c);
      put_window_front(c, g_confirmWind);
    });
  } catch (...) {
  }
}

void CloseConfirmTip() {
  try {
    on_gui_later([] {
      if (!g_confirmTip) return;
      close_window(window_of(g_confirmTip));
      close_window(g_confirmWind);
      g_confirmTip = nullptr;
    });
  } catch (...) {
  }
}

void PopChgPwdTip() {
  try {
    on_gui_wait([] {
      QObject* c = create_with_init("ChgPwdTip");
      g_chgpwdTip = c;
      if (!c) return;
      g_chgpwdWind = window_of(c);
      put_window_front(c, g_chgpwdWind);
    });
  } catch (...) {
  }
}
