// DeleteBLOB, client half: removes references to one BLOB of the store
// behind a remote session.
//
// Wire: "DeleteBLOB" on channel 0, the tag's bytes on channel 1, the u32
// deletion amount on channel 2 (0: every reference), "Yes"/"No" for the
// no-compaction flag on channel 3 and for the wait flag on channel 4; the
// answer is the code and text on channels 0/1 and, from a server with
// ZN_SERVER_FEATURES_DELETE_OPERATION_STATISTICS, the operation statistics
// on channel 2.
//
// Errors: the server's error, or 10021 "Network connection lost." when the
// transaction fails. *out is initialised here (not valid unless the
// server sent figures).
#ifndef ZARNEL_ADMIN_ZN_TRANS_DELETE_BLOB_H
#define ZARNEL_ADMIN_ZN_TRANS_DELETE_BLOB_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine_maintenance.h"

struct zn_blob_tag;
struct zn_client;
struct zn_operation_statistics;

// `all` sends amount 0 whatever options.amount says. `out` may be NULL.
u64 zn_trans_delete_blob_client(zn_client* client, bool all, const zn_blob_tag* tag,
                                const zn::delete_options& options, zn_operation_statistics* out);

#endif
