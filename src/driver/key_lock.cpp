// The key lock: flock on <runtime directory>/key.lock, opened once per process.
#include "key_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "include/tk_base.h"
#include "runtime_dir.h"

namespace zkdrv {
namespace {

// The process's lock file and the environment that named its directory. Only the
// thread that holds the channel touches it.
struct LockFile {
  int fd = -1;
  std::string runtime_env, xdg_env;
};
LockFile g_file;
std::once_flag g_fork_handler;
// Nesting of this thread's holds, counted in one process: a forked child starts again
// from no hold (its copy of the parent's holds holds nothing).
unsigned g_generation = 0;
thread_local unsigned t_depth = 0;
thread_local unsigned t_generation = 0;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A forked child shares the parent's open file, and with it the parent's lock: it opens
// its own.
void forget_in_child() {
  if (g_file.fd >= 0) ::close(g_file.fd);
  g_file.fd = -1;
  ++g_generation;
}

int open_lock_file() {
  std::string dir = zk::platform::runtime_dir();
  if (dir.empty()) return -1;
  std::string path = dir + "/key.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              ((st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
  if (!ours) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The lock file of the runtime directory in use; opened again only when the
// environment names another directory (or after a fork, or a failed open).
int lock_file() {
  if (g_file.fd >= 0 && g_file.runtime_env == env("ZK_RUNTIME_DIR") &&
      g_file.xdg_env == env("XDG_RUNTIME_DIR"))
    return g_file.fd;
  std::call_once(g_fork_handler, [] { ::pthread_atfork(nullptr, nullptr, forget_in_child); });
  if (g_file.fd >= 0) ::close(g_file.fd);
  g_file.runtime_env = env("ZK_RUNTIME_DIR");
  g_file.xdg_env = env("XDG_RUNTIME_DIR");
  g_file.fd = open_lock_file();
  return g_file.fd;
}

// At once when free, else a try every millisecond until the bound has passed.
long take(int fd, unsigned long bound_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return TK_OK;
    if (errno != EWOULDBLOCK && errno != EINTR) return TK_ERR_LOCK_CREATE;
    if (std::chrono::steady_clock::now() >= deadline) return TK_ERR_LOCK_TIMEOUT;
    struct timespec pause {
      0, 1000 * 1000
    };
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

KeyHold::KeyHold(unsigned long bound_ms) : result_(TK_ERR_EXCHANGE) {
  if (!channel_.held()) return;
  if (t_generation != g_generation) {
    t_generation = g_generation;
    t_depth = 0;
  }
  if (t_depth == 0) {
    int fd = lock_file();
    if (fd < 0) {
      result_ = TK_ERR_LOCK_CREATE;
      return;
    }
    if (long r = take(fd, bound_ms); r != TK_OK) {
      result_ = r;
      return;
    }
  }
  ++t_depth;
  generation_ = g_generation;
  locked_ = true;
  result_ = TK_OK;
}

KeyHold::~KeyHold() {
  if (locked_ && generation_ == g_generation && --t_depth == 0) ::flock(g_file.fd, LOCK_UN);
}

}  // namespace zkdrv
