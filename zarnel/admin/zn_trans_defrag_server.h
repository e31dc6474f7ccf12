// defrag, server half: defragments the sub-tree the client names in the
// session's store, through the session's maintenance port.
//
// The sub-tree is the u32 of channel 1. The answer is an error record on
// channel 0 (logged when an error): the port's result, or 7 "Zarnel
// feature is not supported." for a session without a maintenance port
// (NULL, or the in-memory engine's).
//
// A channel 1 of other than four bytes is a broken request: logged at
// Severe "The server received a malformed sub-tree number.", the
// transaction ended without a record, and ZN_TRANS_CLOSE. Otherwise
// ZN_TRANS_DONE; a package failure is logged and raised on to the server
// loop (which closes the connection).
#ifndef ZARNEL_ADMIN_ZN_TRANS_DEFRAG_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_DEFRAG_SERVER_H

struct log_object;
struct transact_t;
namespace zn {
class session_port;
}

int zn_trans_defrag_server(transact_t* t, log_object* log, zn::session_port* session);

#endif
