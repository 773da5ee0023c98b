// A second program on the key, through the installed driver, for the end-to-end tests:
//   e2e_key_tool serial SERIAL        gives the key a 16-character serial number
//   e2e_key_tool expect SERIAL TRIES  exit 0 when the key has that serial number and, unless
//                                     TRIES is "-", that many PIN tries left
// Exit 1 when the key cannot be opened or does not match, 2 on bad arguments.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QXBankDriver.h"

namespace {

struct Driver {
  decltype(&TKDR_DEV_OPEN_BY_ID) open = nullptr;
  decltype(&TKDR_DEV_CLOSE) close = nullptr;
  decltype(&TKDR_SET_DEV_SN) set_sn = nullptr;
  decltype(&TKDR_GET_DEV_INFO) info = nullptr;
};

bool load(Driver& d) {
  void* lib = ::dlopen(ZK_E2E_LIBDIR "/libQXBankDriver_ZK_2G.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  d.open = reinterpret_cast<decltype(d.open)>(::dlsym(lib, "TKDR_DEV_OPEN_BY_ID"));
  d.close = reinterpret_cast<decltype(d.close)>(::dlsym(lib, "TKDR_DEV_CLOSE"));
  d.set_sn = reinterpret_cast<decltype(d.set_sn)>(::dlsym(lib, "TKDR_SET_DEV_SN"));
  d.info = reinterpret_cast<decltype(d.info)>(::dlsym(lib, "TKDR_GET_DEV_INFO"));
  return d.open && d.close && d.set_sn && d.info;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strlen(argv[2]) != 16) return 2;
  const std::string cmd = argv[1];
  if (!(cmd == "serial" && argc == 3) && !(cmd == "expect" && argc == 4)) return 2;
  Driver d;
  if (!load(d)) return 1;
  long h = d.open(0, 0, 1);
  if (h == -1) return 1;
  void* dev = reinterpret_cast<void*>(h);
  bool ok = false;
  if (cmd == "serial") {
    ok = d.set_sn(dev, argv[2]) == 0x9000;
  } else {
    TK_DEV_INFO info;
    std::memset(&info, 0, sizeof info);
    ok = d.info(dev, &info) == 0x9000 && std::memcmp(info.serial, argv[2], 16) == 0 &&
         (std::strcmp(argv[3], "-") == 0 || info.pin_tries == std::atoi(argv[3]));
    if (!ok) std::fprintf(stderr, "key: serial %.16s, %d tries\n", info.serial, info.pin_tries);
  }
  d.close(dev);
  return ok ? 0 : 1;
}
