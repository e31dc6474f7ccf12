// Compact, server half: runs a compaction of the session's store while the
// client steers it, through the session's maintenance port.
//
// The request is "Compact" on channel 0 with the option text on channel 1
// (flag 1 when it holds 'K'). The compaction starts stopped; control bytes
// on channel 2 are served as they come: 'S' and 'P' start and stop it
// (answered with the same byte on channel 0 and "Compact Status"
// "Started"/"Stopped" on the package's observe object), 'T' sends the
// figures (clusters compacted, clusters remaining, bytes reclaimed as u64
// on channels 3, 4, 5). While started, one batch runs between polls; when
// the store has nothing left it answers 'P' by itself. While stopped the
// half waits for the client instead of polling. The client ends it with
// its EOT; the compaction is stopped (also on a package failure) and the
// error goes on channels 1/2: the port's, code 0xFFFFFFFF "Server received
// unknown control code %u." for another byte, or 7 "Zarnel feature is not
// supported." for a session without a maintenance port.
//
// Returns ZN_TRANS_DONE; a package failure is logged and raised on to the
// server loop.
#ifndef ZARNEL_ADMIN_ZN_TRANS_COMPACT_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_COMPACT_SERVER_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;
namespace zn {
class maintenance_port;
class session_port;
}  // namespace zn

int zn_trans_compact_server(transact_t* t, log_object* log, zn::session_port* session);

// The control loop over an opened port, until the client's EOT or an
// error; the compaction stopped at its end. The error stack is the
// caller's.
u64 zn_trans_compact_serve(transact_t* t, zn::maintenance_port* port, u32 flag, log_object* log);

#endif
