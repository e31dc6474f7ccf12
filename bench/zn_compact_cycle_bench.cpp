// A compact cycle's lookups and additions beside std::unordered_map<u64,
// u32> holding the same entries, and the memory it holds beside the full
// cycle a Memory-mode cycle keeps.
//
// The cycle is the default one (1023 buckets, 42966 slots) filled to the
// middle of its split-threshold band (67% of capacity, 28787 entries) and
// loaded in its compact form at the default target (90%, tolerance 5%):
//   BM_CompactFindHit / BM_MapFindHit    lookups of present keys, each
//                                        offered to a match function that
//                                        accepts it
//   BM_CompactFindMiss / BM_MapFindMiss  lookups of absent keys
//   BM_CompactAdd / BM_MapAdd            an addition and its removal (so the
//                                        fill stays inside its band)
// Items per second are lookups, or addition-removal pairs. Target: compact
// finds within 3x of the map's.
//
// BM_CompactMemory loads cycles filled to 10%, 45% and 67% and reports, as
// counters, the compact form's bytes (bucket array and record) beside the
// full cycle's 512 KiB.
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "zarnel/index/zn_compact_cycle.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/settings/zn_settings.h"

namespace {

u64 accept(void*, log_object*, void*, u32, bool* matched) {
  *matched = true;
  return 0;
}

struct Loaded {
  zn_settings* settings = zn_settings_create();
  zn_compact_cycle* compact = nullptr;
  std::vector<zn_cycle_entry> present;
  std::vector<u64> absent;
  std::unordered_map<u64, u32> map;

  explicit Loaded(u64 percent) {
    u8* cycle = zn_cycle_create(settings, 0, 0, 0);
    const u64 n = zn_cycle_capacity(settings) * percent / 100;
    std::mt19937_64 rng(1);
    for (u64 i = 0; i < n; i++) {
      const zn_cycle_entry e{rng(), static_cast<u32>(1 + i % 1000000)};
      zn_cycle_insert(cycle, nullptr, e.cluster, e.key);
      map.emplace(e.key, e.cluster);
      present.push_back(e);
    }
    for (u64 i = 0; i < n; i++) absent.push_back(rng());
    zn_compact_cycle_load(nullptr, settings, nullptr, nullptr, nullptr, 0, cycle, &compact);
    zn_cycle_destroy(cycle);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  ~Loaded() {
    zn_compact_cycle_unload(compact);
    zn_settings_destroy(settings);
  }
  bool find(u64 key) {
    bool found = false;
    u32 cluster = 0;
    u64 lookup[2];
    zn_compact_cycle_find(compact, nullptr, settings, nullptr, key, accept, nullptr, &found,
                          &cluster, lookup);
    return found;
  }
};

Loaded& middle() {
  static Loaded loaded(67);
  return loaded;
}

void BM_CompactFindHit(benchmark::State& state) {
  Loaded& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.find(f.present[i].key));
    if (++i == f.present.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapFindHit(benchmark::State& state) {
  Loaded& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.map.find(f.present[i].key));
    if (++i == f.present.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CompactFindMiss(benchmark::State& state) {
  Loaded& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.find(f.absent[i]));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // Buckets a miss reads: from the home bucket to the first one not full.
  const u32 b = zn_compact_cycle_get_bucket_count(f.compact);
  double probes = 0;
  for (u64 key : f.absent) {
    bool found = false;
    u32 cluster = 0;
    u64 lookup[2];
    zn_compact_cycle_find(f.compact, nullptr, f.settings, nullptr, key, accept, nullptr, &found,
                          &cluster, lookup);
    const u32 home = static_cast<u32>(key & 0xFFFFFFFFu) % b;
    probes += static_cast<double>((lookup[1] + b - home) % b + 1);
  }
  state.counters["buckets_per_miss"] = probes / static_cast<double>(f.absent.size());
}

void BM_MapFindMiss(benchmark::State& state) {
  Loaded& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.map.find(f.absent[i]));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CompactAdd(benchmark::State& state) {
  Loaded& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    zn_compact_cycle_add(f.compact, nullptr, 7, f.absent[i]);
    benchmark::DoNotOptimize(zn_compact_cycle_remove(f.compact, nullptr, 7, f.absent[i], false));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapAdd(benchmark::State& state) {
  Loaded& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    f.map.emplace(f.absent[i], 7);
    benchmark::DoNotOptimize(f.map.erase(f.absent[i]));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CompactMemory(benchmark::State& state) {
  Loaded f(static_cast<u64>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zn_compact_cycle_get_memory_size(f.compact));
  }
  state.counters["entries"] = static_cast<double>(zn_compact_cycle_get_entry_count(f.compact));
  state.counters["compact_bytes"] =
      static_cast<double>(zn_compact_cycle_get_memory_size(f.compact));
  state.counters["full_cycle_bytes"] = static_cast<double>(zn_cycle_size(f.settings));
}

}  // namespace

BENCHMARK(BM_CompactFindHit);
BENCHMARK(BM_MapFindHit);
BENCHMARK(BM_CompactFindMiss);
BENCHMARK(BM_MapFindMiss);
BENCHMARK(BM_CompactAdd);
BENCHMARK(BM_MapAdd);
BENCHMARK(BM_CompactMemory)->Arg(10)->Arg(45)->Arg(67);
