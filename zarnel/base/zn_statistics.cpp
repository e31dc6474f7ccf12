// The pool's statistics: counters, names, histograms and the statistics file.
#include "zarnel/base/zn_statistics.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"

// Rows stand in rising order of first_id, and a row covers the ids up to the next row's first_id.
// The closing row gives the last real row its end, so a lookup may read row r + 1.
const zn_statistics_row zn_statistics_name_table[ZN_STATISTICS_ROWS + 1] = {
#define ZN_STATISTICS_ROW(first_id, identifier, name, d1, d2) {first_id, name, d1, d2},
#include "zarnel/base/zn_statistics_names.inc"
#undef ZN_STATISTICS_ROW
    {ZN_STAT_END, nullptr, 0, 0},
};

namespace {

constexpr u64 MIB = 1048576;
// The length of an MD5 digest, which closes the statistics file.
constexpr u64 DIGEST_SIZE = 16;
// Counters sit on their own cache lines, apart from the object's fields.
constexpr u64 COUNTER_ALIGNMENT = 64;

// The block is raw memory, so each atomic is constructed in place at 0. It must go back through
// counters_destroy, which matches the aligned allocation.
std::atomic<i64>* counters_create(u64 n) {
  void* block = mb_aligned_allocate(n * sizeof(std::atomic<i64>), COUNTER_ALIGNMENT);
  auto* counters = static_cast<std::atomic<i64>*>(block);
  for (u64 i = 0; i < n; i++) new (&counters[i]) std::atomic<i64>(0);
  return counters;
}

void counters_destroy(std::atomic<i64>* counters) { mb_aligned_free(counters); }

// Moves the baseline that zn_statistics_save_if_moved measures from: the values of the four
// tracked counters as they are now.
void record_last_saved(zn_statistics* s) {
  for (u32 i = 0; i < 4; i++)
    s->last_saved[i].store(s->counters[ZN_STATISTICS_TRACKED[i]].load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
}

// The name of an id for messages, also for ids past the table.
void message_name(u32 id, char* buffer) {
  // Ids past the table occur once grow has made room for a longer file. Id 5000 would then read
  // "(unknown stat 5000)".
  if (!zn_statistics_get_name(id, buffer))
    snprintf(buffer, ZN_STATISTICS_NAME_SIZE, "(unknown stat %lu)", static_cast<unsigned long>(id));
}

// Sets the warned bit of `id`; true when this call set it. The bitmap's
// words are shared by all updating threads, so the bit is set with one
// atomic or: of two threads driving a counter negative at once, only one
// warns.
bool warned_test_and_set(zn_statistics* s, u32 id) {
  u64* words = hx_bitmap_get_words(s->warned);
  // Id 70, for example, is bit 6 of word 1.
  u64 bit = u64{1} << (id % 64);
  std::atomic_ref<u64> word(words[id / 64]);
  // Once the bit is set, later calls stop at this plain read and do not write to the shared word.
  if (word.load(std::memory_order_relaxed) & bit) return false;
  // The or returns the word as it was before, so only the thread that found the bit clear gets
  // true.
  return (word.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

// The first negative value of a counter is logged, once per counter.
void warn_negative(zn_statistics* s, log_object* log, u32 id, i64 amount, i64 after) {
  // The log is tested first: without one the warned bit stays clear, and a later call with a log
  // can still warn.
  if (log == nullptr || !warned_test_and_set(s, id)) return;
  char name[ZN_STATISTICS_NAME_SIZE];
  message_name(id, name);
  log_printf(log, LOG_INFORMATION, __FILE__, __func__, __LINE__,
             "Statistic field %s has become negative when adding %li; the result was %li.", name,
             static_cast<long>(amount), static_cast<long>(after));
}

// The add of the load: warns as any add, but a file's negative value is not
// a new crossing and is not counted.
void add_loaded(zn_statistics* s, log_object* log, u32 id, i64 amount) {
  i64 before = s->counters[id].fetch_add(amount, std::memory_order_relaxed);
  // The sum is repeated in unsigned arithmetic because the atomic add wraps, while a signed
  // overflow here would be undefined.
  i64 after = static_cast<i64>(static_cast<u64>(before) + static_cast<u64>(amount));
  if (after < 0) warn_negative(s, log, id, amount, after);
}

// Writes the lowest byte first, whatever the byte order of the machine: 258 in width 4 becomes the
// bytes 2, 1, 0, 0. The caller provides `width` bytes.
void put_le(u8* p, u64 value, u32 width) {
  for (u32 i = 0; i < width; i++) p[i] = static_cast<u8>(value >> (8 * i));
}

u64 get_le(const u8* p, u32 width) {
  u64 value = 0;
  // The byte is widened before the shift; as a plain int it could not be shifted by up to 56 bits.
  for (u32 i = 0; i < width; i++) value |= static_cast<u64>(p[i]) << (8 * i);
  return value;
}

// 0 for 0, 1 for 1, else the significant bits, at most 9.
u32 bit_length(u64 value) {
  // 255 gives 8, and 256 and above give 9. The results 0 to 9 fill exactly the ten columns that
  // zn_statistics_fragmentation_id reserves per size.
  if (value >= 256) return 9;
  u32 bits = 0;
  while (value != 0) {
    bits++;
    value >>= 1;
  }
  return bits;
}

// The smallest i in 0..20 with size < 2^i MiB; 21 beyond.
u32 size_bucket(u64 size) {
  // The comparison is strict, so a size on a boundary goes up: 0 gives 0, exactly 1 MiB gives 1,
  // and 1 TiB (2^20 MiB) leaves the loop with 21.
  for (u32 i = 0; i <= 20; i++)
    if (size < (MIB << i)) return i;
  return 21;
}

// The usage groups hold current amounts that can be moved or set. The two reuse groups are left
// out and are accepted only by zn_statistics_cluster_usage_id.
bool is_usage_group(u32 group) {
  return group == ZN_STAT_CLUSTER_USAGE_REFERENCED || group == ZN_STAT_CLUSTER_USAGE_TRUNCATED ||
         group == ZN_STAT_CLUSTER_USAGE_SERIALSED;
}

bool is_usage_move_counter(u32 id) {
  return id == ZN_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT ||
         id == ZN_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT ||
         id == ZN_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT;
}

// Adds one sample with sign 1 or takes it back with sign -1. A sample of 2.5 MiB with 40 clusters
// counts as 3 MiB and 13 clusters per MiB: the histogram cell for size bucket 2 and 4 bits changes
// by 1, summary bucket 4 by 3, and the cluster sum by 40.
void fragmentation_sample(zn_statistics* s, log_object* log, u64 size, u64 clusters, i64 sign) {
  // Rounds up to whole MiB by quotient and remainder; adding MIB - 1 first could overflow for a
  // huge size.
  u64 mib = size / MIB + (size % MIB != 0 ? 1 : 0);
  // Size 0 gives 0 MiB and must not reach the division.
  u64 per_mib = mib == 0 ? 0 : clusters / mib;
  zn_statistics_add3(s, log, zn_statistics_fragmentation_id(size, per_mib), sign,
                     zn_statistics_summary_id(per_mib), sign * static_cast<i64>(mib),
                     ZN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT, sign * static_cast<i64>(clusters));
}

}  // namespace

// ------------------------------------------------------------ the object

zn_statistics* zn_statistics_create() {
  auto* s = static_cast<zn_statistics*>(mb_allocate(sizeof(zn_statistics)));
  new (s) zn_statistics{};
  s->counters = counters_create(ZN_STATISTICS_COUNT);
  s->warned = hx_bitmap_create(ZN_STATISTICS_COUNT);
  s->changed.store(0, std::memory_order_relaxed);
  for (auto& v : s->last_saved) v.store(0, std::memory_order_relaxed);
  s->count = ZN_STATISTICS_COUNT;
  // The guard values are set last, when the counters and the bitmap exist.
  hx_guard_set(s, ZN_STATISTICS_MAG1, ZN_STATISTICS_MAG2);
  return s;
}

// NULL is accepted. The counters and the bitmap are owned by the object and go with it, so no
// thread may still be updating.
void zn_statistics_destroy(zn_statistics* s) {
  if (s == nullptr) return;
  zn_statistics_check(s, HX_CHECK_LIGHT);
  counters_destroy(s->counters);
  hx_bitmap_destroy(s->warned);
  hx_guard_clear(s, ZN_STATISTICS_MAG1, ZN_STATISTICS_MAG2);
  // The object was constructed in place in memory from mb_allocate, so it is destructed by hand
  // before the memory is freed.
  s->~zn_statistics();
  mb_free(s);
}

// The strength makes no difference: the check covers the pointer and the two guard values, not the
// counters.
void zn_statistics_check(const zn_statistics* s, hx_check_strength strength) {
  (void)strength;
  HX_GUARD_CHECK(s, ZN_STATISTICS_MAG1, ZN_STATISTICS_MAG2, "Pointer is NULL.", "Mag1.", "Mag2.");
}

// The caller owns the copy. Counters are read one by one, so updates running meanwhile may be in
// some of them and not in others. Counters that a longer file added past ZN_STATISTICS_COUNT are
// not copied.
zn_statistics* zn_statistics_copy(const zn_statistics* s) {
  zn_statistics_check(s, HX_CHECK_LIGHT);
  zn_statistics* copy = zn_statistics_create();
  for (u32 id = 0; id < ZN_STATISTICS_COUNT; id++) {
    i64 value = s->counters[id].load(std::memory_order_relaxed);
    // A negative counter is copied as 0, so the copy can differ from its source.
    copy->counters[id].store(value < 0 ? 0 : value, std::memory_order_relaxed);
  }
  // The copy starts as changed, since no file holds its values yet.
  copy->changed.store(1, std::memory_order_release);
  return copy;
}

// ------------------------------------------------------------ updates

void zn_statistics_invalid_id(u32 id) {
  HX_FAIL("Invalid statistic %d", static_cast<int>(id));
  // A handler that returns must not let the caller index past the counters.
  abort();
}

void zn_statistics_went_negative(zn_statistics* s, log_object* log, u32 id, i64 amount, i64 before,
                                 i64 after) {
  // The log line comes once per counter, but crossings are counted each time. From 2 to -1 counts,
  // from -1 to -4 does not; back at 1, a drop to -2 counts again without a new log line.
  warn_negative(s, log, id, amount, after);
  if (before >= 0) s->counters[ZN_STAT_NEGATIVE_COUNT].fetch_add(1, std::memory_order_relaxed);
}

// The guard is checked once before the adds, and the object is marked changed once after them. The
// adds are separate atomic steps, so a reader in another thread may see the first without the
// second. The wider forms below work the same way.
void zn_statistics_add2(zn_statistics* s, log_object* log, u32 id1, i64 a1, u32 id2, i64 a2) {
  zn_statistics_quick_check(s);
  zn_statistics_add_one(s, log, id1, a1);
  zn_statistics_add_one(s, log, id2, a2);
  zn_statistics_mark_changed(s);
}

void zn_statistics_add3(zn_statistics* s, log_object* log, u32 id1, i64 a1, u32 id2, i64 a2,
                        u32 id3, i64 a3) {
  zn_statistics_quick_check(s);
  zn_statistics_add_one(s, log, id1, a1);
  zn_statistics_add_one(s, log, id2, a2);
  zn_statistics_add_one(s, log, id3, a3);
  zn_statistics_mark_changed(s);
}

void zn_statistics_add4(zn_statistics* s, log_object* log, u32 id1, i64 a1, u32 id2, i64 a2,
                        u32 id3, i64 a3, u32 id4, i64 a4) {
  zn_statistics_quick_check(s);
  zn_statistics_add_one(s, log, id1, a1);
  zn_statistics_add_one(s, log, id2, a2);
  zn_statistics_add_one(s, log, id3, a3);
  zn_statistics_add_one(s, log, id4, a4);
  zn_statistics_mark_changed(s);
}

void zn_statistics_add5(zn_statistics* s, log_object* log, u32 id1, i64 a1, u32 id2, i64 a2,
                        u32 id3, i64 a3, u32 id4, i64 a4, u32 id5, i64 a5) {
  zn_statistics_quick_check(s);
  zn_statistics_add_one(s, log, id1, a1);
  zn_statistics_add_one(s, log, id2, a2);
  zn_statistics_add_one(s, log, id3, a3);
  zn_statistics_add_one(s, log, id4, a4);
  zn_statistics_add_one(s, log, id5, a5);
  zn_statistics_mark_changed(s);
}

void zn_statistics_add6(zn_statistics* s, log_object* log, u32 id1, i64 a1, u32 id2, i64 a2,
                        u32 id3, i64 a3, u32 id4, i64 a4, u32 id5, i64 a5, u32 id6, i64 a6) {
  zn_statistics_quick_check(s);
  zn_statistics_add_one(s, log, id1, a1);
  zn_statistics_add_one(s, log, id2, a2);
  zn_statistics_add_one(s, log, id3, a3);
  zn_statistics_add_one(s, log, id4, a4);
  zn_statistics_add_one(s, log, id5, a5);
  zn_statistics_add_one(s, log, id6, a6);
  zn_statistics_mark_changed(s);
}

// Walks the entries up to the one whose id is ZN_STAT_END; a list without it would be read past
// its end.
static void add_list(zn_statistics* s, log_object* log, const zn_statistics_entry* entries,
                     bool negate) {
  zn_statistics_quick_check(s);
  HX_ASSERT(entries != nullptr, "Pointer is NULL.");
  const zn_statistics_entry* e = entries;
  for (; e->id != ZN_STAT_END; e++) {
    // Negated in unsigned arithmetic, as the smallest i64 has no positive counterpart and a signed
    // negation of it would overflow.
    i64 amount = negate ? static_cast<i64>(0 - static_cast<u64>(e->amount)) : e->amount;
    zn_statistics_add_one(s, log, e->id, amount);
  }
  // An amount on the closing entry would be lost, so it must be 0. The entries before it are
  // already applied when this is checked.
  HX_ASSERT(e->amount == 0, "Terminating value should be 0.");
  zn_statistics_mark_changed(s);
}

void zn_statistics_add_list(zn_statistics* s, log_object* log, const zn_statistics_entry* entries) {
  add_list(s, log, entries, false);
}

void zn_statistics_subtract_list(zn_statistics* s, log_object* log,
                                 const zn_statistics_entry* entries) {
  add_list(s, log, entries, true);
}

// The array brings its own length, so it needs no closing entry, and ZN_STAT_END has no special
// meaning in it.
void zn_statistics_add_array(zn_statistics* s, log_object* log, const array_t* entries) {
  zn_statistics_quick_check(s);
  array_check(entries, HX_CHECK_LIGHT);
  // The size check guards the cast of the elements below against an array of another type.
  HX_ASSERT(array_get_element_size(entries) == sizeof(zn_statistics_entry),
            "Invalid statistics array.");
  u64 n = array_get_length(entries);
  for (u64 i = 0; i < n; i++) {
    const auto* e = static_cast<const zn_statistics_entry*>(array_get_element(entries, i));
    zn_statistics_add_one(s, log, e->id, e->amount);
  }
  zn_statistics_mark_changed(s);
}

// Adds the totals that `io` holds now, not a difference since an earlier call: passing the same
// unchanged `io` twice counts it twice.
void zn_statistics_add_file_counters(zn_statistics* s, log_object* log, const iostat* io) {
  zn_statistics_quick_check(s);
  zn_statistics_add_one(s, log, ZN_STAT_OPEN_COUNT, iostat_get_open_count(io));
  zn_statistics_add_one(s, log, ZN_STAT_READ_COUNT, iostat_get_read_count(io));
  zn_statistics_add_one(s, log, ZN_STAT_READ_BYTES, iostat_get_read_bytes(io));
  zn_statistics_add_one(s, log, ZN_STAT_SEEK_COUNT, iostat_get_seek_count(io));
  zn_statistics_add_one(s, log, ZN_STAT_WRITE_COUNT, iostat_get_write_count(io));
  zn_statistics_add_one(s, log, ZN_STAT_WRITE_BYTES, iostat_get_write_bytes(io));
  zn_statistics_add_one(s, log, ZN_STAT_ALLOC_NEW_COUNT, iostat_get_alloc_new_count(io));
  zn_statistics_add_one(s, log, ZN_STAT_ALLOC_EXISTING_COUNT, iostat_get_alloc_existing_count(io));
  zn_statistics_add_one(s, log, ZN_STAT_ALLOC_BYTES, iostat_get_alloc_bytes(io));
  zn_statistics_add_one(s, log, ZN_STAT_UNALLOC_COUNT, iostat_get_unalloc_count(io));
  zn_statistics_add_one(s, log, ZN_STAT_UNALLOC_BYTES, iostat_get_unalloc_bytes(io));
  zn_statistics_add_one(s, log, ZN_STAT_UNUSED_ALLOC_BYTES, iostat_get_unused_alloc_bytes(io));
  zn_statistics_mark_changed(s);
}

void zn_statistics_add_with_file_counters(zn_statistics* s, log_object* log, u32 id, i64 amount,
                                          const iostat* io) {
  zn_statistics_quick_check(s);
  zn_statistics_add_one(s, log, id, amount);
  // This call also marks the object as changed, which covers the add above.
  zn_statistics_add_file_counters(s, log, io);
}

// Replaces the value instead of adding to it. A negative value is stored as 0 and, unlike an add
// that falls below 0, is not counted in ZN_STAT_NEGATIVE_COUNT.
void zn_statistics_set(zn_statistics* s, log_object* log, u32 id, i64 value) {
  zn_statistics_quick_check(s);
  // The limit is the compiled count, not s->count: counters that came from a longer file are kept
  // and saved but cannot be addressed by id here or in zn_statistics_get.
  if (id >= ZN_STATISTICS_COUNT) zn_statistics_invalid_id(id);
  if (value < 0) {
    if (log != nullptr) {
      char name[ZN_STATISTICS_NAME_SIZE];
      message_name(id, name);
      log_stack_trace(log, LOG_INFORMATION);
      log_printf(log, LOG_INFORMATION, __FILE__, __func__, __LINE__,
                 "Statistic field %s has been clipped to 0 when attempting to set it to negative "
                 "value %li.",
                 name, static_cast<long>(value));
    }
    value = 0;
  }
  s->counters[id].store(value, std::memory_order_relaxed);
  zn_statistics_mark_changed(s);
}

// Also clears the counters a longer file added. The warned bits and the last saved values stay, so
// a counter that has warned before stays silent, and zn_statistics_save_if_moved still measures
// from the old baseline.
void zn_statistics_reset(zn_statistics* s) {
  zn_statistics_check(s, HX_CHECK_LIGHT);
  for (u32 id = 0; id < s->count; id++) s->counters[id].store(0, std::memory_order_relaxed);
  s->changed.store(0, std::memory_order_release);
}

// ------------------------------------------------------------ reading

i64 zn_statistics_get(const zn_statistics* s, u32 id) {
  zn_statistics_quick_check(s);
  if (id >= ZN_STATISTICS_COUNT) zn_statistics_invalid_id(id);
  return s->counters[id].load(std::memory_order_relaxed);
}

// Only compares: the counter itself is not raised to `value`.
i64 zn_statistics_get_maximum(const zn_statistics* s, u32 id, i64 value) {
  i64 counter = zn_statistics_get(s, id);
  return counter > value ? counter : value;
}

bool zn_statistics_is_changed(const zn_statistics* s) {
  zn_statistics_check(s, HX_CHECK_LIGHT);
  // The acquire pairs with the release stores that set or clear the flag in copy, save, load and
  // reset.
  return s->changed.load(std::memory_order_acquire) != 0;
}

// ------------------------------------------------------------ names

bool zn_statistics_get_name(u32 id, char* buffer) {
  // An unknown id leaves the buffer untouched, so message_name can write its own text there.
  if (id >= ZN_STATISTICS_COUNT) return false;
  HX_ASSERT(buffer != nullptr, "Pointer is NULL.");
  // The closing row ends the walk; the loop finds the row holding id.
  u32 r = 0;
  while (zn_statistics_name_table[r + 1].first_id <= id) r++;
  const zn_statistics_row& row = zn_statistics_name_table[r];
  u32 span = zn_statistics_name_table[r + 1].first_id - row.first_id;
  // The offset within the row gives the indexes. With first_id 40, d1 3 and d2 4, id 46 has offset
  // 6 and is written as name[1][2].
  u32 offset = id - row.first_id;
  int length;
  // A row of one id gets its bare name, whatever its dimensions say.
  if (span == 1) {
    length = snprintf(buffer, ZN_STATISTICS_NAME_SIZE, "%s", row.name);
  } else if (row.d2 == 0) {
    HX_ASSERT(offset < static_cast<u32>(row.d1), "Element is out of range.");
    length =
        snprintf(buffer, ZN_STATISTICS_NAME_SIZE, "%s[%i]", row.name, static_cast<int>(offset));
  } else {
    u32 d2 = static_cast<u32>(row.d2);
    HX_ASSERT(offset / d2 < static_cast<u32>(row.d1), "Element is out of range.");
    length = snprintf(buffer, ZN_STATISTICS_NAME_SIZE, "%s[%i][%d]", row.name,
                      static_cast<int>(offset / d2), static_cast<int>(offset % d2));
  }
  // snprintf returns the length the whole text needs, so a result at or above the buffer size
  // means the name was cut.
  HX_ASSERT(length >= 0 && static_cast<u64>(length) < ZN_STATISTICS_NAME_SIZE,
            "Statistic name too long: %s", buffer);
  return true;
}

// Formats each name in turn and compares without regard to case, so a call costs a pass over all
// ids. ZN_STAT_END means not found.
u32 zn_statistics_find_by_name(const char* name) {
  HX_ASSERT(name != nullptr, "Pointer is NULL.");
  u32 found = ZN_STAT_END;
  char buffer[ZN_STATISTICS_NAME_SIZE];
  for (u32 id = 0; id < ZN_STATISTICS_COUNT; id++) {
    zn_statistics_get_name(id, buffer);
    // The loop does not stop at a match: if two ids share a name, the higher one wins.
    if (hx_string_equal(buffer, name, HX_CASE_INSENSITIVE)) found = id;
  }
  return found;
}

u64 zn_statistics_max_name_length() {
  // Computed at the first call and kept; the language runs the initializer of a local static once
  // even when threads race. The length excludes the terminating zero.
  static const u64 longest = [] {
    u64 n = 0;
    char buffer[ZN_STATISTICS_NAME_SIZE];
    for (u32 id = 0; id < ZN_STATISTICS_COUNT; id++) {
      zn_statistics_get_name(id, buffer);
      u64 length = strlen(buffer);
      if (length > n) n = length;
    }
    return n;
  }();
  return longest;
}

// ------------------------------------------------------------ histograms

u32 zn_statistics_fragmentation_id(u64 size, u64 clusters_per_mib) {
  // Ten cells per size bucket, indexed within by the bits of the density. 5 MiB with 20 clusters
  // per MiB is bucket 3 and 5 bits, so cell 35.
  return ZN_STAT_FRAGMENTATION + 10 * size_bucket(size) + bit_length(clusters_per_mib);
}

u32 zn_statistics_summary_id(u64 clusters_per_mib) {
  return ZN_STAT_FRAGMENTATION_SUMMARY + bit_length(clusters_per_mib);
}

u32 zn_statistics_blob_size_id(u64 size) { return ZN_STAT_BLOB_SIZE + size_bucket(size); }

// The bucket is the position of the highest set bit, capped at 7: 1 gives 0, 5 gives 2, and 128 or
// more gives 7. A count of 0 has no such bit and is refused.
u32 zn_statistics_stitch_count_id(u64 count) {
  HX_ASSERT(count != 0, "Invalid count.");
  u32 bucket = 0;
  if (count >= 128) {
    bucket = 7;
  } else {
    while ((count >> (bucket + 1)) != 0) bucket++;
  }
  return ZN_STAT_BLOB_STITCH_COUNT_BUCKETS + bucket;
}

// The inverse of zn_statistics_stitch_count_id, with both ends inclusive: bucket 2 is 4 to 7, and
// bucket 7 is open above from 128.
void zn_statistics_stitch_count_range(u32 bucket, u64* low, u64* high) {
  HX_ASSERT(bucket <= 7, "Invalid bucket number.");
  *low = u64{1} << bucket;
  *high = bucket == 7 ? ~u64{0} : (u64{2} << bucket) - 1;
}

// Bucket 0 is below 125000, and each further limit doubles: 300000 is past 250000 but below
// 500000, so it gives bucket 2. From 125000 * 2^14 on it is bucket 15; testing that first bounds
// the loop.
u32 zn_statistics_stitch_time_id(u64 time) {
  constexpr u64 BASE = 125000;
  u32 bucket = 0;
  if (time >= (BASE << 14)) {
    bucket = 15;
  } else {
    while (time >= (BASE << bucket)) bucket++;
  }
  return ZN_STAT_BLOB_STITCH_TIME + bucket;
}

// Must use the same base as zn_statistics_stitch_time_id. Both ends are inclusive: bucket 2 is
// 250000 to 499999.
void zn_statistics_stitch_time_range(u32 bucket, u64* low, u64* high) {
  HX_ASSERT(bucket <= 15, "Invalid bucket number.");
  constexpr u64 BASE = 125000;
  *low = bucket == 0 ? 0 : BASE << (bucket - 1);
  *high = bucket == 15 ? ~u64{0} : (BASE << bucket) - 1;
}

u32 zn_statistics_cluster_usage_id(u32 group, u64 size) {
  HX_ASSERT(group == ZN_STAT_CLUSTER_REUSE_REFERENCED || group == ZN_STAT_CLUSTER_REUSE_TRUNCATE ||
                is_usage_group(group),
            "Illegal cluster reuse and usage statistics group %u.", group);
  u64 bucket = size / MIB;
  // These buckets are one MiB wide and do not double: 3.5 MiB gives 3, and 15 MiB and more share
  // 15. The cap comes before the narrowing, so a huge size cannot wrap into a low bucket.
  return group + static_cast<u32>(bucket > 15 ? 15 : bucket);
}

void zn_statistics_add_fragmentation(zn_statistics* s, log_object* log, u64 size, u64 clusters) {
  fragmentation_sample(s, log, size, clusters, 1);
}

// Needs the same size and cluster count as the add it undoes; other values would lower other cells
// and leave the old ones standing.
void zn_statistics_remove_fragmentation(zn_statistics* s, log_object* log, u64 size, u64 clusters) {
  fragmentation_sample(s, log, size, clusters, -1);
}

void zn_statistics_add_cluster_usage(zn_statistics* s, log_object* log, u32 group, u64 size,
                                     i64 amount) {
  zn_statistics_add(s, log, zn_statistics_cluster_usage_id(group, size), amount);
}

// Takes 1 from the old size's bucket and gives 1 to the new one's, so the total of the group stays
// the same.
void zn_statistics_move_cluster_usage(zn_statistics* s, log_object* log, u32 group,
                                      u32 move_counter, u64 old_size, u64 new_size) {
  HX_ASSERT(is_usage_group(group), "Illegal cluster usage statistics group %u.", group);
  HX_ASSERT(is_usage_move_counter(move_counter), "Illegal cluster usage statistics count stat %u.",
            move_counter);
  if (old_size == new_size) return;
  u32 old_id = zn_statistics_cluster_usage_id(group, old_size);
  u32 new_id = zn_statistics_cluster_usage_id(group, new_size);
  // A change within one bucket, such as 1.2 to 1.8 MiB, is no move and does not raise the move
  // counter.
  if (old_id == new_id) return;
  zn_statistics_add3(s, log, old_id, -1, new_id, 1, move_counter, 1);
}

// Gives each of the 16 buckets of the group the same value; it does not spread the value over
// them.
void zn_statistics_set_cluster_usage_group(zn_statistics* s, log_object* log, u32 group,
                                           i64 value) {
  HX_ASSERT(is_usage_group(group), "Illegal cluster usage statistics group %u.", group);
  for (u32 i = 0; i < 16; i++) zn_statistics_set(s, log, group + i, value);
}

// ------------------------------------------------------------ the file

u64 zn_statistics_serialised_size(const zn_statistics* s) {
  zn_statistics_check(s, HX_CHECK_LIGHT);
  // The layout is a 4 byte count, 8 bytes per counter and the digest: 100 counters make 820 bytes.
  return 8 * u64{s->count} + 4 + DIGEST_SIZE;
}

// The caller destroys the returned rope. It neither counts as a save nor clears the changed flag.
rope* zn_statistics_serialise(const zn_statistics* s) {
  u64 size = zn_statistics_serialised_size(s);
  rope* image = rope_create_length(size);
  u8* p = rope_data(image);
  put_le(p, s->count, 4);
  for (u32 id = 0; id < s->count; id++)
    put_le(p + 4 + 8 * u64{id}, static_cast<u64>(s->counters[id].load(std::memory_order_relaxed)),
           8);
  // The digest covers the count and the values, that is, all bytes before itself.
  sf_md5_buffer(p, size - DIGEST_SIZE, p + size - DIGEST_SIZE);
  return image;
}

u64 zn_statistics_save(zn_statistics* s, log_object* log, const char* path) {
  zn_statistics_check(s, HX_CHECK_LIGHT);
  // Counted before the outcome is known, so a failed save is in the counters too. The bytes are
  // those of the values alone: 800 for 100 counters.
  zn_statistics_add3(s, log, ZN_STAT_OPEN_COUNT, 1, ZN_STAT_WRITE_COUNT, 1, ZN_STAT_WRITE_BYTES,
                     static_cast<i64>(8 * u64{s->count}));
  rope* image = zn_statistics_serialise(s);
  // Never rewritten in place: every transaction end saves, and a process
  // killed between a truncation and the write would leave an empty file,
  // whose load resets every counter (the disk figure MaxDisk is held to
  // among them). The replace leaves the last whole image or the new one.
  // Its own counts are off (NULL statistics): the save counted itself above,
  // so the image holds them.
  u64 es = zn_wrap_file_replace(nullptr, log, 0, 0, path, FILE_BINARY, rope_data(image),
                                rope_length(image), nullptr);
  rope_destroy(image);
  // On failure the changed flag and the baseline are left as they were, and the caller gets the
  // error with the store's code on it.
  if (es != 0) {
    es_add(es, "Error writing statistics file.");
    es_set_code(es, ZN_ERROR_STORE_IO);
    return es;
  }
  s->changed.store(0, std::memory_order_release);
  record_last_saved(s);
  return 0;
}

// Saves when at least one tracked counter has moved by more than the threshold, up or down, since
// the baseline; a move of exactly the threshold is not enough. Otherwise it returns 0 without
// writing.
u64 zn_statistics_save_if_moved(zn_statistics* s, log_object* log, const char* path) {
  zn_statistics_check(s, HX_CHECK_LIGHT);
  for (u32 i = 0; i < 4; i++) {
    u64 now =
        static_cast<u64>(s->counters[ZN_STATISTICS_TRACKED[i]].load(std::memory_order_relaxed));
    u64 then = static_cast<u64>(s->last_saved[i].load(std::memory_order_relaxed));
    // The distance in unsigned arithmetic: it cannot overflow.
    u64 distance = static_cast<i64>(now - then) < 0 ? then - now : now - then;
    if (distance > static_cast<u64>(ZN_STATISTICS_SAVE_THRESHOLD)) {
      // The baseline moves before the write, so another thread that checks meanwhile does not find
      // the same distance and save as well.
      record_last_saved(s);
      return zn_statistics_save(s, log, path);
    }
  }
  return 0;
}

namespace {

// Reads at most ZN_STATISTICS_FILE_READ_LIMIT bytes. A failed open or read
// leaves *got at 0; the close's error is returned in *close_es.
u64 read_statistics_file(const char* path, u8* buffer, u64* got, u64* close_es) {
  *got = 0;
  *close_es = 0;
  file_object* f = nullptr;
  u64 es = file_open(&f, path, FILE_RDONLY | FILE_BINARY);
  if (es != 0) return es;
  // A read may come back short before the end of the file.
  while (es == 0 && *got < ZN_STATISTICS_FILE_READ_LIMIT) {
    u64 part = 0;
    es = file_read(f, buffer + *got, ZN_STATISTICS_FILE_READ_LIMIT - *got, &part);
    // Zero bytes mean the end of the file or a failed read; without this stop the end of the file
    // would loop forever.
    if (part == 0) break;
    *got += part;
  }
  // A partly read file is dropped as a whole, which sends zn_statistics_load into its branch for
  // files that are too small.
  if (es != 0) *got = 0;
  *close_es = file_close(f);
  return es;
}

// Replaces the counters by `n` of them, the current values first.
void grow(zn_statistics* s, u32 n) {
  // The new array is filled before the old one is freed. `n` must not be below s->count, and no
  // other thread may use the object, as its counters move to another address.
  std::atomic<i64>* counters = counters_create(n);
  for (u32 id = 0; id < s->count; id++)
    counters[id].store(s->counters[id].load(std::memory_order_relaxed), std::memory_order_relaxed);
  counters_destroy(s->counters);
  s->counters = counters;
  hx_bitmap_destroy(s->warned);
  // The new bitmap is empty, so counters that warned before can warn once more.
  s->warned = hx_bitmap_create(n);
  s->count = n;
}

void warn(log_object* log, const char* text) {
  if (log != nullptr) log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "%s", text);
}

void reset_after_mismatch(zn_statistics* s, log_object* log) {
  warn(log, "Statistics file checksum mismatch. Resetting statistics...");
  zn_statistics_reset(s);
}

}  // namespace

// Adds the file's values to the counters instead of replacing them, so an object that already
// holds values ends with the sums. A missing, short or corrupt file is logged; of these, only read
// and close errors reach the caller.
u64 zn_statistics_load(zn_statistics* s, log_object* log, const char* path) {
  zn_statistics_check(s, HX_CHECK_LIGHT);
  u8* buffer = static_cast<u8*>(mb_allocate(ZN_STATISTICS_FILE_READ_LIMIT));
  u64 got = 0;
  u64 close_es = 0;
  u64 es = read_statistics_file(path, buffer, &got, &close_es);
  // A missing file is no error to the caller. Its status is freed here because it is not returned,
  // and close_es is 0 since no file was opened.
  if (es != 0 && es_code(es) == ES_NOT_FOUND) {
    warn(log, "The statistics file is missing. Resetting statistics...");
    es_free(es);
    mb_free(buffer);
    return close_es;
  }
  // Other open and read errors also arrive here, because they leave `got` at 0; their status is
  // merged with that of the close. The check also keeps got - DIGEST_SIZE below from wrapping.
  if (got < DIGEST_SIZE) {
    warn(log, "The statistics file is too small. Resetting statistics...");
    mb_free(buffer);
    return es_merge(es, close_es);
  }

  // The load counts its own file access before the content is judged; a mismatch below resets this
  // along with the rest.
  zn_statistics_add3(s, log, ZN_STAT_OPEN_COUNT, 1, ZN_STAT_READ_COUNT, 1, ZN_STAT_READ_BYTES,
                     static_cast<i64>(got));

  u8 digest[DIGEST_SIZE];
  sf_md5_buffer(buffer, got - DIGEST_SIZE, digest);
  // A file whose digest holds may still claim more counters than it brings
  // (written by something else, or cut and re-digested): its values past
  // the bytes read do not exist, so it is treated as a corrupt file.
  u64 n = got >= 4 + DIGEST_SIZE ? get_le(buffer, 4) : 0;
  // The count has 4 bytes, so 8 * n cannot overflow 64 bits. 100 counters need at least 820 bytes
  // read.
  bool fits = got >= 4 + DIGEST_SIZE && 8 * n + 4 + DIGEST_SIZE <= got;
  if (memcmp(digest, buffer + got - DIGEST_SIZE, DIGEST_SIZE) != 0 || !fits) {
    reset_after_mismatch(s, log);
    mb_free(buffer);
    return close_es;
  }

  u32 file_count = static_cast<u32>(n);
  // Must come before the loop, which indexes up to file_count. The additional counters are kept,
  // so the next save writes them back.
  if (file_count > s->count) grow(s, file_count);
  for (u32 id = 0; id < file_count; id++)
    add_loaded(s, log, id, static_cast<i64>(get_le(buffer + 4 + 8 * u64{id}, 8)));

  // An older, shorter file: the next save writes the longer one.
  u64 full_size = 8 * u64{s->count} + 4 + DIGEST_SIZE;
  // Books the growth of the file ahead of that save: with 100 counters and a file of 98, 820 - 804
  // adds 16 bytes.
  if (got < full_size) s->counters[ZN_STAT_DISK].fetch_add(static_cast<i64>(full_size - got));

  // Cleared after the adds above, which mark the object as changed.
  s->changed.store(0, std::memory_order_release);
  record_last_saved(s);
  mb_free(buffer);
  return close_es;
}

// Attaches the image a save would write at this moment, digest included, without touching the
// counters or the changed flag.
u64 zn_statistics_quarantine_attach(const zn_statistics* s, hx_quarantine_event* event,
                                    log_object* log) {
  rope* image = zn_statistics_serialise(s);
  u64 es = hx_quarantine_event_attach(event, log, 0, "serialized statistics", rope_data(image),
                                      rope_length(image));
  rope_destroy(image);
  return es;
}
