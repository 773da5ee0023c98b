// The environments hosts run in: with a display of any kind the windows come up, on the
// platform that can start; without one every entry function returns at once and the
// host lives on.
#include <gtest/gtest.h>

#include <string>

#include "host_process.h"

namespace {

using namespace std::chrono_literals;
using hosttest::EnvChange;

TEST(Environments, WindowsOnlyWhereQtCanStart) {
  e2e::XServer x;
  ASSERT_TRUE(x.up());
  hosttest::Compositor wl;
  ASSERT_TRUE(wl.up());
  char tmpl[] = "/tmp/zk-nowl-XXXXXX";
  const std::string empty_runtime = ::mkdtemp(tmpl);
  const std::string wl_name = hosttest::Compositor::name();
  // A socket file nobody listens on any more.
  const std::string stale_wl = "/nonexistent/zk-wayland";

  struct Case {
    const char* name;
    std::vector<EnvChange> env;
    const char* expect;  // "platform tips"
  } cases[] = {
      {"nothing at all", {}, "none 0"},
      {"xcb without DISPLAY", {{"QT_QPA_PLATFORM", "xcb"}}, "none 0"},
      {"stale DISPLAY", {{"DISPLAY", ":237"}}, "none 0"},
      {"xcb with a stale DISPLAY", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":237"}}, "none 0"},
      {"wayland without a compositor", {{"QT_QPA_PLATFORM", "wayland"}}, "none 0"},
      {"wayland, compositor gone",
       {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", stale_wl}},
       "none 0"},
      {"WAYLAND_DISPLAY only, no compositor", {{"WAYLAND_DISPLAY", "wayland-0"}}, "none 0"},
      {"bogus platform", {{"QT_QPA_PLATFORM", "bogus"}}, "none 0"},
      {"bogus with a live X server",
       {{"QT_QPA_PLATFORM", "bogus"}, {"DISPLAY", x.display()}},
       "none 0"},
      {"wayland-named platform not installed",
       {{"QT_QPA_PLATFORM", "wayland-none"},
        {"XDG_RUNTIME_DIR", wl.runtime_dir()},
        {"WAYLAND_DISPLAY", wl_name}},
       "none 0"},
      {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, "offscreen 1"},
      {"minimal", {{"QT_QPA_PLATFORM", "minimal"}}, "minimal 1"},
      {"a list: the first that can start",
       {{"QT_QPA_PLATFORM", "bogus;xcb;offscreen"}},
       "offscreen 1"},
      {"DISPLAY of a live X server", {{"DISPLAY", x.display()}}, "xcb 1"},
      {"xcb with a live X server", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.display()}}, "xcb 1"},
      {"wayland with a compositor",
       {{"QT_QPA_PLATFORM", "wayland"},
        {"XDG_RUNTIME_DIR", wl.runtime_dir()},
        {"WAYLAND_DISPLAY", wl_name}},
       "wayland 1"},
      {"Wayland-only session",
       {{"XDG_RUNTIME_DIR", wl.runtime_dir()}, {"WAYLAND_DISPLAY", wl_name}},
       "wayland 1"},
      {"Wayland session with Xwayland",
       {{"XDG_SESSION_TYPE", "wayland"},
        {"XDG_RUNTIME_DIR", wl.runtime_dir()},
        {"WAYLAND_DISPLAY", wl_name},
        {"DISPLAY", x.display()}},
       "wayland 1"},
      {"X session with a compositor variable",
       {{"XDG_RUNTIME_DIR", wl.runtime_dir()},
        {"WAYLAND_DISPLAY", wl_name},
        {"DISPLAY", x.display()}},
       "xcb 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EnvChange> env = {{"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                                  {"QT_QPA_PLATFORM", std::nullopt},
                                  {"XDG_SESSION_TYPE", std::nullopt},
                                  {"XDG_RUNTIME_DIR", empty_runtime}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto r = hosttest::run_host({DIALOGS_HOST, "env"}, env, 60s);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(c.expect) + "\n");
  }
  std::filesystem::remove_all(empty_runtime);
}

}  // namespace
