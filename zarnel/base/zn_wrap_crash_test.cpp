// The wrappers under the crash seam: the atomic replace, killed, failed or
// cut off by a power cut at each of its operations, leaves the old file or
// the new one whole, and the new one once it was acknowledged; the bare
// rename the wrappers make is one operation of the seam.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_wrap.h"

namespace {
namespace zn_wrap_crash_test {

class WrapCrash : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    root_ = dir_ + "/root";
    target_ = root_ + "/settings";
  }
  void setup() {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    hx_disk_test::write_text(target_, old_);
  }
  std::string root_, target_;
  const std::string old_ = std::string(700, 'o');
  const std::string new_ = std::string(1900, 'n');
};

TEST_F(WrapCrash, ReplaceLeavesTheOldOrTheNewFileWhole) {
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO,
                              HX_SEAM_FAIL_ENOSPC, HX_SEAM_SHORT_WRITE}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2, 3, 4, 5, 6};
    u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); },
        [&] {
          u64 es =
              zn_wrap_file_replace(nullptr, nullptr, 0, 0, target_.c_str(), FILE_BINARY,
                                   reinterpret_cast<const u8*>(new_.data()), new_.size(), nullptr);
          if (es == 0) return 0;
          es_free(es);
          return 1;
        },
        [&](const hx_crash::Outcome& out) {
          std::string now = hx_disk_test::read_text(target_);
          EXPECT_TRUE(now == old_ || now == new_)
              << "k " << out.k << " seed " << out.seed << " size " << now.size();
          if (out.completed && out.result == 0) {
            EXPECT_EQ(now, new_) << "k " << out.k << " seed " << out.seed;
          }
        });
    // create, write, sync, rename, directory sync.
    EXPECT_EQ(ops, 5u);
  }
}

// The replace from another file copies it beside the target first: the
// copy's bytes must reach the disk before the rename.
TEST_F(WrapCrash, ReplaceFromACopyLeavesTheOldOrTheNewFileWhole) {
  const std::string source = p("source");
  hx_disk_test::write_text(source, new_);
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2, 3, 4, 5, 6};
    u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); },
        [&] {
          u64 es =
              zn_wrap_file_replace_copy(nullptr, nullptr, 0, 0, source.c_str(), target_.c_str());
          if (es == 0) return 0;
          es_free(es);
          return 1;
        },
        [&](const hx_crash::Outcome& out) {
          std::string now = hx_disk_test::read_text(target_);
          EXPECT_TRUE(now == old_ || now == new_)
              << "k " << out.k << " seed " << out.seed << " size " << now.size();
          if (out.completed && out.result == 0) {
            EXPECT_EQ(now, new_) << "k " << out.k << " seed " << out.seed;
          }
        });
    // copy, sync, rename, directory sync.
    EXPECT_EQ(ops, 4u);
  }
}

TEST_F(WrapCrash, BareRenameIsOneOperation) {
  hx_disk_test::write_text(p("a"), "a");
  hx_seam_plan plan{0, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&plan);
  u64 es = zn_wrap_file_rename(nullptr, nullptr, 0, 0, p("a").c_str(), p("b").c_str());
  hx_crash_seam_disarm();
  EXPECT_EQ(es, 0u);
  EXPECT_EQ(hx_crash_seam_count(), 1u);
  hx_seam_plan fail{1, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&fail);
  es = zn_wrap_file_rename(nullptr, nullptr, 0, 0, p("b").c_str(), p("c").c_str());
  hx_crash_seam_disarm();
  ASSERT_NE(es, 0u);
  es_free(es);
  EXPECT_EQ(hx_disk_test::read_text(p("b")), "a");
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("c")));
}

}  // namespace zn_wrap_crash_test
}  // namespace
