// The pool's statistics: 594 running 64-bit counters, their names, the
// histogram ids and the statistics file.
//
// Every module of the block store counts into the pool's statistics object
// as it works: bytes and BLOBs in and out, file operations, cache hits,
// cluster and journal activity, histograms. Each counter has an id (0..593)
// and a name beginning with ZN_STAT_ (zn_statistics_names.inc); the ids of
// the rows of that table are the ZN_STAT_ constants below.
//
// Updates: any thread may add to any counter at any time; an update is one
// locked add, takes no lock and allocates nothing. Multi-counter updates
// (add2..add6, lists, histograms) are not atomic as a group. Every update
// sets the changed flag, which a successful save, a load or a reset clears.
// A counter may go negative: the first time per counter (when a log is
// given) "Statistic field %s has become negative when adding %li; the
// result was %li." is logged at Information, and ZN_STAT_NEGATIVE_COUNT
// counts each crossing from non-negative to negative. Only set clips a
// negative value to 0.
//
// Logs: every `log` argument may be NULL (nothing is logged then).
//
// Errors: ids above 593, histogram groups, bucket numbers and counts
// outside their ranges, and a NULL or destroyed object are programming
// errors (fatal assertions with the texts given below). A missing, short or
// corrupt statistics file is never an error of the load: it starts from
// zero counters with a warning.
//
// Lifetime: zn_statistics_load may grow the counter array (a file written
// with more counters); it must run before the object is shared with other
// threads. Everything else may run concurrently with updates;
// zn_statistics_destroy must not.
#ifndef ZARNEL_BASE_ZN_STATISTICS_H
#define ZARNEL_BASE_ZN_STATISTICS_H

#include <atomic>

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct hx_bitmap_t;
struct hx_quarantine_event;
struct iostat;
struct log_object;
struct rope;

// ------------------------------------------------------------ ids

// The first id of each row of the name table.
enum : u32 {
#define ZN_STATISTICS_ROW(first_id, identifier, name, d1, d2) identifier = first_id,
#include "zarnel/base/zn_statistics_names.inc"
#undef ZN_STATISTICS_ROW
};

// Ids 0..593 name counters.
inline constexpr u32 ZN_STATISTICS_COUNT = 594;
// Ends (id, amount) lists; the result of a name look-up that finds nothing.
inline constexpr u32 ZN_STAT_END = 594;
// Rows of the name table (without the closing row).
inline constexpr u32 ZN_STATISTICS_ROWS = 248;
// Buffer size of zn_statistics_get_name.
inline constexpr u64 ZN_STATISTICS_NAME_SIZE = 128;

// The counters whose movement by more than this since the last save makes
// zn_statistics_save_if_moved save, in this order.
inline constexpr u32 ZN_STATISTICS_TRACKED[4] = {ZN_STAT_INPUT_BYTES, ZN_STAT_DATA_BYTES,
                                                 ZN_STAT_DISK, ZN_STAT_DELETED_BYTES};
inline constexpr i64 ZN_STATISTICS_SAVE_THRESHOLD = 0x3FFFFFFF;

// The statistics file: u32 N, N little-endian i64 counters of ids 0..N-1,
// then the MD5 digest of everything before it; 20 + 8N bytes. The reader
// reads at most this many bytes.
inline constexpr u64 ZN_STATISTICS_FILE_READ_LIMIT = 102400;

// ------------------------------------------------------------ name table

// One row: a counter (d1 == 0), a one-dimensional array of d1 counters
// (d2 == 0), or d1 x d2 counters, row-major.
struct zn_statistics_row {
  u32 first_id;
  const char* name;
  i32 d1;
  i32 d2;
};

// The 248 rows in id order and a closing row whose first id is 594.
extern const zn_statistics_row zn_statistics_name_table[ZN_STATISTICS_ROWS + 1];

// ------------------------------------------------------------ the object

inline constexpr u32 ZN_STATISTICS_MAG1 = ZN_KIND_STATISTICS;
inline constexpr u32 ZN_STATISTICS_MAG2 = 0xB521DE33;

// Object kind "statistics". The fields are public so that the update path
// inlines; callers use the functions below only.
struct zn_statistics {
  u32 mag1;                        // ZN_STATISTICS_MAG1 while alive
  std::atomic<i64>* counters;      // `count` counters, indexed by id
  hx_bitmap_t* warned;             // a counter's negative warning was logged
  std::atomic<u32> changed;        // updated since the last save, load or reset
  std::atomic<i64> last_saved[4];  // ZN_STATISTICS_TRACKED at the last save
  u32 count;                       // 594, or N of a longer loaded file
  u32 mag2;                        // ZN_STATISTICS_MAG2 while alive
};

// A new object: 594 counters at 0, nothing warned, not changed.
zn_statistics* zn_statistics_create();
// Frees the object. NULL does nothing.
void zn_statistics_destroy(zn_statistics* s);
// Asserts "Pointer is NULL.", "Mag1.", "Mag2.".
void zn_statistics_check(const zn_statistics* s, hx_check_strength strength);
// A new object of 594 counters holding the counters 0..593 of s, negative
// ones as 0 (counters past 593 of a grown object are not copied); its
// changed flag is set. The caller destroys it.
zn_statistics* zn_statistics_copy(const zn_statistics* s);

// ------------------------------------------------------------ updates

// Not for callers: the out-of-line parts of the inline updates.
[[noreturn]] void zn_statistics_invalid_id(u32 id);
void zn_statistics_went_negative(zn_statistics* s, log_object* log, u32 id, i64 amount, i64 before,
                                 i64 after);

// Adds without setting the changed flag; the building block of every update.
inline void zn_statistics_add_one(zn_statistics* s, log_object* log, u32 id, i64 amount) {
  if (__builtin_expect(id >= ZN_STATISTICS_COUNT, 0)) zn_statistics_invalid_id(id);
  i64 before = s->counters[id].fetch_add(amount, std::memory_order_relaxed);
  // Wrapping arithmetic: the counter itself wraps, so must its new value.
  i64 after = static_cast<i64>(static_cast<u64>(before) + static_cast<u64>(amount));
  if (__builtin_expect(after < 0, 0))
    zn_statistics_went_negative(s, log, id, amount, before, after);
}

// Sets the changed flag. The flag is read first: on the update path every
// thread would otherwise write the one cache line the flag lives in.
inline void zn_statistics_mark_changed(zn_statistics* s) {
  if (s->changed.load(std::memory_order_relaxed) == 0)
    s->changed.store(1, std::memory_order_release);
}

inline void zn_statistics_quick_check(const zn_statistics* s) {
  if (__builtin_expect(!hx_guard_valid(s, ZN_STATISTICS_MAG1, ZN_STATISTICS_MAG2), 0))
    zn_statistics_check(s, HX_CHECK_LIGHT);
}

// Adds `amount` to counter `id` (asserts "Invalid statistic %d" above 593).
inline void zn_statistics_add(zn_statistics* s, log_object* log, u32 id, i64 amount) {
  zn_statistics_quick_check(s);
  zn_statistics_add_one(s, log, id, amount);
  zn_statistics_mark_changed(s);
}

// The add of the negated amount.
inline void zn_statistics_subtract(zn_statistics* s, log_object* log, u32 id, i64 amount) {
  zn_statistics_add(s, log, id, static_cast<i64>(0 - static_cast<u64>(amount)));
}

// Two to six (id, amount) pairs, added in argument order.
void zn_statistics_add2(zn_statistics* s, log_object* log, u32 id1, i64 a1, u32 id2, i64 a2);
void zn_statistics_add3(zn_statistics* s, log_object* log, u32 id1, i64 a1, u32 id2, i64 a2,
                        u32 id3, i64 a3);
void zn_statistics_add4(zn_statistics* s, log_object* log, u32 id1, i64 a1, u32 id2, i64 a2,
                        u32 id3, i64 a3, u32 id4, i64 a4);
void zn_statistics_add5(zn_statistics* s, log_object* log, u32 id1, i64 a1, u32 id2, i64 a2,
                        u32 id3, i64 a3, u32 id4, i64 a4, u32 id5, i64 a5);
void zn_statistics_add6(zn_statistics* s, log_object* log, u32 id1, i64 a1, u32 id2, i64 a2,
                        u32 id3, i64 a3, u32 id4, i64 a4, u32 id5, i64 a5, u32 id6, i64 a6);

// One element of an (id, amount) list or array.
struct zn_statistics_entry {
  u32 id;
  i64 amount;
};

// Adds (subtracts) the entries up to the one whose id is ZN_STAT_END; that
// entry's amount must be 0 ("Terminating value should be 0.").
void zn_statistics_add_list(zn_statistics* s, log_object* log, const zn_statistics_entry* entries);
void zn_statistics_subtract_list(zn_statistics* s, log_object* log,
                                 const zn_statistics_entry* entries);
// Adds every element of an array of zn_statistics_entry.
void zn_statistics_add_array(zn_statistics* s, log_object* log, const array_t* entries);

// Adds the I/O counters to ZN_STAT_OPEN_COUNT, _READ_COUNT, _READ_BYTES,
// _SEEK_COUNT, _WRITE_COUNT, _WRITE_BYTES, _ALLOC_NEW_COUNT,
// _ALLOC_EXISTING_COUNT, _ALLOC_BYTES, _UNALLOC_COUNT, _UNALLOC_BYTES and
// _UNUSED_ALLOC_BYTES, in this order.
void zn_statistics_add_file_counters(zn_statistics* s, log_object* log, const iostat* io);
// One add, then the twelve above.
void zn_statistics_add_with_file_counters(zn_statistics* s, log_object* log, u32 id, i64 amount,
                                          const iostat* io);

// Stores the value; a negative value is stored as 0 and, with a log, the
// call stack and "Statistic field %s has been clipped to 0 when attempting
// to set it to negative value %li." are logged at Information.
void zn_statistics_set(zn_statistics* s, log_object* log, u32 id, i64 value);

// Every counter 0, not changed.
void zn_statistics_reset(zn_statistics* s);

// ------------------------------------------------------------ reading

i64 zn_statistics_get(const zn_statistics* s, u32 id);
// The larger of value and the counter.
i64 zn_statistics_get_maximum(const zn_statistics* s, u32 id, i64 value);
bool zn_statistics_is_changed(const zn_statistics* s);

// ------------------------------------------------------------ names

// Writes the name of the counter ("NAME", "NAME[i]" or "NAME[i][j]") into
// the buffer of ZN_STATISTICS_NAME_SIZE bytes; false (buffer untouched) for
// an id of 594 or more.
bool zn_statistics_get_name(u32 id, char* buffer);
// The id whose name equals `name` ignoring case; the highest of several;
// ZN_STAT_END when none.
u32 zn_statistics_find_by_name(const char* name);
// The length of the longest name of ids 0..593.
u64 zn_statistics_max_name_length();

// ------------------------------------------------------------ histograms

// ZN_STAT_FRAGMENTATION[size bucket][bit length of clusters per MiB].
u32 zn_statistics_fragmentation_id(u64 size, u64 clusters_per_mib);
// ZN_STAT_FRAGMENTATION_SUMMARY[bit length of clusters per MiB].
u32 zn_statistics_summary_id(u64 clusters_per_mib);
// ZN_STAT_BLOB_SIZE[size bucket]: the smallest i in 0..20 with size < 2^i
// MiB, 21 beyond.
u32 zn_statistics_blob_size_id(u64 size);
// ZN_STAT_BLOB_STITCH_COUNT[bucket] (ids 455..462); count 0 asserts
// "Invalid count.".
u32 zn_statistics_stitch_count_id(u64 count);
// The counts of bucket 0..7 ("Invalid bucket number."); the last bucket's
// high is all ones.
void zn_statistics_stitch_count_range(u32 bucket, u64* low, u64* high);
// ZN_STAT_BLOB_STITCH_TIME[bucket] (ids 463..478).
u32 zn_statistics_stitch_time_id(u64 time);
// The times of bucket 0..15 ("Invalid bucket number."); the last bucket's
// high is all ones.
void zn_statistics_stitch_time_range(u32 bucket, u64* low, u64* high);
// group + min(size / MiB, 15) for the five 16-bucket groups (497, 513, 530,
// 547, 564); another group asserts "Illegal cluster reuse and usage
// statistics group %u.".
u32 zn_statistics_cluster_usage_id(u32 group, u64 size);

// Counts (uncounts) one fragmentation sample of a BLOB of `size` bytes over
// `clusters` clusters.
void zn_statistics_add_fragmentation(zn_statistics* s, log_object* log, u64 size, u64 clusters);
void zn_statistics_remove_fragmentation(zn_statistics* s, log_object* log, u64 size, u64 clusters);
// Adds the amount to the group's bucket for the size.
void zn_statistics_add_cluster_usage(zn_statistics* s, log_object* log, u32 group, u64 size,
                                     i64 amount);
// Moves one cluster between buckets of a usage group (530, 547, 564, with
// their move counters 546, 563, 580) when the sizes fall into different
// buckets.
void zn_statistics_move_cluster_usage(zn_statistics* s, log_object* log, u32 group,
                                      u32 move_counter, u64 old_size, u64 new_size);
// Sets all 16 buckets of a usage group (530, 547, 564) through set.
void zn_statistics_set_cluster_usage_group(zn_statistics* s, log_object* log, u32 group, i64 value);

// ------------------------------------------------------------ the file

// 20 + 8N, N the counter count.
u64 zn_statistics_serialised_size(const zn_statistics* s);
// A new rope holding the file image; counters are read one at a time, so
// under concurrent updates each value is consistent but the whole is not
// one snapshot. The caller destroys it.
rope* zn_statistics_serialise(const zn_statistics* s);
// Counts the write (open, write, 8N bytes), writes the image as the whole
// file through the atomic replace (zn_wrap.h: a crash or a failure leaves
// the old file whole or the new one) and, on success, clears the changed
// flag and records the tracked counters. Error: the file's error, code
// 10007, with "Error writing statistics file."; the file is then as it was.
u64 zn_statistics_save(zn_statistics* s, log_object* log, const char* path);
// Saves when a tracked counter moved by more than the threshold since the
// last save (recording the tracked values first, so a failed save triggers
// again only after another move); otherwise 0.
u64 zn_statistics_save_if_moved(zn_statistics* s, log_object* log, const char* path);
// Loads the file at path (at most ZN_STATISTICS_FILE_READ_LIMIT bytes):
//  - missing: warns "The statistics file is missing. Resetting
//    statistics...", returns 0, the counters keep their values;
//  - fewer than 16 bytes read (a read error reads none): warns "The
//    statistics file is too small. Resetting statistics..." and returns the
//    read error, if any; the counters keep their values;
//  - a digest that does not match, or a count N whose 8N + 20 bytes were
//    not all read: warns "Statistics file checksum mismatch. Resetting
//    statistics...", every counter 0, returns 0;
//  - otherwise counts the read (open, read, the bytes), grows to N counters
//    when N > 594, adds value i to counter i (negative values warn but are
//    not counted as crossings), adds to ZN_STAT_DISK what a shorter file
//    lacks of 8 x count + 20 bytes, clears the changed flag and records
//    the tracked counters.
// An error closing the file after a good read is returned after loading.
// REQUIRES: the object is not yet shared with other threads.
u64 zn_statistics_load(zn_statistics* s, log_object* log, const char* path);
// Attaches the file image to the event as "serialized statistics".
u64 zn_statistics_quarantine_attach(const zn_statistics* s, hx_quarantine_event* event,
                                    log_object* log);

#endif
