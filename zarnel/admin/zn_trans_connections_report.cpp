#include "zarnel/admin/zn_trans_connections_report.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

u64 zn_trans_connections_report_client(transact_t*, u32*, std::vector<zn_connection_summary>*) {
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
}
