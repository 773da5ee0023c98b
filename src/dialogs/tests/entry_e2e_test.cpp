// The dialog entry functions and the PIN window in a host without a QApplication: the
// windows run on the bundle's own GUI thread, the test plays the customer with QTest.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "gui_stuff.h"
#include "gui_test_util.h"

namespace {

using namespace guitest;

const std::string kPin = ZK_E2E_DEFAULT_PIN;

// The texts the windows must show, as the system has them.
const QString kNoKey = QString::fromUtf8("没有插入USBKey!");
const QString kLocked =
    QString::fromUtf8("校验超过最大错误次数，USBKey已被锁定！请至银行柜台解锁！");
QString tries_text(int n) {
  return QString::fromUtf8("PIN码检验还剩%1次机会!").arg(n);
}
QString press_text(int n) {
  return QString::fromUtf8("PIN码检验还剩%1次机会!请按USBKey的OK键确认！").arg(n);
}
QString wrong_text(int n) {
  return QString::fromUtf8("PIN码错误，还剩%1次机会!").arg(n);
}
const QString kCancelled = QString::fromUtf8("已经取消操作！");
const QString kTimedOut = QString::fromUtf8("操作超时！");
QString error_text(const char* hex) {
  return QString::fromUtf8("校验错误!错误码：0x") + hex;
}

enum class Act { kType, kOk, kCancel, kClose, kEscape };
struct Step {
  Act act;
  std::string text = {};
};

// Plays the steps on the PIN window; the tip shown after the last one.
QString play(const std::vector<Step>& steps) {
  QWidget* w = wait_window("LoginWindowController");
  if (!w) return QStringLiteral("<no window>");
  QString tip;
  on_gui([&] {
    PinWindow p{w};
    for (const Step& s : steps) {
      switch (s.act) {
        case Act::kType:
          p.field()->clear();
          type_text(p.field(), QString::fromStdString(s.text));
          break;
        case Act::kOk:
          QTest::mouseClick(p.ok(), Qt::LeftButton);
          tip = p.shownTip();
          break;
        case Act::kCancel:
          QTest::mouseClick(p.cancel(), Qt::LeftButton);
          break;
        case Act::kClose:
          w->close();
          break;
        case Act::kEscape:
          QTest::keyClick(w, Qt::Key_Escape);
          break;
      }
    }
  });
  return tip;
}

struct PinCase {
  const char* name;
  enum { kKey, kNull, kMinusOne } handle;
  std::vector<Step> steps;
  long result;
  std::optional<std::string> pin;  // what GetInputPin lends afterwards
  QString tip;                     // the tip after the last OK
};

TEST(PopPinDlg, OutcomeTable) {
  const std::vector<PinCase> cases = {
      {"cancel before any OK",
       PinCase::kKey,
       {{Act::kType, kPin}, {Act::kCancel}},
       0x6AD0,
       std::nullopt,
       {}},
      {"closed before any OK",
       PinCase::kKey,
       {{Act::kType, kPin}, {Act::kClose}},
       0,
       std::nullopt,
       {}},
      {"Escape before any OK", PinCase::kKey, {{Act::kEscape}}, 0, std::nullopt, {}},
      {"good PIN", PinCase::kKey, {{Act::kType, kPin}, {Act::kOk}}, 0x9000, kPin, {}},
      {"wrong PIN, then closed",
       PinCase::kKey,
       {{Act::kType, "87654321"}, {Act::kOk}, {Act::kClose}},
       0x6AB5,
       "87654321",
       wrong_text(5)},
      {"wrong PIN, then Cancel",
       PinCase::kKey,
       {{Act::kType, "87654321"}, {Act::kOk}, {Act::kCancel}},
       0x6AD0,
       "87654321",
       wrong_text(5)},
      {"wrong, then good",
       PinCase::kKey,
       {{Act::kType, "87654321"}, {Act::kOk}, {Act::kType, kPin}, {Act::kOk}},
       0x9000,
       kPin,
       {}},
      {"five characters",
       PinCase::kKey,
       {{Act::kType, "12345"}, {Act::kOk}, {Act::kClose}},
       -2,
       "12345",
       error_text("fffffffe")},
      // The field takes at most 16 printable ASCII characters: the key gets what it shows.
      {"seventeen characters",
       PinCase::kKey,
       {{Act::kType, "12345678901234567"}, {Act::kOk}, {Act::kClose}},
       0x6AB5,
       "1234567890123456",
       wrong_text(5)},
      {"a character outside ASCII",
       PinCase::kKey,
       {{Act::kType, kPin + "\xc3\xa9"}, {Act::kOk}},
       0x9000,
       kPin,
       {}},
      {"empty field", PinCase::kKey, {{Act::kOk}, {Act::kClose}}, -2, "", error_text("fffffffe")},
      {"no key (0)",
       PinCase::kNull,
       {{Act::kType, kPin}, {Act::kOk}, {Act::kClose}},
       0,
       kPin,
       kNoKey},
      {"no key (-1)",
       PinCase::kMinusOne,
       {{Act::kType, kPin}, {Act::kOk}, {Act::kClose}},
       0,
       kPin,
       kNoKey},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRig rig;
    ASSERT_TRUE(rig.ok());
    void* h = c.handle == PinCase::kKey    ? rig.handle()
              : c.handle == PinCase::kNull ? nullptr
                                           : reinterpret_cast<void*>(-1L);
    auto done = std::async(std::launch::async, [h] { return PopPinDlg(h, 0); });
    QString tip = play(c.steps);
    ASSERT_TRUE(ready(done));
    EXPECT_EQ(done.get(), c.result);
    EXPECT_EQ(tip, c.tip);
    char* pin = GetInputPin();
    if (c.pin) {
      ASSERT_NE(pin, nullptr);
      EXPECT_STREQ(pin, c.pin->c_str());
    } else {
      EXPECT_EQ(pin, nullptr);
    }
    EXPECT_TRUE(wait_no_window("LoginWindowController"));
  }
}

// Tries the window opens with: the tip before any OK.
TEST(PinWindow, OpeningTipFollowsTheTriesLeft) {
  struct Case {
    int tries;
    QString tip;
  } cases[] = {{6, {}}, {3, {}}, {2, tries_text(2)}, {1, tries_text(1)}, {0, kLocked}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tries);
    KeyRig rig;
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(rig.tries_left(c.tries));
    auto done = std::async(std::launch::async, [&] { return PopPinDlg(rig.handle(), 0); });
    QWidget* w = wait_window("LoginWindowController");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(on_gui([&] { return PinWindow{w}.shownTip(); }), c.tip);
    if (c.tries == 0) {
      // A locked key still verifies directly and answers with the lock.
      EXPECT_EQ(play({{Act::kType, kPin}, {Act::kOk}}), kLocked);
    }
    on_gui([&] { w->close(); });
    ASSERT_TRUE(ready(done));
    EXPECT_EQ(done.get(), c.tries == 0 ? 0x6AC7 : 0);
  }
}

// With one or two tries left the key waits for its OK button: the window says so,
// disables OK and stays usable until the key answers.
TEST(PinWindow, WaitsForTheKeysButton) {
  struct Case {
    const char* name;
    std::vector<std::string> key_args;
    int tries;
    std::string pin;
    const char* press;  // the key's button, in manual mode
    long result;        // after the window was closed
    QString tip;        // after the key answered; empty when the window closed itself
  } cases[] = {
      {"pressed, right PIN", {"--confirm", "manual"}, 2, kPin, "ok", 0x9000, {}},
      {"pressed, wrong PIN", {"--confirm", "manual"}, 2, "87654321", "ok", 0x6AB1, wrong_text(1)},
      {"cancelled on the key", {"--confirm", "manual"}, 2, kPin, "cancel", 0x6AD0, kCancelled},
      {"key cancels by itself", {"--confirm", "cancel"}, 2, kPin, nullptr, 0x6AD0, kCancelled},
      {"key times out", {"--confirm", "timeout"}, 2, kPin, nullptr, 0x6AD8, kTimedOut},
      {"one try left, pressed", {}, 1, kPin, nullptr, 0x9000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRig rig(c.key_args);
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(rig.tries_left(c.tries));
    auto done = std::async(std::launch::async, [&] { return PopPinDlg(rig.handle(), 0); });
    QWidget* w = wait_window("LoginWindowController");
    ASSERT_NE(w, nullptr);
    if (c.press) {
      EXPECT_EQ(play({{Act::kType, c.pin}, {Act::kOk}}), press_text(c.tries));
      EXPECT_FALSE(on_gui([&] { return PinWindow{w}.ok()->isEnabled(); }));
      ASSERT_TRUE(rig.press(c.press));
    } else {
      play({{Act::kType, c.pin}, {Act::kOk}});
    }
    if (c.tip.isEmpty()) {
      ASSERT_TRUE(ready(done));
    } else {
      ASSERT_TRUE(wait_for([&] {
        PinWindow p{w};
        return p.ok()->isEnabled() && p.shownTip() == c.tip;
      }));
      // The typed PIN stays for another try.
      EXPECT_EQ(on_gui([&] { return PinWindow{w}.field()->text(); }),
                QString::fromStdString(c.pin));
      on_gui([&] { w->close(); });
      ASSERT_TRUE(ready(done));
    }
    EXPECT_EQ(done.get(), c.result);
    ASSERT_NE(GetInputPin(), nullptr);
    EXPECT_STREQ(GetInputPin(), c.pin.c_str());
  }
}

}  // namespace
