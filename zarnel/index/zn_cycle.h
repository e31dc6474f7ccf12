// An index cycle: one fixed-size page of the blocklet index, the same bytes
// in memory and in the index data file. It holds {hash key, cluster number}
// entries in an open-addressing table of 512-byte buckets.
//
// Layout (all integers little-endian, read and written field by field, so
// the bytes in memory are always the stored form):
//   header, 512 bytes: u32 cycle number at 0, u32 mask bit count at 4, u64
//     hash mask at 8 (only the top "bit count" bits set), u32 bucket count B
//     at 16, zeros to 511;
//   B buckets of 512 bytes: u8 count at 0, 7 zeros, then 42 slots of 12
//     bytes {u64 key, u32 cluster} at 8 + 12 k. Slots [0, count) are used,
//     oldest first; a removed slot's bytes become zero.
//
// A key's home bucket is (low 32 bits of the key) mod B; an entry lives in
// its home bucket or, when that was full, in the first non-full bucket after
// it (cyclically). A bucket that is not full ends every probe.
//
// A count byte of 43 or more (damage) reads as 42 and is rewritten as 42, so
// every reader of a count may write the bucket. Inserting into a cycle whose
// buckets are all full overwrites slot 0 of the home bucket: the index keeps
// cycles below their capacity by sifting or splitting, and a lost entry only
// costs deduplication.
//
// Thread safety: none; the caller holds the cycle's lock for every call.
// Programming errors (a NULL cycle, cluster 0, a sift method or strength
// out of range) are assertions; no byte a cycle holds reaches an assertion.
#ifndef ZARNEL_INDEX_ZN_CYCLE_H
#define ZARNEL_INDEX_ZN_CYCLE_H

#include <vector>

#include "halvex/foundation/hx_types.h"

struct log_object;
struct hx_random;
struct zn_settings;

inline constexpr u64 ZN_CYCLE_HEADER_SIZE = 512;
inline constexpr u64 ZN_BUCKET_SIZE = 512;
inline constexpr u32 ZN_BUCKET_SLOTS = 42;
inline constexpr u64 ZN_BUCKET_SLOT_SIZE = 12;
inline constexpr u64 ZN_BUCKET_FIRST_SLOT = 8;

// One entry as the many-entry calls take them.
struct zn_cycle_entry {
  u64 key;
  u32 cluster;
};

// ------------------------------------------------------------ sizes

u32 zn_cycle_bucket_count(const zn_settings* settings);  // (IndexCycleSize_ - 512) / 512
u64 zn_cycle_capacity(const zn_settings* settings);      // 42 x that
u64 zn_cycle_size(const zn_settings* settings);          // (B + 1) x 512 bytes

// ------------------------------------------------------------ header fields
// Each asserts "Cycle is NULL." for a NULL cycle.

u32 zn_cycle_get_number(const u8* cycle);
void zn_cycle_set_number(u8* cycle, u32 number);
u32 zn_cycle_get_mask_bits(const u8* cycle);
void zn_cycle_set_mask_bits(u8* cycle, u32 bits);
u64 zn_cycle_get_mask(const u8* cycle);
void zn_cycle_set_mask(u8* cycle, u64 mask);
u32 zn_cycle_get_bucket_count(const u8* cycle);
u64 zn_cycle_get_capacity(const u8* cycle);  // 42 x the header's B
// Bucket i, (i + 1) x 512 bytes into the cycle. REQUIRES: i < B.
u8* zn_cycle_get_bucket(u8* cycle, u32 i);
u32 zn_cycle_home_bucket(const u8* cycle, u64 key);
u32 zn_cycle_home_bucket(const zn_settings* settings, u64 key);
u32 zn_cycle_next_bucket(const u8* cycle, u32 i);
u32 zn_cycle_next_bucket(const zn_settings* settings, u32 i);

// ------------------------------------------------------------ life

// Zeroes the cycle and writes its header (B from the settings). *cycle 0:
// allocates a 512-aligned cycle of zn_cycle_size bytes first.
void zn_cycle_init(const zn_settings* settings, u32 number, u32 mask_bits, u64 mask, u8** cycle);
// A new initialised cycle; the caller frees it with zn_cycle_destroy.
u8* zn_cycle_create(const zn_settings* settings, u32 number, u32 mask_bits, u64 mask);
// Re-initialises in place ("Cycle is NULL!" when NULL).
void zn_cycle_reset(u8* cycle, const zn_settings* settings, u32 number, u32 mask_bits, u64 mask);
void zn_cycle_destroy(u8* cycle);
// Copies the whole cycle; the size comes from the destination's header.
void zn_cycle_copy(u8* destination, const u8* source);
// Sets the header of a cycle read as block n to what the reader may trust:
// number n, the bit count clamped to 32, the mask cut to its bit count and
// the configured bucket count. No stored header value steers an access.
void zn_cycle_force_header(u8* cycle, const zn_settings* settings, u32 n);

// ------------------------------------------------------------ buckets

// The count byte; 43 or more reads as 42 and is rewritten so.
u32 zn_bucket_get_count(u8* bucket);
bool zn_bucket_is_full(u8* bucket);  // count > 41
u64 zn_bucket_get_key(const u8* bucket, u32 slot);
u32 zn_bucket_get_cluster(const u8* bucket, u32 slot);
// The first used slot at or after `from` whose key is `key`; the count
// when there is none. Lookups walk a bucket's matches with it.
u32 zn_bucket_find_key(u8* bucket, u64 key, u32 from);
// Appends; on a full bucket overwrites slot 0 (Debug "Adding entry to full
// index bucket. Clobbering old entry." when a log is given).
void zn_bucket_add(u8* bucket, log_object* log, u32 cluster, u64 key);
// True when the pair was in the used slots and is removed (later slots move
// down one, slot 41 is zeroed); otherwise false, with Debug "Error deleting
// cycle entry, entry is missing." when a log is given and `warn` is set.
bool zn_bucket_remove(u8* bucket, log_object* log, u32 cluster, u64 key, bool warn);
// Moves the entry of a used slot to the last used slot, so that slot order
// follows the most recent use. REQUIRES: slot < count.
void zn_bucket_touch(u8* bucket, u32 slot);

// ------------------------------------------------------------ cycles

// The bucket index holding the pair, or -1.
i64 zn_cycle_find(u8* cycle, u32 cluster, u64 key);
// The clusters of every entry with that key, in probe order.
std::vector<u32> zn_cycle_find_all(u8* cycle, u64 key);
// Asserts "Cluster none." for cluster 0.
void zn_cycle_insert(u8* cycle, log_object* log, u32 cluster, u64 key);
void zn_cycle_insert_many(u8* cycle, log_object* log, const zn_cycle_entry* entries, u64 n);
// Removes the pair and pulls back entries that overflowed past its bucket,
// so that every remaining entry stays reachable from its home bucket.
// Asserts "Cluster none." for cluster 0.
bool zn_cycle_remove(u8* cycle, log_object* log, u32 cluster, u64 key, bool warn);
u64 zn_cycle_remove_many(u8* cycle, log_object* log, const zn_cycle_entry* entries, u64 n,
                         bool warn);
u64 zn_cycle_count_entries(u8* cycle);
// Rebuilds the bucket layout with the configured B: every slot holding a
// non-zero cluster (all 42 of every bucket) is re-inserted. Returns how many.
u64 zn_cycle_rehash(u8* cycle, log_object* log, const zn_settings* settings);
// Drops entries by IndexSiftMethod_ and IndexSiftStrength_ (at least one);
// returns how many went. Methods 3, 5 and 6 first drop entries outside the
// BlockletIndexFrequency sample, oldest first; *method_dropped (may be
// NULL) is false only when that pre-pass met the whole target.
u64 zn_cycle_sift(u8* cycle, log_object* log, const zn_settings* settings, hx_random* random,
                  bool* method_dropped);
// Sifts a and b until together they hold at most `threshold` entries, then
// rebuilds a with the entries of both; b is left for the caller to discard.
// *method_dropped (may be NULL): whether any of the sifts had it set.
// Asserts "Invalid split threshold!" unless threshold < the configured
// capacity.
void zn_cycle_merge(u8* a, u8* b, log_object* log, const zn_settings* settings, hx_random* random,
                    u64 threshold, bool* method_dropped);

#endif
