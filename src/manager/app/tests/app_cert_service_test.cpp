// The certificate table, the certificate state in the device text and the update
// service "ZKHY_UpdateUI" of the running application.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QItemSelectionModel>
#include <QMessageBox>
#include <future>
#include <thread>

#include "app_fixture.h"
#include "ipc_client.h"
#include "main_thread.h"
#include "main_thread_object.h"
#include "named_object.h"
#include "session_instance.h"
#include "test_certs.h"

namespace ipc = zk::platform::ipc;

namespace apptest {
namespace {

// Runs the application against a software key and checks the certificate table, the certificate
// part of the device text, and the service ZKHY_UpdateUI through which other programs have that
// text rebuilt. Certificates are written through the driver before the delegate is launched, so
// the table already holds them when a test looks. Where the application runs in the test's own
// process, the caller goes on a second thread, because the request is completed on the main thread
// and that thread has to keep processing events until the answer is out.
std::vector<unsigned char> makeCert(std::vector<unsigned char> serial, const char* commonName,
                                    const char* notBefore, const char* notAfter) {
  // The static is initialised on the first call only, so all certificates share one RSA key and
  // its cost is paid once per process.
  static testcerts::Pkey key = testcerts::rsa_key(2048);
  testcerts::Spec spec;
  // The order shows in the certificate window: its "CN; 张三; " is the country value followed by the
  // common name, not an attribute name with its value.
  spec.subject = {testcerts::printable("C", "CN"), testcerts::utf8("CN", commonName)};
  spec.issuer = {testcerts::printable("CN", "Test Root")};
  spec.serial = std::move(serial);
  spec.not_before = notBefore;
  spec.not_after = notAfter;
  return testcerts::make(spec, key.get());
}

class CertTest : public AppTest {
 protected:
  // A key with certificates at (0,0) and (1,1), valid at noon UTC between the dates.
  AppDelegate& launchWithCertificates() {
    startKey();
    EXPECT_TRUE(UKOperation::open_UK_Device());
    // The times are YYMMDDhhmmssZ, so this one starts on 2020-01-01 at noon UTC. Noon keeps the
    // calendar date the same in local time from UTC-12 to UTC+11. The certificate at (1,1) is
    // written first on purpose: the rows must follow the place on the key, not the order of
    // writing.
    write(1, 1, makeCert({0x0A, 0x1B}, "张三", "200101120000Z", "221231120000Z"));
    write(0, 0, makeCert({0x05}, "李四", "210315120000Z", "251231120000Z"));
    // ukDevice is one handle shared by the test and the application in this process. It is given
    // up here so that the launch opens the key itself.
    UKOperation::close_UK_Device();
    AppDelegate& app = launch();
    // The key still has its default PIN, so the launch opened the tip window; it is closed to
    // leave the main window alone.
    app.upukinitWC->performClose();
    return app;
  }
  // A failed ASSERT ends only this helper; the caller carries on with the certificate missing.
  void write(int container, int index, const std::vector<unsigned char>& der) {
    ASSERT_FALSE(der.empty());
    ASSERT_EQ(TKDR_CERT_WRITE(UKOperation::ukDevice, 0, container, index, der.data(),
                              static_cast<int>(der.size())),
              TK_OK);
  }
  // Replaces the earlier selection by the whole row and also makes it the current one, which is
  // where a following arrow key starts from.
  void select(int row) {
    app_->listTable->selectionModel()->setCurrentIndex(
        app_->tableModel()->index(row, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
};

TEST_F(CertTest, RowsNameTheCertificateAndItsUse) {
  AppDelegate& app = launchWithCertificates();
  CerTableModel* m = app.tableModel();
  ASSERT_EQ(m->rowCount(), 2);
  EXPECT_EQ(m->data(m->index(0, 0), Qt::DisplayRole).toString(),
            QStringLiteral("证书0：李四[KEYX]"));
  EXPECT_EQ(m->data(m->index(1, 0), Qt::DisplayRole).toString(),
            QStringLiteral("证书1：张三[SIGN]"));
  // The other roles never reach the key (they are asked for every cell and paint).
  UKOperation::close_UK_Device();
  // An invalid QVariant makes a view use its own default for the role.
  for (int role : {Qt::DecorationRole, Qt::ToolTipRole, Qt::FontRole, Qt::SizeHintRole,
                   Qt::TextAlignmentRole, Qt::ForegroundRole, Qt::CheckStateRole})
    EXPECT_FALSE(m->data(m->index(0, 0), role).isValid()) << role;
}

TEST_F(CertTest, SelectionLoadsTheDetailsHoweverItIsMade) {
  AppDelegate& app = launchWithCertificates();
  app.listTable->show();
  app.listTable->setFocus();
  // A click on the first row, then the keyboard moves to the second.
  select(0);
  EXPECT_EQ(app.cerDataDic.value("cn"), QStringLiteral("李四"));
  QTest::keyClick(app.listTable, Qt::Key_Down);
  // value(0) of an empty list is an invalid index with row -1, so a lost selection fails the
  // comparison instead of crashing.
  ASSERT_EQ(app.listTable->selectionModel()->selectedRows().value(0).row(), 1);
  EXPECT_EQ(app.cerDataDic.value("cn"), QStringLiteral("张三"));
  EXPECT_TRUE(app.checkCerBtn->isEnabled());
  // The serial bytes 0x0A 0x1B appear as lower-case hex with the leading zero kept.
  EXPECT_TRUE(deviceText().contains(QStringLiteral("证书序列号：0a1b\n")));

  app.checkCerBtn->click();
  ASSERT_TRUE(app.checkCWC);
  CheckCerWindow* w = app.checkCWC.get();
  EXPECT_EQ(w->window()->windowTitle(), QStringLiteral("查看证书"));
  EXPECT_TRUE(w->checkCerTextView->isReadOnly());
  EXPECT_EQ(
      w->checkCerTextView->toPlainText(),
      QStringLiteral("证书：0a1b\n\n颁发者：Common Name: Test Root; \n\n颁发给：CN; 张三; \n\n"
                     "版本：3\n\n证书有效期：2020-01-01 -> 2022-12-31\n"));
  // The same window again with the other certificate's text.
  select(0);
  app.checkCerBtn->click();
  EXPECT_EQ(app.checkCWC.get(), w);
  EXPECT_TRUE(w->checkCerTextView->toPlainText().startsWith(QStringLiteral("证书：05\n\n")));

  // No row selected: the plain device lines, the button disabled.
  app.listTable->clearSelection();
  EXPECT_FALSE(app.isSelectedCer);
  EXPECT_FALSE(app.checkCerBtn->isEnabled());
  EXPECT_FALSE(deviceText().contains(QStringLiteral("证书序列号")));
}

TEST_F(CertTest, BecomingActiveKeepsTheSelection) {
  AppDelegate& app = launchWithCertificates();
  select(1);
  const QString selectedText = deviceText();
  ASSERT_TRUE(selectedText.contains(QStringLiteral("证书序列号：0a1b\n")));
  app.applicationWillBecomeActive();
  EXPECT_EQ(app.listTable->selectionModel()->selectedRows().value(0).row(), 1);
  EXPECT_TRUE(app.isSelectedCer);
  EXPECT_TRUE(app.checkCerBtn->isEnabled());
  EXPECT_EQ(deviceText(), selectedText);
  app.checkCerBtn->click();
  ASSERT_TRUE(app.checkCWC);
  EXPECT_TRUE(
      app.checkCWC->checkCerTextView->toPlainText().startsWith(QStringLiteral("证书：0a1b\n\n")));
  // The keyboard goes on from the kept row.
  app.listTable->setFocus();
  QTest::keyClick(app.listTable, Qt::Key_Up);
  EXPECT_EQ(app.cerDataDic.value("cn"), QStringLiteral("李四"));
}

// Row 1 is valid from 2020-01-01 to 2022-12-31. The four dates are the day before, the first day,
// the last day and the day after, so both end days must count as valid.
TEST_F(CertTest, StateFollowsTodayAtBothEnds) {
  AppDelegate& app = launchWithCertificates();
  const struct {
    QDate today;
    const char* state;
  } cases[] = {{QDate(2019, 12, 31), "证书的状态：无效\n"},
               {QDate(2020, 1, 1), "证书的状态：正常\n"},
               {QDate(2022, 12, 31), "证书的状态：正常\n"},
               {QDate(2023, 1, 1), "证书的状态：无效\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.today.toString().toStdString());
    // The lambda holds its own copy of the date and does not refer to the loop variable.
    AppDelegate::setToday([d = c.today] { return d; });
    select(1);
    // From the second round on the row is already selected, so selecting it again changes nothing;
    // the explicit call rebuilds the text for the new date.
    app.setIndexDeviceInfo();
    const QString text = deviceText();
    EXPECT_TRUE(text.endsWith(
        QStringLiteral("-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-\n证书序列号：0a1b\n") +
        QString::fromUtf8(c.state) + QStringLiteral("证书有效期：2020-01-01 -> 2022-12-31\n")))
        << text.toStdString();
    EXPECT_TRUE(text.startsWith(UKOperation::get_UK_Device_Info()));
  }
  // The date is static and would outlive this delegate, reaching later tests in the same process.
  AppDelegate::setToday(nullptr);
}

// ---- "ZKHY_UpdateUI" ----

ipc::CallResult callUpdate(const char* method) {
  msgpack::sbuffer request;
  msgpack::packer<msgpack::sbuffer> pk(request);
  pk.pack_array(1);
  pk.pack(std::string(method));
  // The 15 seconds are fewer than the 20 of kWaitMs, so ready() outlasts a call that runs into its
  // limit.
  return ipc::call("ZKHY_UpdateUI", request, std::chrono::seconds(15));
}

std::future<ipc::CallResult> callAsync(const char* method) {
  // The async policy forces a thread. A deferred call would never report ready to the polling in
  // ready().
  return std::async(std::launch::async, [method] { return callUpdate(method); });
}

bool ready(std::future<ipc::CallResult>& f) {
  // qWaitFor processes events between polls. A plain get() would block the main thread that has to
  // serve the request.
  return QTest::qWaitFor(
      [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kWaitMs);
}

TEST_F(AppTest, UpdateRequestRebuildsTheDeviceText) {
  startKey();
  AppDelegate& app = launch();
  ASSERT_TRUE(app.updateService()->registered());
  spendTries(4);  // behind the application's back
  EXPECT_TRUE(deviceText().contains(QStringLiteral("剩余尝试次数：6 \n")));
  auto done = callAsync("setIndexDeviceInfo");
  ASSERT_TRUE(ready(done));
  ipc::CallResult r = done.get();
  EXPECT_EQ(r.status, ipc::CallStatus::kOk);
  // Read without another wait, so the rebuild must be finished before the answer goes out.
  EXPECT_TRUE(deviceText().contains(QStringLiteral("剩余尝试次数：4 \n")));

  // Nothing else of the application answers.
  auto other = callAsync("close_UK_Device");
  ASSERT_TRUE(ready(other));
  EXPECT_EQ(other.get().status, ipc::CallStatus::kFailed);
  // The handle is still open, so the method name was refused and not carried out.
  EXPECT_NE(UKOperation::ukDevice, nullptr);
}

TEST_F(AppTest, UpdateRequestWaitsWhileAnAlertIsUp) {
  startKey();
  AppDelegate& app = launch();
  std::future<ipc::CallResult> done;
  bool waitedForAlert = false;
  // Takes the place of the fixture's answerer and runs while the alert is open. It must click OK
  // itself, or Alert::run() would not return.
  Alert::setAnswerer([&](QMessageBox& box) {
    spendTries(5);
    done = callAsync("setIndexDeviceInfo");
    // The request has reached the main thread and is held there.
    waitedForAlert = QTest::qWaitFor([] { return HeldHandOverCount() == 1; }, kWaitMs) &&
                     done.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout &&
                     deviceText().contains(QStringLiteral("剩余尝试次数：6 \n"));
    Alert::clickOk(box);
  });
  Alert::run("test", "alert");
  EXPECT_TRUE(waitedForAlert);
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(done.get().status, ipc::CallStatus::kOk);
  EXPECT_TRUE(deviceText().contains(QStringLiteral("剩余尝试次数：5 \n")));
  (void)app;
}

TEST_F(AppTest, NameTakenByAnotherServerIsIgnored) {
  boost::asio::io_context io;
  ipc::NamedObjectServer other(io, [](const msgpack::object&) { return std::nullopt; });
  std::thread serving;
  // The name has to be taken before launch(), which then fails to register it but still brings up
  // the window.
  ASSERT_TRUE(other.register_name("ZKHY_UpdateUI"));
  startKey();
  AppDelegate& app = launch();
  EXPECT_FALSE(app.updateService()->registered());
  EXPECT_TRUE(app.window->isVisible());
  EXPECT_TRUE(deviceText().startsWith(QStringLiteral("设备名称：")));
  other.close();
}

}  // namespace
}  // namespace apptest

namespace apptest {
namespace {

// The PIN window of another program refreshes the tries the application shows.
TEST_F(AppTest, PinWindowOfAnotherProgramUpdatesTheTriesShown) {
  startKey();
  AppDelegate& app = launch();
  ASSERT_TRUE(app.updateService()->registered());
  EXPECT_TRUE(deviceText().contains(QStringLiteral("剩余尝试次数：6 \n")));
  // The run blocks until the other program ends, so it gets its own thread while the main thread
  // answers the update request. "000000" is a wrong PIN and costs one try, from six to five.
  auto peer = std::async(std::launch::async, [this] {
    return rt_.run({ZK_APP_PIN_PEER, "000000"});
  });
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return peer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
  EXPECT_EQ(peer.get(), 0);
  EXPECT_TRUE(deviceText().contains(QStringLiteral("剩余尝试次数：5 \n")))
      << deviceText().toStdString();
}

}  // namespace
}  // namespace apptest

namespace apptest {
namespace {

pid_t launchInstalled() {
  const std::string path = e2e::program("QXBank_key");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The exit status once the program has ended (the test's own events served meanwhile),
// -1 when it is still running after the time given.
int exitStatus(pid_t pid, int waitMs = kWaitMs) {
  int status = -1;
  const bool ended =
      QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, waitMs);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Programs a test launched, killed at its end whatever happened.
struct Launched {
  std::vector<pid_t> pids;
  pid_t add(pid_t pid) {
    pids.push_back(pid);
    return pid;
  }
  ~Launched() {
    for (pid_t pid : pids)
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
};

bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Some program serves the session's application name: a request it does not take is
// closed unanswered.
bool sessionNameServed() {
  msgpack::sbuffer request;
  msgpack::packer<msgpack::sbuffer>(request).pack_array(0);
  return ipc::call("QXBank_key", request, std::chrono::seconds(5)).status ==
         ipc::CallStatus::kFailed;
}

TEST_F(AppTest, SecondLaunchHandsOverToTheFirst) {
  AppDelegate& app = launch();  // without a key: hidden
  SessionInstance instance([&app] { app.applicationShouldHandleReopen(); });
  ASSERT_FALSE(instance.handedOver());
  ASSERT_TRUE(app.isApplicationHidden());
  const pid_t second = launchInstalled();
  ASSERT_GT(second, 0);
  EXPECT_EQ(exitStatus(second), 0);
  // The first ran the reopen steps: its main window in front, the table set up.
  EXPECT_FALSE(app.isApplicationHidden());
  EXPECT_TRUE(app.window->isVisible());
  EXPECT_EQ(header(), QStringLiteral("Usb Key(SN: 请先插入U Key)"));
  EXPECT_FALSE(app.upPwdBtn->isEnabled());
}

TEST_F(AppTest, InstalledProgramRunsOncePerSession) {
  startDaemon();
  Launched launched;
  const pid_t first = launched.add(launchInstalled());
  ASSERT_TRUE(QTest::qWaitFor([] { return sessionNameServed(); }, kWaitMs));
  for (int launch = 0; launch < 2; ++launch) {
    EXPECT_EQ(exitStatus(launched.add(launchInstalled())), 0);
    EXPECT_TRUE(running(first));
  }
  // The first dies without cleaning up: the next launch takes the session over, and the
  // one after it hands over to that one.
  rt_.crash(first);
  const pid_t next = launched.add(launchInstalled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return running(next) && sessionNameServed(); }, kWaitMs));
  EXPECT_EQ(exitStatus(launched.add(launchInstalled())), 0);
  EXPECT_TRUE(running(next));
}

// The installed program: launched beside a key, it serves "ZKHY_UpdateUI".
TEST_F(AppTest, InstalledProgramRunsAndServesUpdates) {
  startKey();
  const pid_t pid = launchInstalled();
  ASSERT_GE(pid, 0);
  EXPECT_TRUE(e2e::eventually(
      [] { return callUpdate("setIndexDeviceInfo").status == ipc::CallStatus::kOk; },
      std::chrono::seconds(30)));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still running
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
}  // namespace apptest
