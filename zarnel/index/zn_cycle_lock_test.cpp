// The cycle lock: which records read as locked, the stale list (copies,
// removal of every copy, no list made by a question), the bucket set once,
// and the misuses that assert.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/index/zn_cycle_lock.h"

namespace {
namespace zn_cycle_lock_test {

// Stands for a cycle object: the lock only keeps its address.
zn_cycle_cache* const kCycle = reinterpret_cast<zn_cycle_cache*>(0x1000);

// A hash whose key (first 8 bytes, little-endian) is `key`.
struct Hash {
  // Bytes 8 to 15 stay zero; the lock's key does not use them.
  u8 b[16] = {};
  explicit Hash(u64 key) {
    // Key 0x0102030405060708 gives b[0] = 0x08 up to b[7] = 0x01.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<u8>(key >> (8 * i));
  }
};

TEST(CycleLock, OnlyAnInitialisedRecordWithACycleIsLocked) {
  zn_cycle_lock zeros;
  std::memset(&zeros, 0, sizeof zeros);
  zn_cycle_lock garbage;
  // Its cycle pointer is not NULL, so only the guard words can show this record as unlocked.
  std::memset(&garbage, 0xA5, sizeof garbage);
  zn_cycle_lock released;
  zn_cycle_lock_init(&released, kCycle);
  zn_cycle_lock_release(&released);
  zn_cycle_lock no_cycle;
  zn_cycle_lock_init(&no_cycle, kCycle);
  // Both guard words still hold here, so the NULL cycle alone must make the answer false. The
  // record is not released, which leaks nothing because it has no stale list.
  no_cycle.cycle = nullptr;
  zn_cycle_lock locked;
  zn_cycle_lock_init(&locked, kCycle);

  const struct {
    const char* what;
    const zn_cycle_lock* lock;
    bool is_locked;
  } cases[] = {
      {"NULL", nullptr, false},       {"all zeros", &zeros, false},
      {"garbage", &garbage, false},   {"released", &released, false},
      {"no cycle", &no_cycle, false}, {"initialised", &locked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zn_cycle_lock_is_locked(c.lock), c.is_locked);
  }
  EXPECT_EQ(zn_cycle_lock_get_cycle(&locked), kCycle);
  u64* context = zn_cycle_lock_get_context(&locked);
  EXPECT_EQ(context[0], 0u);
  EXPECT_EQ(context[1], 0u);
  EXPECT_EQ(zn_cycle_lock_get_bucket(&locked), nullptr);
  zn_cycle_lock_release(&locked);

  // Released, the record locks again.
  zn_cycle_lock_init(&released, kCycle);
  EXPECT_TRUE(zn_cycle_lock_is_locked(&released));
  zn_cycle_lock_release(&released);
}

TEST(CycleLock, StaleEntriesAreKeptByKeyAndRemovedWithEveryCopy) {
  zn_cycle_lock lock;
  zn_cycle_lock_init(&lock, kCycle);
  const Hash k(0x0102030405060708ULL);
  // Differs from k in the lowest key byte only, so entries with cluster 7 under both keys must
  // still be told apart.
  const Hash other(0x0102030405060709ULL);
  // Starts at 99 so that the 0 checked below must have been written by the call.
  u32 count = 99;

  // A question makes no list.
  EXPECT_FALSE(zn_cycle_lock_has_stale_entry(&lock, k.b, 7));
  EXPECT_EQ(zn_cycle_lock_get_stale_entries(&lock, &count), nullptr);
  EXPECT_EQ(count, 0u);

  // Enough additions to outgrow the first allocation.
  for (u32 c = 1; c <= 9; ++c) zn_cycle_lock_add_stale_entry(&lock, other.b, c);
  // Added twice on purpose: additions are not checked for duplicates, so the count becomes 9 + 2 =
  // 11 with the copies at indexes 9 and 10.
  zn_cycle_lock_add_stale_entry(&lock, k.b, 7);
  zn_cycle_lock_add_stale_entry(&lock, k.b, 7);
  EXPECT_TRUE(zn_cycle_lock_has_stale_entry(&lock, k.b, 7));
  EXPECT_FALSE(zn_cycle_lock_has_stale_entry(&lock, k.b, 8));
  const zn_cycle_entry* list = zn_cycle_lock_get_stale_entries(&lock, &count);
  ASSERT_EQ(count, 11u);
  EXPECT_EQ(list[9].key, 0x0102030405060708ULL);
  EXPECT_EQ(list[9].cluster, 7u);

  zn_cycle_lock_remove_stale_entry(&lock, k.b, 7);
  // Both copies went in one call, while the other key's entry with cluster 7 remains among the
  // nine left.
  EXPECT_FALSE(zn_cycle_lock_has_stale_entry(&lock, k.b, 7));
  list = zn_cycle_lock_get_stale_entries(&lock, &count);
  ASSERT_EQ(count, 9u);
  for (u32 i = 0; i < count; ++i) EXPECT_EQ(list[i].cluster, i + 1);  // order kept
  zn_cycle_lock_release(&lock);  // frees the list (the leak checker sees it)
  // Reads the field directly, since an accessor would assert on a released record.
  EXPECT_EQ(lock.stale, nullptr);
}

TEST(CycleLock, MisusesAssert) {
  // Turns a failed assertion into a C++ exception, so the loop can compare its message and go on
  // to the next case.
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  const Hash k(42);
  const struct {
    const char* message;
    std::function<void(zn_cycle_lock*)> misuse;
  } cases[] = {
      {"Cycle cache must not be NULL.", [](zn_cycle_lock* l) { zn_cycle_lock_init(l, nullptr); }},
      {"Cycle lock is NULL.", [](zn_cycle_lock*) { zn_cycle_lock_check(nullptr); }},
      {"Cycle lock mag1.",
       [](zn_cycle_lock* l) {
         // Release changes both guard words; the message names mag1 because that one is checked
         // first.
         zn_cycle_lock_release(l);
         zn_cycle_lock_get_cycle(l);
       }},
      {"Cycle lock mag2.",
       [](zn_cycle_lock* l) {
         // One flipped bit is enough. mag1 still holds, so the check gets as far as mag2.
         l->mag2 ^= 1;
         zn_cycle_lock_get_bucket(l);
       }},
      {"Cycle lock object must be locked.",
       [](zn_cycle_lock* l) {
         zn_cycle_lock_release(l);
         zn_cycle_lock_release(l);
       }},
      {"Cycle lock bucket can only be set once.",
       [](zn_cycle_lock* l) {
         // Static because the assertion leaves this function by exception while the lock still
         // holds the address.
         static u8 bucket[512];
         zn_cycle_lock_set_bucket(l, bucket);
         EXPECT_EQ(zn_cycle_lock_get_bucket(l), bucket);
         zn_cycle_lock_set_bucket(l, bucket);
       }},
      {"Cycle lock contains no stale entries.",
       [&](zn_cycle_lock* l) { zn_cycle_lock_remove_stale_entry(l, k.b, 1); }},
      {"Cycle lock does not contain stale entry.",
       [&](zn_cycle_lock* l) {
         // The same key with another cluster: the list exists, so the first assertion passes and
         // the missing pair trips the second.
         zn_cycle_lock_add_stale_entry(l, k.b, 1);
         zn_cycle_lock_remove_stale_entry(l, k.b, 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    zn_cycle_lock lock;
    zn_cycle_lock_init(&lock, kCycle);
    try {
      c.misuse(&lock);
      // Reached only when the misuse returned without asserting.
      ADD_FAILURE() << "no assertion";
    } catch (const hx::AssertionError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // The last case leaves a one-entry list that must be freed. Records already released or with a
    // damaged guard word are skipped, because release would assert on them outside the try block.
    if (zn_cycle_lock_is_locked(&lock)) zn_cycle_lock_release(&lock);
  }
}

}  // namespace zn_cycle_lock_test
}  // namespace
