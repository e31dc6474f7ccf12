// Cache library: the life-cycle cases, failure texts, and a random model
// test of statuses, recency, references (stale and re-bound) and iterators
// with the full check after every step.
#include "halvex/containers/hx_cache_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// The block count taken before a test must be the same after it, so a test that forgets to destroy
// a cache or an iterator fails in TearDown even when its own expectations hold.
class CacheLibTest : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

TEST_F(CacheLibTest, GrowsToTheMaximumThenRefuses) {
  // Two entries of eight bytes exist from the start. Keys 1 and 2 use them, and keys 3 and 4 make
  // the cache grow to its maximum of 4.
  hx_cache_lib* c = hx_cache_lib_create(false, 8, 2, 4);
  EXPECT_EQ(hx_cache_lib_get_count(c), 2u);
  EXPECT_EQ(hx_cache_lib_get_status_count(c, CACHE_LIB_FREE), 2u);
  // The item cache copies the eight bytes at &k, so the loop variable can be reused; reading key 3
  // back as 3 below relies on that.
  for (u64 k = 1; k <= 4; ++k) hx_cache_lib_add(c, k, &k);
  EXPECT_EQ(hx_cache_lib_get_count(c), 4u);
  EXPECT_TRUE(hx_cache_lib_is_full(c));
  u64 five = 5;
  // The refused add must leave the cache usable, as the lookup of key 3 and the normal destroy
  // after it show.
  EXPECT_EQ(hx::assertion_message([&] { hx_cache_lib_add(c, 5, &five); }),
            "hx_cache_lib.expand_cache: Cache at max size.");
  EXPECT_EQ(*static_cast<u64*>(hx_cache_lib_get_data_key(c, 3)), 3u);
  hx_cache_lib_destroy(c);
}

TEST_F(CacheLibTest, ReferencesLockingAndEviction) {
  hx_cache_lib* c = hx_cache_lib_create(false, 8, 0, 8);
  u64 v = 42;
  cache_reference* r;
  hx_cache_lib_insert(c, 7, &v, &r);
  EXPECT_EQ(hx_cache_lib_get_key_status(c, 7), CACHE_LIB_REFERENCED);
  hx_cache_lib_reference_release(r);
  EXPECT_EQ(hx_cache_lib_get_key_status(c, 7), CACHE_LIB_UNREFERENCED);
  // The key is alone on list 1, so it must be the one handed out. The earlier reference has ended,
  // which frees r to hold the new one.
  ASSERT_NE(hx_cache_lib_get_lowest(c, false, &r), nullptr);
  EXPECT_EQ(hx_cache_lib_reference_get_key(r), 7u);
  EXPECT_EQ(hx_cache_lib_get_key_status(c, 7), CACHE_LIB_REFERENCED);

  // Dirty, released: locked and no eviction candidate until unlocked.
  hx_cache_lib_reference_mark_dirty(r);
  hx_cache_lib_reference_release(r);
  EXPECT_EQ(hx_cache_lib_get_key_status(c, 7), CACHE_LIB_LOCKED);
  // Even with include_referenced only lists 1 and 2 are searched, so an entry in status 3 is not
  // found. The key form reports this as 0, which cannot be a real key because zero keys are
  // refused.
  EXPECT_EQ(hx_cache_lib_get_lowest(c, true, &r), nullptr);
  EXPECT_EQ(hx_cache_lib_get_lowest_key(c, true), 0u);
  hx_cache_lib_unlock_key(c, 7);
  EXPECT_EQ(hx_cache_lib_get_key_status(c, 7), CACHE_LIB_UNREFERENCED);
  EXPECT_EQ(hx_cache_lib_get_lowest_key(c, false), 7u);

  // Two references, dropped: both stale; re-added, one re-binds.
  cache_reference *a, *b;
  hx_cache_lib_get_reference(c, 7, &a);
  b = hx_cache_lib_reference_create_copy(a);
  // Dropping by key works although two references exist. It does not end them: both a and b still
  // have to be released further down.
  hx_cache_lib_drop_key(c, 7);
  EXPECT_FALSE(hx_cache_lib_reference_is_valid(a));
  EXPECT_FALSE(hx_cache_lib_reference_is_valid(b));
  EXPECT_EQ(hx_cache_lib_reference_get_item(a), nullptr);
  // A non-null start value makes sure the NULL seen below was written by the call and not left
  // over.
  void* item = &v;
  hx_cache_lib_get_referenced_item(b, &item);
  EXPECT_EQ(item, nullptr);  // not cached again yet
  u64 w = 99;
  hx_cache_lib_add(c, 7, &w);
  // The add alone leaves the key in status 1 with b still stale. This call binds b to the new
  // entry and moves it to status 2, while a stays stale because each reference is re-bound on its
  // own.
  hx_cache_lib_get_referenced_item(b, &item);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(*static_cast<u64*>(item), 99u);
  EXPECT_EQ(hx_cache_lib_get_key_status(c, 7), CACHE_LIB_REFERENCED);
  EXPECT_EQ(hx::assertion_message([&] { hx_cache_lib_promote(a); }),
            "hx_cache_lib_promote: No entry associated with reference.");
  // Releasing the stale a does not touch the entry. Releasing b, the only live reference, is what
  // returns the key to status 1.
  hx_cache_lib_reference_release(a);
  hx_cache_lib_reference_release(b);
  EXPECT_EQ(hx_cache_lib_get_key_status(c, 7), CACHE_LIB_UNREFERENCED);

  // Allocate, fill, initialise; allocate and deallocate.
  cache_reference* n;
  hx_cache_lib_allocate(c, &n);
  *static_cast<u64*>(hx_cache_lib_reference_get_item(n)) = 5;
  // The item is filled before the key is set, because from here on the entry can be found by key
  // and would be read by others.
  hx_cache_lib_initialise_reference(c, n, 11);
  EXPECT_EQ(hx_cache_lib_get_key_status(c, 11), CACHE_LIB_REFERENCED);
  hx_cache_lib_reference_release(n);
  hx_cache_lib_allocate(c, &n);
  EXPECT_EQ(hx_cache_lib_get_status_count(c, CACHE_LIB_INITIALISING), 1u);
  // Deallocating also ends the reference, so no release of n follows.
  hx_cache_lib_deallocate(n);
  EXPECT_EQ(hx_cache_lib_get_status_count(c, CACHE_LIB_INITIALISING), 0u);
  hx_cache_lib_check(c, HX_CHECK_FULL);
  hx_cache_lib_destroy(c);
}

TEST_F(CacheLibTest, IteratorsVisitLockedListsInOrderAndDropThroughThem) {
  hx_cache_lib* c = hx_cache_lib_create(true, 0, 0, 16);
  // Only the addresses of these objects matter: the cache stores the pointers and the test
  // compares them without reading the ints.
  static int objects[8];
  for (u64 k = 1; k <= 6; ++k) hx_cache_lib_add(c, k, &objects[k]);
  hx_cache_lib_lock_key(c, 2);  // list 3: 4 then 2 (front = most recent)
  hx_cache_lib_lock_key(c, 4);
  cache_reference* r;
  hx_cache_lib_get_reference(c, 6, &r);
  hx_cache_lib_reference_mark_dirty(r);  // list 4: 6
  hx_cache_lib_iterator* it = hx_cache_lib_get_first_reference(c, 3, 4);
  std::vector<void*> seen;
  // The item is tested before each step because advancing an iterator that is already at the end
  // asserts, as the next check shows.
  for (void* d; (d = hx_cache_lib_iterator_get_item(it)) != nullptr; hx_cache_lib_iterator_next(it))
    seen.push_back(d);
  EXPECT_EQ(seen, (std::vector<void*>{&objects[4], &objects[2], &objects[6]}));
  EXPECT_EQ(hx::assertion_message([&] { hx_cache_lib_iterator_next(it); }),
            "hx_cache_lib_iterator_next: Iterator already at end.");
  // Rewinding puts the iterator back on the front of list 3, which is key 4, so that is the entry
  // dropped next.
  hx_cache_lib_iterator_rewind(it);
  void* dropped = nullptr;
  hx_cache_lib_iterator_drop(it, &dropped);
  EXPECT_EQ(dropped, &objects[4]);
  EXPECT_EQ(hx_cache_lib_iterator_get_item(it), &objects[2]);
  EXPECT_FALSE(hx_cache_lib_contains_key(c, 4));
  // After the drop the iterator stands on key 2, and that pins the entry against a drop by key
  // until the iterator moves or is destroyed.
  EXPECT_EQ(hx::assertion_message([&] { hx_cache_lib_drop_release_key(c, 2, &dropped); }),
            "hx_cache_lib.drop_entry: Attempt to drop entry with active iterator.");
  hx_cache_lib_iterator_destroy(it);
  // A locked entry can be dropped through its reference without unlocking it first. The call ends
  // r as well, so it is not released separately.
  hx_cache_lib_drop_release(r, &dropped);
  EXPECT_EQ(dropped, &objects[6]);
  // Key 2 is the one entry still locked here; it goes from status 3 to 1.
  hx_cache_lib_unlock_all(c);
  EXPECT_FALSE(hx_cache_lib_has_locked(c));
  hx_cache_lib_check(c, HX_CHECK_FULL);
  hx_cache_lib_destroy(c);
}

TEST_F(CacheLibTest, FailureTexts) {
  // Both kinds of cache are needed, since some calls are misuse for one kind only, such as
  // allocate on a pointer cache.
  hx_cache_lib* items = hx_cache_lib_create(false, 8, 1, 2);
  hx_cache_lib* pointers = hx_cache_lib_create(true, 0, 1, 2);
  cache_reference* r = nullptr;
  void* d = nullptr;
  // All cases share the two caches, so each must fail before it changes anything. If the insert
  // with a NULL handle had left key 1 behind, the add of key 1 after the loop would assert.
  struct Case {
    const char* message;
    std::function<void()> op;
  } cases[] = {
      {"hx_cache_lib_create: Minimum entries less than maximum entries.",
       [] { hx_cache_lib_create(false, 8, 3, 2); }},
      {"hx_cache_lib_create: Maximum entries less than 1.",
       [] { hx_cache_lib_create(false, 8, 0, 0); }},
      {"hx_cache_lib_add: Zero key", [&] { hx_cache_lib_add(items, 0, nullptr); }},
      {"hx_cache_lib_insert: Zero key", [&] { hx_cache_lib_insert(items, 0, nullptr, &r); }},
      {"hx_cache_lib_insert: NULL reference handle.",
       [&] { hx_cache_lib_insert(items, 1, nullptr, nullptr); }},
      {"hx_cache_lib_drop_key: Attempt to drop pointer entry.",
       [&] { hx_cache_lib_drop_key(pointers, 1); }},
      {"hx_cache_lib_drop_release_key: Attempt to drop non entry.",
       [&] { hx_cache_lib_drop_release_key(items, 1, &d); }},
      {"hx_cache_lib_unlock_key: Attempt to unlock non-present entry.",
       [&] { hx_cache_lib_unlock_key(items, 9); }},
      {"hx_cache_lib_allocate: Attempt to call when using pointers.",
       [&] { hx_cache_lib_allocate(pointers, &r); }},
      {"hx_cache_lib_get_first_reference: first_status too low.",
       [&] { hx_cache_lib_get_first_reference(items, 0, 2); }},
      {"hx_cache_lib_get_first_reference: last_status too high.",
       [&] { hx_cache_lib_get_first_reference(items, 1, 5); }},
      {"hx_cache_lib_get_first_reference: first_status > last_status.",
       [&] { hx_cache_lib_get_first_reference(items, 3, 2); }},
      {"hx_cache_lib_are_status: Invalid status.", [&] { hx_cache_lib_are_status(items, 6); }},
      {"hx_cache_lib_check: Invalid check strength.", [&] { hx_cache_lib_check(items, 7); }},
      {"hx_cache_lib_check: Cache is NULL.", [] { hx_cache_lib_check(nullptr, HX_CHECK_LIGHT); }},
  };
  for (const Case& c : cases) EXPECT_EQ(hx::assertion_message(c.op), c.message);
  // NULL data is allowed for an item cache and copies nothing. The entry, present and unlocked,
  // sets up the next two failures.
  hx_cache_lib_add(items, 1, nullptr);
  EXPECT_EQ(hx::assertion_message([&] { hx_cache_lib_unlock_key(items, 1); }),
            "hx_cache_lib_unlock_key: Attempt to unlock unlocked entry.");
  EXPECT_EQ(hx::assertion_message([&] { hx_cache_lib_add(items, 1, nullptr); }),
            "hx_cache_lib.assign_free_entry: Already mapped.");
  hx_cache_lib_destroy(items);
  hx_cache_lib_destroy(pointers);
}

TEST_F(CacheLibTest, AHitAllocatesNothingOnceWarm) {
  hx_cache_lib* c = hx_cache_lib_create(false, 8, 4, 4);
  hx_cache_lib_add(c, 1, nullptr);
  cache_reference* r;
  // This first round lets the cache make the reference object that it keeps for reuse. Only then
  // is the block count taken, so the loop measures warm hits.
  hx_cache_lib_get_reference(c, 1, &r);
  hx_cache_lib_reference_release(r);
  u64 blocks = mb_get_block_count(nullptr);
  for (int i = 0; i < 100; ++i) {
    hx_cache_lib_get_reference(c, 1, &r);
    hx_cache_lib_reference_release(r);
  }
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);
  hx_cache_lib_destroy(c);
}

// ----------------------------------------------------------- model test

struct Model {
  // The map and the lists describe the same keys: a key with status s is on lists[s] exactly once,
  // and a key that is not cached is in neither.
  std::map<u64, u32> status;  // key -> status
  std::deque<u64> lists[5];   // per status 1..4 (index = status), front most recent
  // The old status locates the old list, so the key is unlinked before its status is overwritten.
  // A key placed in the status it already has still moves to the front, as in the library.
  void place(u64 key, u32 s) {
    if (status.count(key)) {
      auto& l = lists[status[key]];
      l.erase(std::find(l.begin(), l.end(), key));
    }
    status[key] = s;
    lists[s].push_front(key);
  }
  // The key must be present: for an absent one, status[key] would create an entry with status 0
  // and the erase would be given the end iterator.
  void erase(u64 key) {
    auto& l = lists[status[key]];
    l.erase(std::find(l.begin(), l.end(), key));
    status.erase(key);
  }
};

// The key is kept beside the reference so the model can still follow it after the entry has been
// dropped.
struct Ref {
  cache_reference* r;
  u64 key;
};

TEST_F(CacheLibTest, RandomOperationsAgreeWithAModel) {
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(5);
  // Keys run from 1 to 20 but only 12 fit, so the cache gets full while absent keys remain common.
  constexpr u64 MAX = 12;
  hx_cache_lib* c = hx_cache_lib_create(false, 8, 3, MAX);
  Model m;
  std::vector<Ref> refs;
  // Only references bound to an entry count here; refs also holds the stale ones until they are
  // released.
  std::map<u64, int> live;  // key -> live references
  auto live_refs = [&](u64 key) { return live.count(key) ? live[key] : 0; };
  // The status a key gets with a new reference: 3 or 4 gives 4, 1 or 2 gives 2. The key must be
  // present, or the lookup would add it to the model.
  auto refd = [&](u64 key) { return m.status[key] == 3 || m.status[key] == 4 ? 4u : 2u; };
  for (int step = 0; step < 5000; ++step) {
    u64 key = 1 + rng() % 20;
    bool present = m.status.count(key) != 0;
    switch (rng() % 10) {
      case 0:  // add
        // The model's size guards the call, because adding to a full cache asserts.
        if (!present && m.status.size() < MAX) {
          hx_cache_lib_add(c, key, &key);
          m.place(key, 1);
        }
        break;
      case 1:  // insert with a reference
        if (!present && m.status.size() < MAX) {
          cache_reference* r;
          hx_cache_lib_insert(c, key, &key, &r);
          m.place(key, 2);
          refs.push_back({r, key});
          live[key]++;
        }
        break;
      case 2: {  // get a reference
        cache_reference* r;
        hx_cache_lib_get_reference(c, key, &r);
        ASSERT_EQ(r != nullptr, present);
        if (present) {
          m.place(key, refd(key));
          refs.push_back({r, key});
          live[key]++;
        }
        break;
      }
      case 3:  // release a reference
        if (!refs.empty()) {
          size_t i = rng() % refs.size();
          Ref x = refs[i];
          refs.erase(refs.begin() + i);
          // Validity is read first, since the release ends the reference and it must not be used
          // afterwards.
          bool was_live = hx_cache_lib_reference_is_valid(x.r);
          hx_cache_lib_reference_release(x.r);
          // A stale release changes nothing in the model. Otherwise only the last live reference
          // moves the key, from 4 to 3 or from 2 to 1; with two references left, one release
          // leaves status and order alone.
          if (was_live && --live[x.key] == 0) m.place(x.key, m.status[x.key] == 4 ? 3 : 1);
        }
        break;
      case 4:  // lock or unlock by key
        if (present && rng() % 2 == 0) {
          hx_cache_lib_lock_key(c, key);
          // Locking a key that is already locked still brings it to the front of its list, which
          // place does too.
          m.place(key, live_refs(key) ? 4 : 3);
        } else if (present && (m.status[key] == 3 || m.status[key] == 4)) {
          hx_cache_lib_unlock_key(c, key);
          m.place(key, m.status[key] == 4 ? 2 : 1);
        }
        break;
      case 5: {  // lowest
        bool inc = rng() % 2;
        // The oldest key is at the back of list 1. List 2 is considered only when list 1 is empty
        // and inc is set, and 0 stands for none.
        u64 expected = !m.lists[1].empty()          ? m.lists[1].back()
                       : inc && !m.lists[2].empty() ? m.lists[2].back()
                                                    : 0;
        cache_reference* r;
        hx_cache_lib_get_lowest(c, inc, &r);
        ASSERT_EQ(r == nullptr, expected == 0);
        if (r != nullptr) {
          ASSERT_EQ(hx_cache_lib_reference_get_key(r), expected);
          m.place(expected, 2);
          // place puts the key at the front, but the library hands it out at the tail of list 2,
          // so it is moved there.
          m.lists[2].pop_front();
          m.lists[2].push_back(expected);
          refs.push_back({r, expected});
          live[expected]++;
        }
        break;
      }
      case 6:  // drop by key: references go stale
        if (present) {
          hx_cache_lib_drop_key(c, key);
          m.erase(key);
          // The references stay in refs, now stale, so none of them may count as live.
          live[key] = 0;
        }
        break;
      case 7:  // re-bind a stale reference
        if (!refs.empty()) {
          Ref x = refs[rng() % refs.size()];
          // Read before the call, because the call itself can turn a stale reference into a live
          // one.
          bool was_live = hx_cache_lib_reference_is_valid(x.r);
          void* item;
          hx_cache_lib_get_referenced_item(x.r, &item);
          ASSERT_EQ(item != nullptr, m.status.count(x.key) != 0);
          if (item != nullptr) {
            ASSERT_EQ(*static_cast<u64*>(item), x.key);
            // A re-bound reference acts like a new one and moves the key to the front; one that
            // was live changes neither status nor order.
            if (!was_live) {
              m.place(x.key, refd(x.key));
              live[x.key]++;
            }
          }
        }
        break;
      case 8:  // promote / demote
        if (present) {
          auto& l = m.lists[m.status[key]];
          l.erase(std::find(l.begin(), l.end(), key));
          if (rng() % 2) {
            hx_cache_lib_promote_key(c, key);
            l.push_front(key);
          } else {
            hx_cache_lib_demote_key(c, key);
            l.push_back(key);
          }
        }
        break;
      case 9: {  // iterate a range, dropping some entries through the iterator
        u32 first = 1 + rng() % 4;
        // The remainder keeps last within first to 4: with first 3 the modulus is 2, so last is 3
        // or 4.
        u32 last = first + rng() % (5 - first);
        hx_cache_lib_iterator* it = hx_cache_lib_get_first_reference(c, first, last);
        // The expected order is copied before the walk, since entries are dropped while it runs.
        std::vector<u64> expected;
        for (u32 s = first; s <= last; ++s)
          expected.insert(expected.end(), m.lists[s].begin(), m.lists[s].end());
        std::vector<u64> seen, dropped;
        while (void* d = hx_cache_lib_iterator_get_item(it)) {
          u64 k = *static_cast<u64*>(d);
          seen.push_back(k);
          if (rng() % 4 == 0) {
            // The drop already moves the iterator on; calling next as well would skip an entry.
            hx_cache_lib_iterator_drop(it, nullptr);
            dropped.push_back(k);
          } else {
            hx_cache_lib_iterator_next(it);
          }
        }
        hx_cache_lib_iterator_destroy(it);
        ASSERT_EQ(seen, expected);
        for (u64 k : dropped) {
          m.erase(k);
          live[k] = 0;
        }
        break;
      }
    }
    hx_cache_lib_check(c, HX_CHECK_FULL);
    for (u32 s = 1; s <= 4; ++s) {
      ASSERT_EQ(hx_cache_lib_get_status_count(c, s), m.lists[s].size()) << "step " << step;
    }
    // This query must not change status or order, as the model is not updated for it.
    ASSERT_EQ(hx_cache_lib_get_lowest_key(c, false), m.lists[1].empty() ? 0 : m.lists[1].back());
  }
  // Live and stale references alike must end before the cache is destroyed.
  for (Ref& x : refs) hx_cache_lib_reference_release(x.r);
  hx_cache_lib_destroy(c);
}

}  // namespace
