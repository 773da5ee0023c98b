// libZK_QXBK_ServiceCom: the five transport functions, each one request to the device
// service's transport object, looked up afresh by name. No state is kept.
//
// No service running: enumeration gives 0 keys and opening a null handle, as if every
// reply element were zero; a send or receive answers 6 (key not opened), since nothing
// was sent. A request that breaks under way, answers malformed or not within
// kCallTimeout (longer than the service's own limits of ten seconds per command and
// about ten for the busy path) gives kIOReturnIPCError.
#include <chrono>
#include <cstring>
#include <string>

#include "ZkTransServiceCom.h"
#include "io_return.h"
#include "ipc_client.h"
#include "service_com_internal.h"

namespace {

namespace plat = zk::platform;
namespace wire = zk::platform::wire;

constexpr char kName[] = "ZKHY_QXBK_ZkTrans";
constexpr unsigned long kLargestFrame = 6144;
constexpr int kNotOpened = 6;
constexpr int kNoBuffer = 7;

std::chrono::milliseconds g_timeout = zkcom::kCallTimeout;

void pack_bin(msgpack::packer<msgpack::sbuffer>& pk, const void* p, std::size_t n) {
  pk.pack_bin(static_cast<std::uint32_t>(n));
  if (n > 0) pk.pack_bin_body(static_cast<const char*>(p), static_cast<std::uint32_t>(n));
}

std::optional<int> as_status(const msgpack::object& o) {
  auto v = wire::as_int(o);
  if (!v || *v < INT32_MIN || *v > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<int>(static_cast<std::uint32_t>(*v));
}

// The reply array of one call, at least min_size long; the status says why not.
struct Reply {
  plat::ipc::CallStatus status = plat::ipc::CallStatus::kFailed;
  std::optional<msgpack::object_handle> oh;
  const msgpack::object* a = nullptr;
};

Reply ask(const msgpack::sbuffer& req, std::size_t min_size) {
  Reply r;
  auto res = plat::ipc::call(kName, req, g_timeout);
  r.status = res.status;
  if (r.status == plat::ipc::CallStatus::kOk) {
    if (res.reply && wire::is_array(res.reply->get(), min_size) &&
        as_status(res.reply->get().via.array.ptr[0])) {
      r.oh = std::move(res.reply);
      r.a = r.oh->get().via.array.ptr;
    } else {
      r.status = plat::ipc::CallStatus::kFailed;
    }
  }
  return r;
}

}  // namespace

namespace zkcom {
void set_call_timeout(std::chrono::milliseconds t) {
  g_timeout = t;
}
}  // namespace zkcom

int SCSI_Enum_Num(int* count, unsigned long* /*list*/) {
  try {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(b);
    pk.pack_array(1);
    pk.pack(std::string("SCSI_Enum_Num"));
    Reply r = ask(b, 2);
    int n = 0;
    int st = 0;
    if (r.status == plat::ipc::CallStatus::kOk) {
      auto c = wire::as_int(r.a[1]);
      if (c && *c >= 0 && *c <= INT32_MAX) {
        n = static_cast<int>(*c);
        st = *as_status(r.a[0]);
      } else {
        st = plat::kIOReturnIPCError;
      }
    } else if (r.status == plat::ipc::CallStatus::kFailed) {
      st = plat::kIOReturnIPCError;
    }
    if (count != nullptr) *count = n;
    return st;
  } catch (...) {
    if (count != nullptr) *count = 0;
    return plat::kIOReturnIPCError;
  }
}

int SCSI_Open(int index, void** handle) {
  try {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(b);
    pk.pack_array(2);
    pk.pack(std::string("SCSI_Open:"));
    pk.pack(index);
    Reply r = ask(b, 2);
    void* h = nullptr;
    int st = 0;
    if (r.status == plat::ipc::CallStatus::kOk) {
      const msgpack::object& o = r.a[1];
      if (o.type == msgpack::type::POSITIVE_INTEGER) {
        h = reinterpret_cast<void*>(static_cast<std::uintptr_t>(o.via.u64));
        st = *as_status(r.a[0]);
      } else if (o.type == msgpack::type::NEGATIVE_INTEGER) {
        h = reinterpret_cast<void*>(static_cast<std::intptr_t>(o.via.i64));
        st = *as_status(r.a[0]);
      } else {
        st = plat::kIOReturnIPCError;
      }
    } else if (r.status == plat::ipc::CallStatus::kFailed) {
      st = plat::kIOReturnIPCError;
    }
    if (handle != nullptr) *handle = h;
    return st;
  } catch (...) {
    if (handle != nullptr) *handle = nullptr;
    return plat::kIOReturnIPCError;
  }
}

int SCSI_Close(void* /*handle*/) {
  // The service keeps the key open for everyone.
  return 0;
}

int SCSI_Send(void* handle, const void* data, unsigned long len) {
  if (data == nullptr) return kNoBuffer;
  if (len > kLargestFrame) return plat::kIOReturnMessageTooLarge;
  try {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(b);
    pk.pack_array(3);
    pk.pack(std::string("SCSI_Send:withData:"));
    pk.pack(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(handle)));
    pack_bin(pk, data, len);
    Reply r = ask(b, 1);
    if (r.status == plat::ipc::CallStatus::kNoObject) return kNotOpened;
    if (r.status != plat::ipc::CallStatus::kOk) return plat::kIOReturnIPCError;
    return *as_status(r.a[0]);
  } catch (...) {
    return plat::kIOReturnIPCError;
  }
}

int SCSI_Recieve(void* handle, void* data, unsigned long* len) {
  if (data == nullptr || len == nullptr) return kNoBuffer;
  unsigned long wanted = *len;
  *len = 0;
  try {
    msgpack::sbuffer b;
    msgpack::packer<msgpack::sbuffer> pk(b);
    pk.pack_array(3);
    pk.pack(std::string("SCSI_Recieve:withDataLen:"));
    pk.pack(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(handle)));
    pk.pack(static_cast<std::uint64_t>(wanted));
    Reply r = ask(b, 2);
    if (r.status == plat::ipc::CallStatus::kNoObject) return kNotOpened;
    if (r.status != plat::ipc::CallStatus::kOk) return plat::kIOReturnIPCError;
    auto bytes = wire::as_bin(r.a[1]);
    // Never more than the caller's buffer holds.
    if (!bytes || bytes->size() > wanted) return plat::kIOReturnIPCError;
    if (!bytes->empty()) std::memcpy(data, bytes->data(), bytes->size());
    *len = bytes->size();
    return *as_status(r.a[0]);
  } catch (...) {
    *len = 0;
    return plat::kIOReturnIPCError;
  }
}
