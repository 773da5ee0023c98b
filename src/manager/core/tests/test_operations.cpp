// UKOperation against the software key through the device service: what each operation
// shows, tells and leaves on the key.
#include <signal.h>
#include <unistd.h>

#include <QTest>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "key_port.h"
#include "listen_device.h"
#include "ops_fixture.h"
#include "pin_worker.h"
#include "runtime_dir.h"
#include "system_version.h"

// Stays in the global namespace, where QString lives, because gtest finds PrintTo by
// argument-dependent lookup; a failed comparison then prints the text itself.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace opstest {
namespace {

// Has to differ from kDefaultPin, or keyTakesPin could not tell a changed PIN from a kept one.
constexpr char kNewPin[] = "24681357";

// ---- PIN change ----

struct PinCase {
  const char* name;
  // Handed to startKey; an empty list leaves the key to confirm normally.
  std::vector<std::string> keyOptions;
  const char* oldPin;
  // The whole journal in order, so an extra, missing or swapped entry fails the case.
  std::vector<const char*> journal;
  // Picks the PIN the key must accept at the end: kNewPin when true, kDefaultPin when false.
  bool changed;
};

void PrintTo(const PinCase& c, std::ostream* os) {
  *os << c.name;
}

class PinChange : public UKOperationTest, public ::testing::WithParamInterface<PinCase> {};

// Runs one change from start to end and compares three things: the journal, the button texts and
// the PIN the key accepts afterwards.
TEST_P(PinChange, ShowsTellsAndLeavesThePin) {
  const PinCase& c = GetParam();
  startKey(c.keyOptions);
  UKOperation::update_UK_Password(c.oldPin, kNewPin);
  QStringList want;
  for (const char* j : c.journal) want << QString::fromUtf8(j);
  EXPECT_EQ(journal_, want);
  // Checks nothing when no alert was shown, as in the Success case; the journal comparison above
  // covers that.
  for (const QString& b : buttons_) EXPECT_EQ(b, QString("确定"));
  // Asks only for the PIN expected to work, since a refused PIN costs a try.
  EXPECT_TRUE(keyTakesPin(c.changed ? kNewPin : kDefaultPin));
}

// The journals follow the branches of update_UK_Password. CancelledOnKey, for example, passes the
// check of the old PIN, shows and closes the tip, gets a result other than 1, then alerts and
// posts the failure. The last argument turns each case's name into the test name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinChange,
    ::testing::Values(
        PinCase{
            "Success", {}, kDefaultPin, {"tip shown", "tip closed", "notice PwdUpSuccess"}, true},
        // The old PIN is refused on the main thread: no worker, no tip.
        PinCase{"WrongOldPin",
                {},
                "11112222",
                {"alert 操作提示 / 原密码输入错误，请重新输入！", "notice PwdUpFailed"},
                false},
        PinCase{
            "CancelledOnKey",
            {"--confirm", "cancel"},
            kDefaultPin,
            {"tip shown", "tip closed", "alert 操作提示 / 密码修改失败！", "notice PwdUpFailed"},
            false},
        PinCase{
            "TimedOutOnKey",
            {"--confirm", "timeout"},
            kDefaultPin,
            {"tip shown", "tip closed", "alert 操作提示 / 密码修改失败！", "notice PwdUpFailed"},
            false}),
    [](const auto& info) { return std::string(info.param.name); });

// A wait that took the stray signal for the worker's completion would read the result before the
// key has answered, 500 ms later, and the change would not be told as a success.
TEST_F(UKOperationTest, StraySignalDoesNotEndThePinWait) {
  // The key takes its time; a SIGUSR1 is already pending when the wait begins.
  startKey({"--confirm-delay-ms", "500"});
  // The signal stays pending because main blocked it before any thread started; unblocked, its
  // default action would end the test process.
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  UKOperation::update_UK_Password(kDefaultPin, kNewPin);
  EXPECT_EQ(journal_, J({"tip shown", "tip closed", "notice PwdUpSuccess"}));
  EXPECT_TRUE(keyTakesPin(kNewPin));
}

TEST_F(UKOperationTest, WorkerThatCannotStartIsAFailedChangeWithoutWait) {
  startKey();
  pinThreadStart = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
    return EAGAIN;
  };
  UKOperation::update_UK_Password(kDefaultPin, kNewPin);
  pinThreadStart = pthread_create;
  EXPECT_EQ(journal_, J({"tip shown", "tip closed", "alert 操作提示 / 密码修改失败！",
                         "notice PwdUpFailed"}));
  EXPECT_TRUE(keyTakesPin(kDefaultPin));
}

// A matching key attached in this process, pulled while the main thread waits.
class NullDevice : public zk::platform::KeyDevice {
 public:
  // The endpoint needs a device to refer to, but this test only attaches and detaches it, so an
  // empty outcome is enough.
  zk::platform::ScsiOutcome execute(const std::array<std::uint8_t, 16>&,
                                    zk::platform::DataDirection, const std::vector<std::uint8_t>&,
                                    std::size_t) override {
    return {};
  }
};
// Global because the replacement for pthread_create must be a plain function pointer and cannot
// capture the endpoint.
zk::platform::KeyEndpoint* pulledDuringWait = nullptr;
// The watcher outlives the test that starts it: its handler only writes here.
QStringList* watchJournal = nullptr;

// Two keys are in play: the software key that performs the change, and an endpoint of this process
// that is pulled meanwhile. The removal must neither disturb the change nor run its handler before
// update_UK_Password has returned.
TEST_F(UKOperationTest, KeyPulledDuringThePinWaitIsHandledAfterTheWait) {
  // The long delay keeps the main thread waiting well after the other key is gone.
  startKey({"--confirm-delay-ms", "1500"});
  NullDevice device;
  zk::platform::KeyIdentity id;
  // The watcher reports only keys of the matching product; with another one no removal would
  // arrive and the wait for the fourth entry would time out.
  id.product = "ZKM350 QXBK 0706";
  zk::platform::KeyEndpoint other(id, device);
  ASSERT_TRUE(other.attach(zk::platform::runtime_subdir("keys"), "other"));
  watchJournal = &journal_;
  ListenDevice::startListenDeviceUKInert([] {},
                                         [] {
                                           if (watchJournal != nullptr) *watchJournal << "removed";
                                         });
  // Until the watcher is armed a removal could go unseen, so the change must not start earlier.
  ASSERT_TRUE(QTest::qWaitFor([] { return ListenDevice::isArmed(); }, 10000));
  // The key goes as the worker starts, while the key still waits for its button.
  pulledDuringWait = &other;
  pinThreadStart = [](pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
    int r = pthread_create(t, a, f, arg);
    // Runs on the main thread after the worker has started and before the wait begins, so the
    // removal falls inside the operation each time.
    pulledDuringWait->detach();
    return r;
  };
  UKOperation::update_UK_Password(kDefaultPin, kNewPin);
  pinThreadStart = pthread_create;
  // No "removed" yet: the handler needs the main thread, which has not returned to its event loop.
  EXPECT_EQ(journal_, J({"tip shown", "tip closed", "notice PwdUpSuccess"}));
  // qWaitFor processes events, which lets the held handler run and add the fourth entry.
  EXPECT_TRUE(QTest::qWaitFor([&] { return journal_.size() == 4; }, 10000));
  // Cleared before the fixture and its journal_ go away, because the watcher's handler can still
  // be called later.
  watchJournal = nullptr;
  EXPECT_EQ(journal_, J({"tip shown", "tip closed", "notice PwdUpSuccess", "removed"}));
}

// ---- replacement of the default user PIN ----

TEST_F(UKOperationTest, DefaultPinReplacedShowsSuccessAndPostsNothing) {
  // The check of verify_Init_PWD before the change gives the false after it its meaning: the flag
  // was set and the change cleared it.
  startKey();
  ASSERT_TRUE(UKOperation::verify_Init_PWD());
  UKOperation::update_UK_Init_Password(kNewPin);
  EXPECT_EQ(journal_, J({"tip shown", "tip closed",
                         "alert 密码修改提示 / 密码修改成功，请妥善保管好你的新密码！"}));
  EXPECT_FALSE(UKOperation::verify_Init_PWD());
  EXPECT_TRUE(keyTakesPin(kNewPin));
}

// The failure is told by a notice of its own, InitPwdUpFailed, not by the one update_UK_Password
// posts.
TEST_F(UKOperationTest, DefaultPinReplacementCancelledAlertsThenPostsFailed) {
  startKey({"--confirm", "cancel"});
  UKOperation::update_UK_Init_Password(kNewPin);
  EXPECT_EQ(journal_, J({"tip shown", "tip closed", "alert 操作提示 / 密码修改失败！",
                         "notice InitPwdUpFailed"}));
  EXPECT_TRUE(UKOperation::verify_Init_PWD());
}

// ---- without a usable key ----

TEST_F(UKOperationTest, WithoutKeyNothingIsOpenedAndNothingIsSent) {
  // The service runs without a key, so the enumeration counts none and open_UK_Device returns
  // before it touches the handle.
  ASSERT_GT(rt_.start_daemon(), 0);
  EXPECT_FALSE(UKOperation::open_UK_Device());
  EXPECT_EQ(UKOperation::ukDevice, nullptr);
  UKOperation::update_UK_Password(kDefaultPin, kNewPin);
  UKOperation::update_UK_Init_Password(kNewPin);
  EXPECT_FALSE(UKOperation::update_UK_Name("名字"));
  EXPECT_FALSE(UKOperation::verify_Init_PWD());
  // Here 0 means that the record could not be read; a locked PIN gives the same number.
  EXPECT_EQ(UKOperation::get_left_up_pwd_times(), 0);
  EXPECT_TRUE(UKOperation::getCerIDandCapid().isEmpty());
  EXPECT_EQ(UKOperation::getUKSNcode(), QString("请先插入U Key"));
  EXPECT_EQ(UKOperation::get_UK_Device_Info(), QString("设备信息获取失败\n"));
  EXPECT_EQ(UKOperation::check_System_Info(),
            QString("设备信息获取失败，请拔掉UKey重新打开尝试！"));
  // Empty because the null guards return before any alert, and check_System_Info returns its error
  // text before it would post its notice.
  EXPECT_TRUE(journal_.isEmpty()) << journal_.join("; ").toStdString();
}

TEST_F(UKOperationTest, FailedOpenStillAnswersYesWithAnUnusableHandle) {
  // The key refuses the internal authentication of the open.
  startKey({"--fault-ins", "0x21", "--fault", "status=0x6A80"}, false);
  EXPECT_TRUE(UKOperation::open_UK_Device());
  // The value -1 is not null, so it passes the null guards; the operations below fail on the
  // driver's answer instead.
  EXPECT_EQ(UKOperation::ukDevice, reinterpret_cast<void*>(-1));
  EXPECT_EQ(UKOperation::get_UK_Device_Info(), QString("设备信息获取失败\n"));
  EXPECT_EQ(UKOperation::getUKSNcode(), QString("请先插入U Key"));
}

TEST_F(UKOperationTest, CloseForgetsTheHandleAfterTheLastReference) {
  startKey();
  UKOperation::close_UK_Device();
  EXPECT_EQ(UKOperation::ukDevice, nullptr);
  // The null-handle guard holds: nothing reaches the driver, nothing is told.
  EXPECT_FALSE(UKOperation::update_UK_Name("新名字"));
  UKOperation::update_UK_Password(kDefaultPin, kNewPin);
  EXPECT_TRUE(journal_.isEmpty()) << journal_.join("; ").toStdString();
  // Opened again, the key is there as before.
  ASSERT_TRUE(UKOperation::open_UK_Device());
  EXPECT_TRUE(keyTakesPin(kDefaultPin));
}

// ---- rename ----

TEST_F(UKOperationTest, RenameStoresTheNameCutBetweenCharacters) {
  startKey();
  // Counted in UTF-8 bytes: the first name has 9 and stays whole, the second is cut from 25 to 20,
  // and the third has 21 and is cut to 18, six whole characters.
  struct Case {
    const char* name;
    const char* stored;
  } cases[] = {
      {"网银盾", "网银盾"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRST"},
      {"一二三四五六七", "一二三四五六"},
  };
  for (const Case& c : cases) {
    // Each round must show exactly one notice of its own.
    journal_.clear();
    EXPECT_TRUE(UKOperation::update_UK_Name(QString::fromUtf8(c.name)));
    EXPECT_EQ(journal_, J({"notice UpdateName"}));
    // Reads the name back from the key. The blank and line end after it prove that nothing follows
    // the cut.
    EXPECT_TRUE(UKOperation::get_UK_Device_Info().startsWith(QString::fromUtf8("设备名称：") +
                                                             QString::fromUtf8(c.stored) + " \n"))
        << c.name;
  }
}

// ---- device and system information ----

QString driverVersion() {
  // Asks the driver itself, so the expected text holds for whichever version is installed.
  TK_DRI_VER v{};
  TKDR_GET_DRI_VER(&v);
  return QString::fromLatin1(v.text);
}

TEST_F(UKOperationTest, DeviceLinesAndSystemInformationByteForByte) {
  startKey();
  ASSERT_FALSE(keyTakesPin("99990000"));  // one try gone
  EXPECT_EQ(UKOperation::get_UK_Device_Info(),
            QString("设备名称：UKey \n设备序列号：KS00000000000001 \n剩余尝试次数：5 \n"));
  // The spacing differs from get_UK_Device_Info: here only the lock line has a blank before its
  // line end.
  EXPECT_EQ(UKOperation::check_System_Info(),
            "\n操作系统：" + SystemPrettyName() + "\n设备名称：UKey\n驱动版本：" + driverVersion() +
                "\n内核版本：1.3.0\n生产厂商：ZK keysim\n设备序号：KS00000000000001\n"
                "尝试次数：5\n密码锁定：N \n");
  EXPECT_EQ(journal_, J({"notice SystemCheck"}));
  EXPECT_EQ(UKOperation::getUKSNcode(), QString("KS00000000000001"));
}

// Wrong PINs are spent until no try is left; the ASSERT ends the loop should the key ever accept
// one.
TEST_F(UKOperationTest, LockedPinShowsZeroTriesAndTheLockLine) {
  startKey();
  while (UKOperation::get_left_up_pwd_times() > 0) ASSERT_FALSE(keyTakesPin("99990000"));
  // The full text also proves the zero comes from a readable record, since a failed read gives
  // another text.
  EXPECT_TRUE(UKOperation::check_System_Info().endsWith("尝试次数：0\n密码锁定：Y \n"));
  EXPECT_TRUE(UKOperation::get_UK_Device_Info().endsWith("剩余尝试次数：0 \n"));
}

// ---- formatting ----

TEST_F(UKOperationTest, FormatAlertsThenPostsAndRestoresTheDefaultPin) {
  startKey();
  // Goes straight to the driver, so the journal stays empty, and moves the PIN away from the
  // default so that its return can be seen.
  ASSERT_EQ(TKDR_USER_PIN_EDIT(UKOperation::ukDevice, 0, kDefaultPin, kNewPin), TK_OK);
  UKOperation::format_UK_Device();
  EXPECT_EQ(journal_, J({"alert UKey格式化成功 / 您的UKey格式化成功，请去银行柜台更换！",
                         "notice DevFormat"}));
  // Authenticated again by the format: the key answers the next commands.
  EXPECT_TRUE(UKOperation::verify_Init_PWD());
  EXPECT_TRUE(keyTakesPin(kDefaultPin));
}

TEST_F(UKOperationTest, RefusedFormatAlertsTheErrorAndPostsNothing) {
  // The fault makes the driver's format call fail, so format_UK_Device returns before it
  // authenticates or posts.
  startKey({"--fault-ins", "0x06", "--fault", "status=0x6A80"});
  UKOperation::format_UK_Device();
  EXPECT_EQ(journal_, J({"alert 设备发生错误 / 设备格式化错误！"}));
}

}  // namespace
}  // namespace opstest
