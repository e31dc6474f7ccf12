// The server half of the Dump transaction (zn_trans_dump.h has the
// channels): the dump type on channel 1 picks what runs, with its
// arguments on channels 3 to 9; the dump's text goes out on channel 0 as
// it is made, then the diagnostics tuple on channel 3 and the error on
// channels 1 and 2.
//
// What runs: "BLOBSReport" the BLOB report text, "Metrics" the process's
// metrics (hx_metrics_dump), every other known type the engine's dump
// entry point through the session's maintenance port. "ClusterStats" is
// matched without case, every other type with it. A session without a
// maintenance port (none, or the in-memory engine) answers the port's
// types with 7 "Zarnel feature is not supported."; "Metrics" needs no
// store and runs anyway.
//
// Argument errors (a bad number, tag width, flag channel with data that
// does not belong) are the transaction's error code and text; the
// transaction still completes and the result stays ZN_TRANS_DONE.
//
// Thread safety: runs on the connection's thread; the dump's cancel check
// reads the client's "Cancel" on the same thread.
#ifndef ZARNEL_ADMIN_ZN_TRANS_DUMP_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_DUMP_SERVER_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;

namespace zn {
class session_port;
}

// 0 when channels `first` to 10 hold no data; otherwise 7 "Dump type %s
// received unexpected data on channel %u." for the first that does. A
// first channel above 10 checks nothing. Waits for nothing.
u64 zn_trans_dump_check_no_data(transact_t* t, const char* type, u32 first);

// One Dump transaction. `session` may be NULL. Returns a dispatcher result
// (ZN_TRANS_DONE unless the package raised, which passes on).
int zn_trans_dump_server(transact_t* t, log_object* log, zn::session_port* session);

#endif
