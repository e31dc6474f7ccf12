// hx_mutex lock/unlock against std::mutex, uncontended (one thread, its own
// mutex) and contended (1 to 8 threads on one mutex).
#include <benchmark/benchmark.h>

#include <mutex>

#include "halvex/foundation/hx_mutex.h"

namespace {

void BM_HxMutexUncontended(benchmark::State& state) {
  hx_mutex m;
  // The mutex is local to the call, so no other thread can reach it, and its setup and teardown
  // stay outside the timed loop.
  hx_mutex_init(&m, "bench", HX_MUTEX_NO_LEVEL);
  for (auto _ : state) {
    hx_mutex_lock(&m);
    hx_mutex_unlock(&m);
  }
  hx_mutex_finalise(&m);
}

void BM_StdMutexUncontended(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}

hx_mutex* g_shared_hx = hx_mutex_create("shared bench", false, HX_MUTEX_NO_LEVEL);
std::mutex g_shared_std;
// A plain long, guarded by whichever mutex the running benchmark holds. This works because
// benchmarks run one after another, so the two mutexes never guard it at the same time.
long g_counter = 0;

void BM_HxMutexContended(benchmark::State& state) {
  for (auto _ : state) {
    hx_mutex_lock(g_shared_hx);
    benchmark::DoNotOptimize(++g_counter);
    hx_mutex_unlock(g_shared_hx);
  }
}

void BM_StdMutexContended(benchmark::State& state) {
  for (auto _ : state) {
    g_shared_std.lock();
    benchmark::DoNotOptimize(++g_counter);
    g_shared_std.unlock();
  }
}

BENCHMARK(BM_HxMutexUncontended);
BENCHMARK(BM_StdMutexUncontended);
// Runs with 1, 2, 4 and 8 threads. Real time is used because CPU time would leave out time spent
// blocked.
BENCHMARK(BM_HxMutexContended)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_StdMutexContended)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
