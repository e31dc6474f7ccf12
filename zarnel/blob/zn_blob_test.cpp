// The BLOB object on a real sub-tree: a new BLOB's shape, reference counts
// with tenure as a table, first write, re-tag move, save, delete, two
// handles on one tag, locks; then the blocklet access: the buffer window
// and its flushes (the 32769-blocklet layout derived from the record
// rules), offsets, the k-th blocklet at an offset, holes, meta-data runs,
// compare, random add orders, reads in order; and stored lists that
// contradict themselves under valid digests, each answering error 6.
#include "zarnel/blob/zn_blob.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_hash.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_store_testing.h"
#include "zarnel/pool/zn_states.h"

namespace {
namespace zn_blob_test {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::Handler;
using zn_blob_store_testing::Header;
using zn_blob_store_testing::List;
using zn_blob_store_testing::open_store;
using zn_blob_store_testing::open_tree;
using zn_blob_store_testing::tag_of;
using zn_blob_store_testing::text_of;

constexpr u64 kTag = zn_blob_store_testing::kTagWidth;

// The code and the newest line of an error stack (freed).
struct Answer {
  u32 code;
  std::string text;
};
Answer answer(u64 es) {
  if (es == 0) return {0, ""};
  // The code is read before text_of gets the stack; nothing after that call may touch es.
  const u32 code = es_code(es);
  std::string all = text_of(es);
  return {code, all.substr(0, all.find('\n'))};
}

// A hash of 8 bytes made from a number.
Bytes hash_of(u64 n) {
  // The multiplier is odd, so the product modulo 2^64 is different for different n and no two
  // numbers share a hash. The bytes go out lowest first; n = 0 gives eight zero bytes.
  Bytes h(8);
  for (int b = 0; b < 8; b++) h[b] = static_cast<u8>((n * 0x9E3779B97F4A7C15ull) >> (8 * b));
  return h;
}

// Fixture that owns the BLOB handles of a test. What keep() registers is destroyed in TearDown, so
// a failed ASSERT that leaves a test early leaks no handle; a test that needs one gone sooner
// calls drop().
class BlobObject : public zn_blob_store_testing::BlobObjectTest {
 protected:
  void SetUp() override {
    BlobObjectTest::SetUp();
    // A skip in the base's SetUp does not stop this function by itself, so it returns before it
    // uses settings_.
    if (IsSkipped()) return;
    // Partial hashes unless a test asks for full ones.
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBStoresFullHash, 0);
  }
  void TearDown() override {
    // The handles go first: they were created on the settings, space and tree of the base fixture,
    // which its TearDown follows up on.
    for (zn_blob* b : blobs_) zn_blob_destroy(b);
    BlobObjectTest::TearDown();
  }

  zn_blob* keep(zn_blob* b) {
    blobs_.push_back(b);
    return b;
  }
  void drop(zn_blob* b) {
    // The handle must have come from keep(): erasing at end() is undefined. Taking it out of the
    // vector keeps TearDown from destroying it a second time.
    blobs_.erase(std::find(blobs_.begin(), blobs_.end(), b));
    zn_blob_destroy(b);
  }

  // A new BLOB (partial hashes unless `hint` says otherwise).
  zn_blob* fresh(bool non_linear, u64 hint = 8) {
    return keep(zn_blob_create(settings_, statistics_, nullptr, space_, tree_, hint, non_linear));
  }

  // Adds blocklet n (hash and cluster from n) at [offset, offset + length).
  u32 add(zn_blob* b, u64 offset, u32 length, u8 flags = 0) {
    // The count before the add is the new blocklet's number. Number 0 gets cluster 1 and number 6
    // cluster 7, then number 7 gets cluster 1 again, so a test with at most seven blocklets can
    // tell from the cluster which one it was given.
    const u64 n = zn_blob_get_blocklet_count(b);
    const Bytes h = hash_of(n + 1);
    return code_of(zn_blob_add_blocklet(b, offset, static_cast<u32>(1 + n % 7), 0, h.data(), 8,
                                        length, length, flags, nullptr));
  }

  // Gives the BLOB the tag of n, clears "Partial" and saves it.
  u32 finish(zn_blob* b, u64 n) {
    const Bytes tag = tag_of(n);
    // Tag and flag are both set before the one save, so the stored BLOB appears under its own tag
    // already complete. Clearing "Partial" also makes that save refuse a BLOB with holes.
    zn_blob_set_tag(b, tag.data());
    zn_blob_set_flag(b, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
    return code_of(zn_blob_save(b, nullptr));
  }

  // A second handle on the stored BLOB of tag n, as the tree hands one
  // over: a store, a reference on the tag, and a lock of `type`.
  zn_blob* existing(u64 n, u32 type = ZN_BLOB_LOCK_UNLOCKED) {
    const Bytes tag = tag_of(n);
    zn_blob_store* store = nullptr;
    EXPECT_EQ(code_of(open_store(tree_, tag, &store)), 0u);
    // A tag that cannot be opened has already failed the test above; the caller gets null and
    // nothing is registered for TearDown.
    if (store == nullptr) return nullptr;
    zn_blob_record* record = zn_blob_space_reference(space_, tag.data());
    // zn_blob_create_existing is only told the lock type, so the tag lock is taken here first.
    // Without this step the handle would claim a lock that the space does not know of.
    if (type != ZN_BLOB_LOCK_UNLOCKED) zn_blob_space_lock(space_, record, tag.data(), type);
    return keep(zn_blob_create_existing(settings_, statistics_, space_, record, type, tree_,
                                        zn_blob_bplus_tree_store_get_header(store), store));
  }

  // Stores a strand below the BLOB object: a header and records of
  // (offset, length) elements as given, digests valid.
  void plant(u64 n, zn_blob_header* header,
             const std::vector<std::vector<std::pair<u64, u32>>>& records) {
    // Lists carry stored lengths just when the header supports non-linear BLOBs. Without that flag
    // the lengths passed below are dropped, and a reader has to derive them from the offsets.
    const bool lengths = zn_blob_header_test_flag(header, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR);
    u64 count = 0;
    for (const auto& r : records) count += r.size();
    const Bytes tag = tag_of(n);
    zn_blob_header_set_tag(header, tag.data());
    // The header counts what the list holds (as meta-data blocklets, which
    // leave the length and the flags as the case set them).
    const bool non_linear = zn_blob_header_test_flag(header, ZN_BLOB_FLAG_NON_LINEAR);
    for (u64 i = 0; i < count; i++) zn_blob_header_add_blocklet(header, 0, 1, 0, 0);
    // Puts back the value read before the loop, so the header says what the case asked for
    // whatever the additions did to this flag.
    zn_blob_header_set_flag(header, nullptr, ZN_BLOB_FLAG_NON_LINEAR, non_linear);
    zn_blob_store* store = nullptr;
    // An ASSERT in a helper leaves only the helper. The test goes on, which is why callers look at
    // what existing() returns before they use it.
    ASSERT_EQ(code_of(zn_blob_bplus_tree_create_blob(tree_, header, nullptr, nullptr, &store)), 0u);
    // Number of the next record's first blocklet. Two records of one element each are written at 0
    // and at 1, and each inner list becomes a stored record of its own.
    u64 first = 0;
    for (const auto& r : records) {
      List l(zn_blob_blocklet_list_create(8, lengths));
      for (const auto& [offset, length] : r) {
        const Bytes h = hash_of(first + 1);
        zn_blob_blocklet_list_add(l, offset, h.data(), 8, 1, 0, length, length, 0);
      }
      ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(store, first, l, nullptr)), 0u);
      first += r.size();
    }
    zn_blob_bplus_tree_free_blob_store(store);
    ASSERT_EQ(code_of(zn_blob_bplus_tree_flush(tree_, nullptr, false)), 0u);
  }

  // Tag n; 0 is the all-zero tag of BLOBs still being stored.
  static Bytes tag_for(u64 n) { return n == 0 ? Bytes(kTag, 0) : tag_of(n); }

  // The strand of tag n, segment by segment.
  std::vector<Bytes> segments_of(u64 n) { return segments_of_tag(tag_for(n)); }

  // Instances stored under tag n.
  u64 instances_of(u64 n) {
    const Bytes tag = tag_for(n);
    zn_blob_bplus_tree_iterator* it = nullptr;
    EXPECT_EQ(code_of(zn_blob_bplus_tree_iterator_create(
                  tree_, ZN_BLOB_ITERATE_TAG, ZN_BLOB_FORWARD, tag.data(), nullptr, &it)),
              0u);
    u64 count = 0;
    // The null test covers an iterator that could not be created: the count is then 0 and the
    // EXPECT above has reported the failure.
    while (it != nullptr && !zn_blob_bplus_tree_iterator_at_end(it)) {
      count++;
      EXPECT_EQ(code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)), 0u);
    }
    zn_blob_bplus_tree_iterator_destroy(it);
    return count;
  }

  // The offsets of every blocklet by position.
  std::vector<u64> offsets_by_position(zn_blob* b) {
    zn_blob_blocklet_list* all = nullptr;
    EXPECT_EQ(code_of(zn_blob_get_blocklet_list(b, nullptr, &all)), 0u);
    std::vector<u64> out;
    for (u64 i = 0; all != nullptr && i < zn_blob_blocklet_list_get_count(all); i++) {
      out.push_back(zn_blob_blocklet_list_get_offset(all, i));
    }
    // The list belongs to the caller of zn_blob_get_blocklet_list; the offsets were copied out so
    // that it can go here.
    zn_blob_blocklet_list_destroy(all);
    return out;
  }

  // Owning. A handle is in here exactly once from keep() until drop() or TearDown.
  std::vector<zn_blob*> blobs_;
};

// ------------------------------------------------------------ the object

TEST_F(BlobObject, ANewBlobIsPartialUnderTheZeroTagWithCountsOfOne) {
  struct Case {
    i64 stores_full_hash;
    u64 hint;
    bool non_linear;
    bool full;
  };
  const u64 pool_width = zn_settings_get_hash_width(settings_);
  // The setting decides only for a hint of 0. A hint of 20 gives full hashes though the setting is
  // off, and hints of 8 and 1 give partial ones though it is on; a partial hash is 8 bytes wide
  // even for the hint of 1.
  for (const Case& c : std::vector<Case>{{0, 0, false, false},
                                         {1, 0, true, true},
                                         {0, 20, false, true},
                                         {1, 8, true, false},
                                         {1, 1, false, false}}) {
    SCOPED_TRACE(testing::Message()
                 << "full hash setting " << c.stores_full_hash << " hint " << c.hint);
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBStoresFullHash, c.stores_full_hash);
    zn_blob* b = fresh(c.non_linear, c.hint);
    // Filled with ones, so that the zeros compared below can only have been written by the call.
    Bytes tag(kTag, 0xFF);
    zn_blob_get_tag(b, tag.data());
    EXPECT_EQ(tag, Bytes(kTag, 0));
    EXPECT_EQ(zn_blob_get_blob_reference_count(b), 1u);
    EXPECT_EQ(zn_blob_get_blocklet_reference_count(b), 1u);
    const u32 flags = ZN_BLOB_FLAG_PARTIAL | (c.full ? u32{ZN_BLOB_FLAG_FULL_HASH} : 0u) |
                      (c.non_linear ? u32{ZN_BLOB_FLAG_SUPPORT_NON_LINEAR} : 0u);
    // The whole word is compared, not single bits: a flag set by mistake fails as well as one left
    // out.
    EXPECT_EQ(zn_blob_get_flags(b), flags);
    EXPECT_EQ(zn_blob_get_hash_width(b), c.full ? pool_width : 8u);
    EXPECT_FALSE(zn_blob_is_written(b));
    EXPECT_EQ(zn_blob_get_disk_address(b), ZN_BLOB_NO_DISK_ADDRESS);
    drop(b);
  }
}

TEST_F(BlobObject, ReferenceCountsStopAtTheTenureThreshold) {
  // With T = 3, adding 5 to a count of 1 stops at 3 instead of reaching 6, and a count that has
  // reached 3 is not lowered by a subtraction. Setting is not limited: 4 and 5 are kept, and 3 can
  // be set back to 2.
  zn_settings_set_integer(settings_, ZN_SETTING_BLOBTenureThreshold_, 3);
  enum Op { SET, ADD, SUBTRACT };
  struct Case {
    const char* what;
    u32 blob, blocklet;  // counts before
    Op op;
    u32 a, b;
    u32 want_blob, want_blocklet;
    // It follows the BLOB count alone. Going from 1 to 4 counts one more and from 3 to 2 one less,
    // while 4 to 5 changes nothing and a tenured blocklet count beside a BLOB count of 2 plays no
    // part.
    i64 tenured;  // change of ZN_STAT_TENURE_BLOBS
  };
  const std::vector<Case> cases = {
      {"add saturates both at T", 1, 1, ADD, 5, 5, 3, 3, 1},
      {"subtract leaves tenured counts", 3, 3, SUBTRACT, 1, 1, 3, 3, 0},
      {"subtract below T, blocklets tenured", 2, 3, SUBTRACT, 1, 1, 1, 3, 0},
      {"subtract, only the BLOB count tenured", 3, 2, SUBTRACT, 1, 1, 3, 1, 0},
      {"add reaching T exactly", 2, 2, ADD, 1, 1, 3, 3, 1},
      {"add below T", 1, 1, ADD, 1, 0, 2, 1, 0},
      {"set across T upward", 1, 1, SET, 4, 1, 4, 1, 1},
      {"set across T downward", 3, 3, SET, 2, 2, 2, 2, -1},
      {"set above T again", 4, 4, SET, 5, 5, 5, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zn_blob* b = fresh(false);
    zn_blob_set_reference_counts(b, nullptr, c.blob, c.blocklet);
    // Read after the starting counts are in place, because setting those may itself cross the
    // threshold; the difference below is then the work of the one operation.
    const i64 before = zn_statistics_get(statistics_, ZN_STAT_TENURE_BLOBS);
    if (c.op == SET) zn_blob_set_reference_counts(b, nullptr, c.a, c.b);
    if (c.op == ADD) zn_blob_add_reference_counts(b, nullptr, c.a, c.b);
    if (c.op == SUBTRACT) zn_blob_subtract_reference_counts(b, c.a, c.b);
    EXPECT_EQ(zn_blob_get_blob_reference_count(b), c.want_blob);
    EXPECT_EQ(zn_blob_get_blocklet_reference_count(b), c.want_blocklet);
    EXPECT_EQ(zn_statistics_get(statistics_, ZN_STAT_TENURE_BLOBS) - before, c.tenured);
    drop(b);
  }
  zn_blob* b = fresh(false);
  // Both counts lie below T, since tenured ones would ignore the subtraction. Each call then
  // overdraws just one of them: 2 from the BLOB count of 1, then 3 from the blocklet count of 2,
  // and the number in brackets tells which.
  zn_blob_set_reference_counts(b, nullptr, 1, 2);
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_subtract_reference_counts(b, 2, 1); }),
            "Attempting to set BLOB reference count to less than zero [1].");
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_subtract_reference_counts(b, 1, 3); }),
            "Attempting to set BLOB reference count to less than zero [2].");
}

TEST_F(BlobObject, AFinishedBlobMovesFromTheZeroTagToItsOwn) {
  zn_blob* b = fresh(false);
  ASSERT_EQ(add(b, 0, 100), 0u);
  ASSERT_EQ(add(b, 100, 50), 0u);
  // Taken before the first save. The BLOB is counted when it is first written, not when it is
  // created or filled.
  const i64 blobs = zn_statistics_get(statistics_, ZN_STAT_DATA_BLOBS);
  // Written while still partial: the instance lives under the zero tag.
  ASSERT_EQ(code_of(zn_blob_save(b, nullptr)), 0u);
  EXPECT_TRUE(zn_blob_is_written(b));
  EXPECT_NE(zn_blob_get_disk_address(b), ZN_BLOB_NO_DISK_ADDRESS);
  EXPECT_EQ(instances_of(0), 1u);
  EXPECT_EQ(zn_statistics_get(statistics_, ZN_STAT_DATA_BLOBS), blobs + 1);

  // The BLOB is already stored, so this save has to move it: the instance under the zero tag must
  // be gone, not merely joined by a second one under tag 7.
  ASSERT_EQ(finish(b, 7), 0u);
  EXPECT_EQ(instances_of(0), 0u);
  EXPECT_EQ(instances_of(7), 1u);
  // The space holds the new tag only.
  const Bytes zero(kTag, 0), seven = tag_of(7);
  EXPECT_EQ(zn_blob_space_find(space_, zero.data()), nullptr);
  EXPECT_NE(zn_blob_space_find(space_, seven.data()), nullptr);

  zn_blob* again = existing(7);
  EXPECT_EQ(zn_blob_get_length(again), 150u);
  EXPECT_EQ(zn_blob_get_blocklet_count(again), 2u);
  EXPECT_FALSE(zn_blob_test_flag(again, ZN_BLOB_FLAG_PARTIAL));
  // The adds were [0, 100) and [100, 150), which also makes the length 150 checked above. Reading
  // them through a second handle shows that they came from the store and not from the first
  // handle's buffer.
  EXPECT_EQ(offsets_by_position(again), (std::vector<u64>{0, 100}));
  drop(again);

  ASSERT_EQ(code_of(zn_blob_delete(b, nullptr)), 0u);
  EXPECT_EQ(zn_statistics_get(statistics_, ZN_STAT_DATA_BLOBS), blobs);
  EXPECT_EQ(instances_of(7), 0u);
  zn_blob_blocklet_list* none = nullptr;
  // A deleted BLOB's handle still answers with an empty list, which the caller owns as usual,
  // while asking for its length is misuse and asserts.
  ASSERT_EQ(code_of(zn_blob_get_blocklet_list(b, nullptr, &none)), 0u);
  EXPECT_EQ(zn_blob_blocklet_list_get_count(none), 0u);
  zn_blob_blocklet_list_destroy(none);
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_get_length(b); }), "BLOB is deleted.");
}

TEST_F(BlobObject, ASecondHandleReloadsAfterASaveAndGets5AfterADelete) {
  zn_blob* b = fresh(false);
  ASSERT_EQ(add(b, 0, 100), 0u);
  ASSERT_EQ(finish(b, 3), 0u);
  // The writing handle is closed first, so that both handles below start from the stored state,
  // with reference counts of 1 and 1.
  drop(b);

  zn_blob* first = existing(3);
  zn_blob* second = existing(3);
  ASSERT_EQ(code_of(zn_blob_lock(first, nullptr, ZN_BLOB_LOCK_WRITE)), 0u);
  zn_blob_add_reference_counts(first, nullptr, 4, 2);
  ASSERT_EQ(code_of(zn_blob_save(first, nullptr)), 0u);
  // The save has to come before the unlock, for two reasons: unlocking with unsaved changes
  // asserts, and the other handle can only reload what has been stored.
  zn_blob_unlock(first);

  EXPECT_EQ(zn_blob_get_blob_reference_count(second), 1u);  // its copy is old
  ASSERT_EQ(code_of(zn_blob_lock(second, nullptr, ZN_BLOB_LOCK_READ)), 0u);
  // Taking the lock made the handle load the stored header again: 1 + 4 BLOB references and 1 + 2
  // blocklet references. Values read before a lock must not be relied on after it.
  EXPECT_EQ(zn_blob_get_blob_reference_count(second), 5u);
  EXPECT_EQ(zn_blob_get_blocklet_reference_count(second), 3u);
  zn_blob_unlock(second);

  ASSERT_EQ(code_of(zn_blob_lock(first, nullptr, ZN_BLOB_LOCK_WRITE)), 0u);
  ASSERT_EQ(code_of(zn_blob_delete(first, nullptr)), 0u);
  // The deleting handle is gone altogether, so the answer below has to come from state that
  // outlives it.
  drop(first);

  const Answer locked = answer(zn_blob_lock(second, nullptr, ZN_BLOB_LOCK_READ));
  EXPECT_EQ(locked.code, ZN_ERROR_BLOB_NOT_FOUND);
  EXPECT_EQ(locked.text, "BLOB has been deleted.");
  // A lock call that fails leaves the handle unlocked; a caller must not unlock it after the
  // error.
  EXPECT_EQ(zn_blob_get_lock_type(second), ZN_BLOB_LOCK_UNLOCKED);
  // Starts as true, so the false expected below must have been written by the failing call.
  bool is_locked = true;
  EXPECT_EQ(answer(zn_blob_try_lock(second, nullptr, ZN_BLOB_LOCK_READ, &is_locked)).code,
            ZN_ERROR_BLOB_NOT_FOUND);
  EXPECT_FALSE(is_locked);
}

TEST_F(BlobObject, UnsavedChangesKeepTheLockAndLocksComeInOrder) {
  zn_blob* fresh_one = fresh(false);
  EXPECT_EQ(hx::assertion_message([&] { (void)zn_blob_lock(fresh_one, nullptr, 1); }),
            "Locking a BLOB that is not written to disk yet.");
  ASSERT_EQ(add(fresh_one, 0, 10), 0u);
  ASSERT_EQ(finish(fresh_one, 4), 0u);

  // This handle comes with its Read lock already taken, so a further zn_blob_lock is misuse even
  // for a stronger type; the way from Read to Write is zn_blob_change_lock.
  zn_blob* b = existing(4, ZN_BLOB_LOCK_READ);
  EXPECT_EQ(hx::assertion_message([&] { (void)zn_blob_lock(b, nullptr, ZN_BLOB_LOCK_WRITE); }),
            "BLOB is already locked for Read.");
  // The caller names the type it believes it holds, and that is compared with the real one first.
  // Here it says Write while the handle holds Read, so the wanted type in the last argument does
  // not come into play.
  EXPECT_EQ(
      hx::assertion_message([&] { (void)zn_blob_change_lock(b, nullptr, ZN_BLOB_LOCK_WRITE, 3); }),
      "Lock type mismatch, expected \"Write\", got \"Read\".");
  ASSERT_EQ(code_of(zn_blob_change_lock(b, nullptr, ZN_BLOB_LOCK_READ, ZN_BLOB_LOCK_WRITE)), 0u);
  EXPECT_EQ(zn_blob_get_lock_type(b), ZN_BLOB_LOCK_WRITE);

  // The change exists only in this handle until it is saved. The refused unlock leaves the Write
  // lock in place, so the save that follows still runs under it.
  zn_blob_set_flag(b, nullptr, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_unlock(b); }),
            "Unlocking a BLOB with modification not being saved.");
  ASSERT_EQ(code_of(zn_blob_save(b, nullptr)), 0u);
  zn_blob_unlock(b);
  EXPECT_EQ(zn_blob_get_lock_type(b), ZN_BLOB_LOCK_UNLOCKED);

  // The other handle sees the flag at its next lock.
  ASSERT_EQ(code_of(zn_blob_lock(fresh_one, nullptr, ZN_BLOB_LOCK_READ)), 0u);
  EXPECT_TRUE(zn_blob_test_flag(fresh_one, ZN_BLOB_FLAG_POSSIBLY_CORRUPT));
  zn_blob_unlock(fresh_one);
}

TEST_F(BlobObject, AHoleStopsTheSaveOfAFinishedBlobOnly) {
  // Non-linear, because the last add fills a gap below an offset that is already stored.
  zn_blob* b = fresh(true);
  ASSERT_EQ(add(b, 0, 100), 0u);
  ASSERT_EQ(add(b, 200, 100), 0u);
  // Partial: the store may still fill the hole.
  EXPECT_EQ(code_of(zn_blob_save(b, nullptr)), 0u);
  zn_blob_set_flag(b, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
  // The BLOB covers [0, 100) and [200, 300). With "Partial" gone nobody is expected to fill [100,
  // 200), so the save asserts; after the add below, the same save goes through.
  EXPECT_EQ(hx::assertion_message([&] { (void)zn_blob_save(b, nullptr); }), "BLOB has holes.");
  ASSERT_EQ(add(b, 100, 100), 0u);
  EXPECT_EQ(code_of(zn_blob_save(b, nullptr)), 0u);
}

TEST_F(BlobObject, AWorkingCopyNeverWrittenIsAttachedWithANote) {
  hx_quarantine* q = nullptr;
  ASSERT_EQ(code_of(hx_quarantine_create(nullptr, 0, p("q").c_str(), 1 << 30,
                                         HX_QUARANTINE_EVENTS_UNLIMITED, &q)),
            0u);
  hx_quarantine_event* e = nullptr;
  ASSERT_EQ(code_of(hx_quarantine_event_create(q, nullptr, 0, "blob", &e)), 0u);
  // This first attachment happens before anything was saved: there is no stored BLOB to copy, and
  // the call must still succeed. The second one below has a stored BLOB under tag 9.
  zn_blob* b = fresh(false);
  EXPECT_EQ(code_of(zn_blob_attach_working_copy(e, b, nullptr)), 0u);
  ASSERT_EQ(add(b, 0, 10), 0u);
  ASSERT_EQ(finish(b, 9), 0u);
  EXPECT_EQ(code_of(zn_blob_attach_working_copy(e, b, nullptr)), 0u);
  u64 used = 0;
  // The event is closed before the quarantine it was created in, and reports the space it took.
  hx_quarantine_event_destroy(e, nullptr, &used);
  EXPECT_GT(used, 0u);
  hx_quarantine_destroy(q);
}

// The second handle's tag lock waits without its BLOB mutex: its
// accessors answer meanwhile. The wait is seen in the record's counts.
TEST_F(BlobObject, ALockWaitsWithoutHoldingTheBlobMutex) {
  zn_blob* b = fresh(false);
  ASSERT_EQ(add(b, 0, 10), 0u);
  ASSERT_EQ(finish(b, 14), 0u);
  // With this handle gone, the holder and the waiter are the only ones that can appear in the
  // record's lock count.
  drop(b);
  zn_blob* holder = existing(14, ZN_BLOB_LOCK_WRITE);
  zn_blob* waiter = existing(14);
  const Bytes tag = tag_of(14);
  zn_blob_record* record = zn_blob_space_find(space_, tag.data());
  // A tag lock is released by the thread that took it: the waiter's whole
  // turn runs on its thread.
  u64 locked = ~0ull;
  u32 type_seen = 0, count_seen = 0;
  std::thread other([&] {
    locked = zn_blob_lock(waiter, nullptr, ZN_BLOB_LOCK_WRITE);
    type_seen = zn_blob_get_lock_type(waiter);
    count_seen = zn_blob_get_blob_reference_count(waiter);
    if (locked == 0) zn_blob_unlock(waiter);
  });
  // The lock count includes those who wait: 1 is the holder alone, 2 means that the other thread
  // has arrived at the tag lock. Only then do the calls below really run during the wait; a sleep
  // could not promise that.
  for (zn_blob_record_counts c{};;) {
    zn_blob_space_get_record_counts(space_, record, &c);
    if (c.lock_count == 2) break;
    std::this_thread::yield();
  }
  // If the waiter kept its BLOB mutex while waiting, this call would block, the holder would not
  // reach its unlock, and the test would hang instead of failing.
  EXPECT_EQ(zn_blob_get_length(waiter), 10u);
  EXPECT_EQ(zn_blob_get_lock_type(waiter), ZN_BLOB_LOCK_UNLOCKED);
  // Changed and saved while the other thread waits, so a count of 2 in the waiter proves that it
  // loads the header after it gets the lock and not before.
  zn_blob_set_reference_counts(holder, nullptr, 2, 2);
  ASSERT_EQ(code_of(zn_blob_save(holder, nullptr)), 0u);
  zn_blob_unlock(holder);
  // The join comes before the results are read; the other thread writes them without any lock.
  other.join();
  EXPECT_EQ(code_of(locked), 0u);
  EXPECT_EQ(type_seen, ZN_BLOB_LOCK_WRITE);
  EXPECT_EQ(count_seen, 2u);  // reloaded after the holder's save
}

// A BLOB's life leaves the pool's counters as they were: the data BLOB
// counted and uncounted, the fragmentation sample added and taken back.
TEST_F(BlobObject, CreateAndDeleteLeaveTheStatisticsAsTheyWere) {
  zn_settings_set_integer(settings_, ZN_SETTING_BLOBStoresFullHash, 1);
  zn_statistics* before = zn_statistics_copy(statistics_);
  zn_blob* b = fresh(false, 0);
  ASSERT_EQ(zn_blob_get_hash_width(b), zn_settings_get_hash_width(settings_));
  // The hint of 0 and the setting above give full hashes, so the hash must have the pool's width
  // and not the 8 bytes that add() passes.
  std::vector<u8> hash(zn_blob_get_hash_width(b), 0x5A);
  ASSERT_EQ(code_of(zn_blob_add_blocklet(b, 0, 3, 0, hash.data(), hash.size(), 70, 70, 0, nullptr)),
            0u);
  ASSERT_EQ(finish(b, 15), 0u);
  EXPECT_EQ(zn_statistics_get(statistics_, ZN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES),
            zn_statistics_get(before, ZN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES) + 1);
  zn_blob_set_cluster_statistics(b, nullptr, 1, 3, 3);
  u64 changed = 0;
  for (u32 id = 0; id < ZN_STATISTICS_COUNT; id++) {
    // The comparison yields 0 or 1, so this counts the statistics that differ, not by how much.
    changed += zn_statistics_get(statistics_, id) != zn_statistics_get(before, id);
  }
  EXPECT_GE(changed, 3u);  // the two BLOB counters and the sample
  ASSERT_EQ(code_of(zn_blob_update_header(b, false, false, nullptr)), 0u);
  // A second handle reads the count back from the store, which shows that the header update wrote
  // it and did not just keep it in memory.
  EXPECT_EQ(zn_blob_get_unique_cluster_count(existing(15)), 1u);

  zn_states* states = zn_states_create();
  zn_blob_assign_sequence_number(b, states);
  // New states hand out 1 first; the number goes to this BLOB.
  EXPECT_EQ(zn_blob_get_sequence_number(b), 1u);
  zn_states_destroy(states);
  ASSERT_EQ(code_of(zn_blob_delete(b, nullptr)), 0u);
  // Every counter is compared, not only those known to change, so a sample that the delete takes
  // back incompletely is found wherever it was added.
  for (u32 id = 0; id < ZN_STATISTICS_COUNT; id++) {
    EXPECT_EQ(zn_statistics_get(statistics_, id), zn_statistics_get(before, id)) << id;
  }
  zn_statistics_destroy(before);
}

// ------------------------------------------------------------ the buffer

// Partial hashes and the default buffer: 32768 elements of 8 + 24 bytes.
TEST_F(BlobObject, The32769thBlockletWritesTheFirst32768WithTheHeader) {
  zn_blob* b = fresh(false);
  for (u64 i = 0; i < 32768; i++) ASSERT_EQ(add(b, 10 * i, 10), 0u);
  // The buffer is exactly full here, 32768 elements of 32 bytes or 1 MiB, and a full buffer alone
  // causes no write. Only the next blocklet, which has no room, pushes it out.
  EXPECT_FALSE(zn_blob_is_written(b));
  ASSERT_EQ(add(b, 327680, 10), 0u);
  EXPECT_TRUE(zn_blob_is_written(b));
  EXPECT_EQ(instances_of(0), 1u);

  // A blocklet of the buffer comes from it, nothing written.
  zn_blob_blocklet* one = zn_blob_create_blocklet(b);
  // Number 32768 is the one blocklet left in the buffer. Were it written for this read, a third
  // segment would show up below.
  ASSERT_EQ(code_of(zn_blob_get_blocklet(b, 32768, nullptr, one)), 0u);
  EXPECT_EQ(zn_blob_blocklet_get_offset(one), 327680u);
  // The layout rules: each record is a u32 count, count elements of
  // 8 + 17 bytes, a 16-byte digest; the tagged header 104 + 16 + 16.
  const u64 record_32768 = 4 + 32768 * 25 + 16;
  std::vector<Bytes> seen = segments_of(0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].size(), 136u);
  EXPECT_EQ(seen[1].size(), record_32768);

  // Saving writes the one blocklet still buffered as a record of its own, 4 + 25 + 16 = 45 bytes
  // long, and moves the whole strand to tag 1. The full record before it keeps its size.
  ASSERT_EQ(finish(b, 1), 0u);
  seen = segments_of(1);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].size(), 136u);
  EXPECT_EQ(seen[1].size(), record_32768);
  EXPECT_EQ(seen[2].size(), 4u + 25 + 16);
  // The record's count is 1, stored lowest byte first.
  EXPECT_EQ(Bytes(seen[2].begin(), seen[2].begin() + 4), (Bytes{1, 0, 0, 0}));

  // A blocklet outside the window is read from its record.
  ASSERT_EQ(code_of(zn_blob_get_blocklet(b, 5, nullptr, one)), 0u);
  EXPECT_EQ(zn_blob_blocklet_get_offset(one), 50u);
  zn_blob_blocklet_destroy(one);
}

TEST_F(BlobObject, ReadingOutsideTheNewBlockletsWritesThemFirst) {
  zn_blob* b = fresh(false);
  ASSERT_EQ(add(b, 0, 10), 0u);
  ASSERT_EQ(finish(b, 2), 0u);
  // The BLOB is stored with a header and one record. These two blocklets are only in the buffer,
  // so the strand still has two segments.
  ASSERT_EQ(add(b, 10, 10), 0u);
  ASSERT_EQ(add(b, 20, 10), 0u);
  EXPECT_EQ(segments_of(2).size(), 2u);
  zn_blob_blocklet* one = zn_blob_create_blocklet(b);
  // Number 2 is among the new blocklets and is served from the buffer without a write.
  ASSERT_EQ(code_of(zn_blob_get_blocklet(b, 2, nullptr, one)), 0u);
  EXPECT_EQ(segments_of(2).size(), 2u);
  // Number 0 is not in the buffer, and the buffer is needed to read it. The two new blocklets
  // would be lost if they were not written first, so this read adds the third segment.
  ASSERT_EQ(code_of(zn_blob_get_blocklet(b, 0, nullptr, one)), 0u);
  EXPECT_EQ(segments_of(2).size(), 3u);
  EXPECT_EQ(zn_blob_blocklet_get_offset(one), 0u);
  zn_blob_blocklet_destroy(one);
  // The read has stored the blocklets, but the BLOB still has to be saved for a new handle to see
  // a length of 30.
  EXPECT_EQ(code_of(zn_blob_save(b, nullptr)), 0u);
  EXPECT_EQ(zn_blob_get_length(existing(2)), 30u);
}

// 1000 elements a record: the read count of the store's records is the
// registry's count of record reads.
TEST_F(BlobObject, A100000BlockletBlobReadInOrderReadsEachRecordOnce) {
  // An element takes 32 bytes in the buffer, so this holds 1000 of them and 100000 blocklets make
  // 100 records; with the header that is the 101 segments expected below.
  zn_settings_set_integer(settings_, ZN_SETTING_BlockletBufferSize, 32 * 1000);
  zn_blob* b = fresh(false);
  for (u64 i = 0; i < 100000; i++) ASSERT_EQ(add(b, 3 * i, 3), 0u);
  ASSERT_EQ(finish(b, 5), 0u);
  EXPECT_EQ(segments_of(5).size(), 101u);

  // The registry is shared by the process, so it is finalised here only if this test was the one
  // to start it.
  const bool own_registry = !hx_metrics_is_initialised();
  if (own_registry) hx_metrics_initialise();
  hx::metrics::Metric before, after;
  // The counter may have run before this test. Only the difference between the two readings
  // belongs to the reader.
  hx_metrics_get("blob tree read blocklets", &before);
  zn_blob* reader = existing(5);
  zn_blob_blocklet* one = zn_blob_create_blocklet(reader);
  u64 mismatches = 0;
  for (u64 p = 0; p < 100000; p++) {
    u64 position = 0, within = 0;
    // Blocklet p covers [3p, 3p + 3), so 3p + 1 is one byte inside it and must give position p and
    // 1 within.
    ASSERT_EQ(code_of(zn_blob_find_offset(reader, 3 * p + 1, nullptr, &position, &within)), 0u);
    ASSERT_EQ(code_of(zn_blob_get_blocklet(reader, p, nullptr, one)), 0u);
    // Counted and checked once after the loop, so a systematic error gives one failure and not
    // 100000.
    if (position != p || within != 1 || zn_blob_blocklet_get_offset(one) != 3 * p) mismatches++;
  }
  hx_metrics_get("blob tree read blocklets", &after);
  zn_blob_blocklet_destroy(one);
  if (own_registry) hx_metrics_finalise();
  EXPECT_EQ(mismatches, 0u);
  // Two calls for each blocklet, 200000 together, cost 100 record reads: the search for the offset
  // and the fetch share the same window, and neither throws out what the other loaded.
  EXPECT_EQ(after.count - before.count, 100u);
}

// Appends fill the buffer in chunks and write full ones; a source without
// stored lengths lends the destination's header its derived ones.
TEST_F(BlobObject, AppendsCopyAnotherBlobWindowByWindow) {
  zn_blob* source = fresh(false);
  u64 at = 0;
  // Lengths run from 1 to 13 and repeat, so an offset or length taken from a neighbouring blocklet
  // does not match by chance.
  for (u64 i = 0; i < 100; i++) {
    ASSERT_EQ(add(source, at, static_cast<u32>(1 + i % 13)), 0u);
    at += 1 + i % 13;
  }
  ASSERT_EQ(finish(source, 16), 0u);
  zn_blob* from = existing(16);

  // The smaller buffer is set before the copy is created and after the source was written, so the
  // copy's windows do not line up with the source's single record.
  zn_settings_set_integer(settings_, ZN_SETTING_BlockletBufferSize, 32 * 32);
  zn_blob* copy = fresh(false);
  // 70 blocklets fill two buffers of 32 and leave 6 in the third.
  ASSERT_EQ(code_of(zn_blob_append_blocklets_from(copy, from, 0, 70, nullptr)), 0u);
  zn_blob_blocklet_list* rest = zn_blob_create_blocklet_list(from);
  ASSERT_EQ(code_of(zn_blob_get_blocklets(from, 70, 30, nullptr, rest)), 0u);
  // A list without lengths accounts none: only the copy's blocklet count
  // and offsets are compared after it.
  ASSERT_EQ(code_of(zn_blob_append_blocklet_list(copy, rest, nullptr)), 0u);
  zn_blob_blocklet_list_destroy(rest);
  EXPECT_EQ(zn_blob_get_blocklet_count(copy), 100u);
  ASSERT_EQ(finish(copy, 17), 0u);
  // 32 elements a record: 32, 32, 32, 4.
  const std::vector<Bytes> seen = segments_of(17);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].size(), 4u + 4 * 25 + 16);
  EXPECT_EQ(offsets_by_position(existing(17)), offsets_by_position(from));

  zn_blob* partial = fresh(false);
  ASSERT_EQ(code_of(zn_blob_append_blocklets_from(partial, from, 0, 70, nullptr)), 0u);
  u64 end = 0;
  for (u64 i = 0; i < 70; i++) end += 1 + i % 13;
  // Seventy blocklets are five rounds of 1 to 13, 5 * 91 = 455, and then 1 to 5, another 15: 470
  // bytes. The last length cannot be taken from the source's end, because blocklet 70 follows it.
  EXPECT_EQ(zn_blob_get_length(partial), end);
  EXPECT_FALSE(zn_blob_test_flag(partial, ZN_BLOB_FLAG_NON_LINEAR));
}

// ------------------------------------------------------------ offsets

TEST_F(BlobObject, ALinearBlobTakesLengthsFromItsOffsets) {
  zn_blob* b = fresh(false);
  ASSERT_EQ(add(b, 0, 100), 0u);
  ASSERT_EQ(add(b, 100, 150), 0u);
  ASSERT_EQ(add(b, 250, 50), 0u);
  ASSERT_EQ(finish(b, 6), 0u);
  zn_blob* r = existing(6);
  for (u64 p = 0; p < 3; p++) {
    u64 length = 0;
    ASSERT_EQ(code_of(zn_blob_get_unfiltered_length(r, p, nullptr, &length)), 0u);
    // The first two lengths are the distances to the next offset, 100 - 0 and 250 - 100. The last
    // blocklet has no successor and takes the BLOB's length instead: 300 - 250.
    EXPECT_EQ(length, (std::vector<u64>{100, 150, 50})[p]);
  }
  struct Case {
    u64 offset, position, within;
  };
  // Forward, then backward (the cursor starts over), then the end.
  for (const Case& c : std::vector<Case>{{0, 0, 0},
                                         {99, 0, 99},
                                         {150, 1, 50},
                                         {299, 2, 49},
                                         {100, 1, 0},
                                         {300, 3, 0},
                                         {250, 2, 0}}) {
    SCOPED_TRACE(c.offset);
    u64 position = 9, within = 9;
    ASSERT_EQ(code_of(zn_blob_find_offset(r, c.offset, nullptr, &position, &within)), 0u);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(within, c.within);
  }
  u64 position = 0, within = 0;
  // One past the length is the first offset that is refused, and it is refused by an assertion,
  // not by an error stack.
  EXPECT_EQ(hx::assertion_message(
                [&] { (void)zn_blob_find_offset(r, 301, nullptr, &position, &within); }),
            "Offset not in BLOB.");
}

// Random orders of adding: positions are the blocklets sorted by offset,
// in the BLOB being stored and in a handle that rebuilds its map from
// disk. Windows of 64 elements make copies cross records and map ranges.
TEST_F(BlobObject, PositionsAreTheBlockletsSortedByOffsetWhateverTheAddOrder) {
  zn_settings_set_integer(settings_, ZN_SETTING_BlockletBufferSize, 32 * 64);
  // A fixed seed, so that a failing round can be run again on the same build.
  std::mt19937_64 random(52);
  for (u64 round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    const u64 count = 50 + random() % 400;
    // One entry more than there are blocklets: offsets[i + 1] is the end of blocklet i, and the
    // last entry is the end of the BLOB. The steps are 1 to 5000, so the offsets rise strictly and
    // no length is 0.
    std::vector<u64> offsets(count + 1, 0);
    for (u64 i = 0; i < count; i++) offsets[i + 1] = offsets[i] + 1 + random() % 5000;
    // Runs of a random length in random order: some blocklets continue
    // their neighbour's number and offset, as a store's are.
    std::vector<std::pair<u64, u64>> runs;
    for (u64 i = 0; i < count;) {
      // A run has 1 to 8 blocklets, and the last one is cut so that it ends at count.
      const u64 n = std::min<u64>(count - i, 1 + random() % 8);
      runs.push_back({i, n});
      i += n;
    }
    std::shuffle(runs.begin(), runs.end(), random);
    zn_blob* b = fresh(true);
    for (const auto& [first, n] : runs) {
      // Here i is the place in offset order, while the BLOB numbers its blocklets in the order of
      // these calls.
      for (u64 i = first; i < first + n; i++) {
        ASSERT_EQ(add(b, offsets[i], static_cast<u32>(offsets[i + 1] - offsets[i])), 0u);
      }
    }
    // The end of the BLOB is left out; it belongs to no blocklet.
    const std::vector<u64> sorted(offsets.begin(), offsets.end() - 1);
    EXPECT_EQ(offsets_by_position(b), sorted);
    ASSERT_EQ(finish(b, 100 + round), 0u);
    zn_blob* r = existing(100 + round);
    EXPECT_EQ(offsets_by_position(r), sorted);
    // Every position translates to the number it was added as.
    std::vector<u64> numbers;
    for (const auto& [first, n] : runs) {
      // Repeats the order of the adds: numbers[k] is the place in offset order of the blocklet
      // added as number k.
      for (u64 i = first; i < first + n; i++) numbers.push_back(i);
    }
    for (u64 p = 0; p < count; p += 7) {
      u64 number = 0;
      ASSERT_EQ(code_of(zn_blob_get_blocklet_number(r, p, nullptr, &number)), 0u);
      // The offsets are all different, so equality here means that numbers[number] is p itself,
      // not just a blocklet that looks the same.
      EXPECT_EQ(sorted[p], offsets[numbers[number]]);
    }
  }
}

TEST_F(BlobObject, BlockletsAddedBackwardsTranslatePositionZeroToNumberOne) {
  zn_blob* b = fresh(true);
  ASSERT_EQ(add(b, 100, 100), 0u);
  ASSERT_EQ(add(b, 0, 100), 0u);
  u64 number = 9;
  ASSERT_EQ(code_of(zn_blob_get_blocklet_number(b, 0, nullptr, &number)), 0u);
  // The blocklet at offset 0 was added second and has number 1; the position follows the offset,
  // the number follows the add.
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(offsets_by_position(b), (std::vector<u64>{0, 100}));
}

TEST_F(BlobObject, HolesAreTheGapsBeforeRanges) {
  zn_blob* b = fresh(true);
  ASSERT_EQ(add(b, 0, 100), 0u);
  ASSERT_EQ(add(b, 200, 100), 0u);
  struct Case {
    u64 offset;
    bool found;
    u64 start, length;
  };
  // The hole is [100, 200). From 0 it is reported whole; from 150, already inside it, the answer
  // starts at the offset asked for and has the 50 bytes that remain. Space behind the last
  // blocklet is no hole, so 500 finds none.
  for (const Case& c : std::vector<Case>{
           {0, true, 100, 100}, {150, true, 150, 50}, {200, false, 0, 0}, {500, false, 0, 0}}) {
    SCOPED_TRACE(c.offset);
    u64 start = 0, length = 0;
    EXPECT_EQ(zn_blob_find_hole(b, c.offset, &start, &length), c.found);
    if (c.found) {
      EXPECT_EQ(start, c.start);
      EXPECT_EQ(length, c.length);
    }
  }
  EXPECT_TRUE(zn_blob_covers_offset(b, 50));
  EXPECT_FALSE(zn_blob_covers_offset(b, 150));
  // The range [100, 200) fits the hole exactly, since ends are exclusive. [50, 150) runs into the
  // first blocklet, and [150, 201) meets the second by a single byte.
  EXPECT_TRUE(zn_blob_can_store_range(b, 100, 100));
  EXPECT_FALSE(zn_blob_can_store_range(b, 50, 100));
  EXPECT_FALSE(zn_blob_can_store_range(b, 150, 51));
  u64 start = 0, length = 0;
  // A BLOB without blocklets has no hole: a hole needs a blocklet after it.
  EXPECT_FALSE(zn_blob_find_hole(fresh(true), 0, &start, &length));
}

// Two meta-data blocklets and the data blocklet at 4096 start one run of
// the map; the k-th answers come in turn.
TEST_F(BlobObject, TheKthBlockletAtAnOffsetComesInTurn) {
  zn_blob* b = fresh(true);
  ASSERT_EQ(add(b, 0, 4096), 0u);
  ASSERT_EQ(add(b, 4096, 0, ZN_BLOB_BLOCKLET_FLAG_METADATA), 0u);
  ASSERT_EQ(add(b, 4096, 0, ZN_BLOB_BLOCKLET_FLAG_METADATA), 0u);
  ASSERT_EQ(add(b, 4096, 4096), 0u);
  ASSERT_EQ(finish(b, 8), 0u);
  struct Case {
    u64 offset, k;
    u64 number;  // the blocklet's number, by its cluster (1 + number % 7)
    bool more;
  };
  for (zn_blob* r : {b, existing(8)}) {
    zn_blob_blocklet* one = zn_blob_create_blocklet(r);
    // Nothing has been asked of this handle yet, so starting with k = 3 is out of order. The k-th
    // answer builds on the one before it.
    EXPECT_EQ(hx::assertion_message([&] {
                bool more = false;
                (void)zn_blob_find_blocklet_at_offset(r, 4096, 3, nullptr, &more, one);
              }),
              "Out of order blocklet at offset request not supported [1].");
    // The order of the rows matters. k goes 1, 2, 3 at offset 4096 and may then start again at 1,
    // and "more" turns false at number 3, the data blocklet. Offsets 5000 and 8191 lie inside that
    // blocklet, where no meta-data comes first.
    for (const Case& c : std::vector<Case>{{4096, 1, 1, true},
                                           {4096, 2, 2, true},
                                           {4096, 3, 3, false},
                                           {4096, 1, 1, true},
                                           {5000, 1, 3, false},
                                           {100, 1, 0, false},
                                           {8191, 1, 3, false}}) {
      SCOPED_TRACE(testing::Message() << c.offset << " k " << c.k);
      bool more = !c.more;
      ASSERT_EQ(code_of(zn_blob_find_blocklet_at_offset(r, c.offset, c.k, nullptr, &more, one)),
                0u);
      EXPECT_EQ(zn_blob_blocklet_get_cluster_number(one), 1 + c.number);
      EXPECT_EQ(more, c.more);
    }
    // The last row asked for k = 1 at this offset, so 3 skips the second answer. The other number
    // in brackets marks this as a jump within one offset.
    EXPECT_EQ(hx::assertion_message([&] {
                bool more = false;
                (void)zn_blob_find_blocklet_at_offset(r, 8191, 3, nullptr, &more, one);
              }),
              "Out of order blocklet at offset request not supported [2].");
    zn_blob_blocklet_destroy(one);
  }
}

// Meta-data blocklets at the BLOB's end start where the last run's bytes
// end; the last of them has nothing after it.
TEST_F(BlobObject, MetaDataAtTheEndIsFoundAtTheLength) {
  zn_blob* b = fresh(true);
  ASSERT_EQ(add(b, 0, 100), 0u);
  ASSERT_EQ(add(b, 100, 0, ZN_BLOB_BLOCKLET_FLAG_METADATA), 0u);
  ASSERT_EQ(add(b, 100, 0, ZN_BLOB_BLOCKLET_FLAG_METADATA), 0u);
  ASSERT_EQ(finish(b, 18), 0u);
  zn_blob* r = existing(18);
  zn_blob_blocklet* one = zn_blob_create_blocklet(r);
  bool more = false;
  // Offset 100 is also the BLOB's length, so no byte of data is there. The two blocklets without
  // length are numbers 1 and 2, which add() gave clusters 2 and 3.
  ASSERT_EQ(code_of(zn_blob_find_blocklet_at_offset(r, 100, 1, nullptr, &more, one)), 0u);
  EXPECT_EQ(zn_blob_blocklet_get_cluster_number(one), 2u);
  EXPECT_TRUE(more);
  ASSERT_EQ(code_of(zn_blob_find_blocklet_at_offset(r, 100, 2, nullptr, &more, one)), 0u);
  EXPECT_EQ(zn_blob_blocklet_get_cluster_number(one), 3u);
  EXPECT_FALSE(more);
  zn_blob_blocklet_destroy(one);
}

TEST_F(BlobObject, AMetaDataRunIsFoundAtOrBelowAPosition) {
  zn_blob* b = fresh(false);
  // Numbers 0 to 5 are data, 6 to 8 meta-data and 9 to 11 data again, so the run has blocklets on
  // both sides.
  for (u64 i = 0; i < 6; i++) ASSERT_EQ(add(b, 100 * i, 100), 0u);
  for (u64 i = 0; i < 3; i++) ASSERT_EQ(add(b, 600, 0, ZN_BLOB_BLOCKLET_FLAG_METADATA), 0u);
  for (u64 i = 0; i < 3; i++) ASSERT_EQ(add(b, 600 + 100 * i, 100), 0u);
  ASSERT_EQ(finish(b, 11), 0u);
  zn_blob* r = existing(11);
  struct Case {
    u64 position, first, count;
  };
  const std::vector<Case> unfiltered = {{10, 0, 0}};
  // From position 10 the search passes number 9 and finds the run 6 to 8. Starting inside the run,
  // only what lies at or below the position counts: 7 gives numbers 6 and 7. Below 6 there is no
  // run, so both results are 0, and 12, one past the last blocklet, is accepted.
  const std::vector<Case> filtered = {{10, 6, 3}, {9, 6, 3}, {8, 6, 3}, {7, 6, 2},
                                      {6, 6, 1},  {5, 0, 0}, {0, 0, 0}, {12, 6, 3}};
  // The unfiltered turn must come first, as the flag stays set once the second turn has stored it.
  // Without "Filtered" the same blocklets are not looked for at all.
  for (bool with_flag : {false, true}) {
    if (with_flag) {
      ASSERT_EQ(code_of(zn_blob_lock(r, nullptr, ZN_BLOB_LOCK_WRITE)), 0u);
      zn_blob_set_flag(r, nullptr, ZN_BLOB_FLAG_FILTERED, true);
      ASSERT_EQ(code_of(zn_blob_save(r, nullptr)), 0u);
      zn_blob_unlock(r);
    }
    for (const Case& c : with_flag ? filtered : unfiltered) {
      SCOPED_TRACE(testing::Message() << "position " << c.position << " filtered " << with_flag);
      u64 first = 9, count = 9;
      ASSERT_EQ(code_of(zn_blob_find_meta_data_blocklets(r, c.position, nullptr, &first, &count)),
                0u);
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(count, c.count);
    }
  }
}

TEST_F(BlobObject, CompareFindsTheFirstBlockletThatDiffers) {
  auto build = [&](u64 n, u64 different_at) {
    zn_blob* b = fresh(false);
    for (u64 i = 0; i < 40; i++) {
      // Blocklet 33 of the differing BLOB gets the hash of 1033 instead of 33. A different_at of
      // 99 lies beyond the 40 blocklets and changes none.
      const Bytes h = hash_of(i == different_at ? 1000 + i : i);
      EXPECT_EQ(code_of(zn_blob_add_blocklet(b, 10 * i, 1, 0, h.data(), 8, 10, 10, 0, nullptr)),
                0u);
    }
    EXPECT_EQ(finish(b, n), 0u);
    zn_blob_set_cluster_statistics(b, nullptr, 1, 1, 1);
    return b;
  };
  zn_blob* a = build(20, 99);
  struct Case {
    const char* what;
    zn_blob* other;
    bool same;
  };
  zn_blob* twin = build(20, 99);
  zn_blob* differs = build(20, 33);
  // Its blocklets equal those of a, so only the tag can make the answer false.
  zn_blob* other_tag = build(21, 99);
  for (const Case& c : std::vector<Case>{{"the same list", twin, true},
                                         {"blocklet 33 differs", differs, false},
                                         {"another tag", other_tag, false}}) {
    SCOPED_TRACE(c.what);
    bool same = !c.same;
    ASSERT_EQ(code_of(zn_blob_compare(a, c.other, nullptr, &same)), 0u);
    EXPECT_EQ(same, c.same);
  }
  u32 lowest = 0, highest = 0;
  hash_table_t* clusters = hash_table_create(HASH_TABLE_LINEAR, 16, sizeof(u32), 0);
  ASSERT_EQ(code_of(zn_blob_scan_clusters(a, nullptr, &lowest, &highest, clusters)), 0u);
  EXPECT_EQ(lowest, 1u);
  EXPECT_EQ(highest, 1u);
  // The 40 blocklets all name cluster 1, so the table ends up with one entry and the lowest and
  // highest cluster are the same.
  EXPECT_EQ(hash_table_get_count(clusters), 1u);
  hash_table_destroy(clusters);
}

// ------------------------------------------------------------ stored lists that contradict
// themselves

// Each list passed its digest; the reading operation answers 6 with the
// line naming the contradiction, and the BLOB stays usable.
TEST_F(BlobObject, StoredListsThatContradictThemselvesAnswer6) {
  // Picks the call that has to notice the contradiction; "at" is a position for LENGTH and
  // BLOCKLET and an offset for the other two.
  enum Read { LENGTH, FIND_OFFSET, BLOCKLET, KTH };
  struct Case {
    const char* what;
    u32 flags;
    std::vector<std::vector<std::pair<u64, u32>>> records;
    u64 length;  // the header's
    Read read;
    u64 at;
    std::string text;
  };
  // The flags choose how the list is read. With none, lengths come from neighbouring offsets; with
  // "support" they are stored but the list is still taken as in order; with "non-linear" the
  // ranges are mapped by offset.
  const u32 support = ZN_BLOB_FLAG_SUPPORT_NON_LINEAR;
  const u32 non_linear = support | ZN_BLOB_FLAG_NON_LINEAR;
  // The derived lengths fail as 50 - 100 is negative and 0x100000010 is 4 GiB and 16 bytes. The
  // lists of two records end at 200 while their header says 300, so 200 and 300 are legal offsets
  // that no blocklet reaches. The overlapping runs share [100, 150).
  const std::vector<Case> cases = {
      {"offsets that go back",
       0,
       {{{0, 0}, {100, 0}, {50, 0}}},
       300,
       LENGTH,
       1,
       "Bad offset fields."},
      {"a blocklet of more than 4 GiB",
       0,
       {{{0, 0}, {0x100000010ull, 0}}},
       0x200000000ull,
       LENGTH,
       0,
       "Blocklet length too long."},
      {"a gap in a linear list",
       support,
       {{{0, 100}, {200, 100}}},
       300,
       FIND_OFFSET,
       150,
       "Requested offset is in a hole."},
      {"a header longer than the list",
       support,
       {{{0, 100}}, {{100, 100}}},
       300,
       FIND_OFFSET,
       300,
       "Offset not in BLOB [2]."},
      {"the end of a list short of the header",
       support,
       {{{0, 100}}, {{100, 100}}},
       300,
       FIND_OFFSET,
       200,
       "Offset not in BLOB [2]."},
      {"overlapping runs",
       non_linear,
       {{{100, 100}, {0, 150}}},
       200,
       BLOCKLET,
       0,
       "Overlaps are not supported."},
      {"an offset in no run",
       non_linear,
       {{{200, 100}, {0, 100}}},
       300,
       KTH,
       150,
       "Offset not found. Offset 150."},
  };
  for (u64 i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    zn_blob_header* h = zn_blob_header_create(settings_);
    for (u32 bit = 1; bit <= ZN_BLOB_FLAG_REFERENCES_REQUIRED; bit <<= 1) {
      if (c.flags & bit) zn_blob_header_set_flag(h, nullptr, bit, true);
    }
    // The length comes from the case and not from the list, which is how the two can disagree.
    zn_blob_header_set_length(h, c.length);
    plant(200 + i, h, c.records);
    zn_blob_header_destroy(h);
    zn_blob* r = existing(200 + i);
    // plant() can only leave itself when it fails, so the test makes sure here that there is a
    // BLOB to read.
    ASSERT_NE(r, nullptr);
    zn_blob_blocklet* one = zn_blob_create_blocklet(r);
    u64 a = 0, b = 0;
    bool more = false;
    u64 es = 0;
    // Exactly one of the four calls runs, and its error stack is the one handed to answer() below.
    if (c.read == LENGTH) es = zn_blob_get_unfiltered_length(r, c.at, nullptr, &a);
    if (c.read == FIND_OFFSET) es = zn_blob_find_offset(r, c.at, nullptr, &a, &b);
    if (c.read == BLOCKLET) es = zn_blob_get_blocklet(r, c.at, nullptr, one);
    if (c.read == KTH) es = zn_blob_find_blocklet_at_offset(r, c.at, 1, nullptr, &more, one);
    const Answer got = answer(es);
    EXPECT_EQ(got.code, ZN_ERROR_CORRUPTION);
    // Only the beginning is compared, since a line may go on with details after it; the full line
    // is printed when the test fails.
    EXPECT_EQ(got.text.substr(0, c.text.size()), c.text) << got.text;
    EXPECT_TRUE(zn_blob_blocklet_is_empty(one));
    zn_blob_blocklet_destroy(one);
    // A caller asking past the BLOB's length is still misuse.
    EXPECT_EQ(
        hx::assertion_message([&] { (void)zn_blob_find_offset(r, c.length + 1, nullptr, &a, &b); }),
        "Offset not in BLOB.");
  }
}

TEST_F(BlobObject, AHeaderCountingMoreBlockletsThanStoredAnswers6) {
  zn_blob* b = fresh(false);
  ASSERT_EQ(add(b, 0, 10), 0u);
  ASSERT_EQ(finish(b, 12), 0u);
  // One more blocklet in the header than the list holds.
  zn_blob_header* h = zn_blob_copy_header(b);
  zn_blob_header_set_tag(h, tag_of(13).data());
  zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
  // The copied header already counts one blocklet and plant() counts one more for the single
  // element it stores. That makes 2 in the header against 1 in the list.
  plant(13, h, {{{0, 0}}});
  zn_blob_header_destroy(h);
  zn_blob* r = existing(13);
  ASSERT_EQ(zn_blob_get_blocklet_count(r), 2u);
  zn_blob_blocklet* one = zn_blob_create_blocklet(r);
  // Position 1 is inside the header's count, so the call itself is legal and the shortage has to
  // be answered as corruption, not as an assertion.
  const Answer got = answer(zn_blob_get_blocklet(r, 1, nullptr, one));
  EXPECT_EQ(got.code, ZN_ERROR_CORRUPTION);
  EXPECT_EQ(got.text, "Attempt to read past the end of available BLOB blocklets.");
  // The failed read has not spoiled the handle: the blocklet that does exist can still be read.
  ASSERT_EQ(code_of(zn_blob_get_blocklet(r, 0, nullptr, one)), 0u);
  zn_blob_blocklet_destroy(one);
}

}  // namespace zn_blob_test
}  // namespace
