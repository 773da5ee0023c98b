// A fresh runtime directory for the test process, set before the first test and removed
// after the last: the driver's key.lock and the rest of the runtime files never land in
// the user's runtime directory, and test programs run at once never wait on each other.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class RuntimeDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zk-unit-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr) << "no runtime directory for the tests";
    dir_ = dir;
    ::setenv("ZK_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

[[maybe_unused]] auto* const g_runtime_env =
    ::testing::AddGlobalTestEnvironment(new RuntimeDirEnvironment);

}  // namespace
