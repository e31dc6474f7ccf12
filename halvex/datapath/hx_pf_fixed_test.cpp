// Fixed-01: one settable length, the remainder last, and its refusals.
#include "halvex/datapath/hx_pf_fixed.h"

#include <gtest/gtest.h>

#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

namespace {

TEST(FixedParserTest, CutsEqualLengthsAndTheRemainder) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  blocklet_parser* p = blocklet_parser_create(blocklet_parser_find_by_id(BLOCKLET_PARSER_FIXED));
  std::vector<u8> data(10000, 1);
  std::vector<u64> lengths;
  // The loop ends because a parse of a non-empty remainder returns at least 1.
  for (u64 pos = 0; pos < data.size();) {
    const u64 n = blocklet_parser_parse(p, data.data() + pos, data.size() - pos);
    lengths.push_back(n);
    pos += n;
  }
  // Four blocklets of 2048 cover 8192 bytes, which leaves 1808 of the 10000.
  EXPECT_EQ(lengths, (std::vector<u64>{2048, 2048, 2048, 2048, 1808}));
  // 64 is the smallest mean accepted, and the minimum and maximum follow it because all three
  // getters read the same field.
  blocklet_parser_set_mean_length(p, 64);
  EXPECT_EQ(blocklet_parser_get_min_length(p), 64u);
  EXPECT_EQ(blocklet_parser_get_max_length(p), 64u);
  EXPECT_EQ(blocklet_parser_parse(p, data.data(), 1000), 64u);
  // The 64-byte floor binds the setting, not the result: a 10-byte buffer comes back whole.
  EXPECT_EQ(blocklet_parser_parse(p, data.data(), 10), 10u);
  blocklet_parser_destroy(p);
}

TEST(FixedParserTest, Refusals) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  blocklet_parser* p = blocklet_parser_create(pf_fixed);
  // 63 is one below the limit, so this pins the exact edge of the check.
  EXPECT_EQ(hx::assertion_message([&] { blocklet_parser_set_mean_length(p, 63); }),
            "pf_fixed: Blocklet size too small.");
  EXPECT_EQ(hx::assertion_message([&] { blocklet_parser_set_min_length(p, 512); }),
            "pf_fixed: Cannot set minimum length.");
  EXPECT_EQ(hx::assertion_message([&] { blocklet_parser_set_max_length(p, 8192); }),
            "pf_fixed: Cannot set maximum length.");
  // None of the three refused setters may have touched the default.
  EXPECT_EQ(blocklet_parser_get_mean_length(p), 2048u);
  // From outside: an error stack, and the length stays.
  const u64 es = blocklet_parser_set_lengths(p, 512, 63, 8192);
  ASSERT_NE(es, 0u);
  // The caller owns the returned error stack and has to free it.
  es_free(es);
  EXPECT_EQ(blocklet_parser_get_mean_length(p), 2048u);
  // The 512 and 8192 are accepted but dropped, which is why the maximum then reads 4096.
  EXPECT_EQ(blocklet_parser_set_lengths(p, 512, 4096, 8192), 0u);
  EXPECT_EQ(blocklet_parser_get_max_length(p), 4096u);
  blocklet_parser_destroy(p);
}

}  // namespace
