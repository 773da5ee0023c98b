// A desktop of the test's own, used as a customer uses one: an X server (Xvfb, see
// xserver.h) with a window manager (openbox), input only through the X server (xdotool
// sends it as real input, through XTEST), screenshots of the screen (ImageMagick's
// import) and their regions compared, window properties read back (xprop); a headless
// Wayland compositor (weston); programs of the test run as processes with their own
// environment, talked to through their stdin and stdout.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "processes.h"
#include "xserver.h"

extern char** environ;

namespace e2e {

// A variable set to a value, or removed (nullopt).
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct ProgramResult {
  bool finished = false;  // ended within the limit
  int status = -1;        // exit status when it exited normally
  int signal = 0;         // the signal that ended it, if one did
  std::string out;        // what it wrote to stdout
};

// A program running as a process of its own: the test's environment with the changes
// given, stdin and stdout as pipes and stderr the test's, or (quiet) all of them
// /dev/null. Killed with the object if still running, and with the test process at the
// latest.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
          bool quiet = false) {
    // Everything the child needs is made before the fork (other threads may hold locks).
    // The changes in their order: a later one for the same name wins.
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    for (const EnvChange& c : env) {
      std::erase_if(vars, [&](const std::string& v) { return v.rfind(c.first + "=", 0) == 0; });
      if (c.second) vars.push_back(c.first + "=" + *c.second);
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (quiet) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) close_pipes();
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_pipes();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // A line to its stdin.
  bool say(const std::string& line) {
    const std::string s = line + "\n";
    return in_ >= 0 && ::write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // Its next line of output (without the newline), or nullopt when none came in time.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t nl = buffer_.find('\n', taken_);
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(taken_, nl - taken_);
        taken_ = nl + 1;
        return l;
      }
      if (!fill(end)) return std::nullopt;
    }
  }
  // Its next line that starts with the word given, the rest of it.
  std::optional<std::string> line_of(const std::string& word,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (auto l = line(std::max(std::chrono::milliseconds(0), left(end)))) {
      if (l->rfind(word + " ", 0) == 0) return l->substr(word.size() + 1);
      if (*l == word) return std::string();
    }
    return std::nullopt;
  }
  // Waits for its end within the limit (then kills it): how it ended and all it wrote.
  ProgramResult wait(std::chrono::milliseconds limit) {
    ProgramResult r;
    const auto end = std::chrono::steady_clock::now() + limit;
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    while (fill(end)) {
    }
    int st = 0;
    r.finished = pid_ > 0 && eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; },
                                        std::max(left(end), std::chrono::milliseconds(0)) +
                                            std::chrono::milliseconds(100));
    if (pid_ > 0 && !r.finished) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    reaped_ = pid_ > 0;
    if (r.finished && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (r.finished && WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.out = buffer_;
    return r;
  }

 private:
  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                                 std::chrono::steady_clock::now());
  }
  // More output, until the end of its output or the time.
  bool fill(std::chrono::steady_clock::time_point end) {
    if (out_ < 0) return false;
    const auto ms = left(end).count();
    if (ms <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void close_pipes() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::size_t taken_ = 0;
};

// Runs argv to its end (killed when over the limit).
inline ProgramResult run_program(const std::vector<std::string>& argv,
                                 const std::vector<EnvChange>& env,
                                 std::chrono::milliseconds limit) {
  Program p(argv, env);
  return p.wait(limit);
}

// A rectangle on the screen.
struct Place {
  int x = 0, y = 0, width = 0, height = 0;
  std::string geometry() const {  // as ImageMagick writes it
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
  }
};

// Xvfb with openbox managing its windows; the tools below act on it.
class Desktop {
 public:
  // titles_dir: where a test that reads window titles back from screenshots keeps the
  // window manager's theme for it (title bars white, title text pure blue, nothing else
  // blue); empty for openbox's own look.
  explicit Desktop(const XScreen& screen = {"1024x768x24", false},
                   const std::string& titles_dir = {})
      : x_(screen) {
    if (!x_.up()) return;
    std::vector<std::string> argv = {"/usr/bin/openbox"};
    std::vector<EnvChange> env = {{"DISPLAY", x_.display()}};
    if (!titles_dir.empty()) {
      if (!write_titles_theme(titles_dir)) return;
      argv.insert(argv.end(), {"--config-file", titles_dir + "/rc.xml"});
      env.emplace_back("XDG_DATA_HOME", titles_dir + "/share");
    }
    wm_ = std::make_unique<Program>(argv, env, true);
    // openbox manages windows once it has announced itself on the root window.
    up_ = wm_->started() &&
          eventually(
              [&] {
                return tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                       std::string::npos;
              },
              std::chrono::seconds(20));
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool up() const { return up_; }
  const std::string& display() const { return x_.display(); }
  // The X server ends (its clients lose their connection).
  void stop_server() { x_.stop(); }
  // The environment of a program shown on this desktop (X only).
  std::vector<EnvChange> env() const {
    return {{"DISPLAY", display()},
            {"QT_QPA_PLATFORM", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_SESSION_TYPE", std::nullopt}};
  }

  // Runs an X tool on this display; what it wrote (empty when it failed).
  std::string tool(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"/usr/bin/env"};
    full.insert(full.end(), argv.begin(), argv.end());
    ProgramResult r = run_program(full, {{"DISPLAY", display()}}, std::chrono::seconds(20));
    return r.finished && r.status == 0 ? r.out : std::string();
  }
  bool ok(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"/usr/bin/env"};
    full.insert(full.end(), argv.begin(), argv.end());
    ProgramResult r = run_program(full, {{"DISPLAY", display()}}, std::chrono::seconds(20));
    return r.finished && r.status == 0;
  }

  // A visible window of the process, as the window manager knows it (_NET_WM_PID).
  std::optional<unsigned long> window_of(
      pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<unsigned long> id;
    eventually(
        [&] {
          const std::string out =
              tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
          if (!out.empty()) id = std::stoul(out);
          return id.has_value();
        },
        limit);
    return id;
  }
  // The window is mapped and shown (a window gone or hidden is not).
  bool viewable(unsigned long window) const {
    return tool({"xwininfo", "-id", std::to_string(window)}).find("IsViewable") !=
           std::string::npos;
  }
  // Where the window's inside is on the screen.
  std::optional<Place> place(unsigned long window) const {
    const std::string out = tool({"xwininfo", "-id", std::to_string(window)});
    Place p;
    auto field = [&](const char* name, int& v) {
      const std::size_t at = out.find(name);
      return at != std::string::npos &&
             std::sscanf(out.c_str() + at + std::strlen(name), "%d", &v) == 1;
    };
    if (!field("Absolute upper-left X:", p.x) || !field("Absolute upper-left Y:", p.y) ||
        !field("Width:", p.width) || !field("Height:", p.height))
      return std::nullopt;
    return p;
  }
  // Makes the window the active one, with the keyboard's focus.
  bool activate(unsigned long window) {
    return ok({"xdotool", "windowactivate", "--sync", std::to_string(window)});
  }
  // Input as the keyboard and the mouse give it, to whatever has the focus or the pointer.
  bool type(const std::string& text) { return ok({"xdotool", "type", "--delay", "30", text}); }
  bool key(const std::string& keys) { return ok({"xdotool", "key", keys}); }
  bool click(int x, int y) {
    // (mousemove --sync never returns when the pointer is there already.)
    return ok({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  }
  // Moves the window's frame to x y.
  bool move(unsigned long window, int x, int y) {
    return ok({"xdotool", "windowmove", "--sync", std::to_string(window), std::to_string(x),
               std::to_string(y)});
  }

  // The whole screen saved to the file.
  bool shot(const std::string& file) const { return ok({"import", "-window", "root", file}); }
  // The mean brightness (0 black to 1 white) of a region of a saved screen, -1 on failure.
  static double mean(const std::string& file, const Place& region) {
    ProgramResult r = run_program({"/usr/bin/convert", file, "-crop", region.geometry(), "+repage",
                                   "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"},
                                  {}, std::chrono::seconds(20));
    return r.finished && r.status == 0 ? std::atof(r.out.c_str()) : -1;
  }
  // How many pixels of the region differ visibly between two saved screens (or an image of
  // the region's size, at 0 0), -1 on failure.
  static long differing(const std::string& a, const Place& in_a, const std::string& b,
                        const Place& in_b) {
    const std::string ca = a + ".crop.png", cb = b + ".crop.png";
    auto crop = [](const std::string& from, const Place& r, const std::string& to) {
      return run_program({"/usr/bin/convert", from, "-crop", r.geometry(), "+repage", to}, {},
                         std::chrono::seconds(20))
                 .status == 0;
    };
    if (!crop(a, in_a, ca) || !crop(b, in_b, cb)) return -1;
    // compare writes the count to stderr and exits 1 when the images differ.
    ProgramResult r = run_program(
        {"/bin/sh", "-c", "compare -metric AE -fuzz 10% \"$0\" \"$1\" null: 2>&1", ca, cb}, {},
        std::chrono::seconds(20));
    std::error_code ec;
    std::filesystem::remove(ca, ec);
    std::filesystem::remove(cb, ec);
    if (!r.finished || r.status > 1) return -1;
    return std::atol(r.out.c_str());
  }

  // The cardinals of a 32-bit property of a window (empty when it has none).
  std::vector<unsigned long> cardinals(unsigned long window, const std::string& property) const {
    std::istringstream in(tool({"xprop", "-id", std::to_string(window), "-notype", "-f", property,
                                "32c", "=$0+", property}));
    std::vector<unsigned long> values;
    std::string text;
    std::getline(in, text, '=');
    while (std::getline(in, text, ',')) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(text.c_str(), &end, 0);
      if (end != text.c_str()) values.push_back(v);
    }
    return values;
  }

  // Where the window manager framed a shown client window: the frame's left, top, width and
  // the title bar's height (the frame's top extent); all zero while it is not framed.
  struct Frame {
    int x = 0, y = 0, width = 0, top = 0;
  };
  Frame frame(unsigned long window) const {
    Frame f;
    const auto extents = cardinals(window, "_NET_FRAME_EXTENTS");
    const auto inside = place(window);
    if (extents.size() != 4 || !inside || inside->width <= 0 || !viewable(window)) return f;
    f.x = inside->x - static_cast<int>(extents[0]);
    f.y = inside->y - static_cast<int>(extents[2]);
    f.width = inside->width + static_cast<int>(extents[0] + extents[1]);
    f.top = static_cast<int>(extents[2]);
    return f;
  }

 private:
  // openbox's own theme and settings, with title bars a screenshot can read.
  static bool write_titles_theme(const std::string& dir) {
    const std::string theme = dir + "/share/themes/ZkTitles/openbox-3";
    std::error_code ec;
    std::filesystem::create_directories(theme, ec);
    std::ifstream base("/usr/share/themes/Clearlooks/openbox-3/themerc");
    std::ofstream out(theme + "/themerc");
    out << base.rdbuf() << "\n";
    for (const char* state : {"active", "inactive"})
      out << "window." << state << ".title.bg: Flat Solid\nwindow." << state
          << ".title.bg.color: #ffffff\nwindow." << state << ".label.bg: Parentrelative\nwindow."
          << state << ".label.text.color: #0000ff\nwindow." << state
          << ".label.text.font: shadow=n\n";
    std::ifstream rc_in("/etc/xdg/openbox/rc.xml");
    std::stringstream rc;
    rc << rc_in.rdbuf();
    std::string text = rc.str();
    const std::string name = "<name>Clearlooks</name>";
    const auto at = text.find(name);
    if (at != std::string::npos) text.replace(at, name.size(), "<name>ZkTitles</name>");
    std::ofstream rc_out(dir + "/rc.xml");
    rc_out << text;
    return !ec && out.good() && rc_out.good();
  }

  XServer x_;
  std::unique_ptr<Program> wm_;
  bool up_ = false;
};

// A headless Wayland compositor (weston) listening on its socket in a runtime directory of
// its own. Input cannot be given to it from outside.
class Compositor {
 public:
  Compositor() {
    char tmpl[] = "/tmp/zk-wl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    weston_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/weston", "--backend=headless-backend.so",
                                 "--socket=" + name(), "--idle-time=0"},
        std::vector<EnvChange>{{"XDG_RUNTIME_DIR", dir_}}, true);
    up_ = weston_->started() &&
          eventually([&] { return std::filesystem::exists(socket()); }, std::chrono::seconds(20));
  }
  ~Compositor() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;
  bool up() const { return up_; }
  // The compositor ends (its clients lose their connection).
  void stop() { weston_.reset(); }
  const std::string& runtime_dir() const { return dir_; }
  static std::string name() { return "zk-wayland"; }
  std::string socket() const { return dir_ + "/" + name(); }
  // The environment of a program shown on this compositor.
  std::vector<EnvChange> env() const {
    return {{"XDG_RUNTIME_DIR", dir_},
            {"WAYLAND_DISPLAY", name()},
            {"QT_QPA_PLATFORM", "wayland"},
            {"DISPLAY", std::nullopt}};
  }

 private:
  std::string dir_;
  std::unique_ptr<Program> weston_;
  bool up_ = false;
};

}  // namespace e2e
