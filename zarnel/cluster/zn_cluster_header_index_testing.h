// A scratch store for the cluster header index's tests: a small-profile
// pool (512-byte transfers: batches of 8 records; an 8 KiB read buffer: 128
// records), a captured log, the index file's path, and opening with the
// log's states set as a test wants them. Header-only; tests include it.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_INDEX_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_INDEX_TESTING_H

#include <string>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/cluster/zn_cluster_header_index.h"
#include "zarnel/cluster/zn_cluster_log_record_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings_table.h"

namespace zn_cluster_header_index_testing {

inline constexpr i64 kReadBufferSize = 8192;

class Scratch : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    directory_ = dir_ + "/";
    zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterHeaderIndexBufferSize,
                            kReadBufferSize);
  }
  void TearDown() override {
    if (index_ != nullptr) {
      EXPECT_EQ(zn_cluster_header_index_close(index_, nullptr), 0u);
    }
    index_ = nullptr;
    hx_disk_test::ScratchTest::TearDown();
  }

  std::string file() const { return directory_ + "cluster_header_index.dat"; }

  // The log's states: its time stamp L, its tail T and the index's
  // recorded tail.
  void set_states(i64 log_time_stamp, i64 log_tail, i64 index_tail) {
    zn_states_set(pool_.states(), ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, log_time_stamp);
    zn_states_set(pool_.states(), ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, log_tail);
    zn_states_set(pool_.states(), ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, index_tail);
  }
  i64 state(u32 id) const { return zn_states_get(pool_.states(), id); }

  // highest_body: the highest cluster the bodies reach.
  u64 open(u64 entries, u32 highest_body = 0) {
    return zn_cluster_header_index_open(pool_.settings(), log_.get(), pool_.statistics(),
                                        pool_.states(), directory_.c_str(), entries, highest_body,
                                        &index_);
  }
  void close() {
    ASSERT_EQ(zn_cluster_header_index_close(index_, log_.get()), 0u);
    index_ = nullptr;
  }

  zn_cluster_testing::Pool pool_;
  zn_cluster_testing::Log log_;
  std::string directory_;
  zn_cluster_header_index* index_ = nullptr;
};

}  // namespace zn_cluster_header_index_testing

#endif
