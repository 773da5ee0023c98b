// Requests to "ZKHY_UpdateUI" as they arrive: a framed MessagePack value whose contents
// come from the input, decoded within the wire limits, then matched.
#include <cstddef>
#include <cstdint>
#include <string>

#include "request_match.h"
#include "wire.h"

namespace wire = zk::platform::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Half of the runs: an array of one to three elements, the first a string taken from
  // the input, the others what the rest of the input encodes; the other half: the raw
  // bytes as the whole message.
  msgpack::sbuffer body;
  if (data[0] & 1) {
    const std::size_t n = (size - 1) / 2;
    msgpack::packer<msgpack::sbuffer> pk(body);
    pk.pack_array(1 + (data[0] >> 1) % 3);
    pk.pack(std::string(reinterpret_cast<const char*>(data + 1), n));
    body.write(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);
  } else {
    body.write(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  if (auto decoded = wire::decode(body.data(), body.size())) {
    volatile bool match = IsRequest(decoded->get(), "setIndexDeviceInfo");
    (void)match;
  }
  return 0;
}
