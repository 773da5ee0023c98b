/*
 * Turns MessagePack requests into device calls and packs their replies. ZkTrans::handle decodes
 * first and returns nothing if the selector, argument count or an argument type does not fit;
 * otherwise serve runs the method and writes the reply. The handle in a request is only checked to
 * be an integer, since serve works on g_hdl, which it reads but does not change. Length limits are
 * enforced in serve, so an oversized request still gets a status reply.
 */
#include "zk_trans.h"

#include <cstring>
#include <string>

#include "trans_api.h"

namespace zksvc {

void* g_hdl = nullptr;

namespace {

using Method = TransRequest::Method;
using zk::platform::kIOReturnBadArgument;
using zk::platform::kIOReturnMessageTooLarge;

// The handle is ignored; any integer will do.
bool is_integer(const msgpack::object& o) {
  return o.type == msgpack::type::POSITIVE_INTEGER || o.type == msgpack::type::NEGATIVE_INTEGER;
}

// An empty payload is written as a header alone, so p may be null when n is 0.
void pack_bin(msgpack::packer<msgpack::sbuffer>& pk, const std::uint8_t* p, std::size_t n) {
  pk.pack_bin(static_cast<std::uint32_t>(n));
  if (n > 0) pk.pack_bin_body(reinterpret_cast<const char*>(p), static_cast<std::uint32_t>(n));
}

}  // namespace

std::optional<TransRequest> decode_request(const msgpack::object& o) {
  if (!zk::platform::wire::is_array(o, 1)) return std::nullopt;
  const msgpack::object* a = o.via.array.ptr;
  std::uint32_t n = o.via.array.size;
  auto selector = zk::platform::wire::as_str(a[0]);
  if (!selector) return std::nullopt;
  TransRequest r;
  if (*selector == "SCSI_Enum_Num" && n == 1) {
    r.method = Method::kEnumNum;
  } else if (*selector == "SCSI_Open:" && n == 2) {
    auto index = zk::platform::wire::as_int(a[1]);
    if (!index) return std::nullopt;
    r.method = Method::kOpen;
    r.index = *index;
  } else if (*selector == "SCSI_Close:" && n == 2 && is_integer(a[1])) {
    r.method = Method::kClose;
  } else if (*selector == "SCSI_Send:withData:" && n == 3 && is_integer(a[1])) {
    auto data = zk::platform::wire::as_bin(a[2]);
    if (!data) return std::nullopt;
    r.method = Method::kSend;
    r.data = std::move(*data);
  } else if (*selector == "SCSI_Recieve:withDataLen:" && n == 3 && is_integer(a[1])) {
    // Clamping keeps huge values from turning negative in the cast while leaving them too large:
    // 10000 becomes 6145, which serve refuses. Negative lengths all become -1.
    if (a[2].type == msgpack::type::POSITIVE_INTEGER)
      r.wanted = a[2].via.u64 > kLargestFrame ? static_cast<std::int64_t>(kLargestFrame + 1)
                                              : static_cast<std::int64_t>(a[2].via.u64);
    else if (a[2].type == msgpack::type::NEGATIVE_INTEGER)
      r.wanted = -1;
    else
      return std::nullopt;
    r.method = Method::kRecieve;
  } else {
    return std::nullopt;
  }
  return r;
}

// The request owns its bytes in a vector, so it stays valid after the decoded object is gone.
std::optional<TransRequest> decode_request(const char* data, std::size_t len) {
  auto oh = zk::platform::wire::decode(data, len);
  if (!oh) return std::nullopt;
  return decode_request(oh->get());
}

msgpack::sbuffer ZkTrans::serve(const TransRequest& req) {
  // Room for the reply: a few numbers, or a frame of the wanted length.
  const bool frame = req.method == Method::kRecieve && req.wanted > 0 &&
                     req.wanted <= static_cast<std::int64_t>(kLargestFrame);
  // The 16 spare bytes cover the headers: at most 1 for the array, 5 for the status and 3 for the
  // length of a 6144-byte frame.
  msgpack::sbuffer b(frame ? static_cast<std::size_t>(req.wanted) + 16 : 32);
  msgpack::packer<msgpack::sbuffer> pk(b);
  switch (req.method) {
    case Method::kEnumNum: {
      int count = 0;
      int st = SCSI_Enum_Num(&count, nullptr);
      pk.pack_array(2);
      pk.pack(st);
      pk.pack(count);
      break;
    }
    // Opens nothing and does not use the index: the reply carries the address already in g_hdl, or
    // 0 when it is null.
    case Method::kOpen:
      pk.pack_array(2);
      pk.pack(0);
      pk.pack(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(g_hdl)));
      break;
    // Leaves the held key open; only the nil reply is produced.
    case Method::kClose:
      pk.pack_nil();
      break;
    case Method::kSend: {
      int st = req.data.size() > kLargestFrame ? kIOReturnMessageTooLarge
                                               : SCSI_Send(g_hdl, req.data.data(), req.data.size());
      pk.pack_array(1);
      pk.pack(st);
      break;
    }
    case Method::kRecieve: {
      pk.pack_array(2);
      if (req.wanted < 0 || req.wanted > static_cast<std::int64_t>(kLargestFrame)) {
        pk.pack(req.wanted < 0 ? kIOReturnBadArgument : kIOReturnMessageTooLarge);
        pack_bin(pk, nullptr, 0);
        break;
      }
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(req.wanted), 0);
      unsigned long len = buf.size();
      // A vector's data may be null when empty; the device layer wants a buffer.
      std::uint8_t dummy = 0;
      int st = SCSI_Recieve(g_hdl, buf.empty() ? &dummy : buf.data(), &len);
      // A short answer shortens the reply: 6144 wanted and 512 delivered gives 512 bytes.
      if (st == 0 && len < buf.size()) buf.resize(len);
      // On failure the reply keeps the wanted length but carries zeros, so partly received data
      // does not reach the client.
      if (st != 0) std::fill(buf.begin(), buf.end(), 0);
      pk.pack(st);
      pack_bin(pk, buf.data(), buf.size());
      break;
    }
  }
  return b;
}

std::optional<msgpack::sbuffer> ZkTrans::handle(const msgpack::object& request) {
  auto req = decode_request(request);
  if (!req) return std::nullopt;
  return serve(*req);
}

}  // namespace zksvc
