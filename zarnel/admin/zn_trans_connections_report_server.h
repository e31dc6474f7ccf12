// ConnectionsReport, server half: sends the time and the summaries that
// `gather` returns (zn_trans_connections_report.h).
//
// Results: the dispatcher's (ZN_TRANS_DONE); a transaction-package failure
// passes on as the package's raise.
//
// Thread safety: a half runs on its connection's thread.
#ifndef ZARNEL_ADMIN_ZN_TRANS_CONNECTIONS_REPORT_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_CONNECTIONS_REPORT_SERVER_H

#include "zarnel/admin/zn_trans_connections_report.h"

struct log_object;
struct transact_t;

int zn_trans_connections_report_server(transact_t* t, log_object* log,
                                       const zn_connection_summaries_fn& gather);

#endif
