// The key held by the calling thread across several commands.
#include <optional>

#include "include/tk_device.h"
#include "key_lock.h"

namespace {

// The thread's outer hold and how many holds it nests.
thread_local std::optional<zkdrv::KeyHold> t_hold;
thread_local unsigned t_holds = 0;

}  // namespace

long TKDR_KEY_HOLD(void) {
  if (t_holds > 0) {
    ++t_holds;
    return TK_OK;
  }
  t_hold.emplace();
  if (long r = t_hold->result(); r != TK_OK) {
    t_hold.reset();
    return r;
  }
  t_holds = 1;
  return TK_OK;
}

void TKDR_KEY_RELEASE(void) {
  if (t_holds > 0 && --t_holds == 0) t_hold.reset();
}
