#include "zarnel/blob/zn_blob_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/blob/zn_blob_lock.h"

namespace {
namespace zn_blob_space_test {

constexpr u64 kSpaceTagWidth = 20;

// The tag of number n: its bytes big-endian in the last four places.
std::vector<u8> space_tag(u32 n) {
  std::vector<u8> t(kSpaceTagWidth, 0xA5);
  t[16] = static_cast<u8>(n >> 24);
  t[17] = static_cast<u8>(n >> 16);
  t[18] = static_cast<u8>(n >> 8);
  t[19] = static_cast<u8>(n);
  return t;
}

// Waits, without a clock, until the space's figures satisfy `done`: the
// other thread's step is the event waited for.
template <class Done>
void wait_for_counts(zn_blob_space* space, Done done) {
  zn_blob_space_counts c{};
  for (;;) {
    zn_blob_space_get_counts(space, &c);
    if (done(c)) return;
    std::this_thread::yield();
  }
}

template <class Done>
void wait_for_record(zn_blob_space* space, zn_blob_record* r, Done done) {
  zn_blob_record_counts c{};
  for (;;) {
    zn_blob_space_get_record_counts(space, r, &c);
    if (done(c)) return;
    std::this_thread::yield();
  }
}

std::string dump_text(zn_blob_space* space) {
  rope* r = rope_create("");
  o_stream* s = os_create();
  os_attach_rope(s, r);
  zn_blob_space_dump(space, s);
  os_flush(s);
  os_det(s, r);
  os_destroy(s);
  std::string text = rope_cstr(r);
  rope_destroy(r);
  return text;
}

class BlobSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hxlib_is_initialised()) {
      ASSERT_TRUE(hxlib_initialise());
    }
    space_ = zn_blob_space_create(16, kSpaceTagWidth, nullptr);
    ASSERT_NE(space_, nullptr);
  }
  void TearDown() override {
    if (space_ != nullptr) zn_blob_space_destroy(space_);
  }
  zn_blob_space_counts counts() {
    zn_blob_space_counts c{};
    zn_blob_space_get_counts(space_, &c);
    return c;
  }
  zn_blob_record_counts record(zn_blob_record* r) {
    zn_blob_record_counts c{};
    zn_blob_space_get_record_counts(space_, r, &c);
    return c;
  }
  zn_blob_space* space_ = nullptr;
};

TEST(BlobLockType, NamesAndStates) {
  const struct {
    u32 type;
    const char* name;
    bool locked;
  } cases[] = {
      {ZN_BLOB_LOCK_UNLOCKED, "Unlocked", false},
      {ZN_BLOB_LOCK_READ, "Read", true},
      {ZN_BLOB_LOCK_WRITE, "Write", true},
      {ZN_BLOB_LOCK_DELETE, "Delete", true},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(zn_blob_lock_type_name(c.type), c.name);
    EXPECT_EQ(zn_blob_lock_type_is_locked(c.type), c.locked);
    EXPECT_EQ(hx::assertion_message([&] { zn_blob_lock_type_check(c.type); }), "");
  }
  EXPECT_EQ(hx::assertion_message([] { zn_blob_lock_type_check(4); }), "Unknown BLOB lock type 4.");
}

// References count per tag; the last release returns the record, and a
// record taken again starts its change count from 0.
TEST_F(BlobSpace, ReferencesReturnTheRecordAtTheLastRelease) {
  const auto a = space_tag(1);
  zn_blob_record* r = zn_blob_space_reference(space_, a.data());
  EXPECT_EQ(zn_blob_space_reference(space_, a.data()), r);
  EXPECT_EQ(zn_blob_space_find(space_, a.data()), r);
  EXPECT_EQ(record(r).references, 2u);
  EXPECT_EQ(zn_blob_record_next_change(r), 1u);
  EXPECT_EQ(zn_blob_record_next_change(r), 2u);
  EXPECT_EQ(counts().free_records, 15u);

  zn_blob_space_release(space_, r, a.data());
  EXPECT_EQ(zn_blob_space_find(space_, a.data()), r);
  zn_blob_space_release(space_, r, a.data());
  EXPECT_EQ(zn_blob_space_find(space_, a.data()), nullptr);
  zn_blob_space_counts c = counts();
  EXPECT_EQ(c.take_requests, 2u);
  EXPECT_EQ(c.drop_requests, 2u);
  EXPECT_EQ(c.referenced_tags, 0u);
  EXPECT_EQ(c.free_records, 16u);
  EXPECT_EQ(c.records, 16u);

  EXPECT_EQ(hx::assertion_message([&] { zn_blob_space_release(space_, r, a.data()); }),
            "Referenced tag has 0 volatile reference count.");

  zn_blob_record* again = zn_blob_space_reference(space_, space_tag(2).data());
  EXPECT_EQ(zn_blob_record_get_change(again), 0u);
  zn_blob_space_release(space_, again, space_tag(2).data());
}

TEST_F(BlobSpace, DumpShowsTotalsAndReferencedTags) {
  EXPECT_EQ(dump_text(space_),
            "Total Volatile Reference Take Requests:  0\n"
            "Total Volatile Referenced Drop Requests: 0\n"
            "Current Number of Referenced Tags:       0\n"
            "Current Number of Free Records:          16\n"
            "\nBLOB Space Referenced Tags: \n\n");
  const auto a = space_tag(0x0102A0FF);
  zn_blob_record* r = zn_blob_space_reference(space_, a.data());
  zn_blob_space_reference(space_, a.data());
  EXPECT_EQ(dump_text(space_),
            "Total Volatile Reference Take Requests:  2\n"
            "Total Volatile Referenced Drop Requests: 0\n"
            "Current Number of Referenced Tags:       1\n"
            "Current Number of Free Records:          15\n"
            "\nBLOB Space Referenced Tags: \n"
            "Tag A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A50102A0FF Volatile Reference Count:          2\n"
            "\n");
  zn_blob_space_release(space_, r, a.data());
  zn_blob_space_release(space_, r, a.data());
}

// Misuse that the space refuses loudly, each with its own text.
TEST_F(BlobSpace, MisuseAsserts) {
  const auto a = space_tag(1);
  zn_blob_record* r = zn_blob_space_reference(space_, a.data());
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_space_reference(space_, nullptr); }),
            "NULL BLOB tag.");
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_space_lock(space_, r, a.data(), 0); }),
            "Invalid lock type 0.");
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_space_unlock(space_, r, a.data(), 0); }),
            "Can not unlock 0.");
  EXPECT_EQ(record(r).lock_count, 0u);
  zn_blob_space_lock(space_, r, a.data(), ZN_BLOB_LOCK_READ);
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_space_release(space_, r, a.data()); }),
            "BLOB tag became unreferenced, but still has locked/locking threads.");
  zn_blob_space_unlock(space_, r, a.data(), ZN_BLOB_LOCK_READ);
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_space_destroy(space_); }),
            "Destroying BLOB space with 1 referenced records.");
  zn_blob_space_release(space_, r, a.data());
  EXPECT_EQ(hx::assertion_message([] { zn_blob_space_create(1, 33, nullptr); }),
            "BLOB tag width is too long.");
}

// The try of each type against what another holder has: Read shares with
// Read; Write and Delete exclude everything; a Delete try with a plain
// reference beside it fails and leaves the record's counts as they were.
TEST_F(BlobSpace, TriesAgainstEachHolder) {
  const struct {
    u32 held;  // what the first thread holds (Unlocked: a plain reference only)
    u32 tried;
    bool granted;
  } cases[] = {
      {ZN_BLOB_LOCK_READ, ZN_BLOB_LOCK_READ, true},
      {ZN_BLOB_LOCK_READ, ZN_BLOB_LOCK_WRITE, false},
      {ZN_BLOB_LOCK_READ, ZN_BLOB_LOCK_DELETE, false},
      {ZN_BLOB_LOCK_WRITE, ZN_BLOB_LOCK_READ, false},
      {ZN_BLOB_LOCK_WRITE, ZN_BLOB_LOCK_WRITE, false},
      {ZN_BLOB_LOCK_UNLOCKED, ZN_BLOB_LOCK_WRITE, true},
      {ZN_BLOB_LOCK_UNLOCKED, ZN_BLOB_LOCK_DELETE, false},
  };
  const auto a = space_tag(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(zn_blob_lock_type_name(c.held)) + " held, " +
                 zn_blob_lock_type_name(c.tried) + " tried");
    zn_blob_record* r = zn_blob_space_reference(space_, a.data());
    if (c.held != ZN_BLOB_LOCK_UNLOCKED) zn_blob_space_lock(space_, r, a.data(), c.held);
    const zn_blob_record_counts before = record(r);
    bool granted = false;
    std::thread other([&] {
      zn_blob_record* mine = zn_blob_space_reference(space_, a.data());
      granted = zn_blob_space_try_lock(space_, mine, a.data(), c.tried);
      if (granted) zn_blob_space_unlock(space_, mine, a.data(), c.tried);
      zn_blob_space_release(space_, mine, a.data());
    });
    other.join();
    EXPECT_EQ(granted, c.granted);
    const zn_blob_record_counts after = record(r);
    EXPECT_EQ(after.delete_requests, before.delete_requests);
    EXPECT_EQ(after.lock_count, before.lock_count);
    if (c.held != ZN_BLOB_LOCK_UNLOCKED) zn_blob_space_unlock(space_, r, a.data(), c.held);
    zn_blob_space_release(space_, r, a.data());
  }
  // Alone with its reference, a deleter gets the lock at once.
  zn_blob_record* r = zn_blob_space_reference(space_, a.data());
  EXPECT_TRUE(zn_blob_space_try_lock(space_, r, a.data(), ZN_BLOB_LOCK_DELETE));
  EXPECT_EQ(record(r).delete_requests, 1u);
  zn_blob_space_unlock(space_, r, a.data(), ZN_BLOB_LOCK_DELETE);
  EXPECT_EQ(record(r).delete_requests, 0u);
  zn_blob_space_release(space_, r, a.data());
}

// Two readers hold the tag at once; a writer waits for both to unlock.
TEST_F(BlobSpace, ReadersShareAndAWriterWaitsForThem) {
  const auto a = space_tag(3);
  zn_blob_record* r = zn_blob_space_reference(space_, a.data());
  zn_blob_space_lock(space_, r, a.data(), ZN_BLOB_LOCK_READ);
  // A second reader gets in while the first holds it, and holds on.
  std::atomic<bool> reading{false};
  std::atomic<bool> let_go{false};
  std::thread reader([&] {
    zn_blob_record* mine = zn_blob_space_reference(space_, a.data());
    zn_blob_space_lock(space_, mine, a.data(), ZN_BLOB_LOCK_READ);
    reading = true;
    while (!let_go.load()) std::this_thread::yield();
    zn_blob_space_unlock(space_, mine, a.data(), ZN_BLOB_LOCK_READ);
    zn_blob_space_release(space_, mine, a.data());
  });
  while (!reading.load()) std::this_thread::yield();

  std::atomic<bool> written{false};
  std::thread writer([&] {
    zn_blob_record* mine = zn_blob_space_reference(space_, a.data());
    zn_blob_space_lock(space_, mine, a.data(), ZN_BLOB_LOCK_WRITE);
    written = true;
    zn_blob_space_unlock(space_, mine, a.data(), ZN_BLOB_LOCK_WRITE);
    zn_blob_space_release(space_, mine, a.data());
  });
  // The writer has counted its lock and is blocked behind the readers.
  wait_for_record(space_, r, [](const zn_blob_record_counts& c) { return c.lock_count == 3; });
  zn_blob_space_unlock(space_, r, a.data(), ZN_BLOB_LOCK_READ);
  EXPECT_FALSE(written.load());
  let_go = true;
  reader.join();
  writer.join();
  EXPECT_TRUE(written.load());
  zn_blob_space_release(space_, r, a.data());
}

// A Delete lock waits while another thread holds a plain reference, even
// with no lock held, and goes on when that reference is dropped.
TEST_F(BlobSpace, DeleteWaitsForPlainReferencesToDrain) {
  const auto a = space_tag(4);
  zn_blob_record* plain = zn_blob_space_reference(space_, a.data());
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    zn_blob_record* mine = zn_blob_space_reference(space_, a.data());
    zn_blob_space_lock(space_, mine, a.data(), ZN_BLOB_LOCK_DELETE);
    deleted = true;
    zn_blob_space_unlock(space_, mine, a.data(), ZN_BLOB_LOCK_DELETE);
    zn_blob_space_release(space_, mine, a.data());
  });
  wait_for_counts(space_, [](const zn_blob_space_counts& c) { return c.delete_sleepers == 1; });
  EXPECT_FALSE(deleted.load());
  EXPECT_EQ(counts().delete_tries, 0u);
  zn_blob_space_release(space_, plain, a.data());
  deleter.join();
  EXPECT_TRUE(deleted.load());
  EXPECT_EQ(counts().delete_tries, 1u);
  EXPECT_EQ(zn_blob_space_find(space_, a.data()), nullptr);
}

// Two deleters of one tag: the second one's failed try sleeps until the
// first unlocks and releases, instead of trying again at once. Every
// try but the winning one is followed by a sleep, so tries never outrun
// the wake-ups.
TEST_F(BlobSpace, TwoDeletersTakeTurnsWithoutSpinning) {
  const auto a = space_tag(5);
  zn_blob_record* first = zn_blob_space_reference(space_, a.data());
  zn_blob_space_lock(space_, first, a.data(), ZN_BLOB_LOCK_DELETE);
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    zn_blob_record* mine = zn_blob_space_reference(space_, a.data());
    zn_blob_space_lock(space_, mine, a.data(), ZN_BLOB_LOCK_DELETE);
    second_in = true;
    zn_blob_space_unlock(space_, mine, a.data(), ZN_BLOB_LOCK_DELETE);
    zn_blob_space_release(space_, mine, a.data());
  });
  // Both references are delete requests, so the second one tries, fails
  // against the first's hold and sleeps.
  wait_for_counts(space_, [](const zn_blob_space_counts& c) { return c.delete_sleepers == 1; });
  zn_blob_space_counts c = counts();
  EXPECT_EQ(c.delete_tries, 2u);  // the first's winning try, the second's failed one
  EXPECT_EQ(c.delete_waits, 1u);
  EXPECT_FALSE(second_in.load());

  zn_blob_space_unlock(space_, first, a.data(), ZN_BLOB_LOCK_DELETE);
  zn_blob_space_release(space_, first, a.data());
  second.join();
  EXPECT_TRUE(second_in.load());
  c = counts();
  // Each sleep is one wake-up and at most one more try (a spurious wake-up
  // adds a sleep and a try alike).
  EXPECT_EQ(c.delete_tries, c.delete_waits + 2);
  EXPECT_EQ(c.delete_sleepers, 0u);
}

// Deleters of one tag on four threads, round after round: the lock is
// exclusive, and the failed tries stay matched by sleeps.
TEST_F(BlobSpace, DeletersOnFourThreadsAreExclusive) {
  const auto a = space_tag(6);
  constexpr int kRounds = 200;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        zn_blob_record* mine = zn_blob_space_reference(space_, a.data());
        zn_blob_space_lock(space_, mine, a.data(), ZN_BLOB_LOCK_DELETE);
        if (inside.fetch_add(1) != 0) overlaps++;
        zn_blob_record_next_change(mine);
        inside.fetch_sub(1);
        zn_blob_space_unlock(space_, mine, a.data(), ZN_BLOB_LOCK_DELETE);
        zn_blob_space_release(space_, mine, a.data());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  const zn_blob_space_counts c = counts();
  EXPECT_LE(c.delete_tries, c.delete_waits + 4u * kRounds);
  EXPECT_EQ(c.referenced_tags, 0u);
  EXPECT_EQ(c.take_requests, c.drop_requests);
}

// A space made for 16 records holds 1000 tags referenced at once, taken on
// four threads that each lock every tag of theirs in turn: the records grow
// on demand and are kept, and tags referenced again reuse them.
TEST_F(BlobSpace, ThousandTagsAtOnceOnASpaceMadeForSixteen) {
  constexpr u32 kTags = 1000;
  std::vector<std::vector<u8>> tags;
  for (u32 i = 0; i < kTags; ++i) tags.push_back(space_tag(1000 + i));
  std::vector<zn_blob_record*> records(kTags, nullptr);
  // Each thread keeps its references until every tag is referenced.
  std::atomic<u32> holding{0};
  std::atomic<bool> let_go{false};
  std::vector<std::thread> threads;
  for (u32 t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (u32 i = t; i < kTags; i += 4) {
        records[i] = zn_blob_space_reference(space_, tags[i].data());
        zn_blob_space_lock(space_, records[i], tags[i].data(), ZN_BLOB_LOCK_WRITE);
        zn_blob_record_next_change(records[i]);
        zn_blob_space_unlock(space_, records[i], tags[i].data(), ZN_BLOB_LOCK_WRITE);
      }
      holding++;
      while (!let_go.load()) std::this_thread::yield();
      for (u32 i = t; i < kTags; i += 4) zn_blob_space_release(space_, records[i], tags[i].data());
    });
  }
  while (holding.load() < 4) std::this_thread::yield();
  zn_blob_space_counts c = counts();
  EXPECT_EQ(c.referenced_tags, kTags);
  EXPECT_EQ(c.records, kTags);
  EXPECT_EQ(c.free_records, 0u);
  for (u32 i = 0; i < kTags; ++i) {
    EXPECT_EQ(zn_blob_space_find(space_, tags[i].data()), records[i]);
    EXPECT_EQ(zn_blob_record_get_change(records[i]), 1u);
  }
  let_go = true;
  for (auto& t : threads) t.join();
  c = counts();
  EXPECT_EQ(c.referenced_tags, 0u);
  EXPECT_EQ(c.free_records, kTags);

  for (u32 i = 0; i < kTags; ++i) records[i] = zn_blob_space_reference(space_, tags[i].data());
  EXPECT_EQ(counts().records, kTags);
  for (u32 i = 0; i < kTags; ++i) zn_blob_space_release(space_, records[i], tags[i].data());
}

// Moving a Write lock frees the old tag for others and holds the new one.
TEST_F(BlobSpace, MoveLockHandsTheLockToTheNewTag) {
  const auto zero = space_tag(0);
  const auto real = space_tag(9);
  zn_blob_record* old_record = zn_blob_space_reference(space_, zero.data());
  zn_blob_record* new_record = zn_blob_space_reference(space_, real.data());
  zn_blob_space_lock(space_, old_record, zero.data(), ZN_BLOB_LOCK_WRITE);
  zn_blob_space_move_lock(space_, old_record, zero.data(), new_record, real.data(),
                          ZN_BLOB_LOCK_WRITE);
  bool old_free = false, new_free = true;
  std::thread other([&] {
    old_free = zn_blob_space_try_lock(space_, old_record, zero.data(), ZN_BLOB_LOCK_WRITE);
    if (old_free) zn_blob_space_unlock(space_, old_record, zero.data(), ZN_BLOB_LOCK_WRITE);
    new_free = zn_blob_space_try_lock(space_, new_record, real.data(), ZN_BLOB_LOCK_READ);
    if (new_free) zn_blob_space_unlock(space_, new_record, real.data(), ZN_BLOB_LOCK_READ);
  });
  other.join();
  EXPECT_TRUE(old_free);
  EXPECT_FALSE(new_free);
  EXPECT_EQ(record(old_record).lock_count, 0u);
  EXPECT_EQ(record(new_record).lock_count, 1u);
  zn_blob_space_unlock(space_, new_record, real.data(), ZN_BLOB_LOCK_WRITE);
  zn_blob_space_release(space_, old_record, zero.data());
  zn_blob_space_release(space_, new_record, real.data());
}

}  // namespace zn_blob_space_test
}  // namespace
