/*
 * Moves index cycles between memory and the index data array, as one whole cycle, one bucket, or a
 * run held in a cycle buffer. Cycle n lives in block n of the array, so the number alone decides
 * where the bytes go. An array error gets context added and its code is returned, with 0 meaning
 * success. A short read counts as success with a warning, and reads of whole cycles then force
 * each header to the number asked for.
 */
#include "zarnel/index/zn_cycle_io.h"

#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_buffered_disk_array.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_buffer.h"
#include "zarnel/pool/zn_blob_budget.h"
#include "zarnel/settings/zn_budget_mask.h"

namespace {

constexpr const char* kReadMetric = "index cycle read";
constexpr const char* kWriteMetric = "index cycle write";

// Statistics are optional: with a null s the count is dropped and the I/O goes ahead.
void add_stat(zn_statistics* s, log_object* log, u32 id, i64 amount) {
  if (s != nullptr) zn_statistics_add(s, log, id, amount);
}

void warn_truncated(log_object* log, bool short_read) {
  if (short_read && log != nullptr) {
    log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
               "Index file appears to have been truncated.");
  }
}

using hx::metrics::Timed;

}  // namespace

u64 zn_cycle_read(zn_statistics* s, log_object* log, const zn_settings* settings,
                  hx_disk_array* array, u8* cycle, u32 n) {
  HX_ASSERT(cycle != nullptr, "Cycle is NULL!");
  Timed timed(kReadMetric);
  add_stat(s, log, ZN_STAT_CYCLE_READ_COUNT, 1);
  bool short_read = false;
  const u64 es = zn_disk_array_read_blocks(s, log, array, cycle, &short_read, n, 1);
  if (es != 0) {
    es_add(es, "Error reading index cycle %u.", n);
    return es;
  }
  warn_truncated(log, short_read);
  // Must follow the read, which fills the same memory and would overwrite a header set earlier.
  zn_cycle_force_header(cycle, settings, n);
  return 0;
}

u64 zn_cycle_write(zn_statistics* s, log_object* log, hx_disk_array* array, const u8* cycle) {
  Timed timed(kWriteMetric);
  // The block comes from the cycle's own header, so the header must be right before the call.
  const u32 n = zn_cycle_get_number(cycle);
  add_stat(s, log, ZN_STAT_CYCLE_WRITE_COUNT, 1);
  u64 grown = 0;
  const u64 es = zn_disk_array_write_blocks(s, log, array, cycle, n, 1, &grown);
  // Added before the error check, so growth reported by a failed write is still counted.
  add_stat(s, log, ZN_STAT_DISK, static_cast<i64>(grown));
  if (es != 0) es_add(es, "Error writing index cycle %u.", n);
  return es;
}

// The budget is optional and is charged before the read, so a failed read costs the same as a good
// one.
u64 zn_cycle_read_bucket(zn_statistics* s, log_object* log, hx_disk_array* array,
                         zn_blob_budget* budget, u8* bucket_buffer, u32 n, u32 bucket) {
  add_stat(s, log, ZN_STAT_BUCKET_READ_COUNT, 1);
  if (budget != nullptr) zn_blob_budget_charge(budget, ZN_BLOB_BUDGET_INDEX_BUCKET_READS);
  bool short_read = false;
  // The + 1 skips the first ZN_BUCKET_SIZE bytes of the block: bucket 0 starts at 1 *
  // ZN_BUCKET_SIZE, bucket 3 at 4 * ZN_BUCKET_SIZE. The sum is done in 64 bits, but the result
  // must fit in u32.
  const u64 es = zn_disk_array_read_in_block(s, log, array, bucket_buffer, ZN_BUCKET_SIZE, n,
                                             static_cast<u32>((u64{bucket} + 1) * ZN_BUCKET_SIZE),
                                             &short_read);
  if (es != 0) {
    es_add(es, "Error reading bucket in index cycle %u.", n);
    return es;
  }
  warn_truncated(log, short_read);
  return 0;
}

u64 zn_cycle_write_bucket(zn_statistics* s, log_object* log, hx_disk_array* array,
                          const u8* bucket_buffer, u32 n, u32 bucket) {
  add_stat(s, log, ZN_STAT_BUCKET_WRITE_COUNT, 1);
  const u64 es = zn_disk_array_write_in_block(s, log, array, bucket_buffer, ZN_BUCKET_SIZE, n,
                                              static_cast<u32>((u64{bucket} + 1) * ZN_BUCKET_SIZE));
  if (es != 0) es_add(es, "Error writing bucket in index cycle %u.", n);
  return es;
}

u64 zn_cycle_read_many(zn_statistics* s, log_object* log, const zn_settings* settings,
                       hx_buffered_disk_array* buffered, zn_cycle_buffer* buffer, u32 first,
                       u32 count) {
  zn_cycle_buffer_check(buffer);
  HX_ASSERT(count <= buffer->slot_count, "Cycle buffer is not large enough.");
  Timed timed(kReadMetric);
  // Counts one per call, not per cycle: reading 8 cycles adds 1.
  add_stat(s, log, ZN_STAT_CYCLE_READ_COUNT, 1);
  bool short_read = false;
  const u64 es = zn_buffered_disk_array_read_blocks(s, log, buffered, 0, buffer->data, &short_read,
                                                    first, count);
  if (es != 0) {
    es_add(es, "Error reading %u index cycles starting at cycle %u.", count, first);
    return es;
  }
  warn_truncated(log, short_read);
  // Slot k receives block first + k, so first 40 and count 3 give cycles 40, 41 and 42.
  for (u32 k = 0; k < count; k++) {
    zn_cycle_force_header(zn_cycle_buffer_get_cycle(buffer, k), settings, first + k);
  }
  return 0;
}

// Slots go out in buffer order to blocks first onwards without a look at their headers, so slot k
// must already hold cycle first + k.
u64 zn_cycle_write_many(zn_statistics* s, log_object* log, hx_buffered_disk_array* buffered,
                        zn_cycle_buffer* buffer, u32 first, u32 count) {
  zn_cycle_buffer_check(buffer);
  HX_ASSERT(count <= buffer->slot_count, "Cycle buffer is not large enough.");
  Timed timed(kWriteMetric);
  add_stat(s, log, ZN_STAT_CYCLE_WRITE_COUNT, 1);
  u64 grown = 0;
  const u64 es =
      zn_buffered_disk_array_write_blocks(s, log, buffered, 0, buffer->data, first, count, &grown);
  add_stat(s, log, ZN_STAT_DISK, static_cast<i64>(grown));
  if (es != 0) es_add(es, "Error writing %u index cycles starting at cycle %u.", count, first);
  return es;
}

// Each pass picks the smallest number above the last one written, leaving the slots where they
// are. Slots holding 7, 3, 5 are written as 3, 5, 7, and a fourth pass finds nothing and ends. If
// two slots share a number, only the lower slot is written.
u64 zn_cycle_write_buffer_in_order(zn_statistics* s, log_object* log, hx_disk_array* array,
                                   zn_cycle_buffer* buffer, u32 count) {
  zn_cycle_buffer_check(buffer);
  HX_ASSERT(count <= buffer->slot_count, "Cycle buffer is not large enough.");
  // Ascending block order lets the files grow once, front to back, instead
  // of leaving holes a later write fills.
  bool any_written = false;
  u32 last = 0;
  for (;;) {
    u8* next = nullptr;
    for (u32 k = 0; k < count; k++) {
      u8* cycle = zn_cycle_buffer_get_cycle(buffer, k);
      const u32 n = zn_cycle_get_number(cycle);
      // Without any_written, cycle 0 would be skipped, because last also starts at 0.
      if (any_written && n <= last) continue;
      if (next == nullptr || n < zn_cycle_get_number(next)) next = cycle;
    }
    if (next == nullptr) return 0;
    // The first failure ends the loop, and cycles with lower numbers have already been written by
    // then.
    if (const u64 es = zn_cycle_write(s, log, array, next)) return es;
    last = zn_cycle_get_number(next);
    any_written = true;
  }
}
