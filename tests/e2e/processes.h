// Programs of an end-to-end test: each test gets a fresh runtime directory, starts
// zk-keysim and ZKQXBankDaemon from the install prefix inside it and stops them by pid.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

class Runtime {
 public:
  Runtime();   // creates the directory and points ZK_RUNTIME_DIR at it
  ~Runtime();  // kills what is still running, removes the directory
  const std::string& dir() const { return dir_; }

  // zk-keysim --name NAME extra...; waits for its "attached" line. -1 on failure.
  pid_t start_key(const std::string& name, const std::vector<std::string>& extra = {});
  // ZKQXBankDaemon; waits until its name can be looked up. -1 on failure.
  pid_t start_daemon();
  // SIGTERM and wait; the exit status, or -1 when it did not end normally in time.
  int stop(pid_t pid);
  // SIGKILL and wait: the program ends without cleaning up.
  void crash(pid_t pid);
  // Runs a program to its end; its exit status.
  int run(const std::vector<std::string>& argv);

 private:
  pid_t spawn(const std::vector<std::string>& argv, int* stdout_fd);
  std::string dir_;
  std::vector<pid_t> running_;
};

// Polls f every 10 ms until it is true or the time is up.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    struct timespec ts {
      0, 10 * 1000 * 1000
    };
    nanosleep(&ts, nullptr);
  }
  return f();
}

std::string program(const char* name);  // path under the install prefix's bin

}  // namespace e2e
