#include "zarnel/cluster/zn_blocklet_map.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex_array.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_range_lock.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_wrap.h"

namespace {

// Allocation failures of the map carry this site code.
constexpr const char* kSite = "DB64CA84";
constexpr u32 kCountersMag1 = 0x0C012EA2;
constexpr u32 kCountersMag2 = 0xF893D4DB;
constexpr u64 kCacheLine = 64;

// Two slots in three 64-bit words: the clusters share the middle word.
struct SlotPair {
  u64 key0;
  u32 cluster0;
  u32 cluster1;
  u64 key1;
};
static_assert(sizeof(SlotPair) == 24, "two slots take three words");

struct alignas(kCacheLine) Counter {
  std::atomic<u64> value;
};

// One counter per hardware thread, each on a cache line of its own, so that
// additions on different processors never share a line. A removal may count
// on another processor than its insertion: counters wrap and only their sum
// means anything.
class EntryCounters {
 public:
  EntryCounters() : mag1_(kCountersMag1), count_(0), counters_(nullptr), mag2_(kCountersMag2) {
    const unsigned threads = std::thread::hardware_concurrency();
    count_ = threads > 0 ? threads : 1;
    void* block = nullptr;
    const u64 es = zn_wrap_aligned_alloc(kSite, count_ * sizeof(Counter), kCacheLine, &block);
    if (es != 0) throw hx::ErrorStack(es);
    counters_ = static_cast<Counter*>(block);
    for (u64 i = 0; i < count_; i++) new (&counters_[i]) Counter{{0}};
  }
  ~EntryCounters() {
    mb_aligned_free(counters_);
    mag1_ = ~kCountersMag1;
    mag2_ = ~kCountersMag2;
  }
  EntryCounters(const EntryCounters&) = delete;
  EntryCounters& operator=(const EntryCounters&) = delete;

  void add(u64 delta) {
    counters_[ms_get_current_cpu() % count_].value.fetch_add(delta, std::memory_order_relaxed);
  }
  u64 sum() const {
    u64 total = 0;
    for (u64 i = 0; i < count_; i++) total += counters_[i].value.load(std::memory_order_relaxed);
    return total;
  }
  void check() const {
    HX_ASSERT(mag1_ == kCountersMag1, "Blocklet map counters MAG1.");
    HX_ASSERT(mag2_ == kCountersMag2, "Blocklet map counters MAG2.");
  }

 private:
  u32 mag1_;
  u64 count_;          // counters (at least 1)
  Counter* counters_;  // count_ lines (mb_aligned)
  u32 mag2_;
};

// 1 + the index of the highest set bit of (ceil(slots / mutexes) - 1), the
// highest bit of 0 counting as -1: every mutex covers 2^shift slots and the
// last slot's mutex is the last in the array or below it.
u32 shift_for(u64 slots, u64 mutexes) {
  const u64 per_mutex = (slots + mutexes - 1) / mutexes;
  if (per_mutex <= 1) return 0;
  return 64 - static_cast<u32>(__builtin_clzll(per_mutex - 1));
}

// Cluster number 0 marks an empty slot; one report names both.
void check_cluster_stored(u32 cluster, const char* message) {
  if (cluster == 0) HX_FAIL("Invalid cluster number. %s", message);
}

}  // namespace

// The map proper: a class whose construction raises hx::ErrorStack; the
// plain functions below catch at the boundary.
struct zn_blocklet_map {
  zn_blocklet_map(u64 expected_entries, u64 mutex_count);
  ~zn_blocklet_map();
  zn_blocklet_map(const zn_blocklet_map&) = delete;
  zn_blocklet_map& operator=(const zn_blocklet_map&) = delete;

  u64 home(u64 key) const { return key % slot_count; }
  u64 next(u64 slot) const { return slot + 1 == slot_count ? 0 : slot + 1; }
  u64 key_at(u64 slot) const {
    const SlotPair& p = pairs[slot >> 1];
    return (slot & 1) == 0 ? p.key0 : p.key1;
  }
  u32 cluster_at(u64 slot) const {
    const SlotPair& p = pairs[slot >> 1];
    return (slot & 1) == 0 ? p.cluster0 : p.cluster1;
  }
  void store(u64 slot, u64 key, u32 cluster) {
    SlotPair& p = pairs[slot >> 1];
    if ((slot & 1) == 0) {
      p.key0 = key;
      p.cluster0 = cluster;
    } else {
      p.key1 = key;
      p.cluster1 = cluster;
    }
  }
  void lock_run(hx::RangeLock& range, u64 key);
  bool insert(u64 key, u32 cluster, u64* same_key_count);
  u64 lookup(u64 key, array_t* clusters);
  bool remove(u64 key, u32 cluster);

  u32 mag1;                // ZN_KIND_BLOCKLET_MAP while alive
  u64 slot_count;          // ceil(expected / 0.75), at least expected + 1
  hx::MutexArray mutexes;  // "mutex array mutex", innermost
  EntryCounters counters;  // per processor
  array_t* slots;          // (slot_count + 1) / 2 SlotPairs
  SlotPair* pairs;         // the array's data
  bool slots_owned;        // the map frees `slots`
  u32 shift;               // slot >> shift = its mutex
  u32 mag2;                // ZN_BLOCKLET_MAP_MAG2 once constructed
};

zn_blocklet_map::zn_blocklet_map(u64 expected_entries, u64 mutex_count)
    : mag1(ZN_KIND_BLOCKLET_MAP),
      slot_count(zn_blocklet_map_slot_count_for(expected_entries)),
      mutexes(mutex_count, HX_MUTEX_NO_LEVEL, "mutex array mutex"),
      counters(),
      slots(nullptr),
      pairs(nullptr),
      slots_owned(false),
      shift(shift_for(slot_count, mutex_count)),
      mag2(~ZN_BLOCKLET_MAP_MAG2) {
  const u64 es = zn_wrap_array_create(kSite, sizeof(SlotPair), (slot_count + 1) / 2, &slots);
  if (es != 0) throw hx::ErrorStack(es);
  slots_owned = true;
  pairs = static_cast<SlotPair*>(array_get_data(slots));
  mag2 = ZN_BLOCKLET_MAP_MAG2;
}

zn_blocklet_map::~zn_blocklet_map() {
  mag1 = ~ZN_KIND_BLOCKLET_MAP;
  mag2 = ~ZN_BLOCKLET_MAP_MAG2;
  if (slots_owned) array_destroy(slots);
  slots = nullptr;
  pairs = nullptr;
}

namespace {

void check_map(const zn_blocklet_map* map) {
  HX_GUARD_CHECK(map, ZN_KIND_BLOCKLET_MAP, ZN_BLOCKLET_MAP_MAG2, "Blocklet map is NULL.",
                 "Blocklet map MAG1.", "Blocklet map MAG2.");
}

}  // namespace

// Holds the mutexes of every slot the key's probe run covers, up to and
// including its first empty slot (or all of them in a full map). A run
// that passes the last slot lets everything go and starts again at mutex
// 0, then takes the top ones: a thread never waits for a lower mutex while
// it holds a higher one. What changed in the top slots while they were let
// go can only shorten the run, so the held set still covers it.
void zn_blocklet_map::lock_run(hx::RangeLock& range, u64 key) {
  const u64 h = home(key);
  range.acquire(h);
  bool wrapped = false;
  u64 j = h;
  while (cluster_at(j) != 0) {
    const u64 n = next(j);
    if (n == h) break;
    if (n == 0) {
      range.release();
      range.acquire(0);
      wrapped = true;
    } else {
      range.extend(n, n);
    }
    j = n;
  }
  if (wrapped) range.wrap(h);
}

bool zn_blocklet_map::insert(u64 key, u32 cluster, u64* same_key_count) {
  hx::RangeLock range(&mutexes, slot_count, shift);
  lock_run(range, key);
  u64 same = 0;
  u64 j = home(key);
  for (u64 visited = 0; visited < slot_count; visited++, j = next(j)) {
    const u32 c = cluster_at(j);
    if (c == 0) {
      store(j, key, cluster);
      counters.add(1);
      *same_key_count = same;
      return true;
    }
    if (key_at(j) != key) continue;
    same++;
    if (c == cluster) {
      *same_key_count = same;
      return true;
    }
  }
  *same_key_count = same;
  return false;
}

u64 zn_blocklet_map::lookup(u64 key, array_t* clusters) {
  hx::RangeLock range(&mutexes, slot_count, shift);
  lock_run(range, key);
  u64 found = 0;
  u64 j = home(key);
  for (u64 visited = 0; visited < slot_count; visited++, j = next(j)) {
    const u32 c = cluster_at(j);
    if (c == 0) break;
    if (key_at(j) != key) continue;
    array_append(clusters, &c);
    found++;
  }
  return found;
}

// Backward shift: each later entry of the run that may live closer to its
// home moves into the hole, so that no probe ever stops early at a slot
// emptied here.
bool zn_blocklet_map::remove(u64 key, u32 cluster) {
  hx::RangeLock range(&mutexes, slot_count, shift);
  lock_run(range, key);
  u64 j = home(key);
  u64 visited = 0;
  for (; visited < slot_count; visited++, j = next(j)) {
    const u32 c = cluster_at(j);
    if (c == 0) return false;
    if (c == cluster && key_at(j) == key) break;
  }
  if (visited == slot_count) return false;
  u64 hole = j;
  store(hole, 0, 0);
  j = next(hole);
  for (u64 moved_over = 1; moved_over < slot_count; moved_over++, j = next(j)) {
    const u32 c = cluster_at(j);
    if (c == 0) break;
    const u64 k = key_at(j);
    if (!misc_in_wrapped_range(home(k), next(hole), j)) {
      store(hole, k, c);
      store(j, 0, 0);
      hole = j;
    }
  }
  counters.add(static_cast<u64>(-1));
  return true;
}

u64 zn_blocklet_map_slot_count_for(u64 expected_entries) {
  const u64 slots = static_cast<u64>(std::ceil(static_cast<double>(expected_entries) / 0.75));
  return slots == expected_entries ? slots + 1 : slots;
}

u64 zn_blocklet_map_create_with_mutexes(u64 expected_entries, u64 mutex_count, log_object*,
                                        zn_blocklet_map** out) {
  HX_ASSERT(out != nullptr, "Out pointer is NULL.");
  *out = nullptr;
  void* block = nullptr;
  u64 es = zn_wrap_allocate(kSite, sizeof(zn_blocklet_map), &block);
  if (es != 0) return es;
  try {
    *out = new (block) zn_blocklet_map(expected_entries, mutex_count);
  } catch (hx::ErrorStack& e) {
    mb_free(block);
    es = e.take();
    es_add(es, "Error creating blocklet map.");
    return es;
  }
  return 0;
}

u64 zn_blocklet_map_create(u64 expected_entries, log_object* log, zn_blocklet_map** out) {
  return zn_blocklet_map_create_with_mutexes(expected_entries, ZN_BLOCKLET_MAP_MUTEX_COUNT, log,
                                             out);
}

void zn_blocklet_map_check(const zn_blocklet_map* map) {
  check_map(map);
  map->mutexes.check();
  map->counters.check();
}

u64 zn_blocklet_map_insert(zn_blocklet_map* map, u64 key, u32 cluster) {
  check_map(map);
  check_cluster_stored(cluster, "Must not put the \"empty slot\" value.");
  u64 same = 0;
  if (!map->insert(key, cluster, &same)) HX_FAIL("Blocklet map hash table is full.");
  return same;
}

bool zn_blocklet_map_try_insert(zn_blocklet_map* map, u64 key, u32 cluster, u64* same_key_count) {
  check_map(map);
  check_cluster_stored(cluster, "Must not put the \"empty slot\" value.");
  u64 same = 0;
  const bool stored = map->insert(key, cluster, &same);
  if (same_key_count != nullptr) *same_key_count = same;
  return stored;
}

u64 zn_blocklet_map_lookup(zn_blocklet_map* map, u64 key, array_t* clusters) {
  check_map(map);
  HX_ASSERT(clusters != nullptr, "Array is NULL.");
  HX_ASSERT(array_get_element_size(clusters) == sizeof(u32), "Element size mismatch.");
  return map->lookup(key, clusters);
}

bool zn_blocklet_map_remove(zn_blocklet_map* map, u64 key, u32 cluster) {
  check_map(map);
  check_cluster_stored(cluster, "Cannot remove the \"empty slot\" value.");
  return map->remove(key, cluster);
}

u64 zn_blocklet_map_get_count(const zn_blocklet_map* map) {
  check_map(map);
  return map->counters.sum();
}

void zn_blocklet_map_for_each(zn_blocklet_map* map, void* context,
                              void (*begin)(void* context, u64 count),
                              bool (*entry)(void* context, u64 key, u32 cluster)) {
  check_map(map);
  hx::RangeLock range(&map->mutexes, map->slot_count, map->shift);
  range.acquire_all();
  if (begin != nullptr) begin(context, map->counters.sum());
  for (u64 slot = 0; slot < map->slot_count; slot++) {
    HX_ASSERT(slot <= map->slot_count, "Iterator must not be further than one past end.");
    const u32 c = map->cluster_at(slot);
    if (c != 0 && !entry(context, map->key_at(slot), c)) break;
  }
}

u64 zn_blocklet_map_get_memory(const zn_blocklet_map* map) {
  check_map(map);
  return array_get_memory_size(map->slots) + sizeof(zn_blocklet_map);
}

// The figure of a built array, measured on an array of one element: its
// memory is the element bytes plus a fixed header, so a prediction for
// millions of entries needs no allocation of their size.
u64 zn_blocklet_map_predict_memory(u64 entries) {
  const u64 pairs = (zn_blocklet_map_slot_count_for(entries) + 1) / 2;
  array_t* one = array_create_with_length(sizeof(SlotPair), 1);
  const u64 header = array_get_memory_size(one) - sizeof(SlotPair);
  array_destroy(one);
  return header + pairs * sizeof(SlotPair) + sizeof(zn_blocklet_map);
}

void zn_blocklet_map_destroy(zn_blocklet_map* map) {
  if (map == nullptr) return;
  zn_blocklet_map_check(map);
  map->~zn_blocklet_map();
  mb_free(map);
}

u64 zn_blocklet_map_get_slot_count(const zn_blocklet_map* map) {
  check_map(map);
  return map->slot_count;
}
