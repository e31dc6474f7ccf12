// BLOBReport, server half: one page of the BLOB report over the
// connection's session (through its maintenance port's cursor).
//
// The start tag is read up to 32 bytes; a tag given of another length than
// the store's tag width is 10018 "The specified tag was an incorrect
// length. Expected %lu characters.". With a skip count S, rows whose tag
// equals the start tag count S down and the first row of another tag ends
// the skipping (and is skipped too). While it runs the current tag is the
// observation "Report Current BLOB" (hexadecimal).
//
// Results: the dispatcher's (ZN_TRANS_DONE); an error gets "Error analysing
// BLOBs report.", is sent as the status and logged; a transaction-package
// failure passes on as the package's raise. A NULL session or an engine
// without maintenance answers 7 "Zarnel feature is not supported.".
//
// Thread safety: a half runs on its connection's thread.
#ifndef ZARNEL_ADMIN_ZN_TRANS_BLOB_REPORT_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_BLOB_REPORT_SERVER_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"

struct log_object;
struct transact_t;

int zn_trans_blob_report_server(transact_t* t, log_object* log, zn::session_port* session,
                                u32 server_start_time);

#endif
