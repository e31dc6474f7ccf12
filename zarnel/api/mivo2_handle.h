// API credentials and handles: the objects behind _mivo2_credential_t and
// _mivo2_handle_t, and what the session entries share with the handle
// entries. Internal to zarnel/api/ (the plug-in sees only mivo2.h).
//
// Locks: the handle table (mivo2_frame.h) and the handle check run under
// the API mutex; a handle's connection, its state changes and its session
// flag under the handle's mutex ("MIVO Handle Remote", also the mutex of
// the handle's session). The two are never held together.
//
// State: written only with the handle's mutex held; read anywhere (it is
// atomic), but a decision that leads to work on the connection is taken
// on a reading made under the mutex.
#ifndef ZARNEL_API_MIVO2_HANDLE_H
#define ZARNEL_API_MIVO2_HANDLE_H

#include <atomic>

#include "halvex/foundation/hx_types.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/api/mivo2_frame.h"

struct hx_mutex;
struct log_object;
struct zn_credential;
struct zn_connect_info;
struct zn_handle;

inline constexpr u32 MIVO2_CREDENTIAL_MAG1 = 0x40D1C772;
inline constexpr u32 MIVO2_CREDENTIAL_MAG2 = 0xF44A710A;
inline constexpr u32 MIVO2_HANDLE_MAG1 = 0xE0C57031;
inline constexpr u32 MIVO2_HANDLE_MAG2 = 0xD0F7C1C7;
inline constexpr u64 MIVO2_IDENTIFIER_SIZE = 21;  // 20 characters and the terminator

struct _mivo2_credential_t {
  u32 mag1;
  zn_credential* credential;  // owned
  u32 mag2;
};

struct _mivo2_handle_t {
  u32 mag1;
  hx_mutex* mutex;                         // "MIVO Handle Remote"
  log_object* log;                         // unnamed, silent; for open, close and the session
  zn_connect_info* connect_info;           // owned; holds the credential
  u8 owns_credential;                      // the credential goes with the handle
  zn_handle* library_handle;               // owned
  std::atomic<u32> state;                  // MIVO2_HANDLE_STATE_*; written under `mutex`
  char identifier[MIVO2_IDENTIFIER_SIZE];  // "Unknown" while not connected; under `mutex`
  u8 session_exists;                       // under `mutex`
  u32 mag2;
};

// The library security method of an API method word; 0 for an unknown word.
u32 mivo2_security_method_internal(u32 word);

// The handle check, taking the API mutex itself: NULL, a pointer that is not
// in the handle table (never read through) and wrong guard words answer
// MIVO2_ERROR_INVALID_HANDLE with their messages.
mivo2_error_t check_handle_internal(const char* entry, const _mivo2_handle_t* handle,
                                    char** message);
// NULL: "Parameter \"%s\" is NULL."; wrong guard words: "... is not valid.".
mivo2_error_t check_credential_internal(const char* entry, const _mivo2_credential_t* credential,
                                        const char* name, char** message);

// The frame's checks (mivo2_frame::pass) of a handle, and of a credential
// under the name its parameter has.
inline mivo2_error_t mivo2_check_argument(const mivo2_entry& row, const _mivo2_handle_t* handle,
                                          char** message) {
  return check_handle_internal(row.name, handle, message);
}
struct mivo2_credential_param {
  const _mivo2_credential_t* credential;
  const char* name;
};
inline mivo2_error_t mivo2_check_argument(const mivo2_entry& row, mivo2_credential_param param,
                                          char** message) {
  return check_credential_internal(row.name, param.credential, param.name, message);
}

// The handle's mutex, held for a scope.
class mivo2_handle_lock {
 public:
  explicit mivo2_handle_lock(_mivo2_handle_t* handle);
  ~mivo2_handle_lock();
  mivo2_handle_lock(const mivo2_handle_lock&) = delete;
  mivo2_handle_lock& operator=(const mivo2_handle_lock&) = delete;

 private:
  hx_mutex* mutex_;
};

#endif
