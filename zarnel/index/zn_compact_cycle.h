// The compact cycle: a loaded index cycle's entries in memory, in a bucket
// array sized to the entries present instead of the full cycle. It is the
// "Compact" cache mode's form of a cycle; the cycle cache owns one per
// loaded cycle and turns it back into a full cycle (zn_cycle.h) whenever
// the cycle is written or checked out.
//
// The bucket array holds buckets of exactly a full cycle's 512-byte layout
// without the cycle header; a key's home bucket is (low 32 bits of the
// key) mod the compact bucket count, so entries move whenever that count
// changes. Probing, insertion and removal with backward shift follow the
// full cycle's rules over that array.
//
// Sizing, for n entries at target T and tolerance L (percent,
// IndexCompactTarget_ and IndexCompactTolerance_): b = ceil((n (100 - T) /
// 100 + n) / 42) buckets (1 for n = 0); grow at ceil((T + L) x 42 b / 100)
// entries and shrink below ceil((T - L) x 42 b / 100), so at the defaults
// the array stays between 85 % and 95 % full. The settings allow T + L up
// to 105: the grow threshold never passes the array's 42 b slots, and a
// resize always leaves room for the entry that caused it.
//
// Lookup state: u64[2], word 0 the key of the lookup, word 1 the bucket
// where it ended (the bucket holding the key, the first non-full bucket of
// the probe, or the home bucket after a full wrap); an add after lookup
// appends there.
//
// A compact cycle never holds more entries than its full form has slots:
// at that count (a cycle loaded full, as damaged bytes may give) an add
// first drops the oldest entry nearest the key's home, as the full cycle
// clobbers (Debug "Adding entry to full index cycle. Clobbering old
// entry."). No byte a loaded cycle held reaches an assertion.
//
// Errors: loads, flushes and check-ins return the error stacks of cycle
// reads and writes (zn_cycle_io.h), the caller's to free; everything else
// is an assertion of misuse ("Cluster none.", "Entry count too high",
// "Requested bucket larger than current number of buckets", ...).
//
// Thread safety: none; used only under the cycle's lock.
#ifndef ZARNEL_INDEX_ZN_COMPACT_CYCLE_H
#define ZARNEL_INDEX_ZN_COMPACT_CYCLE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/index/zn_index_write_cache.h"

struct hx_disk_array;
struct log_object;
struct zn_index_disk_cache;
struct zn_settings;
struct zn_statistics;

struct zn_compact_cycle;  // opaque

// Builds the compact form of cycle `number`: from `cycle` when given (a
// full cycle the caller keeps; the pending changes are applied to it),
// else read from `array`. The cycle's record in `disk_cache` (may be NULL)
// is consumed and applied first. *out NULL on error.
u64 zn_compact_cycle_load(log_object* log, const zn_settings* settings, zn_statistics* statistics,
                          zn_index_disk_cache* disk_cache, hx_disk_array* array, u32 number,
                          u8* cycle, zn_compact_cycle** out);
void zn_compact_cycle_unload(zn_compact_cycle* cc);

// Expands into a temporary full cycle, or into the caller's `cycle`, and
// writes it to `array`; the compact form is unchanged.
u64 zn_compact_cycle_flush(zn_compact_cycle* cc, log_object* log, const zn_settings* settings,
                           zn_statistics* statistics, hx_disk_array* array);
u64 zn_compact_cycle_flush_into(zn_compact_cycle* cc, log_object* log, const zn_settings* settings,
                                zn_statistics* statistics, hx_disk_array* array, u8* cycle);
// A new full cycle (zn_cycle_destroy frees it) holding every entry. Never
// fails; returns 0.
u64 zn_compact_cycle_check_out(zn_compact_cycle* cc, const zn_settings* settings, u8** out);
// Rebuilds the compact form from `cycle`, writes `cycle` and frees it
// (also when the write fails: the compact form holds its entries).
u64 zn_compact_cycle_check_in(zn_compact_cycle* cc, log_object* log, zn_statistics* statistics,
                              hx_disk_array* array, u8* cycle);

// Offers each entry of `key` to `match` (argument: the hash) until one
// matches: *found and *cluster. With IndexSiftMethod_ 6 a matched entry
// becomes the newest of its bucket. `match` NULL: only fills the state.
// Returns the match function's error, if any.
u64 zn_compact_cycle_find(zn_compact_cycle* cc, log_object* log, const zn_settings* settings,
                          const u8* hash, u64 key, zn_index_match_fn match, void* context,
                          bool* found, u32* cluster, u64* lookup_state);
// Adds the pair (a lookup first finds its bucket).
void zn_compact_cycle_add(zn_compact_cycle* cc, log_object* log, u32 cluster, u64 key);
// Adds the pair into the bucket the lookup ended at. REQUIRES: the state
// comes from a find on this compact cycle with no change since.
void zn_compact_cycle_add_after_lookup(zn_compact_cycle* cc, log_object* log,
                                       const u64* lookup_state, u32 cluster, u64 key);
// True when the pair was there and is gone. A miss logs at Warning "Error
// deleting cycle entry, entry is missing." when `warn` is set.
bool zn_compact_cycle_remove(zn_compact_cycle* cc, log_object* log, u32 cluster, u64 key,
                             bool warn);
// Writes every entry into the full cycle `cycle`, reset to this cycle's
// number and mask first.
void zn_compact_cycle_expand(zn_compact_cycle* cc, u8* cycle, const zn_settings* settings,
                             log_object* log);

u64 zn_compact_cycle_get_entry_count(const zn_compact_cycle* cc);
u32 zn_compact_cycle_get_bucket_count(const zn_compact_cycle* cc);
u32 zn_compact_cycle_get_number(const zn_compact_cycle* cc);
// The memory it holds: its bucket array plus its record. The cycle cache
// adds it to the index statistics' total and cycle-data figures.
u64 zn_compact_cycle_get_memory_size(const zn_compact_cycle* cc);

// The sizing rules, for tests and figures: bucket count for n entries, and
// the thresholds of b buckets.
u32 zn_compact_cycle_buckets_for(u64 n, u32 target);
u32 zn_compact_cycle_grow_threshold(u32 buckets, u32 target, u32 tolerance);
u32 zn_compact_cycle_shrink_threshold(u32 buckets, u32 target, u32 tolerance);

#endif
