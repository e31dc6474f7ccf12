#include "zarnel/admin/zn_trans_report_server.h"

#include "zarnel/session/zn_trans.h"

int zn_trans_report_server(transact_t*, log_object*, zn::session_port*, u32, bool) {
  return ZN_TRANS_CLOSE;
}
