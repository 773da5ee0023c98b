// The installed application launched several times at once, as a double click beside the
// session's autostart does: every round exactly one copy stays and serves the session's
// name, the others hand over to it and end with status 0, and the name is still the
// survivor's after they have ended. Also after the session's application was killed and
// left its name behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "processes.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
namespace wire = zk::platform::wire;

constexpr char kName[] = "QXBank_key";

// The pid of the process listening on the session's name, or -1 when nobody does.
pid_t nameServer(const std::string& runtime) {
  int fd = wire::connect_unix(runtime + "/ipc/" + kName);
  if (fd < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  ::close(fd);
  return ok ? cred.pid : -1;
}

// Copies of the application started at one moment in the runtime directory.
class Launches {
 public:
  Launches(const std::string& runtime, int n) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    const std::string env_rt = "ZK_RUNTIME_DIR=" + runtime;
    const std::string app = e2e::program("QXBank_key");
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char c;
        // Released together: the pipe's end closes for all of them at once.
        while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const char* argv[] = {app.c_str(), nullptr};
        const char* envp[] = {env_rt.c_str(), "QT_QPA_PLATFORM=offscreen", "HOME=/tmp",
                              "LANG=C.UTF-8", nullptr};
        ::execve(app.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
      }
      if (pid > 0) running_.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
  }
  ~Launches() {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Launches(const Launches&) = delete;
  Launches& operator=(const Launches&) = delete;

  // Collects the copies that have ended; true once at most `left` still run.
  bool reap(std::size_t left) {
    for (auto it = running_.begin(); it != running_.end();) {
      int status = 0;
      if (::waitpid(*it, &status, WNOHANG) == *it) {
        ended_.push_back(status);
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    return running_.size() <= left;
  }
  const std::vector<pid_t>& running() const { return running_; }
  const std::vector<int>& ended() const { return ended_; }

 private:
  std::vector<pid_t> running_;
  std::vector<int> ended_;
};

struct Case {
  int launches;
  bool killedBefore;  // the session's application was killed -9 and left its name
  int rounds;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.launches << " launches" << (c.killedBefore ? " after a kill -9" : "");
}

class AppLaunchTest : public ::testing::TestWithParam<Case> {
 protected:
  e2e::Runtime rt_;
};

TEST_P(AppLaunchTest, OneCopyStaysAndKeepsTheName) {
  const Case c = GetParam();
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string runtime = rt_.dir() + "/r" + std::to_string(round);
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    if (c.killedBefore) {
      Launches first(runtime, 1);
      ASSERT_TRUE(e2e::eventually([&] { return nameServer(runtime) > 0; }, 20s));
      // The destructor kills it with SIGKILL: the socket stays behind.
    }
    Launches launches(runtime, c.launches);
    // Each hand-over waits for the survivor's main thread, which may still be starting.
    ASSERT_TRUE(e2e::eventually([&] { return launches.reap(1); }, 30s))
        << launches.running().size() << " copies still run";
    ASSERT_EQ(launches.running().size(), 1u);
    for (int status : launches.ended()) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(nameServer(runtime), launches.running().front())
        << "the name is the survivor's after the others ended";
  }
}

INSTANTIATE_TEST_SUITE_P(AtOnce, AppLaunchTest,
                         ::testing::Values(Case{2, false, 20}, Case{4, false, 20},
                                           Case{2, true, 10}, Case{4, true, 10}),
                         [](const auto& info) {
                           return std::to_string(info.param.launches) +
                                  (info.param.killedBefore ? "AfterKill" : "Fresh");
                         });

}  // namespace
