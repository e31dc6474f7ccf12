/*
 * Loads a cycle into memory, probes its buckets for a key, and adds entries where a probe ended.
 * Find and add are joined by the caller's state array: find leaves a bucket number there and add
 * writes to that bucket without probing again. The cycle must therefore not change between the two
 * calls. Errors travel as a u64 where 0 is success.
 */
#include "zarnel/index/zn_memory_cycle.h"

#include "halvex/foundation/hx_assert.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_index_disk_cache.h"
#include "zarnel/settings/zn_settings.h"

namespace {

constexpr i64 kSiftLeastRecentlyUsed = 6;

}  // namespace

u64 zn_memory_cycle_load(const zn_cycle_env* env, u32 number, const u8* cycle, u8** out,
                         u64* entries) {
  *out = nullptr;
  u8* own = nullptr;
  u64 es = 0;
  if (cycle != nullptr) {
    own = zn_cycle_create(env->settings, number, 0, 0);
    zn_cycle_copy(own, cycle);
  } else {
    es = zn_disk_cycle_read(env, number, &own);
    if (es != 0) return es;
  }
  zn_disk_cache_cycle pending;
  es = zn_disk_cycle_peek_pending(env, number, &pending);
  // Written at once: the memory copy alone would lose the changes with the
  // process once the disk cache has let go of them.
  if (es == 0 && zn_disk_cache_cycle_apply_to_cycle(&pending, env->log, own)) {
    es = zn_disk_cycle_write_durably(env, own);
  }
  // Reached on failure as well, so the pending set is finalised before any error returns.
  zn_disk_cache_cycle_finalise(&pending);
  // Consumed only once the peek and any write have succeeded; after a failed write this step is
  // skipped.
  if (es == 0) es = zn_disk_cycle_consume_pending(env, number);
  if (es != 0) {
    zn_cycle_destroy(own);
    return es;
  }
  *entries = zn_cycle_count_entries(own);
  *out = own;
  return 0;
}

u64 zn_memory_cycle_find(const zn_cycle_env* env, u8* cycle, const u8* hash, u64 key,
                         zn_index_match_fn match, void* context, bool* found, u32* cluster,
                         u64* state) {
  *found = false;
  *cluster = 0;
  state[ZN_LOOKUP_KEY] = key;
  const u32 buckets = zn_cycle_get_bucket_count(cycle);
  const u32 home = zn_cycle_home_bucket(cycle, key);
  const bool touch =
      zn_settings_get_integer(env->settings, ZN_SETTING_IndexSiftMethod_) == kSiftLeastRecentlyUsed;
  u32 b = home;
  for (u32 step = 0; step < buckets; ++step) {
    state[ZN_LOOKUP_BUCKET] = b;
    u8* bucket = zn_cycle_get_bucket(cycle, b);
    if (match != nullptr) {
      const u32 used = zn_bucket_get_count(bucket);
      for (u32 slot = zn_bucket_find_key(bucket, key, 0); slot < used;
           slot = zn_bucket_find_key(bucket, key, slot + 1)) {
        const u32 candidate = zn_bucket_get_cluster(bucket, slot);
        // Cluster 0 means none, so such a slot is passed over and the scan resumes at slot + 1.
        if (candidate == 0) continue;
        bool matched = false;
        const u64 es = match(context, env->log, const_cast<u8*>(hash), candidate, &matched);
        if (es != 0) return es;
        if (matched) {
          *found = true;
          *cluster = candidate;
          if (touch) zn_bucket_touch(bucket, slot);
          return 0;
        }
      }
    }
    // A key moves on to the next bucket only when this one is full, so room here ends the probe,
    // and state already names the bucket to insert into.
    if (!zn_bucket_is_full(bucket)) return 0;
    b = zn_cycle_next_bucket(cycle, b);
  }
  // Every bucket was full and state names the last one probed; pointing it back to home makes the
  // following add overwrite there.
  state[ZN_LOOKUP_BUCKET] = home;
  return 0;
}

bool zn_memory_cycle_add_after_lookup(const zn_cycle_env* env, u8* cycle, const u64* state,
                                      u32 cluster, u64 key) {
  HX_ASSERT(cluster != 0, "Cluster none.");
  const u64 b = state[ZN_LOOKUP_BUCKET];
  HX_ASSERT(b < zn_cycle_get_bucket_count(cycle),
            "Requested bucket larger than current number of buckets");
  u8* bucket = zn_cycle_get_bucket(cycle, static_cast<u32>(b));
  // Read before the add, which may take the last free slot: a bucket one short of full must still
  // report true.
  const bool grows = !zn_bucket_is_full(bucket);
  zn_bucket_add(bucket, env->log, cluster, key);
  return grows;
}

bool zn_memory_cycle_add(const zn_cycle_env* env, u8* cycle, u32 cluster, u64 key) {
  u64 state[2] = {0, 0};
  bool found = false;
  u32 unused = 0;
  const u64 es =
      zn_memory_cycle_find(env, cycle, nullptr, key, nullptr, nullptr, &found, &unused, state);
  // Only a match function can make the lookup fail, and none is passed.
  HX_ASSERT(es == 0, "An error shouldn't occur here!");
  return zn_memory_cycle_add_after_lookup(env, cycle, state, cluster, key);
}
