#include "session_instance.h"

#include <chrono>
#include <string>

#include "ipc_client.h"
#include "main_thread_object.h"

namespace ipc = zk::platform::ipc;

namespace {

constexpr char kName[] = "QXBank_key";
constexpr char kMethod[] = "applicationShouldHandleReopen";
// An application busy with an alert or a PIN change answers once it is done; the request
// has reached it by then, so this launch may end without the answer.
constexpr std::chrono::seconds kAnswerWait{10};

bool handOver() {
  msgpack::sbuffer request;
  msgpack::packer<msgpack::sbuffer> pk(request);
  pk.pack_array(1);
  pk.pack(std::string(kMethod));
  return ipc::call(kName, request, kAnswerWait).status != ipc::CallStatus::kNoObject;
}

}  // namespace

SessionInstance::SessionInstance(std::function<void()> reopen) {
  // A second round when the application that held the name ended in between.
  for (int round = 0; round < 2; ++round) {
    object_ = std::make_unique<MainThreadObject>(kName, kMethod, reopen);
    if (object_->registered()) return;
    object_.reset();
    if (handOver()) {
      handedOver_ = true;
      return;
    }
  }
  // No usable runtime directory: this application runs on its own.
}

SessionInstance::~SessionInstance() = default;
