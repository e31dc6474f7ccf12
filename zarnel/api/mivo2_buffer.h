// API buffers, inside the API: the record behind _mivo2_buffer_t, which the
// store and retrieve entries read and advance, and the checks they share.
// Internal to zarnel/api/.
//
// A buffer is detached, or attached to one source: caller memory, a named
// shared-memory segment, a file (opened now, or with MIVO2_FLAG_DEFER_OPEN
// not opened at all: `file` stays NULL and seeks only record the offset),
// or a stored BLOB named by the caller's tag. Attaching needs a detached
// buffer; detaching puts every field back to the values of a new one.
//
// Thread safety: none. The caller uses one buffer from one thread at a
// time; stores and retrieves move its offset under their own mutex.
#ifndef ZARNEL_API_MIVO2_BUFFER_H
#define ZARNEL_API_MIVO2_BUFFER_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/api/mivo2_frame.h"

struct file_object;
struct rope;

inline constexpr u32 MIVO2_BUFFER_MAG1 = 0x9144E882u;
inline constexpr u32 MIVO2_BUFFER_MAG2 = 0xAD2EAC20u;
inline constexpr u32 MIVO2_BUFFER_DEFAULT_BLOCK_SIZE = 512;
// No expected modification time.
inline constexpr i64 MIVO2_BUFFER_NO_MTIME = static_cast<i64>(0x8000000000000000ull);

struct _mivo2_buffer_t {
  u32 mag1;                 // MIVO2_BUFFER_MAG1
  u32 type;                 // MIVO2_BUFFER_TYPE_*
  const _mivo2_tag_t* tag;  // tag buffers: the caller's tag, not copied
  rope* file_name;          // file buffers: a copy of the name (owned)
  file_object* file;        // file buffers: the open file (owned); NULL when deferred
  u32 block_size;           // 512 until a file attachment gives another
  u32 direct_io;            // 1 when the file was opened for direct I/O
  u64 offset;               // position in the buffer; deferred file: the recorded seek
  void* address;            // memory buffers: the caller's memory
  u64 length;               // memory and shared-memory buffers: the usable length
  rope* key;                // shared-memory buffers: a copy of the segment name (owned)
  u32 segment_kind;         // shared-memory buffers: 1 or 3
  u32 critical;             // 1: file failures class as store failures on open and close
  u64 wrapper_context;      // 0: handed to the file wrappers, unused by them
  i64 expected_mtime;       // nanoseconds; MIVO2_BUFFER_NO_MTIME for none
  u32 mag2;                 // MIVO2_BUFFER_MAG2
};

// NULL: "%s() failed: NULL buffer passed."; a bad guard word or a type that
// is none of the five: "%s() failed: Corrupted buffer passed."; both
// MIVO2_ERROR_INVALID_ARGUMENT with the message set.
mivo2_error_t check_buffer_internal(const char* entry, const _mivo2_buffer_t* buffer,
                                    char** message);
// The same as the frame's check (mivo2_frame::pass).
inline mivo2_error_t mivo2_check_argument(const mivo2_entry& row, const _mivo2_buffer_t* buffer,
                                          char** message) {
  return check_buffer_internal(row.name, buffer, message);
}

// Closes an open file (its error is the result, re-coded as a store
// failure) and frees the name or key, then returns every field to those of
// a new buffer; detached in every case. A detached buffer asserts "Buffer
// already detached.".
u64 buffer_detach_internal(_mivo2_buffer_t* buffer);

// What a retrieve into a file buffer stages: zn_retrieve_half_buffer_size
// of `read_size` (the pool's RetrieveBufferSize) in the buffer's blocks,
// half of it in whole blocks, then up to whole 2 MiB huge pages. 0 when the
// block size exceeds half of read_size: nothing can be staged.
u64 buffer_staging_size_internal(const _mivo2_buffer_t* buffer, u64 read_size);

// Before a retrieve reads anything into a file buffer: a buffer whose file
// was not opened (MIVO2_FLAG_DEFER_OPEN) and a staging size of 0 cannot be
// served, so both are refused here with MIVO2_ERROR_INVALID_ARGUMENT and a
// message naming the entry. Other buffers pass.
mivo2_error_t check_retrieve_file_buffer_internal(const char* entry, const _mivo2_buffer_t* buffer,
                                                  u64 staging_size, char** message);

#endif
