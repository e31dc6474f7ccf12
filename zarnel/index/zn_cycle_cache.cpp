/*
 * Serves one index cycle under a cache mode, sending each operation to the disk, hybrid, memory or
 * compact code that the mode selects. Entry operations, lookups and check-out load the mode's data
 * on first use, while flush and unload leave an unloaded cache alone. The entry count kept here
 * follows what the mode's code reports. Between check-out and check-in the caller holds the cycle,
 * and load, unload, flush, destruction and a change of mode assert.
 */
#include "zarnel/index/zn_cycle_cache.h"

#include "halvex/containers/hx_metrics.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/index/zn_compact_cycle.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_hybrid_cycle.h"
#include "zarnel/index/zn_memory_cycle.h"

namespace {

constexpr u32 kCycleCacheMag2 = 0xC213DB4D;
constexpr const char* kLoadMetric = "cycle cache load";

}  // namespace

// Object kind "cycle cache".
struct zn_cycle_cache {
  u32 mag1;                   // ZN_KIND_CYCLE_CACHE
  u32 number;                 // the cycle
  u8 checked_out;             // a caller holds the cycle (check out .. check in)
  u64 entry_count;            // entries, as the mode counts them
  u64 split_threshold;        // the cycle's entry limit, from the index tree
  // Selects which of the three pointers below is in use, so it may change only while nothing is
  // loaded.
  u32 mode;                   // ZN_CACHE_MODE_*
  // Disk and Extended set this too, though they use none of the pointers; for them it records only
  // that zn_disk_cycle_load has succeeded.
  u8 loaded;                  // the mode's data is built
  zn_hybrid_cycle* hybrid;    // Hybrid, loaded
  u8* memory;                 // Memory, loaded: the cycle
  zn_compact_cycle* compact;  // Compact, loaded
  u32 mag2;                   // kCycleCacheMag2
};

namespace {

// Ends the switches in functions that must return a value; being noreturn, it spares them a return
// after the switch. HX_FAIL must not come back, as the point after it is declared unreachable.
[[noreturn]] void unknown_mode() {
  HX_FAIL("Unknown index cache mode.");
  __builtin_unreachable();
}

// Shared precondition of the calls that build, free or write out the mode's data. In Memory mode
// the checked-out cycle is the cache's own, so freeing it would leave the holder with a dangling
// pointer.
void require_not_checked_out(const zn_cycle_cache* cache) {
  HX_ASSERT(cache->checked_out == 0, "Cycle is checked out.");
}

// Every entry operation and lookup works on a loaded cache.
u64 ensure_loaded(zn_cycle_cache* cache, const zn_cycle_env* env) {
  // A loaded cache returns before zn_cycle_cache_load and its checked-out test. The loader gets
  // NULL because entry operations have no cycle to hand over.
  return cache->loaded != 0 ? 0 : zn_cycle_cache_load(cache, env, nullptr);
}

// Stops at 0, because the count is unsigned and one less than 0 would wrap to 2^64 - 1.
void take_one(zn_cycle_cache* cache) {
  if (cache->entry_count > 0) cache->entry_count -= 1;
}

}  // namespace

// Only records the caller's figures; the cycle is read by the first call that needs it. The entry
// count given here stands until a load or an operation updates it, and the mode is not tested
// until a switch meets it.
zn_cycle_cache* zn_cycle_cache_create(u32 mode, u32 number, u64 entry_count, u64 split_threshold) {
  auto* cache = static_cast<zn_cycle_cache*>(mb_allocate(sizeof(zn_cycle_cache)));
  cache->mag1 = ZN_KIND_CYCLE_CACHE;
  cache->number = number;
  cache->checked_out = 0;
  cache->entry_count = entry_count;
  cache->split_threshold = split_threshold;
  cache->mode = mode;
  cache->loaded = 0;
  cache->hybrid = nullptr;
  cache->memory = nullptr;
  cache->compact = nullptr;
  cache->mag2 = kCycleCacheMag2;
  return cache;
}

void zn_cycle_cache_check(const zn_cycle_cache* cache) {
  HX_GUARD_CHECK(cache, ZN_KIND_CYCLE_CACHE, kCycleCacheMag2, "Cycle cache is NULL.",
                 "Cycle cache mag1.", "Cycle cache mag2.");
}

// Asking for the current mode does nothing, even while the cycle is checked out. A real change
// leaves the cache unloaded, and the next operation loads it in the new form.
void zn_cycle_cache_set_mode(zn_cycle_cache* cache, u32 mode) {
  zn_cycle_cache_check(cache);
  if (cache->mode == mode) return;
  require_not_checked_out(cache);
  // Unload picks the pointer to free by the mode field, so it has to run while that still names
  // the old mode; otherwise the old data would leak.
  zn_cycle_cache_unload(cache);
  cache->mode = mode;
}

// Builds the mode's data once; on a loaded cache it returns 0 and ignores `cycle`. A failed load
// leaves the cache unloaded, so the next operation tries again.
u64 zn_cycle_cache_load(zn_cycle_cache* cache, const zn_cycle_env* env, u8* cycle) {
  zn_cycle_cache_check(cache);
  require_not_checked_out(cache);
  if (cache->loaded != 0) return 0;
  u64 es = 0;
  // Loaders report into this local copy, so an error leaves cache->entry_count as it was.
  u64 entries = cache->entry_count;
  {
    // The inner block ends the timer's life with the load itself.
    const hx::metrics::Timed timed(kLoadMetric);
    switch (cache->mode) {
      case ZN_CACHE_MODE_DISK:
      case ZN_CACHE_MODE_EXTENDED:
        es = zn_disk_cycle_load(env, cache->number, cycle, &entries);
        break;
      case ZN_CACHE_MODE_HYBRID:
        es = zn_hybrid_cycle_load(env, cache->number, cache->split_threshold, cycle, &cache->hybrid,
                                  &entries);
        break;
      case ZN_CACHE_MODE_MEMORY:
        es = zn_memory_cycle_load(env, cache->number, cycle, &cache->memory, &entries);
        break;
      case ZN_CACHE_MODE_COMPACT:
        es = zn_compact_cycle_load(env->log, env->settings, env->statistics, env->disk_cache,
                                   env->array, cache->number, cycle, &cache->compact);
        // The compact loader has no count argument, so the count is asked of the object once it
        // exists.
        if (es == 0) entries = zn_compact_cycle_get_entry_count(cache->compact);
        break;
      default:
        HX_FAIL("Unknown cache mode.");
        break;
    }
  }
  if (es != 0) return es;
  cache->entry_count = entries;
  // Set last, since this flag is what lets the other functions use the mode's pointer.
  cache->loaded = 1;
  return 0;
}

// Frees the mode's data but keeps the entry count. It gets no environment to write with and
// returns no error, so changes held only in memory need a flush before it.
void zn_cycle_cache_unload(zn_cycle_cache* cache) {
  zn_cycle_cache_check(cache);
  require_not_checked_out(cache);
  if (cache->loaded == 0) return;
  switch (cache->mode) {
    case ZN_CACHE_MODE_DISK:
    case ZN_CACHE_MODE_EXTENDED:
      break;
    case ZN_CACHE_MODE_HYBRID:
      zn_hybrid_cycle_destroy(cache->hybrid);
      cache->hybrid = nullptr;
      break;
    case ZN_CACHE_MODE_MEMORY:
      zn_cycle_destroy(cache->memory);
      cache->memory = nullptr;
      break;
    case ZN_CACHE_MODE_COMPACT:
      zn_compact_cycle_unload(cache->compact);
      cache->compact = nullptr;
      break;
    default:
      HX_FAIL("Unknown cache mode.");
      break;
  }
  cache->loaded = 0;
}

// Writes out what the mode holds. Disk and Extended hold nothing here, so they return 0 like an
// unloaded cache. `to_disk_cache` matters to Hybrid alone.
u64 zn_cycle_cache_flush(zn_cycle_cache* cache, const zn_cycle_env* env, bool to_disk_cache) {
  zn_cycle_cache_check(cache);
  require_not_checked_out(cache);
  if (cache->loaded == 0) return 0;
  switch (cache->mode) {
    case ZN_CACHE_MODE_DISK:
    case ZN_CACHE_MODE_EXTENDED:
      return 0;
    case ZN_CACHE_MODE_HYBRID: {
      bool kept = false;
      const u64 es = zn_hybrid_cycle_flush(cache->hybrid, env, cache->number, to_disk_cache, &kept,
                                           &cache->entry_count);
      // The changes now live in the disk cache: a write cache kept beside
      // them could be written back and its record replayed over later
      // changes at the next load.
      if (es == 0 && kept) zn_cycle_cache_unload(cache);
      return es;
    }
    case ZN_CACHE_MODE_MEMORY:
      // The whole cycle is written and stays loaded, so after a failed write a later flush still
      // has the data.
      return zn_cycle_write(env->statistics, env->log, env->array, cache->memory);
    case ZN_CACHE_MODE_COMPACT:
      return zn_compact_cycle_flush(cache->compact, env->log, env->settings, env->statistics,
                                    env->array);
    default:
      unknown_mode();
  }
}

// A flush that works through the caller's cycle buffer. An unloaded cache, like Disk and Extended
// mode, returns 0 with the buffer untouched, so 0 does not prove that the buffer was filled.
u64 zn_cycle_cache_flush_into(zn_cycle_cache* cache, const zn_cycle_env* env, u8* cycle) {
  zn_cycle_cache_check(cache);
  require_not_checked_out(cache);
  if (cache->loaded == 0) return 0;
  // The copies below take their size from the destination's header: a
  // buffer that never held a cycle (a fresh cycle buffer is zeros) would
  // take the header alone, and an empty cycle would be written over this one.
  if (cache->mode == ZN_CACHE_MODE_HYBRID || cache->mode == ZN_CACHE_MODE_MEMORY) {
    // With B = 15 set here the copy takes (15 + 1) x 512 = 8192 bytes; with B = 0 it would take
    // 512.
    zn_cycle_force_header(cycle, env->settings, cache->number);
  }
  switch (cache->mode) {
    case ZN_CACHE_MODE_DISK:
    case ZN_CACHE_MODE_EXTENDED:
      return 0;
    case ZN_CACHE_MODE_HYBRID: {
      u8* current = nullptr;
      // This goes straight to the hybrid code, so cache->checked_out stays 0. Once it succeeds,
      // the check-in below must follow, and the copy has to be taken before `current` is given
      // back.
      u64 es = zn_hybrid_cycle_check_out(cache->hybrid, env, cache->number, &current,
                                         &cache->entry_count);
      if (es != 0) return es;
      zn_cycle_copy(cycle, current);
      return zn_hybrid_cycle_check_in(cache->hybrid, env, current, &cache->entry_count);
    }
    case ZN_CACHE_MODE_MEMORY:
      zn_cycle_copy(cycle, cache->memory);
      return zn_cycle_write(env->statistics, env->log, env->array, cycle);
    case ZN_CACHE_MODE_COMPACT:
      return zn_compact_cycle_flush_into(cache->compact, env->log, env->settings, env->statistics,
                                         env->array, cycle);
    default:
      unknown_mode();
  }
}

// Hands out the whole cycle for editing. Memory mode lends its own cycle, and Disk and Extended
// give one that check-in destroys, so the caller must not free it. It has to go back through
// zn_cycle_cache_check_in even when unchanged, as nothing else clears the flag.
u64 zn_cycle_cache_check_out(zn_cycle_cache* cache, const zn_cycle_env* env, u8** out) {
  zn_cycle_cache_check(cache);
  HX_ASSERT(cache->checked_out == 0, "Cycle is already checked out.");
  *out = nullptr;
  u64 es = ensure_loaded(cache, env);
  if (es != 0) return es;
  switch (cache->mode) {
    case ZN_CACHE_MODE_DISK:
    case ZN_CACHE_MODE_EXTENDED:
      es = zn_disk_cycle_read(env, cache->number, out);
      break;
    case ZN_CACHE_MODE_HYBRID:
      es = zn_hybrid_cycle_check_out(cache->hybrid, env, cache->number, out, &cache->entry_count);
      break;
    case ZN_CACHE_MODE_MEMORY:
      *out = cache->memory;
      break;
    case ZN_CACHE_MODE_COMPACT:
      es = zn_compact_cycle_check_out(cache->compact, env->settings, out);
      break;
    default:
      unknown_mode();
  }
  // Set only on success, so a failed check-out needs no check-in and can be repeated.
  if (es == 0) cache->checked_out = 1;
  return es;
}

// Takes the edited cycle back, brings the entry count up to date and stores the cycle through the
// mode's code.
u64 zn_cycle_cache_check_in(zn_cycle_cache* cache, const zn_cycle_env* env, u8* cycle) {
  zn_cycle_cache_check(cache);
  HX_ASSERT(cache->checked_out != 0, "Cycle is not checked out.");
  // Cleared before the write, so an error from it still ends the check-out; checking in a second
  // time would assert.
  cache->checked_out = 0;
  // The number is read from the cycle's header, so the caller must leave that field alone while
  // editing.
  HX_ASSERT(zn_cycle_get_number(cycle) == cache->number,
            "The cycle cache is caching a different cycle!");
  switch (cache->mode) {
    case ZN_CACHE_MODE_DISK:
    case ZN_CACHE_MODE_EXTENDED: {
      // Counted first, because the cycle is gone after the destroy below.
      cache->entry_count = zn_cycle_count_entries(cycle);
      const u64 es = zn_cycle_write(env->statistics, env->log, env->array, cycle);
      // Freed whether or not the write succeeded; the caller's pointer is dead from here on.
      zn_cycle_destroy(cycle);
      return es;
    }
    case ZN_CACHE_MODE_HYBRID:
      return zn_hybrid_cycle_check_in(cache->hybrid, env, cycle, &cache->entry_count);
    case ZN_CACHE_MODE_MEMORY:
      // Edits were made in the cache's own cycle, so only the count and the stored form need
      // updating. Another pointer would be written out while the cache went on serving the old
      // bytes.
      HX_ASSERT(cycle == cache->memory, "Attempting to put wrong index cycle.");
      cache->entry_count = zn_cycle_count_entries(cycle);
      return zn_cycle_write(env->statistics, env->log, env->array, cycle);
    case ZN_CACHE_MODE_COMPACT: {
      const u64 es =
          zn_compact_cycle_check_in(cache->compact, env->log, env->statistics, env->array, cycle);
      // Read even when the check-in failed, so the count follows what the compact object now
      // holds.
      cache->entry_count = zn_compact_cycle_get_entry_count(cache->compact);
      return es;
    }
    default:
      unknown_mode();
  }
}

// Adds a pair with no lookup before it. Only Disk and Extended use `bucket`.
u64 zn_cycle_cache_add_entry(zn_cycle_cache* cache, const zn_cycle_env* env, u32 cluster, u64 key,
                             u8* bucket) {
  zn_cycle_cache_check(cache);
  HX_ASSERT(cluster != 0, "Cluster none.");
  u64 es = ensure_loaded(cache, env);
  if (es != 0) return es;
  switch (cache->mode) {
    case ZN_CACHE_MODE_DISK:
    case ZN_CACHE_MODE_EXTENDED: {
      bool grew = false;
      es = zn_disk_cycle_add(env, cache->number, cluster, key, bucket, &grew);
      // The count follows `grew` and not `es`, so growth is recorded even if the call also returns
      // an error.
      if (grew) cache->entry_count += 1;
      return es;
    }
    case ZN_CACHE_MODE_HYBRID:
      return zn_hybrid_cycle_add(cache->hybrid, env, cache->number, cluster, key,
                                 &cache->entry_count);
    case ZN_CACHE_MODE_MEMORY:
      // An add need not grow a cycle: zn_cycle_insert overwrites an old entry when all buckets are
      // full, so 15 buckets with 630 entries stay at 630. The count therefore follows the result.
      if (zn_memory_cycle_add(env, cache->memory, cluster, key)) cache->entry_count += 1;
      return 0;
    case ZN_CACHE_MODE_COMPACT:
      zn_compact_cycle_add(cache->compact, env->log, cluster, key);
      // A full compact cycle drops an old entry to make room: its count
      // is the truth.
      cache->entry_count = zn_compact_cycle_get_entry_count(cache->compact);
      return 0;
    default:
      unknown_mode();
  }
}

// Adds a pair with the help of the state a lookup of the same key left behind. Hybrid makes no use
// of that state and adds as zn_cycle_cache_add_entry does.
u64 zn_cycle_cache_add_after_lookup(zn_cycle_cache* cache, const zn_cycle_env* env, u64* state,
                                    u32 cluster, u64 key, u8* bucket) {
  zn_cycle_cache_check(cache);
  // The lookups store their key here, which ties the add to its lookup. The slot is zeroed before
  // the load, so even a failed add uses the lookup up, and reusing the state with a non-zero key
  // asserts.
  HX_ASSERT(state[ZN_LOOKUP_KEY] == key, "Context does not match blocklet.");
  HX_ASSERT(cluster != 0, "Cluster none.");
  // One add per lookup: a second one would go where the first one went.
  state[ZN_LOOKUP_KEY] = 0;
  u64 es = ensure_loaded(cache, env);
  if (es != 0) return es;
  switch (cache->mode) {
    case ZN_CACHE_MODE_DISK:
    case ZN_CACHE_MODE_EXTENDED: {
      bool grew = false;
      es = zn_disk_cycle_add_after_lookup(env, cache->number, state, cluster, key, bucket, &grew);
      if (grew) cache->entry_count += 1;
      return es;
    }
    case ZN_CACHE_MODE_HYBRID:
      return zn_hybrid_cycle_add(cache->hybrid, env, cache->number, cluster, key,
                                 &cache->entry_count);
    case ZN_CACHE_MODE_MEMORY:
      if (zn_memory_cycle_add_after_lookup(env, cache->memory, state, cluster, key)) {
        cache->entry_count += 1;
      }
      return 0;
    case ZN_CACHE_MODE_COMPACT:
      zn_compact_cycle_add_after_lookup(cache->compact, env->log, state, cluster, key);
      cache->entry_count = zn_compact_cycle_get_entry_count(cache->compact);
      return 0;
    default:
      unknown_mode();
  }
}

// Removes one pair. In Memory and Compact mode a missing pair still returns 0, so the caller
// cannot tell it from a removal. Hybrid is not given `warn`.
u64 zn_cycle_cache_remove_entry(zn_cycle_cache* cache, const zn_cycle_env* env, u32 cluster,
                                u64 key, u8* bucket, bool warn) {
  zn_cycle_cache_check(cache);
  HX_ASSERT(cluster != 0, "Cluster none.");
  u64 es = ensure_loaded(cache, env);
  if (es != 0) return es;
  switch (cache->mode) {
    case ZN_CACHE_MODE_DISK:
    case ZN_CACHE_MODE_EXTENDED: {
      bool removed = false;
      es = zn_disk_cycle_remove(env, cache->number, cluster, key, bucket, warn, &removed);
      if (removed) take_one(cache);
      return es;
    }
    case ZN_CACHE_MODE_HYBRID:
      return zn_hybrid_cycle_remove(cache->hybrid, env, cache->number, cluster, key,
                                    &cache->entry_count);
    case ZN_CACHE_MODE_MEMORY:
      // zn_cycle_remove returns false for a missing pair, and then the count must stay.
      if (zn_cycle_remove(cache->memory, env->log, cluster, key, warn)) take_one(cache);
      return 0;
    case ZN_CACHE_MODE_COMPACT:
      zn_compact_cycle_remove(cache->compact, env->log, cluster, key, warn);
      cache->entry_count = zn_compact_cycle_get_entry_count(cache->compact);
      return 0;
    default:
      unknown_mode();
  }
}

// Runs the full lookup in one call. The outputs start as "not found", so they are defined on an
// early error too, and the key goes into `state` for zn_cycle_cache_add_after_lookup.
u64 zn_cycle_cache_find(zn_cycle_cache* cache, const zn_cycle_env* env, zn_blob_budget* budget,
                        const u8* hash, u64 key, zn_index_match_fn match, void* context,
                        bool* found, u32* cluster, u64* state, u8* bucket) {
  zn_cycle_cache_check(cache);
  HX_ASSERT(match != nullptr, "Match function must not be NULL.");
  *found = false;
  *cluster = 0;
  state[ZN_LOOKUP_KEY] = key;
  u64 es = ensure_loaded(cache, env);
  if (es != 0) return es;
  switch (cache->mode) {
    case ZN_CACHE_MODE_DISK:
    case ZN_CACHE_MODE_EXTENDED:
      return zn_disk_cycle_find(env, budget, cache->number, hash, key, match, context, found,
                                cluster, state, bucket);
    case ZN_CACHE_MODE_HYBRID: {
      u32 result = ZN_CYCLE_UNKNOWN;
      es = zn_hybrid_cycle_find_cached(cache->hybrid, env, hash, key, match, context, &result,
                                       cluster, &cache->entry_count);
      // Absent is a final answer: `found` is still false and the disk search is skipped.
      if (es != 0 || result == ZN_CYCLE_ABSENT) return es;
      if (result == ZN_CYCLE_FOUND) {
        *found = true;
        return 0;
      }
      // Reached only when the cached data could not settle the key either way.
      return zn_hybrid_cycle_find_on_disk(cache->hybrid, env, budget, cache->number, hash, key,
                                          match, context, found, cluster, state, bucket,
                                          &cache->entry_count);
    }
    case ZN_CACHE_MODE_MEMORY:
      return zn_memory_cycle_find(env, cache->memory, hash, key, match, context, found, cluster,
                                  state);
    case ZN_CACHE_MODE_COMPACT:
      return zn_compact_cycle_find(cache->compact, env->log, env->settings, hash, key, match,
                                   context, found, cluster, state);
    default:
      unknown_mode();
  }
}

// First step of a split lookup. ZN_CYCLE_FOUND and ZN_CYCLE_ABSENT settle the key;
// ZN_CYCLE_UNKNOWN sends the caller on to zn_cycle_cache_find_on_disk.
u64 zn_cycle_cache_find_cached(zn_cycle_cache* cache, const zn_cycle_env* env, const u8* hash,
                               u64 key, zn_index_match_fn match, void* context, u32* result,
                               u32* cluster, u64* state, u8* bucket) {
  zn_cycle_cache_check(cache);
  HX_ASSERT(match != nullptr, "Match function must not be NULL.");
  *result = ZN_CYCLE_UNKNOWN;
  *cluster = 0;
  state[ZN_LOOKUP_KEY] = key;
  u64 es = ensure_loaded(cache, env);
  if (es != 0) return es;
  bool found = false;
  switch (cache->mode) {
    case ZN_CACHE_MODE_DISK:
      // The result stays unknown, which leaves the whole search to the disk step.
      return 0;
    case ZN_CACHE_MODE_EXTENDED:
      // Extended gets its complete answer in this step, without a blob budget, as the disk step
      // returns at once for this mode.
      es = zn_disk_cycle_find(env, nullptr, cache->number, hash, key, match, context, &found,
                              cluster, state, bucket);
      break;
    case ZN_CACHE_MODE_HYBRID:
      return zn_hybrid_cycle_find_cached(cache->hybrid, env, hash, key, match, context, result,
                                         cluster, &cache->entry_count);
    case ZN_CACHE_MODE_MEMORY:
      es = zn_memory_cycle_find(env, cache->memory, hash, key, match, context, &found, cluster,
                                state);
      break;
    case ZN_CACHE_MODE_COMPACT:
      es = zn_compact_cycle_find(cache->compact, env->log, env->settings, hash, key, match, context,
                                 &found, cluster, state);
      break;
    default:
      unknown_mode();
  }
  // The modes that arrive here have searched the whole cycle, so a miss means absent and not
  // unknown. After an error the result stays unknown.
  if (es == 0) *result = found ? ZN_CYCLE_FOUND : ZN_CYCLE_ABSENT;
  return es;
}

// Second step of the split lookup, for a key that zn_cycle_cache_find_cached left unknown. Hybrid
// and Disk do their search here.
u64 zn_cycle_cache_find_on_disk(zn_cycle_cache* cache, const zn_cycle_env* env,
                                zn_blob_budget* budget, const u8* hash, u64 key,
                                zn_index_match_fn match, void* context, bool* found, u32* cluster,
                                u64* state, u8* bucket) {
  zn_cycle_cache_check(cache);
  HX_ASSERT(match != nullptr, "Match function must not be NULL.");
  *found = false;
  *cluster = 0;
  state[ZN_LOOKUP_KEY] = key;
  const u64 es = ensure_loaded(cache, env);
  if (es != 0) return es;
  switch (cache->mode) {
    case ZN_CACHE_MODE_HYBRID:
      return zn_hybrid_cycle_find_on_disk(cache->hybrid, env, budget, cache->number, hash, key,
                                          match, context, found, cluster, state, bucket,
                                          &cache->entry_count);
    case ZN_CACHE_MODE_DISK:
      return zn_disk_cycle_find(env, budget, cache->number, hash, key, match, context, found,
                                cluster, state, bucket);
    case ZN_CACHE_MODE_EXTENDED:
    case ZN_CACHE_MODE_MEMORY:
    case ZN_CACHE_MODE_COMPACT:
      // The cached step has already answered for these modes. A caller that skipped it would take
      // this for a miss; zn_cycle_cache_find covers both steps.
      return 0;
    default:
      unknown_mode();
  }
}

// The loaded test has to come before the call, because the hybrid pointer is null until a load
// succeeds.
bool zn_cycle_cache_should_write_back(const zn_cycle_cache* cache) {
  zn_cycle_cache_check(cache);
  return cache->mode == ZN_CACHE_MODE_HYBRID && cache->loaded != 0 &&
         zn_hybrid_cycle_should_write_back(cache->hybrid);
}

// Adds to the figures instead of setting them, so a caller zeroes them once and can sum over many
// caches. The object itself counts even when unloaded.
void zn_cycle_cache_get_statistics(const zn_cycle_cache* cache, const zn_settings* settings,
                                   zn_cycle_memory_figures* figures) {
  zn_cycle_cache_check(cache);
  figures->total += sizeof(zn_cycle_cache);
  if (cache->loaded == 0) return;
  switch (cache->mode) {
    case ZN_CACHE_MODE_HYBRID: {
      const u64 write_cache = zn_hybrid_cycle_get_write_cache_size(cache->hybrid);
      const u64 bitmap = zn_hybrid_cycle_get_bitmap_size(cache->hybrid);
      // Both sizes go into the total and again into their own figures: 4096 and 128 bytes raise
      // the total by 4224 plus the struct. The total must not be added to the parts.
      figures->total += write_cache + bitmap + sizeof(zn_hybrid_cycle);
      figures->write_cache += write_cache;
      figures->bitmap += bitmap;
      break;
    }
    case ZN_CACHE_MODE_MEMORY:
      figures->total += zn_cycle_size(settings);
      figures->cycle_data += zn_cycle_size(settings);
      break;
    case ZN_CACHE_MODE_COMPACT: {
      const u64 size = zn_compact_cycle_get_memory_size(cache->compact);
      figures->total += size;
      figures->cycle_data += size;
      break;
    }
    // Disk and Extended end here, with nothing beyond the object to count. An unknown mode does
    // not assert in this switch.
    default:
      break;
  }
}

u32 zn_cycle_cache_get_number(const zn_cycle_cache* cache) {
  zn_cycle_cache_check(cache);
  return cache->number;
}

// Reading the count does not load the cycle, so before the first load it is the figure given at
// creation.
u64 zn_cycle_cache_get_entry_count(const zn_cycle_cache* cache) {
  zn_cycle_cache_check(cache);
  return cache->entry_count;
}

// The cache enforces no limit with this value; it passes it to the Hybrid loader and returns it
// for the caller to compare.
u64 zn_cycle_cache_get_split_threshold(const zn_cycle_cache* cache) {
  zn_cycle_cache_check(cache);
  return cache->split_threshold;
}

u32 zn_cycle_cache_get_mode(const zn_cycle_cache* cache) {
  zn_cycle_cache_check(cache);
  return cache->mode;
}

bool zn_cycle_cache_is_loaded(const zn_cycle_cache* cache) {
  zn_cycle_cache_check(cache);
  return cache->loaded != 0;
}

bool zn_cycle_cache_is_checked_out(const zn_cycle_cache* cache) {
  zn_cycle_cache_check(cache);
  return cache->checked_out != 0;
}

// Reads the number from the cycle cache behind the lock, whose guard words are checked on the way.
u32 zn_cycle_lock_get_cycle_number(const zn_cycle_lock* lock) {
  return zn_cycle_cache_get_number(zn_cycle_lock_get_cycle(lock));
}

// Frees the cache and its data without a flush, so changes worth keeping must be flushed first.
void zn_cycle_cache_destroy(zn_cycle_cache* cache) {
  zn_cycle_cache_check(cache);
  require_not_checked_out(cache);
  // Must precede the guard change, because unload checks the guard words itself.
  zn_cycle_cache_unload(cache);
  // Inverted guard words make a stale pointer fail the check as long as the memory has not been
  // reused.
  cache->mag1 = ~ZN_KIND_CYCLE_CACHE;
  cache->mag2 = ~kCycleCacheMag2;
  mb_free(cache);
}
