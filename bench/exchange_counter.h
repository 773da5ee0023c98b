// Counts the exchanges the driver makes in this process: the benchmark program defines
// SCSI_Send itself and forwards to the client library's, so every frame sent is seen.
#pragma once

#include <atomic>

namespace zkbench {
extern std::atomic<long> g_exchanges;
}
