// API stores, inside the API: the record behind _mivo2_store_t. Internal
// to zarnel/api/ (the plug-in sees only mivo2.h).
//
// Locks: every field but the guard words, the handle and the session is
// read and written under the store's own mutex ("MIVO Store"), the state
// included, so a decision on the state and the work it allows are one
// critical section. The session's state moves under the session's (the
// handle's) mutex at create and destroy; the two are never held together.
// A store holds no other lock while it works on its stream.
#ifndef ZARNEL_API_MIVO2_STORE_H
#define ZARNEL_API_MIVO2_STORE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/stream/zn_handle_store_stream.h"

struct hx_mutex;

inline constexpr u32 MIVO2_STORE_MAG1 = 0xB8887A51u;
inline constexpr u32 MIVO2_STORE_MAG2 = 0xDA297CB2u;

enum : u32 {
  MIVO2_STORE_CREATED = 0,
  MIVO2_STORE_STARTED = 1,
  MIVO2_STORE_TAGGED = 2,               // the tag was taken early; the stream is open
  MIVO2_STORE_FINISHED = 3,             // may start again
  MIVO2_STORE_TAGGED_AND_FINISHED = 4,  // the tag ended the stream
  MIVO2_STORE_CANCELLED = 5,
  MIVO_STORE_DESTROYED = 6,
  MIVO2_STORE_IN_ERROR = 7,
};

struct _mivo2_store_t {
  u32 mag1;                                      // MIVO2_STORE_MAG1
  u32 state;                                     // MIVO2_STORE_*; under `mutex`
  hx_mutex* mutex;                               // "MIVO Store"
  _mivo2_handle_t* handle;                       // the session's API handle
  _mivo2_session_t* session;                     // in operation while the store exists
  zn_handle_store_stream* stream;                // between start and finish, else NULL
  zn::store_stream_options options;              // store options and filter request
  u8* tag_buffer;                                // length byte, then that many tag bytes
  u8* staging;                                   // file chunks (huge pages), or NULL
  u64 staging_size;                              // 0 when there is none
  u64 write_size;                                // StoreBufferSize at creation
  u8 znp;                                        // started with MIVO2_FLAG_ZNP
  zn_operation_statistics operation_statistics;  // of the last BLOB and increments
  zn_store_link_statistics saved_link;           // kept when the stream ends
  u32 mag2;                                      // MIVO2_STORE_MAG2
};

// NULL: "NULL store context passed."; wrong guard words: "Corrupted store
// context passed." (neither names the entry); both
// MIVO2_ERROR_INVALID_HANDLE.
mivo2_error_t check_store_internal(const _mivo2_store_t* store, char** message);
// The same as the frame's check (mivo2_frame::pass).
inline mivo2_error_t mivo2_check_argument(const mivo2_entry&, const _mivo2_store_t* store,
                                          char** message) {
  return check_store_internal(store, message);
}

#endif
