// The bundle's own GUI thread, for hosts without a QApplication: the first start runs a
// QApplication on a thread of its own (it stays up when its last window closes). With
// no display at all nothing is started, since Qt would abort the host. The thread is
// stopped by an exit handler registered after the first window, never by a static
// destructor.
#pragma once

namespace zk::gui {

// True when a QApplication runs: the host's, or the one started here.
bool start_application();
// Registers the exit handler that stops the GUI thread; call once a window exists.
void stop_at_exit();
// Whether the environment names a display or a Qt platform.
bool display_available();

}  // namespace zk::gui
