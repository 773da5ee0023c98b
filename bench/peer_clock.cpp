#include "peer_clock.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace zkbench {
namespace {

// The pid of the process listening on a Unix socket, or 0.
pid_t listener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 0;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ucred cred{};
  socklen_t len = sizeof cred;
  pid_t pid = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
    pid = cred.pid;
  ::close(fd);
  return pid;
}

double cpu_us(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

ProcessUse use_of(pid_t pid) {
  ProcessUse u;
  clockid_t clock;
  if (::clock_getcpuclockid(pid, &clock) == 0) u.cpu_us = cpu_us(clock);
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return u;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((tasks + "/" + e->d_name + "/status").c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    long n = 0;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) u.sleeps += n;
    std::fclose(f);
  }
  ::closedir(d);
  return u;
}

}  // namespace

PeerClock::PeerClock() {
  const char* dir = std::getenv("ZK_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return;
  daemon_ = listener(std::string(dir) + "/ipc/ZKHY_QXBK_ZkTrans");
  std::string keys = std::string(dir) + "/keys";
  if (DIR* d = ::opendir(keys.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
        key_ = listener(keys + "/" + name);
        if (key_ > 0) break;
      }
    }
    ::closedir(d);
  }
}

std::array<ProcessUse, 3> PeerClock::sample() const {
  ProcessUse self;
  self.cpu_us = cpu_us(CLOCK_THREAD_CPUTIME_ID);
  rusage ru{};
  if (::getrusage(RUSAGE_THREAD, &ru) == 0) self.sleeps = ru.ru_nvcsw;
  return {self, use_of(daemon_), use_of(key_)};
}

void report_use(benchmark::State& state, const PeerClock& peers,
                const std::array<ProcessUse, 3>& start) {
  if (!peers.ok() || state.iterations() == 0) return;
  auto end = peers.sample();
  const char* names[] = {"client", "daemon", "key"};
  const double n = static_cast<double>(state.iterations());
  for (int i = 0; i < 3; ++i) {
    state.counters[std::string(names[i]) + "_cpu_us"] = (end[i].cpu_us - start[i].cpu_us) / n;
    state.counters[std::string(names[i]) + "_sleeps"] =
        static_cast<double>(end[i].sleeps - start[i].sleeps) / n;
  }
}

}  // namespace zkbench
