// Hosts without Qt that return from main right after using the windows: the bundle's GUI
// thread runs no Qt code once the exit has begun, so every such exit is clean, offscreen
// and on an X server, also when the main thread never called in and when another thread
// is still calling in.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "host_process.h"

namespace {

using namespace std::chrono_literals;

class HostExit : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(HostExit, Clean) {
  const auto [platform, scenario] = GetParam();
  e2e::XServer x;
  std::vector<hosttest::EnvChange> env = {{"QT_QPA_PLATFORM", platform}};
  if (std::string(platform) == "xcb") {
    ASSERT_TRUE(x.up());
    env.push_back({"DISPLAY", x.display()});
  }
  constexpr int kExits = 50;
  constexpr int kAtOnce = 5;  // a loaded machine shifts the GUI thread's timing
  int clean = 0;
  for (int done = 0; done < kExits; done += kAtOnce) {
    std::vector<std::future<hosttest::HostResult>> runs;
    for (int i = 0; i < kAtOnce; ++i)
      runs.push_back(std::async(std::launch::async, [&env, scenario = scenario] {
        return hosttest::run_host({DIALOGS_HOST, "exit", scenario}, env, 60s);
      }));
    for (auto& f : runs) {
      const hosttest::HostResult r = f.get();
      EXPECT_TRUE(r.finished);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 0);
      if (r.finished && r.signal == 0 && r.status == 0) ++clean;
    }
  }
  EXPECT_EQ(clean, kExits);
}

INSTANTIATE_TEST_SUITE_P(Patterns, HostExit,
                         ::testing::Combine(::testing::Values("offscreen", "xcb"),
                                            ::testing::Values("sign-format", "worker-sign-format",
                                                              "sign", "confirm", "confirm-close",
                                                              "chgpwd", "sign-up", "busy",
                                                              "worker-busy")),
                         [](const auto& info) {
                           std::string name =
                               std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
