#include "zarnel/index/zn_hybrid_cycle.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_index_disk_cache.h"
#include "zarnel/settings/zn_settings.h"

namespace {

void count(const zn_cycle_env* env, u32 id) {
  if (env->statistics != nullptr) zn_statistics_add(env->statistics, env->log, id, 1);
}

// Cycle entries plus what the write cache adds and takes away.
u64 entries_with_pending(u8* cycle, const zn_index_write_cache* cache) {
  const u64 added = zn_index_write_cache_get_added_count(cache);
  const u64 removed = zn_index_write_cache_get_removed_count(cache);
  const u64 held = zn_cycle_count_entries(cycle) + added;
  return held > removed ? held - removed : 0;
}

// Applies the pending changes to a cycle buffer: removals first, then the
// additions the cycle lacks. Leaves the write cache as it is.
void fold(const zn_index_write_cache* cache, log_object* log, u8* cycle) {
  const u32 removals = zn_index_write_cache_get_removed_count(cache);
  const zn_cycle_entry* removed = zn_index_write_cache_get_removed(cache);
  for (u32 i = 0; i < removals; ++i) {
    zn_cycle_remove(cycle, log, removed[i].cluster, removed[i].key, false);
  }
  const u32 additions = zn_index_write_cache_get_added_count(cache);
  const zn_cycle_entry* added = zn_index_write_cache_get_added(cache);
  for (u32 i = 0; i < additions; ++i) {
    if (zn_cycle_find(cycle, added[i].cluster, added[i].key) < 0) {
      zn_cycle_insert(cycle, log, added[i].cluster, added[i].key);
    }
  }
}

void rebuild_bitmap(zn_hybrid_cycle* hybrid, log_object* log, u8* cycle) {
  if (hybrid->bitmap_present == 0) return;
  zn_bitmap_rebuild(&hybrid->bitmap, log, cycle);
  const u32 additions = zn_index_write_cache_get_added_count(&hybrid->write_cache);
  const zn_cycle_entry* added = zn_index_write_cache_get_added(&hybrid->write_cache);
  for (u32 i = 0; i < additions; ++i) zn_bitmap_add_key(&hybrid->bitmap, added[i].key);
}

// Takes the disk cache's pending changes for the cycle: into the write
// cache when it has room for all of them, else into the cycle, which is
// then written. Any count a record may hold is taken.
u64 take_pending(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number, u8* cycle) {
  zn_disk_cache_cycle pending;
  u64 es = zn_disk_cycle_peek_pending(env, number, &pending);
  const u64 n = zn_disk_cache_cycle_get_count(&pending);
  if (es == 0 && n > 0) {
    zn_index_write_cache* cache = &hybrid->write_cache;
    if (n <= zn_index_write_cache_get_capacity(env->settings, number) &&
        zn_index_write_cache_has_room(cache, static_cast<u32>(n))) {
      zn_disk_cache_cycle_apply_to_write_cache(&pending, env->log, cycle, cache);
    } else if (zn_disk_cache_cycle_apply_to_cycle(&pending, env->log, cycle)) {
      es = zn_disk_cycle_write_durably(env, cycle);
    }
  }
  zn_disk_cache_cycle_finalise(&pending);
  return es;
}

}  // namespace

u64 zn_hybrid_cycle_load(const zn_cycle_env* env, u32 number, u64 split_threshold, u8* cycle,
                         zn_hybrid_cycle** out, u64* entries) {
  *out = nullptr;
  auto* hybrid = static_cast<zn_hybrid_cycle*>(mb_allocate(sizeof(zn_hybrid_cycle)));
  hybrid->mag1 = ZN_KIND_HYBRID_CYCLE;
  hybrid->bitmap_present = zn_settings_get_integer(env->settings, ZN_SETTING_BitmapSize_) > 0;
  if (hybrid->bitmap_present != 0) {
    zn_bitmap_initialise(&hybrid->bitmap, env->settings, split_threshold);
  }
  zn_index_write_cache_init(&hybrid->write_cache, env->settings, number);
  hybrid->mag2 = ZN_HYBRID_CYCLE_MAG2;

  u8* own = nullptr;
  u64 es = cycle == nullptr ? zn_disk_cycle_read(env, number, &own) : 0;
  u8* target = cycle != nullptr ? cycle : own;
  if (es == 0) es = take_pending(hybrid, env, number, target);
  if (es == 0) {
    rebuild_bitmap(hybrid, env->log, target);
    // Consumed only now: until here a failure leaves the record for the
    // next load.
    es = zn_disk_cycle_consume_pending(env, number);
  }
  if (es == 0) *entries = entries_with_pending(target, &hybrid->write_cache);
  if (own != nullptr) zn_cycle_destroy(own);
  if (es != 0) {
    zn_hybrid_cycle_destroy(hybrid);
    return es;
  }
  *out = hybrid;
  return 0;
}

void zn_hybrid_cycle_check(const zn_hybrid_cycle* hybrid) {
  HX_GUARD_CHECK(hybrid, ZN_KIND_HYBRID_CYCLE, ZN_HYBRID_CYCLE_MAG2, "Hybrid cycle is NULL.",
                 "Hybrid cycle mag1.", "Hybrid cycle mag2.");
}

bool zn_hybrid_cycle_should_write_back(const zn_hybrid_cycle* hybrid) {
  zn_hybrid_cycle_check(hybrid);
  return zn_index_write_cache_is_full(&hybrid->write_cache) ||
         zn_index_write_cache_get_added_count(&hybrid->write_cache) < 2;
}

u64 zn_hybrid_cycle_write_back(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                               u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  zn_index_write_cache* cache = &hybrid->write_cache;
  if (zn_index_write_cache_get_count(cache) == 0) return 0;
  u8* cycle = nullptr;
  u64 es = zn_disk_cycle_read(env, number, &cycle);
  if (es != 0) return es;
  fold(cache, env->log, cycle);
  // Written before the write cache lets go: a failed write keeps every
  // pending change for the next try.
  es = zn_cycle_write(env->statistics, env->log, env->array, cycle);
  if (es == 0) {
    const bool removals = zn_index_write_cache_get_removed_count(cache) > 0;
    zn_index_write_cache_reset(cache);
    *entries = zn_cycle_count_entries(cycle);
    // Only removals leave bits a key no longer needs.
    if (removals) rebuild_bitmap(hybrid, env->log, cycle);
  }
  zn_cycle_destroy(cycle);
  return es;
}

u64 zn_hybrid_cycle_flush(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                          bool to_disk_cache, bool* kept, u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  *kept = false;
  if (to_disk_cache && env->disk_cache != nullptr &&
      zn_index_disk_cache_fits(env->disk_cache,
                               zn_index_write_cache_get_count(&hybrid->write_cache))) {
    const u64 es =
        zn_index_disk_cache_write_cycle(env->disk_cache, env->log, number, &hybrid->write_cache);
    if (es == 0) *kept = true;
    return es;
  }
  return zn_hybrid_cycle_write_back(hybrid, env, number, entries);
}

u64 zn_hybrid_cycle_check_out(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                              u8** out, u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  *out = nullptr;
  u8* cycle = nullptr;
  const u64 es = zn_disk_cycle_read(env, number, &cycle);
  if (es != 0) return es;
  fold(&hybrid->write_cache, env->log, cycle);
  zn_index_write_cache_reset(&hybrid->write_cache);
  *entries = zn_cycle_count_entries(cycle);
  *out = cycle;
  return 0;
}

u64 zn_hybrid_cycle_check_in(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u8* cycle,
                             u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  rebuild_bitmap(hybrid, env->log, cycle);
  *entries = entries_with_pending(cycle, &hybrid->write_cache);
  const u64 es = zn_cycle_write(env->statistics, env->log, env->array, cycle);
  zn_cycle_destroy(cycle);
  return es;
}

u64 zn_hybrid_cycle_add(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number, u32 cluster,
                        u64 key, u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  if (zn_index_write_cache_is_full(&hybrid->write_cache)) {
    const u64 es = zn_hybrid_cycle_write_back(hybrid, env, number, entries);
    if (es != 0) return es;
  }
  if (hybrid->bitmap_present != 0) zn_bitmap_add_key(&hybrid->bitmap, key);
  zn_index_write_cache_add(&hybrid->write_cache, cluster, key);
  *entries += 1;
  return 0;
}

u64 zn_hybrid_cycle_remove(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                           u32 cluster, u64 key, u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  if (zn_index_write_cache_is_full(&hybrid->write_cache)) {
    const u64 es = zn_hybrid_cycle_write_back(hybrid, env, number, entries);
    if (es != 0) return es;
  }
  zn_index_write_cache_remove(&hybrid->write_cache, cluster, key);
  if (*entries > 0) *entries -= 1;
  return 0;
}

u64 zn_hybrid_cycle_find_cached(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, const u8* hash,
                                u64 key, zn_index_match_fn match, void* context, u32* result,
                                u32* cluster) {
  zn_hybrid_cycle_check(hybrid);
  *result = ZN_CYCLE_UNKNOWN;
  *cluster = 0;
  if (hybrid->bitmap_present != 0) {
    count(env, ZN_STAT_BITMAP_TEST_COUNT);
    if (!zn_bitmap_test_key(&hybrid->bitmap, key)) {
      *result = ZN_CYCLE_ABSENT;
      return 0;
    }
    count(env, ZN_STAT_BITMAP_HIT_COUNT);
  }
  u32 state = ZN_WRITE_CACHE_ABSENT;
  u32 found = 0;
  const u64 es =
      zn_index_write_cache_find(&hybrid->write_cache, env->log, key, const_cast<u8*>(hash), match,
                                context, env->statistics, &state, &found);
  if (es != 0) return es;
  if (state == ZN_WRITE_CACHE_FOUND) {
    *result = ZN_CYCLE_FOUND;
    *cluster = found;
  } else if (state == ZN_WRITE_CACHE_REMOVED) {
    *result = ZN_CYCLE_ABSENT;
  }
  return 0;
}

u64 zn_hybrid_cycle_get_write_cache_size(const zn_hybrid_cycle* hybrid) {
  zn_hybrid_cycle_check(hybrid);
  return zn_index_write_cache_get_memory_size(&hybrid->write_cache);
}

u64 zn_hybrid_cycle_get_bitmap_size(const zn_hybrid_cycle* hybrid) {
  zn_hybrid_cycle_check(hybrid);
  return hybrid->bitmap_present != 0 ? zn_bitmap_get_memory_size(&hybrid->bitmap) : 0;
}

void zn_hybrid_cycle_destroy(zn_hybrid_cycle* hybrid) {
  zn_hybrid_cycle_check(hybrid);
  zn_index_write_cache_finalise(&hybrid->write_cache);
  if (hybrid->bitmap_present != 0) zn_bitmap_finalise(&hybrid->bitmap);
  hybrid->mag1 = ~ZN_KIND_HYBRID_CYCLE;
  hybrid->mag2 = ~ZN_HYBRID_CYCLE_MAG2;
  mb_free(hybrid);
}
