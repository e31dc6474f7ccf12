// Rebuilding a non-linear BLOB's map from its stored runs: the runs
// appended as walked, sorted once and checked against their neighbours
// (zn_blob_map_add_range + zn_blob_map_complete_start_numbers), beside the
// peer the plain algorithm is, which checks each run against every range
// appended before it. Runs of 4 KiB in a random offset order, as a BLOB
// written out of order leaves them; items are runs.
//
// Target: the sort-once rebuild grows as n log n, so 100,000 runs rebuild
// in well under a second where the peer's n^2 / 2 tests take about a
// minute.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "zarnel/blob/zn_blob_map.h"

namespace {

constexpr u64 kRun = 4096;

// Run k of n: its offset in a shuffled layout.
std::vector<u64> shuffled_offsets(u64 n) {
  std::vector<u64> offsets(n);
  for (u64 i = 0; i < n; i++) offsets[i] = i * kRun;
  std::mt19937_64 rng(n);
  std::shuffle(offsets.begin(), offsets.end(), rng);
  return offsets;
}

void BM_MapRebuildSortOnce(benchmark::State& state) {
  const std::vector<u64> offsets = shuffled_offsets(static_cast<u64>(state.range(0)));
  for (auto _ : state) {
    zn_blob_map* map = zn_blob_map_create();
    for (u64 k = 0; k < offsets.size(); k++) zn_blob_map_add_range(map, k, k, offsets[k], kRun);
    const u64 es = zn_blob_map_complete_start_numbers(map);
    if (es) {
      es_free(es);
      state.SkipWithError("the runs overlap");
    }
    zn_blob_map_destroy(map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapRebuildSortOnce)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The peer: each run tested against every range already appended.
void BM_MapRebuildScanEachRun(benchmark::State& state) {
  const std::vector<u64> offsets = shuffled_offsets(static_cast<u64>(state.range(0)));
  for (auto _ : state) {
    zn_blob_map* map = zn_blob_map_create();
    for (u64 k = 0; k < offsets.size(); k++) {
      for (u64 i = 0; i < zn_blob_map_get_count(map); i++) {
        u64 first = 0, last = 0, offset = 0, length = 0;
        zn_blob_map_get_range(map, i, &first, &last, &offset, &length);
        if (offset < offsets[k] + kRun && offsets[k] < offset + length)
          state.SkipWithError("the runs overlap");
      }
      zn_blob_map_add_range(map, k, k, offsets[k], kRun);
    }
    const u64 es = zn_blob_map_complete_start_numbers(map);
    if (es) es_free(es);
    zn_blob_map_destroy(map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapRebuildScanEachRun)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
