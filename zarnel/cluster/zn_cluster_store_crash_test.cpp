// The fake cluster store's mirror under the crash harness: a flush killed,
// cut off by a power loss, or failed with EIO or ENOSPC at each of its
// file operations leaves every mirrored cluster as it was before the flush
// or as the flush made it, never a file that does not load; a flush that
// answered success left the new state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "testsupport/scratch_dir.h"

namespace zn_cluster_store_crash_test {

using zn_cluster_store_testing::FakeClusterStore;
using zn_cluster_store_testing::StoredBlocklet;
using zn_cluster_testing::Bytes;
using zn_cluster_testing::Pool;
using zn_cluster_testing::random_data;
using zn_cluster_testing::text_data;

zn_cluster_view* const kView = reinterpret_cast<zn_cluster_view*>(0x10);

// Cluster 1 holds `first` before the flush and `first` and `second`
// after; cluster 2 is new with `third`.
class MirrorCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    file_initialise();
    std::string name = test_scratch::path("zn_cluster_mirror_XXXXXX");
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    root_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The state before the flush, mirrored with the seam disarmed.
  void setup() {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directory(root_);
    FakeClusterStore store(pool_.settings(), pool_.states(), pool_.statistics());
    store.mirror_to(root_);
    store.add_blocklet(store.add_cluster(), first_, 0, 2);
    const u64 es = store.flush(kView, nullptr);
    EXPECT_EQ(es, 0u);
    if (es != 0) es_free(es);
  }

  // The child: reload, change, flush. 0 when the flush answered success.
  int flush_in_child() {
    FakeClusterStore store(pool_.settings(), pool_.states(), pool_.statistics());
    u64 es = store.load(root_, nullptr);
    if (es != 0) {
      es_free(es);
      return 2;
    }
    store.mirror_to(root_);
    store.add_blocklet(1, second_);
    store.add_blocklet(store.add_cluster(), third_);
    es = store.flush(kView, nullptr);
    if (es != 0) {
      es_free(es);
      return 1;
    }
    return 0;
  }

  // 0: the old state, 1: cluster 1 new and cluster 2 absent, 2: the new
  // state; -1 anything else. Every blocklet there reads back whole.
  int state_found(const std::string& what) {
    FakeClusterStore store(pool_.settings(), pool_.states(), pool_.statistics());
    const u64 es = store.load(root_, nullptr);
    EXPECT_EQ(es, 0u) << what;
    if (es != 0) {
      es_free(es);
      return -1;
    }
    zn_cluster_blocklet_entry e;
    const StoredBlocklet a = blocklet(1, first_), b = blocklet(1, second_), c = blocklet(2, third_);
    if (!store.find(a, &e) || e.reference_count != 2) return -1;
    const bool has_b = store.find(b, &e);
    const bool has_c = store.cluster_count() == 2 && store.find(c, &e);
    if (store.cluster_count() == 1 && !has_b) return 0;
    if (store.cluster_count() == 1 && has_b) return 1;
    if (has_b && has_c) return 2;
    return -1;
  }

  StoredBlocklet blocklet(u32 cluster, const Bytes& data) const {
    FakeClusterStore scratch(pool_.settings(), pool_.states(), pool_.statistics());
    StoredBlocklet b;
    b.cluster = cluster;
    b.hash = scratch.hash_of(data);
    return b;
  }

  Pool pool_;
  std::string root_;
  const Bytes first_ = text_data(3000, 21);
  const Bytes second_ = random_data(1500, 22);
  const Bytes third_ = text_data(800, 23);
};

TEST_F(MirrorCrash, EveryFileOperationOfAFlushLeavesTheOldOrTheNewClusters) {
  for (hx_seam_fault fault :
       {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC}) {
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    const u64 operations = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return flush_in_child(); },
        [&](const hx_crash::Outcome& out) {
          const std::string what = "fault " + std::to_string(fault) + " at " +
                                   std::to_string(out.k) + " seed " + std::to_string(out.seed);
          const int found = state_found(what);
          EXPECT_GE(found, 0) << what;
          if (out.completed && out.result == 0) {
            EXPECT_EQ(found, 2) << what << ": acknowledged";
          }
          if (out.completed) {
            EXPECT_NE(out.result, 2) << what << ": the old state did not load";
          }
        });
    EXPECT_NE(operations, HX_NONE64);
  }
}

}  // namespace zn_cluster_store_crash_test
