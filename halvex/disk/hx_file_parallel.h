// The parallel file: one open file object used by many threads at once.
//
// Positioned reads of a descriptor-backed file share a reader/writer lock
// and run in parallel (pread does not move the position); a stream-backed
// file takes the lock exclusively even to read. Writes, zeroing, length
// changes, flush, sync, reconstruction and allocation changes take it
// exclusively. The object remembers whether it holds writes not yet
// flushed (state 2) or flushed but not synchronised (1), so flush and sync
// skip the lock when there is nothing to do (0: clean).
//
// Name, length and rename take no lock: callers must not rename while other
// threads use the file. Errors are error stacks (hx_error.h); misuse and a
// damaged object are assertions ("NULL Parallel File!", "Corrupt magic1!",
// "Corrupt magic2!").
//
// file_reconstruct re-creates a file whose path vanished under an open
// handle, from the bytes still reachable through the handle.
#ifndef HALVEX_DISK_HX_FILE_PARALLEL_H
#define HALVEX_DISK_HX_FILE_PARALLEL_H

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_types.h"

struct log_object;

inline constexpr u32 FILE_PARALLEL_MAG1 = 0xC6A15084;
inline constexpr u32 FILE_PARALLEL_MAG2 = 0xD634FA10;

// States of a parallel file.
inline constexpr u32 FILE_PARALLEL_CLEAN = 0;    // nothing written since the last sync
inline constexpr u32 FILE_PARALLEL_FLUSHED = 1;  // flushed, not synchronised
inline constexpr u32 FILE_PARALLEL_WRITTEN = 2;  // written since the last flush

struct file_parallel;

// Opens path with file_open flags. *out is the new object, or NULL on
// failure (nothing left behind). lg is not used. A refused lock gives code
// 50010.
u64 hx_file_parallel_open(log_object* lg, file_parallel** out, const char* path, u64 flags);
bool hx_file_parallel_check(const file_parallel* p);
// Closes the file (its error is the result) and frees the object.
u64 hx_file_parallel_close(file_parallel* p);

const char* hx_file_parallel_get_name(const file_parallel* p);
u64 hx_file_parallel_get_length(file_parallel* p, u64* length);
u32 hx_file_parallel_get_state(const file_parallel* p);
// The underlying file object (borrowed; for the I/O wrappers and tests).
file_object* hx_file_parallel_get_file(file_parallel* p);
u64 hx_file_parallel_rename(file_parallel* p, const char* new_path);

// Reads n bytes at offset; *got is the count (short only at the end of the
// file). Shared lock for a descriptor, exclusive for a stream. On a direct
// descriptor a read whose buffer, offset or length misses the alignment
// goes through an aligned buffer of its own (1 MiB at a time); the
// descriptor's mode, which concurrent readers share, is never changed.
u64 hx_file_parallel_read_at(file_parallel* p, u8* buf, u64 offset, u64 n, u64* got);
// Writes n bytes at offset, filling a gap after the end with zeros first;
// *written counts the zeros and the bytes. Sets state 2.
u64 hx_file_parallel_write_at(file_parallel* p, const u8* buf, u64 n, u64 offset, u64* written);
// Writes zeros over [offset, offset + length): without extend clipped to
// the file (nothing at or beyond its end). *zeroed: the zeros written;
// *new_length: the larger of the span's end and the length.
u64 hx_file_parallel_zero_span(file_parallel* p, u64 offset, u64 length, bool extend, u64* zeroed,
                               u64* new_length);
u64 hx_file_parallel_set_length(file_parallel* p, u64 length);
// State 2 -> flush -> 1; otherwise nothing.
u64 hx_file_parallel_flush(file_parallel* p);
// State 1 -> sync -> 0; state 2 syncs and stays 2; state 0 nothing.
u64 hx_file_parallel_sync(file_parallel* p);
u64 hx_file_parallel_reconstruct(file_parallel* p, bool* reconstructed);
// Always code 0xCE61991B (not supported here).
u64 hx_file_parallel_extend_allocation(file_parallel* p, u64 size);
// Nothing; 0.
u64 hx_file_parallel_shrink_allocation(file_parallel* p, u64 size);

// Test seam: called by every positioned read while it holds the lock, so a
// test can hold readers inside together. NULL (the default) calls nothing.
// Set while no parallel file is in use.
void hx_file_parallel_set_test_read_hook(void (*hook)(void* arg), void* arg);

// When f's path no longer exists, creates it again (and its missing
// directories) with f's permission bits, never through a link planted at
// the path (O_EXCL | O_NOFOLLOW), and copies f's content into it; then
// *reconstructed is true. f stays open on its old handle.
u64 file_reconstruct(file_object* f, bool* reconstructed);

#endif
