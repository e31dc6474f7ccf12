// Flex5: the preparation's divisors, the vector test against the table
// predicate, the four implementations against each other, the length rules
// and the locality of boundaries.
#include "halvex/datapath/hx_pf_flex5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

std::vector<u8> flex5_random_bytes(u64 n, u64 seed) {
  std::mt19937_64 rng(seed);
  std::vector<u8> v(n);
  for (u8& b : v) b = static_cast<u8>(rng());
  return v;
}

// Cuts the whole buffer with p and returns the blocklet lengths.
std::vector<u64> cut(blocklet_parser* p, const u8* data, u64 n) {
  std::vector<u64> out;
  for (u64 pos = 0; pos < n;) {
    const u64 len = blocklet_parser_parse(p, data + pos, n - pos);
    EXPECT_GT(len, 0u);
    if (len == 0) break;
    out.push_back(len);
    pos += len;
  }
  return out;
}

class Flex5Test : public ::testing::Test {
 protected:
  hx::ScopedAssertionHandler handler_{as_throwing_handler};
};

// Every divisor the preparation can make: the primes from 3 to 4093 and
// the cap 4095. The vector test must equal h mod d1 = 1 for every h.
TEST_F(Flex5Test, MultiplyByInverseEqualsTheTablePredicateExhaustively) {
  u64 divisors = 0;
  for (u64 d1 = 3; d1 <= PF_FLEX5_MAX_D1; d1 += 2) {
    if (!misc_is_prime(d1) && d1 != PF_FLEX5_MAX_D1) continue;
    ++divisors;
    u16 k, add, thr;
    pf_flex5_lanes(d1, &k, &add, &thr);
    for (u32 h = 0; h < 65536; ++h) {
      if (pf_flex5_lane_test(static_cast<u16>(h), k, add, thr) != (h % d1 == 1)) {
        FAIL() << "d1 " << d1 << " h " << h;
      }
    }
  }
  EXPECT_EQ(divisors, 563u + 1u);  // the odd primes below 4096, and the cap
}

TEST_F(Flex5Test, PreparationDivisors) {
  struct {
    u64 min, mean, max;
    u64 d, s1, d1, s2;
  } cases[] = {
      {512, 2048, 8192, 1549, 1549, 1549, 1},
      {2048, 8192, 32768, 6197, 3099, 3109, 2},
      {64, 16384, 0x1400000, 0, 0, 0, 0},  // only checked for agreement with the parse below
  };
  for (const auto& c : cases) {
    const u64 d = blocklet_parser_mean_distance(c.min, c.mean, c.max);
    u64 s1, d1, s2;
    pf_flex5_split(d, &s1, &d1, &s2);
    if (c.d != 0) {
      EXPECT_EQ(d, c.d);
      EXPECT_EQ(s1, c.s1);
      EXPECT_EQ(d1, c.d1);
      EXPECT_EQ(s2, c.s2);
    }
    blocklet_parser* p = blocklet_parser_create(pf_flex5_01);
    ASSERT_EQ(blocklet_parser_set_lengths(p, c.min, c.mean, c.max), 0u);
    u64 pd1, ps2;
    const u8* table;
    EXPECT_FALSE(pf_flex5_prepared(p->context, &pd1, &ps2, &table));
    std::vector<u8> data = flex5_random_bytes(100, 1);
    blocklet_parser_parse(p, data.data(), data.size());
    ASSERT_TRUE(pf_flex5_prepared(p->context, &pd1, &ps2, &table));
    EXPECT_EQ(pd1, d1);
    EXPECT_EQ(ps2, s2);
    for (u64 i = 0; i < 65536; ++i) {
      if (table[i] != (i % d1 == 1 ? 1 : 0)) FAIL() << "table entry " << i;
    }
    blocklet_parser_destroy(p);
  }
}

TEST_F(Flex5Test, ChangingTheMeanBetweenParsesRebuildsTheDivisors) {
  blocklet_parser* p = blocklet_parser_create(pf_flex5_03);
  std::vector<u8> data = flex5_random_bytes(40000, 2);
  blocklet_parser_parse(p, data.data(), data.size());
  u64 d1, s2;
  const u8* table;
  ASSERT_TRUE(pf_flex5_prepared(p->context, &d1, &s2, &table));
  EXPECT_EQ(d1, 1549u);
  EXPECT_EQ(s2, 1u);
  blocklet_parser_set_min_length(p, 2048);
  blocklet_parser_set_mean_length(p, 8192);
  blocklet_parser_set_max_length(p, 32768);
  EXPECT_FALSE(pf_flex5_prepared(p->context, &d1, &s2, &table));
  blocklet_parser_parse(p, data.data(), data.size());
  ASSERT_TRUE(pf_flex5_prepared(p->context, &d1, &s2, &table));
  EXPECT_EQ(d1, 3109u);
  EXPECT_EQ(s2, 2u);
  blocklet_parser_destroy(p);
}

// The four implementations on the same data cut the same blocklets, for
// parameter sets with and without a second stage, on random data and on
// data without any candidates, with lengths that exercise every tail of the
// vector scan.
TEST_F(Flex5Test, FourImplementationsAgree) {
  const blocklet_parser_fn impls[] = {pf_flex5_01, pf_flex5_02, pf_flex5_03, pf_flex5_ck};
  struct {
    u64 min, mean, max;
  } sets[] = {{512, 2048, 8192},
              {2048, 8192, 32768},
              {64, 128, 256},
              {64, 16384, 65536},
              {100, 1000, 1017}};
  std::vector<std::vector<u8>> inputs = {flex5_random_bytes(1 << 20, 3), std::vector<u8>(100000, 0),
                                         std::vector<u8>(70000, 0xA5)};
  std::string text;
  for (int i = 0; text.size() < 200000; ++i)
    text += "The quick brown fox " + std::to_string(i * 7919) + ". ";
  inputs.emplace_back(text.begin(), text.end());
  for (const auto& set : sets) {
    std::vector<blocklet_parser*> parsers;
    for (blocklet_parser_fn fn : impls) {
      parsers.push_back(blocklet_parser_create(fn));
      EXPECT_EQ(blocklet_parser_set_lengths(parsers.back(), set.min, set.mean, set.max), 0u);
    }
    for (const std::vector<u8>& in : inputs) {
      const std::vector<u64> want = cut(parsers[0], in.data(), in.size());
      for (size_t i = 1; i < parsers.size(); ++i)
        EXPECT_EQ(cut(parsers[i], in.data(), in.size()), want) << i;
      // Short lengths, from odd alignments too.
      for (u64 n = 0; n < 3 * set.min && n + 7 < in.size(); n += 1 + n / 64) {
        for (u64 off = 0; off < 8; off += 3) {
          const u64 expect = blocklet_parser_parse(parsers[0], in.data() + off, n);
          for (size_t i = 1; i < parsers.size(); ++i) {
            EXPECT_EQ(blocklet_parser_parse(parsers[i], in.data() + off, n), expect)
                << i << " " << n;
          }
        }
      }
    }
    for (blocklet_parser* p : parsers) blocklet_parser_destroy(p);
  }
}

// Flex5-03's scan (32 positions a vector with AVX-512BW, else 8 with SSE2)
// and Flex5-CK (which asserts when any scan differs from the byte scan)
// against Flex5-01, for counts of positions around the vector widths at
// every alignment of a 64-byte line, on data with frequent candidates, none
// (zeros) and short periods. A count of k positions is a parse of min + k
// bytes.
TEST_F(Flex5Test, VectorScansMatchTheByteScanAtEveryAlignmentAndCount) {
  struct Input {
    const char* name;
    std::vector<u8> bytes;
  };
  std::vector<Input> inputs = {{"random", flex5_random_bytes(4096, 8)},
                               {"zeros", std::vector<u8>(4096, 0)}};
  for (u64 period : {2, 3, 5, 16, 17, 31}) {
    const std::vector<u8> pattern = flex5_random_bytes(period, period);
    std::vector<u8> bytes(4096);
    for (u64 i = 0; i < bytes.size(); ++i) bytes[i] = pattern[i % period];
    inputs.push_back({"period", bytes});
  }
  struct {
    u64 min, mean, max;
  } sets[] = {{64, 128, 256}, {64, 1000, 4000}, {512, 2048, 8192}};
  for (const auto& set : sets) {
    blocklet_parser* bytes = blocklet_parser_create(pf_flex5_01);
    blocklet_parser* vector = blocklet_parser_create(pf_flex5_03);
    blocklet_parser* check = blocklet_parser_create(pf_flex5_ck);
    for (blocklet_parser* p : {bytes, vector, check})
      ASSERT_EQ(blocklet_parser_set_lengths(p, set.min, set.mean, set.max), 0u);
    for (const Input& in : inputs) {
      for (u64 off = 0; off < 64; ++off) {
        for (u64 k = 0; k <= 100; ++k) {
          const u8* at = in.bytes.data() + off;
          const u64 n = set.min + k;
          const u64 want = blocklet_parser_parse(bytes, at, n);
          ASSERT_EQ(blocklet_parser_parse(vector, at, n), want)
              << in.name << " min " << set.min << " offset " << off << " positions " << k;
          ASSERT_NO_THROW(blocklet_parser_parse(check, at, n));
        }
      }
      // The whole input, through scans of every length the cuts leave.
      EXPECT_EQ(cut(vector, in.bytes.data(), in.bytes.size()),
                cut(bytes, in.bytes.data(), in.bytes.size()))
          << in.name;
    }
    for (blocklet_parser* p : {bytes, vector, check}) blocklet_parser_destroy(p);
  }
  if (std::string(pf_flex5_03_scan_name()) != "avx512bw")
    GTEST_SKIP() << "no AVX-512BW here: only the SSE2 scan was compared";
}

TEST_F(Flex5Test, LengthsStayWithinMinimumAndMaximum) {
  blocklet_parser* p = blocklet_parser_create(pf_flex5_03);
  std::vector<u8> data = flex5_random_bytes(4 << 20, 4);
  std::vector<u64> lengths = cut(p, data.data(), data.size());
  u64 total = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    total += lengths[i];
    if (i + 1 < lengths.size()) {
      EXPECT_GE(lengths[i], 512u);
      EXPECT_LE(lengths[i], 8192u);
    }
  }
  EXPECT_EQ(total, data.size());
  // Mean near the target (random data, ~2000 blocklets).
  const double mean = static_cast<double>(total) / static_cast<double>(lengths.size());
  EXPECT_GT(mean, 1800.0);
  EXPECT_LT(mean, 2300.0);
  for (u64 n : {0ull, 1ull, 100ull, 511ull, 512ull})
    EXPECT_EQ(blocklet_parser_parse(p, data.data(), n), n);
  // No candidate at all: the blocklet ends at the maximum.
  std::vector<u8> zeros(20000, 0);
  EXPECT_EQ(blocklet_parser_parse(p, zeros.data(), zeros.size()), 8192u);
  EXPECT_EQ(blocklet_parser_parse(p, zeros.data(), 5000), 5000u);
  blocklet_parser_destroy(p);
}

// An insertion moves only the boundaries near it: the cut points before it
// are unchanged and those well after it are the old ones shifted.
TEST_F(Flex5Test, InsertionMovesOnlyNearbyBoundaries) {
  std::vector<u8> data = flex5_random_bytes(1 << 20, 5);
  std::vector<u8> edited = data;
  const u64 at = 500000;
  const std::vector<u8> inserted = flex5_random_bytes(37, 6);
  edited.insert(edited.begin() + at, inserted.begin(), inserted.end());
  blocklet_parser* p = blocklet_parser_create(pf_flex5_03);
  auto offsets = [&](const std::vector<u8>& in) {
    std::vector<u64> cuts;
    u64 pos = 0;
    for (u64 len : cut(p, in.data(), in.size())) cuts.push_back(pos += len);
    return cuts;
  };
  const std::vector<u64> before = offsets(data);
  const std::vector<u64> after = offsets(edited);
  u64 same_before = 0, shifted_after = 0, lost = 0;
  for (u64 c : before) {
    if (c < at) {
      EXPECT_TRUE(std::binary_search(after.begin(), after.end(), c)) << c;
      ++same_before;
    } else if (c > at + 3 * 8192) {
      EXPECT_TRUE(std::binary_search(after.begin(), after.end(), c + inserted.size())) << c;
      ++shifted_after;
    } else if (!std::binary_search(after.begin(), after.end(), c + inserted.size())) {
      ++lost;
    }
  }
  EXPECT_GT(same_before, 200u);
  EXPECT_GT(shifted_after, 200u);
  EXPECT_LE(lost, 3u);
  blocklet_parser_destroy(p);
}

TEST_F(Flex5Test, BadLengthsAssertAtPreparation) {
  struct {
    u64 min, mean, max;
    const char* text;
  } cases[] = {
      {63, 2048, 8192, "Min."},  {512, 2048, 0x1400001, "Max."}, {8192, 9000, 8192, "MM."},
      {512, 515, 8192, "Mean."}, {512, 9000, 8192, "Mean."},
  };
  std::vector<u8> data = flex5_random_bytes(20000, 7);
  for (const auto& c : cases) {
    blocklet_parser* p = blocklet_parser_create(pf_flex5_02);
    blocklet_parser_set_min_length(p, c.min);
    blocklet_parser_set_mean_length(p, c.mean);
    blocklet_parser_set_max_length(p, c.max);
    EXPECT_EQ(hx::assertion_message([&] { blocklet_parser_parse(p, data.data(), data.size()); }),
              c.text);
    blocklet_parser_destroy(p);
  }
}

TEST_F(Flex5Test, ContextIsRequired) {
  EXPECT_EQ(hx::assertion_message([] { pf_flex5_01(PARSER_OP_GET_MIN, nullptr, 0, 0); }),
            "p_context can not be NULL for operation 4017");
  EXPECT_EQ(hx::assertion_message([] { pf_flex5_03(1, nullptr, 0, 0); }),
            "p_context can not be NULL for operation 1");
  alignas(16) u8 context[PF_FLEX5_CONTEXT_SIZE] = {};
  EXPECT_EQ(hx::assertion_message([&] { pf_flex5_03(1, context, 0, 0); }),
            "Flex5-03: Unknown operation argument.");
}

}  // namespace
