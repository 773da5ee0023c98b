// Hosts without Qt that return from main right after using the windows: the bundle's GUI
// thread runs no Qt code once the exit has begun, so every such exit is clean.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "host_process.h"

namespace {

using namespace std::chrono_literals;

TEST(HostExit, CleanAfterWindowsAndTips) {
  constexpr int kExits = 50;
  constexpr int kAtOnce = 5;  // a loaded machine shifts the GUI thread's timing
  for (const char* scenario :
       {"sign-format", "sign", "confirm", "confirm-close", "chgpwd", "sign-up", "busy"}) {
    SCOPED_TRACE(scenario);
    int clean = 0;
    for (int done = 0; done < kExits; done += kAtOnce) {
      std::vector<std::future<hosttest::HostResult>> runs;
      for (int i = 0; i < kAtOnce; ++i)
        runs.push_back(std::async(std::launch::async, [scenario] {
          return hosttest::run_host({DIALOGS_HOST, "exit", scenario},
                                    {{"QT_QPA_PLATFORM", "offscreen"}}, 60s);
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
}

}  // namespace
