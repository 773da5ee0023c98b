// Arbitrary bytes as the body of a request to the device service: the decoder must
// refuse what is malformed without crashing, and bound what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zk_trans.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto req = zksvc::decode_request(reinterpret_cast<const char*>(data), size);
  if (req && req->method == zksvc::TransRequest::Method::kRecieve &&
      req->wanted > static_cast<std::int64_t>(zksvc::kLargestFrame) + 1)
    std::abort();
  return 0;
}
