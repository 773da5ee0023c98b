// The bundle's own GUI thread, for hosts without a QApplication. The first start runs a
// QApplication on a thread of its own (it stays up when its last window closes). With
// no display at all nothing is started, since Qt would abort the host.
//
// At exit a handler ends its event loop and leaves it waiting outside Qt (never a static
// destructor, never Qt's own destructors), so that nothing of Qt runs on it while the
// process tears Qt down. The handler is registered after Qt has made what the windows'
// painting needs, and again after each window's first paint, so that it runs first.
#pragma once

namespace zk::gui {

// True when a QApplication runs: the host's, or ours (started on the first call).
bool start_application();
// After a window's first paint: the exit handler again, so that it runs before the
// teardown of what Qt made for that paint (the first handler that runs does the work).
void exit_handler_again();

}  // namespace zk::gui
