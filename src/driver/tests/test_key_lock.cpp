// The key held across processes: the lock file in the runtime directory, its wait, the
// order in which waiting programs get it, the release by the kernel when a holder or a
// waiter dies, and forked children.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "QXBankDriver.h"
#include "channel.h"
#include "core_fixture.h"
#include "include/tk_base.h"
#include "key_lock.h"
#include "key_profile.h"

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

std::string runtime_dir() {
  return std::getenv("ZK_RUNTIME_DIR");
}

// Programs in line for the key, the holder included.
int queued() {
  int n = 0;
  if (DIR* d = ::opendir((runtime_dir() + "/key.queue").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Polls until f holds or 10 s have passed.
template <class F>
bool eventually(F f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A child process that waits for the key within bound_ms; once it has it, it writes tag
// to the pipe and ends (letting the key go). A failed wait writes '-'. With a go pipe it
// first waits for a byte on it.
pid_t waiter(int pipe_out, char tag, unsigned long bound_ms = 30000, int go = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    char c = 0;
    if (go >= 0 && ::read(go, &c, 1) != 1) ::_exit(1);
    KeyHold hold(bound_ms);
    c = hold.result() == TK_OK ? tag : '-';
    ::_exit(::write(pipe_out, &c, 1) == 1 ? 0 : 1);
  }
  return pid;
}

// The next byte from the pipe within 10 s; 0 when none came.
char next_byte(int pipe_in) {
  pollfd p{pipe_in, POLLIN, 0};
  char c = 0;
  if (::poll(&p, 1, 10000) != 1 || ::read(pipe_in, &c, 1) != 1) return 0;
  return c;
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

TEST(KeyLock, WaitingProgramsGetTheKeyInTheOrderTheyAskedForIt) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t first = holder();
  ASSERT_GT(first, 0);
  std::vector<pid_t> waiters;
  for (char tag : {'1', '2', '3'}) {
    waiters.push_back(waiter(p[1], tag));
    const int in_line = static_cast<int>(waiters.size()) + 1;
    ASSERT_TRUE(eventually([&] { return queued() == in_line; }));
  }
  kill_child(first);
  std::string order;
  for (int i = 0; i < 3; ++i) order += next_byte(p[0]);
  EXPECT_EQ(order, "123");
  for (pid_t w : waiters) ::waitpid(w, nullptr, 0);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(KeyLock, AProgramTakingTheKeyBackToBackCannotKeepItFromAWaiter) {
  struct Shared {
    std::atomic<int> rounds;
    std::atomic<bool> stop;
  };
  void* m =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* shared = new (m) Shared{};
  pid_t busy = ::fork();
  if (busy == 0) {
    while (!shared->stop) {
      KeyHold hold(30000);
      if (hold.result() != TK_OK) ::_exit(1);
      ++shared->rounds;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::_exit(0);
  }
  ASSERT_TRUE(eventually([&] { return shared->rounds > 10; }));
  const int before = shared->rounds;
  {
    KeyHold mine(30000);
    ASSERT_EQ(mine.result(), TK_OK);
    // The round under way when this program asked, and at most one begun meanwhile.
    EXPECT_LE(shared->rounds - before, 2);
  }
  shared->stop = true;
  int status = 0;
  ::waitpid(busy, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::munmap(m, sizeof(Shared));
}

TEST(KeyLock, AKilledWaiterAndAKilledHolderDoNotHoldUpTheProgramsBehindThem) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t first = holder();
  ASSERT_GT(first, 0);
  pid_t killed = waiter(p[1], 'k');
  ASSERT_TRUE(eventually([] { return queued() == 2; }));
  pid_t last = waiter(p[1], 'l');
  ASSERT_TRUE(eventually([] { return queued() == 3; }));
  kill_child(killed);
  kill_child(first);
  EXPECT_EQ(next_byte(p[0]), 'l');
  ::waitpid(last, nullptr, 0);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(KeyLock, AChildForkedWhileAThreadWaitsKeepsNoPlaceInLine) {
  int p[2], go[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::pipe(go), 0);
  // Forked before any thread holds the channel, which a child would find busy.
  pid_t next = waiter(p[1], 'n', 10000, go[0]);
  pid_t first = holder();
  ASSERT_GT(first, 0);
  std::promise<long> got;
  std::promise<void> let_go;
  std::thread t([&] {
    KeyHold hold(30000);
    got.set_value(hold.result());
    let_go.get_future().wait();
  });
  ASSERT_TRUE(eventually([] { return queued() == 2; }));
  pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  kill_child(first);
  EXPECT_EQ(got.get_future().get(), TK_OK);
  // Behind the thread's hold: served when the thread lets go, though the child lives on.
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_TRUE(eventually([] { return queued() == 2; }));
  let_go.set_value();
  t.join();
  EXPECT_EQ(next_byte(p[0]), 'n');
  ::waitpid(next, nullptr, 0);
  kill_child(child);
  for (int fd : {p[0], p[1], go[0], go[1]}) ::close(fd);
}

// key.lock removed or replaced after this process opened it, then taken by a program
// that locks the file the path names now (an older driver, flock(1)).
struct LockFileChange {
  const char* name;
  void (*change)(const std::string& path);
};

void PrintTo(const LockFileChange& c, std::ostream* os) {
  *os << c.name;
}

class KeyLockFileChanged : public ::testing::TestWithParam<LockFileChange> {};

TEST_P(KeyLockFileChanged, TheKeyStaysExclusive) {
  ASSERT_EQ(KeyHold().result(), TK_OK);
  const std::string path = runtime_dir() + "/key.lock";
  GetParam().change(path);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t other = ::fork();
  if (other == 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    if (::write(p[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ASSERT_EQ(next_byte(p[0]), 1);
  EXPECT_EQ(KeyHold(200).result(), TK_ERR_LOCK_TIMEOUT);
  kill_child(other);
  EXPECT_EQ(KeyHold(10000).result(), TK_OK);
  ::close(p[0]);
  ::close(p[1]);
}

INSTANTIATE_TEST_SUITE_P(KeyLock, KeyLockFileChanged,
                         ::testing::Values(LockFileChange{"Removed",
                                                          [](const std::string& path) {
                                                            ::unlink(path.c_str());
                                                          }},
                                           LockFileChange{"Replaced",
                                                          [](const std::string& path) {
                                                            const std::string other = path + ".new";
                                                            std::FILE* f =
                                                                std::fopen(other.c_str(), "w");
                                                            if (f) std::fclose(f);
                                                            ::chmod(other.c_str(), 0600);
                                                            ::rename(other.c_str(), path.c_str());
                                                          }}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// A session of this process whose refresh the key takes, by chance, for one under the
// zero session with a wrong P1 byte (answered 0x6A86 for as long as the session lasts).
void take_session_that_fits_the_zero_one() {
  const std::uint8_t zero[16] = {};
  const auto m0 = zk::profile::header_masks(zero);
  std::mt19937 gen(7);
  for (;;) {
    for (auto& b : g_rdm) b = static_cast<std::uint8_t>(gen());
    std::uint8_t frame[16];
    const std::uint8_t want = 0x10;
    frame_build(frame, 0, 0x11, 0, &want, 1);
    if ((frame[0] ^ m0.cla) == 0 && (frame[1] ^ m0.mark) == zk::profile::frame_mark(zero) &&
        (frame[3] ^ m0.p1) != 0)
      return;
  }
}

TEST_F(KeyLockCommand, AfterAnotherProgramsCommandTheChannelStartsFromTheZeroSession) {
  TK_DEV_INFO info{};
  ASSERT_EQ(TKDR_GET_DEV_INFO(handle, &info), TK_OK);
  ASSERT_EQ(probe(10000), TK_OK);  // another program held the key meanwhile
  take_session_that_fits_the_zero_one();
  for (int again = 0; again < 2; ++again) EXPECT_EQ(TKDR_GET_DEV_INFO(handle, &info), TK_OK);
}

TEST_F(KeyLockCommand, WhileNoOtherProgramHeldTheKeyTheSessionIsKept) {
  TK_DEV_INFO info{};
  ASSERT_EQ(TKDR_GET_DEV_INFO(handle, &info), TK_OK);
  std::uint8_t before[16];
  std::memcpy(before, g_rdm, sizeof before);
  KeyHold hold;
  ASSERT_EQ(hold.result(), TK_OK);
  EXPECT_EQ(std::memcmp(before, g_rdm, sizeof before), 0);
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
