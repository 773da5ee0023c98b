// An X server of the test's own (Xvfb) for what only a real screen shows. Xvfb picks a
// free display number itself (-displayfd), so tests starting theirs at the same moment
// never share one; the server ends with the object, or with the test process at the
// latest.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace e2e {

struct XScreen {
  std::string size = "640x480x24";  // width x height x depth of screen 0
  bool black_root = false;          // a black root window (-br) instead of the pattern
};

class XServer {
 public:
  explicit XServer(const XScreen& screen = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Everything the child needs is made before the fork (other threads may hold locks).
    const std::string fd = std::to_string(fds[1]);
    std::vector<const char*> argv = {"Xvfb", "-displayfd",        fd.c_str(),  "-screen",
                                     "0",    screen.size.c_str(), "-nolisten", "tcp"};
    if (screen.black_root) argv.push_back("-br");
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);  // the test ended before the line above
      ::close(fds[0]);
      // Holds none of the test's output open.
      const int null = ::open("/dev/null", O_RDWR);
      for (int i = 0; i < 3; ++i) ::dup2(null, i);
      ::execv("/usr/bin/Xvfb", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The display number, written once the server accepts clients.
    std::string number;
    char ch = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&p, 1, 20000) == 1 && ::read(fds[0], &ch, 1) == 1 && ch != '\n')
      number += ch;
    ::close(fds[0]);
    display_ = ":" + number;
    up_ = !number.empty();
  }
  ~XServer() { stop(); }
  // The server ends now.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool up() const { return up_; }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace e2e
