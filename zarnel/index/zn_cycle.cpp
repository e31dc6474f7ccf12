/*
 * Keeps a fixed-size hash table of 64-bit keys and 32-bit cluster numbers in one flat
 * little-endian buffer: a header block the size of one bucket, then the buckets. A key's low 32
 * bits choose its home bucket, and a full bucket spills into the next around the ring, so lookups
 * walk on from home until they meet a bucket with room. Slot order within a bucket stands for age,
 * which sifting and merging go by when they collect the entries, clear the buffer and insert the
 * survivors again. Cluster 0 marks an empty slot, and the header's bucket count bounds the walks.
 */
#include "zarnel/index/zn_cycle.h"

#include <algorithm>
#include <cstring>

#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_random.h"
#include "zarnel/index/zn_index_mask.h"
#include "zarnel/settings/zn_settings.h"

namespace {

// Builds the value byte by byte, so the stored order is the same on any host and p needs no
// alignment: bytes 01 02 00 00 read as 513. Widening to u32 before shifting keeps the top byte out
// of an int's sign bit.
u32 get_le32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

u64 get_le64(const u8* p) { return u64{get_le32(p)} | u64{get_le32(p + 4)} << 32; }

void put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i));
}

void put_le64(u8* p, u64 v) {
  put_le32(p, static_cast<u32>(v));
  put_le32(p + 4, static_cast<u32>(v >> 32));
}

u8* slot_at(u8* bucket, u32 slot) {
  return bucket + ZN_BUCKET_FIRST_SLOT + u64{slot} * ZN_BUCKET_SLOT_SIZE;
}

const u8* slot_at(const u8* bucket, u32 slot) {
  return bucket + ZN_BUCKET_FIRST_SLOT + u64{slot} * ZN_BUCKET_SLOT_SIZE;
}

// Writes the key into the first 8 bytes of the slot and the cluster into the next 4. The bucket's
// count is left to the caller.
void put_slot(u8* bucket, u32 slot, u64 key, u32 cluster) {
  put_le64(slot_at(bucket, slot), key);
  put_le32(slot_at(bucket, slot) + 8, cluster);
}

void check_cycle(const u8* cycle) { HX_ASSERT(cycle != nullptr, "Cycle is NULL."); }

// What sift and merge sort: the slot an entry held (its age within its
// bucket) and the entry.
struct work_record {
  u64 slot;
  u64 key;
  u32 cluster;
};

// Every slot of every bucket holding a non-zero cluster, slots beyond the
// count included: a damaged count must not make entries vanish.
void collect(u8* cycle, std::vector<work_record>& out) {
  const u32 buckets = zn_cycle_get_bucket_count(cycle);
  for (u32 b = 0; b < buckets; b++) {
    const u8* bucket = zn_cycle_get_bucket(cycle, b);
    for (u32 s = 0; s < ZN_BUCKET_SLOTS; s++) {
      const u32 cluster = zn_bucket_get_cluster(bucket, s);
      if (cluster != 0) out.push_back({s, zn_bucket_get_key(bucket, s), cluster});
    }
  }
}

void sort_by_slot(std::vector<work_record>& records) {
  // Brings slot 0 of all buckets to the front, then slot 1, and so on, so dropping from the front
  // takes old entries evenly across buckets. The sort must be stable to keep ties in collection
  // order.
  std::stable_sort(records.begin(), records.end(),
                   [](const work_record& a, const work_record& b) { return a.slot < b.slot; });
}

}  // namespace

// ------------------------------------------------------------ sizes

u32 zn_cycle_bucket_count(const zn_settings* settings) {
  // The integer division drops a trailing partial bucket, so the configured size need not be an
  // exact multiple.
  const i64 size = zn_settings_get_integer(settings, ZN_SETTING_IndexCycleSize_);
  return static_cast<u32>((size - static_cast<i64>(ZN_CYCLE_HEADER_SIZE)) /
                          static_cast<i64>(ZN_BUCKET_SIZE));
}

u64 zn_cycle_capacity(const zn_settings* settings) {
  return u64{ZN_BUCKET_SLOTS} * zn_cycle_bucket_count(settings);
}

u64 zn_cycle_size(const zn_settings* settings) {
  // The extra one is the header block. It takes a whole bucket's space so that bucket i starts at
  // (i + 1) * ZN_BUCKET_SIZE and shares the buffer's alignment.
  return (u64{zn_cycle_bucket_count(settings)} + 1) * ZN_BUCKET_SIZE;
}

// ------------------------------------------------------------ header fields

u32 zn_cycle_get_number(const u8* cycle) {
  check_cycle(cycle);
  return get_le32(cycle);
}

void zn_cycle_set_number(u8* cycle, u32 number) {
  check_cycle(cycle);
  put_le32(cycle, number);
}

u32 zn_cycle_get_mask_bits(const u8* cycle) {
  check_cycle(cycle);
  return get_le32(cycle + 4);
}

void zn_cycle_set_mask_bits(u8* cycle, u32 bits) {
  check_cycle(cycle);
  put_le32(cycle + 4, bits);
}

u64 zn_cycle_get_mask(const u8* cycle) {
  check_cycle(cycle);
  return get_le64(cycle + 8);
}

void zn_cycle_set_mask(u8* cycle, u64 mask) {
  check_cycle(cycle);
  put_le64(cycle + 8, mask);
}

u32 zn_cycle_get_bucket_count(const u8* cycle) {
  check_cycle(cycle);
  return get_le32(cycle + 16);
}

u64 zn_cycle_get_capacity(const u8* cycle) {
  return u64{ZN_BUCKET_SLOTS} * zn_cycle_get_bucket_count(cycle);
}

u8* zn_cycle_get_bucket(u8* cycle, u32 i) {
  check_cycle(cycle);
  return cycle + (u64{i} + 1) * ZN_BUCKET_SIZE;
}

// The cast keeps the low 32 bits before the modulo: key 0x500000013 gives 19, which with 8 buckets
// is bucket 3. The bucket count must not be zero.
u32 zn_cycle_home_bucket(const u8* cycle, u64 key) {
  return static_cast<u32>(key) % zn_cycle_get_bucket_count(cycle);
}

// Agrees with the overload above as long as the cycle's header holds the bucket count these
// settings yield.
u32 zn_cycle_home_bucket(const zn_settings* settings, u64 key) {
  return static_cast<u32>(key) % zn_cycle_bucket_count(settings);
}

u32 zn_cycle_next_bucket(const u8* cycle, u32 i) {
  return (i + 1) % zn_cycle_get_bucket_count(cycle);
}

u32 zn_cycle_next_bucket(const zn_settings* settings, u32 i) {
  return (i + 1) % zn_cycle_bucket_count(settings);
}

// ------------------------------------------------------------ life

void zn_cycle_init(const zn_settings* settings, u32 number, u32 mask_bits, u64 mask, u8** cycle) {
  const u64 size = zn_cycle_size(settings);
  // A null pointer asks for a new buffer. One passed in is reused and must hold at least size
  // bytes, since all of them are cleared next.
  if (*cycle == nullptr) *cycle = static_cast<u8*>(mb_aligned_allocate(size, ZN_BUCKET_SIZE));
  // Clearing sets each bucket's count to 0 and each slot's cluster to 0, the two signs of
  // emptiness that the walks and collect rely on.
  std::memset(*cycle, 0, size);
  put_le32(*cycle, number);
  put_le32(*cycle + 4, mask_bits);
  put_le64(*cycle + 8, mask);
  put_le32(*cycle + 16, zn_cycle_bucket_count(settings));
  // The metrics registry lives from library start to library end; a cycle
  // built outside that span (a tool's scratch cycle, a test) has no timings.
  if (hx_metrics_is_initialised()) {
    hx_metrics_register("index cycle read");
    hx_metrics_register("index cycle write");
  }
}

u8* zn_cycle_create(const zn_settings* settings, u32 number, u32 mask_bits, u64 mask) {
  u8* cycle = nullptr;
  zn_cycle_init(settings, number, mask_bits, mask, &cycle);
  return cycle;
}

void zn_cycle_reset(u8* cycle, const zn_settings* settings, u32 number, u32 mask_bits, u64 mask) {
  HX_ASSERT(cycle != nullptr, "Cycle is NULL!");
  // The pointer is not null here, so init reuses the buffer. Number and mask arrive by value,
  // which lets a caller read them from the very cycle being cleared.
  zn_cycle_init(settings, number, mask_bits, mask, &cycle);
}

void zn_cycle_destroy(u8* cycle) {
  if (cycle != nullptr) mb_aligned_free(cycle);
}

void zn_cycle_copy(u8* destination, const u8* source) {
  check_cycle(destination);
  check_cycle(source);
  // The length comes from the destination's header, read before the copy overwrites it. Both
  // buffers must therefore hold that many buckets plus the header block.
  std::memcpy(destination, source,
              (u64{zn_cycle_get_bucket_count(destination)} + 1) * ZN_BUCKET_SIZE);
}

void zn_cycle_force_header(u8* cycle, const zn_settings* settings, u32 n) {
  check_cycle(cycle);
  // Limits the bit count first, because the mask is then normalised against it. The bucket count
  // is taken from the settings rather than from the buffer, since it decides how far the walks
  // reach into memory. The buckets stay untouched.
  const u32 bits = std::min<u32>(get_le32(cycle + 4), 32);
  put_le32(cycle, n);
  put_le32(cycle + 4, bits);
  put_le64(cycle + 8, zn_index_mask_normalise(get_le64(cycle + 8), bits));
  put_le32(cycle + 16, zn_cycle_bucket_count(settings));
}

// ------------------------------------------------------------ buckets

u32 zn_bucket_get_count(u8* bucket) {
  // An impossible count is cut to the slot limit and written back, so loops over the count stay
  // inside the bucket. This is why even a plain count needs a writable bucket.
  if (bucket[0] > ZN_BUCKET_SLOTS) bucket[0] = ZN_BUCKET_SLOTS;
  return bucket[0];
}

bool zn_bucket_is_full(u8* bucket) { return zn_bucket_get_count(bucket) > ZN_BUCKET_SLOTS - 1; }

u64 zn_bucket_get_key(const u8* bucket, u32 slot) { return get_le64(slot_at(bucket, slot)); }

u32 zn_bucket_get_cluster(const u8* bucket, u32 slot) {
  return get_le32(slot_at(bucket, slot) + 8);
}

// Returns the first matching slot at or after from, or the count when there is none. A key may
// occur with several clusters; pass the last hit plus one to go on to the next.
u32 zn_bucket_find_key(u8* bucket, u64 key, u32 from) {
  const u32 count = zn_bucket_get_count(bucket);
  for (u32 slot = from; slot < count; slot++) {
    if (get_le64(slot_at(bucket, slot)) == key) return slot;
  }
  return count;
}

void zn_bucket_add(u8* bucket, log_object* log, u32 cluster, u64 key) {
  const u32 count = zn_bucket_get_count(bucket);
  if (count == ZN_BUCKET_SLOTS) {
    if (log != nullptr) {
      log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__,
                 "Adding entry to full index bucket. Clobbering old entry.");
    }
    // With no free slot the new entry replaces slot 0 and the count stays as it is, so the call
    // always stores the entry but can lose another.
    put_slot(bucket, 0, key, cluster);
    return;
  }
  put_slot(bucket, count, key, cluster);
  bucket[0] = static_cast<u8>(count + 1);
}

bool zn_bucket_remove(u8* bucket, log_object* log, u32 cluster, u64 key, bool warn) {
  const u32 count = zn_bucket_get_count(bucket);
  for (u32 k = 0; k < count; k++) {
    if (zn_bucket_get_key(bucket, k) != key || zn_bucket_get_cluster(bucket, k) != cluster) {
      continue;
    }
    // Closes the gap so that the used slots stay contiguous and in age order: removing slot 2 of 5
    // moves slots 3 and 4 to 2 and 3. For the last slot the length is zero and nothing moves.
    std::memmove(slot_at(bucket, k), slot_at(bucket, k + 1),
                 (ZN_BUCKET_SLOTS - 1 - k) * ZN_BUCKET_SLOT_SIZE);
    // The vacated last slot must be zeroed, because collect looks at clusters beyond the count and
    // would bring a leftover copy back.
    std::memset(slot_at(bucket, ZN_BUCKET_SLOTS - 1), 0, ZN_BUCKET_SLOT_SIZE);
    bucket[0] = static_cast<u8>(count - 1);
    return true;
  }
  if (log != nullptr && warn) {
    log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__,
               "Error deleting cycle entry, entry is missing.");
  }
  return false;
}

// Makes an entry the youngest of its bucket by moving it behind the others: touching slot 1 of A B
// C D gives A C D B. The count does not change, and the slot must be in use.
void zn_bucket_touch(u8* bucket, u32 slot) {
  const u32 count = zn_bucket_get_count(bucket);
  HX_ASSERT(slot < count, "Touched slot %u of a bucket of %u.", slot, count);
  u8 moved[ZN_BUCKET_SLOT_SIZE];
  std::memcpy(moved, slot_at(bucket, slot), ZN_BUCKET_SLOT_SIZE);
  std::memmove(slot_at(bucket, slot), slot_at(bucket, slot + 1),
               (count - 1 - slot) * ZN_BUCKET_SLOT_SIZE);
  std::memcpy(slot_at(bucket, count - 1), moved, ZN_BUCKET_SLOT_SIZE);
}

// ------------------------------------------------------------ cycles

i64 zn_cycle_find(u8* cycle, u32 cluster, u64 key) {
  const u32 buckets = zn_cycle_get_bucket_count(cycle);
  u32 b = zn_cycle_home_bucket(cycle, key);
  for (u32 walked = 0; walked < buckets; walked++) {
    u8* bucket = zn_cycle_get_bucket(cycle, b);
    const u32 count = zn_bucket_get_count(bucket);
    if (count == 0) return -1;
    for (u32 k = 0; k < count; k++) {
      if (zn_bucket_get_key(bucket, k) == key && zn_bucket_get_cluster(bucket, k) == cluster) {
        return b;
      }
    }
    // A bucket with room ends the search, because insertion would have used that room before going
    // further. The walked counter ends it when all buckets are full.
    if (count < ZN_BUCKET_SLOTS) return -1;
    b = zn_cycle_next_bucket(cycle, b);
  }
  return -1;
}

// Gathers the clusters of all entries with this key along the same probe path as zn_cycle_find,
// nearest bucket first. Duplicate pairs appear once per copy.
std::vector<u32> zn_cycle_find_all(u8* cycle, u64 key) {
  std::vector<u32> found;
  const u32 buckets = zn_cycle_get_bucket_count(cycle);
  u32 b = zn_cycle_home_bucket(cycle, key);
  for (u32 walked = 0; walked < buckets; walked++) {
    u8* bucket = zn_cycle_get_bucket(cycle, b);
    const u32 count = zn_bucket_get_count(bucket);
    for (u32 k = 0; k < count; k++) {
      if (zn_bucket_get_key(bucket, k) == key) found.push_back(zn_bucket_get_cluster(bucket, k));
    }
    if (count < ZN_BUCKET_SLOTS) break;
    b = zn_cycle_next_bucket(cycle, b);
  }
  return found;
}

// Stores the entry in the first bucket with room, starting at home. It does not look for an
// existing copy, so inserting a pair twice stores it twice.
void zn_cycle_insert(u8* cycle, log_object* log, u32 cluster, u64 key) {
  HX_ASSERT(cluster != 0, "Cluster none.");
  const u32 buckets = zn_cycle_get_bucket_count(cycle);
  const u32 home = zn_cycle_home_bucket(cycle, key);
  u32 b = home;
  for (u32 walked = 0; walked < buckets; walked++) {
    u8* bucket = zn_cycle_get_bucket(cycle, b);
    if (!zn_bucket_is_full(bucket)) {
      zn_bucket_add(bucket, log, cluster, key);
      return;
    }
    b = zn_cycle_next_bucket(cycle, b);
  }
  // All buckets are full, so the home bucket gives up its slot 0. The new entry then sits where a
  // lookup begins.
  zn_bucket_add(zn_cycle_get_bucket(cycle, home), log, cluster, key);
}

void zn_cycle_insert_many(u8* cycle, log_object* log, const zn_cycle_entry* entries, u64 n) {
  for (u64 i = 0; i < n; i++) zn_cycle_insert(cycle, log, entries[i].cluster, entries[i].key);
}

bool zn_cycle_remove(u8* cycle, log_object* log, u32 cluster, u64 key, bool warn) {
  HX_ASSERT(cluster != 0, "Cluster none.");
  const i64 found = zn_cycle_find(cycle, cluster, key);
  if (found < 0) {
    if (log != nullptr && warn) {
      log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__,
                 "Error deleting cycle entry, entry is missing.");
    }
    return false;
  }
  const u32 b = static_cast<u32>(found);
  u8* bucket = zn_cycle_get_bucket(cycle, b);
  // Must be read before the removal frees a slot. A bucket that had room never sent entries
  // onward, so its removal needs no repair.
  const bool was_full = zn_bucket_is_full(bucket);
  const bool removed = zn_bucket_remove(bucket, nullptr, cluster, key, false);
  HX_ASSERT(removed, "Entry was there a moment ago!");
  if (!was_full) return true;

  // The bucket had overflowed into its successors: pull back, one bucket at
  // a time, an entry whose probe passed the hole, so that no probe stops at
  // the hole short of an entry it must reach.
  u32 hole = b;
  for (u32 i = zn_cycle_next_bucket(cycle, b); i != b; i = zn_cycle_next_bucket(cycle, i)) {
    u8* later = zn_cycle_get_bucket(cycle, i);
    const u32 count = zn_bucket_get_count(later);
    // Entries whose home lies after the hole, up to bucket i, never probe the hole and must stay.
    // With 8 buckets, the hole at 3 and i at 5, homes 4 and 5 stay, while an entry with home 2 or
    // 3 is moved back.
    const u32 first_home = zn_cycle_next_bucket(cycle, hole);
    for (u32 k = 0; k < count; k++) {
      const u64 k_key = zn_bucket_get_key(later, k);
      if (misc_in_wrapped_range(zn_cycle_home_bucket(cycle, k_key), first_home, i)) continue;
      const u32 k_cluster = zn_bucket_get_cluster(later, k);
      zn_bucket_add(zn_cycle_get_bucket(cycle, hole), nullptr, k_cluster, k_key);
      const bool moved = zn_bucket_remove(later, nullptr, k_cluster, k_key, false);
      HX_ASSERT(moved, "Overflow entry disappeared!");
      // The move fills the old hole and opens one in bucket i, so the search goes on from there.
      // If nothing qualifies, the hole stays and the next bucket is tried.
      hole = i;
      break;
    }
    // The count is from before any move. A bucket that already had room then passed nothing on, so
    // no later bucket can hold an entry that belongs before it.
    if (count < ZN_BUCKET_SLOTS) break;
  }
  return true;
}

u64 zn_cycle_remove_many(u8* cycle, log_object* log, const zn_cycle_entry* entries, u64 n,
                         bool warn) {
  u64 removed = 0;
  for (u64 i = 0; i < n; i++) {
    if (zn_cycle_remove(cycle, log, entries[i].cluster, entries[i].key, warn)) removed++;
  }
  return removed;
}

// Adds up the bucket counts, not the slots in use, so it can differ from what collect finds when a
// count is damaged.
u64 zn_cycle_count_entries(u8* cycle) {
  const u32 buckets = zn_cycle_get_bucket_count(cycle);
  u64 total = 0;
  for (u32 b = 0; b < buckets; b++) total += zn_bucket_get_count(zn_cycle_get_bucket(cycle, b));
  return total;
}

u64 zn_cycle_rehash(u8* cycle, log_object* log, const zn_settings* settings) {
  std::vector<work_record> records;
  collect(cycle, records);
  // The entries go into a separate cycle with the same number and mask, and the result is copied
  // back over the old one. Both must have the same bucket count for that copy to fit.
  u8* fresh = zn_cycle_create(settings, zn_cycle_get_number(cycle), zn_cycle_get_mask_bits(cycle),
                              zn_cycle_get_mask(cycle));
  for (const work_record& r : records) zn_cycle_insert(fresh, log, r.cluster, r.key);
  zn_cycle_copy(cycle, fresh);
  zn_cycle_destroy(fresh);
  return records.size();
}

// Thins the cycle by collecting all entries oldest first, clearing the buffer and inserting those
// the method keeps. Returns how many fewer entries there are. method_dropped may be null; it is
// set to false when dropping entries outside the sample already met the target.
u64 zn_cycle_sift(u8* cycle, log_object* log, const zn_settings* settings, hx_random* random,
                  bool* method_dropped) {
  const u64 n = zn_cycle_count_entries(cycle);
  const i64 method = zn_settings_get_integer(settings, ZN_SETTING_IndexSiftMethod_);
  const i64 strength = zn_settings_get_integer(settings, ZN_SETTING_IndexSiftStrength_);
  HX_ASSERT(strength >= 0, "Sift strength < 0.");
  HX_ASSERT(strength <= 100, "Sift strength > 100.");
  HX_ASSERT(method >= 1 && method <= 6, "Unknown sift method.");

  std::vector<work_record> records;
  collect(cycle, records);
  sort_by_slot(records);

  // At least one entry is aimed for, so a low strength still makes progress: 20 percent of 250 is
  // 50, while 1 percent of 50 rounds down to 0 and becomes 1.
  const u64 target = std::max<u64>(1, static_cast<u64>(strength) * n / 100);
  u64 remaining = target;
  bool by_method = true;
  const u8 frequency_mask =
      static_cast<u8>(zn_settings_get_integer(settings, ZN_SETTING_BlockletIndexFrequency) - 1);
  if ((method == 3 || method == 5 || method == 6) && frequency_mask != 0) {
    // Entries outside the sample are the cheapest loss: the index would not
    // have kept them had the sample been in force when they came.
    std::vector<work_record> kept;
    u64 dropped = 0;
    for (const work_record& r : records) {
      // The sample test uses key bits from 32 up, apart from the low bits that choose the home
      // bucket. A frequency of 8 gives mask 7, so keys with any of bits 32 to 34 set are outside.
      // The list is oldest first, so the oldest of them go until the target is met.
      if (dropped < target && ((r.key >> 32) & frequency_mask) != 0) {
        dropped++;
      } else {
        kept.push_back(r);
      }
    }
    records.swap(kept);
    remaining = target - dropped;
    by_method = remaining != 0;
  }
  if (method_dropped != nullptr) *method_dropped = by_method;

  // The arguments are read before the buffer is cleared, so number and mask survive. The entries
  // themselves live on in records.
  zn_cycle_reset(cycle, settings, zn_cycle_get_number(cycle), zn_cycle_get_mask_bits(cycle),
                 zn_cycle_get_mask(cycle));
  switch (method) {
    case 1:
      // Keeps every second record: of five, indexes 1 and 3 stay and 0, 2 and 4 go. The strength
      // plays no part here.
      for (u64 i = 1; i < records.size(); i += 2) {
        zn_cycle_insert(cycle, log, records[i].cluster, records[i].key);
      }
      break;
    case 2:
      for (const work_record& r : records) {
        if (hx_random_coin(random)) zn_cycle_insert(cycle, log, r.cluster, r.key);
      }
      break;
    case 5:
      // Puts the lowest cluster numbers at the front, where the shared loop below drops them
      // first. Equal clusters keep their age order.
      std::stable_sort(
          records.begin(), records.end(),
          [](const work_record& a, const work_record& b) { return a.cluster < b.cluster; });
      [[fallthrough]];
    case 3:
    case 6:
      // Skips the part of the target the sample did not cover. If fewer records are left than
      // that, none are inserted.
      for (u64 i = remaining; i < records.size(); i++) {
        zn_cycle_insert(cycle, log, records[i].cluster, records[i].key);
      }
      break;
    default:  // 4: the cycle is emptied
      break;
  }
  // A damaged count can hide used slots from n that the re-insertion
  // brings back; more entries than before is "nothing dropped", never a
  // wrapped count.
  const u64 now = zn_cycle_count_entries(cycle);
  return n > now ? n - now : 0;
}

void zn_cycle_merge(u8* a, u8* b, log_object* log, const zn_settings* settings, hx_random* random,
                    u64 threshold, bool* method_dropped) {
  // A total at or below the threshold is then less than the capacity, which leaves room for the
  // merged entries without clobbering.
  HX_ASSERT(threshold < zn_cycle_capacity(settings), "Invalid split threshold!");
  bool any_by_method = false;
  u64 total = zn_cycle_count_entries(a) + zn_cycle_count_entries(b);
  while (total > threshold) {
    const u64 excess = total - threshold;
    bool flag = false;
    const u64 from_a = zn_cycle_sift(a, log, settings, random, &flag);
    any_by_method = any_by_method || flag;
    // A pass that dropped nothing leaves the total as it was, so going on could loop without end.
    if (from_a == 0) break;
    // The second cycle is thinned only if the first did not cover the excess: at total 1000 and
    // threshold 700, losing 200 from a goes on to b, losing 350 does not.
    if (excess > from_a) {
      const u64 from_b = zn_cycle_sift(b, log, settings, random, &flag);
      any_by_method = any_by_method || flag;
      if (from_b == 0) break;
    }
    total = zn_cycle_count_entries(a) + zn_cycle_count_entries(b);
  }
  if (method_dropped != nullptr) *method_dropped = any_by_method;

  // Interleave the two cycles slot by slot so that, after the sort by slot
  // position, each cycle's oldest entries still come first.
  std::vector<work_record> records;
  const u32 buckets_a = zn_cycle_get_bucket_count(a);
  const u32 buckets_b = zn_cycle_get_bucket_count(b);
  const u32 common = std::min(buckets_a, buckets_b);
  auto take = [&records](u8* bucket, u32 s) {
    const u32 cluster = zn_bucket_get_cluster(bucket, s);
    if (cluster != 0) records.push_back({s, zn_bucket_get_key(bucket, s), cluster});
  };
  for (u32 i = 0; i < common; i++) {
    for (u32 s = 0; s < ZN_BUCKET_SLOTS; s++) {
      take(zn_cycle_get_bucket(a, i), s);
      take(zn_cycle_get_bucket(b, i), s);
    }
  }
  // With equal bucket counts this picks b, but the loop then has nothing left to visit.
  u8* larger = buckets_a > buckets_b ? a : b;
  for (u32 i = common; i < zn_cycle_get_bucket_count(larger); i++) {
    for (u32 s = 0; s < ZN_BUCKET_SLOTS; s++) take(zn_cycle_get_bucket(larger, i), s);
  }
  sort_by_slot(records);
  // The merged entries go into a, which keeps its own number and mask. The records are copies, so
  // clearing a loses nothing, and b keeps what the sifting left in it.
  zn_cycle_reset(a, settings, zn_cycle_get_number(a), zn_cycle_get_mask_bits(a),
                 zn_cycle_get_mask(a));
  for (const work_record& r : records) zn_cycle_insert(a, log, r.cluster, r.key);
}
