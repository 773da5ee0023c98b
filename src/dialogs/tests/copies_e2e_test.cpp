// Copies of the entry functions in one process keep their own records: this test's own,
// a second library's and the bundle's exported one.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "gui_stuff.h"
#include "gui_test_util.h"

extern "C" long copy2_PopPinDlg(void* h, unsigned long t);
extern "C" char* copy2_GetInputPin();
extern "C" void copy2_PopConfirmTip();
extern "C" void copy2_CloseConfirmTip();

namespace {

using namespace guitest;

const std::string kPin = ZK_E2E_DEFAULT_PIN;

TEST(Copies, KeepTheirOwnRecords) {
  KeyRig rig;
  ASSERT_TRUE(rig.ok());
  auto done = std::async(std::launch::async, [&] { return PopPinDlg(rig.handle(), 0); });
  QWidget* w = wait_window("LoginWindowController");
  ASSERT_NE(w, nullptr);
  on_gui([&] {
    PinWindow p{w};
    QTest::keyClicks(p.field(), QString::fromStdString(kPin));
    QTest::mouseClick(p.ok(), Qt::LeftButton);
  });
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(done.get(), 0x9000);
  ASSERT_NE(GetInputPin(), nullptr);
  EXPECT_STREQ(GetInputPin(), kPin.c_str());
  EXPECT_EQ(copy2_GetInputPin(), nullptr);

  void* bundle = dlopen(ZK_GUI_BUNDLE_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(bundle, nullptr);
  auto bundle_pin = reinterpret_cast<char* (*)()>(dlsym(bundle, "_Z11GetInputPinv"));
  ASSERT_NE(bundle_pin, nullptr);
  EXPECT_EQ(bundle_pin(), nullptr);

  // A tip of the second copy is closed by that copy only.
  copy2_PopConfirmTip();
  QWidget* tip = wait_window("ConfirmTip");
  ASSERT_NE(tip, nullptr);
  CloseConfirmTip();
  on_gui([] {});
  EXPECT_TRUE(on_gui([&] { return tip->isVisible(); }));
  copy2_CloseConfirmTip();
  EXPECT_TRUE(wait_no_window("ConfirmTip"));
  dlclose(bundle);
}

}  // namespace
