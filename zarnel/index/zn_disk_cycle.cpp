/*
 * Looks up, adds and removes index entries directly in the cycle stored on disk, one bucket at a
 * time through a buffer the caller supplies. A lookup fills that buffer and the two state words,
 * and an add continues from both, so neither may change in between. Pending changes from the index
 * disk cache are folded in by peeking, writing and syncing, then consuming, in that order.
 */
#include "zarnel/index/zn_disk_cycle.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_index_disk_cache.h"

namespace {

void count(const zn_cycle_env* env, u32 id) {
  if (env->statistics != nullptr) zn_statistics_add(env->statistics, env->log, id, 1);
}

// The guard is closed before the result is looked at, so a failed read still pairs begin with end.
u64 read_bucket(const zn_cycle_env* env, const zn_bucket_guard* guard, zn_blob_budget* budget,
                u32 number, u32 b, u8* bucket) {
  if (guard != nullptr) guard->begin(guard->context);
  const u64 es =
      zn_cycle_read_bucket(env->statistics, env->log, env->array, budget, bucket, number, b);
  if (guard != nullptr) guard->end(guard->context);
  if (es != 0) count(env, ZN_STAT_BUCKET_READ_ERROR_COUNT);
  return es;
}

}  // namespace

u64 zn_disk_cycle_peek_pending(const zn_cycle_env* env, u32 number, zn_disk_cache_cycle* image) {
  if (env->disk_cache == nullptr) {
    zn_disk_cache_cycle_init(image, false);
    return 0;
  }
  return zn_index_disk_cache_read_cycle(env->disk_cache, env->log, number, true, image);
}

u64 zn_disk_cycle_consume_pending(const zn_cycle_env* env, u32 number) {
  if (env->disk_cache == nullptr) return 0;
  zn_disk_cache_cycle spent;
  // Reading with false in place of peek's true is what uses up the record; its changes were
  // applied earlier, so this copy is dropped.
  const u64 es = zn_index_disk_cache_read_cycle(env->disk_cache, env->log, number, false, &spent);
  zn_disk_cache_cycle_finalise(&spent);
  return es;
}

u64 zn_disk_cycle_write_durably(const zn_cycle_env* env, const u8* cycle) {
  const u64 es = zn_cycle_write(env->statistics, env->log, env->array, cycle);
  return es != 0 ? es : zn_disk_array_sync(env->array);
}

u64 zn_disk_cycle_find(const zn_cycle_env* env, zn_blob_budget* budget, u32 number, const u8* hash,
                       u64 key, zn_index_match_fn match, void* context, bool* found, u32* cluster,
                       u64* state, u8* bucket) {
  return zn_disk_cycle_find_guarded(env, nullptr, budget, number, hash, key, match, context, found,
                                    cluster, state, bucket);
}

u64 zn_disk_cycle_find_guarded(const zn_cycle_env* env, const zn_bucket_guard* guard,
                               zn_blob_budget* budget, u32 number, const u8* hash, u64 key,
                               zn_index_match_fn match, void* context, bool* found, u32* cluster,
                               u64* state, u8* bucket) {
  HX_ASSERT(bucket != nullptr, "Bucket must not be NULL.");
  *found = false;
  *cluster = 0;
  state[ZN_LOOKUP_KEY] = key;
  const u32 buckets = zn_cycle_bucket_count(env->settings);
  const u32 home = zn_cycle_home_bucket(env->settings, key);
  u32 b = home;
  // Bounds the probe when no bucket has room: with 4 full buckets and no match it makes 4 reads,
  // and the reread of the home bucket after the loop is the fifth.
  for (u32 step = 0; step < buckets; ++step) {
    // Set before the read, so after an error the state names the bucket the probe stopped at.
    state[ZN_LOOKUP_BUCKET] = b;
    u64 es = read_bucket(env, guard, budget, number, b, bucket);
    if (es != 0) return es;
    if (match != nullptr) {
      const u32 used = zn_bucket_get_count(bucket);
      // Several entries can share a key, so the search resumes one past each rejected slot. With 5
      // used slots and the key in slots 1 and 3, it starts at 0, 2 and 4, and a result of 5 or
      // more ends it.
      for (u32 slot = zn_bucket_find_key(bucket, key, 0); slot < used;
           slot = zn_bucket_find_key(bucket, key, slot + 1)) {
        const u32 candidate = zn_bucket_get_cluster(bucket, slot);
        // A used slot without a cluster is damage: no cluster to ask.
        if (candidate == 0) continue;
        bool matched = false;
        es = match(context, env->log, const_cast<u8*>(hash), candidate, &matched);
        // A failed match call ends the lookup, since the entry it could not judge might be the one
        // wanted.
        if (es != 0) {
          count(env, ZN_STAT_BUCKET_READ_ERROR_COUNT);
          return es;
        }
        if (matched) {
          *found = true;
          *cluster = candidate;
          count(env, ZN_STAT_BUCKET_READ_FOUND_COUNT);
          return 0;
        }
      }
    }
    // Entries go on to the next bucket only when this one is full, so room here means the key is
    // not further along, and an add belongs in this bucket.
    if (!zn_bucket_is_full(bucket)) {
      count(env, ZN_STAT_BUCKET_READ_NOT_FOUND_COUNT);
      return 0;
    }
    count(env, ZN_STAT_BUCKET_READ_OVERFLOW_COUNT);
    b = zn_cycle_next_bucket(env->settings, b);
  }
  // Every bucket is full: an add clobbers the oldest entry of the home
  // bucket, so the buffer must hold the home bucket again.
  state[ZN_LOOKUP_BUCKET] = home;
  count(env, ZN_STAT_BUCKET_READ_FULL_COUNT);
  return read_bucket(env, guard, budget, number, home, bucket);
}

u64 zn_disk_cycle_add_after_lookup(const zn_cycle_env* env, u32 number, const u64* state,
                                   u32 cluster, u64 key, u8* bucket, bool* grew) {
  HX_ASSERT(bucket != nullptr, "Bucket must not be NULL.");
  HX_ASSERT(cluster != 0, "Cluster none.");
  const u64 b = state[ZN_LOOKUP_BUCKET];
  HX_ASSERT(b < zn_cycle_bucket_count(env->settings),
            "Requested bucket larger than current number of buckets");
  // Must be taken before the add, which can itself fill the bucket. In a full bucket the add
  // replaces an entry, so the cycle's count stays the same.
  const bool grows = !zn_bucket_is_full(bucket);
  zn_bucket_add(bucket, env->log, cluster, key);
  const u64 es = zn_cycle_write_bucket(env->statistics, env->log, env->array, bucket, number,
                                       static_cast<u32>(b));
  *grew = es == 0 && grows;
  return es;
}

u64 zn_disk_cycle_add(const zn_cycle_env* env, u32 number, u32 cluster, u64 key, u8* bucket,
                      bool* grew) {
  *grew = false;
  u64 state[2] = {0, 0};
  bool found = false;
  u32 unused = 0;
  const u64 es = zn_disk_cycle_find(env, nullptr, number, nullptr, key, nullptr, nullptr, &found,
                                    &unused, state, bucket);
  if (es != 0) return es;
  return zn_disk_cycle_add_after_lookup(env, number, state, cluster, key, bucket, grew);
}

u64 zn_disk_cycle_remove(const zn_cycle_env* env, u32 number, u32 cluster, u64 key, u8* bucket,
                         bool warn, bool* removed) {
  HX_ASSERT(bucket != nullptr, "Bucket must not be NULL.");
  *removed = false;
  const u32 home = zn_cycle_home_bucket(env->settings, key);
  u64 es = read_bucket(env, nullptr, nullptr, number, home, bucket);
  if (es != 0) return es;
  if (!zn_bucket_is_full(bucket)) {
    // Nothing overflowed past a bucket that is not full: the pair is here
    // or nowhere, and no other bucket changes.
    if (!zn_bucket_remove(bucket, env->log, cluster, key, warn)) return 0;
    es = zn_cycle_write_bucket(env->statistics, env->log, env->array, bucket, number, home);
    if (es == 0) *removed = true;
    return es;
  }
  u8* cycle = nullptr;
  // Taking an entry out of a full bucket opens a gap at which later probes would stop, hiding
  // entries that overflowed past it, so the removal works on the whole cycle.
  es = zn_disk_cycle_read(env, number, &cycle);
  if (es != 0) return es;
  if (zn_cycle_remove(cycle, env->log, cluster, key, warn)) {
    es = zn_cycle_write(env->statistics, env->log, env->array, cycle);
    if (es == 0) *removed = true;
  }
  zn_cycle_destroy(cycle);
  return es;
}

u64 zn_disk_cycle_read(const zn_cycle_env* env, u32 number, u8** out) {
  u8* cycle = zn_cycle_create(env->settings, number, 0, 0);
  const u64 es = zn_cycle_read(env->statistics, env->log, env->settings, env->array, cycle, number);
  if (es != 0) {
    zn_cycle_destroy(cycle);
    cycle = nullptr;
  }
  *out = cycle;
  return es;
}

u64 zn_disk_cycle_load(const zn_cycle_env* env, u32 number, u8* cycle, u64* entries) {
  zn_disk_cache_cycle pending;
  u64 es = zn_disk_cycle_peek_pending(env, number, &pending);
  if (es == 0 && zn_disk_cache_cycle_get_count(&pending) > 0) {
    u8* own = nullptr;
    // Read only when there are changes to fold in: with none, and no cycle from the caller,
    // *entries is left untouched.
    if (cycle == nullptr) es = zn_disk_cycle_read(env, number, &own);
    u8* target = cycle != nullptr ? cycle : own;
    // A false result means the changes left the cycle as it was, as when a record is replayed, so
    // the write and sync are skipped.
    if (es == 0 && zn_disk_cache_cycle_apply_to_cycle(&pending, env->log, target)) {
      es = zn_disk_cycle_write_durably(env, target);
    }
    if (es == 0) *entries = zn_cycle_count_entries(target);
    if (own != nullptr) zn_cycle_destroy(own);
  } else if (es == 0 && cycle != nullptr) {
    *entries = zn_cycle_count_entries(cycle);
  }
  zn_disk_cache_cycle_finalise(&pending);
  // An earlier error skips this, so the record stays for the next load to apply again.
  if (es == 0) es = zn_disk_cycle_consume_pending(env, number);
  return es;
}
