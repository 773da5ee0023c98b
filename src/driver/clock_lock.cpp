// Clock and lock helpers used by the device command skeleton.
#include <sys/times.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <new>

#include "include/tk_base.h"

unsigned long GetTickCount(void) {
  static const long rate = sysconf(_SC_CLK_TCK);
  struct tms t;
  unsigned long ticks = static_cast<unsigned long>(times(&t));
  if (rate <= 0) return ticks;
  unsigned long r = static_cast<unsigned long>(rate);
  if (1000 % r == 0) return ticks * (1000 / r);
  return ticks * 1000 / r;
}

void* LinuxCreateMutex(void) {
  return new (std::nothrow) std::timed_mutex;
}

unsigned long LinuxLockMutex(void* mutex, unsigned long timeout_ms) {
  auto* m = static_cast<std::timed_mutex*>(mutex);
  if (!m) return 258;
  if (timeout_ms == ~0ul) {
    m->lock();
    return 0;
  }
  // A timed wait in place of a try-lock loop: the same results without burning a core.
  if (m->try_lock()) return 0;
  return m->try_lock_for(std::chrono::milliseconds(timeout_ms)) ? 0 : 258;
}

int LinuxUnlockMutex(void* mutex) {
  auto* m = static_cast<std::timed_mutex*>(mutex);
  if (!m) return 0;
  m->unlock();
  return 1;
}

int LinuxDestroyMutex(void* mutex) {
  delete static_cast<std::timed_mutex*>(mutex);
  return 1;
}
