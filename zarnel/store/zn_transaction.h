// A local transaction: one session's unit of work on a pool.
//
//   zn_transaction* t = nullptr;
//   es = zn_transaction_create(pool, log, &t);    // its own session journal and view
//   es = zn_transaction_start_operation(t, log, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE,
//                                       ZN_ACCESS_WAIT);
//   ... store, retrieve, query through zn_transaction_get_cluster_view(t) ...
//   zn_transaction_finish_operation(t);
//   es = zn_transaction_destroy(t, log);          // flushes: the work is durable
//
// Every operation runs under one grant of the pool's access object
// (pool/zn_access.h), taken by start and given back by finish; a
// transaction holds at most one at a time. It remembers whether any
// operation it ran could modify the store (a mode other than shared read):
// a transaction that only read flushes no clusters.
//
// Flush (also run by destroy): when something may have been modified, the
// cluster view and then, when the view flushed, the session journal; when
// it only read, the session journal alone. Then, when modified, the pool's
// Cluster Table (with its BLOB Tree when ReplicateDeferBlobTreeFlush is 1);
// always the pool's States and Statistics. Every step runs even after an
// earlier one failed (except the journal after a failed view flush); the
// first error is returned, the later ones freed.
//
// The pool must have settings, statistics, states, cluster_cache,
// master_journal and access filled; it outlives every transaction made on
// it. The transaction owns its session journal and its cluster view.
//
// Errors: error stacks the caller frees (0 is success). A NULL or damaged
// transaction asserts ("NULL.", "Mag1.", "Mag2.").
//
// Thread safety: a transaction belongs to one session and is used by one
// thread at a time. Transactions of one pool exclude each other only
// through the access object's grants; no lock of this module is held while
// waiting for a grant.
#ifndef ZARNEL_STORE_ZN_TRANSACTION_H
#define ZARNEL_STORE_ZN_TRANSACTION_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/pool/zn_access.h"

struct hx_observe_t;
struct log_object;
struct zn_cluster_view;
struct zn_session_journal;
struct zn_transaction;
struct zn_zarnel;

inline constexpr u32 ZN_TRANSACTION_MAG1 = 0xb8d0c1f5;
inline constexpr u32 ZN_TRANSACTION_MAG2 = 0x99a7f5b0;

// Makes the session journal (on the pool's settings, cluster cache and
// master journal) and the cluster view (the pool's cache, settings,
// statistics and states, journaling into that journal), then the
// transaction: no observe object, no grant, read only. A failure leaves
// nothing behind, returns the cause with "Error starting new transaction."
// on top and sets *out NULL.
u64 zn_transaction_create(zn_zarnel* pool, log_object* log, zn_transaction** out);

// Finishes a grant still held (logging "Transaction destroyed while still
// in operation." at Assert level), flushes, destroys the view and the
// session journal and frees the transaction, also when a step failed. The
// first error gets "Error finishing transaction." on top.
u64 zn_transaction_destroy(zn_transaction* t, log_object* log);

// Guard check: "NULL.", "Mag1.", "Mag2.".
void zn_transaction_check(const zn_transaction* t);

// Makes the transaction's work durable (see the top). The transaction may
// go on being used.
u64 zn_transaction_flush(zn_transaction* t, log_object* log);

// Takes a grant of the pool's access object for `access_mode` and
// `operation` (ZN_ACCESS_*, ZN_OPERATION_*) with `wait_style`
// (ZN_ACCESS_WAIT or ZN_ACCESS_TRY_ONCE). Code 10010 "Already in
// operation." when a grant is held (it stays held); the termination error
// (10017) while the process terminates or the thread was told to stop; the
// access object's refusal (10019) when trying once. On any error nothing
// new is held. A mode other than shared read marks the transaction as
// modifying. The log is not used.
u64 zn_transaction_start_operation(zn_transaction* t, log_object* log, u32 access_mode,
                                   u32 operation, u32 wait_style);
// Gives the grant back. REQUIRES: one held ("Not in operation.").
void zn_transaction_finish_operation(zn_transaction* t);
// Whether a grant is held.
bool zn_transaction_in_operation(const zn_transaction* t);
// Returns once every grant running on the pool at the time of the call was
// given back (zn_access_wait_for_running). REQUIRES: the transaction holds
// none itself, or it would wait for itself ("Cannot wait for access while
// in operation.").
u64 zn_transaction_wait_for_running(zn_transaction* t, log_object* log);

// Accessors. The pool is borrowed; the view and the session journal are
// the transaction's and live until it is destroyed; the observe object is
// the caller's (NULL when none was set).
zn_zarnel* zn_transaction_get_zarnel(const zn_transaction* t);
hx_observe_t* zn_transaction_get_observe(const zn_transaction* t);
void zn_transaction_set_observe(zn_transaction* t, hx_observe_t* observe);
zn_cluster_view* zn_transaction_get_cluster_view(const zn_transaction* t);
zn_session_journal* zn_transaction_get_session_journal(const zn_transaction* t);

// For tests: whether the transaction has only read so far.
bool zn_transaction_is_read_only(const zn_transaction* t);

#endif
