#include "zarnel/cluster/zn_cluster_body_tree_strategy_filesystem.h"

#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/settings/zn_settings.h"

namespace zn {

FilesystemClusterBodyTreeStrategy::FilesystemClusterBodyTreeStrategy(ClusterBodyTreePath* path,
                                                                     const zn_settings* settings,
                                                                     zn_statistics* statistics)
    : mag1(ZN_KIND_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM),
      path_(path),
      statistics_(statistics),
      body_allocation_size_(zn_cluster_body_get_allocation_size(settings)),
      direct_io_(zn_settings_get_integer(settings, ZN_SETTING_DirectIO) == 1),
      preallocation_(zn_settings_get_integer(settings, ZN_SETTING_ClusterAllocateHighThreshold) !=
                     0),
      io_mutex_(0x7fffffff, "Cluster body tree filesystem I/O strategy mutex"),
      preserve_mutex_(29, "cluster body tree preserve copy mutex"),
      mag2(ZN_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM_MAG2) {
  hx_file_path_init(&last_directory_, "");
}

FilesystemClusterBodyTreeStrategy::~FilesystemClusterBodyTreeStrategy() {
  hx_file_path_finalise(&last_directory_);
  mag1 = ~ZN_KIND_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM;
  mag2 = ~ZN_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM_MAG2;
}

void FilesystemClusterBodyTreeStrategy::check() const {
  HX_ASSERT(mag1 == ZN_KIND_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM,
            "Cluster body tree filesystem strategy MAG1.");
  HX_ASSERT(mag2 == ZN_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM_MAG2,
            "Cluster body tree filesystem strategy MAG2.");
}

bool FilesystemClusterBodyTreeStrategy::supports_truncation() const {
  check();
  return true;
}

u64 FilesystemClusterBodyTreeStrategy::body_allocation_size() const {
  check();
  return body_allocation_size_;
}

u64 FilesystemClusterBodyTreeStrategy::write_body(log_object*, u32, bool, const zn_cluster_body*,
                                                  i64*, i64* disk_change) {
  check();
  *disk_change = 0;
  return 0;
}

u64 FilesystemClusterBodyTreeStrategy::read_body(log_object*, u32, zn_cluster_body*,
                                                 u64* bytes_read) {
  check();
  *bytes_read = 0;
  return 0;
}

u64 FilesystemClusterBodyTreeStrategy::read_body_range(log_object*, u32, u64, u64, u8*,
                                                       u64* bytes_read) {
  check();
  *bytes_read = 0;
  return 0;
}

u64 FilesystemClusterBodyTreeStrategy::truncate_body(log_object*, u32, u64) {
  check();
  return 0;
}

u64 FilesystemClusterBodyTreeStrategy::commit_body(log_object*, u32) {
  check();
  return 0;
}

u64 FilesystemClusterBodyTreeStrategy::sync_directories(log_object*) {
  check();
  return 0;
}

u64 FilesystemClusterBodyTreeStrategy::preserve_body(hx_quarantine_event*, log_object*, u32) {
  check();
  return 0;
}

u64 FilesystemClusterBodyTreeStrategy::describe(log_object*, u32, std::string*) {
  check();
  return 0;
}

u64 FilesystemClusterBodyTreeStrategy::write_file(log_object*, u32, bool, const zn_cluster_body*,
                                                  u64* bytes_written) {
  check();
  *bytes_written = 0;
  return 0;
}

}  // namespace zn
