/*
 * Probes for the driver by loading its library and releasing it again.
 */
#include "driver_probe.h"

#include <dlfcn.h>

bool driver_present() {
  void* lib = ::dlopen(ZK_PLUGIN_DRIVER_PATH, RTLD_LAZY);
  if (!lib) return false;
  ::dlclose(lib);
  return true;
}
