#include "zarnel/admin/zn_trans_connections_report_server.h"

#include "zarnel/session/zn_trans.h"

int zn_trans_connections_report_server(transact_t*, log_object*, const zn_connection_summaries_fn&) {
  return ZN_TRANS_CLOSE;
}
