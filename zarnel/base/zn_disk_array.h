// Accounted disk arrays: the one way the store reaches Halvex's disk arrays
// (halvex/disk/hx_disk_array.h) for its index data, cluster header log,
// header index and journals.
//
// Every call that touches files takes the store's statistics object first
// (NULL: nothing is counted) and a log (may be NULL). It counts its file
// operations in a fresh I/O statistics object of its own and adds them to
// the store's statistics (zn_statistics_add_file_counters) whether or not
// it failed, so concurrent calls never share counters.
//
// Errors: error stacks the caller owns. A failure keeps Halvex's messages;
// the transfers add their site line "Internal reference #XXXXXXXX." last,
// then the error-number rule of zn_wrap.h is applied as critical (disk
// arrays hold store data): disk full 10014, out of resources 10009, a
// corrupt structure 6, anything else 10007. The rule is applied to every
// failing call here, sync and rename included, so a caller only ever sees
// block-store codes.
//
// Growth bytes: the writers report how many bytes the array files grew
// (the I/O statistics' extend bytes); a rewrite of stored blocks reports 0.
// Callers add them to ZN_STAT_DISK.
//
// Short reads: a file found shorter than its array says (cut behind the
// array's back) is reported through *short_read, never as an error; the
// blocks it lacks read as zeros. Blocks past the stored count read as zeros
// without being short.
//
// Thread safety: no state and no locks here; the disk arrays lock
// themselves (see hx_disk_array.h for what callers must serialise).
#ifndef ZARNEL_BASE_ZN_DISK_ARRAY_H
#define ZARNEL_BASE_ZN_DISK_ARRAY_H

#include "halvex/foundation/hx_types.h"

struct hx_disk_array;
struct iostat;
struct log_object;
struct zn_statistics;

// Flags of zn_disk_array_open.
enum : u8 {
  ZN_DISK_ARRAY_DIRECT = 1,  // transfer with direct I/O (setting DirectIO)
};

// ------------------------------------------------------------ by name

// Opens the array, creating the directory and files that are missing
// (*created then true). max_file_count 1..255 files, blocks_per_run blocks
// per run (1 with one file), growth the least blocks per file by which the
// files grow (0: as needed). affinity: 1-4 characters or NULL. On failure
// *out is NULL and what was opened is closed again (that close's error is
// dropped; the open's is returned).
u64 zn_disk_array_open(zn_statistics* s, log_object* log, hx_disk_array** out, const char* affinity,
                       const char* name, const char* extension, u32 max_file_count,
                       u64 blocks_per_run, u32 block_size, u32 growth, u8 flags, bool* created);
// Closes and frees the array (nothing for NULL). The array is gone in every
// case; the first close error is returned.
u64 zn_disk_array_close(zn_statistics* s, log_object* log, hx_disk_array* array);
// Creates the files of a new array with `growth` blocks counted as
// allocated in all (the index passes its cycle count). *growth_bytes: the
// bytes the files were extended by, 0 today (they start empty).
u64 zn_disk_array_create(zn_statistics* s, log_object* log, const char* affinity, const char* name,
                         const char* extension, u32 file_count, u64 blocks_per_run, u32 block_size,
                         u64 growth, u64* growth_bytes);
u64 zn_disk_array_exists(zn_statistics* s, log_object* log, const char* name, const char* extension,
                         u32 file_count, bool* exists);
// Deletes the files and their directory; a missing array is no error.
u64 zn_disk_array_delete(zn_statistics* s, log_object* log, const char* name, const char* extension,
                         u32 file_count);
// Renames the files (one file) or the directory. Nothing is counted.
u64 zn_disk_array_rename(const char* old_name, const char* new_name, const char* extension,
                         u32 file_count);

// ------------------------------------------------------------ transfers

// Reads count whole blocks from `first` into buffer (count x block size
// bytes). Site #B3A41DE0.
u64 zn_disk_array_read_blocks(zn_statistics* s, log_object* log, hx_disk_array* array, void* buffer,
                              bool* short_read, u64 first, u64 count);
// Reads `length` bytes at `offset` inside one block. REQUIRES: offset +
// length <= block size (asserts). Site #495C349B.
u64 zn_disk_array_read_in_block(zn_statistics* s, log_object* log, hx_disk_array* array,
                                void* buffer, u64 length, u64 block, u32 offset, bool* short_read);
// Writes count whole blocks, growing the files as needed. Site #164B8B93.
u64 zn_disk_array_write_blocks(zn_statistics* s, log_object* log, hx_disk_array* array,
                               const void* data, u64 first, u64 count, u64* growth_bytes);
// Writes `length` bytes at `offset` inside one block. Site #675DC012.
u64 zn_disk_array_write_in_block(zn_statistics* s, log_object* log, hx_disk_array* array,
                                 const void* data, u64 length, u64 block, u32 offset);
// Writes zeros over the blocks, growing the files to hold them. Site
// #F516478D.
u64 zn_disk_array_clear_blocks(zn_statistics* s, log_object* log, hx_disk_array* array, u64 first,
                               u64 count);
// Shortens the array to block_count blocks (*removed: blocks the files
// lost); nothing when it is not longer.
u64 zn_disk_array_truncate(zn_statistics* s, log_object* log, hx_disk_array* array, u64 block_count,
                           u64* removed);
// Syncs every file. Nothing is counted.
u64 zn_disk_array_sync(hx_disk_array* array);

// ------------------------------------------------------------ queries (no I/O)

u64 zn_disk_array_get_size(hx_disk_array* array);                // stored blocks x block size
u64 zn_disk_array_get_block_count(hx_disk_array* array);         // last non-zero block + 1
const char* zn_disk_array_get_name(const hx_disk_array* array);  // valid while open
u64 zn_disk_array_get_file_blocks(hx_disk_array* array);         // blocks the files hold
// The path of the file that holds `block` (a new string: mb_free it) and
// the block's byte offset there: file (block / R) mod F, offset ((block /
// (R x F)) x R + block mod R) x block size.
char* zn_disk_array_get_block_location(const hx_disk_array* array, u64 block, u64* byte_offset);

// ------------------------------------------------------------ for the accounted wrappers

// The end of one accounted call (this module's and the buffered arrays'):
// adds io's counters to s (when not NULL), reads the growth bytes out of it
// (when asked), finalises it; on failure adds "Internal reference #<site>."
// (site not NULL) and applies the rule as critical. Returns es.
u64 zn_disk_array_account(zn_statistics* s, log_object* log, iostat* io, u64 es, const char* site,
                          u64* growth_bytes);

#endif
