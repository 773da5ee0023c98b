/*
 * Accepts a request only if it is a one-element array holding exactly the method name.
 */
#include "request_match.h"

#include <optional>
#include <string>

namespace wire = zk::platform::wire;

bool IsRequest(const msgpack::object& request, const char* method) {
  return wire::is_array(request, 1) && request.via.array.size == 1 &&
         wire::as_str(request.via.array.ptr[0]) == std::optional<std::string>(method);
}
