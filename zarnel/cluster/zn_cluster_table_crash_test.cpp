// The cluster table under the crash seam: a workload that marks a cluster
// corrupt, changes ranges of flags, flushes, clears and syncs, killed,
// failed (EIO, ENOSPC) or cut off by a power cut at each operation in
// turn. Afterwards the table always opens (its files corrected), changing
// every flag of every cluster never trips a count check, and a corruption
// mark whose set returned survives a killed process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster_table_testing.h"

namespace {
namespace zn_cluster_table_crash_test {

using namespace zn_cluster_table_testing;

constexpr u32 kMarked = 7;          // the cluster marked corrupt
constexpr u32 kStartHighest = 300;  // clusters of the table the workload starts from
constexpr u32 kEndHighest = 700;    // clusters after the workload

class ClusterTableCrash : public TableTest {
 public:
  void SetUp() override {
    TableTest::SetUp();
    root_ = dir_ + "/root";  // the harness's root: no trailing '/'
    acked_ = dir_ + "/acked";
    // Runs are written at flush, eviction and corruption marks only, so
    // the workload is a few dozen operations.
    zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTableFlushPercent_, 100);
  }

  // A table with flags in its first three runs, closed: made once, then
  // copied back before each run.
  void setup() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unlink(acked_.c_str());
    const std::string image = dir_ + "/image";
    if (std::filesystem::exists(image)) {
      std::filesystem::copy(image, root_, std::filesystem::copy_options::recursive);
      return;
    }
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    open();
    ASSERT_TRUE(ok(zn_cluster_table_set_flag_range(table_, 1, 50, ZN_CLUSTER_TABLE_VERIFIED, true,
                                                   ZN_CLUSTER_TABLE_REASON_UPDATE)));
    ASSERT_TRUE(
        ok(zn_cluster_table_set_flag_range(table_, 100, kStartHighest, ZN_CLUSTER_TABLE_COMPACT,
                                           true, ZN_CLUSTER_TABLE_REASON_UPDATE)));
    close();
    std::filesystem::copy(root_, image, std::filesystem::copy_options::recursive);
  }

  // In the child. Its exit value says where it stopped.
  int work() {
    zn_cluster_table* t = nullptr;
    if (quiet(zn_cluster_table_open(&t, nullptr, nullptr, root_.c_str(), pool_.settings(),
                                    pool_.states(), true, kStartHighest)))
      return 2;
    int r = 0;
    if (quiet(zn_cluster_table_set_flag(t, kMarked, ZN_CLUSTER_TABLE_CORRUPT, true,
                                        ZN_CLUSTER_TABLE_REASON_UPDATE))) {
      r = 3;
    } else {
      // Told outside the seam's view: the mark was acknowledged.
      const int fd = ::open(acked_.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) ::close(fd);
    }
    if (r == 0 &&
        quiet(zn_cluster_table_set_flag_range(t, 200, kEndHighest, ZN_CLUSTER_TABLE_DEDUPE, true,
                                              ZN_CLUSTER_TABLE_REASON_UPDATE)))
      r = 4;
    bool changed = false;
    if (r == 0 &&
        quiet(zn_cluster_table_clear_flag_above(t, 120, ZN_CLUSTER_TABLE_COMPACT, &changed)))
      r = 6;
    if (r == 0 && quiet(zn_cluster_table_sync(t))) r = 7;
    if (quiet(zn_cluster_table_destroy(t)) && r == 0) r = 8;
    return r;
  }

  // In the parent: the table opens and takes every change; a mark that
  // was acknowledged before a kill is there.
  void check(const hx_crash::Outcome& out) {
    const std::string at = "k " + std::to_string(out.k) + " seed " + std::to_string(out.seed);
    if (out.fault != HX_SEAM_EXIT && out.fault != HX_SEAM_POWER_CUT) {
      EXPECT_TRUE(out.completed) << at;  // a failed call is returned, never an assertion
    }
    const bool acked = access(acked_.c_str(), F_OK) == 0;
    const std::string message = hx::assertion_message([&] {
      zn_cluster_table* t = nullptr;
      ASSERT_TRUE(ok(zn_cluster_table_open(&t, nullptr, nullptr, root_.c_str(), pool_.settings(),
                                           pool_.states(), true, kEndHighest)))
          << at;
      if (acked && out.fault != HX_SEAM_POWER_CUT) {
        bool corrupt = false;
        EXPECT_TRUE(
            ok(zn_cluster_table_get_flag(t, kMarked, ZN_CLUSTER_TABLE_CORRUPT, true, &corrupt)))
            << at;
        EXPECT_TRUE(corrupt) << at;
      }
      // Every bit set, then every bit cleared: a count out of line with
      // its bits would assert here.
      for (bool value : {true, false})
        EXPECT_TRUE(ok(zn_cluster_table_set_flag_range(t, 1, kEndHighest, ZN_CLUSTER_TABLE_ALL,
                                                       value, ZN_CLUSTER_TABLE_REASON_UPDATE)))
            << at;
      EXPECT_TRUE(ok(zn_cluster_table_destroy(t))) << at;
    });
    EXPECT_EQ(message, "") << at;
  }

  static bool quiet(u64 es) {
    if (es == 0) return false;
    es_free(es);
    return true;
  }

  std::string acked_;  // made by the child once the mark returned
};

TEST_F(ClusterTableCrash, ReopenAlwaysWorksAndAcknowledgedMarksSurviveAKill) {
  for (hx_seam_fault fault :
       {HX_SEAM_EXIT, HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC, HX_SEAM_POWER_CUT}) {
    SCOPED_TRACE("fault " + std::to_string(fault));
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2};
    const u64 operations = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return work(); },
        [&](const hx_crash::Outcome& out) { check(out); });
    EXPECT_NE(operations, HX_NONE64);
  }
}

}  // namespace zn_cluster_table_crash_test
}  // namespace
