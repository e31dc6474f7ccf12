// DeleteBLOB, server half: removes references to one BLOB of the session's
// store, through the session's maintenance port.
//
// Request: the u32 amount on channel 2 (exactly four bytes; 0 removes
// every reference), "Yes" on channel 3 for no compaction, anything but
// "No" on channel 4 to wait for a BLOB in use, and the tag on channel 1
// (exactly the store's tag width). A bad amount (logged at Severe "Error
// retrieving reference count.") or tag (logged at Severe "The server
// received a malformed tag.") ends the transaction without an answer and
// returns ZN_TRANS_CLOSE, as peers expect.
//
// Answer: the code and text on channels 0/1 (logged when an error): the
// port's result, or 7 "Zarnel feature is not supported." for a session
// without a maintenance port (NULL, or the in-memory engine's); after a
// success with valid operation statistics, those on channel 2.
//
// Returns ZN_TRANS_DONE otherwise; a package failure is logged and raised
// on to the server loop.
#ifndef ZARNEL_ADMIN_ZN_TRANS_DELETE_BLOB_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_DELETE_BLOB_SERVER_H

struct log_object;
struct transact_t;
namespace zn {
class session_port;
}

int zn_trans_delete_blob_server(transact_t* t, log_object* log, zn::session_port* session);

#endif
