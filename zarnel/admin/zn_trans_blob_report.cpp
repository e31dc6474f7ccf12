#include "zarnel/admin/zn_trans_blob_report.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

u64 zn_trans_blob_report_client(transact_t*, const u8*, u64, u32, zn_blob_report_page*) {
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
}
void zn_blob_report_row_encode(const zn::blob_report_row&, u8*) {}
bool zn_blob_report_row_decode(const u8*, u64, zn::blob_report_row*) { return false; }
