// The key held by a thread across several commands: another program's command waits until
// the last release.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QXBankDriver.h"
#include "key_lock.h"

namespace {

// True when a child process gets the key within bound_ms.
bool other_program_gets_key(unsigned long bound_ms) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(zkdrv::KeyHold(bound_ms).result() == TK_OK ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(KeyHoldAcrossCommands, AnotherProgramWaitsUntilTheOuterRelease) {
  ASSERT_EQ(TKDR_KEY_HOLD(), TK_OK);
  ASSERT_EQ(TKDR_KEY_HOLD(), TK_OK);
  TKDR_KEY_RELEASE();
  EXPECT_FALSE(other_program_gets_key(100));
  TKDR_KEY_RELEASE();
  EXPECT_TRUE(other_program_gets_key(10000));
  TKDR_KEY_RELEASE();  // one release too many changes nothing
  EXPECT_TRUE(other_program_gets_key(10000));
}

}  // namespace
