// The liberate handle: one liberation run through a session handle, the
// same calls whether the store is local or behind a server.
//   local  - the session's maintenance port (zn_admin_port), made at create
//            and held for the liberation's life: start, status, cancel and
//            wait go to the store's liberation engine.
//   remote - the Liberate transactions on the session's client
//            (zn_trans_liberate.h). The handle keeps the last status it
//            received and a finished flag set by wait: a status after the
//            wait is the saved one, with no traffic (the server has left
//            its half by then).
//
// Lifecycle: create -> start -> (status | cancel)* -> wait -> destroy. A
// started liberation must be waited for before destroy on a remote
// session (the server half holds the connection until then); a local
// handle destroyed without a wait cancels and waits for it (the port's
// destroy).
//
// Errors: u64 results are error stacks the caller owns (0 on success).
// create on a local session whose engine has no maintenance is code 7
// "Zarnel feature is not supported."; start on a store that counts
// references is code 7 "Liberate is only supported when reference counts
// are disabled."; wait after a cancel is 10017 "Liberate cancelled by
// user.". Misuse asserts: a NULL or damaged handle ("Liberate handle NULL
// check.", "Liberate handle mag1 check.", "Liberate handle mag2 check.").
//
// Ownership: the handle borrows the session handle, which outlives it.
//
// Thread safety: none; one caller at a time, as its session handle.
#ifndef ZARNEL_ADMIN_ZN_HANDLE_LIBERATE_H
#define ZARNEL_ADMIN_ZN_HANDLE_LIBERATE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine_maintenance.h"

struct log_object;
struct zn_handle_liberate;
struct zn_session_handle;

inline constexpr u32 ZN_HANDLE_LIBERATE_MAG1 = 0xff930a7a;
inline constexpr u32 ZN_HANDLE_LIBERATE_MAG2 = 0x6c4d7d84;

// A handle on `session`. On success *out is the caller's (destroy it);
// on failure *out is NULL.
u64 zn_handle_liberate_create(zn_session_handle* session, zn_handle_liberate** out);

// Starts a liberation of `clusters` (NULL or count 0: every cluster); bit
// 0 of `flags`: verify only (locally any bit of the low byte). Remote:
// clears the finished flag first.
u64 zn_handle_liberate_start(zn_handle_liberate* handle, log_object* log, const u32* clusters,
                             u64 count, u32 flags);
// The liberation's status into *out. Remote: after a wait, the saved
// status without a transaction.
u64 zn_handle_liberate_status(zn_handle_liberate* handle, zn::liberation_status* out);
// Asks the liberation to stop.
u64 zn_handle_liberate_cancel(zn_handle_liberate* handle);
// Waits for the liberation to end and returns its result; sets the
// finished flag (also when the result is an error). Remote: the final
// status is saved; a failed wait sends none, and the last status received
// stays saved.
u64 zn_handle_liberate_wait(zn_handle_liberate* handle, log_object* log);
// Frees the handle (local: the port, stopping a liberation still running).
void zn_handle_liberate_destroy(zn_handle_liberate* handle);

// Asserts on NULL or bad guard words; true otherwise.
bool zn_handle_liberate_check(const zn_handle_liberate* handle);

#endif
