// Named objects between processes of one user. A server registers a name by listening
// on the owner-only socket <runtime dir>/ipc/<name>; a client looks the name up afresh
// for every call. One request per connection: a framed MessagePack array
// [method, args...] answered by one framed MessagePack value. Peers running as another
// user are refused on both sides.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc_client.h"
#include "wire.h"

namespace zk::platform::ipc {

// Serves one name on an io_context. The handler runs on the io_context's thread, one
// request at a time, and returns the reply; nothing means "close without a reply".
class NamedObjectServer {
 public:
  using Handler = std::function<std::optional<msgpack::sbuffer>(const msgpack::object& request)>;

  NamedObjectServer(boost::asio::io_context& io, Handler handler);
  ~NamedObjectServer();
  NamedObjectServer(const NamedObjectServer&) = delete;
  NamedObjectServer& operator=(const NamedObjectServer&) = delete;

  // Registers the name; false when it cannot (someone else serves it, no runtime dir).
  bool register_name(const std::string& name);
  // Stops accepting and removes the socket.
  void close();

  // A client silent that long (while its request has not fully arrived, or while it does
  // not take its reply) is dropped; time the server spends on others does not count.
  void set_read_timeout(std::chrono::milliseconds t) { read_timeout_ = t; }
  // Connections served at once. When that many wait for their request or for their
  // reply to be taken, the oldest of them is closed to make room for a new one, so that
  // connections left silent or unread never keep working clients out.
  static constexpr std::size_t kMaxSessions = 64;
  void set_max_sessions(std::size_t n) { max_sessions_ = n; }
  // A failing accept (out of descriptors) is tried again after this pause.
  static constexpr std::chrono::milliseconds kAcceptRetry{100};

 private:
  class Session;
  void accept();
  void serve(int fd);
  // A new session's room: the oldest open session closed when the table is full.
  void make_room();
  // The framed reply to one request body; nothing means "close without a reply".
  std::optional<std::vector<char>> answer(const char* body, std::size_t len);

  boost::asio::io_context& io_;
  Handler handler_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::string path_;
  uid_t uid_ = 0;                 // the peers served
  std::pair<dev_t, ino_t> id_{};  // the socket published under path_
  std::chrono::milliseconds read_timeout_{10000};
  std::size_t max_sessions_ = kMaxSessions;
  // Open sessions, oldest first (io thread only).
  using Sessions = std::list<std::weak_ptr<Session>>;
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  std::unique_ptr<boost::asio::steady_timer> accept_retry_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace zk::platform::ipc
