// The service tests run the eject command from the build tree; their runtime directory
// comes from the shared test environment.
#include <gtest/gtest.h>

#include <string>

#include "trans_api.h"

int main(int argc, char** argv) {
  zksvc::set_eject_command(std::string("'") + ZK_EJECT_BUILD_PATH + "' '" +
                           zksvc::kProductIdentification + "'");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
