// Refresh of the key management application after a PIN verification.
#include <chrono>

#include "LoginWindowController.h"
#include "ipc_client.h"

namespace {
// The application may itself be waiting (for a PIN, for the key): never wait longer.
constexpr std::chrono::milliseconds kUpdateWait{5000};
}  // namespace

void SentUpdateInfo() {
  msgpack::sbuffer request;
  msgpack::packer<msgpack::sbuffer> pk(request);
  pk.pack_array(1);
  pk.pack(std::string("setIndexDeviceInfo"));
  // A missing or silent application is ignored.
  zk::platform::ipc::call("ZKHY_UpdateUI", request, kUpdateWait);
}
