// The key is shared by every program of the user. A driver command holds the key from its
// session refresh to its last exchange: inside the process through the channel hold,
// across processes through an advisory lock (flock) on the owner-only file key.lock in
// the runtime directory, which waiting programs get in the order they asked for it. The
// kernel drops the lock and the place in line of a process that ends, however it ends,
// so a program killed while it holds or waits for the key blocks nobody.
#pragma once

#include "transport.h"

namespace zkdrv {

// How long a command waits for another program's command: longer than a command that
// waits for the key's OK button (the key times out below the transport's ten seconds).
inline constexpr unsigned long kCommandLockTimeoutMs = 100000;

// The key held for a scope (a device command, an opening's two authentications);
// nested scopes on one thread share the outer one. result(): 0x9000 once held; -1 while
// another thread of the process holds the channel (at once); -18 when the lock file
// cannot be opened; -17 when another program did not let the key go within bound_ms.
class KeyHold {
 public:
  explicit KeyHold(unsigned long bound_ms = kCommandLockTimeoutMs);
  ~KeyHold();
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;
  long result() const { return result_; }

 private:
  ChannelHold channel_;
  bool locked_ = false;
  unsigned generation_ = 0;
  long result_;
};

}  // namespace zkdrv
