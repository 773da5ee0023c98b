// The device watcher over keys attached in this process under a fresh runtime directory.
// The watcher starts once per process (as in the application), with one key already
// attached; each test attaches and detaches keys of its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "alert.h"
#include "key_port.h"
#include "listen_device.h"
#include "main_thread.h"
#include "runtime_dir.h"
#include "test_util.h"

namespace {

namespace plat = zk::platform;

constexpr char kProduct[] = "ZKM350 QXBK 0706";
constexpr int kWaitMs = 10000;

class NullDevice : public plat::KeyDevice {
 public:
  plat::ScsiOutcome execute(const std::array<std::uint8_t, 16>&, plat::DataDirection,
                            const std::vector<std::uint8_t>&, std::size_t) override {
    return {};
  }
};

struct Counts {
  int inserts = 0;
  int removes = 0;
  bool offMainThread = false;
};

// Main thread only.
Counts counts;
NullDevice device;

std::unique_ptr<plat::KeyEndpoint> attach(const std::string& name,
                                          const std::string& product = kProduct) {
  plat::KeyIdentity id;
  id.product = product;
  auto ep = std::make_unique<plat::KeyEndpoint>(id, device);
  EXPECT_TRUE(ep->attach(plat::runtime_subdir("keys"), name));
  return ep;
}

void onMainThread() {
  if (QThread::currentThread() != qApp->thread()) counts.offMainThread = true;
}

class WatcherEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("ZK_RUNTIME_DIR", dir_.path().c_str(), 1);
    present = attach("present");
    ListenDevice::startListenDeviceUKInert(
        [] {
          onMainThread();
          ++counts.inserts;
        },
        [] {
          onMainThread();
          ++counts.removes;
        });
    ASSERT_TRUE(QTest::qWaitFor([] { return ListenDevice::isArmed(); }, kWaitMs));
  }
  static inline std::unique_ptr<plat::KeyEndpoint> present;

 private:
  plat::test::TempDir dir_;
};

const auto* env = ::testing::AddGlobalTestEnvironment(new WatcherEnv);

bool waitCounts(int inserts, int removes) {
  return QTest::qWaitFor([&] { return counts.inserts >= inserts && counts.removes >= removes; },
                         kWaitMs);
}

// Attaches and detaches a matching key; events come in order, so once its removal has
// been handled, anything given before would have been handled too.
void expectOnlyThisKeysEvents(const std::string& name) {
  auto key = attach(name);
  ASSERT_TRUE(waitCounts(1, 0));
  key->detach();
  ASSERT_TRUE(waitCounts(1, 1));
  EXPECT_EQ(counts.inserts, 1);
  EXPECT_EQ(counts.removes, 1);
  EXPECT_FALSE(counts.offMainThread);
}

TEST(Watcher, KeyPresentAtStartGivesNoEventAndEachInsertionOneRun) {
  expectOnlyThisKeysEvents("second");
}

TEST(Watcher, RemovingTheKeyPresentAtStartRunsTheRemoveHandlerOnce) {
  WatcherEnv::present->detach();
  ASSERT_TRUE(waitCounts(0, 1));
  auto again = attach("present");
  ASSERT_TRUE(waitCounts(1, 1));
  EXPECT_EQ(counts.removes, 1);
  EXPECT_EQ(counts.inserts, 1);
  EXPECT_FALSE(counts.offMainThread);
}

TEST(Watcher, KeyOfAnotherProductIsNotReported) {
  auto other = attach("other", "ZKM350 QXBK 0707");
  other->detach();
  expectOnlyThisKeysEvents("ours");
}

TEST(Watcher, RemovalDuringAnAlertRunsOnlyAfterTheAlertsOperation) {
  bool heldDuringAlert = false;
  Alert::setAnswerer([&](QMessageBox& box) {
    WatcherEnv::present->detach();
    heldDuringAlert = QTest::qWaitFor([] { return HeldHandOverCount() > 0; }, kWaitMs);
    Alert::clickOk(box);
  });
  Alert::run("message", "informative");
  Alert::setAnswerer(nullptr);
  // The operation that showed the alert goes on before the removal is handled.
  EXPECT_TRUE(heldDuringAlert);
  EXPECT_EQ(counts.removes, 0);
  ASSERT_TRUE(waitCounts(0, 1));
  EXPECT_EQ(counts.removes, 1);
}

// Threads of this process whose SIGUSR1 is not blocked.
std::vector<std::string> threadsTakingUsr1() {
  std::vector<std::string> open;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return {"no /proc/self/task"};
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    bool blocked = false;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0)
        blocked = (std::stoull(line.substr(7), nullptr, 16) >> (SIGUSR1 - 1)) & 1;
    if (!blocked) open.push_back(e->d_name);
  }
  ::closedir(d);
  return open;
}

TEST(Watcher, Usr1IsBlockedInEveryThread) {
  // The watcher and Qt's own threads are up: an event has gone through and an alert run.
  auto key = attach("mask");
  ASSERT_TRUE(waitCounts(1, 0));
  Alert::setAnswerer([](QMessageBox& box) { Alert::clickOk(box); });
  Alert::run("message", "informative");
  Alert::setAnswerer(nullptr);
  EXPECT_TRUE(threadsTakingUsr1().empty());
  int threads = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) threads += e->d_name[0] != '.';
    ::closedir(d);
  }
  EXPECT_GE(threads, 2);
}

}  // namespace
