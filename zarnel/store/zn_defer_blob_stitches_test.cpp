// Deferred BLOB stitches: each source's stitches come back in the order
// added, the bounds refuse an add and leave the set as it was, clear
// empties it, and nothing after create allocates (proved by a memory limit
// that refuses any new block while the set works, in a child process).
#include "zarnel/store/zn_defer_blob_stitches.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_kinds.h"

namespace {
namespace zn_defer_blob_stitches_test {

constexpr u32 kWidth = 20;

struct Tag {
  u8 b[kWidth];
  explicit Tag(u8 first) {
    std::memset(b, 0xA5, sizeof b);
    b[0] = first;
  }
};

struct Taken {
  u64 source = 0;
  u64 target = 0;
  u64 length = 0;
  u8 flag = 0;
  bool operator==(const Taken&) const = default;
};

// Every stitch of the source, oldest first.
std::vector<Taken> drain(zn_defer_blob_stitches* set, const Tag& tag) {
  std::vector<Taken> out;
  Taken t;
  while (zn_defer_blob_stitches_remove(set, tag.b, &t.source, &t.target, &t.length, &t.flag))
    out.push_back(t);
  return out;
}

TEST(DeferBlobStitches, EachSourceGivesItsStitchesBackInTheOrderAdded) {
  zn_defer_blob_stitches* set = zn_defer_blob_stitches_create(4, 8, kWidth);
  const Tag a(1), b(2), none(3);
  ASSERT_TRUE(zn_defer_blob_stitches_add(set, a.b, 100, 0, 10, 1));
  ASSERT_TRUE(zn_defer_blob_stitches_add(set, a.b, 200, 10, 20, 0));
  ASSERT_TRUE(zn_defer_blob_stitches_add(set, b.b, 900, 30, 5, 7));
  ASSERT_TRUE(zn_defer_blob_stitches_add(set, a.b, 300, 35, 30, 255));
  EXPECT_EQ(zn_defer_blob_stitches_source_count(set), 2u);
  EXPECT_EQ(zn_defer_blob_stitches_stitch_count(set), 4u);

  EXPECT_EQ(drain(set, a),
            (std::vector<Taken>{{100, 0, 10, 1}, {200, 10, 20, 0}, {300, 35, 30, 255}}));
  EXPECT_FALSE(zn_defer_blob_stitches_has_source(set, a.b));
  EXPECT_TRUE(zn_defer_blob_stitches_has_source(set, b.b));
  EXPECT_FALSE(zn_defer_blob_stitches_has_source(set, none.b));

  Tag some(0);
  ASSERT_TRUE(zn_defer_blob_stitches_get_source(set, some.b));
  EXPECT_EQ(std::memcmp(some.b, b.b, kWidth), 0);
  EXPECT_EQ(drain(set, b), (std::vector<Taken>{{900, 30, 5, 7}}));

  // An empty set: no source, and a remove leaves the outputs alone.
  EXPECT_FALSE(zn_defer_blob_stitches_get_source(set, some.b));
  Taken untouched{1, 2, 3, 4};
  EXPECT_FALSE(zn_defer_blob_stitches_remove(set, a.b, &untouched.source, &untouched.target,
                                             &untouched.length, &untouched.flag));
  EXPECT_EQ(untouched, (Taken{1, 2, 3, 4}));
  EXPECT_EQ(zn_defer_blob_stitches_free_count(set), 8u);
  zn_defer_blob_stitches_destroy(set);
}

// A refused add answers false and changes nothing: the same sources, the
// same stitches in the same order, the same free records.
TEST(DeferBlobStitches, BoundsRefuseAnAddAndLeaveTheSetUnchanged) {
  struct Row {
    const char* name;
    u64 sources;
    u64 stitches;
    std::vector<u8> tags;        // the source of each add, in turn
    std::vector<bool> accepted;  // what each add answers
  };
  const Row rows[] = {
      {"a third source while two are held", 2, 8, {1, 2, 3, 1, 2}, {true, true, false, true, true}},
      {"every record in use", 4, 3, {1, 2, 1, 3, 1}, {true, true, true, false, false}},
      {"no stitches at all", 4, 0, {1, 1}, {false, false}},
      {"no sources at all", 0, 4, {1, 2}, {false, false}},
      {"one source, one stitch", 1, 1, {1, 1, 2}, {true, false, false}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zn_defer_blob_stitches* set = zn_defer_blob_stitches_create(r.sources, r.stitches, kWidth);
    std::vector<std::vector<Taken>> expected(256);
    for (size_t i = 0; i < r.tags.size(); ++i) {
      const Tag tag(r.tags[i]);
      const u64 sources = zn_defer_blob_stitches_source_count(set);
      const u64 held = zn_defer_blob_stitches_stitch_count(set);
      const u64 free = zn_defer_blob_stitches_free_count(set);
      const bool added = zn_defer_blob_stitches_add(set, tag.b, 1000 + i, i, 1, 0);
      EXPECT_EQ(added, r.accepted[i]) << i;
      if (added) {
        expected[r.tags[i]].push_back(Taken{1000 + i, i, 1, 0});
        continue;
      }
      EXPECT_EQ(zn_defer_blob_stitches_source_count(set), sources) << i;
      EXPECT_EQ(zn_defer_blob_stitches_stitch_count(set), held) << i;
      EXPECT_EQ(zn_defer_blob_stitches_free_count(set), free) << i;
    }
    for (u8 t = 1; t <= 3; ++t) EXPECT_EQ(drain(set, Tag(t)), expected[t]) << int(t);
    zn_defer_blob_stitches_destroy(set);
  }
}

TEST(DeferBlobStitches, ClearEmptiesTheSetAndGivesEveryRecordBack) {
  zn_defer_blob_stitches* set = zn_defer_blob_stitches_create(3, 6, kWidth);
  for (u8 t = 1; t <= 3; ++t)
    for (u64 i = 0; i < 2; ++i) ASSERT_TRUE(zn_defer_blob_stitches_add(set, Tag(t).b, i, i, 4, 0));
  EXPECT_EQ(hx::assertion_message([&] { zn_defer_blob_stitches_clear(set); }), "");
  EXPECT_EQ(zn_defer_blob_stitches_source_count(set), 0u);
  EXPECT_EQ(zn_defer_blob_stitches_free_count(set), 6u);
  Tag some(0);
  EXPECT_FALSE(zn_defer_blob_stitches_get_source(set, some.b));
  // Full capacity again, then clear on an empty set is harmless.
  for (u8 t = 4; t <= 6; ++t)
    for (u64 i = 0; i < 2; ++i) ASSERT_TRUE(zn_defer_blob_stitches_add(set, Tag(t).b, i, i, 4, 0));
  zn_defer_blob_stitches_clear(set);
  zn_defer_blob_stitches_clear(set);
  zn_defer_blob_stitches_destroy(set);
}

// With the memory limit set at what is allocated now, any new block would
// end in the allocator's "Out of memory." assertion: the set fills to both
// bounds, is refused, drains and clears within what create took. The
// limit is the process's, so the work runs in a child of this one thread,
// where no other thread of the test program can allocate meanwhile.
TEST(DeferBlobStitches, NothingIsAllocatedAfterCreate) {
  constexpr u64 kSources = 64;
  constexpr u64 kStitches = 256;
  const pid_t pid = fork();
  if (pid == 0) {
    zn_defer_blob_stitches* set = zn_defer_blob_stitches_create(kSources, kStitches, kWidth);
    mb_set_memory_limit(mb_get_allocated_bytes(nullptr));
    u64 refused = 0;
    const std::string failure = hx::assertion_message([&] {
      for (int round = 0; round < 2; ++round) {
        for (u64 i = 0; i < kStitches + 8; ++i) {
          Tag tag(static_cast<u8>(i % (kSources + 4)));  // more sources than fit
          if (!zn_defer_blob_stitches_add(set, tag.b, i, i, 1, 0)) ++refused;
        }
        Tag some(0);
        while (zn_defer_blob_stitches_get_source(set, some.b)) {
          u64 s, t, l;
          u8 f;
          if (round == 0) {
            while (zn_defer_blob_stitches_remove(set, some.b, &s, &t, &l, &f)) {
            }
          } else {
            zn_defer_blob_stitches_clear(set);
          }
        }
      }
    });
    mb_set_memory_limit(~u64{0});
    if (!failure.empty()) {
      std::fprintf(stderr, "assertion under the limit: %s\n", failure.c_str());
      _exit(1);
    }
    if (refused == 0) _exit(2);
    if (zn_defer_blob_stitches_free_count(set) != kStitches) _exit(3);
    zn_defer_blob_stitches_destroy(set);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 1 allocated, 2 never refused, 3 records lost
}

TEST(DeferBlobStitches, MisuseAndDamageAssertWithTheirTexts) {
  zn_defer_blob_stitches* set = zn_defer_blob_stitches_create(2, 2, kWidth);
  const Tag a(1);
  EXPECT_EQ(hx::assertion_message([&] { zn_defer_blob_stitches_add(set, a.b, 0, 0, 0, 0); }),
            "Invalid length.");
  EXPECT_EQ(zn_defer_blob_stitches_stitch_count(set), 0u);
  ASSERT_TRUE(zn_defer_blob_stitches_add(set, a.b, 0, 0, 1, 0));
  ASSERT_TRUE(zn_defer_blob_stitches_add(set, a.b, 1, 1, 1, 0));
  EXPECT_EQ(hx::assertion_message([&] { zn_defer_blob_stitches_destroy(set); }),
            "Destroying zn_defer_blob_stitches_t with 1 BLOB(s) that have deferred stitches.");
  zn_defer_blob_stitches_clear(set);
  zn_defer_blob_stitches_destroy(set);

  EXPECT_EQ(hx::assertion_message([] { zn_defer_blob_stitches_check(nullptr); }),
            "Defer BLOB stitches object is NULL.");
  alignas(16) u8 stray[128] = {};
  EXPECT_EQ(hx::assertion_message([&] {
              zn_defer_blob_stitches_check(reinterpret_cast<zn_defer_blob_stitches*>(stray));
            }),
            "Defer BLOB stitches object Mag1.");
  EXPECT_EQ(hx::assertion_message([] { zn_defer_blob_stitches_create(1, 1, 0); }),
            "Invalid BLOB tag width.");
}

}  // namespace zn_defer_blob_stitches_test
}  // namespace
