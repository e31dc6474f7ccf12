// Disk bitmaps: large bitmaps kept on disk as equal runs with a counts
// file. Not built yet: this is the stand-in the block store's counting
// wrappers link against until the disk structures land. Every operation
// answers code 50008 (ES_NOT_SUPPORTED) naming itself and changes nothing;
// hx_disk_bitmap_open also sets *out to NULL. The real module replaces this
// one, keeping these signatures.
//
// Arguments, as the real module takes them: `statistics` is the I/O counter
// object the operation counts into, `log` may be NULL, `bytes_written`
// receives the bytes the operation wrote.
#ifndef HALVEX_DISK_HX_DISK_BITMAP_H
#define HALVEX_DISK_HX_DISK_BITMAP_H

#include "halvex/foundation/hx_types.h"

struct hx_bitmap_t;
struct hx_disk_bitmap;
struct iostat;
struct log_object;

// Opens "<name>.dat" and "<name>_counts.dat", creating them when missing.
u64 hx_disk_bitmap_open(const char* name, i64 run_bits, bool default_set, bool direct,
                        iostat* statistics, log_object* log, hx_disk_bitmap** out, bool* created,
                        bool* truncated, u64* bytes_written);
// Syncs and closes both files and frees the bitmap.
u64 hx_disk_bitmap_close(hx_disk_bitmap* bitmap, iostat* statistics, log_object* log);
// Creates an empty bitmap's two files.
u64 hx_disk_bitmap_create_files(const char* name, iostat* statistics, log_object* log,
                                u64* bytes_written);
// Deletes both files.
u64 hx_disk_bitmap_delete_files(const char* name, iostat* statistics);
// Reads run `run` into `bits` (exactly one run long).
u64 hx_disk_bitmap_read(hx_disk_bitmap* bitmap, hx_bitmap_t* bits, u64 run, iostat* statistics,
                        log_object* log, u64* bytes_written);
// Writes run `run` from `bits` (exactly one run long).
u64 hx_disk_bitmap_write(hx_disk_bitmap* bitmap, const hx_bitmap_t* bits, u64 run,
                         iostat* statistics, u64* bytes_written);
u64 hx_disk_bitmap_flush(hx_disk_bitmap* bitmap, iostat* statistics, log_object* log);
u64 hx_disk_bitmap_sync(hx_disk_bitmap* bitmap, iostat* statistics, log_object* log);
// Appends runs up to `run_count`, every bit the bitmap's default.
u64 hx_disk_bitmap_extend(hx_disk_bitmap* bitmap, u64 run_count, iostat* statistics,
                          log_object* log, u64* bytes_written);

#endif
