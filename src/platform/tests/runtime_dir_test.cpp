/*
 * Checks how the runtime directory is chosen, created and vetted, by pointing the environment
 * variables at paths inside a temporary directory and looking at the results on disk. The fixture
 * saves both variables before each test and puts them back afterwards, because the environment is
 * shared by the whole process. Tests that need a directory owned by someone else require root.
 */
#include "runtime_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "test_util.h"

namespace zk::platform {
namespace {

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ZK_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
      const char* s = std::getenv(v);
      // nullopt records a variable that was not set, so TearDown can unset it instead of leaving
      // it empty.
      saved_.emplace_back(v, s ? std::optional<std::string>(s) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) v ? (void)::setenv(k, v->c_str(), 1) : (void)::unsetenv(k);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  test::TempDir tmp_;
};

TEST_F(RuntimeDirTest, ExplicitDirectoryWinsAndIsCreatedPrivate) {
  std::string want = tmp_.path() + "/rt";
  ::setenv("ZK_RUNTIME_DIR", want.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
  EXPECT_EQ(runtime_dir(), want);
  EXPECT_EQ(mode_of(want), 0700u);
  EXPECT_EQ(runtime_subdir("keys"), want + "/keys");
  EXPECT_EQ(mode_of(want + "/keys"), 0700u);
}

TEST_F(RuntimeDirTest, FallsBackToXdgThenTmp) {
  ::unsetenv("ZK_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
  EXPECT_EQ(runtime_dir(), tmp_.path() + "/zk-qxbk");
  ::unsetenv("XDG_RUNTIME_DIR");
  // This step uses the real /tmp path, outside tmp_, so the directory is not removed with the
  // fixture.
  EXPECT_EQ(runtime_dir(), "/tmp/zk-qxbk-" + std::to_string(::geteuid()));
  EXPECT_EQ(mode_of(runtime_dir()), 0700u);
}

TEST_F(RuntimeDirTest, OpenDirectoryIsMadePrivateAndAFileIsRefused) {
  std::string open_dir = tmp_.path() + "/open";
  // The umask can take bits away from mkdir's mode; the chmod that follows sets them exactly.
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  ::chmod(open_dir.c_str(), 0777);
  ::setenv("ZK_RUNTIME_DIR", open_dir.c_str(), 1);
  EXPECT_EQ(runtime_dir(), open_dir);
  EXPECT_EQ(mode_of(open_dir), 0700u);

  std::string file = tmp_.path() + "/file";
  std::ofstream(file) << "x";
  ::setenv("ZK_RUNTIME_DIR", file.c_str(), 1);
  EXPECT_EQ(runtime_dir(), "");
  // A base that is refused makes each subdirectory unusable too.
  EXPECT_EQ(runtime_subdir("ipc"), "");
}

TEST_F(RuntimeDirTest, DirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  std::string other = tmp_.path() + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  ::setenv("ZK_RUNTIME_DIR", other.c_str(), 1);
  EXPECT_EQ(runtime_dir(), "");
}

TEST_F(RuntimeDirTest, LookupCreatesNothingAndTakesOnlyOurDirectories) {
  std::string rt = tmp_.path() + "/rt";
  ::setenv("ZK_RUNTIME_DIR", rt.c_str(), 1);
  EXPECT_EQ(existing_runtime_subdir("ipc"), "");
  struct stat st {};
  EXPECT_NE(::stat(rt.c_str(), &st), 0) << "a lookup made the runtime directory";

  ASSERT_EQ(runtime_subdir("ipc"), rt + "/ipc");
  EXPECT_EQ(existing_runtime_subdir("ipc"), rt + "/ipc");
  ::chmod((rt + "/ipc").c_str(), 0755);
  // A lookup checks type and owner but not the mode, so 0755 is accepted and left as it is.
  EXPECT_EQ(existing_runtime_subdir("ipc"), rt + "/ipc");
  EXPECT_EQ(mode_of(rt + "/ipc"), 0755u) << "a lookup changed the directory";
  if (::geteuid() == 0) {
    // Only the parent changes hands; ipc is still ours, yet the lookup has to refuse it because
    // both levels are checked.
    ASSERT_EQ(::chown(rt.c_str(), 65534, 65534), 0);
    EXPECT_EQ(existing_runtime_subdir("ipc"), "");
  }
}

}  // namespace
}  // namespace zk::platform
