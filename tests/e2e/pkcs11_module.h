// The installed PKCS#11 module, loaded once by its install path as an application loads
// it (alone: it finds the driver and the client library beside itself).
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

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

inline CK_UTF8CHAR_PTR utf8(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s));
}

// No display: the PIN window cannot be shown, and a login without a PIN fails at once.
inline void without_display() {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("QT_QPA_PLATFORM");
}

}  // namespace e2e
