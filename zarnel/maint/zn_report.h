// The local generation of a report (engine/zn_report.h): a local store's
// figures gathered into the report object by kind.
//
//   zn_report* r = zn_report_create();
//   es = zn_report_generate_for_transaction(r, log, t, ZN_REPORT_KIND_SUMMARY);
//   ... zn_report_get_field(r, 4) ...
//   zn_report_destroy(r);
//
// Kinds (engine/zn_report.h): Quick and Summary fill the same figures;
// Stats carries the statistics as the store holds them, the other kinds
// clip a negative one to 0; Index walks the index's cycles; Settings fills
// only the root, the settings array and the settings figures; Full adds
// the walks over the BLOB tree and the cluster header logs (the BLOB and
// blocklet distributions). BLOBs (5) and an unknown kind answer 7
// "Unknown report type.".
//
// Errors: error stacks the caller owns (0 is success); a failure gets
// "Error generating %s report." (the kind's display name in lower case) on
// top. A termination between two cycles of the index walk answers 10017.
//
// Thread safety: the report is the caller's; the store is read under the
// transaction's operation (read mode) or, for zn_report_generate, under
// whatever the caller holds.
#ifndef ZARNEL_MAINT_ZN_REPORT_H
#define ZARNEL_MAINT_ZN_REPORT_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_cluster_view;
struct zn_report;
struct zn_transaction;
struct zn_zarnel;

// Fills `report` from `store` and `view` for `kind`. Fields, statistics
// and states a kind does not fill are left as they were (a new report
// holds zeros).
u64 zn_report_generate(zn_report* report, log_object* log, zn_zarnel* store, zn_cluster_view* view,
                       u32 kind);
// Takes the transaction's operation in read mode, generates with its store
// and view, and releases the operation.
// REQUIRES: the transaction holds no operation.
u64 zn_report_generate_for_transaction(zn_report* report, log_object* log, zn_transaction* t,
                                       u32 kind);

#endif
