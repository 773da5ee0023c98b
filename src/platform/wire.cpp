#include "wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>

namespace zk::platform::wire {
namespace {

// Requests and replies are short arrays of numbers, texts and byte strings.
const msgpack::unpack_limit kLimits(/*array=*/16, /*map=*/0, /*str=*/256,
                                    /*bin=*/kMaxMessage, /*ext=*/0, /*depth=*/3);

// A reader's first buffer: room for the largest frame's message and more.
constexpr std::size_t kFirstChunk = 8 * 1024;

// Returns poll's result: 0 when the deadline has passed, negative on error, positive when
// something happened. Positive can also mean a hang-up, so the caller must do the I/O to find out.
// The time left is worked out anew on every round, so signals do not stretch the wait.
int wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    // Clamped because a value overflowing int could turn negative, which poll takes as no timeout
    // at all.
    int ms = left.count() > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                            : static_cast<int>(left.count());
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool fill_addr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The size must stay below the array's, leaving room for the final zero from memset: with
  // Linux's 108 bytes, 107 characters fit and 108 do not.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

// An empty result is an unambiguous failure, since even an empty body yields the four header
// bytes.
std::vector<char> frame(const msgpack::sbuffer& body) {
  if (body.size() > kMaxMessage) return {};
  std::vector<char> out(kHeader + body.size());
  auto n = static_cast<std::uint32_t>(body.size());
  // The shifts run 24, 16, 8, 0: a body of 303 bytes gives 00 00 01 2f.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (24 - 8 * i));
  std::memcpy(out.data() + kHeader, body.data(), body.size());
  return out;
}

std::uint32_t body_length(const unsigned char header[kHeader]) {
  // Each byte is widened to 32 unsigned bits before shifting; as a plain int, a first byte of 0x80
  // or more would be shifted into the sign bit.
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | header[3];
}

std::optional<msgpack::object_handle> decode(const char* data, std::size_t len) {
  if (data == nullptr || len == 0 || len > kMaxMessage) return std::nullopt;
  try {
    // The zone's first chunk holds a message of this size: texts and byte strings are
    // copied into it, plus an object per element. The default 8 KiB would be allocated
    // and freed for every short request.
    auto zone = std::make_unique<msgpack::zone>(2 * len + 64);
    std::size_t off = 0;
    msgpack::object o = msgpack::unpack(*zone, data, len, off, nullptr, nullptr, kLimits);
    // off is where the value ended: for the bytes 01 02 it is 1 of 2, so the message is refused.
    if (off != len) return std::nullopt;
    // The handle takes over the zone holding the texts and elements, so objects taken from it are
    // valid only while it lives.
    return msgpack::object_handle(o, std::move(zone));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sends first and polls only when the socket buffer is full, so the deadline matters only then.
// After a failure part of the data may already have gone out, leaving the stream in the middle of
// a message.
Io write_all(int fd, const char* data, std::size_t len, Clock::time_point deadline) {
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process; MSG_DONTWAIT keeps a blocking descriptor from waiting past the deadline.
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int r = wait_fd(fd, POLLOUT, deadline);
      if (r == 0) return Io::kTimeout;
      if (r < 0) return Io::kError;
      continue;
    }
    return (errno == EPIPE || errno == ECONNRESET) ? Io::kClosed : Io::kError;
  }
  return Io::kOk;
}

// Waits before every recv, so a passed deadline gives kTimeout even when bytes are ready. A length
// of 0 succeeds without looking at the socket.
Io read_exact(int fd, char* data, std::size_t len, Clock::time_point deadline) {
  while (len > 0) {
    int r = wait_fd(fd, POLLIN, deadline);
    if (r == 0) return Io::kTimeout;
    if (r < 0) return Io::kError;
    ssize_t n = ::recv(fd, data, len, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    // The peer may close between messages or halfway through one; both give kClosed.
    if (n == 0) return Io::kClosed;
    // Readiness reported by poll is only a hint; recv may still find nothing, and the loop then
    // waits again under the same deadline.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return errno == ECONNRESET ? Io::kClosed : Io::kError;
  }
  return Io::kOk;
}

Io read_message(int fd, std::vector<char>& body, Clock::time_point deadline) {
  unsigned char header[kHeader];
  Io io = read_exact(fd, reinterpret_cast<char*>(header), kHeader, deadline);
  if (io != Io::kOk) return io;
  std::uint32_t n = body_length(header);
  // Checked before the resize, so a header claiming 4 GiB costs no memory. The claimed body stays
  // unread, so the next read would take its bytes for a header.
  if (n > kMaxMessage) return Io::kTooLong;
  body.resize(n);
  return read_exact(fd, body.data(), n, deadline);
}

Io write_message(int fd, const msgpack::sbuffer& body, Clock::time_point deadline) {
  std::vector<char> f = frame(body);
  if (f.empty()) return Io::kTooLong;
  return write_all(fd, f.data(), f.size(), deadline);
}

// Room for want bytes from begin_: kept bytes move to the front, the buffer grows for a
// long message.
void MessageReader::reserve(std::size_t want) {
  if (size_ - begin_ >= want) return;
  std::size_t keep = end_ - begin_;
  std::size_t size = std::max(want, kFirstChunk);
  if (size > size_) {
    auto grown = std::make_unique_for_overwrite<char[]>(size);
    if (keep > 0) std::memcpy(grown.get(), buf_.get() + begin_, keep);
    buf_ = std::move(grown);
    size_ = size;
  } else if (keep > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, keep);
  }
  begin_ = 0;
  end_ = keep;
}

void MessageReader::preload(const char* data, std::size_t len) {
  if (len == 0) return;
  reserve(end_ - begin_ + len);
  std::memcpy(buf_.get() + end_, data, len);
  end_ += len;
}

// Until at least want bytes are kept.
Io MessageReader::fill(int fd, std::size_t want, Clock::time_point deadline) {
  while (end_ - begin_ < want) {
    reserve(want);
    int r = wait_fd(fd, POLLIN, deadline);
    if (r == 0) return Io::kTimeout;
    if (r < 0) return Io::kError;
    ssize_t n = ::recv(fd, buf_.get() + end_, size_ - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return errno == ECONNRESET ? Io::kClosed : Io::kError;
  }
  return Io::kOk;
}

Io MessageReader::read(int fd, std::vector<char>& body, Clock::time_point deadline) {
  Io io = fill(fd, kHeader, deadline);
  if (io != Io::kOk) return io;
  std::uint32_t n = body_length(reinterpret_cast<const unsigned char*>(buf_.get() + begin_));
  if (n > kMaxMessage) return Io::kTooLong;
  io = fill(fd, kHeader + n, deadline);
  if (io != Io::kOk) return io;
  const char* p = buf_.get() + begin_ + kHeader;
  body.assign(p, p + n);
  begin_ += kHeader + n;
  if (begin_ == end_) begin_ = end_ = 0;
  return Io::kOk;
}

int connect_unix(const std::string& path, std::chrono::milliseconds wait, Mode mode) {
  sockaddr_un addr;
  if (!fill_addr(path, addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Non-blocking: a blocking connect to a listener that accepts nothing more (its queue
  // full) would wait for ever.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  auto deadline = Clock::now() + wait;
  int r;
  for (;;) {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || Clock::now() >= deadline) break;
    struct timespec ts {
      0, 5 * 1000 * 1000
    };
    ::nanosleep(&ts, nullptr);
  }
  if (r != 0) {
    int e = errno == EAGAIN ? ETIMEDOUT : errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (mode == Mode::kNonBlocking) return fd;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

namespace {

// A listening socket on a temporary name beside path, published under path by publish.
int listen_beside(const std::string& path,
                  const std::function<bool(const char*, const char*)>& publish) {
  static std::atomic<unsigned> seq{0};
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(seq++);
  sockaddr_un addr, tmp_addr;
  if (!fill_addr(path, addr) || !fill_addr(tmp, tmp_addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(tmp.c_str());
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&tmp_addr), sizeof tmp_addr) == 0 &&
            ::chmod(tmp.c_str(), 0600) == 0 && ::listen(fd, 64) == 0 &&
            publish(tmp.c_str(), path.c_str());
  if (!ok) {
    int e = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int listen_unix(const std::string& path) {
  return listen_beside(path,
                       [](const char* tmp, const char* to) { return ::rename(tmp, to) == 0; });
}

// A connect finds a socket by its inode, so the second name serves as well as the first.
int listen_unix_new(const std::string& path, struct stat& st) {
  return listen_beside(path, [&st](const char* tmp, const char* to) {
    bool linked = ::lstat(tmp, &st) == 0 && ::link(tmp, to) == 0;
    int e = errno;
    ::unlink(tmp);
    errno = e;
    return linked;
  });
}

bool peer_is_us(int fd) {
  return peer_is(fd, ::geteuid());
}

bool peer_is(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return len == sizeof cred && cred.uid == uid;
}

bool is_array(const msgpack::object& o, std::size_t min_size) {
  // Longer arrays pass too; on true, elements 0 to min_size - 1 may be indexed.
  return o.type == msgpack::type::ARRAY && o.via.array.size >= min_size;
}

std::optional<std::string> as_str(const msgpack::object& o) {
  if (o.type != msgpack::type::STR) return std::nullopt;
  // Built from pointer and size, as the text has no terminator and may contain zero bytes; the
  // copy outlives the decoded message.
  return std::string(o.via.str.ptr, o.via.str.size);
}

std::optional<std::int64_t> as_int(const msgpack::object& o) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) {
    // Unsigned values above 2^63 - 1 would turn negative in the cast.
    if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(o.via.u64);
  }
  if (o.type == msgpack::type::NEGATIVE_INTEGER) return o.via.i64;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> as_bin(const msgpack::object& o) {
  if (o.type != msgpack::type::BIN) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr);
  return std::vector<std::uint8_t>(p, p + o.via.bin.size);
}

}  // namespace zk::platform::wire
