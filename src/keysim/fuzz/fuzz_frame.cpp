// Arbitrary request frames to the software key.
#include <cstddef>
#include <cstdint>

#include "../../platform/fuzz/asan_options.h"
#include "key.h"

// Feeds each input as one frame to a single key whose state carries over between calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static keysim::Key* key = [] {
    keysim::KeyConfig cfg;
    // Button waits end without a press.
    cfg.confirm = keysim::Confirm::kOk;
    return new keysim::Key(cfg);
  }();
  key->process(data, size);
  return 0;
}
