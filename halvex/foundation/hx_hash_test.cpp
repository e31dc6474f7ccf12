// Hash tables of both kinds: sizing and growth, insert/find/remove, the
// backward shift of the linear kind, deletion marks of the prime kind,
// iteration with removal, and a randomised run against std::unordered_map.
#include "halvex/foundation/hx_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {

// Catches leaks: SetUp notes the allocator's block count and TearDown, which runs once the test
// body and its locals are gone, expects the same number. A test therefore has to destroy what it
// creates.
class HashTableTest : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

// Recomputes the bucket where probing for an 8-byte key starts. The chain tests build their
// collisions from it, so it has to match the table's own choice.
u64 home(u64 key, u64 buckets) { return cityhash64(&key, sizeof key) % buckets; }

// `count` distinct u64 keys (from `start` up) whose home bucket is `h`.
std::vector<u64> keys_with_home(u64 h, u64 buckets, u64 count, u64 start = 1) {
  std::vector<u64> keys;
  // Tries consecutive integers, about `buckets` of them for each key found. `h` has to be below
  // `buckets`, since no remainder reaches it otherwise. The result is ascending, so back() + 1
  // continues after an earlier batch.
  for (u64 k = start; keys.size() < count; k++) {
    if (home(k, buckets) == h) keys.push_back(k);
  }
  return keys;
}

// Answers all ones for a missing key, so one comparison checks presence and value; a stored value
// of all ones would look missing.
u64 value_of(const hash_table_t* t, u64 key) {
  const void* v = hash_table_lookup(t, &key);
  return v == nullptr ? ~u64{0} : *static_cast<const u64*>(v);
}

// True means the key was already there and its value was replaced, not that a new entry went in.
bool put(hash_table_t* t, u64 key, u64 value) { return hash_table_insert(t, &key, &value); }

// The linear rows fit 4/3 of the maximum rounded up: 100 gives 133.3, hence 134. A maximum of 0 is
// sized like 1. The prime rows are the first prime at or above that figure: 134 becomes 137 and 6
// becomes 7.
TEST_F(HashTableTest, BucketCounts) {
  const struct {
    u32 kind;
    u64 maximum;
    u64 buckets;
  } cases[] = {
      {HASH_TABLE_LINEAR, 0, 2}, {HASH_TABLE_LINEAR, 1, 2}, {HASH_TABLE_LINEAR, 2, 3},
      {HASH_TABLE_LINEAR, 3, 4}, {HASH_TABLE_LINEAR, 4, 6}, {HASH_TABLE_LINEAR, 100, 134},
      {HASH_TABLE_PRIME, 1, 2},  {HASH_TABLE_PRIME, 4, 7},  {HASH_TABLE_PRIME, 100, 137},
  };
  for (const auto& c : cases) {
    hash_table_t* t = hash_table_create(c.kind, c.maximum, 8, 8);
    EXPECT_EQ(hash_table_get_bucket_count(t), c.buckets) << c.maximum;
    EXPECT_EQ(hash_table_get_count(t), 0u);
    EXPECT_EQ(hash_table_get_key_size(t), 8u);
    EXPECT_EQ(hash_table_get_value_size(t), 8u);
    hash_table_destroy(t);
  }
}

// A full table doubles only when a further new key arrives. From a maximum of 1, the second, third
// and fifth keys cause growth and the fourth does not, giving 1, 2, 4, 4, 8.
TEST_F(HashTableTest, GrowsByDoublingTheMaximum) {
  for (u32 kind : {HASH_TABLE_LINEAR, HASH_TABLE_PRIME}) {
    hash_table_t* t = hash_table_create(kind, 1, 8, 8);
    const struct {
      u64 maximum;
      u64 linear_buckets;
      u64 prime_buckets;
    } after[] = {{1, 2, 2}, {2, 3, 3}, {4, 6, 7}, {4, 6, 7}, {8, 11, 11}};
    for (u64 i = 0; i < 5; i++) {
      EXPECT_FALSE(put(t, i * 1000, i));
      EXPECT_EQ(hash_table_get_count(t), i + 1);
      EXPECT_EQ(hash_table_get_maximum(t), after[i].maximum) << "after key " << i;
      EXPECT_EQ(hash_table_get_bucket_count(t),
                kind == HASH_TABLE_LINEAR ? after[i].linear_buckets : after[i].prime_buckets);
    }
    for (u64 i = 0; i < 5; i++) EXPECT_EQ(value_of(t, i * 1000), i);
    // insert_with_index reports the bucket after the growth it caused.
    u64 key = 777;
    u64 value = 1;
    u64 index = 0;
    // Keys 777 to 780 raise the count from 5 to 9. The fourth exceeds the maximum of 8, so the
    // last index written comes from the insert that grew the table.
    for (u64 i = 0; i < 4; i++, key++) hash_table_insert_with_index(t, &key, &value, &index);
    EXPECT_EQ(hash_table_get_maximum(t), 16u);
    EXPECT_EQ(index, hash_table_get_index(t, &(--key)));
    hash_table_destroy(t);
  }
}

// The two calls answer in opposite senses: hash_table_add returns true when it stored a new entry,
// hash_table_insert when it replaced an existing one.
TEST_F(HashTableTest, InsertReplacesAddKeeps) {
  hash_table_t* t = hash_table_create(HASH_TABLE_LINEAR, 4, 8, 8);
  u64 key = 5;
  u64 value = 50;
  EXPECT_TRUE(hash_table_add(t, &key, &value));
  value = 51;
  EXPECT_FALSE(hash_table_add(t, &key, &value));
  EXPECT_EQ(value_of(t, 5), 50u);
  EXPECT_TRUE(hash_table_insert(t, &key, &value));
  EXPECT_EQ(value_of(t, 5), 51u);
  EXPECT_FALSE(hash_table_insert(t, &(++key), nullptr));  // NULL value: zeros
  EXPECT_EQ(value_of(t, 6), 0u);
  EXPECT_EQ(hash_table_lookup(t, &(++key)), nullptr);
  // An absent key, 7 here, yields the bucket count, one past the last valid index.
  EXPECT_EQ(hash_table_get_index(t, &key), hash_table_get_bucket_count(t));
  // All-zero keys are keys like any other.
  key = 0;
  value = 9;
  EXPECT_FALSE(hash_table_insert(t, &key, &value));
  EXPECT_EQ(value_of(t, 0), 9u);
  EXPECT_EQ(hash_table_get_count(t), 3u);
  hash_table_destroy(t);
}

// With a value size of 0 the table serves as a set, and lookup must still return non-NULL for a
// stored key to show membership.
TEST_F(HashTableTest, SetWithoutValues) {
  hash_table_t* t = hash_table_create(HASH_TABLE_PRIME, 4, 3, 0);
  const char key[3] = {'a', 'b', 'c'};
  EXPECT_FALSE(hash_table_insert(t, key, nullptr));
  EXPECT_NE(hash_table_lookup(t, key), nullptr);
  u64 index = 0;
  hash_table_iterate_start(t, &index);
  // Starts non-NULL, so the later check proves that the iterator wrote NULL here.
  void* value = reinterpret_cast<void*>(1);
  const void* k = hash_table_iterate_next(t, &index, &value);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(std::memcmp(k, key, 3), 0);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(hash_table_iterate_next(t, &index, &value), nullptr);
  hash_table_destroy(t);
}

// Builds a chain over three neighbouring buckets and removes its head. For h = 5 the keys sit in
// 5, 6 and 7, and the last two move back to 5 and 6. For h = 13 the chain is 13, 0, 1, so the
// shift must carry an entry from 0 back to 13.
TEST_F(HashTableTest, LinearRemovalShiftsTheChainBack) {
  // Sized for 10: 14 buckets, never grown by this test.
  const u64 b = 14;
  for (u64 h : {u64{5}, b - 1}) {  // in the middle, and wrapping round the end
    hash_table_t* t = hash_table_create(HASH_TABLE_LINEAR, 10, 8, 8);
    ASSERT_EQ(hash_table_get_bucket_count(t), b);
    const std::vector<u64> same = keys_with_home(h, b, 2);
    const u64 next_home = (h + 1) % b;
    const u64 c = keys_with_home(next_home, b, 1, same.back() + 1)[0];
    put(t, same[0], 1);  // at h
    put(t, same[1], 2);  // at h+1
    put(t, c, 3);        // at h+2, one past its home
    EXPECT_EQ(hash_table_get_index(t, &c), (h + 2) % b);
    EXPECT_TRUE(hash_table_remove(t, &same[0]));
    EXPECT_FALSE(hash_table_remove(t, &same[0]));
    EXPECT_EQ(hash_table_get_index(t, &same[1]), h);
    // c moves one bucket and stops at its home; any further back, it would lie before the point
    // where its lookup starts.
    EXPECT_EQ(hash_table_get_index(t, &c), next_home);
    EXPECT_EQ(value_of(t, same[1]), 2u);
    EXPECT_EQ(value_of(t, c), 3u);
    EXPECT_EQ(hash_table_get_count(t), 2u);
    hash_table_destroy(t);
  }
}

// Three keys share home 3 among 17 buckets. The second finds 3 taken and lands in 3 + 3 = 6. After
// the first is removed, the third goes into 3 again.
TEST_F(HashTableTest, PrimeRemovalReusesTheFirstEmptiedBucket) {
  hash_table_t* t = hash_table_create(HASH_TABLE_PRIME, 10, 8, 8);
  const u64 b = hash_table_get_bucket_count(t);  // 17
  const std::vector<u64> same = keys_with_home(3, b, 3);
  put(t, same[0], 1);
  put(t, same[1], 2);
  EXPECT_EQ(hash_table_get_index(t, &same[0]), 3u);
  EXPECT_EQ(hash_table_get_index(t, &same[1]), 6u);  // step = home
  EXPECT_TRUE(hash_table_remove(t, &same[0]));
  // The deletion mark keeps the chain: the second key is still found.
  EXPECT_EQ(value_of(t, same[1]), 2u);
  put(t, same[2], 3);
  EXPECT_EQ(hash_table_get_index(t, &same[2]), 3u);
  EXPECT_EQ(value_of(t, same[2]), 3u);
  EXPECT_EQ(value_of(t, same[1]), 2u);
  hash_table_destroy(t);
}

// Removing every entry as it is returned visits each entry exactly once.
TEST_F(HashTableTest, IterationWithRemovalVisitsEachOnce) {
  for (u32 kind : {HASH_TABLE_LINEAR, HASH_TABLE_PRIME}) {
    for (u64 n : {u64{1}, u64{7}, u64{300}}) {
      hash_table_t* t = hash_table_create(kind, n, 8, 8);
      for (u64 k = 0; k < n; k++) put(t, k * 7919, k);
      // A multiset keeps repeats, so its size counts visits, while the set built from it counts
      // distinct keys. Both equal to n means none missed and none repeated.
      std::multiset<u64> seen;
      u64 index = 0;
      hash_table_iterate_start(t, &index);
      void* value = nullptr;
      while (const void* key = hash_table_iterate_next(t, &index, &value)) {
        const u64 k = *static_cast<const u64*>(key);
        EXPECT_EQ(*static_cast<u64*>(value), k / 7919);
        seen.insert(k);
        // The index goes in by address so that the removal can adjust it. In the linear kind the
        // backward shift can bring an unvisited entry into the emptied bucket, and stepping past
        // it would skip that entry.
        EXPECT_TRUE(hash_table_remove_iterating(t, &k, &index));
      }
      EXPECT_EQ(seen.size(), n);
      EXPECT_EQ(std::set<u64>(seen.begin(), seen.end()).size(), n);
      EXPECT_EQ(hash_table_get_count(t), 0u);
      hash_table_destroy(t);
    }
  }
}

// Prime removal leaves a mark and moves no other entry, so a surviving odd key cannot turn up
// again. A linear shift can carry an entry from bucket 0 round to the last bucket, where a walk
// would meet it twice.
TEST_F(HashTableTest, PrimeIterationWithPartialRemoval) {
  hash_table_t* t = hash_table_create(HASH_TABLE_PRIME, 50, 8, 8);
  for (u64 k = 0; k < 50; k++) put(t, k, k);
  std::set<u64> seen;
  u64 index = 0;
  hash_table_iterate_start(t, &index);
  while (const void* key = hash_table_iterate_next(t, &index, nullptr)) {
    const u64 k = *static_cast<const u64*>(key);
    EXPECT_TRUE(seen.insert(k).second);
    if (k % 2 == 0) hash_table_remove_iterating(t, &k, &index);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(hash_table_get_count(t), 25u);
  hash_table_destroy(t);
}

// A maximum of 2 gives 3 buckets, and the table counts as full at two entries although one bucket
// is free. A new key is then refused, while a stored key can still have its value replaced.
TEST_F(HashTableTest, TryInsertNeverGrows) {
  hash_table_t* t = hash_table_create(HASH_TABLE_LINEAR, 2, 8, 8);
  u64 key = 1;
  u64 value = 10;
  bool existed = true;
  EXPECT_TRUE(hash_table_try_insert(t, &key, &value, &existed));
  EXPECT_FALSE(existed);
  key = 2;
  EXPECT_TRUE(hash_table_try_insert(t, &key, &value, &existed));
  key = 3;
  EXPECT_FALSE(hash_table_try_insert(t, &key, &value, &existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(hash_table_get_count(t), 2u);
  EXPECT_EQ(hash_table_lookup(t, &key), nullptr);
  key = 2;
  value = 20;
  EXPECT_TRUE(hash_table_try_insert(t, &key, &value, &existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(value_of(t, 2), 20u);
  EXPECT_EQ(hash_table_get_bucket_count(t), 3u);
  hash_table_destroy(t);
}

// The new maximum is the larger of request and count, so a request of 0 trims a table sized for
// 1000 down to its 10 entries.
TEST_F(HashTableTest, ReserveRebuildsForTheLargerOfCountAndRequest) {
  hash_table_t* t = hash_table_create(HASH_TABLE_LINEAR, 1000, 8, 8);
  for (u64 k = 0; k < 10; k++) put(t, k, k + 1);
  hash_table_reserve(t, 0);
  EXPECT_EQ(hash_table_get_maximum(t), 10u);
  EXPECT_EQ(hash_table_get_bucket_count(t), 14u);
  for (u64 k = 0; k < 10; k++) EXPECT_EQ(value_of(t, k), k + 1);
  hash_table_reserve(t, 500);
  EXPECT_EQ(hash_table_get_maximum(t), 500u);
  for (u64 k = 0; k < 10; k++) EXPECT_EQ(value_of(t, k), k + 1);
  // An empty table keeps room for one entry, and still grows.
  hash_table_clear(t);
  EXPECT_EQ(hash_table_get_count(t), 0u);
  EXPECT_EQ(value_of(t, 3), ~u64{0});
  // Count and request are both 0, yet the maximum must come out as 1: doubling goes 1, 2, 4 for
  // the three inserts, but would stay stuck at 0.
  hash_table_reserve(t, 0);
  EXPECT_EQ(hash_table_get_maximum(t), 1u);
  for (u64 k = 0; k < 3; k++) put(t, k, k);
  EXPECT_EQ(hash_table_get_count(t), 3u);
  hash_table_destroy(t);
}

TEST_F(HashTableTest, KeysToArrayCopyAndDuplicate) {
  hash_table_t* t = hash_table_create(HASH_TABLE_LINEAR, 8, 8, 8);
  // An empty table still yields a real array, with the key size as its element size, and the
  // caller has to destroy it.
  array_t* none = hash_table_to_array(t);
  EXPECT_EQ(array_get_length(none), 0u);
  EXPECT_EQ(array_get_element_size(none), 8u);
  array_destroy(none);

  for (u64 k = 10; k < 15; k++) put(t, k, k * 2);
  array_t* keys = hash_table_to_array(t);
  std::vector<u64> order;
  u64 index = 0;
  hash_table_iterate_start(t, &index);
  while (const void* k = hash_table_iterate_next(t, &index, nullptr)) {
    order.push_back(*static_cast<const u64*>(k));
  }
  ASSERT_EQ(array_get_length(keys), 5u);
  for (u64 i = 0; i < 5; i++) EXPECT_EQ(*static_cast<u64*>(array_get_element(keys, i)), order[i]);
  array_destroy(keys);

  hash_table_t* d = hash_table_duplicate(t);
  put(d, 99, 1);
  EXPECT_EQ(value_of(t, 99), ~u64{0});
  EXPECT_EQ(value_of(d, 12), 24u);

  // Starts with another kind and 4-byte keys, so the copy has to replace the layout as well as the
  // entries.
  hash_table_t* p = hash_table_create(HASH_TABLE_PRIME, 1, 4, 4);
  hash_table_copy(p, t);  // a prime table becomes a linear copy
  EXPECT_EQ(hash_table_get_count(p), 5u);
  EXPECT_EQ(hash_table_get_key_size(p), 8u);
  for (u64 k = 10; k < 15; k++) EXPECT_EQ(value_of(p, k), k * 2);
  EXPECT_EQ(hash_table_get_memory_size(p), hash_table_get_memory_size(t));
  u64 k = 12;
  EXPECT_TRUE(hash_table_remove(p, &k));
  EXPECT_EQ(value_of(t, 12), 24u);

  // The prime kind carries one more bitmap.
  hash_table_t* lin = hash_table_create(HASH_TABLE_LINEAR, 100, 8, 8);
  hash_table_t* pri = hash_table_create(HASH_TABLE_PRIME, 100, 8, 8);
  EXPECT_GT(hash_table_get_memory_size(pri), hash_table_get_memory_size(lin));
  for (hash_table_t* x : {t, d, p, lin, pri}) hash_table_destroy(x);
}

TEST_F(HashTableTest, PrintStatistics) {
  hash_table_t* t = hash_table_create(HASH_TABLE_LINEAR, 1, 8, 8);
  o_stream* s = os_create();
  rope* r = rope_create("");
  os_attach_rope(s, r);
  hash_table_print_statistics(t, "blocklets", s);
  EXPECT_STREQ(rope_cstr(r),
               "\nblocklets: hash table statistics is not tracked in current build.\n");
  os_destroy(s);
  rope_destroy(r);
  hash_table_destroy(t);
}

// Random inserts, adds, removals and lookups against std::unordered_map,
// with 16-byte keys from a small space so that chains and removals collide.
TEST_F(HashTableTest, AgreesWithStdUnorderedMap) {
  // Two u64 members leave no padding, so all 16 bytes of a key are defined; the table is given
  // only a pointer and a size.
  struct Key {
    u64 a, b;
  };
  for (u32 kind : {HASH_TABLE_LINEAR, HASH_TABLE_PRIME}) {
    hash_table_t* t = hash_table_create(kind, 4, sizeof(Key), sizeof(u64));
    std::unordered_map<u64, u64> model;
    std::mt19937_64 rng(kind);
    for (int op = 0; op < 40000; op++) {
      // With 1500 ids for 40000 operations repeats are frequent, and a table starting at a maximum
      // of 4 has to double many times.
      const u64 id = rng() % 1500;
      const Key key{id, ~id};
      const u64 value = rng();
      switch (rng() % 5) {
        case 0:
        case 1:
          // The model is asked before it is updated, since the assignment would create the entry
          // and hide whether the key was there.
          EXPECT_EQ(hash_table_insert(t, &key, &value), model.count(id) == 1);
          model[id] = value;
          break;
        case 2:
          EXPECT_EQ(hash_table_add(t, &key, &value), model.emplace(id, value).second);
          break;
        case 3:
          EXPECT_EQ(hash_table_remove(t, &key), model.erase(id) == 1);
          break;
        default: {
          const void* v = hash_table_lookup(t, &key);
          auto it = model.find(id);
          ASSERT_EQ(v != nullptr, it != model.end());
          if (v != nullptr) {
            EXPECT_EQ(*static_cast<const u64*>(v), it->second);
          }
        }
      }
      ASSERT_EQ(hash_table_get_count(t), model.size());
      // One bucket at least stays unfilled; a linear probe for an absent key needs an empty bucket
      // to stop at.
      ASSERT_LT(hash_table_get_count(t), hash_table_get_bucket_count(t));
    }
    // Iteration shows exactly the model's entries.
    std::map<u64, u64> seen;
    u64 index = 0;
    void* value = nullptr;
    hash_table_iterate_start(t, &index);
    while (const void* k = hash_table_iterate_next(t, &index, &value)) {
      seen[static_cast<const Key*>(k)->a] = *static_cast<u64*>(value);
    }
    const std::map<u64, u64> expected(model.begin(), model.end());
    EXPECT_EQ(seen, expected);
    hash_table_destroy(t);
  }
}

// Whole texts are compared, so rewording an assertion breaks this test. TearDown also notices any
// block that the two refused creations leave behind.
TEST_F(HashTableTest, PreconditionsAssertWithTheirTexts) {
  hash_table_t* t = hash_table_create(HASH_TABLE_LINEAR, 4, 8, 8);
  put(t, 1, 1);
  const struct {
    std::function<void()> op;
    std::string message;
  } cases[] = {
      {[] { hash_table_create(HASH_TABLE_LINEAR, 4, 0, 8); }, "Key size must by >0."},
      {[] { hash_table_create(0x12345678, 4, 8, 8); }, "Invalid hash table type."},
      {[&] { hash_table_copy(t, t); }, "Source and destination must be different."},
      {[&] {
         // With one key stored, the bucket after it is empty.
         const u64 one = 1;
         // The remainder keeps the index inside the table: with 6 buckets, a key in bucket 5 makes
         // this 0.
         u64 empty = (hash_table_get_index(t, &one) + 1) % hash_table_get_bucket_count(t);
         hash_table_iterate_next(t, &empty, nullptr);
       },
       "Must not dereference an empty bucket."},
      {[] { hash_table_get_count(nullptr); }, "Hash table is NULL."},
  };
  for (const auto& c : cases) EXPECT_EQ(hx::assertion_message(c.op), c.message);
  // The refused calls, the copy onto itself among them, must leave the entry intact.
  EXPECT_EQ(value_of(t, 1), 1u);
  hash_table_destroy(t);
}

}  // namespace
