#include "zarnel/index/zn_compact_cycle.h"

#include <cmath>
#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_index_disk_cache.h"
#include "zarnel/settings/zn_settings.h"

struct zn_compact_cycle {
  u32 number;            // the cycle's number
  u32 mask_bits;         // the cycle's hash mask bit count
  u32 capacity;          // entries of a full cycle: 42 x its bucket count
  u64 mask;              // the cycle's hash mask
  u32 bucket_count;      // buckets of `buckets`
  u32 entry_count;       // entries held
  u32 shrink_threshold;  // below this many entries the array shrinks
  u32 grow_threshold;    // at this many entries the array grows
  u8 target;             // fullness aimed at, percent
  u8 tolerance;          // band around the target, percent
  u8* buckets;           // bucket_count x 512 bytes, 512-aligned
};

namespace {

u8* zeroed_buckets(u32 count) {
  const u64 bytes = u64{count} * ZN_BUCKET_SIZE;
  u8* p = static_cast<u8*>(mb_aligned_allocate(bytes, 512));
  HX_ASSERT(p != nullptr, "New bucket array is NULL");
  std::memset(p, 0, bytes);
  return p;
}

u8* bucket_at(const zn_compact_cycle* cc, u32 i) { return cc->buckets + u64{i} * ZN_BUCKET_SIZE; }

u32 home_of(const zn_compact_cycle* cc, u64 key) {
  return static_cast<u32>(key & 0xFFFFFFFFu) % cc->bucket_count;
}

u32 next_of(const zn_compact_cycle* cc, u32 i) { return i + 1 == cc->bucket_count ? 0 : i + 1; }

// The hot path of lookups reads the bucket bytes here, inline: a call per
// slot into the cycle module cost most of a miss. The arrays are built by
// this module alone, so a count byte never exceeds 42; the clamp keeps a
// slip from reading past the bucket.
u32 used_of(const u8* bucket) { return bucket[0] < ZN_BUCKET_SLOTS ? bucket[0] : ZN_BUCKET_SLOTS; }

u64 key_at(const u8* bucket, u32 slot) {
  const u8* p = bucket + ZN_BUCKET_FIRST_SLOT + u64{slot} * ZN_BUCKET_SLOT_SIZE;
  u64 v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

void check(const zn_compact_cycle* cc) {
  HX_ASSERT(cc != nullptr, "Compact Cycle is NULL");
  HX_ASSERT(cc->buckets != nullptr, "Bucket array is NULL");
  HX_ASSERT(cc->bucket_count != 0, "Bucket count is zero.");
}

// The bucket count for n entries, widened until its grow threshold lies
// above n: a resize must leave room for the entry that caused it, or the
// add that triggered it would resize for ever.
u32 buckets_with_room(u64 n, u32 target, u32 tolerance) {
  u32 b = zn_compact_cycle_buckets_for(n, target);
  while (zn_compact_cycle_grow_threshold(b, target, tolerance) <= n) b++;
  return b;
}

void set_thresholds(zn_compact_cycle* cc) {
  cc->grow_threshold = zn_compact_cycle_grow_threshold(cc->bucket_count, cc->target, cc->tolerance);
  cc->shrink_threshold =
      zn_compact_cycle_shrink_threshold(cc->bucket_count, cc->target, cc->tolerance);
}

// The first non-full bucket from the key's home, or the home bucket when
// every bucket is full.
u32 insertion_bucket(const zn_compact_cycle* cc, u64 key) {
  const u32 home = home_of(cc, key);
  u32 b = home;
  for (u32 n = 0; n < cc->bucket_count; n++, b = next_of(cc, b)) {
    if (used_of(bucket_at(cc, b)) < ZN_BUCKET_SLOTS) return b;
  }
  return home;
}

void resize(zn_compact_cycle* cc, log_object* log);

// Adds into bucket b unless the array must grow first; then adds afresh
// from the key's new home.
void add_into(zn_compact_cycle* cc, log_object* log, u32 b, u32 cluster, u64 key) {
  HX_ASSERT(cluster != 0, "Cluster none.");
  HX_ASSERT(cc->entry_count < cc->capacity, "Entry count too high");
  if (cc->entry_count >= cc->grow_threshold) {
    resize(cc, log);
    b = insertion_bucket(cc, key);
  }
  u8* bucket = bucket_at(cc, b);
  // A full bucket (only after a full wrap) loses its oldest entry to the
  // new one: the count stays.
  if (!zn_bucket_is_full(bucket)) cc->entry_count++;
  zn_bucket_add(bucket, log, cluster, key);
}

// A cycle holding as many entries as its full form has slots (damaged
// bytes can load one) makes room as the full cycle does when it clobbers:
// the oldest entry nearest the new key's home goes. Never an assertion:
// a lost entry costs only deduplication.
void evict_for(zn_compact_cycle* cc, log_object* log, u64 key) {
  u32 b = home_of(cc, key);
  for (u32 n = 0; n < cc->bucket_count; n++, b = next_of(cc, b)) {
    const u8* bucket = bucket_at(cc, b);
    if (used_of(bucket) == 0) continue;
    if (log != nullptr) {
      log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__,
                 "Adding entry to full index cycle. Clobbering old entry.");
    }
    zn_compact_cycle_remove(cc, nullptr, zn_bucket_get_cluster(bucket, 0), key_at(bucket, 0),
                            false);
    return;
  }
}

// Every used slot of a run of buckets into the compact cycle.
void fill_from(zn_compact_cycle* cc, log_object* log, u8* buckets, u32 count) {
  for (u32 i = 0; i < count; i++) {
    u8* bucket = buckets + u64{i} * ZN_BUCKET_SIZE;
    const u32 used = zn_bucket_get_count(bucket);
    for (u32 s = 0; s < used; s++) {
      const u32 cluster = zn_bucket_get_cluster(bucket, s);
      if (cluster == 0) break;
      const u64 key = zn_bucket_get_key(bucket, s);
      add_into(cc, log, insertion_bucket(cc, key), cluster, key);
    }
  }
}

void resize(zn_compact_cycle* cc, log_object* log) {
  HX_ASSERT(cc->buckets != nullptr, "Bucket array is NULL");
  HX_ASSERT(cc->entry_count < cc->capacity, "Entry count too high");
  const u32 fresh = buckets_with_room(cc->entry_count, cc->target, cc->tolerance);
  if (fresh == cc->bucket_count) {
    set_thresholds(cc);
    return;
  }
  u8* old = cc->buckets;
  const u32 old_count = cc->bucket_count;
  cc->buckets = zeroed_buckets(fresh);
  cc->bucket_count = fresh;
  cc->entry_count = 0;
  set_thresholds(cc);
  fill_from(cc, log, old, old_count);
  mb_aligned_free(old);
}

// Sizes an empty array for n entries.
void reset_array(zn_compact_cycle* cc, u64 n) {
  if (cc->buckets != nullptr) mb_aligned_free(cc->buckets);
  cc->bucket_count = buckets_with_room(n, cc->target, cc->tolerance);
  cc->buckets = zeroed_buckets(cc->bucket_count);
  cc->entry_count = 0;
  set_thresholds(cc);
}

// The compact form of a full cycle, replacing what the record held.
void rebuild_from(zn_compact_cycle* cc, log_object* log, u8* cycle) {
  cc->number = zn_cycle_get_number(cycle);
  cc->mask_bits = zn_cycle_get_mask_bits(cycle);
  cc->mask = zn_cycle_get_mask(cycle);
  cc->capacity = static_cast<u32>(zn_cycle_get_capacity(cycle));
  reset_array(cc, zn_cycle_count_entries(cycle));
  fill_from(cc, log, zn_cycle_get_bucket(cycle, 0), zn_cycle_get_bucket_count(cycle));
}

}  // namespace

u32 zn_compact_cycle_buckets_for(u64 n, u32 target) {
  const double wanted = (static_cast<double>(n) / 100.0 * (100.0 - target) + n) / 42.0;
  const u32 b = static_cast<u32>(std::ceil(wanted));
  return b == 0 ? 1 : b;
}

u32 zn_compact_cycle_grow_threshold(u32 buckets, u32 target, u32 tolerance) {
  const double c = 42.0 * buckets / 100.0;
  // An array is never fuller than its slots, whatever the settings add up to.
  const u32 percent = std::min<u32>(100, target + tolerance);
  return static_cast<u32>(std::ceil(percent * c));
}

u32 zn_compact_cycle_shrink_threshold(u32 buckets, u32 target, u32 tolerance) {
  const double c = 42.0 * buckets / 100.0;
  const u32 percent = target > tolerance ? target - tolerance : 0;
  return static_cast<u32>(std::ceil(percent * c));
}

u64 zn_compact_cycle_load(log_object* log, const zn_settings* settings, zn_statistics* statistics,
                          zn_index_disk_cache* disk_cache, hx_disk_array* array, u32 number,
                          u8* cycle, zn_compact_cycle** out) {
  *out = nullptr;
  u8* own = nullptr;
  if (cycle == nullptr) {
    own = zn_cycle_create(settings, number, 0, 0);
    const u64 es = zn_cycle_read(statistics, log, settings, array, own, number);
    if (es != 0) {
      zn_cycle_destroy(own);
      return es;
    }
    cycle = own;
  }
  HX_ASSERT(cycle != nullptr, "Cycle is NULL!");
  if (disk_cache != nullptr) {
    zn_disk_cache_cycle image;
    const u64 es = zn_index_disk_cache_read_cycle(disk_cache, log, number, false, &image);
    if (es == 0) zn_disk_cache_cycle_apply_to_cycle(&image, log, cycle);
    zn_disk_cache_cycle_finalise(&image);
    if (es != 0) {
      if (own != nullptr) zn_cycle_destroy(own);
      return es;
    }
  }
  auto* cc = new zn_compact_cycle{};
  cc->target = static_cast<u8>(zn_settings_get_integer(settings, ZN_SETTING_IndexCompactTarget_));
  cc->tolerance =
      static_cast<u8>(zn_settings_get_integer(settings, ZN_SETTING_IndexCompactTolerance_));
  rebuild_from(cc, log, cycle);
  if (own != nullptr) zn_cycle_destroy(own);
  *out = cc;
  return 0;
}

void zn_compact_cycle_unload(zn_compact_cycle* cc) {
  check(cc);
  mb_aligned_free(cc->buckets);
  cc->buckets = nullptr;
  delete cc;
}

u64 zn_compact_cycle_flush_into(zn_compact_cycle* cc, log_object* log, const zn_settings* settings,
                                zn_statistics* statistics, hx_disk_array* array, u8* cycle) {
  zn_compact_cycle_expand(cc, cycle, settings, log);
  return zn_cycle_write(statistics, log, array, cycle);
}

u64 zn_compact_cycle_flush(zn_compact_cycle* cc, log_object* log, const zn_settings* settings,
                           zn_statistics* statistics, hx_disk_array* array) {
  u8* cycle = zn_cycle_create(settings, cc->number, cc->mask_bits, cc->mask);
  const u64 es = zn_compact_cycle_flush_into(cc, log, settings, statistics, array, cycle);
  zn_cycle_destroy(cycle);
  return es;
}

u64 zn_compact_cycle_check_out(zn_compact_cycle* cc, const zn_settings* settings, u8** out) {
  check(cc);
  u8* cycle = zn_cycle_create(settings, cc->number, cc->mask_bits, cc->mask);
  zn_compact_cycle_expand(cc, cycle, settings, nullptr);
  *out = cycle;
  return 0;
}

u64 zn_compact_cycle_check_in(zn_compact_cycle* cc, log_object* log, zn_statistics* statistics,
                              hx_disk_array* array, u8* cycle) {
  check(cc);
  HX_ASSERT(cycle != nullptr, "Cycle is NULL");
  rebuild_from(cc, log, cycle);
  const u64 es = zn_cycle_write(statistics, log, array, cycle);
  zn_cycle_destroy(cycle);
  return es;
}

u64 zn_compact_cycle_find(zn_compact_cycle* cc, log_object* log, const zn_settings* settings,
                          const u8* hash, u64 key, zn_index_match_fn match, void* context,
                          bool* found, u32* cluster, u64* lookup_state) {
  check(cc);
  *found = false;
  *cluster = 0;
  lookup_state[0] = key;
  const u32 home = home_of(cc, key);
  u32 b = home;
  for (u32 n = 0; n < cc->bucket_count; n++, b = next_of(cc, b)) {
    lookup_state[1] = b;
    u8* bucket = bucket_at(cc, b);
    const u32 used = used_of(bucket);
    for (u32 s = 0; s < used && match != nullptr; s++) {
      if (key_at(bucket, s) != key) continue;
      const u32 candidate = zn_bucket_get_cluster(bucket, s);
      bool matched = false;
      const u64 es = match(context, log, const_cast<u8*>(hash), candidate, &matched);
      if (es != 0) return es;
      if (!matched) continue;
      *found = true;
      *cluster = candidate;
      if (settings != nullptr &&
          zn_settings_get_integer(settings, ZN_SETTING_IndexSiftMethod_) == 6) {
        zn_bucket_touch(bucket, s);
      }
      return 0;
    }
    if (used < ZN_BUCKET_SLOTS) return 0;
  }
  lookup_state[1] = home;
  return 0;
}

void zn_compact_cycle_add(zn_compact_cycle* cc, log_object* log, u32 cluster, u64 key) {
  check(cc);
  HX_ASSERT(cluster != 0, "Cluster none.");
  if (cc->entry_count >= cc->capacity) evict_for(cc, log, key);
  add_into(cc, log, insertion_bucket(cc, key), cluster, key);
}

void zn_compact_cycle_add_after_lookup(zn_compact_cycle* cc, log_object* log,
                                       const u64* lookup_state, u32 cluster, u64 key) {
  check(cc);
  HX_ASSERT(lookup_state[1] < cc->bucket_count,
            "Requested bucket larger than current number of buckets");
  HX_ASSERT(cluster != 0, "Cluster none.");
  if (cc->entry_count >= cc->capacity) {
    // The eviction may move entries: the lookup's bucket is stale.
    evict_for(cc, log, key);
    add_into(cc, log, insertion_bucket(cc, key), cluster, key);
    return;
  }
  add_into(cc, log, static_cast<u32>(lookup_state[1]), cluster, key);
}

bool zn_compact_cycle_remove(zn_compact_cycle* cc, log_object* log, u32 cluster, u64 key,
                             bool warn) {
  check(cc);
  HX_ASSERT(cluster != 0, "Cluster none.");
  u32 b = home_of(cc, key);
  bool there = false;
  for (u32 n = 0; n < cc->bucket_count; n++, b = next_of(cc, b)) {
    u8* bucket = bucket_at(cc, b);
    const u32 used = used_of(bucket);
    for (u32 s = 0; s < used && !there; s++) {
      there = key_at(bucket, s) == key && zn_bucket_get_cluster(bucket, s) == cluster;
    }
    if (there || used < ZN_BUCKET_SLOTS) break;
  }
  if (!there) {
    if (log != nullptr && warn) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Error deleting cycle entry, entry is missing.");
    }
    return false;
  }
  u8* bucket = bucket_at(cc, b);
  const bool was_full = zn_bucket_is_full(bucket);
  const bool removed = zn_bucket_remove(bucket, nullptr, cluster, key, false);
  HX_ASSERT(removed, "Entry was there a moment ago!");
  cc->entry_count--;
  if (was_full) {
    // As in the full cycle: pull back, bucket by bucket, an entry whose
    // probe passed the hole, so that no probe stops short of its entry.
    u32 hole = b;
    for (u32 i = next_of(cc, b); i != b; i = next_of(cc, i)) {
      u8* later = bucket_at(cc, i);
      const u32 used = zn_bucket_get_count(later);
      const u32 first_home = next_of(cc, hole);
      for (u32 s = 0; s < used; s++) {
        const u64 k = zn_bucket_get_key(later, s);
        if (misc_in_wrapped_range(home_of(cc, k), first_home, i)) continue;
        const u32 c = zn_bucket_get_cluster(later, s);
        zn_bucket_add(bucket_at(cc, hole), nullptr, c, k);
        const bool moved = zn_bucket_remove(later, nullptr, c, k, false);
        HX_ASSERT(moved, "Overflow entry disappeared!");
        hole = i;
        break;
      }
      if (used < ZN_BUCKET_SLOTS) break;
    }
  }
  if (cc->entry_count < cc->shrink_threshold) resize(cc, log);
  return true;
}

void zn_compact_cycle_expand(zn_compact_cycle* cc, u8* cycle, const zn_settings* settings,
                             log_object* log) {
  check(cc);
  HX_ASSERT(cycle != nullptr, "Cycle is NULL");
  HX_ASSERT(cc->entry_count <= cc->capacity, "Entry count too high");
  zn_cycle_reset(cycle, settings, cc->number, cc->mask_bits, cc->mask);
  for (u32 b = 0; b < cc->bucket_count; b++) {
    u8* bucket = bucket_at(cc, b);
    const u32 used = zn_bucket_get_count(bucket);
    for (u32 s = 0; s < used; s++) {
      zn_cycle_insert(cycle, log, zn_bucket_get_cluster(bucket, s), zn_bucket_get_key(bucket, s));
    }
  }
}

u64 zn_compact_cycle_get_entry_count(const zn_compact_cycle* cc) {
  check(cc);
  return cc->entry_count;
}

u32 zn_compact_cycle_get_bucket_count(const zn_compact_cycle* cc) {
  check(cc);
  return cc->bucket_count;
}

u32 zn_compact_cycle_get_number(const zn_compact_cycle* cc) {
  check(cc);
  return cc->number;
}

u64 zn_compact_cycle_get_memory_size(const zn_compact_cycle* cc) {
  check(cc);
  return u64{cc->bucket_count} * ZN_BUCKET_SIZE + sizeof(zn_compact_cycle);
}
