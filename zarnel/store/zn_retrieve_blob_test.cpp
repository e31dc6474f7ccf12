// The two BLOB operations of the retrieve side. Making a header flag
// persistent, on a real sub-tree: a flag already at its value writes
// nothing; a change is on disk for the next handle; a save that fails
// (EIO, ENOSPC) returns its error and leaves the handle as the disk is, so
// a later call writes it. Finding a BLOB by tag, through a local handle
// over the rig's engine: the BLOB locked and its pool, or code 5.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <memory>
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
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_retrieve_blocklets.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_retrieve_blob_test {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::tag_of;

constexpr u32 kCorrupt = ZN_BLOB_FLAG_POSSIBLY_CORRUPT;

class RetrieveBlobFlag : public zn_blob_store_testing::BlobObjectTest {
 protected:
  void SetUp() override {
    BlobObjectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBStoresFullHash, 0);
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
    BlobObjectTest::TearDown();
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

// A pool opened through a local handle over the rig's engine, with one
// session and a BLOB of 4096 bytes stored under kStored.
class RetrieveFindBlob : public ::testing::Test {
 protected:
  void SetUp() override {
    zn_session_testing::start_halvex();
    std::string name = test_scratch::path("zn_retrieve_find_blob_XXXXXX");
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    root_ = std::string(name) + "/";
    registered_ = std::make_unique<zn::scoped_store_engine>(&engine_);
    ASSERT_EQ(code_of(zn_store_testing::open_local_handle(root_, &handle_)), 0u);
    ASSERT_EQ(code_of(zn_session_handle_create(handle_, nullptr, &session_)), 0u);
    width_ = zn_session_handle_get_tag_length(session_);

    zn_blob_tree* tree = zn_zarnel_get_blob_tree(engine_.opened_pool());
    zn_blob* blob = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_new_blob(tree, nullptr, 8, false, &blob)), 0u);
    const u8 hash[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(code_of(zn_blob_add_blocklet(blob, 0, 1, 0, hash, 8, 4096, 4096, 0, nullptr)), 0u);
    zn_blob_set_tag(blob, kStored);
    zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
    ASSERT_EQ(
        code_of(zn_blob_tree_insert_blob(tree, nullptr, false, blob, ZN_BLOB_LOCK_WRITE, nullptr)),
        0u);
    zn_blob_destroy(blob);
  }
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_EQ(code_of(zn_session_handle_destroy(session_, nullptr)), 0u);
    }
    if (handle_ != nullptr) {
      EXPECT_EQ(code_of(zn_store_testing::close_local_handle(handle_)), 0u);
    }
    registered_.reset();
    std::filesystem::remove_all(root_);
  }

  // zn_retrieve_find_blob of `bytes`; the tag object lives for the call.
  u64 find(const u8* bytes, zn_blob** blob, zn_zarnel** pool) {
    zn_blob_tag* tag = zn_blob_tag_create(bytes, width_);
    const u64 es = zn_retrieve_find_blob(session_, tag, ZN_BLOB_LOCK_READ, nullptr, blob, pool);
    zn_blob_tag_destroy(tag);
    return es;
  }

  static constexpr u8 kStored[32] = {0x5A, 0x01};
  static constexpr u8 kAbsent[32] = {0x5A, 0x02};
  std::string root_;
  zn_store_testing::LocalStoreEngine engine_;
  std::unique_ptr<zn::scoped_store_engine> registered_;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  u64 width_ = 0;
};

// Found: the BLOB holds the Read lock the retrieve side asked for, and its
// pool is the session's. The retrieve side unlocks before reading, and may
// then mark it corrupt for good.
TEST_F(RetrieveFindBlob, AStoredBlobComesLockedWithItsPool) {
  zn_blob* blob = nullptr;
  zn_zarnel* pool = nullptr;
  ASSERT_EQ(code_of(find(kStored, &blob, &pool)), 0u);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(pool, engine_.opened_pool());
  EXPECT_EQ(zn_blob_get_lock_type(blob), ZN_BLOB_LOCK_READ);
  EXPECT_EQ(zn_blob_get_length(blob), 4096u);
  zn_blob_unlock(blob);
  EXPECT_EQ(code_of(zn_retrieve_set_blob_flag(blob, nullptr, kCorrupt, true)), 0u);
  zn_blob_destroy(blob);

  ASSERT_EQ(code_of(find(kStored, &blob, &pool)), 0u);
  EXPECT_TRUE(zn_blob_test_flag(blob, kCorrupt)) << "the mark is in the stored header";
  zn_blob_destroy(blob);
}

TEST_F(RetrieveFindBlob, AMissingBlobIsCodeFiveWithNeitherBlobNorPool) {
  zn_blob* blob = reinterpret_cast<zn_blob*>(0x10);
  zn_zarnel* pool = reinterpret_cast<zn_zarnel*>(0x20);
  const u64 es = find(kAbsent, &blob, &pool);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_BLOB_NOT_FOUND);
  const std::string text = zn_blob_store_testing::text_of(es);
  std::string hex;
  char two[3];
  for (u64 i = 0; i < width_; i++) {
    std::snprintf(two, sizeof two, "%02X", kAbsent[i]);
    hex += two;
  }
  EXPECT_NE(text.find("BLOB " + hex + " is not in the zarnel."), std::string::npos) << text;
  EXPECT_EQ(blob, nullptr);
  EXPECT_EQ(pool, nullptr);
}

}  // namespace zn_retrieve_blob_test
}  // namespace
