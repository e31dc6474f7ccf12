// The local session's parsed retrieval (zn::parsed_retrieval_port,
// engine/zn_engine_parsed.h): a stored BLOB read back as parsed blocklets
// for the ZNP4 source and its blocklet server. The BLOB's description
// comes from the retrieve-parsed object (store/zn_retrieve_parsed.h,
// opened nested on the session), in BLOB order; the data of a job comes
// through the pool's retrieve queue on the session's transaction.
//
// A job names its blocklets by hash and length, in any order (the target
// asks for what it lacks): each is looked up by the blocklet matcher's hash
// path (a peer's cluster hint is not trusted), then fetched from the
// cluster found; a pattern blocklet is written as its fill. The blocklets
// lie one after another in the job's buffer at their uncompressed lengths;
// with a compression set other than all ones the fetch may deliver one
// compressed (its flags and compressed length say so) in the same place.
// A job's failures (a blocklet the pool no longer holds: code 6; a buffer
// too small: code 8; the queue's error) come back from its wait.
//
// The retrieval runs in an operation of the session (a shared write grant
// of the pool's access object) from creation to destroy, unless the
// caller's operation is running already; it counts one
// ZN_STAT_OP_RETRIEVE_BLOB_COUNT.
//
// Errors: every port answers an error stack the caller owns. After a
// description failed (code 6 marks the BLOB "Possibly Corrupt") the
// retrieval answers that error again to every later description.
// Thread safety: one thread at a time; the queue's threads fill a started
// job's buffer until its wait returns.
#ifndef ZARNEL_STORE_ZN_LOCAL_PARSED_RETRIEVAL_H
#define ZARNEL_STORE_ZN_LOCAL_PARSED_RETRIEVAL_H

#include "halvex/foundation/hx_types.h"

struct log_object;

namespace zn {
class parsed_retrieval_port;
class session_port;
}  // namespace zn

// The BLOB of `tag` (the pool's tag width) on the local session `session`
// (which must outlive it). compression_set: what the synchronous reads
// accept (all ones: plain data); with `patterns` pattern blocklets are
// described as such. Code 5 for a BLOB not stored, code 7 for another
// engine's session; *out NULL then, nothing left started.
u64 zn_local_parsed_retrieval_create(zn::session_port* session, const u8* tag, u64 compression_set,
                                     bool patterns, log_object* log,
                                     zn::parsed_retrieval_port** out);

#endif
