// Client side of named objects (see named_object.h): look a name up and make one call.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "wire.h"

namespace zk::platform::ipc {

// Path of the socket that serves name (the directories made when missing); empty when the
// runtime directory is unusable.
std::string socket_path(const std::string& name);

enum class CallStatus {
  kOk,        // reply decoded
  kNoObject,  // nobody serves the name
  kFailed,    // broken on the way, malformed reply or no reply in time
};

struct CallResult {
  CallStatus status = CallStatus::kFailed;
  std::optional<msgpack::object_handle> reply;
};

// One request to the object registered under name, waiting at most timeout for the reply.
// The lookup creates nothing; directories missing or of someone else mean kNoObject.
CallResult call(const std::string& name, const msgpack::sbuffer& request,
                std::chrono::milliseconds timeout);

}  // namespace zk::platform::ipc
