// The device watcher: tells the application when a key arrives and when it goes.
//
// A thread of its own watches the device registry for the key's product identification
// (matched as the device service matches it) and hands every arrival batch and every
// removal batch to the main thread, where the handler runs; the watcher waits until it
// has returned (main_thread.h). The first call of each callback only drains its iterator,
// so a key present at start gives no event. Nothing stops the watcher.
#pragma once

#include <functional>

class ListenDevice {
 public:
  using Handler = std::function<void()>;
  ListenDevice() = delete;
  // Once per process, on the main thread.
  static void startListenDeviceUKInert(Handler insert, Handler remove);
  // True once both notifications are armed: events from then on reach the handlers.
  static bool isArmed();
};
