// API retrieves: the object behind _mivo2_retrieve_t. Internal to
// zarnel/api/ (the plug-in sees only mivo2.h).
//
// A context reads one BLOB at a time through a retrieve stream handle
// (zarnel/stream/zn_handle_retrieve_stream.h) on its session's library
// session handle: remotely a StreamBLOB transaction in read mode.
//
// Locks: each context has its own mutex ("MIVO Retrieve"); the state, the
// stream and the staging buffer are used only under it, and the guard
// words are read without it. The session's moves into operation (create)
// and out of it (destroy) run under the session's (its handle's) mutex,
// never with the context's held: the two are not nested.
//
// Finish: sets the finishing state, lets go of the mutex while it waits for
// the hold count to fall to 0, then closes the stream under the mutex
// again; whoever arrives meanwhile sees the finishing state and is refused.
#ifndef ZARNEL_API_MIVO2_RETRIEVE_H
#define ZARNEL_API_MIVO2_RETRIEVE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/api/mivo2_frame.h"

struct hx_mutex;
struct mutex_variable;
struct zn_handle_retrieve_stream;

inline constexpr u32 MIVO2_RETRIEVE_MAG1 = 0xBF218ADF;
inline constexpr u32 MIVO2_RETRIEVE_MAG2 = 0xCA5A7887;

// Context states.
enum : u32 {
  MIVO2_RETRIEVE_NOT_STARTED = 0,
  MIVO2_RETRIEVE_STARTED = 1,
  MIVO2_RETRIEVE_DESTROYED = 2,  // never seen by a live context: an assertion
  MIVO2_RETRIEVE_IN_ERROR = 3,
  MIVO2_RETRIEVE_FINISHING = 4,
};

// Flag 0x40000 of mivo2_retrieve_start: the server reads ahead.
inline constexpr u64 MIVO2_RETRIEVE_FLAG_BUFFERED = 0x40000;
// mivo2_retrieve_file: the data written is not hashed and checked.
inline constexpr u64 MIVO2_RETRIEVE_FLAG_NO_VERIFY = 0x4000000000000000ull;

struct _mivo2_retrieve_t {
  u32 mag1;                           // MIVO2_RETRIEVE_MAG1
  u32 state;                          // MIVO2_RETRIEVE_*; under `mutex`
  hx_mutex* mutex;                    // "MIVO Retrieve"
  _mivo2_handle_t* handle;            // the session's API handle; NULL once destroyed
  _mivo2_session_t* session;          // not owned; NULL once destroyed
  zn_handle_retrieve_stream* stream;  // owned while started or in error, else NULL
  u8 colocated;                       // started with MIVO2_FLAG_COLOCATED
  u32 buffering;                      // 1: started with MIVO2_RETRIEVE_FLAG_BUFFERED
  u64 read_size;                      // the pool's RetrieveBufferSize, read at creation
  void* staging;                      // file buffers' staging (huge-page pool), or NULL
  u64 staging_size;                   // bytes of `staging`; 0 when none
  u64 blob_length;                    // the started BLOB's length
  mutex_variable* hold_count;         // "Retrieve API hold count"; finish waits for 0
  u32 mag2;                           // MIVO2_RETRIEVE_MAG2
};

// NULL: "NULL retrieve context passed."; wrong guard words: "Corrupted
// retrieve context passed." (neither names the entry); both
// MIVO2_ERROR_INVALID_HANDLE.
mivo2_error_t check_retrieve_internal(const _mivo2_retrieve_t* retrieve, char** message);
// The same as the frame's check (mivo2_frame::pass).
inline mivo2_error_t mivo2_check_argument(const mivo2_entry&, const _mivo2_retrieve_t* retrieve,
                                          char** message) {
  return check_retrieve_internal(retrieve, message);
}

#endif
