// The index object under load: threads look keys up, add them after the
// lookup or outright, and delete earlier ones, while cycles split up to the
// maximum size and are sifted beyond it, and another thread rolls cycles
// over to cheaper modes. Every lock holds the owner of its key; afterwards
// every entry is owned by its cycle and each cycle's count in the tree is
// what the cycle holds, short by no more than the deletes asked for (a
// Hybrid cycle cannot tell whether a removal removed and takes one off for
// each, so a pair sifted away or deleted twice lowers its count, and a
// roll-over on to Disk keeps that count). Run with 8 cycle mutexes and with
// one shared by every cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_mutex.h"
#include "testsupport/test_size.h"
#include "zarnel/index/zn_index_object_testing.h"

namespace zn_index_stress_test {

using namespace zn_index_object_testing;

const u32 kThreads = static_cast<u32>(test_size::Pick(8, 4));
const u64 kKeysPerThread = test_size::Pick(1000, 300);

class IndexStress : public IndexTest, public ::testing::WithParamInterface<i64> {};

TEST_P(IndexStress, LocksHoldOwnersAndCountsAddUp) {
  zn_settings_set_integer(settings_, ZN_SETTING_IndexMutexCount_, GetParam());
  bounds(1, 8);  // splits up to eight cycles, sifts after
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  std::atomic<bool> done{false};
  std::atomic<u64> not_owner{0}, failures{0}, rolled{0}, deletes{0};

  std::thread roller([&] {
    while (!done.load()) {
      if (zn_index_roll_over(x_)) rolled.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (u32 t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (u64 i = 0; i < kKeysPerThread; ++i) {
        const u64 key = spread_key((u64{t} << 32) | i);
        const u32 cluster = static_cast<u32>(i) + 1;
        Hash h(key);
        zn_cycle_lock lock{};
        zn_index_lock_cycle_of_hash(x_, nullptr, h.data(), &lock);
        hx_mutex_lock(x_->mutex);
        if (!zn_index_tree_owns_hash(x_->tree, zn_cycle_lock_get_cycle_number(&lock), key))
          not_owner.fetch_add(1);
        hx_mutex_unlock(x_->mutex);
        u8 found = 0;
        u32 got = 0, wanted = cluster;
        u64 es = zn_index_find_entry(x_, nullptr, nullptr, &lock, h.data(), &match_cluster, &wanted,
                                     &found, &got);
        if (es == 0 && found == 0)
          es = i % 7 == 0 ? zn_index_add_entry(x_, nullptr, &lock, cluster, h.data())
                          : zn_index_add_entry_after_lookup(x_, nullptr, &lock, cluster, h.data());
        // An earlier key of this thread goes stale now and then: the unlock
        // deletes it from whichever cycle owns it.
        if (es == 0 && i % 5 == 4) {
          const Hash earlier(spread_key((u64{t} << 32) | (i - 4)));
          zn_cycle_lock_add_stale_entry(&lock, earlier.data(), static_cast<u32>(i - 4) + 1);
          deletes.fetch_add(1);
        }
        if (!ok(es)) failures.fetch_add(1);
        zn_index_delete_stale_entries(x_, nullptr, &lock);
        if (i % 11 == 10) {
          deletes.fetch_add(1);
          if (!ok(remove(x_, spread_key((u64{t} << 32) | (i - 1)), static_cast<u32>(i))))
            failures.fetch_add(1);
        }
      }
    });
  for (auto& w : workers) w.join();
  done.store(true);
  roller.join();

  EXPECT_EQ(not_owner.load(), 0u);
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(zn_index_get_cycle_count(x_), 1u);
  EXPECT_TRUE(every_entry_owned(x_));
  // Each cycle's count in the tree, read before a check-out (which recounts
  // a hybrid cycle), against what its full form holds.
  const u32 n = zn_index_get_cycle_count(x_);
  u64 total = 0, counted = 0;
  for (u32 c = 0; c < n; ++c) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle(x_, c, &lock);
    hx_mutex_lock(x_->mutex);
    const u64 in_tree = zn_index_tree_get_entries(x_->tree, c);
    hx_mutex_unlock(x_->mutex);
    u8* cycle = nullptr;
    ASSERT_TRUE(ok(zn_index_check_out_cycle(x_, nullptr, &lock, &cycle)));
    const u64 held = zn_cycle_count_entries(cycle);
    total += held;
    counted += in_tree;
    EXPECT_LE(in_tree, held) << "cycle " << c;
    EXPECT_TRUE(ok(zn_index_check_in_cycle(x_, nullptr, &lock, cycle)));
    zn_index_delete_stale_entries(x_, nullptr, &lock);
  }
  EXPECT_LE(total - counted, deletes.load());
  EXPECT_GT(total, 0u);
}

INSTANTIATE_TEST_SUITE_P(CycleMutexes, IndexStress, ::testing::Values(8, 1),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace zn_index_stress_test
