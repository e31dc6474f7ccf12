// Parsed blocklets: the consistency rules as a table (first rule broken,
// its code and text), and the pattern matcher by length, digest and bytes.
#include "zarnel/parse/zn_parsed_blocklet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

namespace {

// Hashes one buffer with a short-lived hasher. `answer` must have room for the digest of the
// chosen algorithm, 16 bytes for MD5.
void sg_whole_id(u32 id, const void* data, u64 length, u8* answer) {
  signature* sg = sg_create(id);
  sg_whole(sg, data, length, answer);
  sg_destroy(sg);
}

// One-letter names keep each row of the rules table on one line.
constexpr u32 M = ZN_BLOCKLET_META_DATA;
constexpr u32 C = ZN_BLOCKLET_COMPRESSED;
constexpr u32 I = ZN_BLOCKLET_INCOMPRESSIBLE;
constexpr u32 S = ZN_BLOCKLET_SKIPPED_FILTER;
constexpr u32 P = ZN_BLOCKLET_PATTERN;

TEST(ParsedBlocklet, Rules) {
  // Each row gives the record's fields and the expected outcome. Data input length must equal the
  // length, so 99 against 100 fails, while a meta-data row may have 40 against 100. An unfiltered
  // length of 130 is valid for a filtered blocklet, but 120 with S is refused, because a skipped
  // filter cannot have changed the size.
  struct Case {
    u64 length, compressed, input, unfiltered;
    u32 flags, pattern;
    const char* error;  // NULL: valid
    u32 code;
  } cases[] = {
      {100, 0, 100, 100, S, 0, nullptr, 0},
      {100, 0, 100, 130, 0, 0, nullptr, 0},
      {100, 0, 40, 0, M, 0, nullptr, 0},
      {100, 60, 100, 100, C, 0, nullptr, 0},
      {100, 0, 100, 100, P, 0x41414141, nullptr, 0},
      {100, 0, 100, 100, C, 0, "Compressed length should not be zero for compressed blocklets.", 8},
      {100, 101, 100, 100, C, 0, "Compressed length is bigger than blocklet length.", 8},
      {100, 60, 100, 100, C | I, 0, "Compressed blocklet is flagged as incompressible.", 8},
      {100, 60, 100, 100, C | P, 0, "Pattern blocklets are not compressed.", ES_NO_CODE},
      {100, 60, 100, 100, 0, 0, "Compressed length should be zero for uncompressed blocklets.", 8},
      {100, 0, 100, 5, M, 0, "Unfiltered length is incorrect.", 8},
      {100, 0, 100, 0, M | S, 0, "Blocklet cannot be flagged SKIPPED_FILTER and META_DATA.", 8},
      {100, 0, 100, 0, M | P, 0, "Meta-data blocklets can't be pattern blocklets.", 8},
      {100, 0, 99, 100, 0, 0, "Input length field is incorrect.", 8},
      {100, 0, 100, 120, S, 0, "Unfiltered blocklet shouldn't contain filtered data.", 8},
      {100, 0, 100, 100, 0, 7, "Non pattern blocklet has pattern.", 8},
  };
  // Serves as both data and digest, although the rows claim 100 bytes. The rules look at the
  // record's fields and not at the contents.
  u8 hash[16] = {};
  for (const Case& c : cases) {
    zn_parsed_blocklet r;
    // The record is filled in even when it is refused, which is why the checked validation further
    // down can be run on the same `r`.
    u64 es = zn_parsed_blocklet_initialise(&r, hash, c.length, c.compressed, c.input, c.unfiltered,
                                           c.flags, 0, c.pattern, hash, 16);
    if (c.error == nullptr) {
      EXPECT_EQ(es, 0u) << c.flags << " " << c.unfiltered;
      continue;
    }
    ASSERT_NE(es, 0u) << c.error;
    EXPECT_EQ(es_code(es), c.code) << c.error;
    // Message 0 is the rule that was broken, and message 1 is the general text wrapped around it.
    EXPECT_STREQ(es_message(es, 0), c.error);
    EXPECT_STREQ(es_message(es, 1), "Parsed blocklet structure is invalid.");
    es_free(es);
    // The checked form reports the same rule through an assertion instead of an error.
    EXPECT_EQ(hx::assertion_message([&] { zn_parsed_blocklet_validate_checked(&r); }), c.error);
  }
}

TEST(PatternMatcher, LengthDigestAndBytes) {
  // A matcher is tied to one blocklet length and one hash algorithm, and every call below is
  // measured against these two.
  zn_pattern_blocklet_matcher* m = zn_pattern_blocklet_matcher_create(4096, SG_MD5);
  std::vector<u8> zeros(4096, 0);
  u8 digest[16];
  sg_whole_id(SG_MD5, zeros.data(), zeros.size(), digest);
  // Starts at a value that is not the expected one, so the 0 checked below must have been written
  // by the match.
  u32 pattern = 99;
  EXPECT_TRUE(zn_pattern_blocklet_matcher_match(m, digest, 16, zeros.data(), 4096, true, &pattern));
  EXPECT_EQ(pattern, 0u);
  std::vector<u8> fill(4096, 0x41);
  sg_whole_id(SG_MD5, fill.data(), fill.size(), digest);
  EXPECT_TRUE(zn_pattern_blocklet_matcher_match(m, digest, 16, fill.data(), 4096, true, &pattern));
  // A pattern is a 32-bit word repeated over the whole blocklet, so bytes of 0x41 come back as
  // 0x41414141.
  EXPECT_EQ(pattern, 0x41414141u);
  // Another length never matches.
  EXPECT_FALSE(zn_pattern_blocklet_matcher_match(m, digest, 16, fill.data(), 4095, true, &pattern));
  // Digest matched, a later byte differs: only check_data looks at it.
  std::vector<u8> spoiled = fill;
  // Offset 4000 is far behind the first word, so comparing only the start would miss it. `digest`
  // still belongs to the unspoiled bytes.
  spoiled[4000] = 0;
  EXPECT_FALSE(
      zn_pattern_blocklet_matcher_match(m, digest, 16, spoiled.data(), 4096, true, &pattern));
  EXPECT_TRUE(
      zn_pattern_blocklet_matcher_match(m, digest, 16, spoiled.data(), 4096, false, &pattern));
  // A digest of no pattern.
  digest[0] ^= 1;
  // The bytes are still a true pattern, but the lookup goes by digest, so they are not recognised.
  EXPECT_FALSE(zn_pattern_blocklet_matcher_match(m, digest, 16, fill.data(), 4096, true, &pattern));
  EXPECT_EQ(hx::assertion_message([&] {
              // A hash of the wrong size, 20 bytes instead of 16, is a caller's mistake and
              // asserts; it is not reported as a plain mismatch.
              zn_pattern_blocklet_matcher_match(m, digest, 20, fill.data(), 4096, true, &pattern);
            }),
            "Unexpected blocklet hash length.");
  zn_pattern_blocklet_matcher_destroy(m);
}

}  // namespace
