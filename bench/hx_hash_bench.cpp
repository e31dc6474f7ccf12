// Hash-table insert and lookup against std::unordered_map, with 8-byte keys
// and 8-byte values (the shape of most block-store maps).
//
//   BM_*Insert/N   N distinct keys into a table created for 1 entry, so the
//                  growth by doubling is part of the cost;
//   BM_*FindHit/N  lookups of present keys in a table of N entries;
//   BM_*FindMiss/N lookups of absent keys in a table of N entries.
// Items per second are keys inserted or looked up. std::hash of an integer
// is the identity, so the std::unordered_map peer pays nothing for hashing;
// the StdUnorderedMapCity peer gives it the tables' key hash, to show what the
// hashing costs and what the table layout costs.
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "halvex/foundation/hx_hash.h"

namespace {

std::vector<u64> random_keys(u64 n, u64 seed) {
  std::mt19937_64 rng(seed);
  std::vector<u64> keys(n);
  for (u64& k : keys) k = rng();
  return keys;
}

void BM_HashTableInsert(benchmark::State& state, u32 kind) {
  const std::vector<u64> keys = random_keys(state.range(0), 1);
  for (auto _ : state) {
    hash_table_t* t = hash_table_create(kind, 1, sizeof(u64), sizeof(u64));
    for (const u64& k : keys) hash_table_insert(t, &k, &k);
    benchmark::DoNotOptimize(hash_table_get_count(t));
    hash_table_destroy(t);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_StdUnorderedMapInsert(benchmark::State& state) {
  const std::vector<u64> keys = random_keys(state.range(0), 1);
  for (auto _ : state) {
    std::unordered_map<u64, u64> m;
    for (const u64& k : keys) m[k] = k;
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_HashTableFind(benchmark::State& state, u32 kind, bool hit) {
  const std::vector<u64> keys = random_keys(state.range(0), 1);
  const std::vector<u64> probes =
      hit ? random_keys(state.range(0), 1) : random_keys(state.range(0), 2);
  hash_table_t* t = hash_table_create(kind, keys.size(), sizeof(u64), sizeof(u64));
  for (const u64& k : keys) hash_table_insert(t, &k, &k);
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hash_table_lookup(t, &probes[i]));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  hash_table_destroy(t);
}

struct CityHasher {
  std::size_t operator()(u64 key) const noexcept { return cityhash64_8(&key); }
};

template <class Hasher = std::hash<u64>>
void BM_StdUnorderedMapFind(benchmark::State& state, bool hit) {
  const std::vector<u64> keys = random_keys(state.range(0), 1);
  const std::vector<u64> probes =
      hit ? random_keys(state.range(0), 1) : random_keys(state.range(0), 2);
  std::unordered_map<u64, u64, Hasher> m;
  m.reserve(keys.size());
  for (const u64& k : keys) m[k] = k;
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(probes[i]));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StdUnorderedMapCityFind(benchmark::State& state, bool hit) {
  BM_StdUnorderedMapFind<CityHasher>(state, hit);
}

#define SIZES ->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)

BENCHMARK_CAPTURE(BM_HashTableInsert, linear, HASH_TABLE_LINEAR) SIZES;
BENCHMARK_CAPTURE(BM_HashTableInsert, prime, HASH_TABLE_PRIME) SIZES;
BENCHMARK(BM_StdUnorderedMapInsert) SIZES;
BENCHMARK_CAPTURE(BM_HashTableFind, linear_hit, HASH_TABLE_LINEAR, true) SIZES;
BENCHMARK_CAPTURE(BM_HashTableFind, prime_hit, HASH_TABLE_PRIME, true) SIZES;
BENCHMARK_CAPTURE(BM_StdUnorderedMapFind, hit, true) SIZES;
BENCHMARK_CAPTURE(BM_StdUnorderedMapCityFind, hit, true) SIZES;
BENCHMARK_CAPTURE(BM_HashTableFind, linear_miss, HASH_TABLE_LINEAR, false) SIZES;
BENCHMARK_CAPTURE(BM_HashTableFind, prime_miss, HASH_TABLE_PRIME, false) SIZES;
BENCHMARK_CAPTURE(BM_StdUnorderedMapFind, miss, false) SIZES;
BENCHMARK_CAPTURE(BM_StdUnorderedMapCityFind, miss, false) SIZES;

}  // namespace
