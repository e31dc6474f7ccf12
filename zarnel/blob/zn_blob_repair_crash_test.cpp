// The sub-tree repair under crashes: a sub-tree of a few BLOBs loses its
// index (its files deleted, or a rebuilt index left beside it), and a
// child repairs it, killed at each file operation of the repair in turn
// (the heap scan; in the finish the rebuilt index "_index_rec" renamed
// into place and its directory synced, the flush), or seeing that
// operation fail with EIO, or losing power there. Reopened, the sub-tree
// holds every BLOB with its records and tenured counts: at once when the
// child's repair was acknowledged, else after the repair runs again; and
// its index is entry for entry the one an uninterrupted repair builds,
// which a repeated repair builds again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_repair.h"
#include "zarnel/blob/zn_blob_repair_testing.h"
#include "zarnel/blob/zn_blob_store_testing.h"

namespace {
namespace zn_blob_repair_crash_test {

using zn_blob_repair_testing::Blobs;
using zn_blob_repair_testing::Entry;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::Handler;

// The child's answers.
enum : int {
  kRepaired = 0,  // the repair was acknowledged
  kNoOpen = 1,    // the sub-tree object could not be made
  kFailed = 2,    // the repair failed with a code
  kHealthy = 3,   // the sub-tree opened without damage: nothing to repair
};

// How the index is lost before the repair: its files deleted (the
// sub-tree opens as 331); or kept, a first repair (asked for by a read
// that met index damage) killed in its finish just before the index is
// replaced, so the rebuilt index "_index_rec" lies beside the index the
// repair was called for (refused: 211) over a heap the scan already
// repaired. That index must never come back as the sub-tree's.
enum class Damage { deleted, rebuilt_left };

class RepairCrash : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    settings_ = zn_blob_repair_testing::repair_settings();
    root_ = dir_ + "/root";
    blob_dir_ = root_ + "/blobs/";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    zn_blob_bplus_tree* tree = nullptr;
    Handler handler;
    ASSERT_EQ(
        code_of(zn_blob_store_testing::open_tree(blob_dir_, settings_, &handler, true, &tree)), 0u);
    ASSERT_EQ(zn_blob_repair_testing::fill(tree, settings_, 6), 0u);
    expected_ = zn_blob_repair_testing::tenured(zn_blob_repair_testing::read_blobs(tree));
    zn_blob_bplus_tree_close(tree, nullptr);
    ASSERT_EQ(expected_.size(), 6u);
    char name[16];
    std::snprintf(name, sizeof name, "%08X/", zn_blob_store_testing::kSubTree);
    sub_tree_ = blob_dir_ + name;
  }
  void TearDown() override {
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  // Loses the index of the filled sub-tree and keeps that tree as the
  // state every run starts from; the index a repair of it builds, twice
  // over the same files, is the one every run must end with.
  void damage(Damage how) {
    const std::string index = sub_tree_ + "blob_index.dat";
    if (how == Damage::deleted) {
      ASSERT_EQ(unlink(index.c_str()), 0);
      ASSERT_EQ(unlink((sub_tree_ + "blob_index_journal.dat").c_str()), 0);
    } else {
      // A run armed nowhere numbers the first repair's operations; the
      // finish's delete of the index is where it is stopped.
      hx_crash::Options o;
      o.root = root_;
      o.fault = HX_SEAM_EXIT;
      const hx_crash::Snapshot sound = hx_crash::take_snapshot(root_);
      ask_repair_ = true;
      auto work = [&] { return in_child(); };
      std::vector<hx_crash::Record> records;
      hx_crash::run_once(o, 0, work, &records);
      ask_repair_ = false;
      u64 replace = 0;
      for (u64 i = 0; i < records.size() && replace == 0; i++)
        if (records[i].op == HX_SEAM_DELETE && records[i].path == index) replace = i + 1;
      ASSERT_NE(replace, 0u);
      hx_crash::write_image(root_, sound);
      ask_repair_ = true;
      const bool fired = hx_crash::run_once(o, replace, work, &records).fired;
      ask_repair_ = false;
      ASSERT_TRUE(fired);
      struct stat st;
      ASSERT_EQ(stat(index.c_str(), &st), 0);
      ASSERT_EQ(stat((sub_tree_ + "blob_index_rec.dat").c_str(), &st), 0);
    }
    base_ = hx_crash::take_snapshot(root_);
    Handler handler;
    zn_blob_bplus_tree* tree = nullptr;
    u64 es = zn_blob_store_testing::open_tree(blob_dir_, settings_, &handler, false, &tree);
    if (es) es_free(es);
    ASSERT_NE(tree, nullptr);
    ASSERT_TRUE(zn_blob_bplus_tree_is_corrupt(tree));
    EXPECT_EQ(zn_blob_repair_testing::run_repair(tree, nullptr), 0u);
    expected_index_ = zn_blob_repair_testing::index_entries(tree);
    es_free(zn_blob_bplus_tree_classify(tree, es_create(ZN_BLOB_CORRUPTION_INDEX, "Index damaged."),
                                        ZN_BLOB_TREE_IN_USE, nullptr));
    EXPECT_EQ(zn_blob_repair_testing::run_repair(tree, nullptr), 0u);
    EXPECT_TRUE(zn_blob_repair_testing::index_entries(tree) == expected_index_)
        << "a repeated repair gave another index";
    EXPECT_EQ(expected_index_.size(), expected_.size());
    zn_blob_bplus_tree_close(tree, nullptr);
  }

  // The child: open (the damage sets a corruption code), repair, close.
  int in_child() {
    Handler handler;
    zn_blob_bplus_tree* tree = nullptr;
    u64 es = zn_blob_store_testing::open_tree(blob_dir_, settings_, &handler, false, &tree);
    if (es) es_free(es);
    if (tree == nullptr) return kNoOpen;
    int result = kHealthy;
    if (ask_repair_ && !zn_blob_bplus_tree_is_corrupt(tree)) {
      es_free(zn_blob_bplus_tree_classify(tree,
                                          es_create(ZN_BLOB_CORRUPTION_INDEX, "Index damaged."),
                                          ZN_BLOB_TREE_IN_USE, nullptr));
    }
    if (zn_blob_bplus_tree_is_corrupt(tree)) {
      result = zn_blob_repair_testing::run_repair(tree, nullptr) == 0 ? kRepaired : kFailed;
    }
    zn_blob_bplus_tree_close(tree, nullptr);
    return result;
  }

  // What a reopen after the child shows: every BLOB, at once after an
  // acknowledged repair, else after a repair in the parent; and the same
  // index again from one more repair over the result.
  void check(const hx_crash::Outcome& out) {
    const std::string what = "fault " + std::to_string(out.fault) + " at " + std::to_string(out.k) +
                             " seed " + std::to_string(out.seed) + " result " +
                             std::to_string(out.result);
    if (!out.fired) {
      EXPECT_EQ(out.result, kRepaired) << what;
    }
    if (out.completed) {
      EXPECT_TRUE(out.result == kRepaired || out.result == kFailed) << what;
    }
    Handler handler;
    zn_blob_bplus_tree* tree = nullptr;
    u64 es = zn_blob_store_testing::open_tree(blob_dir_, settings_, &handler, false, &tree);
    if (es) es_free(es);
    ASSERT_NE(tree, nullptr) << what;
    const bool acknowledged = out.completed && out.result == kRepaired;
    if (acknowledged && out.fault != HX_SEAM_POWER_CUT) {
      EXPECT_FALSE(zn_blob_bplus_tree_is_corrupt(tree)) << what << ": an acknowledged repair";
    }
    if (zn_blob_bplus_tree_is_corrupt(tree)) {
      const char* stage = "";
      const u32 c = zn_blob_repair_testing::run_repair(tree, nullptr, &stage);
      EXPECT_EQ(c, 0u) << what << ": the repair again failed at " << stage;
    }
    EXPECT_TRUE(zn_blob_bplus_tree_is_available(tree)) << what;
    if (zn_blob_bplus_tree_is_available(tree)) {
      EXPECT_TRUE(zn_blob_repair_testing::read_blobs(tree) == expected_) << what;
      EXPECT_TRUE(zn_blob_repair_testing::index_entries(tree) == expected_index_)
          << what << ": the repair gave another index";
    }
    zn_blob_bplus_tree_close(tree, nullptr);
  }

  void run(hx_seam_fault fault, std::vector<u64> seeds = {1, 2}) {
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = seeds;
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { hx_crash::write_image(root_, base_); }, [&] { return in_child(); },
        [&](const hx_crash::Outcome& out) { check(out); });
    EXPECT_NE(ops, HX_NONE64);
    EXPECT_GT(ops, 0u);
  }

  zn_settings* settings_ = nullptr;
  std::string root_, blob_dir_, sub_tree_;
  hx_crash::Snapshot base_;
  Blobs expected_;
  std::vector<Entry> expected_index_;
  bool ask_repair_ = false;  // the child asks for a repair of a healthy sub-tree
};

// Each damage under each fault, at every operation of the repair.
struct Case {
  const char* name;
  Damage damage;
  hx_seam_fault fault;
};

class RepairCrashCase : public RepairCrash, public ::testing::WithParamInterface<Case> {};

TEST_P(RepairCrashCase, EveryOutcomeEndsWithEveryBlobAndTheSameIndex) {
  ASSERT_NO_FATAL_FAILURE(damage(GetParam().damage));
  run(GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(
    Repair, RepairCrashCase,
    ::testing::Values(Case{"IndexDeletedKilled", Damage::deleted, HX_SEAM_EXIT},
                      Case{"IndexDeletedFailing", Damage::deleted, HX_SEAM_FAIL_EIO},
                      Case{"IndexDeletedPowerCut", Damage::deleted, HX_SEAM_POWER_CUT},
                      Case{"RebuiltIndexLeftKilled", Damage::rebuilt_left, HX_SEAM_EXIT},
                      Case{"RebuiltIndexLeftFailing", Damage::rebuilt_left, HX_SEAM_FAIL_EIO},
                      Case{"RebuiltIndexLeftPowerCut", Damage::rebuilt_left, HX_SEAM_POWER_CUT}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace zn_blob_repair_crash_test
}  // namespace
