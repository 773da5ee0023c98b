// The key held across processes: the lock file in the runtime directory, its wait, the
// release by the kernel when a holder dies, and forked children.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "QXBankDriver.h"
#include "core_fixture.h"
#include "include/tk_base.h"
#include "key_lock.h"

using namespace zkdrv;

namespace {

// A child process that takes the key and keeps it until it is killed.
pid_t holder() {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    KeyHold hold(0);
    char ok = hold.result() == TK_OK ? 1 : 0;
    if (::write(p[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(p[1]);
  char ok = 0;
  bool held = ::read(p[0], &ok, 1) == 1 && ok == 1;
  ::close(p[0]);
  if (!held) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// What a child process gets when it tries to take the key within bound_ms.
long probe(unsigned long bound_ms) {
  pid_t pid = ::fork();
  if (pid == 0) {
    long r = KeyHold(bound_ms).result();
    ::_exit(r == TK_OK ? 0 : static_cast<int>(-r));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return 1;
  return WEXITSTATUS(status) == 0 ? TK_OK : -WEXITSTATUS(status);
}

TEST(KeyLock, AnotherProgramsHoldEndsTheWaitWithMinus17UntilItsDeathFreesTheKey) {
  pid_t other = holder();
  ASSERT_GT(other, 0);
  EXPECT_EQ(KeyHold(200).result(), TK_ERR_LOCK_TIMEOUT);
  kill_child(other);  // never released: the kernel drops the lock of the dead process
  EXPECT_EQ(KeyHold(10000).result(), TK_OK);
}

TEST(KeyLock, AForkedChildDoesNotShareItsParentsHold) {
  KeyHold hold;
  ASSERT_EQ(hold.result(), TK_OK);
  EXPECT_EQ(probe(100), TK_ERR_LOCK_TIMEOUT);
}

TEST(KeyLock, NestedHoldsKeepTheKeyUntilTheOuterOneEnds) {
  {
    KeyHold outer;
    ASSERT_EQ(outer.result(), TK_OK);
    {
      KeyHold inner(0);
      ASSERT_EQ(inner.result(), TK_OK);
    }
    EXPECT_EQ(probe(100), TK_ERR_LOCK_TIMEOUT);
  }
  EXPECT_EQ(probe(10000), TK_OK);
}

TEST(KeyLock, TheLockFileIsOwnerOnlyAndFollowsTheRuntimeDirectory) {
  ASSERT_EQ(KeyHold().result(), TK_OK);
  const std::string first = std::getenv("ZK_RUNTIME_DIR");
  struct stat st {};
  ASSERT_EQ(::stat((first + "/key.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  char tmpl[] = "/tmp/zk-driver-test-XXXXXX";
  const std::string second = ::mkdtemp(tmpl);
  ::setenv("ZK_RUNTIME_DIR", second.c_str(), 1);
  pid_t other = holder();  // holds the second directory's key
  ASSERT_GT(other, 0);
  EXPECT_EQ(KeyHold(100).result(), TK_ERR_LOCK_TIMEOUT);
  kill_child(other);
  ::setenv("ZK_RUNTIME_DIR", first.c_str(), 1);
  std::filesystem::remove_all(second);
  EXPECT_EQ(KeyHold(0).result(), TK_OK);
}

using KeyLockCommand = zktest::KeyTest;

TEST_F(KeyLockCommand, ACommandWaitsForAnotherProgramsCommand) {
  pid_t other = holder();
  ASSERT_GT(other, 0);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill_child(other);
  });
  EXPECT_EQ(TKDR_APP_IAUTH(handle), TK_OK);
  release.join();
}

TEST_F(KeyLockCommand, AnUnusableRuntimeDirectoryFailsTheCommandWithMinus18BeforeSending) {
  const std::string dir = std::getenv("ZK_RUNTIME_DIR");
  const std::string file = dir + "/not-a-directory";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ::setenv("ZK_RUNTIME_DIR", file.c_str(), 1);
  TK_DEV_INFO info{};
  EXPECT_EQ(TKDR_GET_DEV_INFO(handle, &info), TK_ERR_LOCK_CREATE);
  EXPECT_EQ(frames_sent(), 0u);
  ::setenv("ZK_RUNTIME_DIR", dir.c_str(), 1);
  EXPECT_EQ(TKDR_GET_DEV_INFO(handle, &info), TK_OK);
}

}  // namespace
