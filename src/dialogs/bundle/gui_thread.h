// The bundle's own GUI thread, for hosts without a QApplication. The first start runs a
// QApplication on a thread of its own (it stays up when its last window closes). With
// no display at all nothing is started, since Qt would abort the host.
//
// At exit its event loop is ended and the thread left waiting outside Qt (never from a
// static destructor, never Qt's own destructors), so that nothing of Qt runs on it while
// the process tears Qt down. When the main thread has called in, that happens as its exit
// begins: the exiting thread's thread-local objects go before every exit handler, so
// whatever Qt registers later runs after. Otherwise (a host that calls only from other
// threads) an exit handler does it, registered after Qt has made what the windows'
// painting needs, and again after each window's first paint.
#pragma once

namespace zk::gui {

// True when a QApplication runs: the host's, or ours (started on the first call).
bool start_application();
// After a window's first paint: the exit handler again, so that it runs before the
// teardown of what Qt made for that paint (the first handler that runs does the work).
void exit_handler_again();

}  // namespace zk::gui
