// Dialog entry functions (GuiStuff). Each deliverable compiles its own copy; the records
// below have internal linkage so that copies never see each other's windows.
//
// Controllers come from the bundle by class name and are driven through Qt's
// meta-object calls (slots and invokable methods by name), so no symbol of the bundle
// is linked; windows are reached as objects too, which keeps this unit on Qt Core.
// Records are touched only on the GUI thread; the pairing of signing windows with their
// closes is kept on the calling threads, under a lock.
#include "gui_stuff.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <chrono>
#include <cstdint>
#include <mutex>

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

// The object whose thread runs the windows, or null when no window can be shown.
QObject* gui_context() {
  auto start = bundle_fn<ZKGuiStartApplicationFn>(ZK_GUI_BUNDLE_START);
  if (!start || !start()) return nullptr;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !app->inherits("QApplication")) return nullptr;
  return app;
}

// Runs f on the GUI thread and waits for it; false when there is no GUI thread.
template <class F>
bool on_gui_wait(F f) {
  QObject* ctx = gui_context();
  if (!ctx) return false;
  if (QThread::currentThread() == ctx->thread()) {
    f();
    return true;
  }
  return QMetaObject::invokeMethod(ctx, f, Qt::BlockingQueuedConnection);
}

// Hands f to the GUI thread without waiting (at once when called there).
template <class F>
void on_gui_later(F f) {
  QObject* ctx = gui_context();
  if (!ctx) return;
  if (QThread::currentThread() == ctx->thread()) {
    f();
    return;
  }
  QMetaObject::invokeMethod(ctx, f, Qt::QueuedConnection);
}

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

qint64 run_modal(QObject* controller) {
  qint64 code = 0;
  QMetaObject::invokeMethod(controller, "runModal", Qt::DirectConnection,
                            Q_RETURN_ARG(qint64, code));
  return code;
}

// Replaces a controller record; the replaced one goes when control is back in its loop.
void replace(QPointer<QObject>& record, QObject* controller) {
  if (record && record != controller) record->deleteLater();
  record = controller;
}

void wipe_pin(QObject* controller) {
  if (controller) QMetaObject::invokeMethod(controller, "wipePin", Qt::DirectConnection);
}

// The close sequence of one signing window: end its run, take it off the screen, empty
// the record.
void close_sign_window() {
  if (g_SignWindController) {
    QMetaObject::invokeMethod(g_SignWindController, "stopModal", Qt::DirectConnection,
                              Q_ARG(qint64, 0));
  }
  close_window(g_signWind);
  g_SignWindController = nullptr;
  g_signWindTicket = 0;
}

void close_sign_ticket(std::uint64_t ticket) {
  if (g_SignWindController && g_signWindTicket == ticket) close_sign_window();
}

}  // namespace

long PopPinDlg(void* devHandle, unsigned long userType) {
  long result = 0;
  try {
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
      run_modal(c);
      qint64 status = 0;
      QMetaObject::invokeMethod(c, "devVerifyRetValue", Qt::DirectConnection,
                                Q_RETURN_ARG(qint64, status));
      result = static_cast<long>(status);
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
    const std::uint64_t ticket = begin_sign();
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
      if (sign_closed(ticket)) {
        // Its close came first: the run ends as soon as it has begun.
        QMetaObject::invokeMethod(
            c, [ticket] { close_sign_ticket(ticket); }, Qt::QueuedConnection);
      }
      result = static_cast<long>(run_modal(c));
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
