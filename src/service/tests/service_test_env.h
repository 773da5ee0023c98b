// Shared pieces of the service tests: one runtime directory for the test program (the
// device layer's registry is the process's shared one), keys served by a loop device.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "key_port.h"
#include "runtime_dir.h"
#include "trans_api.h"

namespace zksvc::test {

// Keeps the last frame it was sent and delivers it on a read; counts the commands.
class LoopDevice : public zk::platform::KeyDevice {
 public:
  zk::platform::ScsiOutcome execute(const std::array<std::uint8_t, 16>& cdb,
                                    zk::platform::DataDirection dir,
                                    const std::vector<std::uint8_t>& out,
                                    std::size_t wanted) override {
    zk::platform::ScsiOutcome o;
    std::lock_guard<std::mutex> lock(m);
    ++commands;
    last_cdb = cdb;
    if (fail_next != 0) {
      o.status = fail_next;
      fail_next = 0;
      return o;
    }
    if (dir == zk::platform::DataDirection::kToDevice) {
      kept = out;
      o.realized = out.size();
    } else {
      o.data_in.assign(kept.begin(), kept.begin() + std::min(wanted, kept.size()));
    }
    return o;
  }
  std::mutex m;
  std::vector<std::uint8_t> kept;
  std::array<std::uint8_t, 16> last_cdb{};
  int commands = 0;
  int fail_next = 0;
};

struct TestKey {
  explicit TestKey(const std::string& name, bool mounted = false, bool has_mmc = true,
                   const std::string& product = kProductIdentification)
      : endpoint({"KEYSIM", product, "1.00", has_mmc}, device, mounted) {
    attached = endpoint.attach(zk::platform::runtime_subdir("keys"), name);
  }
  LoopDevice device;
  zk::platform::KeyEndpoint endpoint;
  bool attached = false;
};

}  // namespace zksvc::test
