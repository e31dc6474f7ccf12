// API sessions: the object behind _mivo2_session_t and what the store and
// retrieve entries share with the session entries. Internal to zarnel/api/
// (the plug-in sees only mivo2.h).
//
// Locks: a session has no mutex of its own; it works under its handle's
// ("MIVO Handle Remote", mivo2_handle.h), so it is serialised with the
// handle's entries. The session check runs without it.
//
// State: written only with the handle's mutex held; read anywhere (it is
// atomic), so mivo2_session_get_state and the started check never wait for
// a start or finish on the wire. A decision that changes the state is taken
// on a reading made under the mutex: a store or retrieve create moves the
// session into operation with mivo2_session_enter_operation_internal, whose
// started test and move are one critical section.
#ifndef ZARNEL_API_MIVO2_SESSION_H
#define ZARNEL_API_MIVO2_SESSION_H

#include <atomic>

#include "halvex/foundation/hx_types.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/api/mivo2_frame.h"

struct hx_mutex;
struct zn_session_handle;

inline constexpr u32 MIVO2_SESSION_MAG1 = 0xDAFC2266;
inline constexpr u32 MIVO2_SESSION_MAG2 = 0xEE6C7B07;

struct _mivo2_session_t {
  u32 mag1;
  _mivo2_handle_t* handle;            // the API handle; NULL once destroyed
  hx_mutex* mutex;                    // the handle's mutex; NULL once destroyed
  std::atomic<u32> state;             // MIVO2_SESSION_STATE_*; written under `mutex`
  zn_session_handle* session_handle;  // owned; used under `mutex`
  u32 mag2;
};

// NULL: "%s() failed: Invalid NULL session."; wrong guard words: "%s()
// failed: Corrupted MIVO session."; both MIVO2_ERROR_INVALID_SESSION.
mivo2_error_t check_session_internal(const char* entry, const _mivo2_session_t* session,
                                     char** message);
// The same as the frame's check (mivo2_frame::pass).
inline mivo2_error_t mivo2_check_argument(const mivo2_entry& row, const _mivo2_session_t* session,
                                          char** message) {
  return check_session_internal(row.name, session, message);
}

// The session check, then the state: in operation gives "%s() failed:
// Session still in operation.", not started "%s() failed: Session not
// started." (both MIVO2_ERROR_SESSION); started passes. A reading only: a
// caller that goes on to create a store or retrieve uses
// mivo2_session_enter_operation_internal instead, as the state may change
// in between.
mivo2_error_t check_session_started_internal(const char* entry, const _mivo2_session_t* session,
                                             char** message);

// A store or retrieve create: check_session_started_internal's test and
// the move to MIVO2_SESSION_STATE_IN_OPERATION in one section of the
// handle's mutex, so of two creates in one session the second is refused.
// The caller must not hold the handle's mutex. On success the caller owns
// the operation and ends it with mivo2_session_leave_operation_internal
// (also when its own create fails afterwards).
mivo2_error_t mivo2_session_enter_operation_internal(const char* entry, _mivo2_session_t* session,
                                                     char** message);

// The store or retrieve is gone: the session returns to started, under the
// handle's mutex (the caller must not hold it). A session not in operation
// asserts "Session is not in operation.".
void mivo2_session_leave_operation_internal(_mivo2_session_t* session);

#endif
