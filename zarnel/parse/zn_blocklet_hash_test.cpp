// Blocklet hash: equality by width and bytes, no stale bytes after a
// narrower set, the partial hash, and the serialised form read back from
// short or hostile bytes.
#include "zarnel/parse/zn_blocklet_hash.h"

#include <gtest/gtest.h>

#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

namespace {

const u8 kBytes[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(BlockletHash, EqualityAndSet) {
  zn_blocklet_hash a, b;
  zn_blocklet_hash_initialise(&a, kBytes, 16);
  zn_blocklet_hash_initialise(&b, kBytes, 20);
  EXPECT_FALSE(zn_blocklet_hash_is_equal(&a, &b));  // same leading bytes, other width
  zn_blocklet_hash_set(&b, kBytes, 16);
  EXPECT_TRUE(zn_blocklet_hash_is_equal(&a, &b));
  zn_blocklet_hash_set(&b, kBytes, 4);
  for (u64 i = 4; i < 32; ++i) EXPECT_EQ(b.bytes[i], 0) << i;     // nothing stale
  EXPECT_EQ(zn_blocklet_hash_get_partial_hash(&b), 0x04030201u);  // zero fill
  EXPECT_EQ(zn_blocklet_hash_get_partial_hash(&a), 0x0807060504030201ull);
  EXPECT_EQ(hx::assertion_message([&] { zn_blocklet_hash_set(&a, kBytes, 33); }),
            "Blocklet hash width larger than maximum hash width.");
  zn_blocklet_hash* c = zn_blocklet_hash_copy(&a);
  EXPECT_TRUE(zn_blocklet_hash_is_equal(c, &a));
  zn_blocklet_hash_destroy(c);
  zn_blocklet_hash_finalise(&a);
  EXPECT_EQ(hx::assertion_message([&] { zn_blocklet_hash_check(&a); }),
            "Incorrect starting magic number.");
}

TEST(BlockletHash, SerialisedForm) {
  zn_blocklet_hash a;
  zn_blocklet_hash_initialise(&a, kBytes, 16);
  std::vector<u8> out(17);
  u64 written = 0;
  zn_blocklet_hash_serialise(&a, out.data(), 17, &written);
  EXPECT_EQ(written, 17u);
  EXPECT_EQ(out[0], 16);
  EXPECT_EQ(out[16], 16);
  zn_blocklet_hash back;
  zn_blocklet_hash_initialise(&back, nullptr, 0);
  u64 consumed = 0;
  // One byte short: refused, the hash untouched.
  u64 es = zn_blocklet_hash_deserialise(&back, out.data(), 16, &consumed);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "Internal reference #79EC6EB3");
  es_free(es);
  EXPECT_EQ(back.width, 0u);
  ASSERT_EQ(zn_blocklet_hash_deserialise(&back, out.data(), 17, &consumed), 0u);
  EXPECT_EQ(consumed, 17u);
  EXPECT_TRUE(zn_blocklet_hash_is_equal(&a, &back));
  // A peer's width above 32 is an error, not an assertion.
  std::vector<u8> wide(64, 0);
  wide[0] = 33;
  es = zn_blocklet_hash_deserialise(&back, wide.data(), wide.size(), &consumed);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "Blocklet hash width larger than maximum hash width.");
  es_free(es);
  EXPECT_EQ(
      hx::assertion_message([&] { zn_blocklet_hash_serialise(&a, out.data(), 16, &written); }),
      "Unexpected serialised length.");
}

}  // namespace
