// The transport object of the device service. Requests arrive as MessagePack arrays
// [selector, args...]:
//   ["SCSI_Enum_Num"]                            -> [0, count]
//   ["SCSI_Open:", index]                        -> [0, handle]  (0: no key held)
//   ["SCSI_Close:", handle]                      -> nil
//   ["SCSI_Send:withData:", handle, bytes]       -> [status]
//   ["SCSI_Recieve:withDataLen:", handle, len]   -> [status, bytes]
// Every method acts on the key the service holds (g_hdl), whatever handle it is given.
// Frames and wanted lengths beyond the largest frame are refused with
// kIOReturnMessageTooLarge; a request that does not decode closes its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "wire.h"

namespace zksvc {

inline constexpr char kServiceName[] = "ZKHY_QXBK_ZkTrans";
inline constexpr std::size_t kLargestFrame = 6144;

// The handle of the key the service holds: record 0 after an open, or null.
extern void* g_hdl;

struct TransRequest {
  enum class Method { kEnumNum, kOpen, kClose, kSend, kRecieve };
  Method method = Method::kEnumNum;
  std::int64_t index = 0;
  std::vector<std::uint8_t> data;  // send
  std::int64_t wanted = 0;         // receive
};

std::optional<TransRequest> decode_request(const msgpack::object& request);
// From the bytes of one message body.
std::optional<TransRequest> decode_request(const char* data, std::size_t len);

class ZkTrans {
 public:
  msgpack::sbuffer serve(const TransRequest& request);
  // For the named-object server: nothing for a request that does not decode.
  std::optional<msgpack::sbuffer> handle(const msgpack::object& request);
};

}  // namespace zksvc
