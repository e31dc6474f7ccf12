// The local engine session: the zn::session_port (engine/zn_engine.h) of a
// local store, over a local transaction of one pool (pool/zn_zarnel.h: the
// pool's settings, statistics, BLOB tree and retrieve queue;
// store/zn_transaction.h: the transaction's cluster view and session
// journal). The
// landed session handle (session/zn_session_handle.h) forwards a local
// handle's operations, finds and statistics to it; the accessors the
// handle cannot answer, since it knows the session only as a port, are the
// free functions below.
//
// What the session answers: operations one at a time on its transaction,
// each under a shared-write grant of the pool's access object (10010
// "Already in operation."; an exclusive grant elsewhere in the pool is
// waited for); find, query and query-length from the pool's BLOB
// tree; statistics added to the pool's; the pool's tag width; store
// streams (zn_store_stream.h) and retrieve streams (zn_retrieve_stream.h),
// both over the session; parsed stores (zn_local_parsed_store.h) and
// reference increments of a stored BLOB
// (zn_store_parsed_increment_reference_count: keep leaves the header for
// the next flush; a count above 2^32 - 1 is code 8), matches
// (zn_local_match.h) and parsed retrievals (zn_local_parsed_retrieval.h).
//
// Another engine's session: the free functions answer code 7:
// "Internal reference #3C7A91E2.", their own name, "This operation is not
// supported.". A remote session handle asserts "Not a local session
// handle!", as the handle's own local accessors do.
//
// Ownership: a session borrows its pool (which outlives it) and owns its
// transaction, which owns the session journal and the cluster view; end()
// destroys the transaction: its work flushed, the journal returned to the
// pool's master journal (live entries kept), a failure logged at Error, as
// end() cannot fail. What the accessors return belongs to the pool or the
// session.
//
// Thread safety: one session is used by one thread at a time (the port's
// rule); sessions of one pool run at once, the BLOB tree and the pool's
// access object guarding what they share.
#ifndef ZARNEL_STORE_ZN_LOCAL_SESSION_H
#define ZARNEL_STORE_ZN_LOCAL_SESSION_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/pool/zn_access.h"

struct log_object;
struct zn_blob;
struct zn_retrieve_queue;
struct zn_session_handle;
struct zn_transaction;
struct zn_zarnel;

// The access mode of the session's operations: shared with every other
// operation but an exclusive one.
inline constexpr u32 ZN_LOCAL_SESSION_ACCESS_MODE = ZN_ACCESS_SHARED_WRITE;

// A new session of `pool` over a transaction of its own
// (zn_transaction_create: a session journal borrowed from the pool's
// master journal and a cluster view over the pool's cluster cache). `log`
// (may be NULL) is the session's log. *out is the caller's until its
// end(); NULL on failure, with the transaction's error (10009 when every
// journal file number is in use). A NULL pool or a pool without settings,
// statistics, BLOB tree or access object asserts "Local session needs an
// assembled pool.".
u64 zn_local_session_create(zn_zarnel* pool, log_object* log, zn::session_port** out);

// The local session behind a port, or NULL when the port is another
// engine's session.
zn_transaction* zn_local_session_get_transaction(zn::session_port* port);

// The BLOB of `tag` (the pool's tag width) in the session's BLOB tree,
// with the tag protected by `lock_type` (blob/zn_blob_lock.h; the lock goes
// to the BLOB, which the caller destroys). An unavailable sub-tree is
// skipped when another holds the tag. Not stored: code 5 "BLOB %s is not
// in the zarnel." (the tag in hex), *out NULL. `pool` (may be NULL) gets
// the session's pool.
u64 zn_local_session_find_blob(zn::session_port* port, const u8* tag, u32 lock_type,
                               log_object* log, zn_blob** out, zn_zarnel** pool);

// ------------------------------------------------------------------ maintenance
// A local session's maintenance port (engine/zn_engine_maintenance.h) is
// made by the local floor, which this floor cannot see: the floor installs
// its factory once, before any session asks. `session` is the asking
// session, `transaction` and `log` its own (log may be NULL); *out is the
// caller's until its destroy().
using zn_local_maintenance_factory = u64 (*)(zn::session_port* session, zn_transaction* transaction,
                                             log_object* log, zn::maintenance_port** out);
// Installs `factory` for every local session (NULL removes it: the
// sessions' create_maintenance then answers code 7 "Zarnel feature is not
// supported.", as an engine without maintenance does). Any thread.
void zn_local_session_set_maintenance_factory(zn_local_maintenance_factory factory);

// ------------------------------------------------------------------ over a session handle
// Each: code 7 for another engine's session (*out NULL), the assertion
// above for a remote handle.

// The local transaction of the handle's session.
u64 zn_session_handle_get_local_transaction(const zn_session_handle* session, zn_transaction** out);
// The pool of the handle's session.
u64 zn_session_handle_get_local_zarnel(const zn_session_handle* session, zn_zarnel** out);
// The retrieve queue of the handle's pool (NULL when the pool has none).
u64 zn_session_handle_get_retrieve_queue(const zn_session_handle* session, zn_retrieve_queue** out);
// zn_local_session_find_blob through the handle's session.
u64 zn_session_handle_find_local_blob(const zn_session_handle* session, const u8* tag,
                                      u32 lock_type, log_object* log, zn_blob** out,
                                      zn_zarnel** pool);

#endif
