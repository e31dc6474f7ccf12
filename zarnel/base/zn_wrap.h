// The counting wrappers: the one way the block store reaches Halvex's
// file, directory, thread, lock and allocation operations.
//
// A wrapper does two things beside the call: it counts the file operation
// in the pool's statistics (zn_statistics.h), so the store reports its own
// I/O, and it re-codes Halvex's error codes into block-store codes
// (zn_error.h) by the error-number rule:
//
//   50007 disk full          10014 critical, 10015 otherwise
//   50010 out of resources   10009
//   50014 corrupt structure  6
//   any other code           10007 critical, 11 otherwise
//
// "Critical" is the caller's word for a store-critical file (the states
// file and the lock file are handled as critical): its failure is a store
// error, not a file error. Re-coding changes only the code: Halvex's
// messages stay in the stack as they were.
//
// Common leading arguments of the counting wrappers: the statistics object
// (NULL: nothing is counted), the log (may be NULL), a context word passed
// through unused, and the critical flag. Counts are made whether or not the
// operation failed unless a wrapper says "on success".
//
// Errors: error stacks the caller owns; programming errors (NULL out
// pointers, a recursive delete) are assertions. Thread safety: no state;
// statistics updates are atomic, so any thread may call any wrapper.
#ifndef ZARNEL_BASE_ZN_WRAP_H
#define ZARNEL_BASE_ZN_WRAP_H

#include <cstdarg>

#include "halvex/foundation/hx_thread.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct condition;
struct file_object;
struct file_alloc_element;
struct hash_thread;
struct hx_bitmap_t;
struct hx_disk_bitmap;
struct hx_shared_memory_t;
struct hx_mutex;
struct log_object;
struct mutex_shared;
struct mutex_space;
struct mutex_variable;
struct read_thread;
struct rope;
struct dirread;
struct write_thread;
struct zn_statistics;

// Path of the store's lock file below its root directory.
inline constexpr const char* ZN_LOCK_FILE_NAME = "admin/file_lock.txt";

// ------------------------------------------------------------ the rule

// Re-codes the stack by the table above and returns it; 0 gives 0.
u64 zn_wrap_set_error_number(u64 es, u32 critical);

// ------------------------------------------------------------ files
// Each: (statistics, log, context, critical, ...); an error gets the rule
// unless said otherwise.

// Opens a file object (*out NULL on failure). A failure with FILE_CREATE
// in flags adds "Error creating file \"%s\".". With FILE_EXCL an existing
// file is code 2 instead of the rule, so a caller can tell it from an I/O
// failure. Open +1 on success.
u64 zn_wrap_file_open(zn_statistics* s, log_object* log, u64 context, u32 critical,
                      const char* path, u64 flags, file_object** out);
// Syncs a directory. Open +1.
u64 zn_wrap_dir_sync(zn_statistics* s, log_object* log, u64 context, u32 critical,
                     const char* path);
// Reads up to n bytes (*got: bytes read). Read +1, read bytes + *got.
u64 zn_wrap_file_read(zn_statistics* s, log_object* log, u64 context, u32 critical, file_object* f,
                      u8* buffer, u64 n, u64* got);
// Reads one line into the empty rope `line` (at most `maximum` bytes). Any
// failure adds "Maximum line length reached (%lu) on line %lu." and "Error
// reading from file \"%s\".". Read +1, read bytes + the line's length.
u64 zn_wrap_file_read_line(zn_statistics* s, log_object* log, u64 context, u32 critical,
                           file_object* f, u64 line_number, rope* line, u64 maximum);
// Appends the whole file, at most `limit` bytes (0: no limit), to the empty
// rope `data`. Open +1, read bytes + length, read + (length / 1 MiB) + 1.
u64 zn_wrap_file_read_whole(zn_statistics* s, log_object* log, u64 context, u32 critical,
                            const char* path, u64 limit, rope* data);
// Loads at most `limit` bytes of the file into buffer (*length: bytes
// loaded) through an I/O counter object; *missing tells whether the failure
// was "not found" (50005). The twelve file counters on success.
u64 zn_wrap_file_load(zn_statistics* s, log_object* log, u64 context, u32 critical,
                      const char* path, u64 limit, u8* buffer, u64* length, bool* missing);
// Opens path (flags plus read-only binary), seeks to offset, reads up to
// length bytes (*got), closes. A missing file is success with 0 bytes and
// the Warning "File \"%s\" is missing."; fewer bytes than asked log "File
// \"%s\" is truncated.". The error (first of read and close) has the rule
// applied twice, so it ends as 10007 (critical) or 11: nothing else.
u64 zn_wrap_file_read_at(zn_statistics* s, log_object* log, u64 context, u32 critical,
                         const char* path, u64 offset, u64 length, u64 flags, u8* buffer, u64* got);
// Opens path (flags plus read-only binary; FILE_DIRECT reads a file whose
// length is a multiple of the alignment without the page cache, the file
// object sending anything else through it), reads until the file ends or
// `capacity` bytes are in buffer (*got), closes. A missing file is a
// failure like any other (the rule), its first message the system's "not
// found" text: zn_wrap_error_is_not_found tells it apart. Open +1 on
// success, read +1 for each read call, read bytes + *got.
u64 zn_wrap_file_read_buffer(zn_statistics* s, log_object* log, u64 context, u32 critical,
                             const char* path, u64 flags, u8* buffer, u64 capacity, u64* got);
// True when a file-layer failure, re-coded or not, came from the system's
// "no such file or directory" (a missing file, or a missing directory on
// its path). 0 gives false.
bool zn_wrap_error_is_not_found(u64 es);
// Seek +1.
u64 zn_wrap_file_seek(zn_statistics* s, log_object* log, u64 context, u32 critical, file_object* f,
                      i64 offset, u32 whence);
// Sets a file's length by path. Truncate +1.
u64 zn_wrap_file_truncate(zn_statistics* s, log_object* log, u64 context, u32 critical,
                          const char* path, u64 length);
// Write +1, write bytes + bytes written (never below 0).
u64 zn_wrap_file_write(zn_statistics* s, log_object* log, u64 context, u32 critical, file_object* f,
                       const void* data, u64 n);
// Writes text and a newline. Write +1, write bytes + the text's length.
u64 zn_wrap_file_write_line(zn_statistics* s, log_object* log, u64 context, u32 critical,
                            file_object* f, const char* text);
// Creates (flags plus read-write, create; FILE_TRUNC replaces a longer
// file), writes, syncs and closes a whole file; *written when not NULL. Open +1, write +1, write
// bytes + written.
u64 zn_wrap_file_write_whole(zn_statistics* s, log_object* log, u64 context, u32 critical,
                             const char* path, u64 flags, const u8* data, u64 length, u64* written);
// Open +1.
u64 zn_wrap_file_exists(zn_statistics* s, log_object* log, u64 context, u32 critical,
                        const char* path, bool* exists);
// The ft_k of the path. No rule: Halvex's code stays. Open +2.
u64 zn_wrap_file_get_type(zn_statistics* s, log_object* log, u64 context, u32 critical,
                          const char* path, bool follow, u8* type);
// Copies a file. Open +2, and delete +1 when the target could be opened
// before the copy (it is overwritten).
u64 zn_wrap_file_copy(zn_statistics* s, log_object* log, u64 context, u32 critical,
                      const char* source, const char* target);
// The atomic replace: every whole-file rewrite goes through it, so a crash
// or a failure at any point leaves either the old file whole or the new one
// whole, never a mixture. The new content is written under a temporary name
// beside the target (the target's name, ".tmp", the process id and a serial
// number), synced, renamed over the target, and the directory is synced.
// The temporary is removed on every failure; the target is then untouched.
// A target that exists keeps its permission bits; a new one gets 0666 less
// the umask. Counted exactly as the wrapper it replaces; the rename and the
// syncs add nothing.
//
// From a buffer, in place of zn_wrap_file_write_whole (flags: FILE_TEXT or
// FILE_BINARY): open +1, write +1, write bytes + written (*written when not
// NULL, 0 when nothing was written).
u64 zn_wrap_file_replace(zn_statistics* s, log_object* log, u64 context, u32 critical,
                         const char* path, u64 flags, const u8* data, u64 length, u64* written);
// From another file, in place of zn_wrap_file_copy: open +2, and delete +1
// when the target could be opened before.
u64 zn_wrap_file_replace_copy(zn_statistics* s, log_object* log, u64 context, u32 critical,
                              const char* source, const char* target);
// Test switch: the next replaces fail after the temporary is written and
// synced, before the rename, with code 11 (10007 critical) "Injected failure
// before rename of \"%s\".". Process-wide.
void zn_wrap_set_test_replace_fail_before_rename(bool fail);
// Renames a file. Failure adds "Internal reference #5BD2D47A." and "Error
// renaming file from \"%s\" to \"%s\".". Rename +1, before the call.
u64 zn_wrap_file_rename(zn_statistics* s, log_object* log, u64 context, u32 critical,
                        const char* from, const char* to);
// Deletes a path of ft_k type. Recursive is the assertion "Wrapper does not
// capture dir delete stats.". Delete +1.
u64 zn_wrap_file_delete(zn_statistics* s, log_object* log, u64 context, u32 critical,
                        const char* path, u8 type, bool recursive);
// Creates a directory (type FT_DIRECTORY) or file entry; an existing one is
// code 2 instead of the rule. Open +1.
u64 zn_wrap_dir_create(zn_statistics* s, log_object* log, u64 context, u32 critical,
                       const char* path, u8 type);
// Whether the directory exists; an error becomes 10007. Open +1.
u64 zn_wrap_dir_exists(zn_statistics* s, log_object* log, u64 context, u32 critical,
                       const char* path, bool* exists);
// Closes through Halvex's I/O layer; the file is gone afterwards. Rule; no
// count.
u64 zn_wrap_file_close(zn_statistics* s, log_object* log, u64 context, u32 critical,
                       file_object* f);
// Closes; failure adds "Error closing file \"%s\"." (the file's name).
u64 zn_wrap_file_close_named(zn_statistics* s, log_object* log, u64 context, u32 critical,
                             file_object* f);
// The directory reader (no count): open a directory text ending with '/',
// the next name (*at_end at the end), close and free.
u64 zn_wrap_dir_open(zn_statistics* s, log_object* log, u64 context, u32 critical, const char* path,
                     dirread** out);
u64 zn_wrap_dir_read(zn_statistics* s, log_object* log, u64 context, u32 critical, dirread* d,
                     rope* name, bool* at_end, u8* type);
u64 zn_wrap_dir_close(zn_statistics* s, log_object* log, u64 context, u32 critical, dirread* d);
// Creates the regular file (emptying an existing one) with `size` bytes of
// space given to it; its length becomes `size` when `extend`, else it stays
// 0 (the space kept for writes to come). Allocations of new space +1,
// allocated bytes + size.
u64 zn_wrap_file_create_allocated(zn_statistics* s, log_object* log, u64 context, u32 critical,
                                  const char* path, u64 size, bool extend);
// Each element's file created empty with its size asked for (not
// extended); on a failure the files made are removed again. Bulk
// allocations +1, bulk-allocated files + count, allocated bytes + the bytes
// allocated.
u64 zn_wrap_file_create_allocated_many(zn_statistics* s, log_object* log, u64 context, u32 critical,
                                       file_alloc_element* list, u64 count);
// Gives back space beyond the file's size (*released); "not found" is no
// error and clears *exists. Releases +1, released bytes + *released.
u64 zn_wrap_file_shrink(zn_statistics* s, log_object* log, u64 context, u32 critical,
                        const char* path, u64* released, bool* exists);
// Allocated and apparent size; "not found" is no error and clears *exists.
// No count.
u64 zn_wrap_file_get_size(zn_statistics* s, log_object* log, u64 context, u32 critical,
                          const char* path, u64* allocated, u64* size, bool* exists);
// Standard input (1), error (2) or output (0) as a file object. Failure:
// code 11 with the system's text, "Internal reference #E2144136." and
// "Error opening console.".
u64 zn_wrap_console_open(int which, file_object** out);

// ------------------------------------------------------------ threads and locks
// Creation failures are code 10009 with Halvex's messages; the mutex
// creators build their stacks themselves.

// Halvex's background reader and writer over a file, and the hasher. Their
// transfers are counted by the waits below, in the pool's statistics.
u64 zn_wrap_read_thread_create(read_thread** out, file_object* f);
u64 zn_wrap_write_thread_create(write_thread** out, file_object* f);
u64 zn_wrap_hash_thread_create(hash_thread** out, log_object* log, u32 signature_id);
// A thread named `name` (text, not a format).
u64 zn_wrap_thread_launch(hx_thread** out, hx_thread_fn fn, void* arg, const char* name);
u64 zn_wrap_condition_create(condition** out, hx_mutex* m);
// Waits for the reader's block. Failure: code 11; success: read +1, read
// bytes + *length.
u64 zn_wrap_read_thread_wait(zn_statistics* s, log_object* log, read_thread* reader, u64* length,
                             bool* end);
// Waits for the writer. Failure: the rule; success: write +1, write bytes +
// the last buffer's length.
u64 zn_wrap_write_thread_wait(zn_statistics* s, log_object* log, write_thread* writer,
                              u32 critical);
// Failure: 10009, "Out of memory or other system resources." and "Error
// creating mutex." (*out NULL).
u64 zn_wrap_mutex_create(hx_mutex** out, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with "Error creating shared mutex.", "Error creating mutex
// space.", "Error creating mutex variable.". The names must outlive the
// objects.
u64 zn_wrap_shared_mutex_create(mutex_shared** out, const char* name, u32 level);
u64 zn_wrap_mutex_space_create(mutex_space** out, const char* name, u64 lockname_size,
                               u64 expected_names, u32 level, u32 kind);
u64 zn_wrap_mutex_variable_create(u64 value, const char* name, mutex_variable** out);

// Test switch: the creators above behave as if Halvex's constructor failed
// (nothing is created). Process-wide.
void zn_wrap_set_test_creators_fail(bool fail);

// ------------------------------------------------------------ allocation
// Failure: zn_error_create_out_of_memory(reference, NULL, requested bytes),
// code 10008; *out NULL. The reference is the caller's internal-reference
// text.

u64 zn_wrap_allocate(const char* reference, u64 size, void** out);
// Requested = size + alignment.
u64 zn_wrap_aligned_alloc(const char* reference, u64 size, u64 alignment, void** out);
// Large blocks in private page mappings instead of the heap (mb_aligned_free
// frees either).
u64 zn_wrap_aligned_alloc_zeroed(const char* reference, u64 size, u64 alignment, void** out);
// As zn_wrap_aligned_alloc in a private page mapping, contents not cleared:
// for a large block kept a while and then freed, which the heap would keep
// in the process after its free.
u64 zn_wrap_aligned_alloc_mapped(const char* reference, u64 size, u64 alignment, void** out);
// Resizes *block; unchanged on failure.
u64 zn_wrap_aligned_realloc(const char* reference, void** block, u64 size);
u64 zn_wrap_huge_alloc(const char* reference, u64 size, void** out);
// n zeroed elements of element_size bytes; requested n x element_size.
u64 zn_wrap_array_create(const char* reference, u64 element_size, u64 n, array_t** out);

// ------------------------------------------------------------ others

// True when the MD5 digest of the buffer equals the 16 bytes.
bool zn_wrap_md5_matches(const void* buffer, u64 length, const u8 digest[16]);
// Decompresses one compressed block (header and CRCs checked) into dst;
// Halvex's codes stay.
u64 zn_wrap_decompress(const void* block, u64 block_length, void* dst, u64 dst_length,
                       u64* uncompressed_length);
// Checks a block that begins with a compression header: header CRC, code 1
// "Unexpected compressed length." / "Unexpected uncompressed length.", body
// CRC.
u64 zn_wrap_decompress_with_header(const void* data, u64 length, u64 expected_length);
// Attach (type and mode of hx_shared_memory.h) and unmap a shared memory
// segment; a failure carries the caller's code, Halvex's messages kept.
u64 zn_wrap_shared_memory_attach(u32 code, const rope* key, u32 type, u32 mode,
                                 hx_shared_memory_t** out);
u64 zn_wrap_shared_memory_unmap(u32 code, hx_shared_memory_t* segment);
// While the process hard-terminates: code `code`, "Internal reference
// #%s." and "Hard terminating, operation cancelled."; else 0.
u64 zn_wrap_check_hard_termination(u32 code, const char* reference);

// ------------------------------------------------------------ disk bitmaps
// Each runs Halvex's disk-bitmap operation of the same name with a fresh
// I/O counter object, adds its twelve file counters to the statistics (when
// given) and applies the rule as critical: a disk bitmap is store data.

// A failed open closes what it opened; *out is then NULL.
u64 zn_wrap_disk_bitmap_open(zn_statistics* s, log_object* log, const char* name, i64 run_bits,
                             bool default_set, bool direct, hx_disk_bitmap** out, bool* created,
                             bool* truncated, u64* bytes_written);
// NULL: nothing, 0.
u64 zn_wrap_disk_bitmap_close(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap);
u64 zn_wrap_disk_bitmap_create_files(zn_statistics* s, log_object* log, const char* name,
                                     u64* bytes_written);
u64 zn_wrap_disk_bitmap_delete_files(zn_statistics* s, log_object* log, const char* name);
u64 zn_wrap_disk_bitmap_read(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap,
                             hx_bitmap_t* bits, u64 run, u64* bytes_written);
u64 zn_wrap_disk_bitmap_write(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap,
                              const hx_bitmap_t* bits, u64 run, u64* bytes_written);
u64 zn_wrap_disk_bitmap_flush(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap);
u64 zn_wrap_disk_bitmap_sync(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap);
u64 zn_wrap_disk_bitmap_extend(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap,
                               u64 run_count, u64* bytes_written);
// Cuts the bitmap to `run_count` runs when it holds more; *bytes_freed is
// what both files lost (0 when nothing was cut, also on failure).
u64 zn_wrap_disk_bitmap_truncate(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap,
                                 u64 run_count, u64* bytes_freed);

// ------------------------------------------------------------ the lock file

// Takes the store's lock file at path (a PID file: 50 bytes, the owner's
// pid in decimal then NULs, locked while the store is open). Requires the
// statistics object. Always counts open +1, read +1, read bytes + 50. Then:
//   - taken: write +1, write bytes + 50; *lock is the open file;
//   - held by a live process: 10002 "It appears that the Zarnel is currently
//     opened by a process with a\nprocess ID of %lu. ..." with its pid;
//   - locked but its process is gone: 10002 "The Zarnel lock file is
//     currently still locked, ..." naming the path;
//   - an error: the error with the rule.
u64 zn_wrap_lock_file_lock(zn_statistics* s, u32 critical, const char* path, log_object* log,
                           file_object** lock);
// Releases the lock and deletes the file (the file object is gone). Success
// counts delete +1; failure gets the rule.
u64 zn_wrap_lock_file_unlock(zn_statistics* s, u32 critical, file_object* lock, log_object* log);
// Releases the lock and leaves the file where it is (the file object is
// gone): the next open then finds it and takes the last stop as unclean.
// Counts nothing; failure gets the rule.
u64 zn_wrap_lock_file_release(u32 critical, file_object* lock, log_object* log);

#endif
