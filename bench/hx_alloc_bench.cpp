// The thin allocator (mb_allocate / mb_free pairs) against malloc / free,
// 16 B to 64 KiB, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "halvex/foundation/hx_mem.h"

namespace {

void BM_ThinAllocateFree(benchmark::State& state) {
  const u64 size = static_cast<u64>(state.range(0));
  for (auto _ : state) {
    void* block = mb_allocate(size);
    benchmark::DoNotOptimize(block);
    mb_free(block);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MallocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
  state.SetItemsProcessed(state.iterations());
}

// malloc of the gross size the thin allocator asks for (size + its 16-byte
// header): shows where the header alone moves a request into a slower size
// class of the system heap (1 KiB + 16 leaves glibc's per-thread cache).
void BM_MallocFreeGross(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) + 16;
  for (auto _ : state) {
    void* block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ThinAllocateFree)->RangeMultiplier(4)->Range(16, 64 << 10)->Threads(1)->Threads(8);
BENCHMARK(BM_MallocFree)->RangeMultiplier(4)->Range(16, 64 << 10)->Threads(1)->Threads(8);
BENCHMARK(BM_MallocFreeGross)->RangeMultiplier(4)->Range(16, 64 << 10)->Threads(1)->Threads(8);

}  // namespace
