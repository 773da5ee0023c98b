#include "wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "test_util.h"

namespace zk::platform::wire {
namespace {

// Builds a message from byte values; unlike a C string literal passed to std::string, it keeps
// zero bytes.
std::string bytes(std::initializer_list<unsigned> v) {
  std::string s;
  for (unsigned b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(WireDecode, AcceptsOneWholeValue) {
  msgpack::sbuffer b;
  msgpack::pack(b, std::make_tuple(std::string("SCSI_Open:"), 0));
  auto oh = decode(b.data(), b.size());
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(oh);
  ASSERT_TRUE(is_array(oh->get(), 2));
  EXPECT_EQ(as_str(oh->get().via.array.ptr[0]), "SCSI_Open:");
  EXPECT_EQ(as_int(oh->get().via.array.ptr[1]), 0);
}

TEST(WireDecode, RefusesMalformedAndHugeClaims) {
  // The ext and map entries are well-formed MessagePack; they are refused because kLimits allows
  // neither, not even one map pair.
  const std::string cases[] = {
      bytes({0xdd, 0xff, 0xff, 0xff, 0xff}),        // array of 4 billion
      bytes({0xdf, 0xff, 0xff, 0xff, 0xff}),        // map of 4 billion
      bytes({0xc6, 0xff, 0xff, 0xff, 0xff}),        // bin of 4 GiB
      bytes({0xdb, 0x00, 0x01, 0x00, 0x00}),        // str beyond the limit
      bytes({0x91, 0x91, 0x91, 0x91, 0x91, 0x90}),  // nested too deep
      bytes({0x92, 0x01}),                          // truncated
      bytes({0x01, 0x02}),                          // trailing bytes
      bytes({0xc1}),                                // never used
      bytes({0xd4, 0x01, 0x02}),                    // ext
      bytes({0x81, 0x01, 0x02}),                    // map
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode(c.data(), c.size())) << testing::PrintToString(c);
  }
  EXPECT_FALSE(decode(nullptr, 0));
}

TEST(WireDecode, IntegerAndTypeHelpersRejectOtherTypes) {
  msgpack::sbuffer b;
  msgpack::pack(b, std::make_tuple(-5, std::numeric_limits<std::uint64_t>::max(), "x", true));
  auto oh = decode(b.data(), b.size());
  ASSERT_TRUE(oh);
  const msgpack::object* a = oh->get().via.array.ptr;
  EXPECT_EQ(as_int(a[0]), -5);
  EXPECT_FALSE(as_int(a[1]));  // beyond int64
  EXPECT_FALSE(as_int(a[2]));
  EXPECT_FALSE(as_bin(a[2]));
  EXPECT_FALSE(as_str(a[3]));
}

TEST(WireFraming, LengthPrefixAndBound) {
  msgpack::sbuffer b;
  // 300 characters pack to 303 bytes (three bytes of string header), so the prefix is 00 00 01 2f
  // and the frame 307 bytes.
  msgpack::pack(b, std::string(300, 'a'));
  auto f = frame(b);
  ASSERT_EQ(f.size(), b.size() + 4);
  EXPECT_EQ(body_length(reinterpret_cast<const unsigned char*>(f.data())), b.size());

  msgpack::sbuffer big;
  // The blob alone is exactly kMaxMessage; its MessagePack header pushes the body over the bound.
  std::vector<char> blob(kMaxMessage, 'x');
  msgpack::pack(big, msgpack::type::raw_ref(blob.data(), static_cast<std::uint32_t>(blob.size())));
  EXPECT_TRUE(frame(big).empty());
}

TEST(WireIo, ReadMessageStopsAtTheBoundAndTheDeadline) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::vector<char> body;
  auto soon = [] { return Clock::now() + std::chrono::milliseconds(100); };
  EXPECT_EQ(read_message(sv[0], body, soon()), Io::kTimeout);
  // Claims 65537 bytes, one over the bound. Only these four bytes are sent, so once they are
  // consumed the stream is again at a message boundary for the exchange below.
  std::string too_long = bytes({0x00, 0x01, 0x00, 0x01});
  ASSERT_EQ(::write(sv[1], too_long.data(), 4), 4);
  EXPECT_EQ(read_message(sv[0], body, soon()), Io::kTooLong);
  msgpack::sbuffer b;
  msgpack::pack(b, 7);
  EXPECT_EQ(write_message(sv[1], b, soon()), Io::kOk);
  EXPECT_EQ(read_message(sv[0], body, soon()), Io::kOk);
  EXPECT_EQ(body.size(), b.size());
  ::close(sv[1]);
  EXPECT_EQ(read_message(sv[0], body, soon()), Io::kClosed);
  ::close(sv[0]);
}

// Framed messages as they come off a stream: several in one read, one over several reads,
// one longer than the reader's first buffer.
TEST(WireReader, TakesMessagesHoweverTheBytesArrive) {
  auto framed = [](std::size_t n, char fill) {
    msgpack::sbuffer b;
    std::vector<char> blob(n, fill);
    msgpack::pack(b, msgpack::type::raw_ref(blob.data(), static_cast<std::uint32_t>(n)));
    return frame(b);
  };
  const std::vector<char> small = framed(10, 'a'), other = framed(600, 'b'),
                          big = framed(20000, 'c');
  struct Case {
    const char* name;
    std::vector<std::vector<char>> messages;
    std::size_t piece;  // bytes per write; 0: everything in one write
  };
  const Case cases[] = {
      {"two in one write", {small, other}, 0},
      {"split header and body", {other}, 3},
      {"longer than the first buffer", {big, small}, 4096},
  };
  for (const Case& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<char> all;
    for (const auto& m : c.messages) all.insert(all.end(), m.begin(), m.end());
    std::thread writer([&] {
      std::size_t step = c.piece == 0 ? all.size() : c.piece;
      for (std::size_t off = 0; off < all.size(); off += step) {
        write_all(sv[1], all.data() + off, std::min(step, all.size() - off),
                  Clock::now() + std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    MessageReader reader;
    for (const auto& m : c.messages) {
      std::vector<char> body;
      ASSERT_EQ(reader.read(sv[0], body, Clock::now() + std::chrono::seconds(10)), Io::kOk)
          << c.name;
      EXPECT_EQ(body, std::vector<char>(m.begin() + kHeader, m.end())) << c.name;
    }
    writer.join();
    ::close(sv[1]);
    std::vector<char> body;
    EXPECT_EQ(reader.read(sv[0], body, Clock::now() + std::chrono::seconds(1)), Io::kClosed)
        << c.name;
    ::close(sv[0]);
  }
}

// A read ends at its deadline; a message cut off by the peer or longer than the bound is
// not taken.
TEST(WireReader, DeadlinesBoundsAndACutOffMessage) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  MessageReader reader;
  std::vector<char> body;
  auto start = Clock::now();
  EXPECT_EQ(reader.read(sv[0], body, start + std::chrono::milliseconds(50)), Io::kTimeout);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
  std::string too_long = bytes({0x00, 0x01, 0x00, 0x01});
  ASSERT_EQ(::write(sv[1], too_long.data(), 4), 4);
  EXPECT_EQ(reader.read(sv[0], body, Clock::now() + std::chrono::seconds(1)), Io::kTooLong);
  ::close(sv[0]);
  ::close(sv[1]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  MessageReader cut;
  std::string half = bytes({0x00, 0x00, 0x00, 0x05, 0x92});
  ASSERT_EQ(::write(sv[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
  ::close(sv[1]);
  EXPECT_EQ(cut.read(sv[0], body, Clock::now() + std::chrono::seconds(1)), Io::kClosed);
  ::close(sv[0]);
}

TEST(WireConnect, ListenerThatAcceptsNothingMoreIsGivenUpOn) {
  char tmpl[] = "/tmp/zk-wire-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/s";
  int listener = listen_unix(path);
  ASSERT_GE(listener, 0);
  {
    // Connections pile up unaccepted until the listener's queue is full.
    test::FullQueue full(path);
    EXPECT_GT(full.size(), 0u);
    // Staying under FullQueue's own cap of 1000 shows that it stopped on a failed connect, so the
    // queue really is full.
    EXPECT_LT(full.size(), 1000u);
    EXPECT_EQ(connect_unix(path, std::chrono::milliseconds(50)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  ::close(listener);
  // Nobody listening any more.
  EXPECT_EQ(connect_unix(path), -1);
  // The socket file outlives its listener, hence a refusal and not ENOENT.
  EXPECT_EQ(errno, ECONNREFUSED);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace zk::platform::wire
