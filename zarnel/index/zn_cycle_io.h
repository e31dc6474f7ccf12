// Cycles, buckets and runs of cycles on the index data disk array: block n
// of the array is cycle n, in the stored form of zn_cycle.h. Every call
// goes through the accounted disk arrays (base/zn_disk_array.h), counts its
// index statistic, and returns an error stack the caller owns with its own
// line added last ("Error reading index cycle %u.", ...).
//
// A read forces the header to what the reader asked for, whatever the
// block held: the number it was read as, a bit count of at most 32, the
// configured bucket count and the mask cut to its bit count; so no stored
// header value steers an access. A file cut short reads as zeros with the
// Warning "Index file appears to have been truncated.", never as an error.
// After a failed read the cycle, bucket or buffer holds undefined bytes and
// the caller discards it.
//
// Reads and writes of whole cycles are timed as the metrics "index cycle
// read" and "index cycle write" while the library runs.
//
// Thread safety: the caller holds the lock of each cycle it passes; a
// cycle buffer belongs to one thread.
#ifndef ZARNEL_INDEX_ZN_CYCLE_IO_H
#define ZARNEL_INDEX_ZN_CYCLE_IO_H

#include "halvex/foundation/hx_types.h"

struct hx_buffered_disk_array;
struct hx_disk_array;
struct log_object;
struct zn_blob_budget;
struct zn_cycle_buffer;
struct zn_settings;
struct zn_statistics;

// Cycle n into `cycle` (one cycle size). Asserts "Cycle is NULL!".
u64 zn_cycle_read(zn_statistics* s, log_object* log, const zn_settings* settings,
                  hx_disk_array* array, u8* cycle, u32 n);
// The cycle to the block its header numbers. Adds the bytes the array grew
// to ZN_STAT_DISK.
u64 zn_cycle_write(zn_statistics* s, log_object* log, hx_disk_array* array, const u8* cycle);
// Bucket `bucket` of cycle n into a 512-byte buffer, charging one index
// bucket read to `budget` when one is given.
u64 zn_cycle_read_bucket(zn_statistics* s, log_object* log, hx_disk_array* array,
                         zn_blob_budget* budget, u8* bucket_buffer, u32 n, u32 bucket);
u64 zn_cycle_write_bucket(zn_statistics* s, log_object* log, hx_disk_array* array,
                          const u8* bucket_buffer, u32 n, u32 bucket);
// Cycles first .. first + count - 1 into the buffer's first count slots,
// in one buffered read counted as one cycle read. Asserts "Cycle buffer is
// not large enough." when count exceeds the slots.
u64 zn_cycle_read_many(zn_statistics* s, log_object* log, const zn_settings* settings,
                       hx_buffered_disk_array* buffered, zn_cycle_buffer* buffer, u32 first,
                       u32 count);
// The buffer's first count slots to cycles first .. first + count - 1, as
// one run counted as one cycle write.
u64 zn_cycle_write_many(zn_statistics* s, log_object* log, hx_buffered_disk_array* buffered,
                        zn_cycle_buffer* buffer, u32 first, u32 count);
// The buffer's first count slots, each to the block its header numbers, in
// ascending cycle-number order (a number held twice is written once);
// stops at the first error.
u64 zn_cycle_write_buffer_in_order(zn_statistics* s, log_object* log, hx_disk_array* array,
                                   zn_cycle_buffer* buffer, u32 count);

#endif
