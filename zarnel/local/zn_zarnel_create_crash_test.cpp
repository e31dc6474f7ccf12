// Making a pool, ended at each of its file operations: the root then holds
// no pool (the directory test finds no admin directory) or a whole pool
// that opens, and a create over whatever was left succeeds and opens.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "testsupport/test_size.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/local/zn_pool_testing.h"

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

  // Opens and closes (saving) the pool: "" or the first failure's text.
  std::string opens() {
    zn_pool_testing::Pool pool(pool_root_);
    zn_pool_testing::Log log;
    const std::string opened = text_of(pool.open(log.get()));
    if (!opened.empty()) return "open: " + opened;
    const std::string closed = text_of(pool.close(true, log.get()));
    return closed.empty() ? "" : "close: " + closed;
  }

  zn_pool_testing::ScratchRoot scratch_;
  std::string crash_root_;
  std::string pool_root_;
  zn_settings* settings_ = nullptr;
};

TEST_F(ZarnelCreateCrash, AKilledCreateLeavesNoPoolOrAWholeOne) {
  hx_crash::Options o;
  o.root = crash_root_;
  o.fault = HX_SEAM_EXIT;
  auto setup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(pool_root_, ec);
  };
  auto work = [&] {
    zn_pool_testing::Log log;
    return code_of(zn_pool_testing::create_pool(pool_root_, settings_, log.get())) == 0 ? 0 : 1;
  };

  // The operations of a create armed nowhere, and where "admin/" begins.
  setup();
  std::vector<hx_crash::Record> records;
  const hx_crash::Outcome plain = hx_crash::run_once(o, 0, work, &records);
  ASSERT_TRUE(plain.completed && plain.result == 0);
  ASSERT_EQ(records.size(), plain.operations);
  u64 first_admin = plain.operations;
  for (u64 i = 0; i < records.size(); i++) {
    if (records[i].path.find("admin") != std::string::npos) {
      first_admin = i + 1;
      break;
    }
  }
  ASSERT_LT(first_admin, plain.operations);
  const std::vector<u64> points = kill_points(plain.operations, first_admin);

  u64 pools = 0;  // points after which a whole pool stood
  for (u64 k : points) {
    SCOPED_TRACE("killed at " + std::to_string(k) + " of " + std::to_string(plain.operations));
    setup();
    const hx_crash::Outcome out = hx_crash::run_once(o, k, work, &records);
    EXPECT_EQ(out.completed, k > plain.operations);
    if (out.completed) {
      EXPECT_EQ(out.result, 0);
    }
    const u64 es = zn_zarnel_check_directory(pool_root_.c_str());
    const u32 code = es == 0 ? 0 : es_code(es);
    const std::string found = text_of(es);
    if (code == 0) {
      pools++;
      EXPECT_EQ(opens(), "");
      continue;
    }
    // No admin directory, or not even the root; a create over whatever was
    // left makes a pool. Before "admin/" the leftovers are structures the
    // create removes whole and makes again, the same as a fresh root: the
    // directory test says a pool stands. From "admin/" on, the pool opens.
    EXPECT_TRUE(code == ZN_ERROR_STORE_IO || code == ZN_ERROR_STORE_NOT_FOUND) << found;
    EXPECT_LT(k, plain.operations);
    zn_pool_testing::Log log;
    EXPECT_EQ(text_of(zn_pool_testing::create_pool(pool_root_, settings_, log.get())), "");
    if (k >= first_admin) {
      EXPECT_EQ(opens(), "");
    } else {
      EXPECT_EQ(code_of(zn_zarnel_check_directory(pool_root_.c_str())), 0u);
    }
  }
  // The rename of "admin/" into place is the create's last change: the
  // kill there and the run past the end leave a pool, no earlier one does.
  EXPECT_EQ(pools, 2u);
}

}  // namespace zn_zarnel_create_crash_test
}  // namespace
