// CRC-32C: the SSE4.2 instruction path against the portable slicing-by-8
// table, at 64 B, 4 KiB and 1 MiB.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "halvex/foundation/hx_lowlevel.h"

namespace {

// Times two CRC-32C routines on identical input: the fixed seed gives both the same bytes for a
// given size, and the buffer is filled before the timed loop starts.
std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> v(n);
  std::mt19937_64 rng(1);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

void BM_Crc32cSse42(benchmark::State& state) {
  // Without SSE4.2 the instruction would fault, so this benchmark reports an error and returns
  // before touching it, while the table benchmark still runs.
  if (!(hx_cpu_features() & HX_CPU_SSE42)) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  const auto data = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hx_crc32c_sse42(data.data(), data.size(), 0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32cSse42)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Crc32cTable(benchmark::State& state) {
  const auto data = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hx_crc32c_table(data.data(), data.size(), 0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32cTable)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace
