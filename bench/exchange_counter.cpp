#include "exchange_counter.h"

#include <dlfcn.h>

#include "ZkTransServiceCom.h"

namespace zkbench {
std::atomic<long> g_exchanges{0};
}

int SCSI_Send(void* handle, const void* data, unsigned long len) {
  using Fn = int (*)(void*, const void*, unsigned long);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "_Z9SCSI_SendPvPKvm"));
  zkbench::g_exchanges.fetch_add(1, std::memory_order_relaxed);
  return next ? next(handle, data, len) : 6;
}
