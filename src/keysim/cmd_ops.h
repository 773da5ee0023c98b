// The key's private- and public-key operations and secret-key commands, registered by
// register_ops.
#pragma once

#include <cstdint>

#include "key.h"

namespace keysim::ops {

void register_asym(Dispatch& d);
void register_sym(Dispatch& d);

// Status word of the OK-button wait a pending confirmation asks for (0x9000 when none
// is pending or the button was pressed); clears the pending confirmation.
std::uint16_t confirm_if_asked(Key& key, const char* prompt);

}  // namespace keysim::ops
