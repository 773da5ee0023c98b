// I/O error values of the device layer. The device service passes them on unchanged as
// its status, so they keep the values the callers know.
#pragma once

namespace zk::platform {

using IOReturn = int;

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = static_cast<int>(0xE00002BCu);
inline constexpr IOReturn kIOReturnNoMemory = static_cast<int>(0xE00002BDu);
inline constexpr IOReturn kIOReturnIPCError = static_cast<int>(0xE00002BFu);
inline constexpr IOReturn kIOReturnNoDevice = static_cast<int>(0xE00002C0u);
inline constexpr IOReturn kIOReturnBadArgument = static_cast<int>(0xE00002C2u);
inline constexpr IOReturn kIOReturnExclusiveAccess = static_cast<int>(0xE00002C5u);
inline constexpr IOReturn kIOReturnUnsupported = static_cast<int>(0xE00002C7u);
inline constexpr IOReturn kIOReturnNotOpen = static_cast<int>(0xE00002CDu);
inline constexpr IOReturn kIOReturnBusy = static_cast<int>(0xE00002D5u);
inline constexpr IOReturn kIOReturnTimeout = static_cast<int>(0xE00002D6u);
inline constexpr IOReturn kIOReturnNotAttached = static_cast<int>(0xE00002D9u);
inline constexpr IOReturn kIOReturnMessageTooLarge = static_cast<int>(0xE00002E1u);
inline constexpr IOReturn kIOReturnNotPermitted = static_cast<int>(0xE00002E2u);
inline constexpr IOReturn kIOReturnNotResponding = static_cast<int>(0xE00002EDu);

}  // namespace zk::platform
