// Disk arrays: a logical array of fixed-size blocks, numbered from 0,
// striped over numbered array files in runs of R blocks, round robin. There
// is no header: the state is the set of files and their lengths, and the
// open reconciles them to one consistent end, repairing a write a crash cut
// short.
//
// Naming: with one file its path is base + suffix; with F >= 2 files they
// live in the directory base + "/" as "%04u" + suffix, 0 .. F-1.
//
// Block mapping: block b is in run r = b / R, file r mod F, block
// (b / (R * F)) * R + b mod R of that file. A prefix of N blocks gives file
// i, with q = (N / R) / F and p = (N / R) mod F: q*R + R blocks when i < p,
// q*R + N mod R when i = p, q*R when i > p.
//
// Stored count and zeros: the open cuts trailing all-zero blocks, so the
// stored count is the last non-zero block + 1 (0 when every block is zero).
// Reads past the stored count and inside the capacity give zeros, and a
// write past it zero-fills the gap first. Callers may rely on a block of
// zeros written at the end not counting after a reopen.
//
// Modes, fixed at open: file-count mode (max_file_size 0): F =
// max_file_count in 1..255, R = blocks_per_run (1 with one file). File-size
// mode (max_file_size non-zero): max_file_count 256, blocks_per_run 1, F =
// 256 and R = max_file_size. Other combinations assert.
//
// Durability: transfers write through the array files without syncing;
// hx_disk_array_sync syncs every file. Creating the directory or a file,
// and the rename and delete by name, sync the directories holding the
// names, so a name the call reported survives a power cut. What a crash leaves is reconciled by
// the next open: each file is cut or zero-padded to the shape of one
// consistent prefix, ending at the file holding the most runs in use.
//
// Thread safety: the growth mutex ("Disk Array Growth Mutex (<base>)")
// serialises growth, truncation and every reading of the capacity and the
// stored count; transfers run outside it. Reads may run beside each other
// and beside writes of other blocks; callers serialise writes (one writer
// per array, as the buffered disk array does) and writes that touch the
// same blocks. Lock order: the buffered disk array's mutex, then the growth
// mutex, then the parallel file's lock.
//
// Errors: file-system failures come back as the file layer's error stacks.
// Programming errors assert with the texts named below.
//
// Differences from the block store's calling shapes (its wrappers map
// them): hx_disk_array_create takes the total block count and reports a
// created flag where the block store passes a growth and receives the bytes
// created; the block store's "file blocks" query is
// hx_disk_array_get_capacity here.
#ifndef HALVEX_DISK_HX_DISK_ARRAY_H
#define HALVEX_DISK_HX_DISK_ARRAY_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct hx_array_file;
struct hx_array_file_queue;
struct hx_disk_array;
struct hx_quarantine_event;
struct iostat;
struct log_object;

inline constexpr u32 HX_DISK_ARRAY_MAG1 = 0xD931FAC6;
inline constexpr u32 HX_DISK_ARRAY_MAG2 = 0xEAF4C214;
// Blocks per batch of a block-range transfer: each batch is sorted by file
// and merged into one vector transfer per run of neighbouring blocks.
inline constexpr u64 HX_DISK_ARRAY_BATCH_BLOCKS = 32;

// ------------------------------------------------------------ lifetime

// Creates the directory (F >= 2) and every file of a new array, each empty
// with ceil(total / F) rounded up to a multiple of R blocks counted as
// allocated. *created is true when the directory was made. `affinity` (1-4
// characters, or NULL) names each file's placement: prefix, NUL padding to
// 4 bytes, then the file number as "%04u" (numbers above 9999 wrap, with an
// Information line). REQUIRES: file_count >= 1 ("Not enough files.").
u64 hx_disk_array_create(const char* affinity, const char* base, const char* suffix,
                         iostat* statistics, u32 file_count, u64 blocks_per_run, u32 block_size,
                         u64 total_blocks, bool* created, log_object* log);

// Opens the array, creating the directory and any missing file, and
// reconciles the files (see Durability). *created is true when it created
// the directory or a file, or padded a file. growth_increment: the least
// number of blocks per file by which the array grows (0: as needed); a
// non-zero value also asks the file system for allocation. On failure *out
// is NULL and everything opened is closed again.
u64 hx_disk_array_open(hx_disk_array** out, const char* affinity, const char* base,
                       const char* suffix, u32 max_file_count, u64 max_file_size,
                       u64 blocks_per_run, u32 block_size, u32 growth_increment, bool direct,
                       iostat* statistics, bool* created, log_object* log);

// Closes every file (each syncs) and frees the array; returns the first
// close error, the rest merged away. The array is gone in every case.
u64 hx_disk_array_close(hx_disk_array* array, iostat* statistics, log_object* log);

// LIGHT: guard words. NORMAL: also the file list and growth mutex. FULL:
// also every file's block size and the stored count against the files.
void hx_disk_array_check(const hx_disk_array* array, hx_check_strength strength);

// ------------------------------------------------------------ transfers

// Reads `count` blocks from `first` into buffer (count * block size bytes,
// reported in *bytes). Blocks past the stored count read as zeros, also
// past the capacity (without I/O). With
// *short_flag true on entry, a file that ends early is no error: the rest
// of that transfer reads as zeros and *short_flag says whether any transfer
// came back short; with it false such a read fails ("Short read.").
u64 hx_disk_array_read_blocks(hx_disk_array* array, iostat* statistics, u64 first, u64 count,
                              bool* short_flag, void* buffer, u64* bytes);
// Reads `length` bytes at `offset` inside one block ("Attempt to read
// outside block." past its end).
u64 hx_disk_array_read_in_block(hx_disk_array* array, iostat* statistics, u64 block, u32 offset,
                                bool* short_flag, void* buffer, u64 length);
// Grows as needed, zero-fills any gap from the stored count to `first`,
// then writes; the stored count follows what reached the files, also after
// an error.
u64 hx_disk_array_write_blocks(hx_disk_array* array, iostat* statistics, u64 first, u64 count,
                               const void* buffer);
// As write_blocks for `length` bytes at `offset` inside one block ("Attempt
// to write outside single block."). A block past the stored count is zeroed
// whole first, so it counts at once (as a reopen would count it).
u64 hx_disk_array_write_in_block(hx_disk_array* array, iostat* statistics, u64 block, u32 offset,
                                 const void* buffer, u64 length);
// Writes zeros over the blocks, growing to hold them. Without extend only
// blocks below each file's end are written; with extend the files grow to
// hold them (use it only from the stored count on). The stored count is not
// refreshed: the writes that call it do.
u64 hx_disk_array_zero_blocks(hx_disk_array* array, iostat* statistics, u64 first, u64 count,
                              bool extend);
// The block store's name for zero_blocks.
u64 hx_disk_array_clear_blocks(hx_disk_array* array, iostat* statistics, u64 first, u64 count,
                               bool extend);

// ------------------------------------------------------------ size

// Shrinks to `count` blocks: below the stored count the files are cut
// (*removed: the blocks they lost); at or above it only spare allocation is
// given back. Nothing happens when the capacity does not exceed count. A
// failure part-way leaves the files already done cut and the counts true.
u64 hx_disk_array_truncate(hx_disk_array* array, iostat* statistics, u64 count, u64* removed);
// Syncs every file; every one is tried and the first error returned.
u64 hx_disk_array_sync(hx_disk_array* array);
// Re-creates, in file order, files removed from their directory while open;
// stops at the first error or the first file that needed nothing.
u64 hx_disk_array_reconstruct(hx_disk_array* array, iostat* statistics, bool* reconstructed);

// ------------------------------------------------------------ by name (closed arrays)

// Deletes the file (F = 1) or the directory with everything in it; a
// directory that is a symbolic link is deleted as the link only, with a
// Warning line. A missing array is no error.
u64 hx_disk_array_delete(const char* base, const char* suffix, u32 file_count, iostat* statistics,
                         log_object* log);
// True when the file (F = 1), or the directory and every numbered file,
// exist.
u64 hx_disk_array_exists(const char* base, const char* suffix, u32 file_count, iostat* statistics,
                         bool* exists);
// Renames base + suffix (F = 1) or the directory.
u64 hx_disk_array_rename(const char* old_base, const char* new_base, const char* suffix,
                         u32 file_count);

// ------------------------------------------------------------ queries

u64 hx_disk_array_get_capacity(hx_disk_array* array);     // blocks allocated over all files
u64 hx_disk_array_get_block_count(hx_disk_array* array);  // the stored count
u64 hx_disk_array_get_byte_size(hx_disk_array* array);    // stored count * block size
u32 hx_disk_array_get_block_size(const hx_disk_array* array);
u32 hx_disk_array_get_file_count(const hx_disk_array* array);
u64 hx_disk_array_get_blocks_per_run(const hx_disk_array* array);
// The array's own strings, valid while it is open.
const char* hx_disk_array_get_name(const hx_disk_array* array);
const char* hx_disk_array_get_suffix(const hx_disk_array* array);
// The file index of `block`; *byte_offset its offset in that file.
u32 hx_disk_array_locate_block(const hx_disk_array* array, u64 block, u64* byte_offset);
// A new string (free with mb_free) holding the path of the block's file;
// *byte_offset its offset there. hx_disk_array_get_block_location is the
// block store's name for it.
char* hx_disk_array_get_block_path(const hx_disk_array* array, u64 block, u64* byte_offset);
char* hx_disk_array_get_block_location(const hx_disk_array* array, u64 block, u64* byte_offset);

// Attaches the blocks around `block` in its file (from one before its run
// to the run's end, within the stored blocks) to a quarantine event, with
// the caller's description and the dd line that extracts the block. A block
// its file does not store is 50003 "Block %lu is not stored.".
// hx_disk_array_quarantine_slice is the block store's name for it.
u64 hx_disk_array_quarantine_block(hx_disk_array* array, hx_quarantine_event* event, u64 block,
                                   const char* description, log_object* log);
u64 hx_disk_array_quarantine_slice(hx_disk_array* array, hx_quarantine_event* event, u64 block,
                                   const char* description, log_object* log);

// ------------------------------------------------------------ for the disk array buffer

// File i (REQUIRES: i < file count, "Requested array file out of bounds.").
hx_array_file* hx_disk_array_get_file(hx_disk_array* array, u32 i);
// The queue of an array of two or more files, NULL with one.
hx_array_file_queue* hx_disk_array_get_queue(hx_disk_array* array);
// Grows every file's allocation so that block `highest` fits.
u64 hx_disk_array_grow(hx_disk_array* array, iostat* statistics, u64 highest);
// Re-adds the files' stored blocks into the stored count.
void hx_disk_array_refresh_block_count(hx_disk_array* array);
// Blocks of file i within the first n array blocks.
u64 hx_disk_array_file_share(u64 n, u64 blocks_per_run, u32 file_count, u32 i);

#endif
