// zn_statistics_add against its peer std::atomic<int64_t>::fetch_add, from
// 1 and 8 threads, each thread on its own counter (distinct: counters a
// cache line apart, laid out alike for both) or all on one (shared).
// Target: zn_statistics_add within 1.2x of fetch_add in each pairing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "zarnel/base/zn_statistics.h"

namespace {

// Eight counters of 8 bytes fill a cache line: thread t uses id 8t.
constexpr u32 STRIDE = 8;

zn_statistics* g_statistics = zn_statistics_create();
alignas(64) std::atomic<int64_t> g_atomics[ZN_STATISTICS_COUNT];

void BM_ZnStatisticsAddDistinct(benchmark::State& state) {
  u32 id = STRIDE * static_cast<u32>(state.thread_index());
  for (auto _ : state) zn_statistics_add(g_statistics, nullptr, id, 1);
}

void BM_AtomicFetchAddDistinct(benchmark::State& state) {
  std::atomic<int64_t>& counter = g_atomics[STRIDE * state.thread_index()];
  for (auto _ : state) counter.fetch_add(1);
}

void BM_ZnStatisticsAddShared(benchmark::State& state) {
  for (auto _ : state) zn_statistics_add(g_statistics, nullptr, ZN_STAT_INPUT_BYTES, 1);
}

void BM_AtomicFetchAddShared(benchmark::State& state) {
  for (auto _ : state) g_atomics[0].fetch_add(1);
}

BENCHMARK(BM_ZnStatisticsAddDistinct)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AtomicFetchAddDistinct)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ZnStatisticsAddShared)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AtomicFetchAddShared)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
