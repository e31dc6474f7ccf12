// Liberate, server half: starts a liberation on the connection's engine
// session and keeps the connection inside this half, answering the
// follow-up transactions (zn_trans_liberate.h) until the wait command.
//
// The request is read after the client's EOT and checked before anything
// starts: a cluster count larger than the entries present (each 4 bytes),
// an entry 0, an entry above the store's highest cluster or one listed
// twice is refused with code 8 on the error record; nothing is allocated
// beyond what the channel holds. A session without a maintenance port
// (NULL, or the in-memory engine) is code 7 "Zarnel feature is not
// supported.".
//
// Between follow-ups the half waits in turns of 10 seconds and checks the
// process's termination after each. An unknown command is answered 7
// "Unknown liberate command." and the liberation goes on. A transport
// error or a termination cancels the liberation, waits for it, logs the
// merged error and closes the connection.
//
// Results: ZN_TRANS_DONE after the wait command (ZN_TRANS_CLOSE when its
// answer could not be sent); ZN_TRANS_DONE_STAY when the start was refused
// (the answer sent, nothing runs); ZN_TRANS_CLOSE after a transport error
// or a termination. A transaction-package failure while the start is read
// or answered passes on as the package's raise.
//
// Thread safety: runs on the connection's thread; the liberation runs on
// the store's own threads behind the port.
#ifndef ZARNEL_ADMIN_ZN_TRANS_LIBERATE_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_LIBERATE_SERVER_H

#include "zarnel/engine/zn_engine.h"

struct log_object;
struct transact_t;

int zn_trans_liberate_server(transact_t* t, log_object* log, zn::session_port* session);

#endif
