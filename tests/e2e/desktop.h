// A desktop of the test's own: Xvfb with openbox, its theme made for reading titles back
// from screenshots (title bars white, title text pure blue, nothing else blue), and the
// tools that look at it through the display server (xprop, xwininfo, xdotool, import).
#pragma once

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "processes.h"
#include "xserver.h"

namespace e2e {

// A command's standard output.
inline std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class Desktop {
 public:
  // dir: an empty directory of the test's own for the window manager's settings.
  explicit Desktop(const std::string& dir) : x_(XScreen{"1024x768x24", true}) {
    if (!x_.up()) return;
    const std::string theme = dir + "/share/themes/ZkTitles/openbox-3";
    capture("mkdir -p '" + theme + "'");
    std::ifstream base("/usr/share/themes/Clearlooks/openbox-3/themerc");
    std::ofstream out(theme + "/themerc");
    out << base.rdbuf() << "\n";
    for (const char* state : {"active", "inactive"})
      out << "window." << state << ".title.bg: Flat Solid\nwindow." << state
          << ".title.bg.color: #ffffff\nwindow." << state << ".label.bg: Parentrelative\nwindow."
          << state << ".label.text.color: #0000ff\nwindow." << state
          << ".label.text.font: shadow=n\n";
    out.close();
    std::ifstream rc_in("/etc/xdg/openbox/rc.xml");
    std::stringstream rc;
    rc << rc_in.rdbuf();
    std::string text = rc.str();
    const std::string name = "<name>Clearlooks</name>";
    const auto at = text.find(name);
    if (at != std::string::npos) text.replace(at, name.size(), "<name>ZkTitles</name>");
    std::ofstream(dir + "/rc.xml") << text;
    const std::string display = x_.display(), data = dir + "/share", rc_file = dir + "/rc.xml";
    const pid_t parent = ::getpid();
    wm_ = ::fork();
    if (wm_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execlp("openbox", "openbox", "--config-file", rc_file.c_str(), nullptr);
      ::_exit(127);
    }
    // The window manager is in charge once it names its check window on the root.
    up_ = wm_ > 0 && eventually(
                         [&] {
                           return query("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                                  std::string::npos;
                         },
                         std::chrono::seconds(20));
  }
  ~Desktop() {
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool up() const { return up_; }
  const std::string& display() const { return x_.display(); }

  // A tool's output on this display.
  std::string query(const std::string& cmd) const {
    return capture("DISPLAY=" + x_.display() + " " + cmd + " 2>/dev/null");
  }

  // The cardinals of a 32-bit property of a window (empty when it has none).
  std::vector<unsigned long> cardinals(unsigned long window, const std::string& property) const {
    std::istringstream in(query("xprop -id " + std::to_string(window) + " -notype -f " + property +
                                " 32c '=$0+' " + property));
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

  // Where the window manager framed a client window: the frame's left, top, width and the
  // title bar's height (the frame's top extent); all zero while it is not framed.
  struct Frame {
    int x = 0, y = 0, width = 0, top = 0;
  };
  Frame frame(unsigned long window) const {
    Frame f;
    const auto extents = cardinals(window, "_NET_FRAME_EXTENTS");
    if (extents.size() != 4) return f;
    const std::string info = query("xwininfo -id " + std::to_string(window));
    auto field = [&](const char* name) {
      const auto at = info.find(name);
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(name));
    };
    const int x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:"),
              w = field("Width:");
    if (x < 0 || y < 0 || w <= 0 || info.find("IsViewable") == std::string::npos) return f;
    f.x = x - static_cast<int>(extents[0]);
    f.y = y - static_cast<int>(extents[2]);
    f.width = w + static_cast<int>(extents[0] + extents[1]);
    f.top = static_cast<int>(extents[2]);
    return f;
  }

  // The whole screen as a PNG file.
  bool screenshot(const std::string& path) const {
    return std::system(
               ("DISPLAY=" + x_.display() + " import -window root '" + path + "' 2>/dev/null")
                   .c_str()) == 0;
  }

 private:
  XServer x_;
  pid_t wm_ = -1;
  bool up_ = false;
};

}  // namespace e2e
