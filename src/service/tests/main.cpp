// The service tests share one runtime directory and run the eject command from the
// build tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "trans_api.h"

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zk-svc-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return 1;
  ::setenv("ZK_RUNTIME_DIR", dir, 1);
  zksvc::set_eject_command(std::string("'") + ZK_EJECT_BUILD_PATH + "' '" +
                           zksvc::kProductIdentification + "'");
  ::testing::InitGoogleTest(&argc, argv);
  int r = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}
