#include "zarnel/admin/zn_handle_report.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

namespace {
u64 not_yet() { return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported."); }
}  // namespace

u64 zn_handle_report_generate(zn_session_handle*, log_object*, u32, zn_report*) {
  return not_yet();
}
u64 zn_handle_report_blobs(zn_session_handle*, o_stream*, const char*, log_object*) {
  return not_yet();
}
u64 zn_handle_report_connections(zn_session_handle*, o_stream*) { return not_yet(); }
u64 zn_blob_report_write_local(zn::maintenance_port*, o_stream*, const u8*, log_object*) {
  return not_yet();
}
void zn_blob_report_write_header(o_stream*, const zn_blob_report_header&) {}
void zn_blob_report_write_row(o_stream*, const zn::blob_report_row&, u64) {}
void zn_blob_report_write_footer(o_stream*, u32) {}
void zn_connections_report_write_xml(o_stream*, u32, const std::vector<zn_connection_summary>&) {}
