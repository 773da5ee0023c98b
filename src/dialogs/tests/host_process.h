// Host programs of the window tests, run as separate processes: an environment of their
// own, their output, their exit; the X server and the Wayland compositor they show on.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "processes.h"
#include "xserver.h"

namespace hosttest {

// A variable set to a value, or removed (nullopt).
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct HostResult {
  bool finished = false;  // ended within the limit
  int status = -1;        // exit status when it exited normally
  int signal = 0;         // the signal that ended it, if one did
  std::string out;        // what it wrote to stdout
};

// Runs argv with the test's environment changed as given; killed when over the limit.
inline HostResult run_host(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                           std::chrono::milliseconds limit) {
  HostResult r;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    for (const EnvChange& e : env) {
      if (e.second)
        ::setenv(e.first.c_str(), e.second->c_str(), 1);
      else
        ::unsetenv(e.first.c_str());
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    return r;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int st = 0;
  r.finished = e2e::eventually(
      [&] { return ::waitpid(pid, &st, WNOHANG) == pid; },
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
          end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())) +
          std::chrono::milliseconds(100));
  if (!r.finished) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return r;
  }
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

// A headless Wayland compositor listening on SOCKET in a runtime directory of its own.
class Compositor {
 public:
  Compositor() {
    char tmpl[] = "/tmp/zk-wl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      ::execlp("weston", "weston", "--backend=headless-backend.so", "--socket=zk-wayland",
               "--idle-time=0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    up_ = pid_ > 0 && e2e::eventually([&] { return std::filesystem::exists(socket()); },
                                      std::chrono::seconds(20));
  }
  ~Compositor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;
  bool up() const { return up_; }
  const std::string& runtime_dir() const { return dir_; }
  static std::string name() { return "zk-wayland"; }
  std::string socket() const { return dir_ + "/" + name(); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace hosttest
