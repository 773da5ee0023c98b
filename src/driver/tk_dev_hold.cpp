// The key held by the calling thread across several commands.
#include <optional>

#include "include/tk_device.h"
#include "key_lock.h"
#include "transport.h"

namespace {

// The thread's outer hold (the channel, waited for, then the key) and how many holds it
// nests.
thread_local std::optional<zkdrv::ChannelHold> t_channel;
thread_local std::optional<zkdrv::KeyHold> t_hold;
thread_local unsigned t_holds = 0;

void drop() {
  t_hold.reset();
  t_channel.reset();
}

}  // namespace

long TKDR_KEY_HOLD(void) {
  if (t_holds > 0) {
    ++t_holds;
    return TK_OK;
  }
  t_channel.emplace(zkdrv::kChannelWaitMs);
  if (!t_channel->held()) {
    drop();
    return TK_ERR_EXCHANGE;
  }
  t_hold.emplace();
  if (long r = t_hold->result(); r != TK_OK) {
    drop();
    return r;
  }
  t_holds = 1;
  return TK_OK;
}

void TKDR_KEY_RELEASE(void) {
  if (t_holds > 0 && --t_holds == 0) drop();
}
