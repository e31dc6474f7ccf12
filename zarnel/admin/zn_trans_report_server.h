// Report and ReportSet, server halves: generates the report of the kind
// the client names on the connection's session (through its maintenance
// port) and sends it on the channels of zn_trans_report.h.
//
// The kind's wire name is read up to 255 bytes, published as the
// observation "Report Type" while the half runs, and matched exactly:
// "Sum", "Quick", "IndexTree", "Settings", "Full", "Stats"; another name
// (a lower-case "full" among them) is 7 "The server received an unknown
// report type. Try upgrading the server.". The report's items go out only
// while nothing failed; after a failure only the status follows.
//
// Results: the dispatcher's (ZN_TRANS_DONE); an error is sent as the
// status and logged; a transaction-package failure passes on as the
// package's raise. A NULL session or an engine without maintenance
// answers 7 "Zarnel feature is not supported.".
//
// Thread safety: a half runs on its connection's thread.
#ifndef ZARNEL_ADMIN_ZN_TRANS_REPORT_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_REPORT_SERVER_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"

struct log_object;
struct transact_t;

// `server_start_time`: the server's start (packed datetime) for the
// report's fifth time. `set`: ReportSet's channels instead of Report's.
int zn_trans_report_server(transact_t* t, log_object* log, zn::session_port* session,
                           u32 server_start_time, bool set);

#endif
