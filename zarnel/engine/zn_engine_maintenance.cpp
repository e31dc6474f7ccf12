/*
 * Gives the maintenance port, its BLOB report cursor and its query iterator their base answers,
 * for an engine that overrides only what it has. Each u64 method here fails with the same
 * unsupported error, and the methods that set an output do so before building that error. Such
 * output pointers are written without a null check, so callers must pass real ones.
 */
#include "zarnel/engine/zn_engine_maintenance.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

namespace {

// Builds a new error stack on each call, because the caller owns the one it gets; a shared, cached
// stack would break that.
u64 not_supported() {
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
}

}  // namespace

namespace zn {

// The end flag is set even on failure, so a loop that tests only the flag still stops; the row is
// untouched.
u64 blob_report_port::next(blob_report_row*, bool* end) {
  *end = true;
  return not_supported();
}

// Assigning a default record gives the end record: tag_length 0, the numbers 0 and value -1.
u64 query_iterator_port::next(log_object*, blob_attributes* out) {
  *out = {};
  return not_supported();
}

void maintenance_port::set_observe(hx_observe_t*) {}
u64 maintenance_port::highest_cluster(u32* out) {
  *out = 0;
  return not_supported();
}
u64 maintenance_port::compact_start(u32, log_object*, u32* batch_count) {
  *batch_count = 0;
  return not_supported();
}
// Reports finished along with the error, so a batch loop cannot spin on a port that never
// compacts.
u64 maintenance_port::compact_run(u32, bool* finished) {
  *finished = true;
  return not_supported();
}
u64 maintenance_port::compact_figures(zn::compact_figures* out) {
  *out = {};
  return not_supported();
}
u64 maintenance_port::compact_stop() { return not_supported(); }
u64 maintenance_port::defrag_sub_tree(log_object*, u32) { return not_supported(); }
u64 maintenance_port::delete_blob(log_object*, const u8*, const delete_options&,
                                  zn_operation_statistics*) {
  return not_supported();
}
u64 maintenance_port::flush(log_object*, u32, bool) { return not_supported(); }
u64 maintenance_port::liberate_start(log_object*, const u32*, u64, bool) { return not_supported(); }
u64 maintenance_port::liberate_status(liberation_status* out) {
  *out = {};
  return not_supported();
}
u64 maintenance_port::liberate_cancel() { return not_supported(); }
u64 maintenance_port::liberate_wait(log_object*) { return not_supported(); }
// The status is preset to 2, not 0 as the other numeric outputs are; verify_cluster does the same.
u64 maintenance_port::verify_repository(log_object*, u32, bool, const u32*, u64, u32* status) {
  *status = 2;
  return not_supported();
}
u64 maintenance_port::verify_blob(log_object*, const u8*, u32* valid) {
  *valid = 0;
  return not_supported();
}
u64 maintenance_port::verify_cluster(log_object*, u32, u32, bool, u32* status) {
  *status = 2;
  return not_supported();
}
// The report is left as the caller passed it, so read it only when the result is 0.
u64 maintenance_port::generate_report(log_object*, u32, zn_report*) { return not_supported(); }
u64 maintenance_port::describe(store_description*) { return not_supported(); }
// Nulls the output so that a caller's cleanup never sees a stale cursor pointer.
u64 maintenance_port::create_blob_report(log_object*, const u8*, blob_report_port** out) {
  *out = nullptr;
  return not_supported();
}
u64 maintenance_port::create_query_iterator(log_object*, const u8*, query_iterator_port** out) {
  *out = nullptr;
  return not_supported();
}
u64 maintenance_port::dump(zn_dump_context*, const dump_request&) { return not_supported(); }

}  // namespace zn
