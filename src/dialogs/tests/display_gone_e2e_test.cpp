// Displays that go away or never work: the host goes on, its windows behave as ones that
// cannot be created, and it exits with status 0.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "host_process.h"

namespace {

using namespace std::chrono_literals;

// A socket at path that takes connections and then, as told, never answers or closes them
// at once.
class FakeServer {
 public:
  FakeServer(const std::string& path, bool close_at_once) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 16) == 0;
    thread_ = std::thread([this, close_at_once] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (close_at_once)
          ::close(c);
        else
          held_.push_back(c);
      }
      for (int c : held_) ::close(c);
    });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// The X server or the compositor the host showed a window on goes away: a caller in a
// signing window's modal run returns, every later call returns at once, and the host exits
// with status 0.
TEST(DisplayGone, HostGoesOnWithoutWindows) {
  const struct Case {
    const char* name;
    bool wayland;
    const char* window;
  } cases[] = {
      {"X server, a tip up", false, "tip"},
      {"compositor, a tip up", true, "tip"},
      {"compositor, a signing window in its modal run", true, "sign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<e2e::Desktop> desk;
    std::optional<e2e::Compositor> wl;
    if (c.wayland)
      ASSERT_TRUE(wl.emplace().up());
    else
      ASSERT_TRUE(desk.emplace().up());
    e2e::Program h({DIALOGS_HOST, "display-gone", c.window}, c.wayland ? wl->env() : desk->env());
    ASSERT_EQ(h.line(30s).value_or("<none>"), "up");
    if (c.wayland)
      wl->stop();
    else
      desk->stop_server();
    if (std::string(c.window) == "tip")
      ASSERT_TRUE(h.say("gone"));
    else
      EXPECT_EQ(h.line_of("returned", 30s).value_or("<none>"), "0");
    EXPECT_EQ(h.line_of("alive", 30s).value_or("<none>"), "0x0");
    const e2e::ProgramResult r = h.wait(20s);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
  }
}

// Displays that take the connection and then never answer, or close it at once: no
// windows, within a short bound.
TEST(DisplayGone, DisplaysThatNeverWork) {
  char tmpl[] = "/tmp/zk-fake-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // An X display of its own number: its lock file keeps real servers off it.
  std::string display;
  for (int n = 400 + ::getpid() % 300; display.empty() && n < 1000; ++n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const int fd = ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) continue;
    ::close(fd);
    display = std::to_string(n);
  }
  ASSERT_FALSE(display.empty());
  std::filesystem::create_directories("/tmp/.X11-unix");
  {
    FakeServer silent_x("/tmp/.X11-unix/X" + display, false);
    FakeServer closing_wl(dir + "/wl-closing", true);
    ASSERT_TRUE(silent_x.ok());
    ASSERT_TRUE(closing_wl.ok());
    struct Case {
      const char* name;
      std::vector<e2e::EnvChange> env;
    } cases[] = {
        {"X server that never answers",
         {{"DISPLAY", ":" + display}, {"QT_QPA_PLATFORM", std::nullopt}}},
        {"compositor that closes at once",
         {{"XDG_RUNTIME_DIR", dir},
          {"WAYLAND_DISPLAY", "wl-closing"},
          {"QT_QPA_PLATFORM", "wayland"},
          {"DISPLAY", std::nullopt}}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto start = std::chrono::steady_clock::now();
      const e2e::ProgramResult r = e2e::run_program({DIALOGS_HOST, "env"}, c.env, 60s);
      EXPECT_TRUE(r.finished);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "none 0\n");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    }
  }
  std::filesystem::remove("/tmp/.X" + display + "-lock");
  std::filesystem::remove_all(dir);
}

}  // namespace
