/*
 * Gives the strategy interface its do-nothing defaults and implements the strategy that keeps no
 * cluster data. Apart from the body size, read from the settings once at construction, that
 * strategy holds no state, so its operations depend on no earlier call. Each of its own operations
 * first runs check() on the object's two marks, then returns success.
 */
#include "zarnel/cluster/zn_cluster_body_tree_strategy.h"

#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/cluster/zn_cluster_body.h"

namespace zn {

// ------------------------------------------------------------ the interface

void ClusterBodyTreeStrategy::update_settings(log_object*, const zn_settings*) {}

u64 ClusterBodyTreeStrategy::cluster_added(log_object*, u32) { return 0; }

// The Analysis strategy inherits this default, so a cut there reports no freed space. The out
// value is written unconditionally and needs a valid pointer.
u64 ClusterBodyTreeStrategy::finish_cut(log_object*, u32, u64, i64* disk_change) {
  *disk_change = 0;
  return 0;
}

// ------------------------------------------------------------ Analysis

AnalysisClusterBodyTreeStrategy::AnalysisClusterBodyTreeStrategy(const zn_settings* settings)
    : mag1(ZN_KIND_CLUSTER_BODY_TREE_STRATEGY_ANALYSIS),
      body_allocation_size_(zn_cluster_body_get_allocation_size(settings)),
      mag2(ZN_CLUSTER_BODY_TREE_STRATEGY_ANALYSIS_MAG2) {}

AnalysisClusterBodyTreeStrategy::~AnalysisClusterBodyTreeStrategy() {
  // Both marks are inverted so that neither matches what check() expects of a live object.
  mag1 = ~ZN_KIND_CLUSTER_BODY_TREE_STRATEGY_ANALYSIS;
  mag2 = ~ZN_CLUSTER_BODY_TREE_STRATEGY_ANALYSIS_MAG2;
}

// The marks are declared on either side of the size field, so an overwrite running into it from a
// neighbouring field changes one of them.
void AnalysisClusterBodyTreeStrategy::check() const {
  HX_ASSERT(mag1 == ZN_KIND_CLUSTER_BODY_TREE_STRATEGY_ANALYSIS,
            "Cluster body tree analysis strategy MAG1.");
  HX_ASSERT(mag2 == ZN_CLUSTER_BODY_TREE_STRATEGY_ANALYSIS_MAG2,
            "Cluster body tree analysis strategy MAG2.");
}

bool AnalysisClusterBodyTreeStrategy::supports_truncation() const {
  check();
  return true;
}

u64 AnalysisClusterBodyTreeStrategy::body_allocation_size() const {
  check();
  return body_allocation_size_;
}

// The out values stay as the caller set them: nothing reaches the disk, so
// there is no change to report.
u64 AnalysisClusterBodyTreeStrategy::write_body(log_object*, u32, bool, const zn_cluster_body*,
                                                i64*, i64*) {
  check();
  return 0;
}

// The body object is not resized either: with an allocation size of 65536, *bytes_read is 65536
// whatever size the body has.
u64 AnalysisClusterBodyTreeStrategy::read_body(log_object*, u32, zn_cluster_body*,
                                               u64* bytes_read) {
  check();
  *bytes_read = body_allocation_size_;
  return 0;
}

u64 AnalysisClusterBodyTreeStrategy::read_body_range(log_object*, u32, u64, u64, u8*,
                                                     u64* bytes_read) {
  check();
  *bytes_read = 0;
  return 0;
}

u64 AnalysisClusterBodyTreeStrategy::truncate_body(log_object*, u32, u64) {
  check();
  return 0;
}

u64 AnalysisClusterBodyTreeStrategy::replace_body(log_object*, u32) {
  check();
  return 0;
}

// No temporary file ever exists here, so the header length decides nothing.
u64 AnalysisClusterBodyTreeStrategy::commit_body(log_object*, u32, u64) {
  check();
  return 0;
}

u64 AnalysisClusterBodyTreeStrategy::sync_directories(log_object*) {
  check();
  return 0;
}

u64 AnalysisClusterBodyTreeStrategy::preserve_body(hx_quarantine_event*, log_object*, u32) {
  check();
  return 0;
}

u64 AnalysisClusterBodyTreeStrategy::describe(log_object*, u32, std::string* out) {
  check();
  out->append("  Strategy: Analysis\n");
  return 0;
}

}  // namespace zn
