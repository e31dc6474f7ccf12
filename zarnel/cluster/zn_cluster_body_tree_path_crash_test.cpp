// The body tree's directories under the crash seam: a store starts (its
// bodies directory made), then takes clusters 1 to 20 of the small shape
// (F = 4, D = 3: five leaf directories, two of level 2), making each
// cluster's directories and its body file, and is killed, failed with EIO
// or ENOSPC, or cut off by a power cut at each of its file operations in
// turn. A leaf directory is synced when the bodies move on to the next
// one, as the body writers do. On the next start the directory check and the highest
// search succeed and report no more than was created and no less than was
// made durable, and the store carries on from there to cluster 20: every
// directory a cluster needs is there, or made again, so each body file can
// be created.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_path.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_body_tree_path.h"
#include "zarnel/settings/zn_settings.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_cluster_body_tree_path_crash_test {

constexpr u32 kClusters = 20;

// (seam count, cluster) pairs: where a run stood when it noted a cluster.
using Notes = std::vector<std::pair<u64, u32>>;

class ClusterBodyTreePathCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    file_initialise();
    zn_settings_set_integer(settings_, ZN_SETTING_ClusterTreeFurcation, 4);
    zn_settings_set_integer(settings_, ZN_SETTING_ClusterTreeDepth, 3);
    // Only names and directory entries matter, and the harness rebuilds a
    // power cut itself: memory-backed scratch spares the real disk's syncs.
    char shm[] = "/dev/shm/zn_body_path_crash_XXXXXX";
    std::string tmp = test_scratch::path("zn_body_path_crash_XXXXXX");
    const char* made = mkdtemp(shm);
    if (made == nullptr) made = mkdtemp(tmp.data());
    ASSERT_NE(made, nullptr);
    scratch_ = made;
    root_ = scratch_ + "/store";
  }
  void TearDown() override {
    zn_statistics_destroy(statistics_);
    zn_settings_destroy(settings_);
    if (!scratch_.empty()) hx_disk_test::remove_tree(scratch_);
  }

  // The root alone, as the store's creator leaves it.
  void setup() {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }

  // Syncs the directory of `cluster`'s body; `durable` (when given) notes
  // the seam's count and that the bodies up to `cluster` are durable.
  u64 sync_leaf(zn::ClusterBodyTreePath& path, u32 cluster, Notes* durable) {
    hx_file_path directory;
    hx_file_path_init(&directory, "");
    path.directory_path(cluster, &directory);
    const u64 es = path.sync_directory(nullptr, hx_file_path_get_string(&directory));
    hx_file_path_finalise(&directory);
    if (es == 0 && durable != nullptr) durable->emplace_back(hx_crash_seam_count(), cluster);
    return es;
  }

  // Clusters first .. kClusters: directories, then an empty body file
  // (only its name matters here), noted in `created`. As the body writers
  // do, a leaf directory is synced when writing moves on to the next one,
  // and the last at the end. 0 when all went through, else 1.
  int grow(zn::ClusterBodyTreePath& path, u32 first, Notes* created = nullptr,
           Notes* durable = nullptr) {
    u64 es = 0;
    for (u32 c = first; c <= kClusters && es == 0; c++) {
      es = path.create_directories(nullptr, c);
      if (es == 0 && c != first && (c - 1) % path.furcation() == 0)
        es = sync_leaf(path, c - 1, durable);
      if (es != 0) break;
      hx_file_path file;
      hx_file_path_init(&file, "");
      path.file_path(c, false, &file);
      es = zn_wrap_dir_create(statistics_, nullptr, 0, 1, hx_file_path_get_string(&file), FT_FILE);
      hx_file_path_finalise(&file);
      if (es == 0 && created != nullptr) created->emplace_back(hx_crash_seam_count(), c);
    }
    if (es == 0) es = sync_leaf(path, kClusters, durable);
    if (es == 0) return 0;
    es_free(es);
    return 1;
  }

  int work(Notes* created = nullptr, Notes* durable = nullptr) {
    zn::ClusterBodyTreePath path((root_ + "/").c_str(), statistics_, settings_);
    const u64 es = path.check_directories(nullptr);
    if (es != 0) {
      es_free(es);
      return 1;
    }
    return grow(path, 1, created, durable);
  }

  // The highest cluster noted before operation k.
  static u32 before(const Notes& notes, u64 k) {
    u32 n = 0;
    for (const auto& note : notes)
      if (note.first < k) n = std::max(n, note.second);
    return n;
  }

  // The next start: check, search, and carry on to the last cluster.
  void check(const hx_crash::Outcome& out) {
    SCOPED_TRACE("k " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
    zn::ClusterBodyTreePath path((root_ + "/").c_str(), statistics_, settings_);
    u64 es = path.check_directories(nullptr);
    ASSERT_EQ(es, 0u) << es_text(es, 1);
    u32 highest = 0;
    es = path.find_highest_cluster_number(nullptr, &highest);
    ASSERT_EQ(es, 0u) << es_text(es, 1);
    // A failed operation is not done, like the one a kill or a cut stops;
    // a completed run created everything.
    const u64 k = out.fired ? out.k : ~u64{0};
    EXPECT_LE(highest, before(created_, k));
    if (out.fault == HX_SEAM_POWER_CUT) {
      EXPECT_GE(highest, before(durable_, k));
    } else {
      EXPECT_EQ(highest, before(created_, k));
    }
    ASSERT_EQ(grow(path, highest + 1), 0);
    es = path.find_highest_cluster_number(nullptr, &highest);
    ASSERT_EQ(es, 0u) << es_text(es, 1);
    EXPECT_EQ(highest, kClusters);
  }

  std::string scratch_, root_;
  Notes created_, durable_;  // from a run armed nowhere
  zn_settings* settings_ = zn_settings_create();
  zn_statistics* statistics_ = zn_statistics_create();
};

TEST_F(ClusterBodyTreePathCrash, ANewStartFindsNoMoreThanWasMadeAndCarriesOn) {
  setup();
  const hx_seam_plan count_only = {0, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&count_only);
  ASSERT_EQ(work(&created_, &durable_), 0);
  hx_crash_seam_disarm();
  ASSERT_EQ(created_.size(), kClusters);
  for (hx_seam_fault fault :
       {HX_SEAM_EXIT, HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC, HX_SEAM_POWER_CUT}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    const u64 operations = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return work(); },
        [&](const hx_crash::Outcome& out) { check(out); });
    // The bodies directory and its sync, 20 bodies, 5 leaf syncs, and a
    // mkdir and a sync for each of the 7 directories.
    EXPECT_EQ(operations, 2u + kClusters + 5u + 14u);
  }
}

}  // namespace zn_cluster_body_tree_path_crash_test
}  // namespace
