// Values and rules the driver and the key must share: the transport key table, the
// salt-and-filler table, the guard texts, the frame mark, header masks and mark echo,
// the session-block fold checks and the session-code derivation.
// The values come from the build setting ZK_KEY_PROFILE and are never printed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zk::profile {

inline constexpr std::size_t kChannelKeyCount = 17;
inline constexpr std::size_t kGuardLen = 16;

// Entry k of the transport key table (32 bytes, the first 24 used).
const std::uint8_t* channel_key_entry(std::size_t k);
// The 128-byte salt-and-filler table.
const std::uint8_t* salt_filler();

enum class Guard { kFormat, kLogout, kReboot };
// A 16-byte guard text.
const std::uint8_t* guard_text(Guard g);

// Frame mark of a request built under the 16-byte session random.
std::uint8_t frame_mark(const std::uint8_t rdm[16]);
// XOR masks of header bytes 0 (CLA), 1 (mark) and 3 (P1).
struct HeaderMasks {
  std::uint8_t cla, mark, p1;
};
HeaderMasks header_masks(const std::uint8_t rdm[16]);
// Mark echo the key answers for a frame mark under the session random.
std::uint8_t mark_echo(std::uint8_t mark, const std::uint8_t rdm[16]);
// The frame mark a mark echo stands for (inverse of mark_echo).
std::uint8_t mark_from_echo(std::uint8_t echo, const std::uint8_t rdm[16]);

// Fold of one 32-byte session-block segment: byte 0, then XOR at odd positions and
// addition modulo 256 at even positions.
std::uint8_t fold_segment(const std::uint8_t seg[32]);
// The check value segment i (0..2) must fold to.
std::uint8_t fold_check(std::size_t i);
// Derives the 32-byte session code from a 96-byte session block.
void derive_session_code(const std::uint8_t block[96], std::uint8_t code[32]);

}  // namespace zk::profile
