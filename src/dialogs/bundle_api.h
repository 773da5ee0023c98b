// The two C functions of the bundle that the entry functions look up by name.
#pragma once

#define ZK_GUI_BUNDLE_START "ZKGuiStartApplication"
#define ZK_GUI_BUNDLE_CREATE "ZKGuiCreateController"
#define ZK_GUI_BUNDLE_RUN "ZKGuiRunOnGuiThread"
#define ZK_GUI_BUNDLE_STOP "ZKGuiStopAtExit"

extern "C" {
// 1 when windows can be shown: the host's QApplication, or one the bundle runs on a GUI
// thread of its own (started on the first call). 0 when there is no display.
typedef int (*ZKGuiStartApplicationFn)(void);
// A new controller (a QObject) of the named class, not yet initialised, or null for an
// unknown name. Called on the GUI thread.
typedef void* (*ZKGuiCreateControllerFn)(const char* className);
// Runs fn(arg) on the thread of the windows (at once when called there); with wait set,
// returns once it has run. 0 when it did not run or was left unfinished, because the
// windows' thread has stopped for good (the host's exit, or its display gone).
typedef int (*ZKGuiRunOnGuiThreadFn)(void (*fn)(void*), void* arg, int wait);
// The host's exit has begun: the bundle's GUI thread stops running Qt code.
typedef void (*ZKGuiStopAtExitFn)(void);
}
