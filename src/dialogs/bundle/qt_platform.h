// Which Qt platform the bundle's own QApplication can start on, decided before Qt is
// asked: Qt ends the process when the platform it is given cannot start.
#pragma once

#include <string>

namespace zk::gui {

// The platform (with its options, as QT_QPA_PLATFORM writes them) to start on, or empty
// when there is no display. QT_QPA_PLATFORM, a list tried in its order, names the
// candidates; without it a Wayland session prefers wayland, any other xcb. offscreen and
// minimal are taken as named, xcb when its X server answers, wayland when its compositor
// answers; each only when its plug-in is installed. Nothing else counts.
std::string usable_platform();
// The probe's display connection goes, once Qt has made its own (the X server keeps at
// least one client meanwhile, so it does not reset in between).
void release_probe();

}  // namespace zk::gui
