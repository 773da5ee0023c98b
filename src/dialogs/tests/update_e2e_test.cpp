// The PIN window and the key management application: one refresh per verification, a
// completion that comes after its window closed, a silent application.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "gui_stuff.h"
#include "gui_test_util.h"
#include "ipc_client.h"
#include "named_object.h"

namespace {

using namespace guitest;
namespace ipc = zk::platform::ipc;

const std::string kPin = ZK_E2E_DEFAULT_PIN;

// Stands in for the key management application: counts setIndexDeviceInfo.
class FakeManager {
 public:
  FakeManager() : server_(io_, [this](const msgpack::object& req) { return serve(req); }) {
    registered_ = server_.register_name("ZKHY_UpdateUI");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeManager() {
    boost::asio::post(io_, [this] { server_.close(); });
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  bool registered() const { return registered_; }
  int refreshes() const { return refreshes_; }

 private:
  std::optional<msgpack::sbuffer> serve(const msgpack::object& req) {
    if (zk::platform::wire::is_array(req, 1) &&
        zk::platform::wire::as_str(req.via.array.ptr[0]) == "setIndexDeviceInfo")
      ++refreshes_;
    msgpack::sbuffer b;
    msgpack::pack(b, std::make_tuple(0));
    return b;
  }
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
  ipc::NamedObjectServer server_;
  bool registered_ = false;
  std::atomic<int> refreshes_{0};
  std::thread thread_;
};

void type_and_ok(QWidget* w, const std::string& pin) {
  on_gui([&] {
    PinWindow p{w};
    p.field()->clear();
    QTest::keyClicks(p.field(), QString::fromStdString(pin));
    QTest::mouseClick(p.ok(), Qt::LeftButton);
  });
}

TEST(Refresh, OnePerVerification) {
  KeyRig rig;
  ASSERT_TRUE(rig.ok());
  FakeManager manager;
  ASSERT_TRUE(manager.registered());
  auto done = std::async(std::launch::async, [&] { return PopPinDlg(rig.handle(), 0); });
  QWidget* w = wait_window("LoginWindowController");
  ASSERT_NE(w, nullptr);
  type_and_ok(w, "87654321");
  EXPECT_EQ(manager.refreshes(), 1);
  type_and_ok(w, kPin);
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(done.get(), 0x9000);
  EXPECT_EQ(manager.refreshes(), 2);
}

// The first window's worker finishes after Cancel closed it and a second window is up:
// it refreshes the application and leaves the second window and its run alone.
TEST(Refresh, LateCompletionChangesNothingElse) {
  KeyRig rig({"--confirm", "manual"});
  ASSERT_TRUE(rig.ok());
  ASSERT_TRUE(rig.tries_left(2));
  FakeManager manager;
  auto first = std::async(std::launch::async, [&] { return PopPinDlg(rig.handle(), 0); });
  QWidget* w1 = wait_window("LoginWindowController");
  ASSERT_NE(w1, nullptr);
  type_and_ok(w1, kPin);
  on_gui([&] { QTest::mouseClick(PinWindow{w1}.cancel(), Qt::LeftButton); });
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get(), 0x6AD0);
  EXPECT_STREQ(GetInputPin(), kPin.c_str());

  auto second = std::async(std::launch::async, [&] { return PopPinDlg(rig.handle(), 0); });
  QWidget* w2 = wait_window("LoginWindowController");
  ASSERT_NE(w2, nullptr);
  QString tip_before = on_gui([&] { return PinWindow{w2}.shownTip(); });
  ASSERT_TRUE(rig.press("ok"));
  ASSERT_TRUE(wait_for([&] { return manager.refreshes() == 1; }));

  on_gui([] {});
  EXPECT_TRUE(on_gui([&] { return w2->isVisible(); }));
  EXPECT_EQ(on_gui([&] { return PinWindow{w2}.shownTip(); }), tip_before);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  on_gui([&] { w2->close(); });
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(second.get(), 0);
  // The second window had no OK: nothing is lent, although the first had a PIN.
  EXPECT_EQ(GetInputPin(), nullptr);
}

// An application that takes the request and never answers holds the window up for a
// bounded time only.
TEST(Refresh, SilentApplicationIsIgnored) {
  KeyRig rig;
  ASSERT_TRUE(rig.ok());
  std::string path = ipc::socket_path("ZKHY_UpdateUI");
  int fd = zk::platform::wire::listen_unix(path);
  ASSERT_GE(fd, 0);
  auto done = std::async(std::launch::async, [&] { return PopPinDlg(rig.handle(), 0); });
  QWidget* w = wait_window("LoginWindowController");
  ASSERT_NE(w, nullptr);
  type_and_ok(w, kPin);
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(done.get(), 0x9000);
  ::close(fd);
}

}  // namespace
