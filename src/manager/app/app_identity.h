// The application as desktops show it: its icon on every window (alerts included) and
// the name of its desktop file, by which panels and switchers find its entry.
#pragma once

#include <QString>

// Before the first window: the icon (drawn at the sizes panels use) and the desktop file
// name for every window of the application.
void ApplyApplicationIdentity();
// The installed picture of the icon as a file URI, for notices.
QString ApplicationIconUri();
