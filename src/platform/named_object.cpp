/*
 * Answers one request per connection on a Unix socket, all driven by callbacks on an io_context.
 * The server accepts a socket and hands it to a Session, which reads the header, then the body,
 * calls the handler and writes the framed reply before closing. Pending callbacks hold the Session
 * alive through shared pointers, so it disappears once the last of them has run. The alive flag
 * and the session count are shared as well, because callbacks can still be queued when the server
 * is destroyed.
 */
#include "named_object.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

namespace zk::platform::ipc {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

// Must be owned by a shared_ptr before start(), which calls shared_from_this().
class NamedObjectServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(NamedObjectServer& owner, local::socket socket)
      : owner_(owner),
        alive_(owner.alive_),
        live_(owner.live_),
        socket_(std::move(socket)),
        timer_(owner.io_) {
    ++*live_;
  }
  // The count is shared with the server, so this works even when the session outlives it.
  ~Session() { --*live_; }

  void start() {
    arm_timer();
    asio::async_read(socket_, asio::buffer(header_),
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                       self->on_header(ec);
                     });
  }

 private:
  void on_header(const boost::system::error_code& ec) {
    if (ec) return finish();
    std::uint32_t n = wire::body_length(header_);
    // Checked before the resize, so a peer cannot make the server allocate more than kMaxMessage.
    if (n == 0 || n > wire::kMaxMessage) return finish();
    arm_timer();  // the client spoke: its silence counts afresh
    body_.resize(n);
    asio::async_read(socket_, asio::buffer(body_),
                     [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                       self->on_body(e);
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

  void on_body(const boost::system::error_code& ec) {
    ++phase_;
    timer_.cancel();
    // alive_ is tested before owner_.handler_ is touched, since the server may be gone.
    if (ec || !*alive_) return finish();
    std::optional<msgpack::sbuffer> reply;
    // Arguments of an unexpected type make msgpack throw; the exception ends this session and not
    // the io_context's loop.
    try {
      auto oh = wire::decode(body_.data(), body_.size());
      if (!oh) return finish();
      reply = owner_.handler_(oh->get());
    } catch (const std::exception&) {
      return finish();
    }
    if (!reply) return finish();
    out_ = wire::frame(*reply);
    if (out_.empty()) return finish();
    writing_ = true;
    arm_timer();
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                        self->finish();
                      });
  }

  // May run more than once; errors from a socket already closed are ignored. Closing makes pending
  // operations complete, which releases their hold on the session.
  void finish() {
    ++phase_;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(local::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  NamedObjectServer& owner_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<std::size_t> live_;
  local::socket socket_;
  asio::steady_timer timer_;
  unsigned phase_ = 0;
  bool writing_ = false;
  unsigned char header_[wire::kHeader]{};
  std::vector<char> body_;
  std::vector<char> out_;
};

NamedObjectServer::NamedObjectServer(asio::io_context& io, Handler handler)
    : io_(io), handler_(std::move(handler)), alive_(std::make_shared<std::atomic<bool>>(true)) {}

NamedObjectServer::~NamedObjectServer() {
  *alive_ = false;
  close();
}

// Gives up any earlier name first. A leftover socket that nobody answers is replaced, but a file
// of another kind is left alone.
bool NamedObjectServer::register_name(const std::string& name) {
  close();
  std::string path = socket_path(name);
  if (path.empty()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return false;
    int probe = wire::connect_unix(path);
    if (probe >= 0 || errno == ETIMEDOUT) {
      if (probe >= 0) ::close(probe);
      return false;  // served by someone else, maybe too busy to accept
    }
    ::unlink(path.c_str());
  }
  int fd = wire::listen_unix(path);
  if (fd < 0) return false;
  acceptor_ = std::make_unique<local::acceptor>(io_);
  boost::system::error_code ec;
  // On success the acceptor owns fd; on failure it is still ours to close.
  acceptor_->assign(local(), fd, ec);
  if (ec) {
    ::close(fd);
    ::unlink(path.c_str());
    acceptor_.reset();
    return false;
  }
  path_ = path;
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
    ::unlink(path_.c_str());
    path_.clear();
  }
}

// Keeps one accept pending and renews itself after each connection.
void NamedObjectServer::accept() {
  if (!acceptor_) return;
  acceptor_->async_accept(
      [this, alive = alive_](const boost::system::error_code& ec, local::socket socket) {
        // alive is captured by value and tested first, before anything reached through this.
        if (!*alive || ec == asio::error::operation_aborted) return;
        if (ec) {
          // Out of descriptors or memory: pause instead of spinning on the error.
          if (!accept_retry_) accept_retry_ = std::make_unique<asio::steady_timer>(io_);
          accept_retry_->expires_after(kAcceptRetry);
          accept_retry_->async_wait([this, alive](const boost::system::error_code& e) {
            if (!e && *alive) accept();
          });
          return;
        }
        // Over the bound the connection is closed at once: the client sees EOF.
        if (*live_ < max_sessions_ && wire::peer_is_us(socket.native_handle())) {
          std::make_shared<Session>(*this, std::move(socket))->start();
        }
        accept();
      });
}

}  // namespace zk::platform::ipc
