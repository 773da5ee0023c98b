// zk-eject PRODUCT: has every attached key whose product identification is PRODUCT
// release its volume, as a disc utility ejects a drive by name. Exit status 0 when at
// least one key did.
#include <dirent.h>

#include <cstdio>
#include <string>

#include "key_port.h"
#include "runtime_dir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zk-eject PRODUCT\n");
    return 2;
  }
  std::string dir = zk::platform::runtime_subdir("keys");
  if (dir.empty()) return 1;
  int ejected = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".ctl") != 0) continue;
      auto conn = zk::platform::KeyConnection::connect(dir + "/" + name);
      zk::platform::KeyIdentity id;
      if (conn && conn->identify(id) && id.product == argv[1] &&
          conn->eject() == zk::platform::kIOReturnSuccess)
        ++ejected;
    }
    ::closedir(d);
  }
  return ejected > 0 ? 0 : 1;
}
