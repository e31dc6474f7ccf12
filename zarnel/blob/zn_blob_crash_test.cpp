// The BLOB object under crashes: a child opens the sub-tree, takes an
// existing BLOB (or makes a new one) and saves, updates or deletes it,
// killed at each file operation in turn, or seeing that operation fail
// with EIO or ENOSPC. Reopened, every BLOB of the sub-tree is as before or
// as after the change, whole: an existing BLOB's reference counts are the
// old ones or the new ones, never lost; a run that returned success shows
// the state after. Power cuts are the BLOB store's crash test's part: the
// object adds no file operations of its own below the store.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_store_testing.h"

namespace {
namespace zn_blob_crash_test {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::Handler;
using zn_blob_store_testing::Header;
using zn_blob_store_testing::header_of;
using zn_blob_store_testing::List;
using zn_blob_store_testing::list_of;
using zn_blob_store_testing::open_store;
using zn_blob_store_testing::open_tree;
using zn_blob_store_testing::read_all;
using zn_blob_store_testing::serialised_list;
using zn_blob_store_testing::store_failure_code;
using zn_blob_store_testing::tag_of;

// What one stored BLOB reads back as.
struct Content {
  u32 blob_count;
  u32 blocklet_count;
  u64 length;
  Bytes list;  // the serialised elements
  bool operator==(const Content& o) const {
    return blob_count == o.blob_count && blocklet_count == o.blocklet_count && length == o.length &&
           list == o.list;
  }
};
using State = std::map<Bytes, Content>;  // tag -> the one instance of that tag

// The child's answers.
enum : int {
  kDone = 0,    // the change was made and acknowledged
  kNoOpen = 1,  // the sub-tree did not open
  kFailed = 2,  // the change failed with a store code
  kOddly = 3,   // ... with any other code
};

// What a change is given: the objects a BLOB needs.
struct Pool {
  zn_settings* settings;
  zn_statistics* statistics;
  zn_blob_space* space;
  zn_blob_bplus_tree* tree;
};

// An existing BLOB of `tag`, locked in `type`; NULL with the error.
u64 take(const Pool& p, const Bytes& tag, u32 type, zn_blob** out) {
  *out = nullptr;
  zn_blob_store* store = nullptr;
  u64 es = open_store(p.tree, tag, &store);
  if (es) return es;
  zn_blob_record* record = zn_blob_space_reference(p.space, tag.data());
  zn_blob* blob =
      zn_blob_create_existing(p.settings, p.statistics, p.space, record, ZN_BLOB_LOCK_UNLOCKED,
                              p.tree, zn_blob_bplus_tree_store_get_header(store), store);
  es = zn_blob_lock(blob, nullptr, type);
  if (es) {
    zn_blob_destroy(blob);
    return es;
  }
  *out = blob;
  return 0;
}

// Ends a change: unlocks after success (a failed save leaves changes the
// unlock would refuse; destroy drops them and the lock).
u64 finish(zn_blob* blob, u64 es) {
  if (es == 0 && zn_blob_get_lock_type(blob) != ZN_BLOB_LOCK_UNLOCKED) zn_blob_unlock(blob);
  zn_blob_destroy(blob);
  return es;
}

class BlobCrash : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    settings_ = zn_blob_store_testing::small_settings();
    // Two elements a buffer: a new BLOB of five blocklets is created on
    // disk by its first flush, under the all-zero tag, and moved to its
    // real tag by the save.
    zn_settings_set_integer(settings_, ZN_SETTING_BlockletBufferSize, 2 * (8 + 24));
    root_ = dir_ + "/root";
    blob_dir_ = root_ + "/blobs/";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    zn_blob_bplus_tree* tree = nullptr;
    ASSERT_EQ(code_of(open_tree(blob_dir_, settings_, &handler_, true, &tree)), 0u);
    // BLOB 1 with counts 3 and 7 and two records; BLOB 2 beside it.
    for (u64 n : {1u, 2u}) {
      Header h(header_of(settings_, n));
      zn_blob_header_set_reference_counts(h, static_cast<u32>(n + 2), static_cast<u32>(n + 6));
      List l(list_of(0, 3));
      zn_blob_store* s = nullptr;
      ASSERT_EQ(code_of(zn_blob_bplus_tree_create_blob(tree, h, l, nullptr, &s)), 0u);
      if (n == 1) {
        List five(list_of(3, 5));
        ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(s, 3, five, nullptr)), 0u);
      }
      zn_blob_bplus_tree_free_blob_store(s);
    }
    ASSERT_EQ(code_of(zn_blob_bplus_tree_flush(tree, nullptr, true)), 0u);
    before_ = read_state(tree, "setup");
    zn_blob_bplus_tree_close(tree, nullptr);
    ASSERT_EQ(before_.size(), 2u);
    base_ = hx_crash::take_snapshot(root_);
  }
  void TearDown() override {
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  // Every BLOB of the sub-tree, read whole.
  static State read_state(zn_blob_bplus_tree* tree, const std::string& what) {
    State got;
    zn_blob_bplus_tree_iterator* it = nullptr;
    EXPECT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree, ZN_BLOB_ITERATE_FROM,
                                                         ZN_BLOB_FORWARD, nullptr, nullptr, &it)),
              0u)
        << what;
    while (it != nullptr && !zn_blob_bplus_tree_iterator_at_end(it)) {
      const u8* key = zn_blob_bplus_tree_iterator_get_key(it);
      const Bytes tag(key, key + zn_blob_store_testing::kTagWidth);
      zn_blob_store* s = nullptr;
      EXPECT_EQ(code_of(zn_blob_bplus_tree_open_blob_store(it, nullptr, &s)), 0u) << what;
      if (s != nullptr) {
        List all(zn_blob_blocklet_list_create(8, true));
        EXPECT_EQ(code_of(read_all(s, all)), 0u) << what;
        Header h(zn_blob_bplus_tree_store_get_header(s));
        EXPECT_EQ(got.count(tag), 0u) << what << ": two instances of one tag";
        got[tag] = {zn_blob_header_get_blob_reference_count(h),
                    zn_blob_header_get_blocklet_reference_count(h), zn_blob_header_get_length(h),
                    serialised_list(all)};
        zn_blob_bplus_tree_free_blob_store(s);
      }
      if (code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)) != 0) break;
    }
    if (it != nullptr) zn_blob_bplus_tree_iterator_destroy(it);
    return got;
  }

  // The child: open, change, close.
  int in_child(const std::function<u64(const Pool&)>& change) {
    Handler handler;
    zn_blob_bplus_tree* tree = nullptr;
    u64 es = open_tree(blob_dir_, settings_, &handler, false, &tree);
    if (es) {
      es_free(es);
      if (tree != nullptr) zn_blob_bplus_tree_close(tree, nullptr);
      return kNoOpen;
    }
    zn_statistics* statistics = zn_statistics_create();
    zn_blob_space* space = zn_blob_space_create(4, zn_blob_store_testing::kTagWidth, nullptr);
    const u32 code = code_of(change(Pool{settings_, statistics, space, tree}));
    zn_blob_space_destroy(space);
    zn_statistics_destroy(statistics);
    zn_blob_bplus_tree_close(tree, nullptr);
    if (code == 0) return kDone;
    return store_failure_code(code) ? kFailed : kOddly;
  }

  // Each fault at each file operation of the change. The reopened sub-tree
  // must hold `before_` or `after` (a BLOB under the all-zero tag, the
  // left-over of a new store, aside); an acknowledged change, `after`.
  void run(const std::function<u64(const Pool&)>& change, const State& after) {
    for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC}) {
      hx_crash::Options o;
      o.root = root_;
      o.fault = fault;
      const u64 ops = hx_crash::run_each_operation(
          o, [&] { hx_crash::write_image(root_, base_); }, [&] { return in_child(change); },
          [&](const hx_crash::Outcome& out) {
            const std::string what = "fault " + std::to_string(fault) + " at " +
                                     std::to_string(out.k) + " result " +
                                     std::to_string(out.result);
            // The run the seam never reached is the change itself: it must succeed.
            if (!out.fired) {
              EXPECT_EQ(out.result, kDone) << what;
            }
            if (out.completed) {
              EXPECT_TRUE(out.result == kDone || out.result == kFailed) << what;
            }
            Handler handler;
            zn_blob_bplus_tree* tree = nullptr;
            const u64 es = open_tree(blob_dir_, settings_, &handler, false, &tree);
            EXPECT_EQ(es_code_or_zero(es), 0u)
                << what << ": " << zn_blob_store_testing::text_of(es);
            if (tree == nullptr) return;
            State got = read_state(tree, what);
            zn_blob_bplus_tree_close(tree, nullptr);
            const bool partial_left = got.erase(Bytes(zn_blob_store_testing::kTagWidth, 0)) > 0;
            const bool is_before = got == before_;
            const bool is_after = got == after;
            EXPECT_TRUE(is_before || is_after) << what << ": neither before nor after";
            if (out.completed && out.result == kDone) {
              EXPECT_TRUE(is_after) << what << ": an acknowledged change is missing";
              EXPECT_FALSE(partial_left) << what << ": the moved BLOB is also under its first tag";
            }
            EXPECT_EQ(handler.calls, 0u) << what;
          });
      EXPECT_NE(ops, HX_NONE64);
    }
  }

  zn_settings* settings_ = nullptr;
  Handler handler_;
  std::string root_, blob_dir_;
  hx_crash::Snapshot base_;
  State before_;
};

TEST_F(BlobCrash, SaveAddedCounts) {
  State after = before_;
  after[tag_of(1)].blob_count += 1;
  after[tag_of(1)].blocklet_count += 2;
  run(
      [](const Pool& p) {
        zn_blob* blob = nullptr;
        u64 es = take(p, tag_of(1), ZN_BLOB_LOCK_WRITE, &blob);
        if (es) return es;
        zn_blob_add_reference_counts(blob, nullptr, 1, 2);
        return finish(blob, zn_blob_save(blob, nullptr));
      },
      after);
}

TEST_F(BlobCrash, UpdateHeaderCounts) {
  State after = before_;
  after[tag_of(1)].blob_count = 11;
  after[tag_of(1)].blocklet_count = 12;
  run(
      [](const Pool& p) {
        zn_blob* blob = nullptr;
        u64 es = take(p, tag_of(1), ZN_BLOB_LOCK_WRITE, &blob);
        if (es) return es;
        zn_blob_set_reference_counts(blob, nullptr, 11, 12);
        return finish(blob, zn_blob_update_header(blob, false, false, nullptr));
      },
      after);
}

TEST_F(BlobCrash, Delete) {
  State after = before_;
  after.erase(tag_of(1));
  run(
      [](const Pool& p) {
        zn_blob* blob = nullptr;
        u64 es = take(p, tag_of(1), ZN_BLOB_LOCK_DELETE, &blob);
        if (es) return es;
        return finish(blob, zn_blob_delete(blob, nullptr));
      },
      after);
}

// A new BLOB of five blocklets: its buffer of two fills, so the first
// flush creates it under the all-zero tag and the save moves it to tag 3.
TEST_F(BlobCrash, SaveANewBlob) {
  List five(list_of(0, 5));
  State after = before_;
  after[tag_of(3)] = {1, 1, 5 * 4096, serialised_list(five)};
  run(
      [&](const Pool& p) {
        zn_blob* blob = zn_blob_create(p.settings, p.statistics, nullptr, p.space, p.tree, 8, true);
        zn_blob_blocklet* b = zn_blob_blocklet_list_create_blocklet(five);
        u64 es = 0;
        for (u64 i = 0; i < 5 && es == 0; i++) {
          zn_blob_blocklet_list_get(five, i, b);
          u8 hash[8];
          zn_blob_blocklet_get_hash(b, hash, 8);
          es = zn_blob_add_blocklet(
              blob, zn_blob_blocklet_get_offset(b), zn_blob_blocklet_get_cluster_number(b), 0, hash,
              8, zn_blob_blocklet_get_data_length(b), zn_blob_blocklet_get_length(b),
              zn_blob_blocklet_get_flags(b), nullptr);
        }
        zn_blob_blocklet_destroy(b);
        if (es == 0) {
          zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
          const Bytes tag = tag_of(3);
          zn_blob_set_tag(blob, tag.data());
          es = zn_blob_save(blob, nullptr);
        }
        return finish(blob, es);
      },
      after);
}

}  // namespace zn_blob_crash_test
}  // namespace
