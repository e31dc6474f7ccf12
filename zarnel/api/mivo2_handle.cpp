// API handles: the three remote creators, the refused local creator and
// pool creation, destroy, the five-state machine (connect, open, close,
// disconnect) and the handle's queries and settings.
#include "zarnel/api/mivo2_handle.h"

#include <cstring>
#include <new>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_node.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_text.h"
#include "zarnel/znp4/zn_znp4_compress_pool.h"

namespace {

// Doubles as a marker: creation and disconnect write this text into the handle, and
// mivo2_handle_get_remote_identifier compares against it to tell that the server gave no name. All
// three places must use the same text.
constexpr const char* kUnknown = "Unknown";
constexpr const char* kLocal = "Local";
constexpr u32 kRequestedProtocol = 4;  // ZNP4
// The largest value a u16 can hold, which is what lets finish_create narrow the port without loss
// once check_port has passed it.
constexpr u32 kMaximumPort = 65535;
constexpr const char* kInvalidMethod =
    "The 'security_method' argument does not contain a valid security method.";
constexpr const char* kNotSupported = "Zarnel feature is not supported.";

// Scope guard for the one API mutex shared by all handles, which covers the handle table and the
// caller name. Copying is deleted because a second copy would unlock the mutex a second time.
class api_lock {
 public:
  api_lock() { hx_mutex_lock(mivo2_api_mutex()); }
  ~api_lock() { hx_mutex_unlock(mivo2_api_mutex()); }
  api_lock(const api_lock&) = delete;
  api_lock& operator=(const api_lock&) = delete;
};

// The handle check with the API mutex held.
mivo2_error_t check_handle_locked(const char* entry, const _mivo2_handle_t* handle,
                                  char** message) {
  if (handle == nullptr) {
    set_message_internal(message, "%1s() failed: Invalid NULL handle.", entry);
    return MIVO2_ERROR_INVALID_HANDLE;
  }
  // The table is asked before the guard words are read, so a pointer that was never entered, or
  // was already removed by destroy, is refused without looking at its contents.
  if (!mivo2_handle_table_contains(handle)) {
    set_message_internal(message, "%1s() failed: Invalid handle.", entry);
    return MIVO2_ERROR_INVALID_HANDLE;
  }
  if (!hx_guard_valid(handle, MIVO2_HANDLE_MAG1, MIVO2_HANDLE_MAG2)) {
    set_message_internal(message, "%1s() failed: Corrupted MIVO handle.", entry);
    return MIVO2_ERROR_INVALID_HANDLE;
  }
  return MIVO2_SUCCESS;
}

bool is_remote(const _mivo2_handle_t* handle) {
  return zn_handle_get_type(handle->library_handle) == ZN_HANDLE_TYPE_REMOTE;
}

// Clears the whole buffer and copies at most its size less one, so the text is terminated and a
// longer name is cut. Since the buffer is wiped first, the text must not point into it.
void set_identifier(_mivo2_handle_t* handle, const char* text) {
  std::memset(handle->identifier, 0, sizeof handle->identifier);
  std::strncpy(handle->identifier, text, sizeof handle->identifier - 1);
}

// A port wider than 16 bits would be cut to its low bits and reach another
// service: refused instead.
mivo2_error_t check_port(const char* entry, u32 port, char** message) {
  // Without this test, port 65979 would be narrowed to 65979 - 65536 = 443. Zero is let through
  // here.
  if (port <= kMaximumPort) return MIVO2_SUCCESS;
  set_message_internal(message, "%s() failed: The 'port' argument %u exceeds %u.", entry, port,
                       kMaximumPort);
  return MIVO2_ERROR_INVALID_ARGUMENT;
}

// Makes the handle and enters it in the table. A credential the handle is to
// own is destroyed with it from now on.
_mivo2_handle_t* handle_create_remote_internal(const char* server_name, u16 port,
                                               const char* server_id, zn_credential* credential,
                                               bool owns_credential) {
  // Value-initialisation zeroes the fields not set below. Raw memory and construction are separate
  // steps, so mivo2_handle_destroy has to run the destructor by hand before it frees the block.
  auto* h = new (mb_allocate(sizeof(_mivo2_handle_t))) _mivo2_handle_t{};
  h->mag1 = MIVO2_HANDLE_MAG1;
  h->mutex = hx_mutex_create("MIVO Handle Remote", false, HX_MUTEX_NO_LEVEL);

  zn_connect_info* info = zn_connect_info_create();
  zn_connect_info_set_remote(info, server_name, port, server_id, credential);
  h->connect_info = info;

  h->owns_credential = owns_credential ? 1 : 0;
  h->log = log_create(nullptr, nullptr, nullptr);
  // The caller name is copied out under the API mutex, so the mutex is not held while the library
  // handle is made. The zeroed buffer and the limit of 127 characters keep the copy terminated.
  char caller[128] = {};
  {
    api_lock lock;
    std::strncpy(caller, mivo2_caller_name(), sizeof caller - 1);
  }
  h->library_handle = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, caller, nullptr);

  h->state.store(MIVO2_HANDLE_STATE_NOT_CONNECTED);
  set_identifier(h, kUnknown);
  h->session_exists = 0;
  h->mag2 = MIVO2_HANDLE_MAG2;

  mivo2_handle_count_add();
  // Entering the table is the last step, after both guard words and all other fields are set: from
  // here on other threads can pass the handle check with this pointer, so nothing may be
  // initialised later.
  api_lock lock;
  if (!mivo2_handle_table_add(h, info)) HX_FAIL("Duplicate MIVO handle detected.");
  return h;
}

// The end of a creator: a handle made from `credential` (owned or not).
mivo2_error_t finish_create(const char* server_name, u32 port, const char* server_id,
                            zn_credential* credential, bool owns, _mivo2_handle_t** out,
                            char** message) {
  *out = handle_create_remote_internal(server_name, static_cast<u16>(port), server_id, credential,
                                       owns);
  // Nothing in this function can be refused, so the creators must have checked the port and
  // obtained the credential before they call it.
  clear_message_internal(message);
  return MIVO2_SUCCESS;
}

// Destroy's one section under the API mutex.
mivo2_error_t take_out_of_table(const char* entry, _mivo2_handle_t* handle, char** message) {
  api_lock lock;
  const mivo2_error_t rc = check_handle_locked(entry, handle, message);
  if (rc != MIVO2_SUCCESS) return rc;
  // Only a handle in the not-connected state may go. A broken handle, or one whose close failed,
  // has to pass through mivo2_disconnect first. The handle's own mutex is not held here; the state
  // is read with an atomic load.
  if (handle->state.load() != MIVO2_HANDLE_STATE_NOT_CONNECTED) {
    set_message_internal(message, "%s() failed: The handle is still connected.", entry);
    return MIVO2_ERROR_STILL_CONNECTED;
  }
  // The check above found the handle in the table under the same lock, so a failed removal means
  // the table itself is inconsistent and is treated as fatal.
  if (!mivo2_handle_table_remove(handle)) HX_FAIL("Removed invalid MIVO handle!");
  return MIVO2_SUCCESS;
}

// A network error overrides the state the caller proposes. In the broken state connect, open and
// close are all refused, and only mivo2_disconnect leads back to a usable handle.
u32 state_after_failure(u64 es, u32 other) {
  return zn_error_is_network_error(es_code(es)) ? MIVO2_HANDLE_STATE_BROKEN : other;
}

}  // namespace

// ------------------------------------------------------------ shared

mivo2_error_t check_handle_internal(const char* entry, const _mivo2_handle_t* handle,
                                    char** message) {
  // Takes the API mutex itself. Code that already holds it, such as take_out_of_table, calls
  // check_handle_locked directly instead of locking a second time.
  api_lock lock;
  return check_handle_locked(entry, handle, message);
}

// Keeps the mutex pointer rather than the handle, so the unlock does not read the handle again.
// The handle must have passed its check before this reads its mutex field.
mivo2_handle_lock::mivo2_handle_lock(_mivo2_handle_t* handle) : mutex_(handle->mutex) {
  hx_mutex_lock(mutex_);
}

mivo2_handle_lock::~mivo2_handle_lock() { hx_mutex_unlock(mutex_); }

// ------------------------------------------------------------ creators

extern "C" mivo2_error_t mivo2_handle_create_remote(const char* server_name, uint32_t port,
                                                    uint32_t /*unused*/, uint32_t security_method,
                                                    const char* server_id, const char* password,
                                                    uint64_t flags, _mivo2_handle_t** p_mivo_handle,
                                                    char** message) {
  // The entry points share one path: the frame is made from the function's own name, pass() checks
  // the arguments and its refusal is returned through result(), and later outcomes leave through
  // finish().
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{server_name, "servername"},
                  mivo2_param{server_id, "serverid"}, mivo2_param{p_mivo_handle, "p_mivo_handle"}))
    return frame.result();
  const u32 method = mivo2_security_method_internal(security_method);
  // This creator has only a password to offer, while the TLS method needs certificate files. Such
  // a credential comes in through mivo2_handle_create_remote_string or ready-made through
  // mivo2_handle_create_remote_with_credential.
  if (method == ZN_SECURITY_METHOD_TLS_SHA256_AES256) {
    set_message_internal(message, "%s() failed: Unsupported security method.", __func__);
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  if (method == ZN_SECURITY_METHOD_UNKNOWN) {
    set_message_internal(message, "%s() failed: %s", __func__, kInvalidMethod);
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  mivo2_error_t rc = check_port(__func__, port, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  zn_credential* credential = nullptr;
  // Made after the method and port tests, so a refusal by either of them leaves no credential to
  // release.
  const u64 es = zn_credential_create_password(method, password, &credential);
  if (es != 0) {
    error_from_stack_internal(es, __func__, &rc, message);
    return frame.finish(rc);
  }
  // The credential was made here and no caller ever sees it, so the handle is told to own it and
  // mivo2_handle_destroy releases it.
  return frame.finish(
      finish_create(server_name, port, server_id, credential, true, p_mivo_handle, message));
}

extern "C" mivo2_error_t mivo2_handle_create_remote_with_credential(
    const char* server_name, uint32_t port, uint32_t /*unused*/, const char* server_id,
    _mivo2_credential_t* credential, uint64_t flags, _mivo2_handle_t** p_mivo_handle,
    char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{server_name, "servername"},
                  mivo2_param{server_id, "serverid"}, mivo2_param{p_mivo_handle, "p_mivo_handle"},
                  mivo2_credential_param{credential, "credential"}))
    return frame.result();
  const mivo2_error_t rc = check_port(__func__, port, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  // Passed as not owned: the credential belongs to the caller, and mivo2_handle_destroy makes no
  // zn_credential_destroy call for it.
  return frame.finish(finish_create(server_name, port, server_id, credential->credential, false,
                                    p_mivo_handle, message));
}

extern "C" mivo2_error_t mivo2_handle_create_remote_string(const char* node, uint32_t /*unused*/,
                                                           uint64_t flags,
                                                           _mivo2_handle_t** p_mivo_handle,
                                                           char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{p_mivo_handle, "p_mivo_handle"},
                  mivo2_param{node, "node"}))
    return frame.result();

  mivo2_node_fields fields;
  rope* report = nullptr;
  switch (mivo2_node_read(node, &fields, &report)) {
    case MIVO2_NODE_PARSED:
      break;
    case MIVO2_NODE_PARSER_ERROR:
      // The parser's own report becomes the message, so it must be formatted before the rope that
      // holds the text is destroyed.
      set_message_internal(message, "%s() failed: %1s", __func__, rope_cstr(report));
      rope_destroy(report);
      return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
    case MIVO2_NODE_UNUSABLE:
    default:
      set_message_internal(message, "%s() failed: Unable to process node argument.", __func__);
      return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  // The method arrives as text here, not as a number. An unknown one is turned into an error stack
  // by hand so that it takes the same reporting path as a credential that could not be made.
  const u32 method = zn_security_method_parse(rope_cstr(fields.method));
  zn_credential* credential = nullptr;
  u64 es = 0;
  mivo2_error_t rc = MIVO2_SUCCESS;
  if (method == ZN_SECURITY_METHOD_UNKNOWN) {
    es = es_create(ZN_ERROR_INVALID_ARGUMENT, "%s", kInvalidMethod);
  } else if (method == ZN_SECURITY_METHOD_TLS_SHA256_AES256) {
    // For TLS the credential field of the node is read as certificate files in PEM format; for the
    // other methods the same field is the password.
    es = zn_credential_parse_files(method, ZN_CERTIFICATE_FORMAT_PEM, rope_cstr(fields.credential),
                                   &credential);
  } else {
    es = zn_credential_create_password(method, rope_cstr(fields.credential), &credential);
  }
  if (es == 0) {
    rc = finish_create(rope_cstr(fields.server_name), fields.port, rope_cstr(fields.server_id),
                       credential, true, p_mivo_handle, message);
  } else {
    error_from_stack_internal(es, __func__, &rc, message);
  }
  // Runs on success and on failure alike, and only after the credential and handle calls have
  // finished with the strings inside the ropes.
  mivo2_node_fields_clear(&fields);
  return frame.finish(rc);
}

extern "C" mivo2_error_t mivo2_handle_create_local(const char* /*location*/, uint64_t /*flags*/,
                                                   _mivo2_handle_t** /*p_mivo_handle*/,
                                                   char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  // No argument is given to pass(), so the call is refused as unsupported whatever the caller
  // supplied, and the output pointer is not written.
  if (!frame.pass()) return frame.result();
  set_message_internal(message, "%s() failed: %s", __func__, kNotSupported);
  return frame.finish(MIVO2_ERROR_UNSUPPORTED);
}

extern "C" mivo2_error_t mivo2_create(const char* location, const char* settings_file,
                                      uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{location, "location"},
                  mivo2_param{settings_file, "settings_file"}))
    return frame.result();
  mivo2_error_t rc = MIVO2_SUCCESS;

  zn_settings* settings = zn_settings_create();
  u64 es = 0;
  // The first character chooses the source. "_abc" applies the predefined settings called "abc",
  // "_" alone is taken as a file of that name, and an empty string loads nothing and keeps the
  // settings as zn_settings_create made them.
  if (settings_file[0] == '_' && settings_file[1] != '\0') {
    es = zn_save_apply_predefined_settings(settings_file + 1, settings);
    if (es != 0) {
      error_from_stack_internal(es, __func__, &rc, message);
      zn_settings_destroy(settings);
      // The code derived from the error stack is replaced by an invalid-argument result, while the
      // message keeps the detail. The settings are destroyed here because this return skips the
      // common clean-up below.
      return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
    }
  } else if (settings_file[0] != '\0') {
    es = zn_settings_load_text_file(settings, settings_file);
  }
  // Each stage runs only while no error is pending, so the first failure falls through to the
  // single clean-up and report at the end. Settings are verified even when no file was loaded.
  if (es == 0) {
    u32 first = 0;
    es = zn_settings_verify_all(settings, &first);
  }
  if (es == 0) {
    // The connect info and the log serve only the pool creation and are destroyed whether it
    // succeeds or not. No handle is made, so nothing enters the handle table.
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_local(info, location);
    log_object* log = log_create(nullptr, nullptr, nullptr);
    es = zn_connect_info_create_pool(info, settings, log);
    log_destroy(log);
    zn_connect_info_destroy(info);
  }
  zn_settings_destroy(settings);
  if (es != 0) error_from_stack_internal(es, __func__, &rc, message);
  return frame.finish(rc);
}

// ------------------------------------------------------------ destroy

extern "C" mivo2_error_t mivo2_handle_destroy(_mivo2_handle_t* handle, uint64_t flags,
                                              char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags})) return frame.result();
  // The check, the state test and the removal are one section: of two
  // destroys of one handle, the second finds it gone from the table.
  const mivo2_error_t rc = take_out_of_table(__func__, handle, message);
  if (rc != MIVO2_SUCCESS) return frame.finish(rc);
  // The pointer is copied out because the handle's memory is freed before the mutex is unlocked
  // and destroyed.
  hx_mutex* mutex = handle->mutex;
  // Waits for a call that holds the handle's mutex to leave it. Calls that begin from now on no
  // longer find the handle in the table.
  hx_mutex_lock(mutex);
  zn_handle_destroy(handle->library_handle);
  log_destroy(handle->log);
  zn_connect_info* info = handle->connect_info;
  if (handle->owns_credential != 0) {
    // An owned credential is detached before the connect info goes, so that
    // zn_connect_info_destroy sees a null credential and the one explicit destroy below is its
    // release.
    zn_credential* credential = info->credential;
    info->credential = nullptr;
    zn_connect_info_destroy(info);
    zn_credential_destroy(credential);
  } else {
    zn_connect_info_destroy(info);
  }
  // The inverted guard words can never equal the valid ones, so the block no longer passes as a
  // handle when it is given back to the allocator.
  handle->mag1 = ~MIVO2_HANDLE_MAG1;
  handle->mag2 = ~MIVO2_HANDLE_MAG2;
  handle->~_mivo2_handle_t();
  mb_free(handle);
  hx_mutex_unlock(mutex);
  hx_mutex_destroy(mutex);
  mivo2_handle_count_remove();
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ the state machine

extern "C" mivo2_error_t mivo2_connect(_mivo2_handle_t* handle, uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, handle)) return frame.result();
  mivo2_error_t rc = MIVO2_SUCCESS;
  // The whole set-up under the handle's mutex, the state test included: a
  // second connect waits, then finds the handle connected.
  mivo2_handle_lock lock(handle);
  // Every state but not-connected is refused, so a broken handle or one whose close failed also
  // gets this answer until it is disconnected.
  if (handle->state.load() != MIVO2_HANDLE_STATE_NOT_CONNECTED) {
    set_message_internal(message, "%s() failed: The handle is already connected.", __func__);
    return frame.finish(MIVO2_ERROR_STILL_CONNECTED);
  }
  handle->connect_info->difference_protocol = kRequestedProtocol;
  const u64 es = zn_handle_connect(handle->library_handle, handle->connect_info);
  // A failed connect leaves the state at not-connected, so the caller may try again, change socket
  // options or destroy the handle.
  if (es != 0) {
    error_from_stack_internal(es, __func__, &rc, message);
    return frame.finish(rc);
  }
  if (!is_remote(handle)) {
    set_identifier(handle, kLocal);
  } else {
    const char* identifier = zn_handle_get_remote_identifier(handle->library_handle);
    // A missing or empty name leaves the identifier alone. It then still holds the marker text
    // written at creation or by the last disconnect, which is how the query later knows that there
    // is no name.
    if (identifier != nullptr && identifier[0] != '\0') set_identifier(handle, identifier);
  }
  handle->state.store(MIVO2_HANDLE_STATE_CONNECTED);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_open(_mivo2_handle_t* handle, uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, handle)) return frame.result();
  mivo2_error_t rc = MIVO2_SUCCESS;
  mivo2_handle_lock lock(handle);
  // Read once under the handle's mutex so that both tests judge the same value. An open handle and
  // an unconnected one get different error codes.
  const u32 state = handle->state.load();
  if (state == MIVO2_HANDLE_STATE_OPEN) {
    set_message_internal(message, "%s() failed: The handle is already opened.", __func__);
    return frame.finish(MIVO2_ERROR_OPEN);
  }
  if (state != MIVO2_HANDLE_STATE_CONNECTED) {
    set_message_internal(message, "%s() failed: The handle is not connected.", __func__);
    return frame.finish(MIVO2_ERROR_NOT_CONNECTED);
  }
  // Recovery runs in the background unless the caller sets the foreground flag.
  const u32 mode =
      (flags & MIVO2_FLAG_FOREGROUND) != 0 ? ZN_RECOVER_FOREGROUND : ZN_RECOVER_BACKGROUND;
  const u64 es = zn_handle_open(handle->library_handle, mode, 0, handle->log);
  if (es != 0) {
    // After an error that is not a network error the handle stays connected, and open can be tried
    // again without a new connect.
    handle->state.store(state_after_failure(es, MIVO2_HANDLE_STATE_CONNECTED));
    error_from_stack_internal(es, __func__, &rc, message);
    return frame.finish(rc);
  }
  handle->state.store(MIVO2_HANDLE_STATE_OPEN);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_close(_mivo2_handle_t* handle, uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, handle)) return frame.result();
  mivo2_error_t rc = MIVO2_SUCCESS;
  mivo2_handle_lock lock(handle);
  if (handle->state.load() != MIVO2_HANDLE_STATE_OPEN) {
    set_message_internal(message, "Handle is closed.");
    return frame.finish(MIVO2_ERROR_HANDLE_CLOSED);
  }
  // An open session blocks the close before the library is called, so the handle stays open and
  // close can be repeated once the session has ended.
  if (handle->session_exists != 0) {
    error_from_stack_internal(es_create(ZN_ERROR_CALL_ORDER, "There is an open session."), __func__,
                              &rc, message);
    return frame.finish(rc);
  }
  const u64 es = zn_handle_close(handle->library_handle, true, true, handle->log);
  if (es != 0) {
    // Unlike a failed open, a failed close does not return to the earlier state. From close-failed
    // neither open nor close is accepted, and the way on is mivo2_disconnect.
    handle->state.store(state_after_failure(es, MIVO2_HANDLE_STATE_CLOSE_FAILED));
    error_from_stack_internal(es, __func__, &rc, message);
    return frame.finish(rc);
  }
  // The connection outlives the close, so the handle can be opened again without another connect.
  handle->state.store(MIVO2_HANDLE_STATE_CONNECTED);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_disconnect(_mivo2_handle_t* handle, uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, handle)) return frame.result();
  mivo2_error_t rc = MIVO2_SUCCESS;
  mivo2_handle_lock lock(handle);
  const u32 state = handle->state.load();
  // Only a local handle must be closed first; a remote one may disconnect while open. The broken
  // and close-failed states pass this test and the next, which makes this function the way out of
  // both.
  if (state == MIVO2_HANDLE_STATE_OPEN && !is_remote(handle)) {
    set_message_internal(message, "%s() failed: The handle is still opened.", __func__);
    return frame.finish(MIVO2_ERROR_OPEN);
  }
  if (state == MIVO2_HANDLE_STATE_NOT_CONNECTED) {
    set_message_internal(message, "%s() failed: The handle is not connected.", __func__);
    return frame.finish(MIVO2_ERROR_NOT_CONNECTED);
  }
  if (handle->session_exists != 0) {
    set_message_internal(message, "%s() failed: There is an unfinished session.", __func__);
    return frame.finish(MIVO2_ERROR_SESSION);
  }
  const u64 es = zn_handle_end(handle->library_handle);
  // The identifier and state are reset before the result is looked at. Even when the library
  // reports an error, the handle ends up not connected and can be connected again or destroyed.
  set_identifier(handle, kUnknown);
  handle->state.store(MIVO2_HANDLE_STATE_NOT_CONNECTED);
  if (es != 0) {
    error_from_stack_internal(es, __func__, &rc, message);
    return frame.finish(rc);
  }
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

// ------------------------------------------------------------ queries and settings

extern "C" mivo2_error_t mivo2_handle_is_valid(_mivo2_handle_t* handle, uint64_t flags,
                                               char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, handle)) return frame.result();
  mivo2_error_t rc = MIVO2_SUCCESS;
  mivo2_handle_lock lock(handle);
  // The server is pinged only for a remote handle that is connected but not open. In other states
  // success means just that the handle itself passed its checks, not that a server answered.
  if (is_remote(handle) && handle->state.load() == MIVO2_HANDLE_STATE_CONNECTED) {
    zn_client* client = zn_handle_get_client(handle->library_handle);
    const u64 es = zn_trans_ping_client(zn_client_get_transaction_package(client));
    if (es != 0) {
      error_from_stack_internal(es, __func__, &rc, message);
      // A failed ping is reported as an invalid handle whatever code the error stack gave, with
      // the detail left in the message. The handle's state is not changed.
      return frame.finish(MIVO2_ERROR_INVALID_HANDLE);
    }
  }
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_get_tag_length(_mivo2_handle_t* handle, uint32_t* p_tag_length,
                                              char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(handle, mivo2_param{p_tag_length, "tag_length"})) return frame.result();
  mivo2_handle_lock lock(handle);
  const u32 state = handle->state.load();
  // Broken and close-failed handles are refused as well, although they have not been disconnected
  // yet.
  if (state != MIVO2_HANDLE_STATE_CONNECTED && state != MIVO2_HANDLE_STATE_OPEN) {
    set_message_internal(message, "%s() failed: The handle is not connected.", __func__);
    return frame.finish(MIVO2_ERROR_NOT_CONNECTED);
  }
  *p_tag_length = static_cast<u32>(zn_handle_get_tag_length(handle->library_handle));
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_handle_get_state(_mivo2_handle_t* handle, uint32_t* p_handle_state,
                                                uint64_t flags, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  // This query does not take the handle's mutex. It can answer while another thread is inside a
  // long connect or open, and then reports the state stored before that call finished.
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{p_handle_state, "p_handle_state"}, handle))
    return frame.result();
  *p_handle_state = handle->state.load();
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_handle_set_socket_option(_mivo2_handle_t* handle, uint32_t option,
                                                        int64_t value, uint64_t flags,
                                                        char** message) {
  struct option_row {
    u32 word;
    u32 option;
  };
  // Options whose value goes straight to the socket layer. The stall limit and the compress
  // workers have their own ranges and setters, so they are handled before this table is searched.
  static constexpr option_row kOptions[] = {
      {MIVO2_SOCKET_OPTION_KEEPALIVE_IDLE, ZN_SOCKET_OPTION_KEEPIDLE},
      {MIVO2_SOCKET_OPTION_KEEPALIVE_INTERVAL, ZN_SOCKET_OPTION_KEEPINTVL},
      {MIVO2_SOCKET_OPTION_KEEPALIVE_COUNT, ZN_SOCKET_OPTION_KEEPCNT},
  };
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, handle)) return frame.result();
  constexpr i64 kLowest = -2147483648LL;
  constexpr i64 kHighest = 2147483647LL;
  // The range of a signed 32-bit integer, applied before the option is known. 2147483648 is
  // refused for every option, and the casts further down rely on this.
  if (value < kLowest || value > kHighest) {
    set_message_internal(
        message, "%s() failed: Option value exceeds bounds. Value must be between %i and %i",
        __func__, static_cast<int>(kLowest), static_cast<int>(kHighest));
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  mivo2_handle_lock lock(handle);
  if (!is_remote(handle)) {
    set_message_internal(
        message, "%s() failed: Setting socket options is only supported on remote zarnel sessions.",
        __func__);
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  // Options are accepted only between creation or disconnect and the next connect.
  if (handle->state.load() != MIVO2_HANDLE_STATE_NOT_CONNECTED) {
    set_message_internal(message, "%s() failed: This handle must not be connected.", __func__);
    return frame.finish(MIVO2_ERROR_STILL_CONNECTED);
  }
  if (option == MIVO2_SOCKET_OPTION_STALL_LIMIT_MS) {
    // Zero and negative values are refused before the cast to unsigned, where -1 would turn into
    // an enormous limit.
    if (value <= 0) {
      set_message_internal(message, "%s() failed: The stall limit must be at least 1 ms.",
                           __func__);
      return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
    }
    zn_handle_set_stall_limit(handle->library_handle, static_cast<u64>(value));
    clear_message_internal(message);
    return frame.finish(MIVO2_SUCCESS);
  }
  if (option == MIVO2_SOCKET_OPTION_COMPRESS_WORKERS) {
    // -1 asks for the default number of workers, while 0 is a valid count and is passed on as it
    // is.
    if (value < -1 || value > ZN_ZNP4_COMPRESS_WORKERS_MAX) {
      set_message_internal(message, "%s() failed: The compress workers must be -1 to %u.", __func__,
                           static_cast<unsigned>(ZN_ZNP4_COMPRESS_WORKERS_MAX));
      return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
    }
    const u32 workers = value < 0 ? zn_znp4_compress_default_workers() : static_cast<u32>(value);
    zn_handle_set_compress_workers(handle->library_handle, workers);
    clear_message_internal(message);
    return frame.finish(MIVO2_SUCCESS);
  }
  for (const option_row& row : kOptions) {
    if (row.word != option) continue;
    // The value goes through i32 so that a negative one keeps its 32-bit pattern: -1 is passed as
    // 4294967295.
    zn_handle_set_socket_option(handle->library_handle, row.option,
                                static_cast<u32>(static_cast<i32>(value)));
    clear_message_internal(message);
    return frame.finish(MIVO2_SUCCESS);
  }
  // An unknown option has its own error code, distinct from the invalid-argument result for a
  // value out of range.
  set_message_internal(message, "%s() failed: Invalid socket option.", __func__);
  return frame.finish(MIVO2_ERROR_BAD_SETTINGS);
}

extern "C" mivo2_error_t mivo2_handle_get_remote_identifier(_mivo2_handle_t* handle, uint64_t flags,
                                                            const char** p_identifier,
                                                            char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, handle, mivo2_param{p_identifier, "p_identifier"}))
    return frame.result();
  // The caller receives a pointer into the handle, not a copy: it must not be used after destroy,
  // and its text changes with the next connect or disconnect. It is set before the state test, so
  // it is filled in even when the call returns not-connected.
  mivo2_handle_lock lock(handle);
  *p_identifier = handle->identifier;
  const u32 state = handle->state.load();
  if (state != MIVO2_HANDLE_STATE_CONNECTED && state != MIVO2_HANDLE_STATE_OPEN) {
    set_message_internal(message, "%s() failed: This handle must be connected.", __func__);
    return frame.finish(MIVO2_ERROR_NOT_CONNECTED);
  }
  clear_message_internal(message);
  // Connected, but the server gave no name: the result is unsupported with the message cleared,
  // and the caller's pointer still leads to the marker text.
  if (std::strcmp(handle->identifier, kUnknown) == 0) return frame.finish(MIVO2_ERROR_UNSUPPORTED);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_handle_get_reported_address(_mivo2_handle_t* handle, uint64_t flags,
                                                           const char** p_reported_address,
                                                           char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, handle,
                  mivo2_param{p_reported_address, "p_reported_address"}))
    return frame.result();
  mivo2_handle_lock lock(handle);
  if (!is_remote(handle)) {
    set_message_internal(message, "%s() failed: The handle is not remote.", __func__);
    return frame.finish(MIVO2_ERROR_INVALID_HANDLE);
  }
  const u32 state = handle->state.load();
  if (state != MIVO2_HANDLE_STATE_CONNECTED && state != MIVO2_HANDLE_STATE_OPEN) {
    set_message_internal(message, "%s() failed: The handle is not connected.", __func__);
    return frame.finish(MIVO2_ERROR_NOT_CONNECTED);
  }
  const char* address = zn_handle_get_reported_address(handle->library_handle);
  // A null and an empty address both count as not reported. The output is written only after this
  // last test, so on any failure the caller's pointer keeps its old value.
  if (address == nullptr || address[0] == '\0') {
    set_message_internal(message, "%s() failed: The server did not report our IP.", __func__);
    return frame.finish(MIVO2_ERROR_UNSUPPORTED);
  }
  *p_reported_address = address;
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}
