// Array files: fixed-size blocks in one ordinary file with no header and no
// trailer (block i holds bytes i × block size to (i + 1) × block size − 1),
// kept open in a parallel file. The disk stash, disk arrays and disk bitmaps
// store their blocks here.
//
// Two sizes: the length (bytes that exist in the file) and the allocation
// (the capacity callers reserved, never below the length while open). Every
// transfer must lie inside the allocation; bytes past the length read as
// zeros. The allocation is bookkeeping: the file layer preallocates nothing.
//
// Errors: error stacks (hx_error.h), 0 for success. File-system failures come
// back as the file layer's stacks (codes follow errno: ENOSPC 50007...).
// Arguments that may come from stored data give codes, never assertions or
// reads outside the buffer: a transfer past the allocation is 50003 "IO out
// of bounds.", a block count whose bytes overflow 64 bits 50003 "Read too
// large." / "IO too long.", a delta whose bytes overflow 50003 "Block delta
// too large."; each carries a line with the block, offset in block, block
// count, byte length, block size and allocated blocks. Misuse by the program
// asserts (and returns 50003 when a test handler lets it return): "Array
// file not open.", "Array file is not open." (close), "Already open.",
// "Array file open." (delete), "Direct IO unsupported.", the NULL out
// pointers of hx_array_file_refresh_length and hx_array_file_create.
//
// Short reads: every read takes `*short_read` in as the permission for a
// short read and sets it on return. Fewer bytes than asked with the end
// at or past the length: the rest of the buffer is zeroed, success, flag
// clear. Fewer bytes before the length: allowed, the rest is zeroed and the
// flag set; not allowed, an error whose last line is "Short read." and the
// flag clear.
//
// Direct I/O: asked only when the block size is a multiple of 512
// (hx_array_file_direct_io_supported). The file system may refuse it, or
// want more than 512: hx_array_file_get_direct_alignment reports what the
// open file really does (0: no direct I/O). A call whose buffer, offset or
// length misses that alignment still works: reads go through an aligned
// bounce buffer, writes bypass direct I/O for that one call under the
// parallel file's exclusive lock. Callers that want the direct path supply
// buffers aligned to the reported alignment.
//
// I/O statistics: every call that takes an iostat (NULL: nothing counted)
// counts what the I/O wrappers count, plus the growth of the length as
// extension, and keeps the unused-allocation count equal to allocation −
// length of its open files (added at open, taken back at close).
//
// Crash behaviour: writes reach the file in place, nothing is durable before
// hx_array_file_sync; create_file, delete and rename sync the parent
// directory, so a name that the call reported is there after a power cut.
//
// Thread safety: reads may run on many threads at once, also beside one
// writer (the parallel file serialises writes and length changes; length
// and allocation are atomic words, so a reader never sees a torn size). Two
// writers, zeroings, resizes or a close at once on one array file are not
// allowed; open, close, rename, delete and set_block_size need the caller's
// exclusion.
//
// Ownership: hx_array_file_create makes the object, hx_array_file_destroy
// frees it (also when its close fails). hx_array_file_get_name returns a new
// string the caller frees with mb_free.
#ifndef HALVEX_DISK_HX_ARRAY_FILE_H
#define HALVEX_DISK_HX_ARRAY_FILE_H

#include <atomic>

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct rope;
struct file_parallel;
struct iostat;
struct log_object;

inline constexpr u32 HX_ARRAY_FILE_MAG1 = 0xC7957EAC;
inline constexpr u32 HX_ARRAY_FILE_MAG2 = 0xAB8A7BEB;

// The block size direct I/O needs to be a multiple of.
inline constexpr u32 HX_ARRAY_FILE_DIRECT_UNIT = 512;

// Object kind "array file". The I/O wrappers read path and file to rename
// one; everything else goes through the functions below.
struct hx_array_file {
  u32 mag1;                     // HX_ARRAY_FILE_MAG1
  u32 block_size;               // bytes per block
  rope* path;                   // the file's path; replaced by a rename
  file_parallel* file;          // the open file, NULL while closed
  std::atomic<u64> length;      // bytes in the file; 0 while closed
  std::atomic<u64> allocation;  // reserved bytes, never below length while open
  bool direct;                  // opened asking for direct I/O
  u32 mag2;                     // HX_ARRAY_FILE_MAG2
};

// One entry of a vector transfer: `block_count` whole blocks at `buffer`.
struct hx_array_file_vector {
  void* buffer;     // read into or written from; block_size × block_count bytes
  u64 block_count;  // blocks of this entry
};

// ------------------------------------------------------------ create, check, destroy

// Makes the object for `path` (closed, sizes 0) and opens the existing file
// when open_now (as hx_array_file_open with `direct`). If that open fails the
// object is freed, *out is NULL and the open's error returned. A block size
// of 0 is 50003 "Block size 0.".
u64 hx_array_file_create(const char* path, u32 block_size, bool direct, bool open_now, iostat* s,
                         hx_array_file** out);
// Asserts "NULL.", "MAG1" and "MAG2"; the strength changes nothing. True
// when all is well.
bool hx_array_file_check(const hx_array_file* af, hx_check_strength strength);
// Closes when open (as hx_array_file_close), frees the object; the close's
// error is the result.
u64 hx_array_file_destroy(hx_array_file* af, iostat* s, log_object* lg);

// ------------------------------------------------------------ open, close, files

// Opens the existing file read-write (never creates it); with direct, asks
// for direct I/O (the block size must be a multiple of 512). Length and
// allocation come from the file system (allocation = max(st_blocks × 512,
// size)). On failure the object stays closed.
u64 hx_array_file_open(hx_array_file* af, iostat* s, bool direct);
// Flushes, syncs and, when the path vanished under the open handle,
// re-creates the file from the handle (logged at Warning "Successfully
// reconstructed \"%s\"." when lg is given), then closes. Every error of
// these steps is merged into the result: a failed sync is never reported as
// success. The object is closed afterwards in every case.
u64 hx_array_file_close(hx_array_file* af, iostat* s, log_object* lg);
bool hx_array_file_is_open(const hx_array_file* af);
// Whether a file exists at the path (open or not).
u64 hx_array_file_exists(hx_array_file* af, iostat* s, bool* exists);
// Creates (or empties) the file at `path`, length 0, and syncs its
// directory; block_count × block_size is counted as newly allocated.
// affinity: NULL for none, else 8 bytes (not a C string: a prefix of 1 to 4 characters
// padded with NULs, then four digits). A file layer that cannot place or
// preallocate files (50008, 50012 or "Operation unsupported.") is logged to
// lg at Notice and ignored; other failures are returned.
u64 hx_array_file_create_file(iostat* s, const char* path, u32 block_size, u64 block_count,
                              const char* affinity, log_object* lg);
// Deletes the file at the path and syncs its directory; the object must be
// closed.
u64 hx_array_file_delete(hx_array_file* af);
// Open: renamed through the parallel file, which keeps its handle; closed: a
// rename of a regular file. The directories are synced; only after success
// does the recorded path change.
u64 hx_array_file_rename(hx_array_file* af, iostat* s, const char* new_path);

// ------------------------------------------------------------ transfers

// Reads blocks [first, first + count) into buf (count × block size bytes).
u64 hx_array_file_read_blocks(hx_array_file* af, iostat* s, u64 first, u64 count, bool* short_read,
                              void* buf);
// Reads consecutive blocks from `first`, each entry's blocks into its
// buffer. Every entry starts with the caller's permission; when short reads
// are allowed the first entry that comes back short ends the call (flag set,
// success). No entries: nothing.
u64 hx_array_file_read_blocks_vector(hx_array_file* af, iostat* s, u64 first,
                                     const hx_array_file_vector* list, u64 entries,
                                     bool* short_read);
// Reads `length` bytes at block × block size + offset.
u64 hx_array_file_read_in_block(hx_array_file* af, iostat* s, u64 block, u32 offset,
                                bool* short_read, void* buf, u64 length);
// Writes whole blocks; a gap after the end of the file is filled with zeros.
u64 hx_array_file_write_blocks(hx_array_file* af, iostat* s, u64 first, u64 count, const void* buf);
u64 hx_array_file_write_blocks_vector(hx_array_file* af, iostat* s, u64 first,
                                      const hx_array_file_vector* list, u64 entries);
u64 hx_array_file_write_in_block(hx_array_file* af, iostat* s, u64 block, u32 offset,
                                 const void* buf, u64 length);
// Zeros blocks [first, first + count). Without extend the span is clipped to
// the length (nothing when it starts at or past it); with extend the whole
// span is written and the length becomes its end (for spans that start at
// the stored end).
u64 hx_array_file_zero_blocks(hx_array_file* af, iostat* s, u64 first, u64 count, bool extend);

// ------------------------------------------------------------ sizes

// Allocation += delta blocks, floored at 0. Growing with use_fs asks the file
// system to extend (50007 is returned with nothing changed, other refusals
// ignored); shrinking below the length cuts the file; shrinking otherwise
// with use_fs gives space back. 0: nothing.
u64 hx_array_file_resize_by(hx_array_file* af, iostat* s, i64 delta, bool use_fs);
// Allocation = max(count × block size, length), the file system asked as in
// resize_by.
u64 hx_array_file_set_allocation(hx_array_file* af, iostat* s, u64 count);
// count ≤ stored blocks: the file is cut to count blocks and length and
// allocation become count × block size. Otherwise nothing.
u64 hx_array_file_truncate(hx_array_file* af, iostat* s, u64 count);
// Cuts a partial last block: *cut and *bytes_cut say what was removed.
u64 hx_array_file_trim_partial_block(hx_array_file* af, iostat* s, bool* cut, u64* bytes_cut);
// Re-reads the length from the open file: *stored_blocks whole blocks,
// *whole when no partial block follows them.
u64 hx_array_file_refresh_length(hx_array_file* af, u64* stored_blocks, bool* whole);
// The highest block at or below `start` with a non-zero byte, in *block;
// all ones when there is none, when start is negative, and with the error
// of a failed read. Reads up to 1 MiB at a time from the top down.
u64 hx_array_file_find_last_nonzero_block(hx_array_file* af, iostat* s, i64 start, u64* block);

// ------------------------------------------------------------ durability

u64 hx_array_file_flush(hx_array_file* af);
// Flush and fdatasync; both errors merged.
u64 hx_array_file_sync(hx_array_file* af);
// When the path vanished under the open handle: re-creates it from the
// handle's bytes, reopens it (without direct I/O) and sets *reconstructed.
u64 hx_array_file_reconstruct(hx_array_file* af, iostat* s, bool* reconstructed);

// ------------------------------------------------------------ queries

u64 hx_array_file_get_allocated_blocks(const hx_array_file* af);
u64 hx_array_file_get_allocated_bytes(const hx_array_file* af);  // no open check
u64 hx_array_file_get_stored_blocks(const hx_array_file* af);
u64 hx_array_file_get_length(const hx_array_file* af);
u32 hx_array_file_get_block_size(const hx_array_file* af);  // no open check
// Asserts "Direct IO unsupported." when the file is direct and the size is
// not a multiple of 512 (and changes nothing).
void hx_array_file_set_block_size(hx_array_file* af, u32 block_size);
// A copy of the path (mb_strdup); the caller frees it with mb_free.
char* hx_array_file_get_name(const hx_array_file* af);
// The file system's allocation of the path / block size, without opening.
u64 hx_array_file_get_disk_allocated_blocks(hx_array_file* af, u64* count);
// The alignment a transfer must meet to go direct on the open file: a power
// of two of at least 512, or 0 when the file does no direct I/O (not asked,
// or refused by the file system).
u64 hx_array_file_get_direct_alignment(const hx_array_file* af);
bool hx_array_file_direct_io_supported(u32 block_size);

#endif
