#include "named_object.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

namespace zk::platform::ipc {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// The first read of a connection: room for any request of the largest frame.
constexpr std::size_t kFirstRead = 8 * 1024;

bool would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// The client closed its end (it ended, or was killed) after sending its request: the
// request is not carried out, so that a program gone in the middle of its exchange
// never runs a frame into another program's exchange with the key.
bool client_gone(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Held while a name is taken, taken over or given up, so that no two servers act on it
// at once; the kernel lets it go with a process that dies. The lock file beside the
// socket is never removed (removing it would let two holders lock two files).
class NameLock {
 public:
  explicit NameLock(const std::string& path) {
    auto slash = path.rfind('/');
    std::string file = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".lock";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~NameLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes path when it is still the socket id (under the name's lock).
void unlink_if(const std::string& path, const struct stat& id) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && same_file(now, id)) ::unlink(path.c_str());
}

// Under the name's lock: true when path is gone or was a socket nobody listens on any
// more, now removed; false when it is served (maybe too busy to accept) or no socket.
bool remove_stale(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode)) return false;
  int probe = wire::connect_unix(path);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  if (errno == ENOENT) return true;
  if (errno != ECONNREFUSED) return false;  // ETIMEDOUT: served, too busy to accept
  unlink_if(path, st);
  return true;
}

}  // namespace

// A connection whose request had not fully arrived when it was accepted, or whose reply
// did not go out at once: served by the io_context under the idle limit.
class NamedObjectServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(NamedObjectServer& owner, int fd)
      : owner_(owner),
        alive_(owner.alive_),
        sessions_(owner.sessions_),
        socket_(owner.io_),
        timer_(owner.io_) {
    boost::system::error_code ec;
    socket_.assign(local(), fd, ec);
    if (ec) ::close(fd);
  }
  ~Session() { delist(); }

  // Joins the table as its newest entry.
  void enlist() {
    place_ = sessions_->insert(sessions_->end(), weak_from_this());
    listed_ = true;
  }

  // got: the first bytes of the request, read before the session.
  void start_reading(const char* got, std::size_t n) {
    if (!socket_.is_open()) return;
    in_.assign(got, got + n);
    arm_timer();
    read_request();
  }

  // out: the framed reply, of which sent bytes are out already.
  void start_writing(std::vector<char> out, std::size_t sent) {
    if (!socket_.is_open()) return;
    out_ = std::move(out);
    write_reply(sent);
  }

  // Closes the connection; its handlers then end with the session.
  void finish() {
    delist();
    ++phase_;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(local::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // The header first, then the body it announces.
  void read_request() {
    std::size_t want = wire::kHeader;
    if (in_.size() >= wire::kHeader) {
      std::uint32_t n = wire::body_length(reinterpret_cast<const unsigned char*>(in_.data()));
      if (n == 0 || n > wire::kMaxMessage) return finish();
      want += n;
    }
    if (in_.size() >= want) return on_request(want - wire::kHeader);
    std::size_t have = in_.size();
    in_.resize(want);
    asio::async_read(
        socket_, asio::buffer(in_.data() + have, want - have),
        [self = shared_from_this(), have](const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->finish();
          // The client spoke: its silence counts afresh.
          if (have < wire::kHeader) self->arm_timer();
          self->read_request();
        });
  }

  // The idle limit: a timer that stays valid only for the phase it was armed in.
  void arm_timer() {
    // Cancelling cannot recall a callback that is already queued with success. If phase 1 expires
    // just as the header arrives, phase_ is 2 when that callback runs, and it is ignored.
    const unsigned phase = ++phase_;
    timer_.expires_after(owner_.read_timeout_);
    timer_.async_wait([self = shared_from_this(), phase](const boost::system::error_code& ec) {
      if (!ec && phase == self->phase_) self->on_idle();
    });
  }

  // Bytes that arrived while the thread served others mean the client was not silent.
  void on_idle() {
    boost::system::error_code ec;
    // While writing, incoming bytes prove nothing: the client must take its reply.
    if (!writing_ && socket_.available(ec) > 0 && !ec) return arm_timer();
    finish();
  }

  // len: the body's length, as its header gives it.
  void on_request(std::size_t len) {
    ++phase_;
    timer_.cancel();
    if (!*alive_ || client_gone(socket_.native_handle())) return finish();
    auto reply = owner_.answer(in_.data() + wire::kHeader, len);
    if (!reply) return finish();
    out_ = std::move(*reply);
    write_reply(0);
  }

  void write_reply(std::size_t sent) {
    writing_ = true;
    arm_timer();
    asio::async_write(socket_, asio::buffer(out_.data() + sent, out_.size() - sent),
                      [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                        self->finish();
                      });
  }

  void delist() {
    if (listed_) sessions_->erase(place_);
    listed_ = false;
  }

  NamedObjectServer& owner_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<Sessions> sessions_;
  Sessions::iterator place_;
  bool listed_ = false;
  local::socket socket_;
  asio::steady_timer timer_;
  unsigned phase_ = 0;
  bool writing_ = false;
  std::vector<char> in_;
  std::vector<char> out_;
};

NamedObjectServer::NamedObjectServer(asio::io_context& io, Handler handler)
    : io_(io), handler_(std::move(handler)), alive_(std::make_shared<std::atomic<bool>>(true)) {}

NamedObjectServer::~NamedObjectServer() {
  *alive_ = false;
  close();
}

bool NamedObjectServer::register_name(const std::string& name) {
  close();
  std::string path = socket_path(name);
  if (path.empty()) return false;
  NameLock lock(path);
  if (!lock.held()) return false;
  struct stat id {};
  int fd = wire::listen_unix_new(path, id);
  // A name whose server has died is taken over; a live one is never replaced.
  if (fd < 0 && errno == EEXIST && remove_stale(path)) fd = wire::listen_unix_new(path, id);
  if (fd < 0) return false;
  acceptor_ = std::make_unique<local::acceptor>(io_);
  boost::system::error_code ec;
  acceptor_->assign(local(), fd, ec);
  // Accepts are taken one at a time when the listener is ready; it must never block.
  if (!ec) acceptor_->non_blocking(true, ec);
  if (ec) {
    if (!acceptor_->is_open()) ::close(fd);
    acceptor_.reset();
    unlink_if(path, id);
    return false;
  }
  uid_ = ::geteuid();
  path_ = path;
  id_ = {id.st_dev, id.st_ino};
  accept();
  return true;
}

void NamedObjectServer::close() {
  if (accept_retry_) accept_retry_->cancel();
  if (acceptor_) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
  }
  if (!path_.empty()) {
    // Only our own socket: the name may have passed to another server meanwhile.
    NameLock lock(path_);
    struct stat id {};
    id.st_dev = id_.first;
    id.st_ino = id_.second;
    unlink_if(path_, id);
    path_.clear();
  }
}

void NamedObjectServer::accept() {
  if (!acceptor_) return;
  acceptor_->async_wait(
      local::acceptor::wait_read, [this, alive = alive_](const boost::system::error_code& ec) {
        if (!*alive || ec == asio::error::operation_aborted || !acceptor_) return;
        int fd = ec ? -1
                    : ::accept4(acceptor_->native_handle(), nullptr, nullptr,
                                SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          // Nothing to take (another wake, a client gone before it was taken): wait again.
          if (!ec && (would_block() || errno == ECONNABORTED || errno == EPROTO)) return accept();
          // Out of descriptors or memory: pause instead of spinning on the error.
          if (!accept_retry_) accept_retry_ = std::make_unique<asio::steady_timer>(io_);
          accept_retry_->expires_after(kAcceptRetry);
          accept_retry_->async_wait([this, alive](const boost::system::error_code& e) {
            if (!e && *alive) accept();
          });
          return;
        }
        if (wire::peer_is(fd, uid_))
          serve(fd);
        else
          ::close(fd);
        if (*alive) accept();
      });
}

// Most requests have arrived whole by the time their connection is taken: they are read,
// answered and closed right here, with no session, timer or registration of their own.
void NamedObjectServer::serve(int fd) {
  char first[kFirstRead];
  ssize_t got = ::recv(fd, first, sizeof first, 0);
  if (got == 0 || (got < 0 && !would_block())) {
    ::close(fd);
    return;
  }
  std::size_t have = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (have >= wire::kHeader) {
    std::uint32_t n = wire::body_length(reinterpret_cast<const unsigned char*>(first));
    if (n == 0 || n > wire::kMaxMessage) {
      ::close(fd);
      return;
    }
    if (have >= wire::kHeader + n) {
      if (client_gone(fd)) {
        ::close(fd);
        return;
      }
      auto alive = alive_;
      auto reply = answer(first + wire::kHeader, n);
      if (!reply || !*alive) {
        ::close(fd);
        return;
      }
      ssize_t sent = ::send(fd, reply->data(), reply->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent == static_cast<ssize_t>(reply->size()) || (sent < 0 && !would_block())) {
        ::close(fd);
        return;
      }
      make_room();
      auto s = std::make_shared<Session>(*this, fd);
      s->enlist();
      s->start_writing(std::move(*reply), sent > 0 ? sent : 0);
      return;
    }
  }
  make_room();
  auto s = std::make_shared<Session>(*this, fd);
  s->enlist();
  s->start_reading(first, have);
}

void NamedObjectServer::make_room() {
  while (!sessions_->empty() && sessions_->size() >= max_sessions_) {
    if (auto oldest = sessions_->front().lock())
      oldest->finish();
    else
      sessions_->pop_front();
  }
}

std::optional<std::vector<char>> NamedObjectServer::answer(const char* body, std::size_t len) {
  std::optional<msgpack::sbuffer> reply;
  try {
    auto oh = wire::decode(body, len);
    if (!oh) return std::nullopt;
    reply = handler_(oh->get());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!reply) return std::nullopt;
  std::vector<char> out = wire::frame(*reply);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace zk::platform::ipc
