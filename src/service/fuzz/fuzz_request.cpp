// Requests to the device service shaped as MessagePack arrays from the input: the
// method (one of the five selectors or another text), then arguments whose types and
// sizes the input chooses. What decodes is served by the transport object, through the
// device layer and the registry, to a software key attached in a runtime directory of
// this process. The decoder must refuse the malformed, the service answer the rest, and
// a wanted length beyond the largest frame never be taken.
//
// Input: up to eight requests, each [method] [argument count] then per argument
// [type] [value or size] [bytes].
//
// Inputs whose length is a multiple of 256 are served whole through the key's socket.
// The others, for speed, move their frames from the device layer straight to the key in
// process (set_frame_mover) and leave out the enumeration, whose probe of the key's
// socket costs a connection and a thread: the transport stays in reach at a fraction of
// its cost.
//
// Runs with -detect_leaks=0 (options): the key's connection threads hold buffers across
// inputs, which libFuzzer's per-input leak check takes for leaks; the unit tests check
// leaks under ASan. -entropic_scale_per_exec_time=1: inputs that go through the socket
// cost many in-process ones, and are mutated less often.
// -max_len=1024: eight requests need no more, and longer inputs only cost time.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../../platform/fuzz/asan_options.h"
#include "key.h"
#include "key_port.h"
#include "runtime_dir.h"
#include "trans_api.h"
#include "wire.h"
#include "zk_trans.h"

namespace {

namespace plat = zk::platform;

// The key behind its vendor commands, as the key program serves it.
class SimDevice : public plat::KeyDevice {
 public:
  plat::ScsiOutcome execute(const std::array<std::uint8_t, 16>& cdb, plat::DataDirection dir,
                            const std::vector<std::uint8_t>& out, std::size_t wanted) override {
    plat::ScsiOutcome o;
    std::lock_guard<std::mutex> lock(mutex_);
    if (cdb[0] == 0xFF && cdb[1] == 0x01 && dir == plat::DataDirection::kToDevice) {
      answer_ = key_.process(out.data(), out.size());
      o.realized = out.size();
    } else if (cdb[0] == 0xFF && cdb[1] == 0x02 && dir == plat::DataDirection::kFromDevice) {
      o.data_in.assign(wanted, 0);
      std::copy_n(answer_.begin(), std::min(wanted, answer_.size()), o.data_in.begin());
      o.realized = wanted;
    } else {
      o.task_status = plat::kTaskCheckCondition;
    }
    return o;
  }

 private:
  std::mutex mutex_;
  keysim::Key key_;
  std::vector<std::uint8_t> answer_;
};

struct Service {
  Service() {
    char tmpl[] = "/tmp/zk-fuzz-service-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) std::abort();
    setenv("ZK_RUNTIME_DIR", dir, 1);
    if (!endpoint.attach(plat::runtime_subdir("keys"), "k")) std::abort();
    // As the daemon does when the key arrives.
    int count = 0;
    zksvc::SCSI_Enum_Num(&count, nullptr);
    if (count != 1 || zksvc::SCSI_Open(0, &zksvc::g_hdl) != 0) std::abort();
  }
  SimDevice device;
  plat::KeyEndpoint endpoint{{"KEYSIM", zksvc::kProductIdentification, "1.00", true}, device};
  zksvc::ZkTrans trans;
};

Service* g_service = nullptr;

// A frame moved in process, as the key's endpoint would move it.
int move_frame(bool to_device, void* data, unsigned long* len) {
  const std::array<std::uint8_t, 16> cdb{0xFF, static_cast<std::uint8_t>(to_device ? 0x01 : 0x02)};
  const auto* p = static_cast<const std::uint8_t*>(data);
  plat::ScsiOutcome o =
      to_device ? g_service->device.execute(cdb, plat::DataDirection::kToDevice,
                                            std::vector<std::uint8_t>(p, p + *len), 0)
                : g_service->device.execute(cdb, plat::DataDirection::kFromDevice, {}, *len);
  if (!to_device) {
    std::copy(o.data_in.begin(), o.data_in.end(), static_cast<std::uint8_t*>(data));
    *len = static_cast<unsigned long>(o.realized);
  }
  return o.status;
}

constexpr const char* kMethods[] = {"SCSI_Enum_Num",
                                    "SCSI_Open:",
                                    "SCSI_Close:",
                                    "SCSI_Send:withData:",
                                    "SCSI_Recieve:withDataLen:",
                                    "SCSI_Open"};

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string text(std::size_t want) {
    std::size_t k = std::min(want, n);
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

void pack_value(msgpack::packer<msgpack::sbuffer>& pk, Input& in, int depth) {
  const std::uint8_t type = in.byte();
  const std::uint8_t v = in.byte();
  switch (type % 11) {
    case 0:
      pk.pack(static_cast<std::int64_t>(v));  // small handles and indexes
      break;
    case 1:
      pk.pack(static_cast<std::int64_t>(-1) - v);
      break;
    case 2:
      pk.pack(std::uint64_t{1} << (v % 64));
      break;
    case 3:
      pk.pack(std::int64_t{512} * (v % 14));  // wanted lengths around the frame sizes
      break;
    case 4:
      pk.pack_nil();
      break;
    case 5:
      pk.pack(v & 1 ? true : false);
      break;
    case 6:
      pk.pack(in.text(v));
      break;
    case 7: {
      // A frame: 512 bytes per step, the first bytes from the input.
      std::string b = in.text(v);
      b.resize(std::size_t{512} * (1 + v % 13), '\0');
      pk.pack_bin(static_cast<std::uint32_t>(b.size()));
      pk.pack_bin_body(b.data(), static_cast<std::uint32_t>(b.size()));
      break;
    }
    case 8:
      pk.pack(static_cast<double>(v) / 3);
      break;
    case 9:
    case 10:
      if (depth > 2) {
        pk.pack_nil();
        break;
      }
      if (type % 11 == 9) {
        pk.pack_array(v % 4);
        for (int i = 0; i < v % 4; ++i) pack_value(pk, in, depth + 1);
      } else {
        pk.pack_map(v % 3);
        for (int i = 0; i < v % 3; ++i) {
          pack_value(pk, in, depth + 1);
          pack_value(pk, in, depth + 1);
        }
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service* service = g_service = new Service;
  const bool whole = size % 256 == 0;
  zksvc::set_frame_mover(whole ? nullptr : move_frame);
  Input in{data, size};
  for (int r = 0; r < 8 && in.n > 0; ++r) {
    msgpack::sbuffer buf(64);  // grows with the request; the default 8 KiB costs more
    msgpack::packer<msgpack::sbuffer> pk(buf);
    const std::uint8_t m = in.byte();
    const std::uint8_t argc = in.byte() % 4;
    pk.pack_array(1u + argc);
    if (m < 0xF0)
      pk.pack(std::string(kMethods[m % std::size(kMethods)]));
    else
      pack_value(pk, in, 1);  // a method that is no text
    for (int i = 0; i < argc; ++i) pack_value(pk, in, 1);

    auto req = zksvc::decode_request(buf.data(), buf.size());
    if (!req) continue;
    if (!whole && req->method == zksvc::TransRequest::Method::kEnumNum) continue;
    if (req->method == zksvc::TransRequest::Method::kRecieve &&
        req->wanted > static_cast<std::int64_t>(zksvc::kLargestFrame) + 1)
      std::abort();
    msgpack::sbuffer answer = service->trans.serve(*req);
    if (answer.size() == 0) std::abort();
    if (!zk::platform::wire::decode(answer.data(), answer.size())) std::abort();
  }
  return 0;
}
