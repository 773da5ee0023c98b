// The client library when the service is missing, silent or talks nonsense.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ZkTransServiceCom.h"
#include "named_object.h"
#include "service_com_internal.h"
#include "test_util.h"
#include "zk_trans.h"

namespace {

using namespace std::chrono_literals;
namespace plat = zk::platform;

// With nobody serving the name, the library gives status 0 and zeroed results for enumeration and
// open, but 6 for frames. The outputs start at nonzero values, so the zeros show that they were
// written. SCSI_Recieve clears the length before it asks and returns before any copy, so buf[0]
// keeps its 7.
TEST(ServiceComAbsent, BehavesAsIfEveryReplyWereZeroButSendsFail) {
  int count = 5;
  EXPECT_EQ(SCSI_Enum_Num(&count, nullptr), 0);
  EXPECT_EQ(count, 0);
  void* h = reinterpret_cast<void*>(1);
  EXPECT_EQ(SCSI_Open(0, &h), 0);
  EXPECT_EQ(h, nullptr);
  std::uint8_t buf[512] = {7};
  EXPECT_EQ(SCSI_Send(nullptr, buf, sizeof buf), 6);
  unsigned long len = sizeof buf;
  EXPECT_EQ(SCSI_Recieve(nullptr, buf, &len), 6);
  EXPECT_EQ(len, 0ul);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(SCSI_Close(nullptr), 0);
}

// A server under the service's name that answers with whatever the test wants.
class BadServiceTest : public ::testing::Test {
 protected:
  // The default wait is 40 seconds, which a silent service would use up in full.
  void SetUp() override { zkcom::set_call_timeout(500ms); }
  void TearDown() override {
    // The server works on the io thread's context, so it is also destroyed there, while io_ still
    // runs.
    io_.run([&] {
      server_.reset();
      return 0;
    });
    zkcom::set_call_timeout(zkcom::kCallTimeout);
  }
  void serve(std::function<std::optional<msgpack::sbuffer>()> reply) {
    io_.run([&] {
      // The handler holds its own copy of reply, which therefore outlives this call.
      server_ = std::make_unique<plat::ipc::NamedObjectServer>(
          io_.io(), [reply](const msgpack::object&) { return reply(); });
      return server_->register_name(zksvc::kServiceName);
    });
  }
  plat::test::IoThread io_;
  std::unique_ptr<plat::ipc::NamedObjectServer> server_;
};

TEST_F(BadServiceTest, BrokenOrMalformedRepliesFailEveryCall) {
  const std::function<std::optional<msgpack::sbuffer>()> replies[] = {
      [] { return std::nullopt; },  // connection closed without a reply
      [] {
        msgpack::sbuffer b;
        msgpack::pack(b, std::string("not an array"));
        return b;
      },
      [] {
        // Long enough to pass as a reply array, but its first element is a text, so as_status
        // refuses it.
        msgpack::sbuffer b;
        msgpack::pack(b, std::make_tuple(std::string("status?"), 1));
        return b;
      },
  };
  for (const auto& reply : replies) {
    serve(reply);
    int count = 1;
    EXPECT_NE(SCSI_Enum_Num(&count, nullptr), 0);
    EXPECT_EQ(count, 0);
    void* h = reinterpret_cast<void*>(1);
    EXPECT_NE(SCSI_Open(0, &h), 0);
    EXPECT_EQ(h, nullptr);
    std::uint8_t buf[16] = {};
    EXPECT_NE(SCSI_Send(nullptr, buf, sizeof buf), 0);
    unsigned long len = sizeof buf;
    EXPECT_NE(SCSI_Recieve(nullptr, buf, &len), 0);
    EXPECT_EQ(len, 0ul);
    io_.run([&] {
      server_.reset();
      return 0;
    });
  }
}

TEST_F(BadServiceTest, ReplyLongerThanWantedIsNotCopied) {
  // Status 0 with 64 bytes against a wanted length of 32: the library compares the sizes before it
  // copies, so a good status does not help and buf stays zero.
  serve([] {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(b);
    pk.pack_array(2);
    pk.pack(0);
    std::vector<char> data(64, 'x');
    pk.pack_bin(64);
    pk.pack_bin_body(data.data(), 64);
    return b;
  });
  std::uint8_t buf[32] = {};
  unsigned long len = sizeof buf;
  EXPECT_NE(SCSI_Recieve(nullptr, buf, &len), 0);
  EXPECT_EQ(len, 0ul);
  EXPECT_EQ(buf[0], 0);
}

TEST_F(BadServiceTest, SilentServiceFailsAfterTheTimeout) {
  std::string path = plat::ipc::socket_path(zksvc::kServiceName);
  int fd = plat::wire::listen_unix(path);  // accepts, never answers
  ASSERT_GE(fd, 0);
  std::uint8_t buf[16] = {};
  EXPECT_NE(SCSI_Send(nullptr, buf, sizeof buf), 0);
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
