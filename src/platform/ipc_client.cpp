#include "ipc_client.h"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime_dir.h"

namespace zk::platform::ipc {

namespace {

// The name must stay a single path component: a slash could lead out of the directory, and barring
// a leading dot excludes "." and "..".
bool valid_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name[0] != '.';
}

// The socket directory a lookup found to be the user's, kept per thread (nothing to lock,
// nothing to undo at fork or exit): the same path for the same user is not checked again
// at every call, only after a call through it failed. Each connection's peer is still
// checked.
struct CheckedDir {
  char path[sizeof(sockaddr_un{}.sun_path)];
  uid_t uid;
  bool valid;
};
thread_local CheckedDir t_checked{};

std::string checked_ipc_dir(uid_t uid) {
  std::string dir = runtime_subdir_path("ipc");
  if (t_checked.valid && t_checked.uid == uid && dir == t_checked.path) return dir;
  t_checked.valid = false;
  if (existing_runtime_subdir("ipc") != dir) return {};
  if (dir.size() < sizeof t_checked.path) {
    std::memcpy(t_checked.path, dir.c_str(), dir.size() + 1);
    t_checked.uid = uid;
    t_checked.valid = true;
  }
  return dir;
}

}  // namespace

std::string socket_path(const std::string& name) {
  if (!valid_name(name)) return {};
  std::string dir = runtime_subdir("ipc");
  return dir.empty() ? std::string() : dir + "/" + name;
}

CallResult call(const std::string& name, const msgpack::sbuffer& request,
                std::chrono::milliseconds timeout) {
  CallResult result;
  const uid_t uid = ::geteuid();
  std::string dir = valid_name(name) ? checked_ipc_dir(uid) : std::string();
  if (dir.empty()) {
    result.status = CallStatus::kNoObject;
    return result;
  }
  std::string path = dir + "/" + name;
  auto deadline = wire::Clock::now() + timeout;
  // Left non-blocking: every wait below is a poll bounded by the deadline.
  int fd = wire::connect_unix(path, timeout, wire::Mode::kNonBlocking);
  if (fd < 0) {
    result.status =
        (errno == ENOENT || errno == ENOTDIR || errno == ECONNREFUSED || errno == ENAMETOOLONG)
            ? CallStatus::kNoObject
            : CallStatus::kFailed;
    t_checked.valid = false;
    return result;
  }
  std::vector<char> body;
  wire::MessageReader reader;
  if (wire::peer_is(fd, uid) && wire::write_message(fd, request, deadline) == wire::Io::kOk &&
      reader.read(fd, body, deadline) == wire::Io::kOk) {
    result.reply = wire::decode(body.data(), body.size());
    if (result.reply) result.status = CallStatus::kOk;
  }
  ::close(fd);
  if (result.status != CallStatus::kOk) t_checked.valid = false;
  return result;
}

}  // namespace zk::platform::ipc
