// The maintenance port of a local store: engine/zn_engine_maintenance.h's
// zn::maintenance_port over one local session, each method the store's own
// module run on the session's transaction:
//
//   compaction      maint/zn_compact.h (one context at a time, batches of
//                   the caller's size; the figures kept after its stop)
//   defrag          store/zn_blob_tree_defrag.h
//   delete          store/zn_delete.h (amount 0: every reference)
//   flush           store/zn_flush.h's zn_flush_pool (inside an operation)
//   liberation      maint/zn_liberate.h (one engine, refused with 7 "Liberate
//                   is only supported when reference counts are disabled."
//                   while ReferenceCounting_ is 1, before anything starts)
//   verification    maint/zn_verify.h's three entries
//   reports         maint/zn_report.h; describe from the settings header and
//                   the pool's open time
//   BLOB report     the BLOB tree in tag order, every live instance
//   query iterator  maint/zn_query_iterator.h (each tag once; the store's
//                   all-zero end tag becomes an empty one)
//   dumps           store/zn_dump.h by request type ("Tag" under a shared
//                   read operation, waited for)
//
// Each call that needs the transaction's operation takes it and gives it
// back itself; a call made while the port's liberation runs (it holds the
// transaction's operation until it is waited for) answers 10010 "Already
// in operation.", as does a second compaction or liberation start.
//
//   zn::maintenance_port* port = nullptr;
//   es = session->create_maintenance(&port);   // after zn_local_maintenance_install
//   es = port->delete_blob(log, tag, options, &statistics);
//   port->destroy();                            // before the session ends
//
// Errors: error stacks the caller owns (0 is success), the engines' codes
// passed on. Calls out of order answer rather than assert: compact_run
// without a start and liberate_wait without a start are 8.
//
// Ownership: the port borrows the session, its transaction and its log
// (all outlive it); it owns its compaction context and liberation engine,
// which destroy stops (compaction) or cancels and waits for (liberation),
// their errors logged at Error on the session's log. The observe object
// set_observe lends is the transaction's until the port's destroy, which
// gives the transaction back the one it had before (set while a liberation
// runs, it reaches the transaction when the liberation is waited for).
//
// Thread safety: as the port's (one thread at a time); liberate_status and
// liberate_cancel may also be called while another thread waits.
#ifndef ZARNEL_LOCAL_ZN_LOCAL_MAINTENANCE_H
#define ZARNEL_LOCAL_ZN_LOCAL_MAINTENANCE_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_transaction;

namespace zn {
class maintenance_port;
class session_port;
}  // namespace zn

// A new port over `session` (a local session), its `transaction` and its
// `log` (may be NULL). Never fails; *out is the caller's until destroy().
// The factory store/zn_local_session.h's sessions call.
u64 zn_local_maintenance_create(zn::session_port* session, zn_transaction* transaction,
                                log_object* log, zn::maintenance_port** out);

// Installs zn_local_maintenance_create as the local sessions' factory
// (zn_local_session_set_maintenance_factory); the opening code calls it
// before a pool is used. Idempotent, any thread.
void zn_local_maintenance_install();

#endif
