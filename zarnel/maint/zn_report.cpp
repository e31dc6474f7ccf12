#include "zarnel/maint/zn_report.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_report.h"

u64 zn_report_generate(zn_report* report, log_object* log, zn_zarnel* store, zn_cluster_view* view,
                       u32 kind) {
  (void)report;
  (void)log;
  (void)store;
  (void)view;
  (void)kind;
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Unknown report type.");
}

u64 zn_report_generate_for_transaction(zn_report* report, log_object* log, zn_transaction* t,
                                       u32 kind) {
  (void)t;
  return zn_report_generate(report, log, nullptr, nullptr, kind);
}
