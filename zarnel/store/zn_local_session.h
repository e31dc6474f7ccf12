// The local engine session: the zn::session_port (engine/zn_engine.h) of a
// local store, over a local transaction of one pool (standin/
// zn_pool_standin.h: the pool's settings, statistics, BLOB tree and
// retrieve queue; the transaction's cluster view and session journal). The
// landed session handle (session/zn_session_handle.h) forwards a local
// handle's operations, finds and statistics to it; the accessors the
// handle cannot answer, since it knows the session only as a port, are the
// free functions below.
//
// What the session answers: operations one at a time on its transaction
// (10010 "Already in operation."; an exclusive operation elsewhere in the
// pool is waited for); find, query and query-length from the pool's BLOB
// tree; statistics added to the pool's; the pool's tag width; store
// streams (zn_store_stream.h) and retrieve streams (zn_retrieve_stream.h),
// both over the session; parsed stores (zn_local_parsed_store.h) and
// reference increments of a stored BLOB
// (zn_store_parsed_increment_reference_count: keep leaves the header for
// the next flush; a count above 2^32 - 1 is code 8). Matches and parsed
// retrievals are not built on this session yet: they answer code 7 as
// every port does.
//
// Another engine's session: the free functions answer code 7:
// "Internal reference #3C7A91E2.", their own name, "This operation is not
// supported.". A remote session handle asserts "Not a local session
// handle!", as the handle's own local accessors do.
//
// Ownership: a session borrows its pool and a view it was given (they
// outlive it) and owns its transaction record, the transaction's session
// journal and a view it made; end() releases that view's clusters and
// destroys it, returns the journal to the pool's master journal (live
// entries kept; a failed release is logged, as end() cannot fail) and
// frees the record. What the accessors return belongs to the pool or the session.
//
// Thread safety: one session is used by one thread at a time (the port's
// rule); sessions of one pool run at once, the BLOB tree and the pool's
// operation count guarding what they share.
#ifndef ZARNEL_STORE_ZN_LOCAL_SESSION_H
#define ZARNEL_STORE_ZN_LOCAL_SESSION_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"

struct log_object;
struct zn_blob;
struct zn_cluster_view;
struct zn_retrieve_queue;
struct zn_session_handle;
struct zn_transaction;
struct zn_zarnel;

// The access mode of the session's operations: shared with every other
// operation but an exclusive one.
inline constexpr u32 ZN_LOCAL_SESSION_ACCESS_MODE = 1;

// A new session of `pool` that journals into a session journal of its own,
// borrowed from the pool's master journal at once over the pool's cluster
// cache (none when the pool has no master journal: such a session must not
// store). Its transaction reads and stores clusters through `view` when
// given (borrowed), else through a view of its own over the pool's cluster
// cache and that journal, made now and, at end(), its clusters released and
// destroyed before the journal goes back (none without a cache or a
// journal). `log`
// (may be NULL) is the session's log. *out is the caller's until its
// end(); NULL on failure. Fails with the journal's error when no journal
// can be borrowed (10009 when every journal file number is in use), or with
// the view's when its own cannot be made (the journal given back); a NULL
// pool or a pool without settings, statistics or BLOB tree asserts "Local
// session needs an assembled pool.".
u64 zn_local_session_create(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                            zn::session_port** out);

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
