// The two C functions of the bundle that the entry functions look up by name.
#pragma once

#define ZK_GUI_BUNDLE_START "ZKGuiStartApplication"
#define ZK_GUI_BUNDLE_CREATE "ZKGuiCreateController"

extern "C" {
// 1 when windows can be shown: the host's QApplication, or one the bundle runs on a GUI
// thread of its own (started on the first call). 0 when there is no display.
typedef int (*ZKGuiStartApplicationFn)(void);
// A new controller (a QObject) of the named class, not yet initialised, or null for an
// unknown name. Called on the GUI thread.
typedef void* (*ZKGuiCreateControllerFn)(const char* className);
}
