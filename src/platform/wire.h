// Messages between local processes: one MessagePack value behind a 4-byte big-endian
// length, at most 64 KiB. Decoding runs with tight limits on sizes and nesting so that a
// small header cannot claim a huge allocation; anything malformed decodes to nothing.
#pragma once

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <msgpack.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zk::platform::wire {

inline constexpr std::size_t kMaxMessage = 64 * 1024;
inline constexpr std::size_t kHeader = 4;

using Clock = std::chrono::steady_clock;

// Length prefix followed by the packed body; empty when the body is too long.
std::vector<char> frame(const msgpack::sbuffer& body);
// Length read from a 4-byte header.
std::uint32_t body_length(const unsigned char header[kHeader]);

// One whole MessagePack value filling exactly len bytes, decoded within the limits.
std::optional<msgpack::object_handle> decode(const char* data, std::size_t len);

enum class Io { kOk, kClosed, kTimeout, kTooLong, kError };

// Blocking I/O on a stream socket, each call bounded by the deadline.
Io write_all(int fd, const char* data, std::size_t len, Clock::time_point deadline);
Io read_exact(int fd, char* data, std::size_t len, Clock::time_point deadline);
// Reads one framed message body.
Io read_message(int fd, std::vector<char>& body, Clock::time_point deadline);
// Frames and writes one message.
Io write_message(int fd, const msgpack::sbuffer& body, Clock::time_point deadline);

// Reads framed messages from one stream socket, taking whatever has arrived with each
// read: a message that came in one piece costs one wait and one read. Bytes beyond the
// message are kept for the next one, so one reader serves one connection for its life.
class MessageReader {
 public:
  Io read(int fd, std::vector<char>& body, Clock::time_point deadline);
  // Takes bytes received without the reader (a first read of the caller's own).
  void preload(const char* data, std::size_t len);
  // Drops whatever is kept (the connection is gone).
  void clear() { begin_ = end_ = 0; }

 private:
  void reserve(std::size_t want);
  Io fill(int fd, std::size_t want, Clock::time_point deadline);
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0, begin_ = 0, end_ = 0;
};

// Unix stream sockets.
// Connects to path, waiting at most wait while its listener's queue is full; -1 with
// errno set on failure (ENAMETOOLONG for a long path, ETIMEDOUT when the wait is over).
inline constexpr std::chrono::milliseconds kConnectWait{2000};
// With kNonBlocking the socket is left non-blocking, for callers that wait with poll.
enum class Mode { kBlocking, kNonBlocking };
int connect_unix(const std::string& path, std::chrono::milliseconds wait = kConnectWait,
                 Mode mode = Mode::kBlocking);
// Binds and listens on a temporary name beside path, sets mode 0600 and moves it to
// path, so that the name appears only once it accepts. -1 on failure.
int listen_unix(const std::string& path);
// The same, but the name is linked in place and never replaces one that exists: -1 with
// errno EEXIST then. st: the socket's inode, for a later check that the name is still it.
int listen_unix_new(const std::string& path, struct stat& st);
// True when the peer of a connected socket runs as our effective uid (or as uid).
bool peer_is_us(int fd);
bool peer_is(int fd, uid_t uid);

// Array helpers for decoded messages.
bool is_array(const msgpack::object& o, std::size_t min_size);
std::optional<std::string> as_str(const msgpack::object& o);
std::optional<std::int64_t> as_int(const msgpack::object& o);
std::optional<std::vector<std::uint8_t>> as_bin(const msgpack::object& o);

}  // namespace zk::platform::wire
