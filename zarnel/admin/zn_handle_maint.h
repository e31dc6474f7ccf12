// Sub-tree defragmentation and BLOB deletion on a session handle, the same
// on a local store and on a remote server: a local session runs them on
// its engine session's maintenance port (code 7 "Zarnel feature is not
// supported." for an engine without one, such as the in-memory engine), a
// remote one runs the client half of the matching transaction on its
// client (defrag, DeleteBLOB).
//
// Errors: error stacks the caller owns (0 on success). A tag whose width is
// not the session's tag width is code 8 before anything is sent.
//
// Thread safety: as the session handle's: one thread at a time.
#ifndef ZARNEL_ADMIN_ZN_HANDLE_MAINT_H
#define ZARNEL_ADMIN_ZN_HANDLE_MAINT_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine_maintenance.h"

struct log_object;
struct zn_blob_tag;
struct zn_operation_statistics;
struct zn_session_handle;

// Defragments sub-tree `sub_tree` of the store's BLOB tree.
u64 zn_handle_defrag_sub_tree(zn_session_handle* session, log_object* log, u32 sub_tree);

// Removes options.amount references of the BLOB of `tag` (0: every
// reference), with the request's no-compaction and wait flags. *out
// (may be NULL) is initialised here and gets the operation's figures when
// the store measured them.
u64 zn_handle_delete_blob(zn_session_handle* session, log_object* log, const zn_blob_tag* tag,
                          const zn::delete_options& options, zn_operation_statistics* out);
// As zn_handle_delete_blob with every reference (options.amount ignored).
u64 zn_handle_delete_blob_all(zn_session_handle* session, log_object* log, const zn_blob_tag* tag,
                              const zn::delete_options& options, zn_operation_statistics* out);

#endif
