/*
 * Holds the pending index changes of one cycle in a single slot array that fills from both ends,
 * where the counts alone tell which slots are live. init sizes and allocates the array and
 * finalise frees it. In between, add and remove need a cache that is not full, and reset zeroes
 * the counts without touching the slots. find and remove walk the same span, so an entry folded
 * before the last reset can still be found, and can still be cleared.
 */
#include "zarnel/index/zn_index_write_cache.h"

#include <algorithm>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_random.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/settings/zn_settings.h"

namespace {

u64 entries_of(const zn_settings* settings) {
  return static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_IndexCycleWriteCacheSize_)) /
         ZN_BUCKET_SLOT_SIZE;
}

// Slot i, bounds checked: every slot access of this module goes here.
zn_cycle_entry& slot(const zn_index_write_cache* cache, u32 i) {
  HX_ASSERT(i < cache->capacity, "Entry number too high.");
  return cache->slots[i];
}

// The first bound keeps removal slots from being found as additions. With capacity 60, 59 previous
// additions, no new ones and 3 removals, the span is min(57, 59) = 57.
u32 searched_span(const zn_index_write_cache* cache) {
  return std::min<u32>(cache->capacity - cache->removals,
                       std::max(cache->additions, cache->previous_additions));
}

void check_entry(u32 cluster, const zn_index_write_cache* cache) {
  HX_ASSERT(cluster != 0, "Can't add ZN_CLUSTER_NONE.");
  HX_ASSERT(!zn_index_write_cache_is_full(cache), "Cache is already full.");
}

}  // namespace

u32 zn_index_write_cache_get_max_capacity(const zn_settings* settings) {
  // Multiplying before dividing keeps this at or above twice the base: 85 entries give 340 / 3 =
  // 113, while their base of 56 allows at most 112.
  return static_cast<u32>(entries_of(settings) * 4 / 3);
}

u32 zn_index_write_cache_get_capacity(const zn_settings* settings, u64 cycle) {
  const u64 base = entries_of(settings) * 2 / 3;
  hx_random generator;
  hx_random_init(&generator, cycle + 1);
  const u64 r = hx_random_range(&generator, base + 1);
  hx_random_finalise(&generator);
  // r starts at 1, so base 56 gives 56 for r = 1 and 112 for r = 57.
  const u64 capacity = base + r - 1;
  // The counts are u16: a capacity past them could not be counted.
  HX_ASSERT(capacity <= zn_index_write_cache_get_max_capacity(settings) && capacity <= 0xFFFF,
            "Out of sync.");
  return static_cast<u32>(capacity);
}

void zn_index_write_cache_init(zn_index_write_cache* cache, const zn_settings* settings,
                               u64 cycle) {
  cache->mag1 = ZN_KIND_INDEX_WRITE_CACHE;
  cache->capacity = static_cast<u16>(zn_index_write_cache_get_capacity(settings, cycle));
  cache->additions = 0;
  cache->removals = 0;
  cache->previous_additions = 0;
  // The searches need no cleared slots: with the counts at 0 they cover nothing, and they widen
  // only over slots already written.
  cache->slots =
      static_cast<zn_cycle_entry*>(mb_allocate(u64{cache->capacity} * sizeof(zn_cycle_entry)));
  cache->mag2 = ZN_INDEX_WRITE_CACHE_MAG2;
}

void zn_index_write_cache_finalise(zn_index_write_cache* cache) {
  zn_index_write_cache_check(cache);
  // With the marks inverted, a later check of this record asserts, so a second finalise stops
  // before it frees.
  cache->mag1 = ~ZN_KIND_INDEX_WRITE_CACHE;
  cache->mag2 = ~ZN_INDEX_WRITE_CACHE_MAG2;
  mb_free(cache->slots);
  cache->slots = nullptr;
}

void zn_index_write_cache_check(const zn_index_write_cache* cache) {
  HX_ASSERT(cache != nullptr, "Index write cache is NULL.");
  HX_ASSERT(cache->mag1 == ZN_KIND_INDEX_WRITE_CACHE, "Index write cache mag1.");
  HX_ASSERT(u32{cache->additions} + cache->removals <= cache->capacity,
            "Index write Cache is overfull.");
  HX_ASSERT(cache->mag2 == ZN_INDEX_WRITE_CACHE_MAG2, "Index write cache mag2.");
}

void zn_index_write_cache_add(zn_index_write_cache* cache, u32 cluster, u64 key) {
  zn_index_write_cache_check(cache);
  check_entry(cluster, cache);
  // This slot may hold an entry folded before the reset, which can no longer be found there once
  // overwritten.
  slot(cache, cache->additions) = {key, cluster};
  cache->additions++;
}

void zn_index_write_cache_remove(zn_index_write_cache* cache, u32 cluster, u64 key) {
  zn_index_write_cache_check(cache);
  check_entry(cluster, cache);
  const u32 span = searched_span(cache);
  for (u32 i = 0; i < span; ++i) {
    zn_cycle_entry& e = slot(cache, i);
    if (e.key != key || e.cluster != cluster) continue;
    if (i < cache->additions) {
      // Keep the live additions packed: the last one fills the hole.
      const u32 last = cache->additions - 1u;
      if (i != last) e = slot(cache, last);
      // The slot can still lie in the span through previous_additions, and the moved entry would
      // then be found twice.
      slot(cache, last) = {0, 0};
      cache->additions--;
    } else {
      e = {0, 0};  // an entry folded before the reset: no longer to be found
    }
    break;
  }
  // Tested after the search, so an addition made since the first removal of the pair is still
  // cancelled, while the removal takes only one slot.
  if (zn_index_write_cache_is_removed(cache, cluster, key)) return;
  cache->removals++;
  // The count is raised first, which gives the slot just below the older removals: capacity 56 and
  // a first removal give slot 55.
  slot(cache, cache->capacity - cache->removals) = {key, cluster};
}

u64 zn_index_write_cache_find(zn_index_write_cache* cache, log_object* log, u64 key, void* argument,
                              zn_index_match_fn match, void* context, zn_statistics* statistics,
                              u32* state, u32* cluster) {
  zn_index_write_cache_check(cache);
  *state = ZN_WRITE_CACHE_ABSENT;
  const u32 span = searched_span(cache);
  for (u32 i = 0; i < span; ++i) {
    const zn_cycle_entry e = slot(cache, i);
    // Cleared slots hold key 0 and cluster 0; without the cluster test a lookup of key 0 would
    // offer them to the match function.
    if (e.key != key || e.cluster == 0) continue;
    bool matched = false;
    // On an error the state stays ABSENT and the cluster is not written, so the return value has
    // to be tested first.
    if (const u64 es = match(context, log, argument, e.cluster, &matched)) return es;
    if (!matched) continue;
    *state = ZN_WRITE_CACHE_FOUND;
    *cluster = e.cluster;
    if (statistics != nullptr) zn_statistics_add(statistics, log, ZN_STAT_WRITE_CACHE_HITS, 1);
    return 0;
  }
  // Reached only when no addition matched, so a matching addition wins over a removal. The key
  // alone decides here, whichever cluster was removed.
  for (u32 i = cache->capacity - cache->removals; i < cache->capacity; ++i) {
    const zn_cycle_entry e = slot(cache, i);
    if (e.key != key) continue;
    HX_ASSERT(e.cluster != 0, "Entry in cache is empty.");
    *state = ZN_WRITE_CACHE_REMOVED;
    *cluster = 0;
    if (statistics != nullptr) zn_statistics_add(statistics, log, ZN_STAT_WRITE_CACHE_HITS, 1);
    return 0;
  }
  return 0;
}

bool zn_index_write_cache_is_removed(const zn_index_write_cache* cache, u32 cluster, u64 key) {
  zn_index_write_cache_check(cache);
  for (u32 i = cache->capacity - cache->removals; i < cache->capacity; ++i) {
    const zn_cycle_entry e = slot(cache, i);
    if (e.key == key && e.cluster == cluster) return true;
  }
  return false;
}

const zn_cycle_entry* zn_index_write_cache_get_added(const zn_index_write_cache* cache) {
  zn_index_write_cache_check(cache);
  return cache->additions == 0 ? nullptr : &slot(cache, 0);
}

const zn_cycle_entry* zn_index_write_cache_get_removed(const zn_index_write_cache* cache) {
  zn_index_write_cache_check(cache);
  return cache->removals == 0 ? nullptr : &slot(cache, cache->capacity - cache->removals);
}

u32 zn_index_write_cache_get_added_count(const zn_index_write_cache* cache) {
  zn_index_write_cache_check(cache);
  return cache->additions;
}

u32 zn_index_write_cache_get_removed_count(const zn_index_write_cache* cache) {
  zn_index_write_cache_check(cache);
  return cache->removals;
}

u32 zn_index_write_cache_get_count(const zn_index_write_cache* cache) {
  zn_index_write_cache_check(cache);
  return u32{cache->additions} + cache->removals;
}

bool zn_index_write_cache_has_room(const zn_index_write_cache* cache, u32 n) {
  zn_index_write_cache_check(cache);
  // Summed in 64 bits, so a large n cannot wrap. One slot stays free: with capacity 56 and 50
  // entries there is room for 5 more, not 6.
  return u64{n} + cache->additions + cache->removals < cache->capacity;
}

bool zn_index_write_cache_is_full(const zn_index_write_cache* cache) {
  zn_index_write_cache_check(cache);
  return u32{cache->additions} + cache->removals + 1u >= cache->capacity;
}

void zn_index_write_cache_reset(zn_index_write_cache* cache) {
  zn_index_write_cache_check(cache);
  // Must come before additions is zeroed. Only the latest batch is remembered: a second reset with
  // no additions in between leaves nothing to search.
  cache->previous_additions = cache->additions;
  cache->additions = 0;
  cache->removals = 0;
}

u64 zn_index_write_cache_get_memory_size(const zn_index_write_cache* cache) {
  zn_index_write_cache_check(cache);
  return ZN_BUCKET_SLOT_SIZE * cache->capacity + 32;
}
