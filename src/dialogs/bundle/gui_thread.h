// The bundle's own GUI thread, for hosts without a QApplication. The first start runs a
// QApplication on a thread of its own (it stays up when its last window closes). With
// no display at all nothing is started, since Qt would abort the host.
//
// The thread runs Qt's event loop only while windows are up or work is handed to it:
// once the last window has closed it parks outside Qt, and every start wakes it. At exit
// a handler parks it (never a static destructor, never Qt's own destructors), so that
// nothing of Qt runs on it while the process tears Qt down.
#pragma once

namespace zk::gui {

// True when a QApplication runs: the host's, or ours (woken when parked). Each true
// answer counts one piece of work handed to the application's thread, which stays awake
// until work_begun() has been called for it (on that thread, or at once on a failure).
bool start_application();
void work_begun();
// On the GUI thread, after a window closed: parks the thread once nothing is up.
void park_when_idle();
// After a window's first paint: the exit handler again, so that it runs before the
// teardown of what Qt made for that paint (the first handler that runs does the work).
void exit_handler_again();
// Whether the environment names a display or a Qt platform.
bool display_available();

}  // namespace zk::gui
