// The key lock: flock on <runtime directory>/key.lock, with a queue beside it that serves
// waiting programs in the order they asked.
//
// flock alone serves nobody in turn: a program that lets the key go and asks again at
// once takes it back before a waiter wakes. So every program that asks for the key first
// takes a place in <runtime directory>/key.queue: a listening Unix socket named after the
// moment it asked (monotonic clock, then pid and thread id, fixed-width hex so that names
// sort as they were taken). It then connects to the live place just before its own and
// waits in poll() for that connection to break; with no place before it, it takes
// key.lock. A place is a socket because
//   - the kernel closes it when its program ends, however it ends: a killed waiter or
//     holder wakes the one behind it like one that let go, and a name whose socket
//     refuses connections is a dead place, removed by whoever finds it;
//   - a wait on a connection is bounded by poll()'s time-out, where a blocking flock
//     could not give up at the command's bound;
//   - only the next waiter wakes when one lets go.
// key.lock stays the lock itself: the queue only orders, so a place lost (the directory
// removed, two programs asking in the same microsecond, a program that takes key.lock
// without queueing) can cost a turn but never lets two programs hold the key. A head of
// the queue that finds key.lock taken anyway tries it again every millisecond.
//
// key.lock also names the program that held the key last (a random mark of the process
// in its first 8 bytes). A program that finds another's mark there starts its channel
// again from the zero session, as a driver just loaded: its own session is one the key
// no longer knows, and a refresh under it may, by chance, look to the key like one under
// the zero session with a wrong P1 byte, refused with 0x6A86 for as long as that session
// lasts. With programs served in turn that is the common case, not the rare one.
#include "key_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "channel.h"
#include "include/tk_base.h"
#include "runtime_dir.h"

namespace zkdrv {
namespace {

using Clock = std::chrono::steady_clock;

// The process's lock file, the environment that named its directory, and its place in
// the queue. Only the thread that holds the channel touches them, and a forked child
// before anything else runs in it; the descriptors are atomic for that child.
struct LockFile {
  std::atomic<int> fd{-1};
  std::string runtime_env, xdg_env;
  std::string path, queue;  // key.lock, key.queue
};
LockFile g_file;
std::atomic<int> g_place{-1};  // this process's listening socket in the queue
std::atomic<int> g_wait{-1};   // connection to the place before it
char g_place_path[sizeof(sockaddr_un{}.sun_path)];
std::once_flag g_fork_handler;
std::uint64_t g_mark = 0;  // this process in key.lock; 0 until first needed
// Nesting of this thread's holds, counted in one process: a forked child starts again
// from no hold (its copy of the parent's holds holds nothing).
unsigned g_generation = 0;
thread_local unsigned t_depth = 0;
thread_local unsigned t_generation = 0;

// A place's name: 16 + 1 + 8 + 1 + 8 hex digits and dots.
constexpr std::size_t kPlaceName = 34;
// A half-made place (bound, not yet named) left by a program killed in between.
constexpr auto kStaleHalfPlace = std::chrono::seconds(60);
constexpr struct timespec kRetryPause { 0, 1000 * 1000 };

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void close_fd(std::atomic<int>& fd) {
  int f = fd.exchange(-1);
  if (f >= 0) ::close(f);
}

// A forked child shares the parent's open files, and with them the parent's lock and
// place: it closes its copies (never the parent's names) and opens its own.
void forget_in_child() {
  close_fd(g_file.fd);
  close_fd(g_place);
  close_fd(g_wait);
  g_place_path[0] = '\0';
  g_mark = 0;
  ++g_generation;
}

// Called with the key held: leaves this process's mark in key.lock and, when another
// program's was there, starts the channel again from the zero session (a file without a
// mark, new or kept by an older driver, tells nothing).
void mark_holder(int fd) {
  if (g_mark == 0 &&
      ::getrandom(&g_mark, sizeof g_mark, 0) != static_cast<ssize_t>(sizeof g_mark)) {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    g_mark = (static_cast<std::uint64_t>(::getpid()) << 40) ^
             static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL ^
             static_cast<std::uint64_t>(now.tv_nsec);
  }
  std::uint64_t last = 0;
  const bool marked = ::pread(fd, &last, sizeof last, 0) == static_cast<ssize_t>(sizeof last);
  if (marked && last == g_mark) return;
  if (marked) {
    OPENSSL_cleanse(g_rdm, sizeof g_rdm);
    OPENSSL_cleanse(g_soul_code, sizeof g_soul_code);
    OPENSSL_cleanse(g_new_rdm, sizeof g_new_rdm);
    OPENSSL_cleanse(g_new_soul_code, sizeof g_new_soul_code);
  }
  if (::pwrite(fd, &g_mark, sizeof g_mark, 0) != static_cast<ssize_t>(sizeof g_mark)) g_mark = 0;
}

int open_lock_file(const std::string& path) {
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

// The lock file of the runtime directory in use; opened again when the environment names
// another directory, after a fork or a failed open, or with again (the path names
// another file now).
int lock_file(bool again = false) {
  if (!again && g_file.fd >= 0 && g_file.runtime_env == env("ZK_RUNTIME_DIR") &&
      g_file.xdg_env == env("XDG_RUNTIME_DIR"))
    return g_file.fd;
  std::call_once(g_fork_handler, [] { ::pthread_atfork(nullptr, nullptr, forget_in_child); });
  close_fd(g_file.fd);
  g_file.runtime_env = env("ZK_RUNTIME_DIR");
  g_file.xdg_env = env("XDG_RUNTIME_DIR");
  std::string dir = zk::platform::runtime_dir();
  if (dir.empty()) return -1;
  g_file.path = dir + "/key.lock";
  g_file.queue = dir + "/key.queue";
  g_file.fd = open_lock_file(g_file.path);
  return g_file.fd;
}

// True when the path still names the file whose lock fd holds.
bool still_named(int fd) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(g_file.path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool set_address(sockaddr_un& a, const std::string& path) {
  if (path.size() >= sizeof a.sun_path) return false;
  a = {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Takes a place at the end of the queue: a socket bound under a dot name, listening, then
// renamed to its ticket, so that a named place always accepts connections. False when the
// queue cannot be used (the key is then taken without it).
bool join_queue() {
  char tag[40];
  std::snprintf(tag, sizeof tag, "/.t%d.%ld", static_cast<int>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)));
  const std::string half = g_file.queue + tag;
  sockaddr_un a;
  if (!set_address(a, half) || g_file.queue.size() + 1 + kPlaceName >= sizeof a.sun_path)
    return false;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  g_place = s;
  ::unlink(half.c_str());
  int r = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno == ENOENT && ::mkdir(g_file.queue.c_str(), 0700) == 0)
    r = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r == 0 && ::listen(s, 16) == 0) {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char name[kPlaceName + 1];
    std::snprintf(name, sizeof name, "%016llx.%08x.%08x",
                  static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                      static_cast<unsigned long long>(now.tv_nsec),
                  static_cast<unsigned>(::getpid()), static_cast<unsigned>(::syscall(SYS_gettid)));
    std::string path = g_file.queue + "/" + name;
    if (::rename(half.c_str(), path.c_str()) == 0) {
      std::memcpy(g_place_path, path.c_str(), path.size() + 1);
      return true;
    }
  }
  ::unlink(half.c_str());
  close_fd(g_place);
  return false;
}

void leave_queue() {
  if (g_place_path[0] != '\0') ::unlink(g_place_path);
  g_place_path[0] = '\0';
  close_fd(g_place);
}

bool is_place(const char* name) {
  if (std::strlen(name) != kPlaceName) return false;
  for (std::size_t i = 0; i < kPlaceName; ++i) {
    bool dot = i == 16 || i == 25;
    if (dot != (name[i] == '.') || (!dot && !std::isxdigit(static_cast<unsigned char>(name[i]))))
      return false;
  }
  return true;
}

enum class Ahead { kNone, kWaiting, kBusy };

// Connects to the live place just before ours (g_wait), removing dead ones on the way.
// kBusy: one is there but takes no connection now (its queue is full).
Ahead connect_ahead() {
  const char* mine = std::strrchr(g_place_path, '/') + 1;
  std::vector<std::string> before;
  if (DIR* d = ::opendir(g_file.queue.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (is_place(e->d_name)) {
        if (std::strcmp(e->d_name, mine) < 0) before.emplace_back(e->d_name);
      } else if (std::strncmp(e->d_name, ".t", 2) == 0) {
        std::string half = g_file.queue + "/" + e->d_name;
        struct stat st {};
        if (::lstat(half.c_str(), &st) == 0 &&
            ::time(nullptr) - st.st_ctime > kStaleHalfPlace.count())
          ::unlink(half.c_str());
      }
    }
    ::closedir(d);
  }
  // Plain pointers: the vector's iterators compare through a three-way helper that a
  // debug build would export from the library.
  std::string* const first = before.data();
  std::sort(first, first + before.size());
  for (std::size_t i = before.size(); i-- > 0;) {
    std::string path = g_file.queue + "/" + first[i];
    sockaddr_un a;
    if (!set_address(a, path)) continue;
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) return Ahead::kBusy;
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      g_wait = c;
      return Ahead::kWaiting;
    }
    int e = errno;
    ::close(c);
    if (e == EAGAIN) return Ahead::kBusy;
    if (e == ECONNREFUSED) ::unlink(path.c_str());  // its program is gone
  }
  return Ahead::kNone;
}

long remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max<long>(0, static_cast<long>(left.count()) + 1);
}

// The queue, then key.lock, until the bound has passed.
long take(unsigned long bound_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
  const bool queued = join_queue();
  for (;;) {
    if (queued) {
      Ahead ahead = connect_ahead();
      if (ahead == Ahead::kWaiting) {
        pollfd p{g_wait.load(), POLLIN, 0};
        int r = 0;
        do {
          r = ::poll(&p, 1, static_cast<int>(std::min<long>(remaining_ms(deadline), 1 << 30)));
        } while (r < 0 && errno == EINTR && Clock::now() < deadline);
        close_fd(g_wait);
        if (r > 0) continue;  // the one ahead let go or is gone: look again
        if (Clock::now() >= deadline) break;
        continue;
      }
      if (ahead == Ahead::kBusy) {
        if (Clock::now() >= deadline) break;
        ::nanosleep(&kRetryPause, nullptr);
        continue;
      }
    }
    int fd = g_file.fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (still_named(fd)) {
        mark_holder(fd);
        return TK_OK;
      }
      // Removed or replaced: the lock is on the file the path names now.
      ::flock(fd, LOCK_UN);
      if (lock_file(true) < 0) {
        leave_queue();
        return TK_ERR_LOCK_CREATE;
      }
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      leave_queue();
      return TK_ERR_LOCK_CREATE;
    }
    if (Clock::now() >= deadline) break;
    ::nanosleep(&kRetryPause, nullptr);
  }
  leave_queue();
  return TK_ERR_LOCK_TIMEOUT;
}

}  // namespace

KeyHold::KeyHold(unsigned long bound_ms) : result_(TK_ERR_EXCHANGE) {
  if (!channel_.held()) return;
  if (t_generation != g_generation) {
    t_generation = g_generation;
    t_depth = 0;
  }
  if (t_depth == 0) {
    if (lock_file() < 0) {
      result_ = TK_ERR_LOCK_CREATE;
      return;
    }
    if (long r = take(bound_ms); r != TK_OK) {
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
  if (!locked_ || generation_ != g_generation || --t_depth != 0) return;
  // The lock first: the one behind wakes when the place closes and finds the key free.
  ::flock(g_file.fd, LOCK_UN);
  leave_queue();
}

}  // namespace zkdrv
