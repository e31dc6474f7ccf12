// The driver of a sub-tree's defragmentation on a local store: what it
// refuses, the second sub-tree it adds so stores go on elsewhere, the
// exclusive access it takes only around prepare and finish, and the BLOBs
// that come back whole with one, two or four workers.
//
// What happens "while the copy runs" is done from the worker's progress
// step (the step hook of the real cancel check), which runs between the two
// exclusive phases.
#include "zarnel/store/zn_blob_tree_defrag.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress_testing.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/blob/zn_blob_tree_testing.h"
#include "halvex/disk/hx_quarantine.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_transaction.h"

namespace {
namespace zn_blob_tree_defrag_test {

using zn_blob_tree_testing::Bytes;
using zn_blob_tree_testing::code_of;
using zn_blob_tree_testing::Instance;

Bytes tag_of(u32 i) {
  Bytes t(16, 0);
  t[0] = 0x3D;
  t[14] = static_cast<u8>(i >> 8);
  t[15] = static_cast<u8>(i);
  return t;
}

// A BLOB tree with a pool object over the scratch directory (its master
// journal, quarantine and access object made here) and a transaction the
// driver takes.
class BlobTreeDefrag : public zn_blob_tree_testing::TreeFixture {
 protected:
  void TearDown() override {
    close_pool();
    TreeFixture::TearDown();
  }

  void assemble(u32 sub_trees, u32 maximum, u32 threads) {
    make(sub_trees, false, maximum);
    zn_settings_set_integer(settings_, ZN_SETTING_BlobTreeDefragThreadCount, threads);
    const std::string root = dir_ + "/";
    std::filesystem::create_directories(root + "admin");
    pool_ = zn_zarnel_create(root.c_str());
    zn_settings_copy(settings_, pool_->settings);
    zn_zarnel_fill_from_settings(pool_);
    pool_->statistics = statistics_;
    pool_->states = states_;
    pool_->blob_tree = tree_;
    ASSERT_EQ(code_of(hx_quarantine_create(log_.get(), 0, (root + "quarantine").c_str(), 1 << 20,
                                           HX_QUARANTINE_EVENTS_UNLIMITED, &pool_->quarantine)),
              0u);
    ASSERT_EQ(code_of(zn_master_journal_create(log_.get(), root.c_str(), pool_->settings,
                                               statistics_, states_, rope_cstr(pool_->states_file),
                                               pool_->quarantine, &pool_->master_journal)),
              0u);
    ASSERT_EQ(code_of(zn_access_create(&pool_->access, log_.get())), 0u);
    ASSERT_EQ(code_of(zn_transaction_create(pool_, log_.get(), &transaction_)), 0u);
  }

  // Destroys the transaction and the pool object (before the tree and the
  // states it names go).
  void close_pool() {
    if (transaction_ != nullptr) {
      EXPECT_EQ(code_of(zn_transaction_destroy(transaction_, nullptr)), 0u);
    }
    transaction_ = nullptr;
    if (pool_ == nullptr) return;
    EXPECT_EQ(code_of(zn_master_journal_destroy(pool_->master_journal, nullptr)), 0u);
    zn_access_destroy(pool_->access);
    hx_quarantine_destroy(pool_->quarantine);
    pool_->master_journal = nullptr;
    pool_->access = nullptr;
    pool_->quarantine = nullptr;
    pool_->statistics = nullptr;
    pool_->states = nullptr;
    pool_->blob_tree = nullptr;
    zn_zarnel_destroy(pool_);
    pool_ = nullptr;
  }

  // Grants in force on the pool.
  u64 running() const { return pool_->access->active_grants; }

  // BLOB i's header as the tree finds it: its BLOB count and blocklet
  // count, and the sub-tree it is in (all zero when absent).
  std::vector<u64> found(u32 i) {
    zn_blob_header* h = nullptr;
    u32 sub = 0;
    const Bytes tag = tag_of(i);
    EXPECT_EQ(code_of(zn_blob_tree_find_header(tree_, tag.data(), 0, ZN_BLOB_TREE_FAIL_UNAVAILABLE,
                                               log_.get(), nullptr, &sub, &h)),
              0u);
    if (h == nullptr) return {0, 0, 0};
    std::vector<u64> out{zn_blob_header_get_blob_reference_count(h),
                         zn_blob_header_get_blocklet_count(h), sub};
    zn_blob_header_destroy(h);
    return out;
  }

  zn_zarnel* pool_ = nullptr;
  zn_transaction* transaction_ = nullptr;
  zn_progress_testing::StepHook hook_;
};

TEST_F(BlobTreeDefrag, RefusesWhatCannotBeDefragmented) {
  enum Arrange { NOTHING, CLOSE_FILES, CORRUPT, MARKED };
  struct Case {
    const char* name;
    u32 n;
    Arrange arrange;
    u32 code;
    const char* text;
  };
  const Case cases[] = {
      {"already being defragmented", 1, MARKED, ZN_ERROR_TEMPORARILY_UNAVAILABLE,
       "BLOB sub-tree 0x00000001 is being defragmented."},
      {"past the count", 2, NOTHING, ZN_ERROR_INVALID_ARGUMENT,
       "BLOB sub-tree 0x00000002 does not exist."},
      {"files closed", 1, CLOSE_FILES, ZN_ERROR_INTERNAL, "BLOB sub-tree 0x00000001 is not open."},
      {"corrupt", 0, CORRUPT, ZN_ERROR_TEMPORARILY_UNAVAILABLE,
       "BLOB sub-tree 0x00000000 is corrupt."},
  };
  assemble(2, 4, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange == CLOSE_FILES) {
      zn_blob_bplus_tree* sub = tree_->sub_trees[c.n];
      mutex_shared_lock(sub->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
      EXPECT_EQ(code_of(zn_blob_bplus_tree_close_files(sub, nullptr)), 0u);
      mutex_shared_unlock(sub->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
    } else if (c.arrange == CORRUPT) {
      corrupt(c.n);
    } else if (c.arrange == MARKED) {
      tree_->defrag_marks[c.n] = 1;  // another client's run
    }
    const u64 es = zn_blob_tree_defrag_sub_tree(transaction_, log_.get(), c.n);
    EXPECT_NE(std::string(es ? es_text(es, 3) : "").find(c.text), std::string::npos);
    EXPECT_EQ(code_of(es), c.code);
    EXPECT_EQ(tree_->count, 2u);  // nothing added
    EXPECT_FALSE(zn_transaction_in_operation(transaction_));
    EXPECT_EQ(running(), 0u);
    // The other run's mark stays its own.
    EXPECT_EQ(tree_->defrag_marks[c.n], c.arrange == MARKED ? 1u : 0u);
    tree_->defrag_marks[c.n] = 0;
  }
}

// The only sub-tree is defragmented: a second one is added when the
// maximum allows, and a BLOB stored meanwhile goes there; at a maximum of
// one, stores are out of service until the copy ends. The copy runs
// without the pool's exclusive access.
TEST_F(BlobTreeDefrag, StoresGoOnInAnotherSubTree) {
  struct Case {
    u32 maximum;
    u32 code;      // of a new BLOB while the copy runs
    u32 sub_tree;  // where it goes
    u32 count;     // sub-trees afterwards
  };
  const Case cases[] = {{4, 0, 1, 2}, {1, ZN_ERROR_TEMPORARILY_UNAVAILABLE, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maximum);
    close_pool();
    if (tree_ != nullptr) zn_blob_tree_destroy(tree_, log_.get());
    tree_ = nullptr;
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    settings_ = nullptr;
    hx_disk_test::remove_tree(blob_dir_);
    zn_states_destroy(states_);
    states_ = zn_states_create();
    assemble(1, c.maximum, 1);
    for (u32 i = 0; i < 10; i++) put(0, Instance{tag_of(i)});

    u32 code = 99, sub_tree = 99;
    bool exclusive = true;
    hook_.at = [&](u64 position) {
      if (position != 3) return;
      // Another client's operation gets in: the copy holds no access.
      zn_transaction* other = nullptr;
      ASSERT_EQ(code_of(zn_transaction_create(pool_, log_.get(), &other)), 0u);
      ASSERT_EQ(code_of(zn_transaction_start_operation(other, log_.get(), ZN_ACCESS_SHARED_READ,
                                                       ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
                0u);
      exclusive = false;
      zn_blob* blob = nullptr;
      code = code_of(zn_blob_tree_new_blob(tree_, log_.get(), 8, true, &blob));
      if (blob != nullptr) {
        sub_tree = zn_blob_get_sub_tree_id(blob);
        zn_blob_destroy(blob);
      }
      zn_transaction_finish_operation(other);
      EXPECT_EQ(code_of(zn_transaction_destroy(other, log_.get())), 0u);
    };
    ASSERT_EQ(code_of(zn_blob_tree_defrag_sub_tree(transaction_, log_.get(), 0)), 0u);
    hook_.at = nullptr;

    EXPECT_FALSE(exclusive);
    EXPECT_EQ(code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(sub_tree, c.sub_tree);
    }
    EXPECT_EQ(tree_->count, c.count);
    EXPECT_EQ(tree_->defrag_marks[0], 0u);
    for (u32 i = 0; i < 10; i++) EXPECT_EQ(found(i), (std::vector<u64>{1, 3, 0})) << i;
  }
}

// One, two and four workers; a count raised and a BLOB deleted while the
// copy runs are in the swapped sub-tree.
TEST_F(BlobTreeDefrag, EveryBlobComesBackWithAnyWorkerCount) {
  for (u32 threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    close_pool();
    if (tree_ != nullptr) zn_blob_tree_destroy(tree_, log_.get());
    tree_ = nullptr;
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    settings_ = nullptr;
    hx_disk_test::remove_tree(blob_dir_);
    zn_states_destroy(states_);
    states_ = zn_states_create();
    assemble(2, 4, threads);
    for (u32 i = 0; i < 40; i++) put(i % 2, Instance{tag_of(i)});

    hook_.at = [&](u64 position) {
      if (position != 5) return;
      zn_blob* blob = nullptr;
      const Bytes two = tag_of(2), four = tag_of(4);
      ASSERT_EQ(code_of(zn_blob_tree_find_blob(tree_, two.data(), ZN_BLOB_LOCK_WRITE, 0,
                                               ZN_BLOB_TREE_FAIL_UNAVAILABLE, log_.get(), nullptr,
                                               &blob)),
                0u);
      ASSERT_NE(blob, nullptr);
      zn_blob_add_reference_counts(blob, log_.get(), 1, 0);
      EXPECT_EQ(code_of(zn_blob_update_header(blob, false, false, log_.get())), 0u);
      zn_blob_destroy(blob);
      ASSERT_EQ(code_of(zn_blob_tree_find_blob(tree_, four.data(), ZN_BLOB_LOCK_DELETE, 0,
                                               ZN_BLOB_TREE_FAIL_UNAVAILABLE, log_.get(), nullptr,
                                               &blob)),
                0u);
      ASSERT_NE(blob, nullptr);
      EXPECT_EQ(code_of(zn_blob_delete(blob, log_.get())), 0u);
      zn_blob_destroy(blob);
    };
    ASSERT_EQ(code_of(zn_blob_tree_defrag_sub_tree(transaction_, log_.get(), 0)), 0u);
    hook_.at = nullptr;
    EXPECT_TRUE(log_.has(LOG_NOTICE, "Defragging BLOB sub-tree 0x00000000 (with " +
                                         std::to_string(threads) + " threads)"));

    for (u32 i = 0; i < 40; i++) {
      const std::vector<u64> expected =
          i == 4 ? std::vector<u64>{0, 0, 0} : std::vector<u64>{i == 2 ? 2u : 1u, 3, i % 2};
      EXPECT_EQ(found(i), expected) << i;
    }
    EXPECT_EQ(tree_->count, 2u);
    EXPECT_EQ(running(), 0u);
  }
}

}  // namespace zn_blob_tree_defrag_test
}  // namespace
