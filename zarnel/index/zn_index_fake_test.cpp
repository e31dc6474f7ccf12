// The fake index behind the index stand-ins, as the parsed store and the
// deletion will use it: entries through a locked cycle, stale entries
// deleted at unlock or kept by an add after the lookup, one holder per
// cycle, and the misuses the real index refuses.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/index/zn_index_testing.h"

namespace {
namespace zn_index_fake_test {

using zn_index_testing::FakeIndex;
using Registered = zn::scoped_standin_fake<zn::index_standin_fake>;

// A hash whose key (first 8 bytes, little-endian) is `key`.
struct KeyHash {
  // Bytes 8 to 31 stay zero, so two hashes differ exactly when their keys do.
  u8 b[32] = {};
  explicit KeyHash(u64 key) {
    // Each shift brings byte i to the bottom and the cast drops the rest: key 0x0102 gives b[0] =
    // 2 and b[1] = 1.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<u8>(key >> (8 * i));
  }
};

// Whether another thread could take the cycle of `hash` now.
bool cycle_free_elsewhere(const KeyHash& hash) {
  bool taken = false;
  // The attempt needs a thread of its own because the calling test may itself hold the cycle. The
  // join comes before `taken` is read.
  std::thread([&] {
    zn_cycle_lock other{};
    taken = zn_index_try_lock_cycle_of_hash(nullptr, hash.b, &other);
    // A successful attempt is undone at once, on the thread that made it, so the probe leaves the
    // cycle as it found it.
    if (taken) zn_index_delete_stale_entries(nullptr, nullptr, &other);
  }).join();
  return taken;
}

TEST(FakeIndex, EntriesThroughALockedCycle) {
  FakeIndex index(4);
  // Declared after the index and so destroyed before it; the registration never outlives the fake
  // it points to.
  Registered on(&index);
  const KeyHash a(5), b(9);  // both of cycle 1
  struct Step {
    const char* what;
    std::function<u64(zn_cycle_lock*)> run;
    // Expected after the step, on top of all earlier steps. The clusters come in ascending order,
    // not in order of adding: 3, 7, 3 reads back as 3, 3, 7.
    std::vector<u32> clusters_of_a;
  };
  const std::vector<Step> steps = {
      {"add a -> 3",
       [&](zn_cycle_lock* l) { return zn_index_add_entry(nullptr, nullptr, l, 3, a.b); },
       {3}},
      {"add a -> 7",
       [&](zn_cycle_lock* l) { return zn_index_add_entry(nullptr, nullptr, l, 7, a.b); },
       {3, 7}},
      {"add a -> 3 again: kept twice",
       [&](zn_cycle_lock* l) { return zn_index_add_entry(nullptr, nullptr, l, 3, a.b); },
       {3, 3, 7}},
      {"delete a -> 3: one copy",
       [&](zn_cycle_lock* l) { return zn_index_delete_entry(nullptr, nullptr, l, a.b, 3); },
       {3, 7}},
      {"delete a -> 99: absent, nothing",
       [&](zn_cycle_lock* l) { return zn_index_delete_entry(nullptr, nullptr, l, a.b, 99); },
       {3, 7}},
  };
  zn_cycle_lock lock{};
  ASSERT_TRUE(zn_index_lock_cycle_of_hash(nullptr, nullptr, a.b, &lock));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // A failed step ends the test, since the later expectations build on its result.
    ASSERT_EQ(s.run(&lock), 0u);
    EXPECT_EQ(index.clusters_of(a.b), s.clusters_of_a);
  }
  // b shares a's cycle: the same lock serves it.
  ASSERT_EQ(zn_index_add_entry(nullptr, nullptr, &lock, 4, b.b), 0u);
  // This call is also the unlock, so it is needed even though no entry was marked stale.
  zn_index_delete_stale_entries(nullptr, nullptr, &lock);
  EXPECT_FALSE(zn_cycle_lock_is_locked(&lock));
  EXPECT_EQ(index.clusters_of(b.b), std::vector<u32>{4});
  // Clusters 3 and 7 for a, and 4 for b.
  EXPECT_EQ(index.entry_count(), 3u);
  const zn_index_testing::IndexCounts n = index.counts();
  EXPECT_EQ(n.locks, 1u);
  // Three adds for a and one for b. The delete of the absent cluster 99 is not counted below.
  EXPECT_EQ(n.adds, 4u);
  EXPECT_EQ(n.deletes, 1u);
}

TEST(FakeIndex, StaleEntriesGoAtUnlockUnlessAnAddAfterTheLookupKeepsThem) {
  FakeIndex index(2);
  Registered on(&index);
  const KeyHash h(6);
  // Seeding needs no lock and does not count as an add, which the zero adds at the end rely on.
  index.seed(h.b, 10);
  index.seed(h.b, 11);
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(nullptr, nullptr, h.b, &lock);
  // A match found both entries stale; the store then adds the blocklet
  // back to cluster 11, which keeps that entry as it is.
  zn_cycle_lock_add_stale_entry(&lock, h.b, 10);
  zn_cycle_lock_add_stale_entry(&lock, h.b, 11);
  // The entry for 11 already exists, so this only lifts its stale mark: no second 11 appears and
  // the add counter stays at 0.
  ASSERT_EQ(zn_index_add_entry_after_lookup(nullptr, nullptr, &lock, 11, h.b), 0u);
  // Marking alone removes nothing; 10 stays visible until the unlock.
  EXPECT_EQ(index.clusters_of(h.b), (std::vector<u32>{10, 11}));
  zn_index_delete_stale_entries(nullptr, nullptr, &lock);
  EXPECT_EQ(index.clusters_of(h.b), std::vector<u32>{11});
  EXPECT_EQ(index.counts().stale_kept, 1u);
  EXPECT_EQ(index.counts().stale_deleted, 1u);
  EXPECT_EQ(index.counts().adds, 0u);
}

TEST(FakeIndex, OneHolderPerCycle) {
  FakeIndex index(4);
  Registered on(&index);
  // With four cycles, keys 1 and 5 both leave remainder 1 and share a cycle, while 2 falls in
  // another.
  const KeyHash held(1), same_cycle(5), other_cycle(2);
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(nullptr, nullptr, held.b, &lock);
  EXPECT_FALSE(cycle_free_elsewhere(same_cycle));
  EXPECT_TRUE(cycle_free_elsewhere(other_cycle));
  // Only the refused attempt counts as busy, not the one that got its cycle.
  EXPECT_EQ(index.counts().busy, 1u);
  // A waiting lock of the held cycle proceeds once the holder unlocks.
  std::thread waiter([&] {
    zn_cycle_lock mine{};
    EXPECT_TRUE(zn_index_lock_cycle_of_hash(nullptr, nullptr, same_cycle.b, &mine));
    EXPECT_EQ(zn_index_add_entry(nullptr, nullptr, &mine, 8, same_cycle.b), 0u);
    zn_index_delete_stale_entries(nullptr, nullptr, &mine);
  });
  // The holder can still add while the waiter is blocked or has yet to start; the result is the
  // same in either order.
  ASSERT_EQ(zn_index_add_entry(nullptr, nullptr, &lock, 7, held.b), 0u);
  zn_index_delete_stale_entries(nullptr, nullptr, &lock);
  // The entry count is read only after the join, when the waiter's add is certain to be done.
  waiter.join();
  EXPECT_EQ(index.entry_count(), 2u);
  EXPECT_TRUE(cycle_free_elsewhere(same_cycle));
}

TEST(FakeIndex, InjectedAddFailureAddsNothing) {
  FakeIndex index(1);
  Registered on(&index);
  const KeyHash h(3);
  // Arms a single failure, used up by the next add.
  index.fail_adds(ZN_ERROR_STORE_DISK_FULL);
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(nullptr, nullptr, h.b, &lock);
  const u64 es = zn_index_add_entry(nullptr, nullptr, &lock, 2, h.b);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_DISK_FULL);
  // The caller owns the returned error and frees it once the code has been read.
  es_free(es);
  // The failed add left the cycle locked, so the same lock serves the retry.
  EXPECT_EQ(zn_index_add_entry(nullptr, nullptr, &lock, 2, h.b), 0u);  // only the next one
  zn_index_delete_stale_entries(nullptr, nullptr, &lock);
  // One 2, not two: the failed add stored nothing.
  EXPECT_EQ(index.clusters_of(h.b), std::vector<u32>{2});
}

TEST(FakeIndex, MisuseIsRefusedAsTheIndexRefusesIt) {
  FakeIndex index(4);
  Registered on(&index);
  const KeyHash a(1), b(2);
  zn_cycle_lock locked{};
  zn_index_lock_cycle_of_hash(nullptr, nullptr, a.b, &locked);
  // A zeroed lock counts as not locked.
  zn_cycle_lock unlocked{};
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"Cycle lock object must not be locked.",
       [&] { zn_index_lock_cycle_of_hash(nullptr, nullptr, a.b, &locked); }},
      {"Cycle lock object must be locked.",
       [&] { zn_index_add_entry(nullptr, nullptr, &unlocked, 1, a.b); }},
      {"Cycle lock object must be locked.",
       [&] { zn_index_delete_stale_entries(nullptr, nullptr, &unlocked); }},
      {"Lock/cycle mismatch.", [&] { zn_index_add_entry(nullptr, nullptr, &locked, 1, b.b); }},
      {"Lock/cycle mismatch.", [&] { zn_index_delete_entry(nullptr, nullptr, &locked, b.b, 1); }},
  };
  // Each call must stop at its assertion, whose text is compared whole.
  for (const auto& [text, call] : cases) EXPECT_EQ(hx::assertion_message(call), text);
  // The refused calls left this lock held, so it still has to be released here.
  zn_index_delete_stale_entries(nullptr, nullptr, &locked);
}

TEST(FakeIndex, WithoutAFakeTheStandInsAnswerAsStandIns) {
  const KeyHash h(1);
  // No fake is registered in this test. The lock call asserts, while the add reports its refusal
  // as a returned error.
  zn_cycle_lock lock{};
  EXPECT_EQ(
      hx::assertion_message([&] { zn_index_lock_cycle_of_hash(nullptr, nullptr, h.b, &lock); }),
      "zn_index_lock_cycle_of_hash is not supported.");
  const u64 es = zn_index_add_entry(nullptr, nullptr, &lock, 1, h.b);
  EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
  // The message names the refused function; it is read before the error is freed.
  EXPECT_STREQ(es_message(es, 1), "zn_index_add_entry");
  es_free(es);
}

}  // namespace zn_index_fake_test
}  // namespace
