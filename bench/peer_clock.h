// CPU time and sleeps of this thread, the device service and the software key, read
// from outside: how one exchange's time divides between the three processes. The
// service and the key are found by the credentials of their sockets in $ZK_RUNTIME_DIR.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <array>

namespace zkbench {

struct ProcessUse {
  double cpu_us = 0;  // CPU time, all threads
  long sleeps = 0;    // voluntary context switches: waits for another process
};

class PeerClock {
 public:
  PeerClock();
  // False when the service or the key was not found.
  bool ok() const { return daemon_ > 0 && key_ > 0; }
  // This thread, the service, the key.
  std::array<ProcessUse, 3> sample() const;

 private:
  pid_t daemon_ = 0, key_ = 0;
};

// Reports what each process used per iteration since start, as the counters
// client_cpu_us, daemon_cpu_us, key_cpu_us and their _sleeps.
void report_use(benchmark::State& state, const PeerClock& peers,
                const std::array<ProcessUse, 3>& start);

}  // namespace zkbench
