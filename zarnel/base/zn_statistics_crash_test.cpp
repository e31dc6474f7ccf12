// The statistics file under the crash seam: a save killed, failed or cut
// off by a power cut at any of its operations leaves the counters of the
// last good save or those of the new one, never a file whose load resets
// them (the disk figure MaxDisk is held to would start again from zero).
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"

namespace {
namespace zn_statistics_crash_test {

constexpr i64 kSavedDisk = i64{1} << 30;  // on file before the save
constexpr i64 kNewDisk = kSavedDisk + 5000;

class StatisticsCrash : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    root_ = dir_ + "/root";
    path_ = root_ + "/statistics.dat";
  }
  // The file a pool's last save left: ZN_STAT_DISK at kSavedDisk.
  void setup() {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    zn_statistics* s = zn_statistics_create();
    zn_statistics_add(s, nullptr, ZN_STAT_DISK, kSavedDisk);
    const u64 es = zn_statistics_save(s, nullptr, path_.c_str());
    zn_statistics_destroy(s);
    ASSERT_EQ(es, 0u);
  }
  // ZN_STAT_DISK as a fresh object loads it; the load's warnings in *lines.
  i64 loaded_disk(std::vector<std::string>* lines) {
    hx_disk_test::CapturedLog log;
    zn_statistics* s = zn_statistics_create();
    const u64 es = zn_statistics_load(s, log.get(), path_.c_str());
    if (es != 0) es_free(es);
    const i64 disk = zn_statistics_get(s, ZN_STAT_DISK);
    zn_statistics_destroy(s);
    lines->clear();
    for (const auto& line : log.lines()) lines->push_back(line.second);
    return disk;
  }
  std::string root_, path_;
};

TEST_F(StatisticsCrash, ASaveCutShortKeepsTheLastCountersOrTheNew) {
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2, 3};
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); },
        [&] {
          zn_statistics* s = zn_statistics_create();
          zn_statistics_add(s, nullptr, ZN_STAT_DISK, kNewDisk);
          const u64 es = zn_statistics_save(s, nullptr, path_.c_str());
          zn_statistics_destroy(s);
          if (es == 0) return 0;
          es_free(es);
          return 1;
        },
        [&](const hx_crash::Outcome& out) {
          std::vector<std::string> lines;
          const i64 disk = loaded_disk(&lines);
          EXPECT_TRUE(disk == kSavedDisk || disk == kNewDisk)
              << "k " << out.k << " seed " << out.seed << " disk " << disk;
          EXPECT_EQ(lines, std::vector<std::string>()) << "k " << out.k << " seed " << out.seed;
          if (out.completed && out.result == 0) {
            EXPECT_EQ(disk, kNewDisk) << "k " << out.k << " seed " << out.seed;
          }
        });
    EXPECT_GT(ops, 0u);
  }
}

}  // namespace zn_statistics_crash_test
}  // namespace
