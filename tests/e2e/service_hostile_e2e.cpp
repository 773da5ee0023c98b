// The device service under hostile or broken peers: a key answer later than the command
// limit, sockets under keys/ that accept and never answer, a client waiting while
// another holds the service, idle connections beyond the number the service serves at once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "QXBankDriver.h"
#include "io_return.h"
#include "ipc_client.h"
#include "processes.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
namespace plat = zk::platform;

constexpr char kPin[] = ZK_E2E_DEFAULT_PIN;
constexpr long kOk = 0x9000;

// The installed driver, loaded as a client process loads it.
struct Driver {
  Driver() {
    ::dlopen(ZK_E2E_LIBDIR "/libZK_QXBK_ServiceCom.so", RTLD_NOW | RTLD_GLOBAL);
    void* drv = ::dlopen(ZK_E2E_LIBDIR "/libQXBankDriver_ZK_2G.so", RTLD_NOW | RTLD_GLOBAL);
    if (drv == nullptr) return;
    open = reinterpret_cast<decltype(open)>(::dlsym(drv, "TKDR_DEV_OPEN_BY_ID"));
    close = reinterpret_cast<decltype(close)>(::dlsym(drv, "TKDR_DEV_CLOSE"));
    verify = reinterpret_cast<decltype(verify)>(::dlsym(drv, "TKDR_USER_PIN_VERIFY"));
  }
  bool ok() const { return open && close && verify; }
  long (*open)(int, long, int) = nullptr;
  long (*close)(void*) = nullptr;
  long (*verify)(void*, int, const char*) = nullptr;
};

Driver& driver() {
  static Driver d;
  return d;
}

// Open with authentication and a PIN verification: true when both succeed.
bool served() {
  long h = driver().open(0, 0, 1);
  if (h == -1) return false;
  void* handle = reinterpret_cast<void*>(h);
  bool ok = driver().verify(handle, 0, kPin) == kOk;
  driver().close(handle);
  return ok;
}

msgpack::sbuffer enum_request() {
  msgpack::sbuffer b;
  msgpack::pack(b, std::make_tuple(std::string("SCSI_Enum_Num")));
  return b;
}

// A listening socket that never accepts: a stopped key program, as the service sees it.
int silent_listener(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

class HostileE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver().ok()) << ::dlerror(); }
  e2e::Runtime rt_;
};

// The key's answer to the first refresh comes later than the service's 10-second command
// limit. Meanwhile a client that connected before sends its whole request: its idle
// limit counts only its own silence, so it gets its answer. The late answer is dropped
// and the key is served again without being attached anew.
TEST_F(HostileE2E, LateAnswerIsDroppedAndAWaitingClientIsAnswered) {
  ASSERT_GT(rt_.start_key("k", {"--fault", "delay-ms=10500"}), 0);
  ASSERT_GT(rt_.start_daemon(), 0);

  int waiting = plat::wire::connect_unix(plat::ipc::socket_path("ZKHY_QXBK_ZkTrans"));
  ASSERT_GE(waiting, 0);
  std::this_thread::sleep_for(200ms);  // accepted while the service is idle
  auto slow = std::async(std::launch::async, [] { return driver().open(0, 0, 1); });
  std::this_thread::sleep_for(1s);  // the service is inside the slow command now
  auto deadline = plat::wire::Clock::now() + 60s;
  ASSERT_EQ(plat::wire::write_message(waiting, enum_request(), deadline), plat::wire::Io::kOk);
  std::vector<char> body;
  EXPECT_EQ(plat::wire::read_message(waiting, body, deadline), plat::wire::Io::kOk);
  ::close(waiting);

  EXPECT_EQ(slow.get(), -1);  // the late answer fails that command alone
  EXPECT_TRUE(served());
  EXPECT_TRUE(served());
}

// Twenty sockets under keys/ accept and never answer. They are asked together and then
// left alone until they change, so enumerations, opens and key events stay quick enough
// for the client library's call limit.
TEST_F(HostileE2E, SilentSocketsUnderKeysDoNotHoldTheService) {
  ASSERT_GT(rt_.start_key("k"), 0);
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    int fd = silent_listener(rt_.dir() + "/keys/stopped" + std::to_string(i) + ".sock");
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  ASSERT_GT(rt_.start_daemon(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(served()) << i;
  // A key attached now is found through the same scans.
  ASSERT_GT(rt_.start_key("late"), 0);
  EXPECT_TRUE(served());
  for (int fd : silent) ::close(fd);
}

// Connections that send nothing or half a request, more of them than the service
// serves at once: working clients are still served at once, and the oldest idle ones
// are closed to make room.
TEST_F(HostileE2E, IdleConnectionsBeyondTheBoundNeverKeepWorkingClientsOut) {
  ASSERT_GT(rt_.start_key("k"), 0);
  ASSERT_GT(rt_.start_daemon(), 0);
  const std::string path = plat::ipc::socket_path("ZKHY_QXBK_ZkTrans");
  msgpack::sbuffer req = enum_request();
  std::vector<char> framed = plat::wire::frame(req);
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) {
    int fd = plat::wire::connect_unix(path);
    ASSERT_GE(fd, 0);
    // Every other one sends its header and half its body.
    std::size_t part = i % 2 ? plat::wire::kHeader + (framed.size() - plat::wire::kHeader) / 2 : 0;
    ASSERT_EQ(plat::wire::write_all(fd, framed.data(), part, plat::wire::Clock::now() + 5s),
              plat::wire::Io::kOk);
    idle.push_back(fd);
  }
  // Served within the idle limit the held connections have.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(served()) << "call " << i;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  auto closed = [](int fd) {
    char c;
    return plat::wire::read_exact(fd, &c, 1, plat::wire::Clock::now() + 1s) ==
           plat::wire::Io::kClosed;
  };
  EXPECT_TRUE(closed(idle.front()));
  EXPECT_FALSE(closed(idle.back()));
  for (int fd : idle) ::close(fd);
}

}  // namespace
