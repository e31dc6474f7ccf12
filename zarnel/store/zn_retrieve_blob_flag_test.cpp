// Making a BLOB header flag persistent for the retrieve side, on a real
// sub-tree: a flag already at its value writes nothing; a change is on
// disk for the next handle; a save that fails (EIO, ENOSPC) returns its
// error and leaves the handle as the disk is, so a later call writes it.
#include <gtest/gtest.h>

#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_store_testing.h"
#include "zarnel/store/zn_retrieve_blocklets.h"

namespace {
namespace zn_retrieve_blob_flag_test {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::tag_of;

constexpr u32 kCorrupt = ZN_BLOB_FLAG_POSSIBLY_CORRUPT;

class RetrieveBlobFlag : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    settings_ = zn_blob_store_testing::small_settings();
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBStoresFullHash, 0);
    statistics_ = zn_statistics_create();
    space_ = zn_blob_space_create(16, zn_blob_store_testing::kTagWidth, nullptr);
    ASSERT_EQ(code_of(zn_blob_store_testing::open_tree(dir_ + "/blobs/", settings_, &handler_, true,
                                                       &tree_)),
              0u);
    // BLOB 1: one blocklet, saved.
    zn_blob* b = zn_blob_create(settings_, statistics_, nullptr, space_, tree_, 8, false);
    const Bytes hash(8, 0x5A);
    ASSERT_EQ(code_of(zn_blob_add_blocklet(b, 0, 3, 0, hash.data(), 8, 100, 100, 0, nullptr)), 0u);
    const Bytes tag = tag_of(1);
    zn_blob_set_tag(b, tag.data());
    zn_blob_set_flag(b, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
    ASSERT_EQ(code_of(zn_blob_save(b, nullptr)), 0u);
    zn_blob_destroy(b);
  }
  void TearDown() override {
    hx_crash_seam_disarm();
    for (zn_blob* b : blobs_) zn_blob_destroy(b);
    if (tree_ != nullptr) zn_blob_bplus_tree_close(tree_, nullptr);
    if (space_ != nullptr) zn_blob_space_destroy(space_);
    if (statistics_ != nullptr) zn_statistics_destroy(statistics_);
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  // A handle on the stored BLOB 1 as a find hands it over, unlocked.
  zn_blob* stored() {
    const Bytes tag = tag_of(1);
    zn_blob_store* store = nullptr;
    EXPECT_EQ(code_of(zn_blob_store_testing::open_store(tree_, tag, &store)), 0u);
    if (store == nullptr) return nullptr;
    zn_blob* b = zn_blob_create_existing(
        settings_, statistics_, space_, zn_blob_space_reference(space_, tag.data()),
        ZN_BLOB_LOCK_UNLOCKED, tree_, zn_blob_bplus_tree_store_get_header(store), store);
    blobs_.push_back(b);
    return b;
  }
  // Operations of the file layer `fn` makes (the seam numbering only).
  template <class F>
  u64 file_operations(F&& fn) {
    const hx_seam_plan count_only = {0, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&count_only);
    fn();
    hx_crash_seam_disarm();
    return hx_crash_seam_count();
  }

  zn_settings* settings_ = nullptr;
  zn_statistics* statistics_ = nullptr;
  zn_blob_space* space_ = nullptr;
  zn_blob_store_testing::Handler handler_;
  zn_blob_bplus_tree* tree_ = nullptr;
  std::vector<zn_blob*> blobs_;
};

TEST_F(RetrieveBlobFlag, AChangeIsOnDiskAndNoChangeWritesNothing) {
  zn_blob* b = stored();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(file_operations([&] {
              EXPECT_EQ(code_of(zn_retrieve_set_blob_flag(b, nullptr, kCorrupt, false)), 0u);
            }),
            0u);
  EXPECT_EQ(code_of(zn_retrieve_set_blob_flag(b, nullptr, kCorrupt, true)), 0u);
  EXPECT_EQ(zn_blob_get_lock_type(b), ZN_BLOB_LOCK_UNLOCKED) << "the lock is given back";
  EXPECT_TRUE(zn_blob_test_flag(stored(), kCorrupt)) << "a new handle reads it from disk";
  EXPECT_EQ(file_operations([&] {
              EXPECT_EQ(code_of(zn_retrieve_set_blob_flag(b, nullptr, kCorrupt, true)), 0u);
            }),
            0u);
  EXPECT_EQ(code_of(zn_retrieve_set_blob_flag(b, nullptr, kCorrupt, false)), 0u);
  EXPECT_FALSE(zn_blob_test_flag(stored(), kCorrupt));
}

// The save's first file operation fails: the error comes back, the lock is
// given back without an assertion, and the handle reads the flag as the
// disk holds it, so the next call (disk healthy again) writes it.
TEST_F(RetrieveBlobFlag, AFailedSaveLeavesTheHandleAsTheDiskIs) {
  for (const hx_seam_fault fault : {HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC}) {
    SCOPED_TRACE(fault);
    zn_blob* b = stored();
    ASSERT_NE(b, nullptr);
    ASSERT_FALSE(zn_blob_test_flag(b, kCorrupt));
    const hx_seam_plan plan = {1, fault, -1};
    hx_crash_seam_arm(&plan);
    const u64 es = zn_retrieve_set_blob_flag(b, nullptr, kCorrupt, true);
    const bool fired = hx_crash_seam_fired();
    hx_crash_seam_disarm();
    ASSERT_TRUE(fired);
    EXPECT_NE(code_of(es), 0u);
    EXPECT_EQ(zn_blob_get_lock_type(b), ZN_BLOB_LOCK_UNLOCKED);
    EXPECT_FALSE(zn_blob_test_flag(b, kCorrupt)) << "the handle says what the disk says";
    EXPECT_FALSE(zn_blob_test_flag(stored(), kCorrupt));

    EXPECT_EQ(code_of(zn_retrieve_set_blob_flag(b, nullptr, kCorrupt, true)), 0u);
    EXPECT_TRUE(zn_blob_test_flag(stored(), kCorrupt));
    EXPECT_EQ(code_of(zn_retrieve_set_blob_flag(b, nullptr, kCorrupt, false)), 0u);
  }
}

}  // namespace zn_retrieve_blob_flag_test
}  // namespace
