// The bundle's C functions: start and stop of the GUI thread, work handed to it, and
// creation of a controller by class name.
#include <cstring>

#include "LoginWindowController.h"
#include "SignWindowController.h"
#include "bundle_api.h"
#include "gui_thread.h"
#include "tips.h"

#define ZK_C_EXPORT extern "C" __attribute__((visibility("default")))

ZK_C_EXPORT int ZKGuiStartApplication(void) {
  return zk::gui::start_application() ? 1 : 0;
}

// A null fn gives 0. Without wait, 1 from another thread means only that the call was queued, so
// arg has to stay valid until fn has run.
ZK_C_EXPORT int ZKGuiRunOnGuiThread(void (*fn)(void*), void* arg, int wait) {
  return fn && zk::gui::run_on_gui(fn, arg, wait != 0) ? 1 : 0;
}

ZK_C_EXPORT void ZKGuiStopAtExit(void) {
  zk::gui::stop_at_exit();
}

namespace {
template <class T>
void* make() {
  // The void* holds the QObject address for each class, so the receiver has to cast it back to
  // QObject* before anything else.
  return static_cast<QObject*>(new T());
}
struct ClassEntry {
  const char* name;
  void* (*make)();
};
constexpr ClassEntry kClasses[] = {
    {"LoginWindowController", make<LoginWindowController>},
    {"SignWindowController", make<SignWindowController>},
    {"SignModalWindowController", make<SignModalWindowController>},
    {"ConfirmTip", make<ConfirmTip>},
    {"ChgPwdTip", make<ChgPwdTip>},
    {"ZKFormatWindowController", make<ZKFormatWindowController>},
};
}  // namespace

// Names match exactly, including case. A null or unknown name gives nullptr, and so does a
// throwing constructor, which keeps exceptions out of C callers.
ZK_C_EXPORT void* ZKGuiCreateController(const char* className) {
  if (!className) return nullptr;
  for (const ClassEntry& c : kClasses) {
    if (std::strcmp(c.name, className) == 0) {
      try {
        return c.make();
      } catch (...) {
        return nullptr;
      }
    }
  }
  return nullptr;
}
