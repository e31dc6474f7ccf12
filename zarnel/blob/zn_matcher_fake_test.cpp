// The fake matcher over the fake cluster store and a real index, as the
// parsed store will call it: which method finds a blocklet, what happens
// to the cycle lock and the cluster in hand, stale entries, collisions and
// a budget that refuses the disk lookup.
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarnel/blob/zn_matcher_testing.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/index/zn_index_rig_testing.h"

namespace {
namespace zn_matcher_fake_test {

using zn_cluster_store_testing::Bytes;
using zn_cluster_store_testing::StoredBlocklet;

// Different fills give blocklets of different content; one fill with another n gives contents that
// differ only in length.
Bytes bytes_of(u8 fill, size_t n) { return Bytes(n, fill); }

// Puts the fake matcher and the fake cluster store behind the global matcher and cluster view
// calls, over one index that the tests seed by hand. Adding a blocklet to the store does not index
// it, so a test chooses what the index knows, down to an entry that names the wrong cluster.
class FakeMatcherTest : public ::testing::Test {
 protected:
  FakeMatcherTest()
      : store_(pool_.settings(), pool_.states(), pool_.statistics()), on_store_(&store_) {}

  void SetUp() override {
    // A fatal assertion needs a function returning void, so the index is opened here and not in
    // the constructor. The matcher is built on that index afterwards.
    ASSERT_EQ(zn_index_rig_testing::error_text(rig_.open()), "");
    matcher_ = std::make_unique<zn_matcher_testing::FakeMatcher>(rig_.index());
    // From here until the fixture goes, matcher calls reach matcher_ through the linker seam.
    on_matcher_ = std::make_unique<zn::scoped_seam_fake<zn::matcher_fake>>(matcher_.get());
  }

  // Parsed blocklet of `data` under `hash` (the stored hash by default).
  zn_parsed_blocklet parsed(const Bytes& data, const Bytes& hash) {
    zn_parsed_blocklet p;
    // The hash is passed in rather than computed from data, which lets the collision test pair a
    // hash with bytes of another length.
    EXPECT_EQ(zn_parsed_blocklet_initialise(&p, data.data(), data.size(), 0, data.size(),
                                            data.size(), 0, 0, 0, hash.data(), hash.size()),
              0u);
    return p;
  }

  // Members are destroyed in reverse order, so each registration ends before its fake does, and
  // the matcher goes before the index it was given.
  zn_cluster_testing::Pool pool_;
  zn_cluster_store_testing::FakeClusterStore store_;
  zn_cluster_store_testing::Registered on_store_;
  zn_index_rig_testing::IndexRig rig_;
  std::unique_ptr<zn_matcher_testing::FakeMatcher> matcher_;
  std::unique_ptr<zn::scoped_seam_fake<zn::matcher_fake>> on_matcher_;
};

TEST_F(FakeMatcherTest, EachMethodFindsWhatItSearches) {
  const u32 held = store_.add_cluster(), indexed = store_.add_cluster(),
            on_disk = store_.add_cluster(), cached = store_.add_cluster(),
            empty = store_.add_cluster();
  const StoredBlocklet in_held = store_.add_blocklet(held, bytes_of(1, 600));
  const StoredBlocklet in_index = store_.add_blocklet(indexed, bytes_of(2, 600));
  const StoredBlocklet in_disk = store_.add_blocklet(on_disk, bytes_of(3, 600));
  const StoredBlocklet in_cache = store_.add_blocklet(cached, bytes_of(4, 600));
  // Only these two are indexed under their true clusters; in_held and in_cache stay unknown to the
  // index and must be found another way.
  rig_.seed(in_index.hash.data(), indexed);
  rig_.seed(in_disk.hash.data(), on_disk);
  matcher_->set_disk_only(in_disk.key);
  matcher_->set_cached({cached});
  const StoredBlocklet stale = store_.add_blocklet(indexed, bytes_of(5, 600));
  rig_.seed(stale.hash.data(), empty);  // an entry pointing at a cluster without it

  struct Row {
    const char* what;
    const StoredBlocklet& b;
    // A bit set: 1 searches the cluster in hand, 2 the index, 4 the cluster cache, and 8 allows
    // the index's disk lookup. So 7 is everything but the disk, and 15 is all four.
    u32 methods;
    bool hold_first;  // the held cluster is in hand when matching
    bool found;
    u32 cluster;     // where, when found
    bool lock_held;  // the cycle lock is left held
  };
  // The lock column follows the index search. A hit in hand ends before it and leaves no lock, as
  // do method 4 alone and method 1 alone; once the index was asked, the lock stays held even on a
  // miss, as with methods 7.
  const Row rows[] = {
      {"the cluster in hand", in_held, 15, true, true, held, false},
      {"the index in memory", in_index, 15, false, true, indexed, true},
      {"the index in memory, from a held cluster", in_index, 15, true, true, indexed, true},
      {"disk-only key without method 8", in_disk, 7, false, false, 0, true},
      {"disk-only key with method 8", in_disk, 15, false, true, on_disk, true},
      {"the cluster cache after the index said absent", in_cache, 15, false, true, cached, true},
      {"the cluster cache alone", in_cache, 4, false, true, cached, false},
      {"held cluster only, another blocklet", in_index, 1, true, false, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    zn_cluster* current = nullptr;
    if (r.hold_first) {
      // Stands for the cluster a caller still holds from an earlier match; the matcher may replace
      // it through current.
      ASSERT_EQ(zn_cluster_view_check_out(nullptr, nullptr, held, 0, &current), 0u);
    }
    zn_parsed_blocklet p = parsed(r.b.data, r.b.hash);
    zn_cycle_lock lock{};
    bool found = false, collision = false, unavailable = false;
    u32 index = 0;
    // The nulls are the pool, view, log, budget and scratch array. A miss also returns 0, so the
    // outcome has to be read from the flags.
    ASSERT_EQ(zn_blocklet_matcher_match_parsed(nullptr, nullptr, nullptr, nullptr, nullptr, &p,
                                               false, r.methods, &lock, &found, &current, &index,
                                               &collision, &unavailable),
              0u);
    EXPECT_EQ(found, r.found);
    EXPECT_FALSE(collision);
    EXPECT_FALSE(unavailable);
    EXPECT_EQ(zn_cycle_lock_is_locked(&lock), r.lock_held);
    if (r.found) {
      ASSERT_NE(current, nullptr);
      EXPECT_EQ(zn_cluster_get_number(current), r.cluster);
      EXPECT_EQ(index, r.b.index);
    }
    // Whatever cluster the matcher left in current is the caller's to check in, or a later row's
    // check-out of it would wait.
    if (current != nullptr) {
      ASSERT_EQ(zn_cluster_view_check_in(nullptr, current, 0), 0u);
    }
    // This call also releases the cycle. Two rows look up in_index, so a lock kept by the first
    // would block the second.
    if (zn_cycle_lock_is_locked(&lock)) zn_index_delete_stale_entries(rig_.index(), nullptr, &lock);
  }

  // The stale entry was followed once, put on the lock and gone at unlock.
  zn_parsed_blocklet p = parsed(stale.data, stale.hash);
  zn_cycle_lock lock{};
  zn_cluster* current = nullptr;
  bool found = true, collision = false, unavailable = false;
  u32 index = 0;
  // Method 2 alone: the blocklet does exist in indexed, but the index names empty, so following
  // the entry must end in a miss.
  ASSERT_EQ(
      zn_blocklet_matcher_match_parsed(nullptr, nullptr, nullptr, nullptr, nullptr, &p, false, 2,
                                       &lock, &found, &current, &index, &collision, &unavailable),
      0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(current, nullptr);  // nothing held after a miss
  EXPECT_TRUE(zn_cycle_lock_has_stale_entry(&lock, stale.hash.data(), empty));
  zn_index_delete_stale_entries(rig_.index(), nullptr, &lock);
  EXPECT_TRUE(rig_.clusters_of(stale.hash.data()).empty());
  // The count covers the whole test, so none of the table's rows followed a stale entry.
  EXPECT_EQ(matcher_->counts().stale, 1u);
}

TEST_F(FakeMatcherTest, SameHashOtherLengthIsACollision) {
  const u32 c = store_.add_cluster();
  const StoredBlocklet b = store_.add_blocklet(c, bytes_of(7, 600));
  rig_.seed(b.hash.data(), c);
  // The stored blocklet has 600 bytes and this one claims the same hash with 500, so the lengths
  // alone give the collision away.
  zn_parsed_blocklet p = parsed(bytes_of(7, 500), b.hash);
  zn_cycle_lock lock{};
  zn_cluster* current = nullptr;
  // Starts true, so the false expected below must have been written by the matcher.
  bool found = true, collision = false, unavailable = false;
  u32 index = 0;
  ASSERT_EQ(
      zn_blocklet_matcher_match_parsed(nullptr, nullptr, nullptr, nullptr, nullptr, &p, false, 15,
                                       &lock, &found, &current, &index, &collision, &unavailable),
      0u);
  EXPECT_FALSE(found);
  EXPECT_TRUE(collision);
  EXPECT_EQ(current, nullptr);
  zn_index_delete_stale_entries(rig_.index(), nullptr, &lock);
}

TEST_F(FakeMatcherTest, ARefusedDiskLookupIsUnavailable) {
  const u32 c = store_.add_cluster();
  const StoredBlocklet b = store_.add_blocklet(c, bytes_of(8, 600));
  rig_.seed(b.hash.data(), c);
  // The entry can be reached only through the disk lookup, which the next line refuses. Method 8
  // is in the mask, so the refusal and not the mask stops the search.
  matcher_->set_disk_only(b.key);
  matcher_->deny_disk_lookups(true);
  zn_parsed_blocklet p = parsed(b.data, b.hash);
  zn_cycle_lock lock{};
  zn_cluster* current = nullptr;
  bool found = true, collision = false, unavailable = false;
  u32 index = 0;
  ASSERT_EQ(
      zn_blocklet_matcher_match_parsed(nullptr, nullptr, nullptr, nullptr, nullptr, &p, false, 15,
                                       &lock, &found, &current, &index, &collision, &unavailable),
      0u);
  // The blocklet is stored and indexed, so a caller must read unavailable before taking this as
  // proof of absence.
  EXPECT_FALSE(found);
  EXPECT_TRUE(unavailable);
  EXPECT_EQ(matcher_->counts().budget_denied, 1u);
  zn_index_delete_stale_entries(rig_.index(), nullptr, &lock);
}

TEST_F(FakeMatcherTest, AHeldClusterIsCheckedInBeforeWaitingForABusyCycle) {
  const u32 held = store_.add_cluster(), other = store_.add_cluster();
  const StoredBlocklet b = store_.add_blocklet(other, bytes_of(9, 600));
  rig_.seed(b.hash.data(), other);
  // Taken before the thread starts, so that the thread's own check-out of held has to wait for
  // this one to end.
  zn_cluster* current = nullptr;
  ASSERT_EQ(zn_cluster_view_check_out(nullptr, nullptr, held, 0, &current), 0u);
  // Another thread holds the hash's cycle until it has had the held
  // cluster, which it can only have once the matcher checked it in.
  std::promise<void> cycle_taken;
  std::thread holder([&] {
    zn_cycle_lock theirs{};
    zn_index_lock_cycle_of_hash(rig_.index(), nullptr, b.hash.data(), &theirs);
    // Signalled once the cycle is locked and before the wait for held, so both sides then hold
    // what the other wants.
    cycle_taken.set_value();
    zn_cluster* mine = nullptr;
    EXPECT_EQ(zn_cluster_view_check_out(nullptr, nullptr, held, 0, &mine), 0u);  // waits
    EXPECT_EQ(zn_cluster_view_check_in(nullptr, mine, 0), 0u);
    zn_index_delete_stale_entries(rig_.index(), nullptr, &theirs);
  });
  // Without this wait the matcher could find the cycle free, and nothing would be counted as
  // waited.
  cycle_taken.get_future().wait();
  zn_parsed_blocklet p = parsed(b.data, b.hash);
  zn_cycle_lock lock{};
  bool found = false, collision = false, unavailable = false;
  u32 index = 0;
  // Returns only if the matcher gives held back before it blocks on the cycle; keeping it would
  // leave both threads waiting for ever.
  ASSERT_EQ(
      zn_blocklet_matcher_match_parsed(nullptr, nullptr, nullptr, nullptr, nullptr, &p, false, 15,
                                       &lock, &found, &current, &index, &collision, &unavailable),
      0u);
  holder.join();
  EXPECT_TRUE(found);
  // current came in as held and now names the cluster of the match; held was already checked in by
  // the matcher, so only this one is left to return.
  EXPECT_EQ(zn_cluster_get_number(current), other);
  EXPECT_EQ(matcher_->counts().waited, 1u);
  ASSERT_EQ(zn_cluster_view_check_in(nullptr, current, 0), 0u);
  zn_index_delete_stale_entries(rig_.index(), nullptr, &lock);
}

}  // namespace zn_matcher_fake_test
}  // namespace
