#include "named_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "test_util.h"

namespace zk::platform::ipc {
namespace {

using namespace std::chrono_literals;

msgpack::sbuffer request(const std::string& method, int arg) {
  msgpack::sbuffer b;
  msgpack::pack(b, std::make_tuple(method, arg));
  return b;
}

// Echoes [method, arg] as [0, arg + 1]; "throw" throws, "none" gives no reply.
std::optional<msgpack::sbuffer> echo(const msgpack::object& req) {
  auto method = wire::as_str(req.via.array.ptr[0]);
  if (method == "throw") throw std::runtime_error("bad");
  if (method == "none") return std::nullopt;
  msgpack::sbuffer b;
  // For arg 41 the reply is [0, 42]; ask() reads element 1.
  msgpack::pack(b, std::make_tuple(0, *wire::as_int(req.via.array.ptr[1]) + 1));
  return b;
}

class NamedObjectTest : public ::testing::Test {
 protected:
  std::optional<std::int64_t> ask(const std::string& method, int arg) {
    auto r = call("Test_Object", request(method, arg), 2s);
    last_ = r.status;
    // The reply is only touched after kOk; last_ keeps the reason for an empty result.
    if (r.status != CallStatus::kOk) return std::nullopt;
    return wire::as_int(r.reply->get().via.array.ptr[1]);
  }
  // Raw bytes on a fresh connection; true when the server closes it without a reply.
  bool closed_without_reply(const std::string& raw) {
    int fd = wire::connect_unix(socket_path("Test_Object"));
    EXPECT_GE(fd, 0);
    auto deadline = wire::Clock::now() + 2s;
    wire::write_all(fd, raw.data(), raw.size(), deadline);
    char c;
    // Only a close counts: a reply byte or a timeout gives false. The deadline is shared with the
    // write above.
    wire::Io io = wire::read_exact(fd, &c, 1, deadline);
    ::close(fd);
    return io == wire::Io::kClosed;
  }

  // Declared before io_, so it is destroyed after it and the directory outlives the io thread.
  test::RuntimeDirScope rt_;
  test::IoThread io_;
  CallStatus last_ = CallStatus::kOk;
};

TEST_F(NamedObjectTest, NoObjectUntilRegisteredAndAfterClose) {
  EXPECT_FALSE(ask("m", 1));
  EXPECT_EQ(last_, CallStatus::kNoObject);
  NamedObjectServer server(io_.io(), echo);
  ASSERT_TRUE(io_.run([&] { return server.register_name("Test_Object"); }));
  EXPECT_EQ(ask("m", 41), 42);
  struct stat st {};
  ASSERT_EQ(::stat(socket_path("Test_Object").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  io_.run([&] { server.close(); });
  EXPECT_FALSE(ask("m", 1));
  EXPECT_EQ(last_, CallStatus::kNoObject);
  // Registered again: found again by the same thread.
  ASSERT_TRUE(io_.run([&] { return server.register_name("Test_Object"); }));
  EXPECT_EQ(ask("m", 1), 2);
}

TEST_F(NamedObjectTest, StaleSocketIsNoObjectAndIsTakenOver) {
  {
    NamedObjectServer crashed(io_.io(), echo);
    ASSERT_TRUE(io_.run([&] { return crashed.register_name("Test_Object"); }));
    // Leave the socket file behind as a killed server would.
    std::string path = socket_path("Test_Object");
    // The second link keeps the socket inode whatever close() does to the path. Renamed back, it
    // is a socket file with no listener.
    ASSERT_EQ(::link(path.c_str(), (path + ".keep").c_str()), 0);
    io_.run([&] { crashed.close(); });
    ASSERT_EQ(::rename((path + ".keep").c_str(), path.c_str()), 0);
  }
  EXPECT_FALSE(ask("m", 1));
  EXPECT_EQ(last_, CallStatus::kNoObject);
  NamedObjectServer server(io_.io(), echo);
  // Success here shows that an existing socket file alone does not make a name taken.
  ASSERT_TRUE(io_.run([&] { return server.register_name("Test_Object"); }));
  EXPECT_EQ(ask("m", 1), 2);
}

TEST_F(NamedObjectTest, NameServedBySomeoneElseIsNotTaken) {
  NamedObjectServer first(io_.io(), echo);
  NamedObjectServer second(io_.io(), echo);
  ASSERT_TRUE(io_.run([&] { return first.register_name("Test_Object"); }));
  EXPECT_FALSE(io_.run([&] { return second.register_name("Test_Object"); }));
  EXPECT_FALSE(io_.run([&] { return second.register_name("../escape"); }));
  // The first server must still answer after the failed attempts on its name.
  EXPECT_EQ(ask("m", 1), 2);
}

TEST_F(NamedObjectTest, NameOfAServerTooBusyToAcceptIsNotTaken) {
  int busy = wire::listen_unix(socket_path("Test_Object"));
  ASSERT_GE(busy, 0);
  test::FullQueue full(socket_path("Test_Object"));
  NamedObjectServer server(io_.io(), echo);
  // A connection that cannot get through must not be mistaken for a stale socket, or a live server
  // would lose its name. The stat below checks that its file stayed.
  EXPECT_FALSE(io_.run([&] { return server.register_name("Test_Object"); }));
  struct stat st {};
  EXPECT_EQ(::stat(socket_path("Test_Object").c_str(), &st), 0);
  ::close(busy);
}

// A server whose name has passed to another (its socket was removed and the name taken
// again) leaves the other's name alone when it ends.
TEST_F(NamedObjectTest, ClosingRemovesOnlyTheServersOwnName) {
  NamedObjectServer first(io_.io(), echo);
  NamedObjectServer second(io_.io(), echo);
  ASSERT_TRUE(io_.run([&] { return first.register_name("Test_Object"); }));
  ASSERT_EQ(::unlink(socket_path("Test_Object").c_str()), 0);
  ASSERT_TRUE(io_.run([&] { return second.register_name("Test_Object"); }));
  io_.run([&] { first.close(); });
  EXPECT_EQ(ask("m", 1), 2);
  io_.run([&] { second.close(); });
  EXPECT_FALSE(ask("m", 1));
  EXPECT_EQ(last_, CallStatus::kNoObject);
}

// Servers taking one name at once, on a free name and on one left by a dead server:
// exactly one gets it, every round, and keeps it while the others end.
TEST_F(NamedObjectTest, OneOfSeveralServersTakingANameAtOnceGetsIt) {
  constexpr int kServers = 6;
  const std::string path = socket_path("Test_Object");
  for (int round = 0; round < 40; ++round) {
    if (round % 2 == 1) {
      // Stale: a socket file nobody listens on.
      int fd = wire::listen_unix(path);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    std::vector<std::unique_ptr<test::IoThread>> threads;
    std::vector<std::unique_ptr<NamedObjectServer>> servers;
    for (int i = 0; i < kServers; ++i) {
      threads.push_back(std::make_unique<test::IoThread>());
      servers.push_back(std::make_unique<NamedObjectServer>(threads.back()->io(), echo));
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> takers;
    std::vector<char> got(kServers, 0);
    for (int i = 0; i < kServers; ++i)
      takers.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        got[i] = threads[i]->run([&] { return servers[i]->register_name("Test_Object"); });
      });
    go = true;
    for (auto& t : takers) t.join();
    ASSERT_EQ(std::count(got.begin(), got.end(), 1), 1) << "round " << round;
    for (int i = 0; i < kServers; ++i)
      if (!got[i]) threads[i]->run([&] { servers[i]->close(); });
    EXPECT_EQ(ask("m", 1), 2) << "round " << round;
    for (int i = 0; i < kServers; ++i) threads[i]->run([&] { servers[i]->close(); });
    servers.clear();
    threads.clear();
    EXPECT_FALSE(ask("m", 1));
    EXPECT_EQ(last_, CallStatus::kNoObject);
  }
}

TEST_F(NamedObjectTest, BadRequestsCloseOnlyTheirConnection) {
  NamedObjectServer server(io_.io(), echo);
  // Ends the last case, whose header stays incomplete. It must be shorter than the 2 s that
  // closed_without_reply waits.
  server.set_read_timeout(300ms);
  ASSERT_TRUE(io_.run([&] { return server.register_name("Test_Object"); }));
  // Lengths are given explicitly because a zero byte would otherwise end the string.
  const std::string cases[] = {
      std::string("\x00\x01\x00\x01", 4),                      // longer than the bound
      std::string("\x00\x00\x00\x00", 4),                      // empty
      std::string("\x00\x00\x00\x02\x92\x01", 6),              // truncated body
      std::string("\x00\x00\x00\x05\xdd\xff\xff\xff\xff", 9),  // huge array claim
      std::string("\x00\x00\x00\x01\xc1", 5),                  // not MessagePack
      std::string("\x00\x00", 2),                              // header never completed
  };
  for (const auto& c : cases) EXPECT_TRUE(closed_without_reply(c));
  EXPECT_FALSE(ask("throw", 0));
  EXPECT_EQ(last_, CallStatus::kFailed);
  EXPECT_FALSE(ask("none", 0));
  EXPECT_EQ(last_, CallStatus::kFailed);
  // The same server still answers after all the failures above.
  EXPECT_EQ(ask("m", 9), 10);
}

// Requests that have not fully arrived when their connection is taken, or are longer than
// its first read, are still answered; the idle limit counts from the client's last bytes.
TEST_F(NamedObjectTest, RequestsInPiecesAndLongOnesAreAnswered) {
  NamedObjectServer server(io_.io(), echo);
  server.set_read_timeout(1s);
  ASSERT_TRUE(io_.run([&] { return server.register_name("Test_Object"); }));
  msgpack::sbuffer long_request;
  std::vector<char> blob(20000, 'x');
  msgpack::pack(long_request,
                std::make_tuple(
                    std::string("m"), 5,
                    msgpack::type::raw_ref(blob.data(), static_cast<std::uint32_t>(blob.size()))));
  const std::vector<char> plain = wire::frame(request("m", 5)), longer = wire::frame(long_request);
  struct Case {
    const std::vector<char>& bytes;
    std::size_t first;  // sent before a pause
  };
  const Case cases[] = {{plain, 0},    {plain, 2}, {plain, 4}, {plain, 5}, {longer, longer.size()},
                        {longer, 9000}};
  for (const Case& c : cases) {
    int fd = wire::connect_unix(socket_path("Test_Object"));
    ASSERT_GE(fd, 0);
    auto deadline = wire::Clock::now() + 5s;
    ASSERT_EQ(wire::write_all(fd, c.bytes.data(), c.first, deadline), wire::Io::kOk);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(wire::write_all(fd, c.bytes.data() + c.first, c.bytes.size() - c.first, deadline),
              wire::Io::kOk);
    std::vector<char> body;
    ASSERT_EQ(wire::read_message(fd, body, deadline), wire::Io::kOk) << c.first;
    auto oh = wire::decode(body.data(), body.size());
    ASSERT_TRUE(oh);
    EXPECT_EQ(wire::as_int(oh->get().via.array.ptr[1]), 6) << c.first;
    ::close(fd);
  }
  EXPECT_EQ(ask("m", 1), 2);
}

// A client that sent its request and ended before the server got to it (a program killed
// inside its call): the request is not carried out, whether its connection was taken
// afterwards or was already waiting for the rest of it.
TEST_F(NamedObjectTest, ARequestWhoseClientIsGoneIsNotCarriedOut) {
  std::atomic<int> handled{0};
  NamedObjectServer server(io_.io(), [&](const msgpack::object& req) {
    ++handled;
    return echo(req);
  });
  ASSERT_TRUE(io_.run([&] { return server.register_name("Test_Object"); }));
  const std::vector<char> bytes = wire::frame(request("m", 5));
  for (std::size_t first : {std::size_t{0}, std::size_t{2}}) {
    int fd = wire::connect_unix(socket_path("Test_Object"));
    ASSERT_GE(fd, 0);
    auto deadline = wire::Clock::now() + 5s;
    ASSERT_EQ(wire::write_all(fd, bytes.data(), first, deadline), wire::Io::kOk);
    if (first > 0) {  // taken, and waiting for the rest
      std::this_thread::sleep_for(100ms);
      io_.run([] { return 0; });
    }
    std::promise<void> held, go;
    boost::asio::post(io_.io(), [&] {
      held.set_value();
      go.get_future().wait();
    });
    held.get_future().wait();
    ASSERT_EQ(wire::write_all(fd, bytes.data() + first, bytes.size() - first, deadline),
              wire::Io::kOk);
    ::close(fd);
    go.set_value();
    std::this_thread::sleep_for(100ms);  // time to get to it
    io_.run([] { return 0; });
    EXPECT_EQ(handled, 0) << first;
  }
  EXPECT_EQ(ask("m", 1), 2);
  EXPECT_EQ(handled, 1);
}

TEST_F(NamedObjectTest, SilentServerFailsTheCallWithinItsTimeout) {
  // Listening but never answering.
  int fd = wire::listen_unix(socket_path("Test_Object"));
  ASSERT_GE(fd, 0);
  auto start = wire::Clock::now();
  // The kernel can complete the connect without an accept, so the timeout has to cover the wait
  // for a reply.
  auto r = call("Test_Object", request("m", 1), 200ms);
  EXPECT_EQ(r.status, CallStatus::kFailed);
  EXPECT_LT(wire::Clock::now() - start, 2s);
  ::close(fd);
}

TEST_F(NamedObjectTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  NamedObjectServer server(io_.io(), echo);
  ASSERT_TRUE(io_.run([&] { return server.register_name("Test_Object"); }));
  std::string path = socket_path("Test_Object");
  // Open the way so that only the peer check stands between the other user and us.
  ::chmod(rt_.path().c_str(), 0755);
  ::chmod((rt_.path() + "/ipc").c_str(), 0755);
  ::chmod(path.c_str(), 0666);
  // The child reports by exit code: 0 refused, 1 got a reply, 3 could not change user, 4 could not
  // connect. It leaves with _exit so that it runs none of the parent's destructors or test code.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    int fd = wire::connect_unix(path);
    if (fd < 0) ::_exit(4);
    auto deadline = wire::Clock::now() + 2s;
    wire::write_message(fd, request("m", 1), deadline);
    std::vector<char> body;
    ::_exit(wire::read_message(fd, body, deadline) == wire::Io::kOk ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Refusing the stranger leaves the server working for its own user.
  EXPECT_EQ(ask("m", 1), 2);
}

// A lookup checks the socket directory once, not at every call; a directory replaced since
// by one of another user, with a server of that user in it, gets no request and is
// refused from the call after the failed one on.
TEST_F(NamedObjectTest, ReplacedDirectoryOfAnotherUserIsCheckedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  {
    NamedObjectServer server(io_.io(), echo);
    ASSERT_TRUE(io_.run([&] { return server.register_name("Test_Object"); }));
    ASSERT_EQ(ask("m", 1), 2);
    io_.run([&] {
      server.close();
      return true;
    });
  }
  std::string ipc = rt_.path() + "/ipc";
  ASSERT_EQ(::rename(ipc.c_str(), (ipc + ".old").c_str()), 0);
  ASSERT_EQ(::mkdir(ipc.c_str(), 0755), 0);
  ASSERT_EQ(::chown(ipc.c_str(), 65534, 65534), 0);
  ::chmod(rt_.path().c_str(), 0755);  // the other user may reach its directory
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Exit status: how many request bytes reached the other user's server.
    if (::setuid(65534) != 0) ::_exit(100);
    int lfd = wire::listen_unix(ipc + "/Test_Object");
    if (lfd < 0) ::_exit(101);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(102);
    int got = 0;
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) ::_exit(103);
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got += static_cast<int>(n);
      if (got > 0) ::_exit(got > 99 ? 99 : got);
      ::close(fd);
    }
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(ask("m", 1));
  EXPECT_EQ(last_, CallStatus::kFailed) << "the peer check refuses the other user's server";
  EXPECT_FALSE(ask("m", 1));
  EXPECT_EQ(last_, CallStatus::kNoObject) << "the directory was not checked again";
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the other user's server got a request";
}

}  // namespace
}  // namespace zk::platform::ipc
