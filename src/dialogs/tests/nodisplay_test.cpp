// A host with no display and no Qt platform: the windows cannot be created, so every
// Pop returns at once as for a missing controller, and the host is never aborted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gui_stuff.h"

namespace {

void every_entry_function_returns() {
  // A close that comes first is held for its PopSignTip, which returns at once.
  CloseSignTip();
  char info[] = "amount: 100.00";
  EXPECT_EQ(PopSignTip(0, info), 0);
  EXPECT_EQ(PopSignTip(2, info), 0);
  CloseSignTip();
  EXPECT_EQ(PopPinDlg(reinterpret_cast<void*>(1), 0), 0);
  EXPECT_EQ(GetInputPin(), nullptr);
  PopFormatTip();
  CloseFormatTip();
  PopConfirmTip();
  CloseConfirmTip();
  PopChgPwdTip();
}

TEST(NoDisplay, EveryEntryFunctionReturnsWithoutAWindow) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("QT_QPA_PLATFORM");
  every_entry_function_returns();
}

// A DISPLAY whose X server is gone (a closed session) is no display either.
TEST(NoDisplay, UnreachableXServerCountsAsNoDisplay) {
  ::setenv("DISPLAY", ":237", 1);
  ::setenv("XAUTHORITY", "/nonexistent", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("QT_QPA_PLATFORM");
  every_entry_function_returns();
}

}  // namespace
