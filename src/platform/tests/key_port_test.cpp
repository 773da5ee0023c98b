// A key's connection: replies that come after their call gave up are dropped, never
// taken for a later call's.
#include "key_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "test_util.h"

namespace zk::platform {
namespace {

using namespace std::chrono_literals;

// Answers each write with its first byte as the realized count; the first `slow`
// commands take 400 ms.
class SlowEcho : public KeyDevice {
 public:
  ScsiOutcome execute(const std::array<std::uint8_t, 16>&, DataDirection,
                      const std::vector<std::uint8_t>& out, std::size_t wanted) override {
    {
      std::lock_guard<std::mutex> lock(m);
      if (slow > 0) {
        --slow;
        std::this_thread::sleep_for(400ms);
      }
    }
    ScsiOutcome o;
    o.realized = out.empty() ? 0 : out[0];  // tells which command this answers
    (void)wanted;
    return o;
  }
  std::mutex m;
  int slow = 0;
};

IOReturn exec(KeyConnection& c, std::uint8_t tag, unsigned timeout_ms, ScsiOutcome& o) {
  const std::array<std::uint8_t, 16> cdb{0xFF, 0x01};
  const std::uint8_t data[1] = {tag};
  return c.execute(cdb, DataDirection::kToDevice, data, 1, 1, timeout_ms, o);
}

TEST(KeyConnection, LateRepliesAreDroppedAndTheConnectionServesOn) {
  test::TempDir dir;
  SlowEcho device;
  device.slow = 2;
  KeyEndpoint key({"KEYSIM", "P", "1.00", true}, device);
  ASSERT_TRUE(key.attach(dir.path(), "k"));
  auto conn = KeyConnection::connect(key.device_path());
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->obtain_exclusive(), kIOReturnSuccess);
  ScsiOutcome o;
  EXPECT_EQ(exec(*conn, 1, 100, o), kIOReturnTimeout);
  EXPECT_EQ(exec(*conn, 2, 100, o), kIOReturnTimeout);  // waits behind the first
  EXPECT_FALSE(conn->broken());
  // Generous: the two late replies come first and are dropped.
  ASSERT_EQ(exec(*conn, 3, 10000, o), kIOReturnSuccess);
  EXPECT_EQ(o.realized, 3u);
  ASSERT_EQ(exec(*conn, 4, 10000, o), kIOReturnSuccess);
  EXPECT_EQ(o.realized, 4u);
  key.detach();
}

TEST(KeyConnection, TooManyLateRepliesGiveTheConnectionUp) {
  test::TempDir dir;
  SlowEcho device;
  device.slow = 100;
  KeyEndpoint key({"KEYSIM", "P", "1.00", true}, device);
  ASSERT_TRUE(key.attach(dir.path(), "k"));
  auto conn = KeyConnection::connect(key.device_path());
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->obtain_exclusive(), kIOReturnSuccess);
  ScsiOutcome o;
  int timeouts = 0;
  for (int i = 0; i < 10 && !conn->broken(); ++i)
    timeouts += exec(*conn, 1, 20, o) == kIOReturnTimeout;
  EXPECT_EQ(timeouts, 4);  // a fifth reply owed is one too many
  EXPECT_TRUE(conn->broken());
  EXPECT_EQ(exec(*conn, 1, 1000, o), kIOReturnNotAttached);
  {
    std::lock_guard<std::mutex> lock(device.m);
    device.slow = 0;
  }
  key.detach();
}

}  // namespace
}  // namespace zk::platform
