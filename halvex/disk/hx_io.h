// The I/O wrappers with accounting: the one calling shape through which the
// disk structures, the quarantine store, PID files, write and read threads
// and the block store reach the file package and the thread and lock
// constructors.
//
// Calling shape: ahead of its own arguments every wrapper takes the
// caller's log (may be NULL) and a reserved word (0); the wrappers that
// count, and the existence queries, take an I/O statistics object (NULL:
// nothing counted) before those two. Counts marked "always" are made
// whether or not the call succeeded, with the bytes the call reported.
//
// Errors: the callee's error stack, unchanged apart from the lines named
// below. The constructor wrappers turn a NULL result into code 50010 with
// "Out of memory or other system resources."; their out parameter receives
// the constructor's result in every case.
//
// Thread safety: reentrant, no state; counting is atomic in the statistics
// object. The creator-failure test switch is process-wide.
#ifndef HALVEX_DISK_HX_IO_H
#define HALVEX_DISK_HX_IO_H

#include "halvex/foundation/hx_thread.h"
#include "halvex/foundation/hx_types.h"

struct iostat;
struct log_object;
struct file_object;
struct file_parallel;
struct rope;
struct hx_mutex;
struct condition;
struct mutex_shared;
struct mutex_variable;
struct hx_array_file;

// ------------------------------------------------------------ files

// 1 open on success; *out NULL first.
u64 hx_io_open_file(iostat* s, log_object* lg, u64 res, const char* path, u64 flags,
                    file_object** out);
u64 hx_io_open_parallel_file(iostat* s, log_object* lg, u64 res, const char* path, u64 flags,
                             file_parallel** out);
u64 hx_io_close_file(log_object* lg, u64 res, file_object* f);
u64 hx_io_close_parallel_file(log_object* lg, u64 res, file_parallel* p);
// 1 read and the bytes reported, always; a failure adds "Error reading from
// file \"%s\".".
u64 hx_io_read_file(iostat* s, log_object* lg, u64 res, file_object* f, u8* buf, u64 n, u64* got);
// 1 read with the bytes and 1 seek, always.
u64 hx_io_read_parallel_file(iostat* s, log_object* lg, u64 res, file_parallel* p, u8* buf,
                             u64 offset, u64 n, u64* got);
// 1 write and the bytes reported (0 when none), always.
u64 hx_io_write_file(iostat* s, log_object* lg, u64 res, file_object* f, const u8* buf, u64 n);
u64 hx_io_write_file_buffer(iostat* s, log_object* lg, u64 res, file_object* f, const u8* buf,
                            u64 n);
// 1 write with the bytes written including a zero fill before offset, and
// 1 seek, on success.
u64 hx_io_write_parallel_file(iostat* s, log_object* lg, u64 res, file_parallel* p, const u8* buf,
                              u64 offset, u64 n);
// 1 write with the zeros written and 1 seek, on success.
u64 hx_io_zero_parallel_span(iostat* s, log_object* lg, u64 res, file_parallel* p, u64 offset,
                             u64 length, bool extend, u64* new_length);
// 1 seek, always.
u64 hx_io_seek_file(iostat* s, log_object* lg, u64 res, file_object* f, i64 offset, u32 whence);
// 1 extend with bytes_added and 1 seek, on success.
u64 hx_io_set_parallel_file_length(iostat* s, log_object* lg, u64 res, file_parallel* p, u64 length,
                                   u64 bytes_added);
// 1 existing-allocation with new - old, always.
u64 hx_io_extend_parallel_file(iostat* s, log_object* lg, u64 res, file_parallel* p,
                               u64 new_allocation, u64 old_allocation);
// 1 release with old - new, always.
u64 hx_io_shrink_parallel_file(iostat* s, log_object* lg, u64 res, file_parallel* p,
                               u64 new_allocation, u64 old_allocation);
// On success: with expand 1 extend of size, then 1 new-allocation of size.
u64 hx_io_allocate_file(iostat* s, log_object* lg, u64 res, const char* path, u64 size, u8 type,
                        bool expand, u32 option, bool zero_data);
// 1 open, always.
u64 hx_io_get_file_size(iostat* s, log_object* lg, u64 res, const char* path, u64 len, bool follow,
                        u64* size);
u64 hx_io_get_file_allocation(iostat* s, log_object* lg, u64 res, const char* path, u64* allocated);
u64 hx_io_file_exists(iostat* s, log_object* lg, u64 res, const char* path, bool* exists);
// Opens, reads up to n bytes, closes: 1 open, (size >> 20) + 1 reads with
// the size, always. A failure adds "Error loading from file \"%s\".".
u64 hx_io_load_file(iostat* s, log_object* lg, u64 res, const char* path, u64 flags, u8* buf, u64 n,
                    u64* size);
// s is not used.
u64 hx_io_directory_exists(iostat* s, log_object* lg, u64 res, const char* path, bool* exists);

// ------------------------------------------------------------ uncounted

u64 hx_io_get_file_length(log_object* lg, u64 res, file_object* f, u64* length);
u64 hx_io_get_parallel_file_length(log_object* lg, u64 res, file_parallel* p, u64* length);
u64 hx_io_flush_file(log_object* lg, u64 res, file_object* f);
u64 hx_io_flush_parallel_file(log_object* lg, u64 res, file_parallel* p);
// fdatasync of the file object.
u64 hx_io_sync_file(log_object* lg, u64 res, file_object* f);
u64 hx_io_sync_parallel_file(log_object* lg, u64 res, file_parallel* p);
// *status 0 locked, 1 held elsewhere, 2 error (preset).
u64 hx_io_lock_file(log_object* lg, u64 res, file_object* f, u32* status);
u64 hx_io_unlock_file(log_object* lg, u64 res, file_object* f);
u64 hx_io_truncate_and_close_file(file_object* f, u64 length);
// Creates or opens, writes, syncs, closes.
u64 hx_io_save_file(log_object* lg, u64 res, const char* path, u64 flags, const u8* buf, u64 n);
// A failure adds "Internal reference #D41231BA." and "Error deleting file
// \"%s\".".
u64 hx_io_delete_file(log_object* lg, u64 res, const char* path, u64 len, u8 type);
u64 hx_io_rename(log_object* lg, u64 res, const char* old_path, const char* new_path, u8 type);
u64 hx_io_rename_parallel_file(log_object* lg, u64 res, file_parallel* p, const char* new_path);
// Open: through its parallel file; closed: its recorded path as a regular
// file. On success the record's path becomes new_path.
u64 hx_io_rename_array_file(log_object* lg, u64 res, hx_array_file* af, const char* new_path);
u64 hx_io_create_entry(log_object* lg, u64 res, const char* path, u8 type);
u64 hx_io_make_directory_path(log_object* lg, u64 res, const rope* path);
// The sizes of the regular files of the tree at path (made absolute),
// logging to lg.
u64 hx_io_get_directory_usage(log_object* lg, u64 res, const char* path, u64* bytes);

// ------------------------------------------------------------ constructors

// hx_thread_create with a 512 KiB stack; the name is text, never a format.
u64 hx_io_create_thread(log_object* lg, u64 res, hx_thread_fn fn, void* arg, const char* name,
                        hx_thread** out);
// A condition bound to m.
u64 hx_io_create_condition(log_object* lg, u64 res, hx_mutex* m, condition** out);
// Lock level 0x7FFFFFFF. The name must outlive the mutex.
u64 hx_io_create_mutex_shared(log_object* lg, u64 res, const char* name, mutex_shared** out);
u64 hx_io_create_mutex_variable(log_object* lg, u64 res, u64 initial, const char* name,
                                mutex_variable** out);

// ------------------------------------------------------------ others

// The MD5 of the buffer equals the 16-byte digest.
bool hx_io_md5_matches(const void* buf, u64 length, const u8 digest[16]);
// 0, or the error of a requested termination.
u64 hx_io_check_termination();
void* hx_io_allocate(u64 size);
void hx_io_free(void* memory);

// Test switch: the constructor wrappers behave as if their constructor
// returned NULL (nothing is created).
void hx_io_set_test_creators_fail(bool fail);

#endif
