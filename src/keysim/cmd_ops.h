// The key's private- and public-key operations and secret-key commands, registered by
// register_ops.
//
// Status words besides the common ones: 0x6A88 no such key position, 0x6A82 no key (for
// a private operation: no private half) at the position, 0x6A80 a bad tag, padding, PIN
// block or value (also a signature that does not verify, a type or mode other than the
// stored key's), 0x6700 a request or input of the wrong length, the PIN check's words
// (0x6AB1..0x6AB5, 0x6AC7), and 0x6AD0 / 0x6AD8 when the customer cancelled or the
// button timed out. The private operations check the PIN block before the input and wait
// for the button, when a digest asked for it, only after both passed.
#pragma once

#include <cstdint>

#include "key.h"

namespace keysim::ops {

// No such key position: application other than 0, container or key index other than 0
// and 1 (as for the key pairs).
inline constexpr std::uint16_t kBadPosition = 0x6A88;

void register_asym(Dispatch& d);
void register_sym(Dispatch& d);

// Status word of the OK-button wait a pending confirmation asks for when the operation's
// input signs the confirmed digest (0x9000 when none is pending, the input is another, or
// the button was pressed); clears the pending confirmation.
std::uint16_t confirm_if_asked(Key& key, const char* prompt,
                               const std::vector<std::uint8_t>& input);

}  // namespace keysim::ops
