// The signing confirmation window and the tips, in a host without a QApplication.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <cstring>
#include <string>

#include "gui_stuff.h"
#include "gui_test_util.h"

namespace {

using namespace guitest;

const QString kTipTitle = QString::fromUtf8("确认键提示");

std::future<long> pop_sign(unsigned type, std::string text) {
  return std::async(std::launch::async, [type, text] {
    std::string copy = text;
    return PopSignTip(type, copy.data());
  });
}

// Everything handed to the windows' thread before this call has been carried out.
void settle() {
  on_gui([] {});
}

TEST(SignWindow, ClassAndTextByType) {
  struct Case {
    unsigned type;
    const char* cls;
  } cases[] = {{0, "SignWindowController"},
               {1, "SignModalWindowController"},
               {2, "SignModalWindowController"},
               {3, "SignWindowController"},
               {0xFFFFFFFFu, "SignWindowController"}};
  const std::string text = "收款人：张三\r\n金额：100.00\r\n账号：6222 0000 1234";
  const QString shown = QString::fromUtf8("收款人：张三\n金额：100.00\n账号：6222 0000 1234");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto done = pop_sign(c.type, text);
    QWidget* w = wait_window("SignWindowController");
    ASSERT_NE(w, nullptr);
    on_gui([&] {
      EXPECT_EQ(w->property("controllerClass").toString(), QLatin1String(c.cls));
      auto* info = child<QPlainTextEdit>(w, "testinfo");
      ASSERT_NE(info, nullptr);
      EXPECT_TRUE(info->isVisible());
      EXPECT_EQ(info->toPlainText(), shown);
    });
    // The customer closes it: the run ends with code 0.
    on_gui([&] { w->close(); });
    ASSERT_TRUE(ready(done));
    EXPECT_EQ(done.get(), 0);
    // The worker's close of that window comes later and ends nothing else.
    CloseSignTip();
  }
}

TEST(SignWindow, EmptyAndInvalidTexts) {
  struct Case {
    std::string text;
    QString shown;
  } cases[] = {{"", QString()},
               {"a\xff"
                "b",
                QString::fromUtf8("a\xef\xbf\xbd"
                                  "b")}};
  for (const Case& c : cases) {
    auto done = pop_sign(0, c.text);
    QWidget* w = wait_window("SignWindowController");
    ASSERT_NE(w, nullptr);
    on_gui([&] {
      auto* info = child<QPlainTextEdit>(w, "testinfo");
      EXPECT_TRUE(info->isVisible());
      EXPECT_EQ(info->toPlainText(), c.shown);
    });
    std::thread([] { CloseSignTip(); }).join();
    ASSERT_TRUE(ready(done));
  }
}

TEST(SignWindow, ClosedByItsWorkerBeforeAndAfterItIsUp) {
  // After: the worker's close ends the run and takes the window away.
  auto done = pop_sign(0, "after");
  ASSERT_NE(wait_window("SignWindowController"), nullptr);
  std::thread([] { CloseSignTip(); }).join();
  ASSERT_TRUE(ready(done));
  EXPECT_TRUE(wait_no_window("SignWindowController"));

  // Before: the key answered before the window was up; the window still ends.
  std::thread([] { CloseSignTip(); }).join();
  auto early = pop_sign(2, "before");
  ASSERT_TRUE(ready(early));
  EXPECT_TRUE(wait_no_window("SignWindowController"));

  // Its own close again would be a stray one; the next window stays up until its own.
  auto next = pop_sign(0, "next");
  QWidget* w = wait_window("SignWindowController");
  ASSERT_NE(w, nullptr);
  settle();
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  CloseSignTip();
  ASSERT_TRUE(ready(next));
}

TEST(SignWindow, LateCloseOfAnEarlierWindowLeavesTheCurrentOne) {
  auto first = pop_sign(0, "first");
  QWidget* w1 = wait_window("SignWindowController");
  ASSERT_NE(w1, nullptr);
  on_gui([&] { w1->close(); });  // the customer
  ASSERT_TRUE(ready(first));

  auto second = pop_sign(0, "second");
  QWidget* w2 = wait_window("SignWindowController");
  ASSERT_NE(w2, nullptr);
  std::thread([] { CloseSignTip(); }).join();  // the first window's worker, late
  settle();
  EXPECT_TRUE(on_gui([&] { return w2->isVisible(); }));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  std::thread([] { CloseSignTip(); }).join();  // its own
  ASSERT_TRUE(ready(second));
  EXPECT_TRUE(wait_no_window("SignWindowController"));
}

// A close with no window (a stray call, or a worker's close long after the customer
// closed its window); then each window popped on a thread of its own and closed 800 ms
// later, as a host does: every window is up until its own close. A window that begins
// right after the stray close may take it as its early close and end at once.
TEST(SignWindow, StrayCloseNeverEndsALaterWindow) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after_stray;
    bool first_may_end;
  } cases[] = {{"right after the stray close", std::chrono::milliseconds(0), true},
               {"long after the stray close", std::chrono::milliseconds(1500), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseSignTip();
    std::this_thread::sleep_for(c.after_stray);
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      auto done = pop_sign(0, "round " + std::to_string(round));
      if (round == 0 && c.first_may_end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        CloseSignTip();
        ASSERT_TRUE(ready(done));
        ASSERT_TRUE(wait_no_window("SignWindowController"));
        continue;
      }
      QWidget* w = wait_window("SignWindowController");
      ASSERT_NE(w, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      settle();
      EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      EXPECT_TRUE(on_gui([&] { return w->isVisible(); }));
      CloseSignTip();
      ASSERT_TRUE(ready(done));
      EXPECT_TRUE(wait_no_window("SignWindowController"));
    }
  }
}

TEST(Tips, ConfirmTipsCloseLatestFirst) {
  CloseConfirmTip();  // nothing up: nothing happens
  PopConfirmTip();
  QWidget* first = wait_window("ConfirmTip");
  ASSERT_NE(first, nullptr);
  PopConfirmTip();
  ASSERT_TRUE(wait_for([] { return windows("ConfirmTip").size() == 2; }));
  on_gui([] {
    for (QWidget* w : windows("ConfirmTip")) EXPECT_EQ(w->windowTitle(), kTipTitle);
  });
  CloseConfirmTip();
  ASSERT_TRUE(wait_for([] { return windows("ConfirmTip").size() == 1; }));
  EXPECT_EQ(on_gui([] { return window("ConfirmTip"); }), first);
  CloseConfirmTip();  // the record is empty now
  settle();
  EXPECT_EQ(on_gui([] { return window("ConfirmTip"); }), first);
  on_gui([&] { first->close(); });
  EXPECT_TRUE(wait_no_window("ConfirmTip"));
}

TEST(Tips, ChgPwdTipOkClosesOnlyItsOwnWindow) {
  PopChgPwdTip();
  QWidget* keep = wait_window("ChgPwdTip");
  ASSERT_NE(keep, nullptr);
  PopChgPwdTip();
  ASSERT_TRUE(wait_for([] { return windows("ChgPwdTip").size() == 2; }));
  on_gui([&] {
    for (QWidget* w : windows("ChgPwdTip")) {
      EXPECT_EQ(w->windowTitle(), kTipTitle);
      if (w != keep) QTest::mouseClick(child<QPushButton>(w, "btnOK"), Qt::LeftButton);
    }
  });
  ASSERT_TRUE(wait_for([] { return windows("ChgPwdTip").size() == 1; }));
  EXPECT_EQ(on_gui([] { return window("ChgPwdTip"); }), keep);
  on_gui([&] { QTest::mouseClick(child<QPushButton>(keep, "btnOK"), Qt::LeftButton); });
  EXPECT_TRUE(wait_no_window("ChgPwdTip"));
}

TEST(Tips, FormatTipIsKeptAndShownAgain) {
  CloseFormatTip();  // none yet: nothing happens
  PopFormatTip();
  QWidget* w = wait_window("ZKFormatWindowController");
  ASSERT_NE(w, nullptr);
  CloseFormatTip();
  ASSERT_TRUE(wait_no_window("ZKFormatWindowController"));
  PopFormatTip();
  EXPECT_EQ(wait_window("ZKFormatWindowController"), w);
  CloseFormatTip();
  EXPECT_TRUE(wait_no_window("ZKFormatWindowController"));
}

}  // namespace
