// hx_metrics_record_duration over 20 names, on 1 and 8 threads, beside its
// peer: a std::unordered_map of the same metric guarded by one std::mutex.
// Target: at 8 threads the registry (lock-free updates of per-name atomics,
// each thread finding a name's record once) beats the single mutex.
//
// The second pair gives each thread a name of its own (still 20 in the map):
// no two threads then write the same record, so it shows how much of the
// shared-name figure is threads contending on the same names' counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "halvex/containers/hx_metrics.h"
#include "halvex/foundation/hx_date.h"

namespace {

constexpr int kNames = 20;

const char* const* names() {
  static std::string storage[kNames];
  static const char* ptrs[kNames];
  static bool ready = [] {
    for (int i = 0; i < kNames; i++) {
      storage[i] = "bench metric " + std::to_string(i);
      ptrs[i] = storage[i].c_str();
    }
    return true;
  }();
  (void)ready;
  return ptrs;
}

// The registry lives for the whole program: created once, never finalised
// while a benchmark thread may still record.
const bool g_registry = [] {
  hx_metrics_initialise();
  return true;
}();

void BM_HxMetricsRecordDuration(benchmark::State& state) {
  const char* const* n = names();
  int i = static_cast<int>(state.thread_index());
  for (auto _ : state) {
    hx_metrics_record_duration(n[i], hx_metrics_get_time());
    i = (i + 1) % kNames;
  }
}

struct Metric {
  u64 count = 0, sum = 0, min = ~u64{0}, max = 0;
};
std::mutex g_lock;
std::unordered_map<std::string, Metric> g_map;

void BM_StdMutexUnorderedMap(benchmark::State& state) {
  const char* const* n = names();
  int i = static_cast<int>(state.thread_index());
  for (auto _ : state) {
    const u64 start = dt_monotonic_ns();
    const u64 d = dt_monotonic_ns() - start;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      Metric& m = g_map[n[i]];
      m.count++;
      m.sum += d;
      m.min = std::min(m.min, d);
      m.max = std::max(m.max, d);
    }
    i = (i + 1) % kNames;
  }
}

void BM_HxMetricsOwnName(benchmark::State& state) {
  const char* name = names()[state.thread_index()];
  for (auto _ : state) hx_metrics_record_duration(name, hx_metrics_get_time());
}

void BM_StdMutexOwnName(benchmark::State& state) {
  const char* name = names()[state.thread_index()];
  for (auto _ : state) {
    const u64 start = dt_monotonic_ns();
    const u64 d = dt_monotonic_ns() - start;
    std::lock_guard<std::mutex> guard(g_lock);
    Metric& m = g_map[name];
    m.count++;
    m.sum += d;
    m.min = std::min(m.min, d);
    m.max = std::max(m.max, d);
  }
}

BENCHMARK(BM_HxMetricsRecordDuration)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdMutexUnorderedMap)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HxMetricsOwnName)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdMutexOwnName)->Threads(8)->UseRealTime();

}  // namespace
