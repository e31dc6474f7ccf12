// The fake deferred stitches, as the stitch master will use them: each
// source's stitches back in the order added, the bounds on sources and
// stitches refusing an add without changing the set, clear and destroy.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/standin/zn_defer_stitches_testing.h"

namespace {
namespace zn_defer_stitches_fake_test {

using zn_defer_stitches_testing::FakeDeferredStitches;
using Registered = zn::scoped_standin_fake<zn::stitch_standin_fake>;

// Given to each create in these tests and also the size of the tag buffer below. The two must
// agree, since the set is handed a bare pointer and knows the tag's length only from the create
// call.
constexpr u32 kWidth = 16;

// A tag that differs from others only in its first byte, the rest being zero, so two tags are
// equal exactly when their first bytes are.
struct TagOf {
  u8 b[kWidth] = {};
  explicit TagOf(u8 first) { b[0] = first; }
};

// Takes every stitch of `tag` back: their source offsets in order.
std::vector<u64> drain(zn_defer_blob_stitches* set, const TagOf& tag) {
  std::vector<u64> out;
  u64 source = 0, target = 0, length = 0;
  u8 flag = 0;
  // Ends when remove answers false for this source; other sources keep their stitches. A source
  // with none gives an empty vector.
  while (zn_defer_blob_stitches_remove(set, tag.b, &source, &target, &length, &flag))
    out.push_back(source);
  return out;
}

TEST(FakeDeferredStitches, EachSourceGivesItsStitchesBackInTheOrderAdded) {
  FakeDeferredStitches fake;
  Registered on(&fake);
  zn_defer_blob_stitches* set = zn_defer_blob_stitches_create(4, 8, kWidth);
  const TagOf a(1), b(2);
  // Source b is added between a's stitches, so the order checked is the one within each source,
  // not that of the whole set.
  ASSERT_TRUE(zn_defer_blob_stitches_add(set, a.b, 100, 0, 10, 1));
  ASSERT_TRUE(zn_defer_blob_stitches_add(set, b.b, 500, 10, 20, 0));
  ASSERT_TRUE(zn_defer_blob_stitches_add(set, a.b, 200, 30, 10, 0));
  ASSERT_TRUE(zn_defer_blob_stitches_add(set, a.b, 300, 40, 10, 0));
  u64 source = 0, target = 0, length = 0;
  u8 flag = 0;
  ASSERT_TRUE(zn_defer_blob_stitches_remove(set, a.b, &source, &target, &length, &flag));
  EXPECT_EQ(source, 100u);
  EXPECT_EQ(target, 0u);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(drain(set, a), (std::vector<u64>{200, 300}));
  EXPECT_FALSE(zn_defer_blob_stitches_has_source(set, a.b));
  EXPECT_TRUE(zn_defer_blob_stitches_has_source(set, b.b));
  // Starts as tag 0, which was never added. With a drained, b is the only source left, so reading
  // 2 proves that the call wrote the tag.
  TagOf some(0);
  ASSERT_TRUE(zn_defer_blob_stitches_get_source(set, some.b));
  EXPECT_EQ(some.b[0], 2u);
  EXPECT_EQ(drain(set, b), std::vector<u64>{500});
  EXPECT_FALSE(zn_defer_blob_stitches_get_source(set, some.b));
  zn_defer_blob_stitches_destroy(set);
  EXPECT_EQ(fake.live_sets(), 0u);
}

TEST(FakeDeferredStitches, BoundsRefuseAnAddAndLeaveTheSetUnchanged) {
  FakeDeferredStitches fake;
  Registered on(&fake);
  struct Row {
    const char* what;
    u64 sources, stitches;
    std::vector<u8> adds;  // the source of each add, in order
    std::vector<bool> accepted;
  };
  // In the first row sources 1 and 2 fill both places and 3 is refused, but 1 and 2 still accept
  // more: held runs 1, 2, 2, 3, 4.
  const Row rows[] = {
      {"a third source while two are held", 2, 8, {1, 2, 3, 1, 2}, {true, true, false, true, true}},
      {"every stitch in use", 4, 2, {1, 2, 1}, {true, true, false}},
      {"no stitches: every add refused", 4, 0, {1}, {false}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    zn_defer_blob_stitches* set = zn_defer_blob_stitches_create(r.sources, r.stitches, kWidth);
    u64 held = 0;
    for (size_t i = 0; i < r.adds.size(); ++i) {
      const TagOf tag(r.adds[i]);
      EXPECT_EQ(zn_defer_blob_stitches_add(set, tag.b, i, i, 1, 0), r.accepted[i]) << i;
      // An accepted add counts 1 and a refused one 0, so the next check also proves that a refusal
      // left the set alone.
      held += r.accepted[i];
      EXPECT_EQ(fake.held(set), held);
    }
    // Destroy refuses a set that still holds stitches, so it is cleared first.
    zn_defer_blob_stitches_clear(set);
    EXPECT_EQ(fake.held(set), 0u);
    zn_defer_blob_stitches_destroy(set);
  }
}

TEST(FakeDeferredStitches, MisuseIsRefusedAsTheSetRefusesIt) {
  FakeDeferredStitches fake;
  Registered on(&fake);
  zn_defer_blob_stitches* set = zn_defer_blob_stitches_create(2, 2, kWidth);
  const TagOf a(1);
  // A zero length is a caller's error and asserts, whereas a full set just answers false.
  EXPECT_EQ(hx::assertion_message([&] { zn_defer_blob_stitches_add(set, a.b, 0, 0, 0, 0); }),
            "Invalid length.");
  ASSERT_TRUE(zn_defer_blob_stitches_add(set, a.b, 0, 0, 1, 0));
  EXPECT_EQ(hx::assertion_message([&] { zn_defer_blob_stitches_destroy(set); }),
            "Destroying zn_defer_blob_stitches_t with 1 BLOB(s) that have deferred stitches.");
  // The refused destroy left the set alive, so it can still be cleared and destroyed properly.
  zn_defer_blob_stitches_clear(set);
  zn_defer_blob_stitches_destroy(set);
}

TEST(FakeDeferredStitches, WithoutAFakeTheStandInsAssert) {
  EXPECT_EQ(hx::assertion_message([] { zn_defer_blob_stitches_create(1, 1, kWidth); }),
            "zn_defer_blob_stitches_create is not supported.");
}

}  // namespace zn_defer_stitches_fake_test
}  // namespace
