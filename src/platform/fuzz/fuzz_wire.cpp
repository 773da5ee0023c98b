// Arbitrary bytes into the message decoder: it must neither crash nor allocate beyond
// its limits.
#include <cstddef>
#include <cstdint>

#include "asan_options.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto oh = zk::platform::wire::decode(reinterpret_cast<const char*>(data), size);
  if (oh && zk::platform::wire::is_array(oh->get(), 1)) {
    const msgpack::object& o = oh->get().via.array.ptr[0];
    (void)zk::platform::wire::as_str(o);
    (void)zk::platform::wire::as_int(o);
    (void)zk::platform::wire::as_bin(o);
  }
  return 0;
}
