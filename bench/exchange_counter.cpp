#include "exchange_counter.h"

#include <dlfcn.h>

#include "ZkTransServiceCom.h"

namespace zkbench {
std::atomic<long> g_exchanges{0};
}

int SCSI_Send(void* handle, const void* data, unsigned long len) {
  using Fn = int (*)(void*, const void*, unsigned long);
  // The client library may have come in with a module opened RTLD_LOCAL, out of reach of
  // RTLD_NEXT: ask for it by name.
  static Fn next = [] {
    void* lib = dlopen("libZK_QXBK_ServiceCom.so", RTLD_NOW | RTLD_NOLOAD);
    void* sym = lib ? dlsym(lib, "_Z9SCSI_SendPvPKvm") : nullptr;
    return reinterpret_cast<Fn>(sym ? sym : dlsym(RTLD_NEXT, "_Z9SCSI_SendPvPKvm"));
  }();
  zkbench::g_exchanges.fetch_add(1, std::memory_order_relaxed);
  return next ? next(handle, data, len) : 6;
}
