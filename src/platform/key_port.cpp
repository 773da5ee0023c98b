#include "key_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "wire.h"

namespace zk::platform {
namespace {

// A connection that sends no complete request for this long is closed by serve().
constexpr auto kIdle = std::chrono::hours(24);
constexpr unsigned kShortCallMs = 2000;
// Replies a connection may still owe before it is given up.
constexpr unsigned kMaxLateReplies = 4;

// A one-element array is the shortest reply that KeyConnection::reply() accepts.
msgpack::sbuffer pack_status(IOReturn status) {
  msgpack::sbuffer b;
  msgpack::packer<msgpack::sbuffer> pk(b);
  pk.pack_array(1);
  pk.pack(status);
  return b;
}

// The body is skipped for n == 0, so p may be null when there is no data.
void pack_bin(msgpack::packer<msgpack::sbuffer>& pk, const std::uint8_t* p, std::size_t n) {
  pk.pack_bin(static_cast<std::uint32_t>(n));
  if (n > 0) pk.pack_bin_body(reinterpret_cast<const char*>(p), static_cast<std::uint32_t>(n));
}

// The leading 0 stands where other replies carry their status, because reply() insists on an
// integer in first place.
msgpack::sbuffer pack_identity(const KeyIdentity& id) {
  msgpack::sbuffer b;
  msgpack::packer<msgpack::sbuffer> pk(b);
  pk.pack_array(6);
  pk.pack(0);
  pk.pack(id.vendor);
  pk.pack(id.product);
  pk.pack(id.revision);
  pk.pack(id.has_mmc);
  pk.pack(id.instance);
  return b;
}

}  // namespace

// Shared by conns_ and the serving thread. The thread only shuts fd down; whoever joins the thread
// closes it, so the number cannot be reused while serve() still works with it.
struct KeyEndpoint::Conn {
  int fd = -1;
  bool control = false;
  std::thread thread;
  std::atomic<bool> done{false};
};

// The device is kept by reference and must outlive the endpoint, whose threads call into it until
// detach() returns.
KeyEndpoint::KeyEndpoint(KeyIdentity identity, KeyDevice& device, bool volume_mounted)
    : identity_(std::move(identity)), device_(device), volume_mounted_(volume_mounted) {}

KeyEndpoint::~KeyEndpoint() {
  detach();
}

// Everything the threads read, identity_ included, is set before they start, so they need no lock
// for it. If either socket cannot be opened, detach() undoes what was done so far.
bool KeyEndpoint::attach(const std::string& dir, const std::string& name) {
  if (dir.empty() || name.empty() || name.find('/') != std::string::npos) return false;
  // A name that a live key serves stays with it.
  if (int probe = wire::connect_unix(dir + "/" + name + ".sock");
      probe >= 0 || errno == ETIMEDOUT) {
    if (probe >= 0) ::close(probe);
    return false;
  }
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
  std::random_device rd;
  // Two 32-bit draws fill the high and the low half of the 64-bit number.
  identity_.instance = (std::uint64_t{rd()} << 32) | rd();
  // The control socket first, so that a key found through its device socket can
  // already be ejected.
  control_path_ = dir + "/" + name + ".ctl";
  control_fd_ = wire::listen_unix(control_path_);
  device_path_ = dir + "/" + name + ".sock";
  if (control_fd_ >= 0) device_fd_ = wire::listen_unix(device_path_);
  if (device_fd_ < 0) {
    detach();
    return false;
  }
  control_thread_ = std::thread([this] { accept_loop(control_fd_, true); });
  device_thread_ = std::thread([this] { accept_loop(device_fd_, false); });
  return true;
}

// The order matters: stop the accept loops first so that no connection is added, then end the
// existing ones, and close descriptors last. A second call finds everything reset and does
// nothing. It must not be called from a KeyDevice callback, since that thread would then wait for
// itself.
void KeyEndpoint::detach() {
  // The device goes first: the registry sees the key leave at once.
  if (!device_path_.empty()) ::unlink(device_path_.c_str());
  if (!control_path_.empty()) ::unlink(control_path_.c_str());
  if (stop_pipe_[1] >= 0) {
    char c = 1;
    // One byte is enough for both accept loops: they poll the pipe but never read it, so it stays
    // readable for each.
    [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &c, 1);
  }
  if (device_thread_.joinable()) device_thread_.join();
  if (control_thread_.joinable()) control_thread_.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conns.swap(conns_);
    // Wakes threads blocked in a read or write. The descriptor stays open until its thread is
    // joined.
    for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
  }
  // Joined outside the lock, because serve() takes mutex_ on its way out and would otherwise
  // deadlock with this thread.
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
  for (int* fd : {&device_fd_, &control_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  device_path_.clear();
  control_path_.clear();
  exclusive_ = nullptr;
}

// Runs once for each listening socket until the stop pipe becomes readable. Besides accepting, it
// reaps connections whose threads have ended, so finished ones linger until the next accept or
// detach().
void KeyEndpoint::accept_loop(int listen_fd, bool control) {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!wire::peer_is_us(fd)) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->control = control;
    std::vector<std::shared_ptr<Conn>> finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Live connections move to the front in their old order; the finished tail is taken out
      // under the lock and joined after it is released.
      auto it = std::stable_partition(conns_.begin(), conns_.end(),
                                      [](const auto& c) { return !c->done.load(); });
      finished.assign(it, conns_.end());
      conns_.erase(it, conns_.end());
      conns_.push_back(conn);
      // Started under the lock, so that nobody who finds conn in the list sees it without its
      // thread.
      conn->thread = std::thread([this, conn] { serve(conn); });
    }
    for (auto& c : finished) {
      c->thread.join();
      ::close(c->fd);
    }
  }
}

void KeyEndpoint::serve(std::shared_ptr<Conn> conn) {
  std::vector<char> body;
  wire::MessageReader reader;
  for (;;) {
    if (reader.read(conn->fd, body, wire::Clock::now() + kIdle) != wire::Io::kOk) break;
    auto oh = wire::decode(body.data(), body.size());
    if (!oh || !wire::is_array(oh->get(), 1)) break;
    const msgpack::object* a = oh->get().via.array.ptr;
    std::uint32_t n = oh->get().via.array.size;
    auto method = wire::as_str(a[0]);
    if (!method) break;
    msgpack::sbuffer reply;
    if (*method == "identify") {
      reply = pack_identity(identity_);
    } else if (conn->control && *method == "press" && n == 2 &&
               a[1].type == msgpack::type::BOOLEAN) {
      reply =
          pack_status(device_.press(a[1].via.boolean) ? kIOReturnSuccess : kIOReturnUnsupported);
    } else if (conn->control && *method == "eject") {
      volume_mounted_ = false;
      reply = pack_status(kIOReturnSuccess);
    } else if (!conn->control && *method == "obtain") {
      std::lock_guard<std::mutex> lock(mutex_);
      IOReturn s = kIOReturnSuccess;
      // A holder whose peer has hung up no longer holds, even before its thread sees it.
      if (exclusive_ != nullptr && exclusive_ != conn.get()) {
        pollfd p{exclusive_->fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
          exclusive_ = nullptr;
      }
      if (exclusive_ != nullptr && exclusive_ != conn.get())
        s = kIOReturnExclusiveAccess;
      else if (volume_mounted_)
        s = kIOReturnBusy;
      else
        exclusive_ = conn.get();
      reply = pack_status(s);
    } else if (!conn->control && *method == "release") {
      std::lock_guard<std::mutex> lock(mutex_);
      if (exclusive_ == conn.get()) exclusive_ = nullptr;
      reply = pack_status(kIOReturnSuccess);
    } else if (!conn->control && *method == "exec" && n == 5) {
      auto cdb = wire::as_bin(a[1]);
      auto dir = wire::as_int(a[2]);
      auto data = wire::as_bin(a[3]);
      auto wanted = wire::as_int(a[4]);
      if (!cdb || cdb->size() != 16 || !dir || *dir < 0 || *dir > 2 || !data || !wanted ||
          *wanted < 0 || static_cast<std::size_t>(*wanted) > wire::kMaxMessage - 64)
        break;
      bool held;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        held = exclusive_ == conn.get();
      }
      ScsiOutcome out;
      if (!held) {
        out.status = kIOReturnNotPermitted;
      } else {
        std::array<std::uint8_t, 16> c{};
        std::copy(cdb->begin(), cdb->end(), c.begin());
        auto d = static_cast<DataDirection>(*dir);
        std::size_t want = d == DataDirection::kFromDevice ? static_cast<std::size_t>(*wanted) : 0;
        out = device_.execute(c, d, *data, want);
        if (out.data_in.size() > want) out.data_in.resize(want);
        if (d == DataDirection::kFromDevice) out.realized = out.data_in.size();
      }
      msgpack::packer<msgpack::sbuffer> pk(reply);
      pk.pack_array(5);
      pk.pack(out.status);
      pk.pack(static_cast<int>(out.task_status));
      pack_bin(pk, out.sense.data(), out.sense.size());
      pk.pack(out.realized);
      pack_bin(pk, out.data_in.data(), out.data_in.size());
    } else {
      break;
    }
    if (wire::write_message(conn->fd, reply, wire::Clock::now() + std::chrono::seconds(10)) !=
        wire::Io::kOk)
      break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exclusive_ == conn.get()) exclusive_ = nullptr;
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  conn->done = true;
}

std::unique_ptr<KeyConnection> KeyConnection::connect(const std::string& path) {
  return connect(path, wire::kConnectWait);
}

std::unique_ptr<KeyConnection> KeyConnection::connect(const std::string& path,
                                                      std::chrono::milliseconds wait) {
  // Every wait on the connection is a poll bounded by its call's deadline.
  int fd = wire::connect_unix(path, wait, wire::Mode::kNonBlocking);
  if (fd < 0) return nullptr;
  if (!wire::peer_is_us(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<KeyConnection>(new KeyConnection(fd));
}

KeyConnection::~KeyConnection() {
  breakoff();
}

// One deadline covers sending and waiting together, so a slow send shortens the wait for the
// reply.
std::optional<msgpack::object_handle> KeyConnection::call(const msgpack::sbuffer& req,
                                                          unsigned timeout_ms, bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
  auto deadline = wire::Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!send(req, deadline)) return std::nullopt;
  return reply(deadline, timed_out);
}

bool KeyConnection::send(const msgpack::sbuffer& req, wire::Clock::time_point deadline) {
  if (fd_ < 0) return false;
  if (wire::write_message(fd_, req, deadline) == wire::Io::kOk) return true;
  // Part of the message may already be out, and a following request would be read as its
  // remainder.
  breakoff();
  return false;
}

std::optional<msgpack::object_handle> KeyConnection::reply(wire::Clock::time_point deadline,
                                                           bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
  if (fd_ < 0) return std::nullopt;
  std::vector<char> body;
  wire::Io io = wire::Io::kOk;
  while (io == wire::Io::kOk) {
    io = reader_.read(fd_, body, deadline);
    if (io != wire::Io::kOk || late_ == 0) break;
    --late_;  // the reply to a call that gave up waiting
  }
  if (io != wire::Io::kOk) {
    if (io == wire::Io::kTimeout && ++late_ <= kMaxLateReplies) {
      if (timed_out != nullptr) *timed_out = true;
    } else {
      breakoff();
    }
    return std::nullopt;
  }
  auto oh = wire::decode(body.data(), body.size());
  if (!oh || !wire::is_array(oh->get(), 1) || !wire::as_int(oh->get().via.array.ptr[0]))
    return std::nullopt;
  return oh;
}

bool KeyConnection::hung_up() const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void KeyConnection::breakoff() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reader_.clear();
}

namespace {

msgpack::sbuffer pack_method(const char* method) {
  msgpack::sbuffer b;
  msgpack::packer<msgpack::sbuffer> pk(b);
  pk.pack_array(1);
  pk.pack(std::string(method));
  return b;
}

}  // namespace

bool KeyConnection::identify(KeyIdentity& out) {
  return identify(out, kShortCallMs);
}

bool KeyConnection::identify(KeyIdentity& out, unsigned timeout_ms) {
  auto deadline = wire::Clock::now() + std::chrono::milliseconds(timeout_ms);
  return ask_identity(deadline) && read_identity(out, deadline);
}

// Must be followed by read_identity() on the same connection before another request, or the
// replies pair up wrongly.
bool KeyConnection::ask_identity(wire::Clock::time_point deadline) {
  return send(pack_method("identify"), deadline);
}

bool KeyConnection::read_identity(KeyIdentity& out, wire::Clock::time_point deadline) {
  auto oh = reply(deadline);
  // Unlike execute(), identification does not survive a time-out: the connection is closed.
  if (!oh || !wire::is_array(oh->get(), 6)) {
    breakoff();
    return false;
  }
  const msgpack::object* a = oh->get().via.array.ptr;
  auto v = wire::as_str(a[1]), p = wire::as_str(a[2]), r = wire::as_str(a[3]);
  // The instance is checked by type and read as unsigned, so the full 64-bit range fits. out is
  // written only after all fields have passed.
  if (!v || !p || !r || a[4].type != msgpack::type::BOOLEAN ||
      a[5].type != msgpack::type::POSITIVE_INTEGER) {
    breakoff();
    return false;
  }
  out.vendor = *v;
  out.product = *p;
  out.revision = *r;
  out.has_mmc = a[4].via.boolean;
  out.instance = a[5].via.u64;
  return true;
}

// A failure of any kind closes the connection. That also settles an obtain whose answer was lost,
// because the endpoint takes exclusive access back when the connection ends.
IOReturn KeyConnection::simple(const char* method, unsigned timeout_ms) {
  if (fd_ < 0) return kIOReturnNotAttached;
  auto oh = call(pack_method(method), timeout_ms);
  if (!oh) {
    breakoff();
    return kIOReturnNotResponding;
  }
  // The dereference relies on reply() having checked that the first element is an integer.
  return static_cast<IOReturn>(*wire::as_int(oh->get().via.array.ptr[0]));
}

IOReturn KeyConnection::obtain_exclusive() {
  return simple("obtain", kShortCallMs);
}
IOReturn KeyConnection::release_exclusive() {
  return simple("release", kShortCallMs);
}
IOReturn KeyConnection::eject() {
  return simple("eject", kShortCallMs);
}

IOReturn KeyConnection::press(bool ok) {
  if (fd_ < 0) return kIOReturnNotAttached;
  msgpack::sbuffer b;
  msgpack::packer<msgpack::sbuffer> pk(b);
  pk.pack_array(2);
  pk.pack(std::string("press"));
  pk.pack(ok);
  auto oh = call(b, kShortCallMs);
  if (!oh) {
    breakoff();
    return kIOReturnNotResponding;
  }
  return static_cast<IOReturn>(*wire::as_int(oh->get().via.array.ptr[0]));
}

// Returns the status of the transport or command. A key's own refusal may come with success here,
// so callers must also look at outcome.task_status and sense.
IOReturn KeyConnection::execute(const std::array<std::uint8_t, 16>& cdb, DataDirection dir,
                                const std::uint8_t* out, std::size_t out_len, std::size_t wanted,
                                unsigned timeout_ms, ScsiOutcome& outcome) {
  outcome = ScsiOutcome{};
  if (fd_ < 0) return outcome.status = kIOReturnNotAttached;
  // The 64 bytes cover the rest of the request: array head 1, "exec" 5, cdb 18, direction 1, data
  // head up to 5 and wanted up to 9 make at most 39.
  if (out_len > wire::kMaxMessage - 64 || wanted > wire::kMaxMessage - 64)
    return outcome.status = kIOReturnMessageTooLarge;
  msgpack::sbuffer b;
  msgpack::packer<msgpack::sbuffer> pk(b);
  pk.pack_array(5);
  pk.pack(std::string("exec"));
  pack_bin(pk, cdb.data(), cdb.size());
  pk.pack(static_cast<int>(dir));
  pack_bin(pk, out, out_len);
  pk.pack(static_cast<std::uint64_t>(wanted));
  bool timed_out = false;
  auto oh = call(b, timeout_ms, &timed_out);
  if (!oh) {
    // After a time-out the connection stays: the late answer is dropped when it comes.
    if (!timed_out) breakoff();
    return outcome.status = timed_out ? kIOReturnTimeout : kIOReturnNotAttached;
  }
  const msgpack::object& r = oh->get();
  if (!wire::is_array(r, 5)) {
    breakoff();
    return outcome.status = kIOReturnNotResponding;
  }
  const msgpack::object* a = r.via.array.ptr;
  auto st = wire::as_int(a[0]), ts = wire::as_int(a[1]), realized = wire::as_int(a[3]);
  auto sense = wire::as_bin(a[2]), data = wire::as_bin(a[4]);
  // More data than wanted would overrun what the caller planned for, so it counts as a malformed
  // reply.
  if (!st || !ts || !sense || !realized || *realized < 0 || !data || data->size() > wanted) {
    breakoff();
    return outcome.status = kIOReturnNotResponding;
  }
  outcome.status = static_cast<IOReturn>(*st);
  outcome.task_status = static_cast<std::uint8_t>(*ts);
  outcome.sense = std::move(*sense);
  outcome.realized = static_cast<std::uint64_t>(*realized);
  outcome.data_in = std::move(*data);
  return outcome.status;
}

}  // namespace zk::platform
