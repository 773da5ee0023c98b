// Qt's Wayland client library ends the process with _exit(1) when its compositor goes
// away (from its event thread, or the GUI thread), so no exit handler or thread-local
// destructor runs. Its import of _exit can be pointed at a function of the bundle instead.
#pragma once

namespace zk::gui {

// Points the loaded Wayland client library's import of _exit at held. Nothing changes
// when the library, or its import, is not found.
void hold_wayland_exit(void (*held)(int));

}  // namespace zk::gui
