// The parser registry: lookups, the object's life, the length gate and the
// mean-distance solver.
#include "halvex/datapath/hx_blocklet_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/datapath/hx_pf_fixed.h"
#include "halvex/datapath/hx_pf_flex5.h"
#include "halvex/datapath/hx_pf_md5.h"
#include "halvex/datapath/hx_pf_playback.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

// Each test doubles as a leak check: the block count taken in SetUp has to be back in TearDown, so
// every parser and error stack made in a test must be released in it.
class BlockletParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this first use, the pool's own allocation would fall inside a test and look like a
    // leak.
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
    blocks_ = mb_get_block_count(nullptr);
  }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }
  // As a member it is built before SetUp and destroyed after TearDown, so the handler is in place
  // for the whole test.
  hx::ScopedAssertionHandler handler_{as_throwing_handler};

 private:
  u64 blocks_ = 0;
};

// Turns an entry function into its versioned name, so lookups can be compared as text and a failed
// one reads "(none)".
std::string versioned(blocklet_parser_fn fn) {
  return fn == nullptr ? "(none)"
                       : reinterpret_cast<const char*>(fn(PARSER_OP_VERSIONED_NAME, nullptr, 0, 0));
}

TEST_F(BlockletParserTest, LookupById) {
  EXPECT_EQ(versioned(blocklet_parser_find_by_id(0)), "Fixed-01");
  EXPECT_EQ(versioned(blocklet_parser_find_by_id(5)), "Flex5-03");  // every x86-64 has SSE2
  EXPECT_EQ(versioned(blocklet_parser_find_by_id(6)), "MD5-02");
  EXPECT_EQ(versioned(blocklet_parser_find_by_id(7)), "Playback_Flex5-01");
  // The ids between and beyond the registered ones, including 8, which stands for no parser.
  for (u32 id : {1u, 2u, 3u, 4u, 8u, 9u, 1000u})
    EXPECT_EQ(blocklet_parser_find_by_id(id), nullptr) << id;
}

// The id column shows which path found the entry: a family name has its own id, while a versioned
// name has 8 from the id lookup and is still found by the second scan. Mixed case in the inputs
// covers the case-insensitive comparison.
TEST_F(BlockletParserTest, LookupByName) {
  struct {
    const char* name;
    u32 id;
    const char* found;
  } cases[] = {
      {"flex5", 5, "Flex5-03"},    {"FIXED", 0, "Fixed-01"},
      {"md5", 6, "MD5-02"},        {"Playback_Flex5", 7, "Playback_Flex5-01"},
      {"Flex5-01", 8, "Flex5-01"}, {"flex5-ck", 8, "Flex5-CK"},
      {"Flex5-02", 8, "Flex5-02"}, {"nonesuch", 8, "(none)"},
      {"", 8, "(none)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blocklet_parser_id_of_name(c.name), c.id) << c.name;
    EXPECT_EQ(versioned(blocklet_parser_find_by_name(c.name)), c.found) << c.name;
  }
}

// Runs the same questions through each entry function, including the Flex5 variants that a lookup
// by id does not return here.
TEST_F(BlockletParserTest, EveryImplementationAnswersTheProtocol) {
  for (blocklet_parser_fn fn :
       {pf_fixed, pf_flex5_01, pf_flex5_02, pf_flex5_03, pf_flex5_ck, pf_md5, pf_playback_flex5}) {
    SCOPED_TRACE(versioned(fn));
    EXPECT_TRUE(blocklet_parser_is_supported(fn));
    blocklet_parser* p = blocklet_parser_create(fn);
    EXPECT_EQ(blocklet_parser_get_versioned_name(p), versioned(fn));
    EXPECT_NE(std::string(blocklet_parser_get_description(p)), "");
    // The added 1 makes this "minimum not above maximum"; Fixed reports the same length for both.
    EXPECT_LT(blocklet_parser_get_min_length(p), blocklet_parser_get_max_length(p) + 1);
    // The expected text is 27 characters long, so finding it at size - 27 means that the message
    // ends with it, whatever precedes it.
    EXPECT_EQ(hx::assertion_message([&] {
                p->fn(12345, p->context, 0, 0);
              }).find("Unknown operation argument."),
              hx::assertion_message([&] { p->fn(12345, p->context, 0, 0); }).size() - 27);
    blocklet_parser_destroy(p);
  }
}

// The defaults come from INIT, and each set must also pass the implementation's own length check.
// Fixed reports its single length three times.
TEST_F(BlockletParserTest, DefaultLengths) {
  struct {
    blocklet_parser_fn fn;
    u64 min, mean, max;
  } cases[] = {
      {pf_fixed, 2048, 2048, 2048},
      {pf_flex5_03, 512, 2048, 8192},
      {pf_md5, 128, 2048, 8192},
      {pf_playback_flex5, 512, 2048, 8192},
  };
  for (const auto& c : cases) {
    blocklet_parser* p = blocklet_parser_create(c.fn);
    EXPECT_EQ(blocklet_parser_get_min_length(p), c.min);
    EXPECT_EQ(blocklet_parser_get_mean_length(p), c.mean);
    EXPECT_EQ(blocklet_parser_get_max_length(p), c.max);
    EXPECT_EQ(blocklet_parser_verify_lengths(p), 0u) << versioned(c.fn);
    blocklet_parser_destroy(p);
  }
}

// Damages one field at a time and expects the matching text. Each field is put back before the
// next step, because the final destroy runs the same check on the object.
TEST_F(BlockletParserTest, ObjectChecks) {
  EXPECT_EQ(hx::assertion_message([] { blocklet_parser_create(nullptr); }),
            "Not a blocklet parser function.");
  EXPECT_EQ(hx::assertion_message([] { blocklet_parser_check(nullptr); }), "Parser is NULL.");
  blocklet_parser* p = blocklet_parser_create(pf_fixed);
  p->mag2 = 0;
  EXPECT_EQ(hx::assertion_message([&] { blocklet_parser_check(p); }), "Mag2.");
  p->mag2 = BLOCKLET_PARSER_MAG2;
  blocklet_parser_fn fn = p->fn;
  // A function that answers 0 to everything fails the identity question.
  p->fn = [](u32, void*, u64, u64) -> u64 { return 0; };
  EXPECT_EQ(hx::assertion_message([&] { blocklet_parser_check(p); }), "Function.");
  p->fn = fn;
  // Destroy leaves the words complemented; a stale pointer fails on the
  // first. Inspect a copy of the record before the memory goes back.
  blocklet_parser copy = *p;
  // The copy shares the context pointer with p, so it is only checked and never destroyed.
  hx_guard_clear(&copy, BLOCKLET_PARSER_MAG1, BLOCKLET_PARSER_MAG2);
  EXPECT_EQ(hx::assertion_message([&] { blocklet_parser_check(&copy); }), "Mag1.");
  blocklet_parser_destroy(p);
}

// Lengths from outside are refused with an error stack, never an assertion.
TEST_F(BlockletParserTest, LengthGate) {
  // Each row goes through both the check on the bare function and the setter on an object, which
  // must agree. The closest Flex5 pair is 64/74, where the mean is 10 above the minimum and
  // accepted, and 512/521, where it is 9 above and refused.
  struct {
    blocklet_parser_fn fn;
    u64 min, mean, max;
    bool ok;
  } cases[] = {
      {pf_flex5_03, 512, 2048, 8192, true},
      {pf_flex5_03, 2048, 8192, 32768, true},
      {pf_flex5_03, 64, 74, 128, true},
      {pf_flex5_03, 63, 2048, 8192, false},  // minimum too small
      {pf_flex5_03, 0, 0, 0, false},
      {pf_flex5_03, 512, 2048, 0x1400001, false},  // maximum above 20 MiB
      {pf_flex5_03, 8192, 9000, 8192, false},      // minimum not below maximum
      {pf_flex5_03, 512, 512, 8192, false},        // mean at the minimum
      {pf_flex5_03, 512, 521, 8192, false},        // mean too close to the minimum
      {pf_flex5_03, 512, 100, 8192, false},        // mean below the minimum
      {pf_flex5_03, 512, 8192, 8192, false},       // mean at the maximum
      {pf_flex5_03, 512, ~0ull, 8192, false},
      {pf_playback_flex5, 63, 2048, 8192, false},
      {pf_md5, 128, 2048, 8192, true},
      {pf_md5, 128, 191, 8192, false},   // mean = min + 63
      {pf_md5, 128, 8129, 8192, false},  // mean = max - 63
      {pf_md5, 128, 2048, 102401, false},
      {pf_fixed, 0, 64, 0, true},  // Fixed uses the mean alone
      {pf_fixed, 0, 63, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(versioned(c.fn) + " " + std::to_string(c.min) + "/" + std::to_string(c.mean) +
                 "/" + std::to_string(c.max));
    const u64 es = blocklet_parser_check_lengths(c.fn, c.min, c.mean, c.max);
    EXPECT_EQ(es == 0, c.ok);
    if (es != 0) {
      EXPECT_EQ(es_code(es), static_cast<u32>(ES_INVALID_ARGUMENT));
      es_free(es);
    }
    blocklet_parser* p = blocklet_parser_create(c.fn);
    // Read first so that a refused set can be shown to leave the mean alone: after 512/100/8192 it
    // is still the default 2048. Rows such as 2048/8192/32768 show that an accepted set is really
    // stored, as their mean differs from the default.
    const u64 before = blocklet_parser_get_mean_length(p);
    const u64 es2 = blocklet_parser_set_lengths(p, c.min, c.mean, c.max);
    EXPECT_EQ(es2 == 0, c.ok);
    if (es2 != 0) es_free(es2);
    EXPECT_EQ(blocklet_parser_get_mean_length(p), c.ok ? c.mean : before);
    blocklet_parser_destroy(p);
  }
}

// The expected values are primes, not the rounded solution: 1548 becomes 1549 and 1952 becomes
// 1951. The last four rows have no usable solution and give the prime nearest the mean.
TEST_F(BlockletParserTest, MeanDistance) {
  struct {
    u64 min, mean, max, d;
  } cases[] = {
      {512, 2048, 8192, 1549},    // x ~ 1547.8, r = 1548
      {128, 2048, 8192, 1951},    // r = 1952
      {2048, 8192, 32768, 6197},  // r = 6188
      {512, 8000, 8192, 7993},    // r beyond the maximum: prime nearest the mean
      {512, 513, 8192, 509},      // degenerate: settles on b = 1, falls back to the mean
      {512, 512, 8192, 509},      // degenerate (a NaN start)
      {512, 8192, 8192, 8191},    // degenerate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blocklet_parser_mean_distance(c.min, c.mean, c.max), c.d)
        << c.min << "/" << c.mean << "/" << c.max;
  }
}

}  // namespace
