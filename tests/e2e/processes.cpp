/*
 * Runs the programs of one test and keeps track of them by pid. A Runtime makes a scratch
 * directory that its children learn of through the environment they inherit, and a list of child
 * pids: spawn() adds to it, and stop(), crash() and run() take a pid out once the child is reaped.
 * The two start functions return a pid only after the child has proved reachable, so a test needs
 * no sleeps. The destructor kills whatever is still listed.
 */
#include "processes.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "ipc_client.h"
#include "wire.h"

extern char** environ;

namespace e2e {

std::string program(const char* name) {
  return std::string(ZK_E2E_BINDIR) + "/" + name;
}

Runtime::Runtime() {
  // mkdtemp() writes the unique name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/zk-e2e-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  ::setenv("ZK_RUNTIME_DIR", dir_.c_str(), 1);
}

Runtime::~Runtime() {
  for (pid_t p : running_) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  ::unsetenv("ZK_RUNTIME_DIR");
}

pid_t Runtime::spawn(const std::vector<std::string>& argv, int* stdout_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipefd[2] = {-1, -1};
  if (stdout_fd != nullptr) {
    if (::pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    posix_spawn_file_actions_addclose(&fa, pipefd[1]);
  }
  pid_t pid = -1;
  int r = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, the child's exit shows up as end of file in start_key()
  // instead of silence until the deadline.
  if (stdout_fd != nullptr) {
    ::close(pipefd[1]);
    *stdout_fd = pipefd[0];
  }
  if (r != 0) {
    if (stdout_fd != nullptr) ::close(pipefd[0]);
    return -1;
  }
  // Listed only after a successful spawn: kill() with pid -1 in the destructor would signal every
  // process it may.
  running_.push_back(pid);
  return pid;
}

pid_t Runtime::start_key(const std::string& name, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {program("zk-keysim"), "--name", name};
  argv.insert(argv.end(), extra.begin(), extra.end());
  int out = -1;
  pid_t pid = spawn(argv, &out);
  if (pid < 0) return -1;
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The line may come in pieces; the 100 ms poll keeps the deadline checked while the key is
  // silent.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out);
  if (line != "attached " + dir_ + "/keys/" + name + ".sock\n") {
    stop(pid);
    return -1;
  }
  return pid;
}

pid_t Runtime::start_daemon() {
  pid_t pid = spawn({program("ZKQXBankDaemon")}, nullptr);
  if (pid < 0) return -1;
  bool up = eventually([] {
    int fd = zk::platform::wire::connect_unix(zk::platform::ipc::socket_path("ZKHY_QXBK_ZkTrans"));
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
  if (!up) {
    stop(pid);
    return -1;
  }
  return pid;
}

int Runtime::stop(pid_t pid) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // A reaped pid can be reused by the system, so it must not stay listed for the destructor to
  // kill.
  running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
  // A child that dies of the SIGTERM itself also gives -1, so 0 means it ended by its own exit.
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Runtime::crash(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
}

int Runtime::run(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, nullptr);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace e2e
