// The installed PKCS#11 module, loaded once by its install path as an application loads
// it (alone: it finds the driver and the client library beside itself).
#pragma once

#include <dlfcn.h>

#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

namespace e2e {

// The module's function list, or null when it cannot be loaded.
inline CK_FUNCTION_LIST_PTR p11_module() {
  static CK_FUNCTION_LIST_PTR f = [] {
    CK_FUNCTION_LIST_PTR list = nullptr;
    void* lib = ::dlopen(ZK_E2E_LIBDIR "/libQXBankP11_ZK_2G.so", RTLD_NOW | RTLD_LOCAL);
    auto get =
        lib ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList")) : nullptr;
    if (!get || get(&list) != CKR_OK) return static_cast<CK_FUNCTION_LIST_PTR>(nullptr);
    return list;
  }();
  return f;
}

}  // namespace e2e
