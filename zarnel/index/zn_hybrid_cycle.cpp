#include "zarnel/index/zn_hybrid_cycle.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_cycle_writer.h"
#include "zarnel/index/zn_index_disk_cache.h"
#include "zarnel/settings/zn_settings.h"

// Additions handed to the writer: written back in the background, and
// pending until the write has succeeded.
struct zn_hybrid_write_back {
  zn_cycle_write_job job;  // first member: the writer's run finds the record
  zn_cycle_env env;        // what the write-back reads and writes through
  u32 number;              // the cycle
  u8* chain_failed;        // the hybrid cycle's back_failed: an older one failed
  zn_cycle_entry* added;   // the additions, in arrival order
  u32 added_count;         // entries in added
  u64 written_entries;     // the cycle's entries as written, once it succeeded
  u64 es;                  // the failure, until a caller takes it
  u8 failed;               // the write failed: the additions are still pending
};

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

void fold_additions(const zn_cycle_entry* added, u32 additions, log_object* log, u8* cycle) {
  for (u32 i = 0; i < additions; ++i) {
    if (zn_cycle_find(cycle, added[i].cluster, added[i].key) < 0) {
      zn_cycle_insert(cycle, log, added[i].cluster, added[i].key);
    }
  }
}

// Applies the pending changes to a cycle buffer: the additions being
// written back, oldest first (older than anything in the write cache), then
// the write cache's removals, then the additions the cycle lacks. Leaves
// them all as they are.
void fold(const zn_hybrid_cycle* hybrid, log_object* log, u8* cycle) {
  for (u32 i = 0; i < hybrid->back_count; ++i) {
    fold_additions(hybrid->backs[i]->added, hybrid->backs[i]->added_count, log, cycle);
  }
  const zn_index_write_cache* cache = &hybrid->write_cache;
  const u32 removals = zn_index_write_cache_get_removed_count(cache);
  const zn_cycle_entry* removed = zn_index_write_cache_get_removed(cache);
  for (u32 i = 0; i < removals; ++i) {
    zn_cycle_remove(cycle, log, removed[i].cluster, removed[i].key, false);
  }
  fold_additions(zn_index_write_cache_get_added(cache), zn_index_write_cache_get_added_count(cache),
                 log, cycle);
}

// On the writer's thread. After an older write-back of the cycle failed,
// writing this one would put its additions on disk before the older ones:
// it leaves them pending instead, without an error of its own, for the
// caller's next write-back to fold in order.
void run_write_back(zn_cycle_write_job* job) {
  auto* back = reinterpret_cast<zn_hybrid_write_back*>(job);
  if (*back->chain_failed != 0) {
    back->es = 0;
    back->failed = 1;
    return;
  }
  u8* cycle = nullptr;
  u64 es = zn_disk_cycle_read(&back->env, back->number, &cycle);
  if (es == 0) {
    fold_additions(back->added, back->added_count, back->env.log, cycle);
    // Lookups read buckets of the cycle beside the read above; from here
    // on they wait for this job to end.
    zn_cycle_writer_begin_write(back->env.writer, job);
    es = zn_cycle_write(back->env.statistics, back->env.log, back->env.array, cycle);
    back->written_entries = zn_cycle_count_entries(cycle);
    zn_cycle_destroy(cycle);
  }
  back->es = es;
  back->failed = es != 0 ? 1 : 0;
  if (es != 0) *back->chain_failed = 1;
}

void free_back(zn_hybrid_write_back* back) {
  if (back->es != 0) es_free(back->es);
  mb_free(back->added);
  mb_free(back);
}

// Lets go of the oldest write-back.
void drop_oldest(zn_hybrid_cycle* hybrid) {
  free_back(hybrid->backs[0]);
  hybrid->back_count -= 1;
  for (u32 i = 0; i < hybrid->back_count; ++i) hybrid->backs[i] = hybrid->backs[i + 1];
  hybrid->backs[hybrid->back_count] = nullptr;
}

// Lets go of every write-back. REQUIRES: none in flight.
void drop_backs(zn_hybrid_cycle* hybrid) {
  while (hybrid->back_count > 0) drop_oldest(hybrid);
  hybrid->back_failed = 0;
}

// Whether the oldest write-back has ended in failure: the later ones then
// keep their additions pending too, and none ends before the oldest. One
// in flight is not read: the writer writes its outcome.
bool oldest_failed(const zn_hybrid_cycle* hybrid) {
  if (hybrid->back_count == 0) return false;
  const zn_hybrid_write_back* oldest = hybrid->backs[0];
  return !zn_cycle_writer_is_pending(oldest->env.writer, &oldest->job) && oldest->failed != 0;
}

// Hands a write cache of additions to the writer and empties it. The
// entries stay in its slots, findable as after any write-back, and in the
// copy the writer folds.
void hand_off(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number) {
  zn_index_write_cache* cache = &hybrid->write_cache;
  const u32 n = zn_index_write_cache_get_added_count(cache);
  auto* back = static_cast<zn_hybrid_write_back*>(mb_allocate(sizeof(zn_hybrid_write_back)));
  back->job = zn_cycle_write_job{run_write_back, nullptr, 0, 0, 0};
  back->env = *env;
  back->number = number;
  back->chain_failed = &hybrid->back_failed;
  back->added = static_cast<zn_cycle_entry*>(mb_allocate(sizeof(zn_cycle_entry) * (n + 1u)));
  if (n > 0) memcpy(back->added, zn_index_write_cache_get_added(cache), sizeof(zn_cycle_entry) * n);
  back->added_count = n;
  back->written_entries = 0;
  back->es = 0;
  back->failed = 0;
  zn_index_write_cache_reset(cache);
  hybrid->backs[hybrid->back_count] = back;
  hybrid->back_count += 1;
  zn_cycle_writer_submit(env->writer, &back->job);
}

// Lets go of the write-backs that have succeeded, oldest first, after
// waiting for the oldest `wait` of them (one still in flight ends the
// walk). The count becomes the cycle's as last written plus what the
// newer write-backs and the write cache hold. A failed one stays, with
// every newer one; its error goes to `failure` (may be NULL: left for a
// later call) once.
void settle(zn_hybrid_cycle* hybrid, u32 wait, u64* entries, u64* failure) {
  for (u32 i = 0; i < wait && i < hybrid->back_count; ++i) {
    zn_cycle_writer_wait(hybrid->backs[i]->env.writer, &hybrid->backs[i]->job);
  }
  while (hybrid->back_count > 0) {
    zn_hybrid_write_back* back = hybrid->backs[0];
    if (zn_cycle_writer_is_pending(back->env.writer, &back->job)) return;
    if (back->failed != 0) {
      if (failure != nullptr) {
        *failure = back->es;
        back->es = 0;
      }
      return;
    }
    const zn_index_write_cache* cache = &hybrid->write_cache;
    u64 held = back->written_entries + zn_index_write_cache_get_added_count(cache);
    for (u32 i = 1; i < hybrid->back_count; ++i) held += hybrid->backs[i]->added_count;
    const u64 removed = zn_index_write_cache_get_removed_count(cache);
    *entries = held > removed ? held - removed : 0;
    drop_oldest(hybrid);
  }
}

constexpr u32 kAll = ZN_HYBRID_BACK_LIMIT;

// Before a change: finished write-backs let go of, and a failed one's
// error, which the change then answers with. After waiting for the oldest
// `wait` of those in flight.
u64 settle_for_change(zn_hybrid_cycle* hybrid, u32 wait, u64* entries) {
  u64 failure = 0;
  settle(hybrid, wait, entries, &failure);
  return failure;
}

// The match function the handed-off additions are offered through: a pair
// the write cache has removed since is not there any more.
struct back_match {
  const zn_index_write_cache* cache;  // the newer changes
  u64 key;                            // the key looked up
  zn_index_match_fn match;            // the caller's
  void* context;                      // the caller's
};

u64 match_unless_removed(void* context, log_object* log, void* argument, u32 cluster,
                         bool* matched) {
  const auto* m = static_cast<const back_match*>(context);
  if (zn_index_write_cache_is_removed(m->cache, cluster, m->key)) {
    *matched = false;
    return 0;
  }
  return m->match(m->context, log, argument, cluster, matched);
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
  hybrid->back_failed = 0;
  hybrid->back_count = 0;
  for (zn_hybrid_write_back*& back : hybrid->backs) back = nullptr;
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

namespace {

// The write-back on the caller's thread: failed background write-backs'
// additions, in order, and the write cache. REQUIRES: nothing in flight.
u64 write_back_here(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number, u64* entries) {
  zn_index_write_cache* cache = &hybrid->write_cache;
  if (zn_index_write_cache_get_count(cache) == 0 && hybrid->back_count == 0) return 0;
  u8* cycle = nullptr;
  u64 es = zn_disk_cycle_read(env, number, &cycle);
  if (es != 0) return es;
  fold(hybrid, env->log, cycle);
  // Written before the write cache lets go: a failed write keeps every
  // pending change for the next try.
  es = zn_cycle_write(env->statistics, env->log, env->array, cycle);
  if (es == 0) {
    const bool removals = zn_index_write_cache_get_removed_count(cache) > 0;
    zn_index_write_cache_reset(cache);
    drop_backs(hybrid);
    *entries = zn_cycle_count_entries(cycle);
    // Only removals leave bits a key no longer needs.
    if (removals) rebuild_bitmap(hybrid, env->log, cycle);
  }
  zn_cycle_destroy(cycle);
  return es;
}

// Room for one more change. A full write cache of additions goes to the
// writer, after the oldest write-back when ZN_HYBRID_BACK_LIMIT are in
// flight; removals, or a failed write-back whose additions must reach the
// disk first, make it a write-back here after all of them.
u64 make_room(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number, u64* entries) {
  u64 es = settle_for_change(hybrid, 0, entries);
  if (es != 0 || !zn_index_write_cache_is_full(&hybrid->write_cache)) return es;
  if (env->writer != nullptr && zn_index_write_cache_get_removed_count(&hybrid->write_cache) == 0 &&
      !oldest_failed(hybrid)) {
    if (hybrid->back_count == ZN_HYBRID_BACK_LIMIT) {
      es = settle_for_change(hybrid, 1, entries);
      if (es != 0) return es;
    }
    if (hybrid->back_count < ZN_HYBRID_BACK_LIMIT && !oldest_failed(hybrid)) {
      hand_off(hybrid, env, number);
      return 0;
    }
  }
  es = settle_for_change(hybrid, kAll, entries);
  if (es != 0) return es;
  return write_back_here(hybrid, env, number, entries);
}

}  // namespace

u64 zn_hybrid_cycle_write_back(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                               u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  const u64 es = settle_for_change(hybrid, kAll, entries);
  if (es != 0) return es;
  return write_back_here(hybrid, env, number, entries);
}

u64 zn_hybrid_cycle_flush(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                          bool to_disk_cache, bool* kept, u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  *kept = false;
  const u64 failure = settle_for_change(hybrid, kAll, entries);
  if (failure != 0) return failure;
  // A disk cache record holds one write cache: a failed write-back's
  // additions beside it go to the cycle instead.
  if (to_disk_cache && env->disk_cache != nullptr && hybrid->back_count == 0 &&
      zn_index_disk_cache_fits(env->disk_cache,
                               zn_index_write_cache_get_count(&hybrid->write_cache))) {
    const u64 es =
        zn_index_disk_cache_write_cycle(env->disk_cache, env->log, number, &hybrid->write_cache);
    if (es == 0) *kept = true;
    return es;
  }
  return write_back_here(hybrid, env, number, entries);
}

u64 zn_hybrid_cycle_check_out(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                              u8** out, u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  *out = nullptr;
  u64 es = settle_for_change(hybrid, kAll, entries);
  if (es != 0) return es;
  u8* cycle = nullptr;
  es = zn_disk_cycle_read(env, number, &cycle);
  if (es != 0) return es;
  fold(hybrid, env->log, cycle);
  zn_index_write_cache_reset(&hybrid->write_cache);
  drop_backs(hybrid);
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
  const u64 es = make_room(hybrid, env, number, entries);
  if (es != 0) return es;
  if (hybrid->bitmap_present != 0) zn_bitmap_add_key(&hybrid->bitmap, key);
  zn_index_write_cache_add(&hybrid->write_cache, cluster, key);
  *entries += 1;
  return 0;
}

u64 zn_hybrid_cycle_remove(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                           u32 cluster, u64 key, u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  const u64 es = make_room(hybrid, env, number, entries);
  if (es != 0) return es;
  zn_index_write_cache_remove(&hybrid->write_cache, cluster, key);
  if (*entries > 0) *entries -= 1;
  return 0;
}

u64 zn_hybrid_cycle_find_cached(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, const u8* hash,
                                u64 key, zn_index_match_fn match, void* context, u32* result,
                                u32* cluster, u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  *result = ZN_CYCLE_UNKNOWN;
  *cluster = 0;
  settle(hybrid, 0, entries, nullptr);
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
  } else {
    // Still pending (in flight or failed): the disk may not hold them yet.
    // Newest first, as the write cache before them.
    back_match m{&hybrid->write_cache, key, match, context};
    for (u32 b = hybrid->back_count; b-- > 0;) {
      const zn_hybrid_write_back* back = hybrid->backs[b];
      for (u32 i = 0; i < back->added_count; ++i) {
        if (back->added[i].key != key) continue;
        bool matched = false;
        const u64 failure = match_unless_removed(&m, env->log, const_cast<u8*>(hash),
                                                 back->added[i].cluster, &matched);
        if (failure != 0) return failure;
        if (!matched) continue;
        count(env, ZN_STAT_WRITE_CACHE_HITS);
        *result = ZN_CYCLE_FOUND;
        *cluster = back->added[i].cluster;
        return 0;
      }
    }
  }
  return 0;
}

namespace {

// Brackets a lookup's bucket read: the write-backs in flight do not begin
// to write while it reads, and it waits only for one already writing.
struct bucket_guard_context {
  zn_cycle_writer* writer;
  zn_cycle_write_job* jobs[ZN_HYBRID_BACK_LIMIT];
  u32 count;
};

void begin_bucket_read(void* context) {
  auto* g = static_cast<bucket_guard_context*>(context);
  zn_cycle_writer_begin_read(g->writer, g->jobs, g->count);
}

void end_bucket_read(void* context) {
  auto* g = static_cast<bucket_guard_context*>(context);
  zn_cycle_writer_end_read(g->writer, g->jobs, g->count);
}

}  // namespace

u64 zn_hybrid_cycle_find_on_disk(zn_hybrid_cycle* hybrid, const zn_cycle_env* env,
                                 zn_blob_budget* budget, u32 number, const u8* hash, u64 key,
                                 zn_index_match_fn match, void* context, bool* found, u32* cluster,
                                 u64* state, u8* bucket, u64* entries) {
  zn_hybrid_cycle_check(hybrid);
  settle(hybrid, 0, entries, nullptr);
  if (hybrid->back_count == 0) {
    return zn_disk_cycle_find(env, budget, number, hash, key, match, context, found, cluster, state,
                              bucket);
  }
  // Until a write-back writes, the cycle on disk and the additions in
  // memory are the whole truth: only its write would tear a bucket read.
  bucket_guard_context g{};
  g.writer = hybrid->backs[0]->env.writer;
  for (u32 i = 0; i < hybrid->back_count; ++i) g.jobs[i] = &hybrid->backs[i]->job;
  g.count = hybrid->back_count;
  const zn_bucket_guard guard{begin_bucket_read, end_bucket_read, &g};
  return zn_disk_cycle_find_guarded(env, &guard, budget, number, hash, key, match, context, found,
                                    cluster, state, bucket);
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
  for (u32 i = 0; i < hybrid->back_count; ++i) {
    zn_cycle_writer_wait(hybrid->backs[i]->env.writer, &hybrid->backs[i]->job);
  }
  drop_backs(hybrid);
  zn_index_write_cache_finalise(&hybrid->write_cache);
  if (hybrid->bitmap_present != 0) zn_bitmap_finalise(&hybrid->bitmap);
  hybrid->mag1 = ~ZN_KIND_HYBRID_CYCLE;
  hybrid->mag2 = ~ZN_HYBRID_CYCLE_MAG2;
  mb_free(hybrid);
}
