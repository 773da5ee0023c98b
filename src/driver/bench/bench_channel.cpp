// Cost of framing and of a full exchange with the in-process software key.
#include <benchmark/benchmark.h>

#include <vector>

#include "channel.h"
#include "dev_table.h"
#include "inproc.h"
#include "key.h"
#include "transport.h"

namespace {

// Times two costs: building a MAC-protected frame, which stays in memory, and a whole session
// refresh against a software key attached in the same process.
void BM_FrameWithMac(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  static std::uint8_t frame[6000];
  for (auto _ : state) {
    int len =
        zkdrv::frame_build(frame, 1, 0x66, 0, data.data(), static_cast<std::uint16_t>(data.size()));
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 4096 is the most data frame_build accepts with a MAC; a larger size would time its refusal.
BENCHMARK(BM_FrameWithMac)->Arg(16)->Arg(1024)->Arg(4096);

void BM_SessionRefresh(benchmark::State& state) {
  keysim::Key key;
  zk::inproc::attach(&key);
  void* h = zk::inproc::handle();
  zkdrv::reg_device(h, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(zkdrv::synchronize(h));
  // The attached key is a local, so it is detached before the function returns and destroys it.
  zk::inproc::attach(nullptr);
}
BENCHMARK(BM_SessionRefresh);

}  // namespace

BENCHMARK_MAIN();
