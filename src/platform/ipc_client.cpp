#include "ipc_client.h"

#include <unistd.h>

#include <cerrno>

#include "runtime_dir.h"

namespace zk::platform::ipc {

namespace {

bool valid_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name[0] != '.';
}

}  // namespace

std::string socket_path(const std::string& name) {
  if (!valid_name(name)) return {};
  std::string dir = runtime_subdir("ipc");
  return dir.empty() ? std::string() : dir + "/" + name;
}

std::string lookup_path(const std::string& name) {
  if (!valid_name(name)) return {};
  std::string dir = existing_runtime_subdir("ipc");
  return dir.empty() ? std::string() : dir + "/" + name;
}

CallResult call(const std::string& name, const msgpack::sbuffer& request,
                std::chrono::milliseconds timeout) {
  CallResult result;
  std::string path = lookup_path(name);
  if (path.empty()) {
    result.status = CallStatus::kNoObject;
    return result;
  }
  auto deadline = wire::Clock::now() + timeout;
  // Left non-blocking: every wait below is a poll bounded by the deadline.
  int fd = wire::connect_unix(path, timeout, wire::Mode::kNonBlocking);
  if (fd < 0) {
    result.status = (errno == ENOENT || errno == ECONNREFUSED || errno == ENAMETOOLONG)
                        ? CallStatus::kNoObject
                        : CallStatus::kFailed;
    return result;
  }
  std::vector<char> body;
  wire::MessageReader reader;
  if (wire::peer_is_us(fd) && wire::write_message(fd, request, deadline) == wire::Io::kOk &&
      reader.read(fd, body, deadline) == wire::Io::kOk) {
    result.reply = wire::decode(body.data(), body.size());
    if (result.reply) result.status = CallStatus::kOk;
  }
  ::close(fd);
  return result;
}

}  // namespace zk::platform::ipc
