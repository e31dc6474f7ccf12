// Disk bitmaps: a large bitmap kept on disk as equal runs, each with its
// digest, beside a small counts file holding every run's number of set
// bits, so a caller learns how full a run is without reading it.
//
// Files of a bitmap named N (every on-disk integer little-endian):
//   N.dat         the runs file: block r is run r, `run bytes` bytes of bits
//                 (the first bit in the most significant bit of byte 0, the
//                 exported order of hx_bitmap.h) followed by the 16-byte MD5
//                 of those bytes. Block size = run bytes + 16.
//   N_counts.dat  k u64 counts (set bits of runs 0 .. k-1), then the MD5 of
//                 those 8k bytes. A new counts file is the MD5 of no bytes.
// Names are held in ropes, never cut: a name whose longest file name
// ("N_counts.dat") would not fit a system path (PATH_MAX - 1 characters)
// fails with code 50003 before any file is touched.
//
// Crash promises:
// - A run is written whole in one block with its digest; a run that fails
//   its digest (torn, flipped) reads as code 50014 "Disk bitmap \"%s\" run
//   %lu is corrupt with \"checksum mismatch\"." (or "short read") and
//   nothing is changed. A torn last block is cut at open (*truncated).
// - The counts file is rewritten only by flush, sync and close. After a
//   crash it may be stale yet pass its digest. The open rebuilds the counts
//   from the runs when the counts file is missing, unreadable, fails its
//   digest, holds another number of counts than there are runs or a count
//   larger than a run, or a torn run was cut; an owner that knows its last stop was unclean asks
//   for the rebuild outright (hx_disk_bitmap_open_ex, rebuild_counts): the cluster table's open
//   passes it when its pool reports an unclean stop. The rebuild writes a run that fails its digest
//   back with default bits and logs it (Warning).
// - Creating, deleting and renaming the files syncs their directory.
// - hx_disk_bitmap_rename renames the runs file first: a rename interrupted
//   between the two files is finished by calling it again.
//
// Arguments: `statistics` is the I/O counter object an operation counts
// into (may be NULL), `log` may be NULL, `bytes_written` (never NULL)
// receives the bytes by which the two files grew: run bytes + 16 + 8 for
// every run appended, 16 for a new counts file.
//
// Errors are error stacks (hx_error.h); the file layer's codes pass
// through. A run number whose bytes would overflow is 50003 "Disk bitmap
// \"%s\" has no run %lu.", nothing changed. Programming errors assert:
// "run_length not byte aligned.", "run_length too large.", "Bitmap is
// NULL.", "Bitmap wrong size.", a damaged object's guard words.
//
// Ownership and threads: the open returns an object that only
// hx_disk_bitmap_close frees (also when the close fails). A disk bitmap has
// no lock: its caller serialises every call on one bitmap.
#ifndef HALVEX_DISK_HX_DISK_BITMAP_H
#define HALVEX_DISK_HX_DISK_BITMAP_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct hx_bitmap_t;
struct hx_disk_bitmap;
struct iostat;
struct log_object;

inline constexpr u32 HX_DISK_BITMAP_MAG1 = 0xD699C778;
inline constexpr u32 HX_DISK_BITMAP_MAG2 = 0x829895D7;
// Bytes of a digest: after every run and after the counts.
inline constexpr u32 HX_DISK_BITMAP_DIGEST_BYTES = 16;
// The largest run length, in bits: its block (run bytes + 16) still has a
// 32-bit size.
inline constexpr i64 HX_DISK_BITMAP_MAX_RUN_BITS =
    (i64{0xFFFFFFFF} - HX_DISK_BITMAP_DIGEST_BYTES) * 8;

// Bits per run of a runs file of block size n: (n - 16) * 8, 0 below 16.
u64 hx_disk_bitmap_bits_per_run(u32 block_size);

// ------------------------------------------------------------ open, close

// Opens "<name>.dat" and "<name>_counts.dat", creating both (*created,
// *bytes_written 16) when the runs file is missing; a missing or damaged
// counts file is made anew and rebuilt. run_bits: a multiple of 8 up to
// HX_DISK_BITMAP_MAX_RUN_BITS. default_set: the value of every bit of a
// run appended by extension. direct: direct I/O, taken only when the block
// size is a multiple of 512. On failure *out is NULL and nothing stays
// open.
u64 hx_disk_bitmap_open(const char* name, i64 run_bits, bool default_set, bool direct,
                        iostat* statistics, log_object* log, hx_disk_bitmap** out, bool* created,
                        bool* truncated, u64* bytes_written);
// The same, and with rebuild_counts the counts are rebuilt from the runs
// even when the counts file looks sound (after an unclean stop).
// *counts_rebuilt (may be NULL) tells whether they were.
u64 hx_disk_bitmap_open_ex(const char* name, i64 run_bits, bool default_set, bool direct,
                           bool rebuild_counts, iostat* statistics, log_object* log,
                           hx_disk_bitmap** out, bool* created, bool* truncated,
                           bool* counts_rebuilt, u64* bytes_written);
// Syncs both files, cuts the counts file to its counts, closes and frees
// the bitmap; every error is merged into the result.
u64 hx_disk_bitmap_close(hx_disk_bitmap* bitmap, iostat* statistics, log_object* log);
// Asserts the guard words; with HX_CHECK_NORMAL or more also that the
// counts do not outnumber the runs.
void hx_disk_bitmap_check(const hx_disk_bitmap* bitmap, hx_check_strength strength);

// ------------------------------------------------------------ files by name

// Creates an empty runs file and a new counts file; *bytes_written 16.
u64 hx_disk_bitmap_create(const char* name, iostat* statistics, log_object* log,
                          u64* bytes_written);
// Deletes both files (each tried; errors merged). Neither file there is
// an error; one of the two missing (an ended process may leave half a
// pair) is not.
u64 hx_disk_bitmap_delete(const char* name);
// Whether "<name>.dat" exists.
u64 hx_disk_bitmap_exists(const char* name, iostat* statistics, log_object* log, bool* exists);
// Renames both files, the runs file first; *renamed tells whether a file
// was renamed. Fails, renaming nothing, when both names hold a bitmap
// ("Disk bitmaps [%s] and [%s] both exist."). A call after an interrupted
// rename renames the counts file alone. With strict, also fails when no
// bitmap of either name exists ("No disk bitmap named [%s] or [%s]
// exists."); a strict call whose rename already happened succeeds.
u64 hx_disk_bitmap_rename(const char* old_name, const char* new_name, iostat* statistics,
                          log_object* log, bool strict, bool* renamed);

// ------------------------------------------------------------ runs

// Reads run `run` into `bits` (exactly one run long), first appending
// default runs up to it when it lies past the end; records its count. A
// run that fails its digest is 50014 and changes nothing.
u64 hx_disk_bitmap_read_run(hx_disk_bitmap* bitmap, hx_bitmap_t* bits, u64 run, iostat* statistics,
                            log_object* log, u64* bytes_written);
// Writes run `run` from `bits` (exactly one run long), first appending
// default runs up to it; records its count (on disk at the next flush).
u64 hx_disk_bitmap_write_run(hx_disk_bitmap* bitmap, const hx_bitmap_t* bits, u64 run,
                             iostat* statistics, u64* bytes_written);
// Appends default runs until there are `run_count`.
u64 hx_disk_bitmap_extend(hx_disk_bitmap* bitmap, u64 run_count, iostat* statistics,
                          log_object* log, u64* bytes_written);
// Cuts the bitmap to `run_count` runs when it holds more (runs and their
// counts); otherwise nothing.
u64 hx_disk_bitmap_truncate(hx_disk_bitmap* bitmap, u64 run_count, iostat* statistics);
// Flushes the runs file and rewrites the counts file.
u64 hx_disk_bitmap_flush(hx_disk_bitmap* bitmap, iostat* statistics, log_object* log);
// Flush, then syncs both files.
u64 hx_disk_bitmap_sync(hx_disk_bitmap* bitmap, iostat* statistics, log_object* log);

// ------------------------------------------------------------ getters

u64 hx_disk_bitmap_get_run_count(const hx_disk_bitmap* bitmap);  // runs stored
// Set bits of the run, 0 for a run beyond the counts.
u64 hx_disk_bitmap_get_run_set_count(const hx_disk_bitmap* bitmap, u64 run);
u64 hx_disk_bitmap_get_bits_per_run(const hx_disk_bitmap* bitmap);
// Bytes of both files: runs file length + 8 * counts + 16.
u64 hx_disk_bitmap_get_byte_size(const hx_disk_bitmap* bitmap);

// ------------------------------------------------------------ the block store's names
// The same operations under the names the block store's wrappers call.

u64 hx_disk_bitmap_create_files(const char* name, iostat* statistics, log_object* log,
                                u64* bytes_written);
// statistics is not used.
u64 hx_disk_bitmap_delete_files(const char* name, iostat* statistics);
u64 hx_disk_bitmap_read(hx_disk_bitmap* bitmap, hx_bitmap_t* bits, u64 run, iostat* statistics,
                        log_object* log, u64* bytes_written);
u64 hx_disk_bitmap_write(hx_disk_bitmap* bitmap, const hx_bitmap_t* bits, u64 run,
                         iostat* statistics, u64* bytes_written);
u64 hx_disk_bitmap_get_run_bits(const hx_disk_bitmap* bitmap);   // = get_bits_per_run
u64 hx_disk_bitmap_get_disk_size(const hx_disk_bitmap* bitmap);  // = get_byte_size

#endif
