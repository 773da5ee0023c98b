// The bundle's own GUI thread, for hosts without a QApplication. The first start runs a
// QApplication on a thread of its own (it stays up when its last window closes). With
// no display at all nothing is started, since Qt would abort the host.
//
// At exit its event loop is ended and the thread left waiting outside Qt (never from a
// static destructor, never Qt's own destructors), so that nothing of Qt runs on it while
// the process tears Qt down. That happens as the main thread's exit begins (its
// thread-local objects go before every exit handler): a guard is set on the main thread
// when it calls in, and when the deliverable holding the entry functions is loaded on it.
// Otherwise (a host that loaded and calls everything from other threads) an exit handler
// does it, registered before Qt starts, after Qt has made what the windows' painting
// needs, and again after each window's first paint.
//
// Qt ends the process when its display connection breaks (the X server went away). On
// the bundle's thread that exit is held: the thread stops there for good, the windows
// count as ones that cannot be created from then on, and the host goes on.
#pragma once

namespace zk::gui {

// True when a QApplication runs: the host's, or ours (started on the first call).
bool start_application();
// Runs fn(arg) on the thread of the windows (at once when called there); with wait, returns
// once it has run. False when it did not run, or was left unfinished: the windows' thread
// has stopped (the host's exit, or its display gone).
bool run_on_gui(void (*fn)(void*), void* arg, bool wait);
// The host's exit begins: the GUI thread is stopped (the first call does the work).
void stop_at_exit();
// After a window's first paint: the exit handler again, so that it runs before the
// teardown of what Qt made for that paint (the first handler that runs does the work).
void exit_handler_again();

}  // namespace zk::gui
