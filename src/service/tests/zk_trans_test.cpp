/*
 * Checks the request decoder alone, then the transport object end to end. In the second part the
 * client library's calls, written with a leading ::, travel as MessagePack to server_ on the io
 * thread, where trans_ serves them through the device layer's functions of the same names in
 * zksvc. Frames go to the key held in g_hdl, which insert() sets as the daemon would. Fixture code
 * that changes the device layer's state runs on the io thread too, in turn with the requests
 * served there.
 */
#include "zk_trans.h"

#include <gtest/gtest.h>

#include "ZkTransServiceCom.h"
#include "named_object.h"
#include "service_com_internal.h"
#include "service_test_env.h"
#include "test_util.h"
#include "trans_api.h"

namespace zksvc {
namespace {

using namespace std::chrono_literals;
namespace plat = zk::platform;
using test::TestKey;

// Takes unsigned values because bytes such as 0xdd do not fit a signed char and would not compile
// in a list of char.
std::string raw(std::initializer_list<unsigned> v) {
  std::string s;
  for (unsigned b : v) s.push_back(static_cast<char>(b));
  return s;
}

// A tuple packs as an array, so the first argument becomes the selector and the others its
// arguments.
template <class... T>
msgpack::sbuffer pack(const T&... v) {
  msgpack::sbuffer b;
  msgpack::pack(b, std::make_tuple(v...));
  return b;
}

// Builds frames of any size, also those that the client library refuses before sending.
msgpack::sbuffer pack_send(std::int64_t handle, std::size_t n) {
  msgpack::sbuffer b;
  msgpack::packer<msgpack::sbuffer> pk(b);
  pk.pack_array(3);
  pk.pack(std::string("SCSI_Send:withData:"));
  pk.pack(handle);
  std::vector<char> data(n, 0x5A);
  pk.pack_bin(static_cast<std::uint32_t>(n));
  pk.pack_bin_body(data.data(), static_cast<std::uint32_t>(n));
  return b;
}

TEST(DecodeRequest, AcceptsTheFiveSelectors) {
  auto ok = [](const msgpack::sbuffer& b) { return decode_request(b.data(), b.size()); };
  EXPECT_EQ(ok(pack(std::string("SCSI_Enum_Num")))->method, TransRequest::Method::kEnumNum);
  EXPECT_EQ(ok(pack(std::string("SCSI_Open:"), 0))->method, TransRequest::Method::kOpen);
  EXPECT_EQ(ok(pack(std::string("SCSI_Close:"), -1))->method, TransRequest::Method::kClose);
  auto send = ok(pack_send(0x7fff12345678, 3));
  ASSERT_TRUE(send);
  EXPECT_EQ(send->data.size(), 3u);
  // The handle 2^63 does not fit a signed 64-bit integer and must still decode.
  auto recv = ok(pack(std::string("SCSI_Recieve:withDataLen:"), std::uint64_t{1} << 63, 512));
  ASSERT_TRUE(recv);
  EXPECT_EQ(recv->wanted, 512);
  // Read as signed, UINT64_MAX would be -1. It has to come out above the largest frame instead, so
  // that the service can refuse it as too large.
  auto huge = ok(pack(std::string("SCSI_Recieve:withDataLen:"), 0, UINT64_MAX));
  ASSERT_TRUE(huge);
  EXPECT_GT(huge->wanted, static_cast<std::int64_t>(kLargestFrame));
}

TEST(DecodeRequest, RefusesMalformedRequests) {
  const msgpack::sbuffer cases[] = {
      pack(1, 2),                                         // selector not a text
      pack(std::string("SCSI_Frobnicate:"), 1),           // unknown selector
      pack(std::string("SCSI_Enum_Num"), 1),              // extra argument
      pack(std::string("SCSI_Open:")),                    // missing argument
      pack(std::string("SCSI_Open:"), std::string("0")),  // wrong type
      pack(std::string("SCSI_Send:withData:"), 0, std::string("text, not data")),
      pack(std::string("SCSI_Send:withData:"), 1.5, 0),
      pack(std::string("SCSI_Recieve:withDataLen:"), 0, true),
      pack(std::string("SCSI_Recieve:withDataLen:"), 0),
  };
  for (const auto& b : cases) EXPECT_FALSE(decode_request(b.data(), b.size()));
  // Cut-off input: an array of one element, an array of 4294967295 elements and a text of three
  // bytes, each ending right after its header.
  for (const std::string& s : {raw({0x91}), raw({0xdd, 0xff, 0xff, 0xff, 0xff}), raw({0xa3})}) {
    EXPECT_FALSE(decode_request(s.data(), s.size()));
  }
  // Well-formed MessagePack with a known selector, but not wrapped in an array.
  msgpack::sbuffer not_array;
  msgpack::pack(not_array, std::string("SCSI_Enum_Num"));
  EXPECT_FALSE(decode_request(not_array.data(), not_array.size()));
}

// A transport object served on an io thread, as the daemon serves it.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zkcom::set_call_timeout(2s);
    ASSERT_TRUE(io_.run([&] { return server_.register_name(kServiceName); }));
  }
  void TearDown() override {
    // The keys go first, so that the enumeration on the io thread empties the table. g_hdl is
    // cleared along with it, as it points at a record that no longer holds a key. The server
    // closes last, on its own thread.
    keys_.clear();
    io_.run([] {
      g_hdl = nullptr;
      int n = 0;
      SCSI_Enum_Num(&n, nullptr);
      return 0;
    });
    io_.run([&] {
      server_.close();
      return 0;
    });
    zkcom::set_call_timeout(zkcom::kCallTimeout);
  }
  // What the daemon does when a key arrives.
  void insert(const std::string& name) {
    keys_.push_back(std::make_unique<TestKey>(name));
    ASSERT_TRUE(keys_.back()->attached);
    io_.run([] {
      int n = 0;
      ::zksvc::SCSI_Enum_Num(&n, nullptr);
      void* h = nullptr;
      // The held handle is set only when the open succeeds; otherwise it becomes null and the
      // service holds no key.
      g_hdl = ::zksvc::SCSI_Open(0, &h) == 0 ? h : nullptr;
      return 0;
    });
  }
  // Sends a request as it stands, past the client library's own checks. No value means that the
  // call brought no reply, as for a request that does not decode.
  std::optional<msgpack::object_handle> ask(const msgpack::sbuffer& req) {
    auto r = plat::ipc::call(kServiceName, req, 2s);
    if (r.status != plat::ipc::CallStatus::kOk) return std::nullopt;
    return std::move(r.reply);
  }

  plat::test::IoThread io_;
  ZkTrans trans_;
  // Declared after io_ and trans_ because it uses both: members are destroyed in reverse order, so
  // the server goes before them.
  plat::ipc::NamedObjectServer server_{
      io_.io(), [this](const msgpack::object& o) { return trans_.handle(o); }};
  std::vector<std::unique_ptr<TestKey>> keys_;
};

TEST_F(ServiceTest, NoKeyHeld) {
  void* h = reinterpret_cast<void*>(1);
  EXPECT_EQ(::SCSI_Open(0, &h), 0);
  EXPECT_EQ(h, nullptr);
  int count = -1;
  EXPECT_EQ(::SCSI_Enum_Num(&count, nullptr), 0);
  EXPECT_EQ(count, 0);
  std::uint8_t buf[512] = {1, 2, 3};
  EXPECT_EQ(::SCSI_Send(nullptr, buf, sizeof buf), kScsiNotOpened);
  unsigned long len = sizeof buf;
  EXPECT_EQ(::SCSI_Recieve(nullptr, buf, &len), kScsiNotOpened);
  // A failed receive brings the wanted length of zero bytes.
  EXPECT_EQ(len, 512ul);
  // The zeros were copied from the reply. With no service at all, the length would be 0 and the
  // buffer untouched.
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(::SCSI_Close(nullptr), 0);
}

TEST_F(ServiceTest, FramesTravelToTheHeldKeyWhateverTheHandle) {
  insert("k");
  void* h = nullptr;
  EXPECT_EQ(::SCSI_Open(0, &h), 0);
  EXPECT_EQ(h, static_cast<void*>(&gDeviceArray[0]));
  std::vector<std::uint8_t> frame(512);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 3);
  // The handle 0x42 names no record, yet the frame arrives, since the service uses the key it
  // holds and not the handle sent.
  EXPECT_EQ(::SCSI_Send(reinterpret_cast<void*>(0x42), frame.data(), frame.size()), 0);
  std::vector<std::uint8_t> in(512);
  unsigned long len = in.size();
  EXPECT_EQ(::SCSI_Recieve(h, in.data(), &len), 0);
  EXPECT_EQ(len, 512ul);
  EXPECT_EQ(in, frame);
  // One send and one receive: enumerating and opening gave the device no command.
  EXPECT_EQ(keys_[0]->device.commands, 2);
}

TEST_F(ServiceTest, OversizedAndMalformedRequestsAreRefusedAndServingGoesOn) {
  insert("k");
  auto send_big = ask(pack_send(0, kLargestFrame + 1));
  ASSERT_TRUE(send_big);
  EXPECT_EQ(*plat::wire::as_int(send_big->get().via.array.ptr[0]), plat::kIOReturnMessageTooLarge);
  auto recv_big = ask(pack(std::string("SCSI_Recieve:withDataLen:"), 0, UINT64_MAX));
  ASSERT_TRUE(recv_big);
  EXPECT_EQ(*plat::wire::as_int(recv_big->get().via.array.ptr[0]), plat::kIOReturnMessageTooLarge);
  EXPECT_EQ(recv_big->get().via.array.ptr[1].via.bin.size, 0u);
  auto recv_neg = ask(pack(std::string("SCSI_Recieve:withDataLen:"), 0, -5));
  ASSERT_TRUE(recv_neg);
  EXPECT_EQ(*plat::wire::as_int(recv_neg->get().via.array.ptr[0]), plat::kIOReturnBadArgument);
  // An argument of the wrong type does not decode, so the call ends without a reply, unlike the
  // sizes above, which are answered with a status.
  EXPECT_FALSE(ask(pack(std::string("SCSI_Open:"), std::string("zero"))));
  EXPECT_EQ(keys_[0]->device.commands, 0);

  std::uint8_t big[kLargestFrame + 1] = {};
  // The client library refuses this send itself. The receive below has no such check there: the
  // service refuses it with empty data, which makes the length 0.
  EXPECT_EQ(::SCSI_Send(nullptr, big, sizeof big), plat::kIOReturnMessageTooLarge);
  unsigned long len = sizeof big;
  EXPECT_EQ(::SCSI_Recieve(nullptr, big, &len), plat::kIOReturnMessageTooLarge);
  EXPECT_EQ(len, 0ul);

  // Still serving, still holding the key.
  std::uint8_t frame[512] = {9};
  EXPECT_EQ(::SCSI_Send(nullptr, frame, sizeof frame), 0);
  // Wants the largest frame but gets 512 bytes, the size of the frame the key kept.
  len = kLargestFrame;
  EXPECT_EQ(::SCSI_Recieve(nullptr, big, &len), 0);
  EXPECT_EQ(len, 512ul);
  EXPECT_EQ(big[0], 9);
}

TEST_F(ServiceTest, EnumerateAfterRemovalEmptiesTheTable) {
  insert("k");
  keys_.clear();
  int count = -1;
  EXPECT_EQ(::SCSI_Enum_Num(&count, nullptr), 0);
  EXPECT_EQ(count, 0);
  std::uint8_t frame[512] = {};
  // g_hdl still points at record 0, but the enumeration emptied that record, so the send finds no
  // open key.
  EXPECT_EQ(::SCSI_Send(nullptr, frame, sizeof frame), kScsiNotOpened);
  // The service still names record 0, which holds no open key.
  void* h = nullptr;
  EXPECT_EQ(::SCSI_Open(0, &h), 0);
  EXPECT_EQ(h, static_cast<void*>(&gDeviceArray[0]));
}

}  // namespace
}  // namespace zksvc
