// An index cycle's lookups and additions beside std::unordered_map<u64, u32>
// holding the same entries, and the run bitmap's false-positive rate.
//
// The cycle is the default one (1023 buckets, 42966 slots) filled to the
// middle of its split-threshold band (67% of capacity, 28787 entries), as
// a Memory-mode cycle sits between splits:
//   BM_CycleFindHit / BM_MapFindHit    lookups of present {key, cluster}
//   BM_CycleFindMiss / BM_MapFindMiss  lookups of absent keys
//   BM_CycleAdd / BM_MapAdd            an addition and its removal (so the
//                                      fill stays where it is)
// Items per second are lookups, or addition-removal pairs. Target: cycle
// finds within 3x of the map's.
//
// BM_RunBitmapFalsePositives tests absent keys against the default run
// bitmap of a cycle holding as many keys as its split threshold allows;
// the counter false_positive_rate is the share that tests "maybe present"
// (each would cost a bucket read from disk).
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "zarnel/index/zn_bitmap.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/settings/zn_settings.h"

namespace {

struct Filled {
  zn_settings* settings = zn_settings_create();
  u8* cycle = nullptr;
  std::vector<zn_cycle_entry> present;
  std::vector<u64> absent;
  std::unordered_map<u64, u32> map;

  explicit Filled(u64 percent) {
    cycle = zn_cycle_create(settings, 0, 0, 0);
    const u64 n = zn_cycle_capacity(settings) * percent / 100;
    std::mt19937_64 rng(1);
    for (u64 i = 0; i < n; i++) {
      const zn_cycle_entry e{rng(), static_cast<u32>(1 + i % 1000000)};
      zn_cycle_insert(cycle, nullptr, e.cluster, e.key);
      map.emplace(e.key, e.cluster);
      present.push_back(e);
    }
    for (u64 i = 0; i < n; i++) absent.push_back(rng());
  }
  Filled(const Filled&) = delete;
  Filled& operator=(const Filled&) = delete;
  ~Filled() {
    zn_cycle_destroy(cycle);
    zn_settings_destroy(settings);
  }
};

Filled& middle() {
  static Filled filled(67);
  return filled;
}

void BM_CycleFindHit(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    const zn_cycle_entry& e = f.present[i];
    benchmark::DoNotOptimize(zn_cycle_find(f.cycle, e.cluster, e.key));
    if (++i == f.present.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapFindHit(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.map.find(f.present[i].key));
    if (++i == f.present.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CycleFindMiss(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zn_cycle_find(f.cycle, 1, f.absent[i]));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapFindMiss(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.map.find(f.absent[i]));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CycleAdd(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    zn_cycle_insert(f.cycle, nullptr, 7, f.absent[i]);
    benchmark::DoNotOptimize(zn_cycle_remove(f.cycle, nullptr, 7, f.absent[i], false));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapAdd(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    f.map.emplace(f.absent[i], 7);
    benchmark::DoNotOptimize(f.map.erase(f.absent[i]));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Arg: the split threshold as a percentage of the capacity.
void BM_RunBitmapFalsePositives(benchmark::State& state) {
  Filled f(state.range(0));
  zn_bitmap bitmap{};
  zn_bitmap_initialise(&bitmap, f.settings, f.present.size());
  zn_bitmap_rebuild(&bitmap, nullptr, f.cycle);
  u64 i = 0;
  u64 tested = 0;
  u64 maybe = 0;
  for (auto _ : state) {
    maybe += zn_bitmap_test_key(&bitmap, f.absent[i]) ? 1 : 0;
    tested++;
    if (++i == f.absent.size()) i = 0;
  }
  state.counters["false_positive_rate"] = static_cast<double>(maybe) / static_cast<double>(tested);
  state.counters["bitmap_bytes"] = static_cast<double>(bitmap.bits_per_run / 8);
  state.SetItemsProcessed(state.iterations());
  zn_bitmap_finalise(&bitmap);
}

}  // namespace

BENCHMARK(BM_CycleFindHit);
BENCHMARK(BM_MapFindHit);
BENCHMARK(BM_CycleFindMiss);
BENCHMARK(BM_MapFindMiss);
BENCHMARK(BM_CycleAdd);
BENCHMARK(BM_MapAdd);
BENCHMARK(BM_RunBitmapFalsePositives)->Arg(45)->Arg(67)->Arg(90);
