// Shared helpers of the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include "exchange_counter.h"

namespace zkbench {

// Starts counting the exchanges of one benchmark.
inline long exchanges_now() {
  return g_exchanges.load(std::memory_order_relaxed);
}

// Reports the exchanges per iteration as the counter "exchanges".
inline void report_exchanges(benchmark::State& state, long before) {
  if (state.iterations() == 0) return;
  state.counters["exchanges"] =
      static_cast<double>(exchanges_now() - before) / static_cast<double>(state.iterations());
}

}  // namespace zkbench
