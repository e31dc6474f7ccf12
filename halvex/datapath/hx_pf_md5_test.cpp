// MD5-02: the boundary rule against a direct computation, short buffers and
// the length rules.
#include "halvex/datapath/hx_pf_md5.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_pf_reference_testing.h"
#include "halvex/datapath/hx_sf_md.h"
#include "halvex/foundation/hx_assert.h"

namespace {

// The rule spelled out: the first i from the minimum whose 16-byte window's
// MD5 begins with a big-endian u64 that is 1 modulo d. The mean distance d
// is solved here too, not taken from the library's solver.
u64 reference(const u8* data, u64 n, u64 min, u64 mean, u64 max) {
  const u64 d = hx_pf_reference::mean_distance(min, mean, max);
  if (n < min + 16) return std::min(max, n);
  for (u64 i = min; i < std::min(n - 15, max); ++i) {
    u8 digest[16];
    sf_md5_buffer(data + i, 16, digest);
    u64 v = 0;
    for (int j = 0; j < 8; ++j) v = (v << 8) | digest[j];
    if (v % d == 1) return i;
  }
  return std::min(max, n);
}

TEST(Md5ParserTest, MatchesTheRule) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  std::mt19937_64 rng(133);
  std::vector<u8> data(200000);
  for (u8& b : data) b = static_cast<u8>(rng());
  struct {
    u64 min, mean, max;
  } sets[] = {{128, 2048, 8192}, {64, 256, 1024}};
  for (const auto& set : sets) {
    blocklet_parser* p = blocklet_parser_create(pf_md5);
    ASSERT_EQ(blocklet_parser_set_lengths(p, set.min, set.mean, set.max), 0u);
    u64 count = 0;
    for (u64 pos = 0; pos < data.size(); ++count) {
      const u64 n = blocklet_parser_parse(p, data.data() + pos, data.size() - pos);
      ASSERT_EQ(n, reference(data.data() + pos, data.size() - pos, set.min, set.mean, set.max))
          << pos;
      pos += n;
    }
    EXPECT_GT(count, data.size() / (2 * set.mean));
    // Too short for one window after the minimum: the whole rest.
    EXPECT_EQ(blocklet_parser_parse(p, data.data(), set.min + 15), set.min + 15);
    EXPECT_EQ(blocklet_parser_parse(p, data.data(), 3), 3u);
    blocklet_parser_destroy(p);
  }
}

TEST(Md5ParserTest, IllegalLengthsAssert) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  blocklet_parser* p = blocklet_parser_create(pf_md5);
  blocklet_parser_set_mean_length(p, 128 + 63);
  std::vector<u8> data(5000, 7);
  EXPECT_EQ(hx::assertion_message([&] { blocklet_parser_parse(p, data.data(), data.size()); }),
            "pf_md5: illegal blocklet length parameters.");
  EXPECT_EQ(hx::assertion_message([&] { pf_md5(1, p->context, 0, 0); }),
            "pf_md5: Unknown operation argument.");
  blocklet_parser_destroy(p);
}

}  // namespace
