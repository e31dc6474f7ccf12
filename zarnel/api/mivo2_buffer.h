// API buffers: the object behind _mivo2_buffer_t and what stores and
// retrieves share with the buffer entries. Internal to zarnel/api/.
//
// A buffer has no lock: the caller uses one buffer from one thread at a
// time; stores and retrieves read and advance its offset under their own
// mutex.
#ifndef ZARNEL_API_MIVO2_BUFFER_H
#define ZARNEL_API_MIVO2_BUFFER_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/api/mivo2.h"

struct file_object;
struct rope;

inline constexpr u32 MIVO2_BUFFER_MAG1 = 0x9144E882;
inline constexpr u32 MIVO2_BUFFER_MAG2 = 0xAD2EAC20;
inline constexpr u32 MIVO2_BUFFER_DEFAULT_BLOCK_SIZE = 512;
inline constexpr i64 MIVO2_NO_MTIME = INT64_MIN;

struct _mivo2_buffer_t {
  u32 mag1;
  u32 type;                 // MIVO2_BUFFER_TYPE_*
  const _mivo2_tag_t* tag;  // tag buffers: the caller's, not copied
  rope* file_name;          // file buffers: copy of the name
  file_object* file;        // file buffers: NULL while opening is deferred
  u64 open_flags;           // file buffers: the flags the file is (or will be) opened with
  u32 block_size;
  u32 direct_io;
  u64 offset;           // memory, shared memory, tag; a file buffer's recorded position
  const void* address;  // memory buffers: the caller's
  u64 length;           // memory and shared-memory buffers
  rope* key;            // shared-memory buffers: copy of the segment name
  u32 segment_kind;     // shared-memory buffers: 1 or 3
  u32 critical;         // handed to the file wrappers: a buffer's file failures are store failures
  u64 wrapper_context;  // handed to the file wrappers, unused by them
  i64 expected_mtime;   // nanoseconds; MIVO2_NO_MTIME for none
  u32 mag2;
};

// NULL: "%s() failed: NULL buffer passed."; wrong guard words or an
// unknown type word: "%s() failed: Corrupted buffer passed."; both
// MIVO2_ERROR_INVALID_ARGUMENT.
mivo2_error_t check_buffer_internal(const char* entry, const _mivo2_buffer_t* buffer,
                                    char** message);
// Closes the file (when open), frees the name or key and returns every
// field to a new buffer's values; the close's error stack is returned (the
// buffer is detached in any case). A detached buffer is an assertion.
u64 buffer_detach_internal(_mivo2_buffer_t* buffer);

#endif
