// The verify operations of a session handle: the same verify on a local
// session (through its engine session's maintenance port) or a remote one
// (through the verify transactions' client halves).
//
//   u32 status = 0;
//   es = zn_handle_verify_repository(session, log, ZN_VERIFY_DEPTH_FULL, false, nullptr,
//                                    &status);
//
// A remote server without the Verify2 feature gets Verify with the mask
// alone, after the Information line "The verify skip compact flag is not
// supported by this server. Ignoring." (whatever the flag) and, with a
// cluster list, "The blocklet references verify with specific clusters
// is not supported by this server. Ignoring.".
//
// Errors: error stacks the caller owns, 0 on success; 7 "Zarnel feature is
// not supported." for a local session whose engine has no maintenance.
// Outputs are written in every case. Thread safety: the session's.
#ifndef ZARNEL_ADMIN_ZN_HANDLE_VERIFY_H
#define ZARNEL_ADMIN_ZN_HANDLE_VERIFY_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct log_object;
struct zn_session_handle;

// `clusters` (u32 elements) or NULL for every cluster. *status becomes
// 0 (OK), 1 (Corrupt) or 2 (Error).
u64 zn_handle_verify_repository(zn_session_handle* session, log_object* log, u32 actions,
                                bool skip_compact, const array_t* clusters, u32* status);
// *valid 1 when an instance of the BLOB is whole.
u64 zn_handle_verify_blob(zn_session_handle* session, log_object* log, const u8* tag,
                          u64 tag_length, u32* valid);
// *status as for the repository, or 3 (Requested) when not waited for.
u64 zn_handle_verify_cluster(zn_session_handle* session, log_object* log, u32 actions, u32 cluster,
                             bool wait, u32* status);

#endif
