// The index tree's answer to "which cycle owns this key" beside
// std::map<u64, u32> holding the same partition of the key space (each
// leaf's first key mapped to its cycle, looked up with upper_bound), and
// the rebuild of a tree whose cycle headers were all lost beside building
// the same number of cycles afresh.
//
// Trees are built at the defaults, balanced (a fresh index of that many
// cycles): 2^10 cycles (a 512 MiB index), 2^14 (8 GiB), 2^18 (128 GiB).
//   BM_TreeCycleOfHash / BM_MapCycleOfHash   lookups of random keys
//   BM_TreeRebuildAllLost / BM_TreeBuild     cycles recorded with zeroed
//                                            headers, then rebuilt; a build
// Items per second are lookups, or cycles placed. Targets: a lookup within
// 2x of the map's and under a quarter of the 1 us the whole index lookup
// may take (1M lookups a second a thread); a rebuild of lost cycles linear
// in them (the same rate per cycle at both sizes) and within 3x of
// building them. Figures: doc/figures.md.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "zarnel/index/zn_index_tree.h"
#include "zarnel/settings/zn_settings.h"

namespace {

constexpr u64 kKeys = 1u << 16;

struct Defaults {
  zn_settings* s = zn_settings_create();
  Defaults() { zn_settings_set_defaults(s); }
  ~Defaults() { zn_settings_destroy(s); }
};

std::vector<u64> random_keys() {
  std::mt19937_64 random(56);
  std::vector<u64> keys(kKeys);
  for (u64& k : keys) k = random();
  return keys;
}

void BM_TreeCycleOfHash(benchmark::State& state) {
  Defaults d;
  zn_index_tree* t = zn_index_tree_create(nullptr, d.s, "/nonexistent/");
  zn_index_tree_build(t, static_cast<u32>(state.range(0)));
  const std::vector<u64> keys = random_keys();
  u64 i = 0;
  u64 sum = 0;
  for (auto _ : state) {
    sum += zn_index_tree_get_cycle_of_hash(t, keys[i++ & (kKeys - 1)]);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<i64>(state.iterations()));
  zn_index_tree_destroy(t);
}

void BM_MapCycleOfHash(benchmark::State& state) {
  Defaults d;
  zn_index_tree* t = zn_index_tree_create(nullptr, d.s, "/nonexistent/");
  const u32 n = static_cast<u32>(state.range(0));
  zn_index_tree_build(t, n);
  std::map<u64, u32> starts;
  for (u32 c = 0; c < n; ++c) starts.emplace(zn_index_tree_get_mask(t, c), c);
  zn_index_tree_destroy(t);
  const std::vector<u64> keys = random_keys();
  u64 i = 0;
  u64 sum = 0;
  for (auto _ : state) {
    auto it = starts.upper_bound(keys[i++ & (kKeys - 1)]);
    sum += std::prev(it)->second;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<i64>(state.iterations()));
}

void BM_TreeRebuildAllLost(benchmark::State& state) {
  Defaults d;
  zn_index_tree* t = zn_index_tree_create(nullptr, d.s, "/nonexistent/");
  const u32 n = static_cast<u32>(state.range(0));
  for (auto _ : state) {
    zn_index_tree_build(t, 1);
    for (u32 c = 0; c < n; ++c) zn_index_tree_record_cycle(t, c, 0, 0, 0);
    benchmark::DoNotOptimize(zn_index_tree_rebuild(t, nullptr));
  }
  state.SetItemsProcessed(static_cast<i64>(state.iterations()) * n);
  zn_index_tree_destroy(t);
}

void BM_TreeBuild(benchmark::State& state) {
  Defaults d;
  zn_index_tree* t = zn_index_tree_create(nullptr, d.s, "/nonexistent/");
  const u32 n = static_cast<u32>(state.range(0));
  for (auto _ : state) zn_index_tree_build(t, n);
  state.SetItemsProcessed(static_cast<i64>(state.iterations()) * n);
  zn_index_tree_destroy(t);
}

BENCHMARK(BM_TreeCycleOfHash)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);
BENCHMARK(BM_MapCycleOfHash)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);
BENCHMARK(BM_TreeRebuildAllLost)->Arg(1 << 12)->Arg(1 << 15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeBuild)->Arg(1 << 12)->Arg(1 << 15)->Unit(benchmark::kMillisecond);

}  // namespace
