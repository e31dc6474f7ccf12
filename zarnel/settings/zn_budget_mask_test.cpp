// The BLOB budget mask as a setting: printed, parsed back, verified.
#include "zarnel/settings/zn_budget_mask.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// Every test gives back every block and every error stack it took.
class BudgetMaskTest : public ::testing::Test {
 protected:
  // The error-stack pool is made on first use: make it before counting.
  static void SetUpTestSuite() { es_free(es_create(1, "pool")); }
  // Takes the counts at the start of each test for TearDown to compare with. The starting point
  // need not be zero, so what the process already holds does not matter.
  void SetUp() override {
    blocks_ = mb_get_block_count(nullptr);
    slots_ = es_slots_used();
  }
  void TearDown() override {
    EXPECT_EQ(mb_get_block_count(nullptr), blocks_);
    EXPECT_EQ(es_slots_used(), slots_);
  }

 private:
  u64 blocks_ = 0;
  u64 slots_ = 0;
};

// The characters are copied into a std::string before the rope is destroyed. The caller owns the
// rope, so without rope_destroy the block count in TearDown would not match.
std::string to_text(u64 mask) {
  rope* r = zn_blob_budget_mask_to_text(mask);
  std::string s = rope_cstr(r);
  rope_destroy(r);
  return s;
}

// The one message of a failure, or "" for success; frees the stack.
struct Parsed {
  u64 mask;
  u32 code;
  std::string message;
};

Parsed from_text(const char* text) {
  // 99 is no valid mask, so finding it afterwards shows that the parser left the mask alone.
  Parsed p{99, 0, ""};
  u64 es = zn_blob_budget_mask_from_text(text, &p.mask);
  if (es != 0) {
    p.code = es_code(es);
    EXPECT_EQ(es_count(es), 1u) << text;
    p.message = es_message(es, 0);
    es_free(es);
  }
  return p;
}

TEST_F(BudgetMaskTest, EveryValidMaskPrintsAndParsesBack) {
  // The index is the mask: entry 5, bits 0 and 2, holds "ClusterHeaderReads,IndexBucketReads". The
  // loop below runs up to ZN_BLOB_BUDGET_MASK_MAX, so raising that limit without adding texts here
  // would read past the end of the table.
  const char* const kTexts[] = {
      "Disabled",
      "ClusterHeaderReads",
      "ClusterHeaderWrites",
      "ClusterHeaderReads,ClusterHeaderWrites",
      "IndexBucketReads",
      "ClusterHeaderReads,IndexBucketReads",
      "ClusterHeaderWrites,IndexBucketReads",
      "ClusterHeaderReads,ClusterHeaderWrites,IndexBucketReads",
  };
  for (u64 mask = 0; mask <= ZN_BLOB_BUDGET_MASK_MAX; mask++) {
    EXPECT_EQ(to_text(mask), kTexts[mask]) << mask;
    Parsed p = from_text(kTexts[mask]);
    EXPECT_EQ(p.message, "") << mask;
    EXPECT_EQ(p.mask, mask);
  }
}

// Order is free because a name only sets its bit: 1 | 4 gives 5 either way round. The repeated
// name shows that bits are ORed and not added, 2 | 2 being 2 where a sum would give 4.
TEST_F(BudgetMaskTest, ParsesNamesInAnyCaseAndOrder) {
  const struct {
    const char* text;
    u64 mask;
  } kCases[] = {
      {"clusterheaderreads,INDEXBUCKETREADS", 5},
      {"IndexBucketReads,ClusterHeaderReads", 5},
      {"DISABLED", 0},
      {"disabled", 0},
      {"", 0},
      {"ClusterHeaderWrites,ClusterHeaderWrites", 2},
  };
  for (const auto& c : kCases) {
    Parsed p = from_text(c.text);
    EXPECT_EQ(p.message, "") << c.text;
    EXPECT_EQ(p.mask, c.mask) << c.text;
  }
}

// "Disabled" counts only as the whole text, so as one piece of a list it is refused like an
// unknown name. A comma at either end leaves an empty piece, which the message shows as two quotes
// with nothing between.
TEST_F(BudgetMaskTest, RefusesTheFirstPieceThatIsNoName) {
  const struct {
    const char* text;
    const char* piece;
  } kCases[] = {
      {"ClusterHeaderReads,Bogus,AlsoBogus", "Bogus"},
      {"Bogus", "Bogus"},
      {"ClusterHeaderReads, IndexBucketReads", " IndexBucketReads"},
      {"ClusterHeaderReads,", ""},
      {",ClusterHeaderReads", ""},
      {"Disabled,ClusterHeaderReads", "Disabled"},
      {"None", "None"},
  };
  for (const auto& c : kCases) {
    Parsed p = from_text(c.text);
    EXPECT_EQ(p.code, 9u) << c.text;
    EXPECT_EQ(p.message, "\"" + std::string(c.piece) +
                             "\" is not the name of an operation which can be budgeted.")
        << c.text;
    EXPECT_EQ(p.mask, 99u) << "the mask is written only on success: " << c.text;
  }
}

TEST_F(BudgetMaskTest, VerifyRefusesBitsAboveTheThreeOperations) {
  for (u64 mask : {u64{0}, u64{5}, u64{7}}) EXPECT_EQ(zn_blob_budget_mask_verify(mask), 0u) << mask;
  // 9 has a valid bit beside the bad one. 1 << 63 has its low 32 bits all zero, so a check that
  // narrowed the mask would accept it.
  for (u64 mask : {u64{8}, u64{9}, u64{1} << 63, ~u64{0}}) {
    u64 es = zn_blob_budget_mask_verify(mask);
    ASSERT_NE(es, 0u) << mask;
    EXPECT_EQ(es_code(es), 9u);
    ASSERT_EQ(es_count(es), 1u);
    EXPECT_STREQ(es_message(es, 0), "The BLOB budget mask has invalid bits set.");
    es_free(es);
  }
}

TEST_F(BudgetMaskTest, MisuseAsserts) {
  EXPECT_EQ(hx::assertion_message([] { to_text(8); }), "Invalid BLOB budget mask.");
  EXPECT_EQ(hx::assertion_message([] { zn_blob_budget_operation_name(3); }),
            "Not a valid BLOB budget operation: 3.");
  EXPECT_STREQ(zn_blob_budget_operation_name(ZN_BLOB_BUDGET_INDEX_BUCKET_READS),
               "IndexBucketReads");
}

}  // namespace
