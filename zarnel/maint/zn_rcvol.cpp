#include "zarnel/maint/zn_rcvol.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/pool/zn_work_queue.h"

u64 zn_verify_references_online_start(zn_transaction*, log_object*, zn_statistics*, array_t*,
                                      bool) {
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Online reference verification is not built yet.");
}

void zn_rcvol_install() {
  zn_work_queue_set_type_calls(ZN_WORK_TYPE_RCVOL, zn_verify_references_online_execute,
                               zn_verify_references_online_progress,
                               zn_verify_references_online_compare,
                               zn_verify_references_online_merge,
                               zn_verify_references_online_destroy);
}

u32 zn_verify_references_online_execute(void*, log_object*) { return ZN_WORK_STATUS_COMPLETED; }
i32 zn_verify_references_online_compare(void*, void*) { return 0; }
void zn_verify_references_online_merge(void*, void*) {}
void zn_verify_references_online_progress(void*, u64* done, u64* remaining) {
  *done = 0;
  *remaining = 0;
}
void zn_verify_references_online_destroy(void*, log_object*) {}
void zn_verify_references_online_check(const zn_verify_references_online*) {}
