// The server halves of the four verify transactions (see zn_trans_verify.h
// for the wire). Each runs the verify through the session's maintenance
// port (zn_admin_port): a session without one (NULL, or an engine without
// maintenance) is answered 7 "Zarnel feature is not supported." on
// channels 0 and 1.
//
// Refusals: a request whose arguments do not parse, or whose mask the
// verify would not take (zn_verify_actions_valid; VerifyCluster also
// zn_verify_actions_is_cluster), is logged at Notice ("Invalid verify
// action value.", "Invalid wait verify value.", "Invalid cluster list
// value.") and closes the connection (ZN_TRANS_CLOSE) after the answer
// Verify2 and VerifyCluster still send. A Verify2 cluster list holding 0, a
// number above the store's highest cluster, or a number twice is refused
// with 8 on the error channels before anything runs, and the connection
// stays (ZN_TRANS_DONE_STAY).
//
// Verify2 runs the verify on a thread "Verify" that takes over the
// connection thread's terminate flag, while the connection's thread
// watches the client 250 ms at a time: the cancel byte 0x43 at the end of
// what channel 2 brings, or a failed wait, sets the observation "Cancel
// Transaction" to "TRUE" on the package's observe object, which the
// verify reads at its next progress step (10017). A thread that cannot
// start is answered 10009.
//
// Results: ZN_TRANS_DONE after an answered verify, ZN_TRANS_DONE_STAY
// after an error answered on the channels (VerifyBLOB, VerifyCluster, the
// cluster-list refusal), ZN_TRANS_CLOSE after a refused request. A
// transaction package raise passes on to the dispatcher after the half's
// observations are removed.
#ifndef ZARNEL_ADMIN_ZN_TRANS_VERIFY_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_VERIFY_SERVER_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;
namespace zn {
class session_port;
}

int zn_trans_verify_server(transact_t* t, log_object* log, zn::session_port* session);
int zn_trans_verify2_server(transact_t* t, log_object* log, zn::session_port* session);
int zn_trans_verify_blob_server(transact_t* t, log_object* log, zn::session_port* session);
int zn_trans_verify_cluster_server(transact_t* t, log_object* log, zn::session_port* session);

// The Verify2 thread's record: what the verify runs with, and what it
// leaves behind (its error stack and the done flag, stored last).
struct zn_trans_verify2_args;
// Body of the thread "Verify" (an hx_thread_fn).
void zn_trans_verify2_thread(void* args);

// Test seam: the thread creation Verify2 uses (hx_thread_create in
// normal use). NULL restores it. Set while no Verify2 runs.
struct hx_thread;
using zn_trans_verify2_create_thread_fn = hx_thread* (*)(void (*fn)(void*), void* arg);
void zn_trans_verify2_set_create_thread(zn_trans_verify2_create_thread_fn create);

#endif
