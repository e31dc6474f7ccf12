// Making a pool, ended at its file operations by a kill or a power cut:
// the root then holds no pool (the directory test finds no admin
// directory) or a whole pool that opens, and a create over whatever was
// left succeeds.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "testsupport/test_size.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/local/zn_zarnel_open.h"

namespace {
namespace zn_zarnel_create_crash_test {

using zn_pool_testing::code_of;
using zn_pool_testing::text_of;

// The points a kill is tried at, ascending, of a create of `operations`
// operations whose "admin/" work begins at `first_admin`: every operation
// when KORVANE_CRASH_EVERY_POINT=1; else the first, every stride-th
// (ZN_CREATE_CRASH_STRIDE, else the tree's share of a long run: every
// kNormalCrashShare-th here, every kCrashShare-th under a sanitizer) and
// every operation from first_admin on, where a pool comes to be; then one
// past the last (the create completes). The harness's own selection adds
// the first operation of each kind, and nearly every operation of a create
// is a kind of its own (each structure its own files): the stride is what
// keeps a run within the suite's budget, and the operations before
// "admin/" all leave the same state, a root without it.
std::vector<u64> kill_points(u64 operations, u64 first_admin) {
  u64 stride = test_size::kSanitized ? test_size::kCrashShare : test_size::kNormalCrashShare;
  if (const char* text = getenv("ZN_CREATE_CRASH_STRIDE"); text != nullptr && *text != '\0')
    stride = std::max<u64>(1, strtoull(text, nullptr, 10));
  const char* every = getenv("KORVANE_CRASH_EVERY_POINT");
  if (every != nullptr && std::string(every) == "1") stride = 1;
  std::vector<u64> points;
  for (u64 k = 1; k <= operations + 1; k++)
    if ((k - 1) % stride == 0 || k >= first_admin) points.push_back(k);
  return points;
}

class ZarnelCreateCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    // The harness's root is the directory that holds the pool's root, so
    // that the pool's root itself is among what the create makes.
    crash_root_ = scratch_.path() + "crash";
    ASSERT_TRUE(std::filesystem::create_directory(crash_root_));
    pool_root_ = crash_root_ + "/pool/";
    settings_ = zn_pool_testing::small_settings();
  }
  void TearDown() override {
    if (settings_ != nullptr) zn_settings_destroy(settings_);
  }

  hx_crash::Options options(hx_seam_fault fault) const {
    hx_crash::Options o;
    o.root = crash_root_;
    o.fault = fault;
    o.seeds = {1, 2};
    return o;
  }

  void setup() {
    std::error_code ec;
    std::filesystem::remove_all(pool_root_, ec);
  }

  // The operations of a create armed nowhere, and where "admin/" begins.
  void plan() {
    setup();
    std::vector<hx_crash::Record> records;
    const hx_crash::Outcome plain = hx_crash::run_once(options(HX_SEAM_EXIT), 0, work_, &records);
    ASSERT_TRUE(plain.completed && plain.result == 0);
    ASSERT_EQ(records.size(), plain.operations);
    operations_ = plain.operations;
    first_admin_ = operations_;
    // The in-progress mark is made first; "admin/" work is what follows.
    const std::string mark = pool_root_ + ZN_ZARNEL_CREATE_ADMIN_TEMPORARY;
    for (u64 i = 0; i < records.size(); i++) {
      const std::string& path = records[i].path;
      if (path == mark || path + "/" == mark) continue;
      if (path.find("admin") != std::string::npos) {
        first_admin_ = i + 1;
        break;
      }
    }
    ASSERT_LT(first_admin_, operations_);
  }

  // The root after a create ended at operation k: a whole pool that opens
  // (true), or no pool, over which a create makes one (false). Before
  // "admin/" the leftovers are structures the create removes whole and
  // makes again, the same as a fresh root: the directory test says a pool
  // stands. From "admin/" on, the pool opens.
  bool check(u64 k, bool completed) {
    const u64 es = zn_zarnel_check_directory(pool_root_.c_str());
    const u32 code = es == 0 ? 0 : es_code(es);
    const std::string found = text_of(es);
    if (code == 0) {
      EXPECT_EQ(opens(), "");
      return true;
    }
    // No admin directory, or not even the root.
    EXPECT_TRUE(code == ZN_ERROR_STORE_IO || code == ZN_ERROR_STORE_NOT_FOUND) << found;
    EXPECT_FALSE(completed);
    zn_pool_testing::Log log;
    EXPECT_EQ(text_of(zn_pool_testing::create_pool(pool_root_, settings_, log.get())), "");
    if (k >= first_admin_) {
      EXPECT_EQ(opens(), "");
    } else {
      EXPECT_EQ(code_of(zn_zarnel_check_directory(pool_root_.c_str())), 0u);
    }
    return false;
  }

  // Opens and closes (saving) the pool: "" or the first failure's text.
  std::string opens() {
    zn_pool_testing::Pool pool(pool_root_);
    zn_pool_testing::Log log;
    const std::string opened = text_of(pool.open(log.get()));
    if (!opened.empty()) return "open: " + opened;
    // Every admin file of a standing pool was synced before "admin/" could
    // appear: none of them may be found torn.
    if (log.text().find("Resetting statistics") != std::string::npos)
      return "open reset the statistics";
    const std::string closed = text_of(pool.close(true, log.get()));
    return closed.empty() ? "" : "close: " + closed;
  }

  zn_pool_testing::ScratchRoot scratch_;
  std::string crash_root_;
  std::string pool_root_;
  zn_settings* settings_ = nullptr;
  u64 operations_ = 0;   // of a whole create
  u64 first_admin_ = 0;  // the first of them on "admin/"
  // The workload: a create of the pool, 0 when it succeeded.
  std::function<int()> work_ = [this] {
    zn_pool_testing::Log log;
    return code_of(zn_pool_testing::create_pool(pool_root_, settings_, log.get())) == 0 ? 0 : 1;
  };
};

TEST_F(ZarnelCreateCrash, AKilledCreateLeavesNoPoolOrAWholeOne) {
  ASSERT_NO_FATAL_FAILURE(plan());
  u64 pools = 0;  // points after which a whole pool stood
  std::vector<hx_crash::Record> records;
  for (u64 k : kill_points(operations_, first_admin_)) {
    SCOPED_TRACE("killed at " + std::to_string(k) + " of " + std::to_string(operations_));
    setup();
    const hx_crash::Outcome out = hx_crash::run_once(options(HX_SEAM_EXIT), k, work_, &records);
    EXPECT_EQ(out.completed, k > operations_);
    if (out.completed) {
      EXPECT_EQ(out.result, 0);
    }
    if (check(k, out.completed)) pools++;
  }
  // The rename of "admin/" into place is the create's last change: the
  // kill there and the run past the end leave a pool, no earlier one does.
  EXPECT_EQ(pools, 2u);
}

// A power cut keeps what was synced: "admin/" stands only once its rename
// and the root's sync after it are done, the create's last operation, so
// no cut inside a create leaves a pool; a cut after the create returned
// keeps one that opens. The points: every operation from the first
// "admin/" work on (before it a cut leaves what a kill leaves, less), each
// image rebuilt with two seeds; under a sanitizer every fourth of them and
// the end with one seed, as the images go through the same open.
TEST_F(ZarnelCreateCrash, APowerCutCreateLeavesNoPoolOrAWholeOne) {
  ASSERT_NO_FATAL_FAILURE(plan());
  hx_crash::Options o = options(HX_SEAM_POWER_CUT);
  const u64 stride = test_size::kSanitized ? test_size::kNormalCrashShare : 1;
  if (test_size::kSanitized) o.seeds = {1};
  std::vector<hx_crash::Record> records;
  u64 pools = 0;
  for (u64 k = first_admin_; k <= operations_ + 1; k++) {
    if ((k - first_admin_) % stride != 0 && k <= operations_) continue;
    setup();
    const hx_crash::Snapshot before = hx_crash::take_snapshot(crash_root_);
    const hx_crash::Outcome out = hx_crash::run_once(o, k, work_, &records);
    EXPECT_EQ(out.completed, k > operations_);
    for (u64 seed : o.seeds) {
      SCOPED_TRACE("power cut at " + std::to_string(k) + " of " + std::to_string(operations_) +
                   " seed " + std::to_string(seed));
      hx_crash::build_power_cut_image(crash_root_, before, records, seed);
      if (check(k, out.completed)) {
        pools++;
        EXPECT_TRUE(out.completed);
      }
    }
  }
  EXPECT_EQ(pools, o.seeds.size());
}

// The harness rebuilds a power cut's image with the parents of every file
// kept, so a lost directory entry shows only in the operations: a create
// syncs the directory that holds the root it made, and "backup/" once
// "backup/admin/" is in it.
TEST_F(ZarnelCreateCrash, ACreateSyncsTheDirectoriesItAddsEntriesTo) {
  setup();
  std::vector<hx_crash::Record> records;
  const hx_crash::Outcome plain = hx_crash::run_once(options(HX_SEAM_EXIT), 0, work_, &records);
  ASSERT_TRUE(plain.completed && plain.result == 0);
  auto bare = [](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  };
  auto synced_after = [&](const std::string& directory, const std::string& made) {
    bool seen = false;
    for (const hx_crash::Record& r : records) {
      if (bare(r.path) == bare(made) && r.op != HX_SEAM_SYNC_DIRECTORY) seen = true;
      if (seen && r.op == HX_SEAM_SYNC_DIRECTORY && bare(r.path) == bare(directory)) return true;
    }
    return false;
  };
  EXPECT_TRUE(synced_after(crash_root_, pool_root_)) << "the root's parent";
  EXPECT_TRUE(synced_after(pool_root_ + "backup", pool_root_ + "backup/admin")) << "backup/";
}

}  // namespace zn_zarnel_create_crash_test
}  // namespace
