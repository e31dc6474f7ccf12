// Flush, server half: flushes (or empties) the structures of the session's
// store named by the client's mask, through the session's maintenance port.
//
// The mask is the u32 of channel 1 when exactly four bytes stand there,
// else 0 (nothing flushed, success); empty is channel 2 equal to "Yes". A
// mask above ZN_TRANS_FLUSH_MASK_LIMIT is refused with code 8 before the
// store sees it (the store treats an unknown bit as a fatal misuse). A
// session without a maintenance port (NULL, or the in-memory engine's)
// answers 7 "Zarnel feature is not supported.". The answer is the code and
// text on channels 0/1, logged when an error.
//
// Returns ZN_TRANS_DONE; a package failure is logged and raised on to the
// server loop.
#ifndef ZARNEL_ADMIN_ZN_TRANS_FLUSH_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_FLUSH_SERVER_H

struct log_object;
struct transact_t;
namespace zn {
class session_port;
}

int zn_trans_flush_server(transact_t* t, log_object* log, zn::session_port* session);

#endif
