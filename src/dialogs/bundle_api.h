// The two C functions of the bundle that the entry functions look up by name.
#pragma once

#define ZK_GUI_BUNDLE_START "ZKGuiStartApplication"
#define ZK_GUI_BUNDLE_CREATE "ZKGuiCreateController"
#define ZK_GUI_BUNDLE_BEGUN "ZKGuiWorkBegun"

extern "C" {
// 1 when windows can be shown: the host's QApplication, or one the bundle runs on a GUI
// thread of its own (started on the first call, woken on later ones). 0 when there is no
// display. Every 1 is answered by one ZKGuiWorkBegun once the handed work has begun.
typedef int (*ZKGuiStartApplicationFn)(void);
typedef void (*ZKGuiWorkBegunFn)(void);
// A new controller (a QObject) of the named class, not yet initialised, or null for an
// unknown name. Called on the GUI thread.
typedef void* (*ZKGuiCreateControllerFn)(const char* className);
}
