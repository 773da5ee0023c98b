// The key's status words.
#pragma once

#include <cstdint>

namespace keysim::sw {

inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kSecurity = 0x6982;    // authentication or PIN missing
inline constexpr std::uint16_t kConditions = 0x6985;  // not allowed in this state
inline constexpr std::uint16_t kMacWrong = 0x6988;    // request MAC or mark wrong
inline constexpr std::uint16_t kBadData = 0x6A80;     // tag, padding, PIN block, value
inline constexpr std::uint16_t kNotFound = 0x6A82;
inline constexpr std::uint16_t kNoSpace = 0x6A84;
inline constexpr std::uint16_t kBadP1 = 0x6A86;
inline constexpr std::uint16_t kBadIns = 0x6D00;
inline constexpr std::uint16_t kBadCla = 0x6E00;
inline constexpr std::uint16_t kInternal = 0x6F00;  // the key failed inside
inline constexpr std::uint16_t kPinLocked = 0x6AC7;
inline constexpr std::uint16_t kCancelled = 0x6AD0;
inline constexpr std::uint16_t kTimedOut = 0x6AD8;
// 0x6AB0 | tries left: wrong PIN.
inline constexpr std::uint16_t kWrongPinBase = 0x6AB0;

}  // namespace keysim::sw
