// Hit paths of the caches on a warm 64K-entry cache, beside a standard LRU
// cache (std::unordered_map of key -> std::list iterator, the list in
// recency order, a hit splicing its node to the front).
//
//   BM_KeyedCacheLookup/LRU    hx_cache_lookup of present keys, LRU ageing
//   BM_KeyedCacheLookup/LFU    the same with LFU ageing (its walk past lower
//                              counts is linear in the worst case; uniform
//                              random hits keep counts close, so the walks
//                              stay short but not constant)
//   BM_CacheLibHit             hx_cache_lib_get_reference + release
//   BM_StdLruHit               the standard peer
// Every benchmark reports allocs_per_hit: library blocks taken per hit
// (the standard peer allocates nothing on a hit either).
//
// Targets, stated before measuring: LRU lookups and cache-library hits
// within 2x of the standard LRU (one hash probe and a list move each, plus
// guard-word checks); 0 allocations per hit. LFU is informative only: its
// cost depends on the count distribution.
#include <benchmark/benchmark.h>

#include <list>
#include <random>
#include <unordered_map>
#include <vector>

#include "halvex/containers/hx_cache.h"
#include "halvex/containers/hx_cache_lib.h"
#include "halvex/foundation/hx_mem.h"

namespace {

constexpr u64 ENTRIES = 65536;

std::vector<u64> hit_order(u64 seed, u64 entries = ENTRIES, u64 n = 1 << 20) {
  std::mt19937_64 rng(seed);
  std::vector<u64> keys(n);
  for (u64& k : keys) k = 1 + rng() % entries;
  return keys;
}

void BM_KeyedCacheLookup(benchmark::State& state) {
  u32 aging = u32(state.range(0));
  hx_cache* c = hx_cache_create(ENTRIES, 8, 32, aging);
  u8 data[32] = {};
  for (u64 k = 1; k <= ENTRIES; ++k) hx_cache_insert(c, &k, data);
  // LFU moves each hit item past every item of a lower count: with uniform
  // hits that is a long walk, so it gets fewer hits per iteration.
  auto keys = hit_order(1, ENTRIES, aging == HX_CACHE_LFU ? 1 << 12 : 1 << 20);
  u64 blocks = mb_get_block_count(nullptr);
  u64 hits = 0;
  for (auto _ : state)
    for (u64& k : keys) {
      benchmark::DoNotOptimize(hx_cache_lookup(c, &k));
      ++hits;
    }
  state.counters["allocs_per_hit"] = double(mb_get_block_count(nullptr) - blocks) / double(hits);
  state.SetItemsProcessed(hits);
  state.SetLabel(hx_cache_aging_to_text(aging));
  hx_cache_destroy(c);
}

void BM_CacheLibHit(benchmark::State& state) {
  const u64 entries = u64(state.range(0));
  hx_cache_lib* c = hx_cache_lib_create(false, 32, entries, entries);
  for (u64 k = 1; k <= entries; ++k) hx_cache_lib_add(c, k, nullptr);
  auto keys = hit_order(1, entries);
  cache_reference* r;
  hx_cache_lib_get_reference(c, 1, &r);  // warm the spare references
  hx_cache_lib_reference_release(r);
  u64 blocks = mb_get_block_count(nullptr);
  u64 hits = 0;
  for (auto _ : state)
    for (u64 k : keys) {
      hx_cache_lib_get_reference(c, k, &r);
      benchmark::DoNotOptimize(hx_cache_lib_reference_get_item(r));
      hx_cache_lib_reference_release(r);
      ++hits;
    }
  state.counters["allocs_per_hit"] = double(mb_get_block_count(nullptr) - blocks) / double(hits);
  state.SetItemsProcessed(hits);
  hx_cache_lib_destroy(c);
}

void BM_StdLruHit(benchmark::State& state) {
  const u64 entries = u64(state.range(0));
  struct Item {
    u64 key;
    u8 data[32];
  };
  std::list<Item> order;
  std::unordered_map<u64, std::list<Item>::iterator> map;
  map.reserve(entries);
  for (u64 k = 1; k <= entries; ++k) {
    order.push_front(Item{k, {}});
    map[k] = order.begin();
  }
  auto keys = hit_order(1, entries);
  u64 hits = 0;
  for (auto _ : state)
    for (u64 k : keys) {
      auto it = map.find(k);
      order.splice(order.begin(), order, it->second);
      benchmark::DoNotOptimize(it->second->data);
      ++hits;
    }
  state.counters["allocs_per_hit"] = 0;
  state.SetItemsProcessed(hits);
}

}  // namespace

BENCHMARK(BM_KeyedCacheLookup)->Arg(HX_CACHE_LRU)->Arg(HX_CACHE_LFU)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheLibHit)->Arg(4096)->Arg(ENTRIES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdLruHit)->Arg(4096)->Arg(ENTRIES)->Unit(benchmark::kMillisecond);
