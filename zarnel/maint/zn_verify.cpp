#include "zarnel/maint/zn_verify.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

u64 zn_verify_repository(zn_transaction*, log_object*, u32, bool, array_t*, u32* status) {
  if (status != nullptr) *status = 2;
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Repository verify is not built yet.");
}

u64 zn_verify_one_blob(zn_transaction*, log_object*, const u8*, u32* valid) {
  if (valid != nullptr) *valid = 0;
  return es_create(ZN_ERROR_NOT_SUPPORTED, "BLOB verify is not built yet.");
}

u64 zn_verify_one_cluster(zn_transaction*, log_object*, u32, u32, bool, u32* status) {
  if (status != nullptr) *status = 2;
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Cluster verify is not built yet.");
}

u64 zn_verify_compute_disk_usage(zn_zarnel*, log_object*, zn_cluster_view*, zn_statistics*) {
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Disk usage is not built yet.");
}

void zn_verify_fix_statistics(log_object*, const zn_statistics*, zn_statistics*, zn_statistics*) {}

const u32* zn_verify_checked_statistics() {
  static const u32 none[ZN_VERIFY_CHECKED_STATISTICS] = {};
  return none;
}

u64 zn_verify_check_cluster_list_allowed(zn_states*) { return 0; }
