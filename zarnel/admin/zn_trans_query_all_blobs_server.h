// QueryAllBLOBs, server half: up to the client's maximum count of BLOBs of
// the connection's store, in tag order from the client's start tag (or the
// first BLOB), through the session's maintenance port's query iterator.
//
// A start tag of another length than the store's tag width is 10018 "The
// specified tag was an incorrect length. Expected %lu characters."; a
// maximum channel not holding exactly 4 bytes is 8 "Error receiving
// maximum BLOB count.". The tag width goes on channel 2 before the listing
// (also for a maximum of 0, which answers the width and count 0 only).
// The end of the store is written as one more entry (empty tag, zero
// figures) that is not counted. The count goes on channel 3 only when
// nothing failed. A termination of the server between two BLOBs ends the
// listing with its 10017.
//
// Results: the dispatcher's (ZN_TRANS_DONE); an error is sent as the status
// on channels 0/1 and logged; a transaction-package failure passes on as
// the package's raise. A NULL session or an engine without maintenance
// answers 7 "Zarnel feature is not supported.".
//
// Thread safety: a half runs on its connection's thread.
#ifndef ZARNEL_ADMIN_ZN_TRANS_QUERY_ALL_BLOBS_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_QUERY_ALL_BLOBS_SERVER_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"

struct log_object;
struct transact_t;

int zn_trans_query_all_blobs_server(transact_t* t, log_object* log, zn::session_port* session);

#endif
