// API sessions: create, the start and finish of the session's bracket,
// destroy, the two queries, and the checks and operation moves the store
// and retrieve entries share.
#include "zarnel/api/mivo2_session.h"

#include <new>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_handle.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"

namespace {

// Takes the entry name for %s. The code returned with this text differs by caller: started() pairs
// it with MIVO2_ERROR_SESSION, while start, finish and destroy pair it with MIVO2_ERROR_IN_USE.
constexpr const char* kStillInOperation = "%s() failed: Session still in operation.";

// The session's (that is, its handle's) mutex, held for a scope.
class session_lock {
 public:
  // Keeps its own copy of the mutex pointer, so the unlock does not go back through the session.
  // mivo2_session_destroy depends on this: by the time its lock is released, the session's mutex
  // field has been nulled and the session freed.
  explicit session_lock(hx_mutex* mutex) : mutex_(mutex) { hx_mutex_lock(mutex_); }
  ~session_lock() { hx_mutex_unlock(mutex_); }
  // A copy would unlock the same mutex a second time.
  session_lock(const session_lock&) = delete;
  session_lock& operator=(const session_lock&) = delete;

 private:
  hx_mutex* mutex_;
};

// The started test on a reading of the state.
mivo2_error_t started(const char* entry, u32 state, char** message) {
  // Works on a value the caller has already read, so the caller decides whether that reading is
  // made under the mutex. A state other than the two tested here passes, and the message is then
  // left untouched.
  if (state == MIVO2_SESSION_STATE_IN_OPERATION) {
    set_message_internal(message, kStillInOperation, entry);
    return MIVO2_ERROR_SESSION;
  }
  if (state == MIVO2_SESSION_STATE_NOT_STARTED) {
    set_message_internal(message, "%s() failed: Session not started.", entry);
    return MIVO2_ERROR_SESSION;
  }
  return MIVO2_SUCCESS;
}

}  // namespace

// ------------------------------------------------------------ shared

mivo2_error_t check_session_internal(const char* entry, const _mivo2_session_t* session,
                                     char** message) {
  if (session == nullptr) {
    set_message_internal(message, "%s() failed: Invalid NULL session.", entry);
    return MIVO2_ERROR_INVALID_SESSION;
  }
  // Both marks must match. Create writes them and destroy inverts them, so a block that create did
  // not fill in, or whose marks were overwritten, is turned away.
  if (!hx_guard_valid(session, MIVO2_SESSION_MAG1, MIVO2_SESSION_MAG2)) {
    set_message_internal(message, "%s() failed: Corrupted MIVO session.", entry);
    return MIVO2_ERROR_INVALID_SESSION;
  }
  return MIVO2_SUCCESS;
}

// Reads the state without taking the mutex, so success describes only the moment of the read.
// Where the state has to stay put afterwards, mivo2_session_enter_operation_internal claims it
// instead.
mivo2_error_t check_session_started_internal(const char* entry, const _mivo2_session_t* session,
                                             char** message) {
  const mivo2_error_t rc = check_session_internal(entry, session, message);
  if (rc != MIVO2_SUCCESS) return rc;
  return started(entry, session->state.load(), message);
}

// Moves the session from started to in operation. The mutex is released on return, so it is the
// state, not the lock, that keeps start, finish and destroy out while the operation runs. Each
// success must be matched by one call to mivo2_session_leave_operation_internal, or the session
// can be neither finished nor destroyed.
mivo2_error_t mivo2_session_enter_operation_internal(const char* entry, _mivo2_session_t* session,
                                                     char** message) {
  mivo2_error_t rc = check_session_internal(entry, session, message);
  if (rc != MIVO2_SUCCESS) return rc;
  session_lock lock(session->mutex);
  // Test and store share one hold of the mutex, so two threads cannot both claim the session: the
  // first finds it started and stores in operation, the second then gets MIVO2_ERROR_SESSION.
  rc = started(entry, session->state.load(), message);
  if (rc == MIVO2_SUCCESS) session->state.store(MIVO2_SESSION_STATE_IN_OPERATION);
  return rc;
}

// Call only after a successful enter. The state goes back to started, so a further operation or a
// finish can follow. The session pointer is not checked here.
void mivo2_session_leave_operation_internal(_mivo2_session_t* session) {
  session_lock lock(session->mutex);
  HX_ASSERT(session->state.load() == MIVO2_SESSION_STATE_IN_OPERATION,
            "Session is not in operation.");
  session->state.store(MIVO2_SESSION_STATE_STARTED);
}

// ------------------------------------------------------------ entries

extern "C" mivo2_error_t mivo2_session_create(_mivo2_handle_t* handle, uint64_t flags,
                                              _mivo2_session_t** p_mivo_session, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, handle, mivo2_param{p_mivo_session, "p_mivo_session"}))
    return frame.result();
  // The open test and the session byte are read under the handle's mutex,
  // so a close or a second create cannot come in between.
  mivo2_handle_lock lock(handle);
  if (handle->state.load() != MIVO2_HANDLE_STATE_OPEN) {
    set_message_internal(message, "%s() failed: The handle is not open.", __func__);
    return frame.finish(MIVO2_ERROR_NOT_CONNECTED);
  }
  // One session per handle at a time. The byte is set at the end of create and cleared by destroy,
  // after which a new session can be created.
  if (handle->session_exists != 0) {
    *p_mivo_session = nullptr;
    set_message_internal(
        message, "%s() failed: There is already a session created for this handle.", __func__);
    return frame.finish(MIVO2_ERROR_SESSION);
  }
  zn_session_handle* library = nullptr;
  // The library session is made before anything is allocated or marked, so a failure here has
  // nothing to undo and leaves session_exists at 0.
  const u64 es = zn_session_handle_create(handle->library_handle, handle->log, &library);
  if (es != 0) {
    mivo2_error_t rc = MIVO2_SUCCESS;
    error_from_stack_internal(es, __func__, &rc, message);
    return frame.finish(rc);
  }
  // Placement new into mb_allocate memory, so destroy has to call the destructor itself and
  // release with mb_free rather than use delete.
  auto* session = new (mb_allocate(sizeof(_mivo2_session_t))) _mivo2_session_t{};
  session->mag1 = MIVO2_SESSION_MAG1;
  session->handle = handle;
  // Borrowed from the handle, not owned: a session lock therefore also shuts out whatever else
  // takes the handle's mutex, and destroy only drops the pointer.
  session->mutex = handle->mutex;
  session->state.store(MIVO2_SESSION_STATE_NOT_STARTED);
  session->session_handle = library;
  session->mag2 = MIVO2_SESSION_MAG2;
  handle->session_exists = 1;
  *p_mivo_session = session;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_session_start(_mivo2_session_t* session, uint64_t flags,
                                             char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, session)) return frame.result();
  mivo2_error_t rc = MIVO2_SUCCESS;
  session_lock lock(session->mutex);
  const u32 state = session->state.load();
  if (state == MIVO2_SESSION_STATE_STARTED) {
    set_message_internal(message, "%s() failed: Session already started.", __func__);
    return frame.finish(MIVO2_ERROR_SESSION);
  }
  if (state == MIVO2_SESSION_STATE_IN_OPERATION) {
    set_message_internal(message, kStillInOperation, __func__);
    return frame.finish(MIVO2_ERROR_IN_USE);
  }
  // Runs with the mutex held, so other callers that need the lock wait until it returns. On
  // failure the state is still not started, and start may be called again.
  const u64 es = zn_session_handle_start(session->session_handle);
  if (es != 0) {
    error_from_stack_internal(es, __func__, &rc, message);
    return frame.finish(rc);
  }
  session->state.store(MIVO2_SESSION_STATE_STARTED);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_session_finish(_mivo2_session_t* session, uint64_t flags,
                                              char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, session)) return frame.result();
  mivo2_error_t rc = MIVO2_SUCCESS;
  session_lock lock(session->mutex);
  const u32 state = session->state.load();
  if (state == MIVO2_SESSION_STATE_NOT_STARTED) {
    set_message_internal(message, "%s() failed: Session already finished.", __func__);
    return frame.finish(MIVO2_ERROR_SESSION);
  }
  if (state == MIVO2_SESSION_STATE_IN_OPERATION) {
    set_message_internal(message, kStillInOperation, __func__);
    return frame.finish(MIVO2_ERROR_IN_USE);
  }
  const u64 es = zn_session_handle_finish(session->session_handle);
  // Finished either way: a session that failed to finish can be destroyed.
  session->state.store(MIVO2_SESSION_STATE_NOT_STARTED);
  // The error is reported only after the state has been reset, so a second finish after a failed
  // one is answered with "Session already finished."
  if (es != 0) {
    error_from_stack_internal(es, __func__, &rc, message);
    return frame.finish(rc);
  }
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_session_destroy(_mivo2_session_t* session, uint64_t flags,
                                               char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, session)) return frame.result();
  mivo2_error_t rc = MIVO2_SUCCESS;
  // Read out first because the session's own field is nulled and its memory freed below, while the
  // handle's log and session_exists are still needed.
  _mivo2_handle_t* handle = session->handle;
  session_lock lock(session->mutex);
  const u32 state = session->state.load();
  // A started session has to go through mivo2_session_finish before it can be destroyed.
  if (state == MIVO2_SESSION_STATE_STARTED) {
    set_message_internal(message, "%s() failed: Session has been started.", __func__);
    return frame.finish(MIVO2_ERROR_SESSION);
  }
  if (state == MIVO2_SESSION_STATE_IN_OPERATION) {
    set_message_internal(message, kStillInOperation, __func__);
    return frame.finish(MIVO2_ERROR_IN_USE);
  }
  session->mag1 = ~session->mag1;
  session->mag2 = ~session->mag2;
  session->handle = nullptr;
  session->mutex = nullptr;
  // The result is kept while the teardown runs to its end. Even when an error is returned from
  // here, the session is freed and the handle can take a new one, so the caller must not use the
  // pointer or destroy it again.
  const u64 es = zn_session_handle_destroy(session->session_handle, handle->log);
  session->session_handle = nullptr;
  handle->session_exists = 0;
  session->~_mivo2_session_t();
  mb_free(session);
  if (es != 0) {
    error_from_stack_internal(es, __func__, &rc, message);
    return frame.finish(rc);
  }
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// Answers in every session state, including in operation. The value may be out of date by the time
// the caller looks at it, as no lock is held.
extern "C" mivo2_error_t mivo2_session_get_state(_mivo2_session_t* session,
                                                 uint32_t* p_session_state, uint64_t flags,
                                                 char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{p_session_state, "p_session_state"}, session))
    return frame.result();
  // Atomic: never waits for a start or finish on the wire.
  *p_session_state = session->state.load();
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_session_get_tag_length(_mivo2_session_t* session,
                                                      uint32_t* p_tag_length, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  // The handle is read from the session, so it is checked once the session
  // has passed.
  if (!frame.pass(session) || !frame.pass(session->handle, mivo2_param{p_tag_length, "tag_length"}))
    return frame.result();
  _mivo2_handle_t* handle = session->handle;
  // Held across both the state test and the read of the tag length, so the two belong to the same
  // moment of the handle.
  mivo2_handle_lock lock(handle);
  const u32 state = handle->state.load();
  // Looks at the handle's state, not the session's, so a session that has not been started can ask
  // too. A connected handle is enough here, whereas create insists on an open one.
  if (state != MIVO2_HANDLE_STATE_CONNECTED && state != MIVO2_HANDLE_STATE_OPEN) {
    set_message_internal(message, "%s() failed: The handle is not connected.", __func__);
    return frame.finish(MIVO2_ERROR_NOT_CONNECTED);
  }
  *p_tag_length = static_cast<u32>(zn_handle_get_tag_length(handle->library_handle));
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}
