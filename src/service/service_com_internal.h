// Settings of the client library that tests may change; not exported.
#pragma once

#include <chrono>

namespace zkcom {

// How long a call waits for the service's reply.
inline constexpr std::chrono::milliseconds kCallTimeout{40000};
void set_call_timeout(std::chrono::milliseconds t);

}  // namespace zkcom
