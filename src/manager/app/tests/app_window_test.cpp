// The main window and its windows against the software key through the device service.
#include <QLineEdit>
#include <QSignalSpy>
#include <QTableView>

#include "app_fixture.h"
#include "listen_device.h"
#include "main_thread_object.h"
#include "notification_center.h"

// GoogleTest looks for this overload in QString's own namespace, the global one, so it has to stay
// outside apptest for a failed comparison to print text instead of raw bytes. The quotes make an
// empty string visible.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace apptest {
namespace {

// The header before a key has been seen. After a removal the table says something else, which is
// why expectAbsentState() leaves the header to its callers.
const QString kNoKeyHeader = QStringLiteral("Usb Key(SN: 请先插入U Key)");

// Shared by the launch without a key and the removal of one: both must end in the same hidden,
// emptied and disabled state, so nothing of a pulled key lingers in the text or the table.
void expectAbsentState(AppDelegate& app) {
  EXPECT_TRUE(app.isApplicationHidden());
  EXPECT_FALSE(app.window->isVisible());
  // The braced list needs one element type, hence data() on each member to get a plain
  // QPushButton*.
  for (QPushButton* b : {app.checkCerBtn.data(), app.upPwdBtn.data(), app.upNameBtn.data(),
                         app.checkOSBtn.data(), app.ukInitBtn.data()})
    EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  EXPECT_TRUE(app.DeviceInfo->isReadOnly());
  EXPECT_TRUE(app.DeviceInfo->toPlainText().isEmpty());
  EXPECT_EQ(app.tableModel()->rowCount(), 0);
}

// launch() starts the service but no key, so the application meets a running service with nothing
// plugged in. No default-PIN tip may be created then, not even a hidden one.
TEST_F(AppTest, LaunchWithoutKeyHidesTheApplication) {
  AppDelegate& app = launch();
  expectAbsentState(app);
  EXPECT_EQ(header(), kNoKeyHeader);
  EXPECT_EQ(app.window->windowTitle(), QStringLiteral("秋溪银行网上银行二代灵钥管理工具"));
  EXPECT_FALSE(app.upukinitWC);
}

// startKey() brings up the key before the service, and launch() then leaves the running service
// alone, so the key is already there when the delegate starts.
TEST_F(AppTest, LaunchWithDefaultPinKeyShowsWindowAndTip) {
  startKey();
  AppDelegate& app = launch();
  EXPECT_FALSE(app.isApplicationHidden());
  EXPECT_TRUE(app.window->isVisible());
  for (QPushButton* b :
       {app.upPwdBtn.data(), app.upNameBtn.data(), app.checkOSBtn.data(), app.ukInitBtn.data()})
    EXPECT_TRUE(b->isEnabled());
  EXPECT_FALSE(app.checkCerBtn->isEnabled());  // no certificate selected
  const QString sn = UKOperation::getUKSNcode();
  EXPECT_EQ(sn.size(), 16);
  EXPECT_EQ(header(), QStringLiteral("Usb Key(SN: %1)").arg(sn));
  EXPECT_TRUE(deviceText().startsWith(QStringLiteral("设备名称：")));
  // The blank and line break after the number belong to the expected text: they pin the whole
  // number, where a bare 6 would also match the start of a longer one.
  EXPECT_TRUE(deviceText().contains(QStringLiteral("剩余尝试次数：6 \n")));
  ASSERT_TRUE(app.upukinitWC);
  EXPECT_TRUE(shown(app.upukinitWC.get()));
  // The tip is a window of its own and does not go through Alert, so the fixture's journal stays
  // empty.
  EXPECT_TRUE(alerts_.isEmpty());
}

TEST_F(AppTest, InsertionAndRemovalWhileWindowsAreOpen) {
  AppDelegate& app = launch();
  // The key is started only once isArmed() holds; otherwise the insertion would race with the
  // start of the listening and the test could miss the event it waits for.
  ASSERT_TRUE(QTest::qWaitFor([] { return ListenDevice::isArmed(); }, kWaitMs));
  const pid_t key = startKey();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app.isApplicationHidden(); }, kWaitMs));
  EXPECT_TRUE(app.window->isVisible());
  // The fixture's https handler records the address instead of opening a browser. Comparing the
  // whole list also proves that one insertion opens the page just once.
  EXPECT_EQ(urls_.opened, QList<QUrl>{QUrl(QStringLiteral(ZK_HOME_PAGE_URL))});
  EXPECT_NE(header(), kNoKeyHeader);
  EXPECT_TRUE(deviceText().startsWith(QStringLiteral("设备名称：")));
  EXPECT_TRUE(shown(app.upukinitWC.get()));  // the key still has the default PIN

  app.upPwdBtn->click();
  app.upNameBtn->click();
  ASSERT_TRUE(shown(app.upukpwdWC.get()));
  ASSERT_TRUE(shown(app.upuknameWC.get()));

  // Ending the key's process stands for pulling it out; the service keeps running. The wait that
  // follows turns the event loop, so the main thread can react to the removal.
  ASSERT_EQ(rt_.stop(key), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.isApplicationHidden(); }, kWaitMs));
  EXPECT_FALSE(shown(app.upukpwdWC.get()));
  EXPECT_FALSE(shown(app.upuknameWC.get()));
  EXPECT_FALSE(shown(app.upukinitWC.get()));
  expectAbsentState(app);
  EXPECT_EQ(header(), QStringLiteral("ukey 已经拔出"));

  // Inserted again: shown again with a new default-PIN tip, the home page opened again.
  const InitPwdTip* firstTip = app.upukinitWC.get();
  startKey();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app.isApplicationHidden(); }, kWaitMs));
  EXPECT_TRUE(app.window->isVisible());
  // firstTip is only compared as an address and not dereferenced here, because the delegate may
  // have replaced the object it pointed to.
  EXPECT_NE(app.upukinitWC.get(), firstTip);
  EXPECT_TRUE(shown(app.upukinitWC.get()));
  EXPECT_FALSE(shown(app.upukpwdWC.get()));  // the windows the removal closed stay closed
  EXPECT_EQ(urls_.opened.size(), 2);
}

// Works on the window, where shown() needs its controller. A QPointer turns null when its widget
// is destroyed, so a deleted window counts as not up, just like a hidden one.
bool up(const QPointer<QWidget>& w) {
  return w && w->isVisible();
}

TEST_F(AppTest, RemovalClosesEveryWindowThatActsOnTheKey) {
  const pid_t key = startKey();
  AppDelegate& app = launch();
  ASSERT_TRUE(QTest::qWaitFor([] { return ListenDevice::isArmed(); }, kWaitMs));
  // The default-PIN replacement, the second format confirmation, and a change-PIN
  // window that a second press replaced in the delegate.
  app.upukinitWC->confirmChangePWDAction();
  const QPointer<QWidget> replacement = app.upukinitWC->upukinitWC->window();
  app.ukInitBtn->click();
  app.initkWC->confirmToNext();
  const QPointer<QWidget> formatConfirm = app.initkWC->nextWC->window();
  app.upPwdBtn->click();
  // Taken before the second press: that press puts another controller into upukpwdWC, and
  // afterwards the delegate no longer leads to this window.
  const QPointer<QWidget> firstPinWindow = app.upukpwdWC->window();
  app.upPwdBtn->click();
  const QPointer<QWidget> secondPinWindow = app.upukpwdWC->window();
  const QList<QPointer<QWidget>> windows{replacement, formatConfirm, firstPinWindow,
                                         secondPinWindow};
  // Without this check the later expectations could pass for nothing, since up() is also false for
  // a window that never opened.
  for (const auto& w : windows) ASSERT_TRUE(up(w));

  ASSERT_EQ(rt_.stop(key), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.isApplicationHidden(); }, kWaitMs));
  for (const auto& w : windows) EXPECT_FALSE(up(w));

  // The next key brings none of them back: only the main window and a new tip.
  startKey();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app.isApplicationHidden(); }, kWaitMs));
  for (const auto& w : windows) EXPECT_FALSE(up(w));
  EXPECT_TRUE(app.window->isVisible());
  EXPECT_TRUE(shown(app.upukinitWC.get()));
}

// ---- PIN windows ----

struct PinCheck {
  const char* what;
  const char* oldPin;
  const char* newPin;
  const char* confirm;
  // Message and informative text joined by " / ", the form in which the fixture's answerer
  // journals an alert.
  const char* alert;
  // True: the old PIN stays and both new fields are emptied. False: the old field is emptied and
  // the new PIN stays as typed.
  bool oldKept;  // the other fields are always emptied
};

// Each row is built to trip one check. In the last row the old PIN differs from the default on
// purpose; with the default in both places the row would also be a case of new equals old.
TEST_F(AppTest, ChangePinWindowChecksWhatWasTyped) {
  startKey();
  AppDelegate& app = launch();
  const PinCheck cases[] = {
      {"old PIN of five", "12345", "24681357", "24681357",
       "密码输入错误 / 密码长度为6-16位，请输入 原密码", false},
      {"new PIN of five", kDefaultPin, "24681", "24681",
       "密码输入错误 / 密码长度为6-16位，请输入 新密码", true},
      {"confirmation of five", kDefaultPin, "24681357", "24681",
       "密码输入错误 / 密码长度为6-16位，请输入 确认新密码", true},
      {"confirmation differs", kDefaultPin, "24681357", "24681358",
       "密码输入错误 / 两次输入的新密码不一致，请确认", true},
      {"new equals old", "87654321", "87654321", "87654321",
       "新密码和原密码一致！ / 请重新输入密码", true},
      {"new equals the default PIN", "87654321", kDefaultPin, kDefaultPin,
       "提示信息 / 新USBKey口令不能与初始USBKey口令相同，请重新输入!", true},
  };
  for (const PinCheck& c : cases) {
    SCOPED_TRACE(c.what);
    app.upPwdBtn->click();
    UpdateUKPWDwindow* w = app.upukpwdWC.get();
    ASSERT_TRUE(shown(w));
    w->oldPWD->setText(c.oldPin);
    w->inputNewPWD->setText(c.newPin);
    w->inputNewPWD2->setText(c.confirm);
    alerts_.clear();
    w->confirmChangePWDAction();
    // Comparing the whole journal, emptied just before, shows that the first failed check ends the
    // attempt: a second alert would make the list longer.
    EXPECT_EQ(alerts_, QStringList{QString::fromUtf8(c.alert)});
    EXPECT_TRUE(shown(w));
    EXPECT_EQ(w->oldPWD->text(), c.oldKept ? QString(c.oldPin) : QString());
    if (c.oldKept) {
      EXPECT_TRUE(w->inputNewPWD->text().isEmpty());
      EXPECT_TRUE(w->inputNewPWD2->text().isEmpty());
    } else {
      EXPECT_EQ(w->inputNewPWD->text(), QString(c.newPin));
    }
    w->cancelChangeAction();
    EXPECT_FALSE(shown(w));
  }
  // Nothing reached the key: every try is left and the default PIN holds.
  EXPECT_EQ(UKOperation::get_left_up_pwd_times(), 6);
  EXPECT_TRUE(UKOperation::verify_Init_PWD());
}

// Seventeen letters are typed and the last, q, is dropped. The field is then cleared, as a full
// one would have no room for the insertion, which must lose only the Chinese character and keep
// the digits around it.
TEST_F(AppTest, PinFieldsKeepSixteenPrintableAsciiCharacters) {
  startKey();
  AppDelegate& app = launch();
  app.upPwdBtn->click();
  UpdateUKPWDwindow* w = app.upukpwdWC.get();
  for (QLineEdit* f : {w->oldPWD.data(), w->inputNewPWD.data(), w->inputNewPWD2.data()}) {
    QTest::keyClicks(f, QStringLiteral("abcdefghijklmnopq"));
    EXPECT_EQ(f->text(), QStringLiteral("abcdefghijklmnop"));
    f->clear();
    f->insert(QString::fromUtf8("12中34"));  // pasted
    EXPECT_EQ(f->text(), QStringLiteral("1234"));
  }
}

TEST_F(AppTest, ChangePinWindowShowsChangesLeftAndFollowsTheOutcome) {
  startKey();
  AppDelegate& app = launch();
  app.upPwdBtn->click();
  EXPECT_FALSE(app.upukpwdWC->warningLabel->isVisible());  // six tries left

  // A wrong old PIN costs a try; the window's line follows through the notice.
  UpdateUKPWDwindow* w = app.upukpwdWC.get();
  // Eight characters pass the window's length check, so this PIN really reaches the key and fails
  // there: six tries become five. A shorter one would be refused before costing a try.
  w->oldPWD->setText("11112222");
  w->inputNewPWD->setText("24681357");
  w->inputNewPWD2->setText("24681357");
  w->confirmChangePWDAction();
  EXPECT_EQ(lastAlert(), QStringLiteral("操作提示 / 原密码输入错误，请重新输入！"));
  EXPECT_EQ(w->warningLabel->text(), QStringLiteral("剩余修改次数：5"));
  EXPECT_TRUE(deviceText().contains(QStringLiteral("剩余尝试次数：5 \n")));

  // A new window shows the line at once; the change succeeds on the key.
  app.upPwdBtn->click();
  UpdateUKPWDwindow* second = app.upukpwdWC.get();
  ASSERT_NE(second, w);
  EXPECT_TRUE(second->warningLabel->isVisible());
  EXPECT_EQ(second->warningLabel->text(), QStringLiteral("剩余修改次数：5"));
  second->oldPWD->setText(kDefaultPin);
  second->inputNewPWD->setText("24681357");
  second->inputNewPWD2->setText("24681357");
  alerts_.clear();
  second->confirmChangePWDAction();
  EXPECT_EQ(alerts_, QStringList{"密码修改提示 / 密码修改成功，请妥善保管好你的新密码！"});
  EXPECT_FALSE(shown(second));
  EXPECT_FALSE(second->warningLabel->isVisible());
  EXPECT_TRUE(deviceText().contains(QStringLiteral("剩余尝试次数：6 \n")));
  // Asked through the driver, past the window and its alert, to show that the key itself holds the
  // new PIN.
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(UKOperation::ukDevice, 0, "24681357"), TK_OK);
}

TEST_F(AppTest, LockedKeyOpensNoChangePinWindow) {
  startKey();
  AppDelegate& app = launch();
  // The tries are used up through the driver, with no notice to the application, so the refusal
  // must come from the count at the time of the press.
  spendTries(0);
  app.upPwdBtn->click();
  EXPECT_EQ(alerts_, QStringList{"UKey密码锁定！ / UKey修改密码剩余次数为0"});
  EXPECT_FALSE(app.upukpwdWC);
}

TEST_F(AppTest, DefaultPinTipOpensTheReplacementWindow) {
  startKey();
  AppDelegate& app = launch();
  InitPwdTip* tip = app.upukinitWC.get();
  ASSERT_TRUE(shown(tip));
  tip->confirmChangePWDAction();
  EXPECT_FALSE(shown(tip));
  // Two members share this name: the delegate's upukinitWC is the tip, and the tip's upukinitWC is
  // the replacement window it opens.
  UpdateDefaultPWD* w = tip->upukinitWC.get();
  ASSERT_TRUE(shown(w));
  EXPECT_EQ(w->window()->windowTitle(), QStringLiteral("修改USBKey口令"));
  EXPECT_TRUE(w->inputNewPWD->text().isEmpty());
  EXPECT_TRUE(w->inputNewPWD2->text().isEmpty());

  // The default PIN is this window's old PIN.
  w->inputNewPWD->setText(kDefaultPin);
  w->inputNewPWD2->setText(kDefaultPin);
  w->confirmChangePWDAction();
  EXPECT_EQ(alerts_, QStringList{"新密码和原密码一致！ / 请重新输入密码"});
  EXPECT_TRUE(w->inputNewPWD->text().isEmpty());

  w->inputNewPWD->setText("13572468");
  w->inputNewPWD2->setText("13572468");
  alerts_.clear();
  w->confirmChangePWDAction();
  EXPECT_EQ(alerts_, QStringList{"密码修改提示 / 密码修改成功，请妥善保管好你的新密码！"});
  EXPECT_FALSE(shown(w));
  EXPECT_FALSE(UKOperation::verify_Init_PWD());
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(UKOperation::ukDevice, 0, "13572468"), TK_OK);
}

// Both windows are filled with input that would leave a trace if sent: the first would replace the
// default PIN, the second would cost a try. Six tries and a valid default PIN therefore rule out
// both.
TEST_F(AppTest, CancelSendsNothingToTheKey) {
  startKey();
  AppDelegate& app = launch();
  app.upukinitWC->confirmChangePWDAction();
  UpdateDefaultPWD* w = app.upukinitWC->upukinitWC.get();
  w->inputNewPWD->setText("13572468");
  w->inputNewPWD2->setText("13572468");
  w->cancelChangeAction();
  app.upPwdBtn->click();
  app.upukpwdWC->oldPWD->setText("11112222");
  app.upukpwdWC->cancelChangeAction();
  EXPECT_TRUE(alerts_.isEmpty());
  EXPECT_EQ(UKOperation::get_left_up_pwd_times(), 6);
  EXPECT_TRUE(UKOperation::verify_Init_PWD());
}

// ---- rename, formatting, information ----

TEST_F(AppTest, RenameWindowCutsChecksAndStores) {
  startKey();
  AppDelegate& app = launch();
  app.upNameBtn->click();
  UpdateUKNameWindow* w = app.upuknameWC.get();
  ASSERT_TRUE(shown(w));
  EXPECT_EQ(w->window()->windowTitle(), QStringLiteral("修改USBKey名称"));
  // A Chinese character counts as two of the twenty allowed, so the eleventh would make 22 and is
  // dropped.
  for (int i = 0; i < 11; ++i) w->InputName->insert(QString::fromUtf8("中"));  // typed
  EXPECT_EQ(w->InputName->text(), QString::fromUtf8("中").repeated(10));

  struct Case {
    QString name;
    const char* alert;
  } cases[] = {
      {"", "输入错误 / 请输入UKey的新名称"},
      {QString("a").repeated(22), "输入错误 / (UKey名称最大为20个字符或数字(10个汉字))"},
  };
  for (const Case& c : cases) {
    w->InputName->clear();
    // The 22 letters go in at once and must arrive uncut at the confirmation, whose alert is
    // expected here; cut to 20 they would be accepted.
    w->InputName->insert(c.name);  // pasted
    alerts_.clear();
    w->confirmChangeNameAction();
    EXPECT_EQ(alerts_, QStringList{QString::fromUtf8(c.alert)});
    EXPECT_TRUE(shown(w));
  }

  // The alert and the device text name what the key keeps: the first 20 bytes of the
  // name, cut between characters (ten Chinese characters are 30 bytes).
  const struct {
    const char* typed;
    // The first name takes 4 × 3 + 3 = 15 bytes and is kept whole. Of the second, six characters
    // fill 18 bytes and a seventh would end at 21, so six remain.
    const char* stored;
  } names[] = {{"我的灵钥key", "我的灵钥key"}, {"一二三四五六七八九十", "一二三四五六"}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.typed);
    app.upNameBtn->click();
    UpdateUKNameWindow* current = app.upuknameWC.get();
    current->InputName->insert(QString::fromUtf8(n.typed));
    ASSERT_EQ(current->InputName->text(), QString::fromUtf8(n.typed));
    alerts_.clear();
    current->confirmChangeNameAction();
    EXPECT_EQ(alerts_, QStringList{"修改成功 / UKey名称修改成功，" + QString::fromUtf8(n.stored)});
    EXPECT_FALSE(shown(current));
    EXPECT_TRUE(deviceText().startsWith("设备名称：" + QString::fromUtf8(n.stored) + " \n"))
        << deviceText().toStdString();
  }

  // A second press makes a second window; the first one stays as it is.
  EXPECT_NE(app.upuknameWC.get(), w);
  EXPECT_TRUE(shown(w));
}

TEST_F(AppTest, FormatConfirmationsCancelAndConfirm) {
  startKey();
  AppDelegate& app = launch();
  app.upukinitWC->performClose();
  // One try is spent so that a formatted key, back at six, can be told from an untouched one. The
  // driver call sends no notice, so the device text is refreshed by hand.
  spendTries(5);
  app.setIndexDeviceInfo();
  const QString fiveLeft = QStringLiteral("剩余尝试次数：5 \n");
  app.ukInitBtn->click();
  InitUKeyWindow* first = app.initkWC.get();
  ASSERT_TRUE(shown(first));
  first->confirmToNext();
  EXPECT_FALSE(shown(first));
  ASSERT_TRUE(shown(first->nextWC.get()));
  EXPECT_EQ(first->nextWC->window()->windowTitle(), QStringLiteral("初始化设备信息"));
  first->nextWC->cancelAction();
  EXPECT_FALSE(shown(first->nextWC.get()));
  EXPECT_TRUE(deviceText().contains(fiveLeft));
  EXPECT_EQ(UKOperation::get_left_up_pwd_times(), 5);

  // The same window again; this time the key is formatted.
  app.ukInitBtn->click();
  // Unlike the rename, change-PIN and system information windows, this one is reused on a second
  // press, so first remains the current controller.
  EXPECT_EQ(app.initkWC.get(), first);
  first->confirmToNext();
  first->nextWC->confirmAction();
  EXPECT_EQ(alerts_, QStringList{"UKey格式化成功 / 您的UKey格式化成功，请去银行柜台更换！"});
  EXPECT_FALSE(shown(first->nextWC.get()));
  // The key has its default PIN and all its tries again; the device text follows.
  EXPECT_TRUE(deviceText().contains(QStringLiteral("剩余尝试次数：6 \n")));
  EXPECT_TRUE(UKOperation::verify_Init_PWD());
}

TEST_F(AppTest, SystemInformationWindowIsReadOnlyAndMadeAnew) {
  startKey();
  AppDelegate& app = launch();
  app.checkOSBtn->click();
  CheckSysteminfoWindow* w = app.checkSIWC.get();
  ASSERT_TRUE(shown(w));
  EXPECT_EQ(w->window()->windowTitle(), QStringLiteral("设备基本信息"));
  EXPECT_TRUE(w->deviceInfo->isReadOnly());
  // No blank before the line break here, unlike in the main window's device text.
  EXPECT_TRUE(w->deviceInfo->toPlainText().contains(QStringLiteral("尝试次数：6\n")));
  app.checkOSBtn->click();
  EXPECT_NE(app.checkSIWC.get(), w);
  EXPECT_TRUE(shown(app.checkSIWC.get()));
  EXPECT_TRUE(shown(w));
  w->clickConfirmAction();
  EXPECT_FALSE(shown(w));
}

TEST_F(AppTest, TextsHeaderAndControlsShareTheDesktopFontSize) {
  // The desktop's standard size, whatever it is (here one neither Qt's default nor 13).
  const QFont before = QApplication::font();
  QFont desktop = before;
  desktop.setPointSizeF(11.5);
  // Set before the launch, so that the windows are built under this font.
  QApplication::setFont(desktop);
  startKey();
  AppDelegate& app = launch();
  app.checkOSBtn->click();
  const struct {
    const char* what;
    // A copy, not a reference: the fonts are captured while the test's size is in force and
    // compared after the old font is back.
    QFont font;
  } fonts[] = {
      {"button", app.upPwdBtn->font()},
      {"table rows", app.listTable->font()},
      {"table header",
       qvariant_cast<QFont>(app.tableModel()->headerData(0, Qt::Horizontal, Qt::FontRole))},
      {"device text", app.DeviceInfo->font()},
      {"system information", app.checkSIWC->deviceInfo->font()},
  };
  // The application font is process-wide; left in place, it would carry over into the tests that
  // run afterwards.
  QApplication::setFont(before);
  for (const auto& f : fonts) EXPECT_EQ(f.font.pointSizeF(), 11.5) << f.what;
}

TEST_F(AppTest, EveryWindowHasATitleOfItsOwn) {
  startKey();
  AppDelegate& app = launch();
  // Confirming hides the tip, but its controller keeps the window, so the title can still be read
  // below. The same holds for the first format window after confirmToNext().
  app.upukinitWC->confirmChangePWDAction();
  app.upPwdBtn->click();
  app.upNameBtn->click();
  app.checkOSBtn->click();
  app.ukInitBtn->click();
  app.initkWC->confirmToNext();
  const struct {
    QWidget* window;
    const char* title;
  } windows[] = {
      {app.window, "秋溪银行网上银行二代灵钥管理工具"},
      {app.upukinitWC->window(), "修改USBKey口令"},
      {app.upukinitWC->upukinitWC->window(), "修改USBKey口令"},
      {app.upukpwdWC->window(), "修改USBKey口令"},
      {app.upuknameWC->window(), "修改USBKey名称"},
      {app.checkSIWC->window(), "设备基本信息"},
      {app.initkWC->window(), "初始化UKey"},
      {app.initkWC->nextWC->window(), "初始化设备信息"},
  };
  for (const auto& w : windows) EXPECT_EQ(w.window->windowTitle(), QString::fromUtf8(w.title));
}

// ---- notifications and the update service ----

TEST_F(AppTest, EachNotificationRefreshesOnceHoweverOftenTheKeyWasOpened) {
  startKey();
  AppDelegate& app = launch();
  // Opened again on purpose: if each opening subscribed to the notifications anew, one signal
  // would refresh the text several times.
  app.openDeviceAndInit();
  app.openDeviceAndInit();
  auto* c = NotificationCenter::defaultCenter();
  for (auto signal : {&NotificationCenter::kUserKeyPwdUpNoticeSuccess,
                      &NotificationCenter::kUserKeyPwdUpNoticeFailed,
                      &NotificationCenter::kUserKeyInitPwdUpNoticeSuccess,
                      &NotificationCenter::kUserKeyInitPwdUpNoticeFailed,
                      &NotificationCenter::kUser_key_Update_Name_Notice,
                      &NotificationCenter::kUser_key_System_Check_Notice,
                      &NotificationCenter::kUser_key_Dev_Format_Notice}) {
    // A new spy for each signal starts counting at zero. The count is read without turning the
    // event loop, so the refresh has to happen within the emission itself.
    QSignalSpy refreshed(app.DeviceInfo.data(), &QTextEdit::textChanged);
    (c->*signal)();
    EXPECT_EQ(refreshed.count(), 1);
  }
}

}  // namespace
}  // namespace apptest
