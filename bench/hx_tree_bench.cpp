// Record trees, range lists and merge sort beside their standard peers.
//
//   BM_RbtreeInsert / BM_StdMapInsert   1M random u64 keys into an empty tree
//   BM_RbtreeFind / BM_StdMapFind       1M lookups of present keys
//   BM_RbtreeRemove / BM_StdMapRemove   removal of all 1M keys
//   BM_RangeList* / BM_IntervalMap*     1M random short ranges (1..16 values
//                                       in 0..2^24) added, then 1M contains
//                                       probes, then 1M removals, beside an
//                                       interval set on std::map<u32, u32>
//                                       written here
//   BM_MergeSort / BM_StdStableSort     1M 16-byte records by an 8-byte key
//
// Targets, stated before measuring: the record tree within 1.5x of std::map
// on each of insert, find and remove (both are red-black trees of one node
// per key; ours compares through a callback and checks element magics);
// range lists within 2x of the interval map (two position searches per
// change against the map's bound searches); merge sort within 1.5x of
// std::stable_sort (records move by memcpy of the runtime size and compare
// through a function pointer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "halvex/containers/hx_merge_sort.h"
#include "halvex/containers/hx_range_list.h"
#include "halvex/containers/hx_rbtree.h"

namespace {

constexpr u64 N = 1000000;

// The fixed seed makes every run, and both peers, work on the same keys. Duplicates aren't
// filtered out, but among a million 64-bit draws they are very unlikely.
std::vector<u64> random_keys(u64 seed) {
  std::mt19937_64 rng(seed);
  std::vector<u64> keys(N);
  for (u64& k : keys) k = rng();
  return keys;
}

// Copies the keys out so neither pointer needs 8-byte alignment. It compares instead of
// subtracting because a 64-bit difference doesn't fit in the int result.
int compare_u64(const void* key, const void* element_key) {
  u64 a, b;
  std::memcpy(&a, key, 8);
  std::memcpy(&b, element_key, 8);
  return a < b ? -1 : a > b ? 1 : 0;
}

// The flag true inserts a missing key; the find benchmark passes false. The caller must destroy
// the tree. Insertion is timed in BM_RbtreeInsert but is only set-up for find and remove.
hx_rbtree* filled_tree(const std::vector<u64>& keys) {
  hx_rbtree* t = hx_rbtree_create_simple(8, compare_u64, 0);
  for (u64 k : keys) hx_rbtree_find_or_insert(t, &k, true);
  return t;
}

void BM_RbtreeInsert(benchmark::State& state) {
  auto keys = random_keys(1);
  for (auto _ : state) {
    hx_rbtree* t = filled_tree(keys);
    state.PauseTiming();
    hx_rbtree_destroy(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdMapInsert(benchmark::State& state) {
  auto keys = random_keys(1);
  for (auto _ : state) {
    // On the heap so that the delete, which frees a million nodes, can happen while the clock is
    // paused.
    auto* m = new std::map<u64, u64>;
    for (u64 k : keys) (*m)[k];
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_RbtreeFind(benchmark::State& state) {
  auto keys = random_keys(1);
  hx_rbtree* t = filled_tree(keys);
  // Looks keys up in a different order from their insertion, so the walk doesn't follow the order
  // in which nodes were made. The map benchmark shuffles with the same seed and gets the same
  // order.
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(2));
  for (auto _ : state)
    for (u64 k : keys) benchmark::DoNotOptimize(hx_rbtree_find_or_insert(t, &k, false));
  state.SetItemsProcessed(state.iterations() * N);
  hx_rbtree_destroy(t);
}

void BM_StdMapFind(benchmark::State& state) {
  auto keys = random_keys(1);
  std::map<u64, u64> m;
  for (u64 k : keys) m[k];
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(2));
  for (auto _ : state)
    for (u64 k : keys) benchmark::DoNotOptimize(m.find(k));
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_RbtreeRemove(benchmark::State& state) {
  auto keys = random_keys(1);
  auto order = keys;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  for (auto _ : state) {
    state.PauseTiming();
    // Removal empties the tree, so each iteration needs a new one, built off the clock.
    hx_rbtree* t = filled_tree(keys);
    state.ResumeTiming();
    for (u64 k : order) hx_rbtree_remove_key(t, &k);
    state.PauseTiming();
    hx_rbtree_destroy(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdMapRemove(benchmark::State& state) {
  auto keys = random_keys(1);
  auto order = keys;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  for (auto _ : state) {
    state.PauseTiming();
    // Unlike the insert benchmark's map, this one can live on the stack: its destructor runs on
    // the clock, but every key has been erased by then.
    std::map<u64, u64> m;
    for (u64 k : keys) m[k];
    state.ResumeTiming();
    for (u64 k : order) m.erase(k);
  }
  state.SetItemsProcessed(state.iterations() * N);
}

// ------------------------------------------------------------ range lists

struct Range {
  u32 first, last;
};

// Starts lie in 0 to 2^24 - 1 and each range covers 1 to 16 values, so last reaches at most 2^24 +
// 14, far from overflowing. Seed 5 fills the sets, 6 makes probes and 7 makes removals, alike for
// both peers.
std::vector<Range> random_ranges(u64 seed) {
  std::mt19937 rng(seed);
  std::vector<Range> rs(N);
  for (Range& r : rs) {
    r.first = rng() % (1u << 24);
    r.last = r.first + rng() % 16;
  }
  return rs;
}

// An interval set: first -> last, disjoint and not touching.
struct IntervalMap {
  std::map<u32, u32> m;
  // Absorbs every interval that overlaps or touches [a, b], then stores one merged interval. With
  // [10, 20] and [22, 30] present, add(21, 21) steps back to the first since 20 + 1 >= 21, grows
  // to [10, 21], then takes the second since 22 <= 21 + 1, and stores [10, 30].
  void add(u32 a, u32 b) {
    auto it = m.upper_bound(a);
    if (it != m.begin() && u64(std::prev(it)->second) + 1 >= a) --it;
    // Tests against b as it grows. The sums are widened to u64 because adding 1 to the largest u32
    // would wrap to 0.
    while (it != m.end() && u64(it->first) <= u64(b) + 1) {
      a = std::min(a, it->first);
      b = std::max(b, it->second);
      it = m.erase(it);
    }
    m.emplace(a, b);
  }
  // Erases each interval that overlaps [a, b] and puts back what sticks out on either side:
  // removing 15 to 20 from [10, 30] leaves [10, 14] and [21, 30]. Only overlap matters here, so
  // the step back has no + 1.
  void remove(u32 a, u32 b) {
    auto it = m.upper_bound(a);
    if (it != m.begin() && std::prev(it)->second >= a) --it;
    while (it != m.end() && it->first <= b) {
      // Both ends are saved first because erase destroys the node.
      u32 f = it->first, l = it->second;
      it = m.erase(it);
      // Neither bound can wrap: f < a means a is above 0, and l > b means b is below the maximum.
      // The pieces are inserted before it, so the loop doesn't visit them.
      if (f < a) m.emplace(f, a - 1);
      if (l > b) m.emplace(b + 1, l);
    }
  }
  // One lookup is enough because stored intervals never touch: a fully covered range must lie
  // inside the last interval starting at or before a. With [10, 30] stored, 25 to 30 is contained
  // and 25 to 31 is not.
  bool contains(u32 a, u32 b) const {
    auto it = m.upper_bound(a);
    if (it == m.begin()) return false;
    --it;
    return it->second >= b;
  }
};

void BM_RangeListAdd(benchmark::State& state) {
  auto rs = random_ranges(5);
  for (auto _ : state) {
    hx_range_list* l = hx_range_list_create(0);
    for (const Range& r : rs) hx_range_list_add(l, r.first, r.last);
    state.PauseTiming();
    hx_range_list_destroy(l);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_IntervalMapAdd(benchmark::State& state) {
  auto rs = random_ranges(5);
  for (auto _ : state) {
    auto* m = new IntervalMap;
    for (const Range& r : rs) m->add(r.first, r.last);
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_RangeListContains(benchmark::State& state) {
  auto rs = random_ranges(5);
  auto probes = random_ranges(6);
  hx_range_list* l = hx_range_list_create(0);
  for (const Range& r : rs) hx_range_list_add(l, r.first, r.last);
  for (auto _ : state)
    for (const Range& p : probes)
      benchmark::DoNotOptimize(hx_range_list_contains(l, p.first, p.last));
  state.SetItemsProcessed(state.iterations() * N);
  hx_range_list_destroy(l);
}

void BM_IntervalMapContains(benchmark::State& state) {
  auto rs = random_ranges(5);
  auto probes = random_ranges(6);
  IntervalMap m;
  for (const Range& r : rs) m.add(r.first, r.last);
  for (auto _ : state)
    for (const Range& p : probes) benchmark::DoNotOptimize(m.contains(p.first, p.last));
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_RangeListRemove(benchmark::State& state) {
  auto rs = random_ranges(5);
  // The cuts are drawn independently of the stored ranges, so they may miss, trim, split or erase
  // intervals.
  auto cuts = random_ranges(7);
  for (auto _ : state) {
    state.PauseTiming();
    hx_range_list* l = hx_range_list_create(0);
    for (const Range& r : rs) hx_range_list_add(l, r.first, r.last);
    state.ResumeTiming();
    for (const Range& c : cuts) hx_range_list_remove(l, c.first, c.last);
    state.PauseTiming();
    hx_range_list_destroy(l);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_IntervalMapRemove(benchmark::State& state) {
  auto rs = random_ranges(5);
  auto cuts = random_ranges(7);
  for (auto _ : state) {
    state.PauseTiming();
    auto* m = new IntervalMap;
    for (const Range& r : rs) m->add(r.first, r.last);
    state.ResumeTiming();
    for (const Range& c : cuts) m->remove(c.first, c.last);
    state.PauseTiming();
    // Intervals that the cuts missed are still stored, so freeing them is kept off the clock.
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * N);
}

// ------------------------------------------------------------ merge sort

struct Record {
  u64 key;
  u64 payload;
};

// Ignores the payload, so records with the same key compare equal.
int compare_records(const void* a, const void* b) {
  u64 x = static_cast<const Record*>(a)->key, y = static_cast<const Record*>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

std::vector<Record> random_records() {
  std::mt19937_64 rng(9);
  std::vector<Record> rs(N);
  // Keys fall in 0 to 249999, about four records each. The payload is the input position, which
  // tells records with equal keys apart.
  for (u64 i = 0; i < N; ++i) rs[i] = {rng() % (N / 4), i};  // many equal keys
  return rs;
}

void BM_MergeSort(benchmark::State& state) {
  const auto input = random_records();
  std::vector<Record> work;
  for (auto _ : state) {
    state.PauseTiming();
    // The sort works in place, so each pass starts from a new copy of the unsorted input;
    // otherwise later passes would measure sorted data. From the second pass on, the copy reuses
    // the vector's storage.
    work = input;
    state.ResumeTiming();
    hx_merge_sort(work.data(), N, sizeof(Record), compare_records);
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_StdStableSort(benchmark::State& state) {
  const auto input = random_records();
  std::vector<Record> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = input;
    state.ResumeTiming();
    std::stable_sort(work.begin(), work.end(),
                     [](const Record& a, const Record& b) { return a.key < b.key; });
  }
  state.SetItemsProcessed(state.iterations() * N);
}

}  // namespace

// Fixes three passes instead of letting the library choose a count. One pass already covers a
// million operations, and the remove benchmarks also rebuild their container off the clock each
// time, which a time-based count would repeat at length.
#define TREE_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(3)
TREE_BENCH(BM_RbtreeInsert);
TREE_BENCH(BM_StdMapInsert);
TREE_BENCH(BM_RbtreeFind);
TREE_BENCH(BM_StdMapFind);
TREE_BENCH(BM_RbtreeRemove);
TREE_BENCH(BM_StdMapRemove);
TREE_BENCH(BM_RangeListAdd);
TREE_BENCH(BM_IntervalMapAdd);
TREE_BENCH(BM_RangeListContains);
TREE_BENCH(BM_IntervalMapContains);
TREE_BENCH(BM_RangeListRemove);
TREE_BENCH(BM_IntervalMapRemove);
TREE_BENCH(BM_MergeSort);
TREE_BENCH(BM_StdStableSort);
