/*
 * Exercises the budget through its public functions and reads its fields directly to check the
 * exact allowances. Small counts and a window of 1 MiB make the unit borders easy to follow, while
 * other cases push the allowances to the ends of i64 and the written set to its cap. Most of the
 * arithmetic depends on the order of steps, since each charge or added byte changes what the next
 * question answers.
 */
#include "zarnel/pool/zn_blob_budget.h"

#include <gtest/gtest.h>

#include <limits>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

constexpr u64 kMiB = 1048576;
// Operation masks with a single bit set, so that a test budgets one kind of operation and leaves
// the others free.
constexpr u64 kReads = u64{1} << ZN_BLOB_BUDGET_CLUSTER_HEADER_READS;
constexpr u64 kWrites = u64{1} << ZN_BLOB_BUDGET_CLUSTER_HEADER_WRITES;

TEST(ZnBlobBudget, DefaultSettingsBudgetNothing) {
  zn_settings* s = zn_settings_create();
  zn_blob_budget* b = zn_blob_budget_create_from_settings(s);
  EXPECT_EQ(b->window, kMiB);
  EXPECT_EQ(b->reads_per_unit, ZN_BLOB_BUDGET_UNLIMITED);
  EXPECT_EQ(b->operation_mask, 0u);
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(zn_blob_budget_allows(b, ZN_BLOB_BUDGET_CLUSTER_HEADER_READS));
    EXPECT_TRUE(zn_blob_budget_allows(b, ZN_BLOB_BUDGET_INDEX_BUCKET_READS));
    zn_blob_budget_charge(b, ZN_BLOB_BUDGET_CLUSTER_HEADER_READS);
    zn_blob_budget_charge(b, ZN_BLOB_BUDGET_INDEX_BUCKET_READS);
  }
  // The -1 is the unlimited count cast to i64 at creation. Ten charges left it alone because the
  // mask is 0.
  EXPECT_EQ(b->read_allowance, -1) << "nothing was counted";
  zn_blob_budget_destroy(b);
  zn_settings_destroy(s);
}

TEST(ZnBlobBudget, ReadsAreEarnedByTheWindow) {
  // Window 1 MiB, two reads per unit, cluster header reads budgeted.
  zn_blob_budget* b = zn_blob_budget_create(kMiB, 2, ZN_BLOB_BUDGET_UNLIMITED, kReads);
  struct Step {
    u64 add;      // bytes added before asking
    bool allows;  // the answer for a cluster header read (charged when allowed)
  };
  // The allowance starts at 2 and falls to 0 after two charges. At 1048576 bytes the count is
  // still 1 unit; the next byte starts unit 2 and brings two more reads.
  const Step steps[] = {
      {0, true},     {0, true}, {0, false},  // two reads in the first unit
      {kMiB, false},                         // exactly one window: still the first unit
      {1, true},     {0, true}, {0, false},  // one byte more earns the second unit
  };
  for (const Step& s : steps) {
    zn_blob_budget_add_bytes(b, s.add);
    EXPECT_EQ(zn_blob_budget_allows(b, ZN_BLOB_BUDGET_CLUSTER_HEADER_READS), s.allows)
        << "at " << b->bytes << " bytes";
    if (s.allows) zn_blob_budget_charge(b, ZN_BLOB_BUDGET_CLUSTER_HEADER_READS);
  }
  // Not budgeted: index bucket reads are allowed and cost nothing.
  EXPECT_TRUE(zn_blob_budget_allows(b, ZN_BLOB_BUDGET_INDEX_BUCKET_READS));
  zn_blob_budget_charge(b, ZN_BLOB_BUDGET_INDEX_BUCKET_READS);
  EXPECT_EQ(b->read_allowance, 0);
  // Charging does not ask: the allowance goes below 0 and recovers.
  zn_blob_budget_charge(b, ZN_BLOB_BUDGET_CLUSTER_HEADER_READS);
  EXPECT_EQ(b->read_allowance, -1);
  // The total is now 2097153 bytes, which rounds up to 3 units. The two reads earned first repay
  // the debt: -1 + 2 = 1.
  zn_blob_budget_add_bytes(b, kMiB);
  EXPECT_EQ(b->units, 3u);
  EXPECT_EQ(b->read_allowance, 1);
  zn_blob_budget_destroy(b);
}

TEST(ZnBlobBudget, AllowancesStickAtTheEndsOfTheRange) {
  zn_blob_budget* b =
      zn_blob_budget_create(1, std::numeric_limits<i64>::max(), 0, kReads | kWrites);
  // With a window of 1, three bytes are 3 units, 2 of them new. Twice the largest i64 does not
  // fit, so the allowance stays at the maximum.
  zn_blob_budget_add_bytes(b, 3);  // two more units of the largest count
  EXPECT_EQ(b->read_allowance, std::numeric_limits<i64>::max());
  // Set by hand, because reaching the lower end by charging one write at a time is out of reach.
  b->write_allowance = std::numeric_limits<i64>::min();
  zn_blob_budget_charge_cluster_header_write(b, 7);
  EXPECT_EQ(b->write_allowance, std::numeric_limits<i64>::min());
  zn_blob_budget_destroy(b);

  zn_blob_budget* u = zn_blob_budget_create_unlimited();
  // Adds exactly one full window of the unlimited budget, so the count stays at the first unit and
  // nothing is earned.
  zn_blob_budget_add_bytes(u, ~u64{0} >> 1);
  EXPECT_TRUE(zn_blob_budget_allows(u, ZN_BLOB_BUDGET_INDEX_BUCKET_READS));
  zn_blob_budget_destroy(u);
}

TEST(ZnBlobBudget, AClusterHeaderIsPaidForOnce) {
  zn_blob_budget* b = zn_blob_budget_create(kMiB, ZN_BLOB_BUDGET_UNLIMITED, 1, kWrites);
  EXPECT_TRUE(zn_blob_budget_allows_cluster_header_write(b, 9));
  zn_blob_budget_charge_cluster_header_write(b, 9);
  zn_blob_budget_charge_cluster_header_write(b, 9);
  EXPECT_EQ(b->write_allowance, 0) << "the same cluster twice charges one write";
  EXPECT_EQ(zn_blob_budget_written_cluster_count(b), 1u);
  EXPECT_TRUE(zn_blob_budget_allows_cluster_header_write(b, 9)) << "a repeat is free";
  // Cluster 10 is not in the set and the single write is spent, so neither way to a yes is open.
  EXPECT_FALSE(zn_blob_budget_allows_cluster_header_write(b, 10));
  zn_blob_budget_destroy(b);
}

// With no writes earned, each new cluster drives the allowance 1 further below 0, so after filling
// the set it equals minus the cap.
TEST(ZnBlobBudget, TheWrittenClusterSetIsCapped) {
  zn_blob_budget* b = zn_blob_budget_create(kMiB, 0, 0, kWrites);
  for (u32 c = 0; c < ZN_BLOB_BUDGET_MAX_CLUSTERS; c++)
    zn_blob_budget_charge_cluster_header_write(b, c);
  EXPECT_EQ(b->write_allowance, -static_cast<i64>(ZN_BLOB_BUDGET_MAX_CLUSTERS));
  zn_blob_budget_charge_cluster_header_write(b, 0xFFFFFFFF);
  EXPECT_EQ(zn_blob_budget_written_cluster_count(b), ZN_BLOB_BUDGET_MAX_CLUSTERS);
  EXPECT_EQ(b->write_allowance, -static_cast<i64>(ZN_BLOB_BUDGET_MAX_CLUSTERS))
      << "beyond the cap nothing is charged";
  // The dropped cluster was not remembered, so it gets no free repeat, and the allowance is far
  // below 0.
  EXPECT_FALSE(zn_blob_budget_allows_cluster_header_write(b, 0xFFFFFFFF));
  zn_blob_budget_destroy(b);
}

TEST(ZnBlobBudget, NullBudgetsAllowAndMisuseAsserts) {
  EXPECT_TRUE(zn_blob_budget_allows(nullptr, ZN_BLOB_BUDGET_CLUSTER_HEADER_READS));
  EXPECT_TRUE(zn_blob_budget_allows_cluster_header_write(nullptr, 1));
  zn_blob_budget_charge(nullptr, ZN_BLOB_BUDGET_INDEX_BUCKET_READS);
  zn_blob_budget_add_bytes(nullptr, 5);

  zn_blob_budget* b = zn_blob_budget_create_unlimited();
  // Ids are checked before the mask, so even a budget without limits rejects operation 1 here, and
  // 3, the first id past the table, further down.
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_budget_allows(b, 1); }),
            "This function is not for cluster header writes.");
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_budget_charge(b, 1); }),
            "This function is not for cluster header writes.");
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_budget_allows(b, 3); }),
            "Not a valid BLOB budget operation: 3.");
  EXPECT_EQ(hx::assertion_message([] { zn_blob_budget_check(nullptr); }), "BLOB Budget is NULL.");
  b->mag1 = ~b->mag1;
  EXPECT_EQ(hx::assertion_message([&] { zn_blob_budget_check(b); }), "BLOB Budget MAG1.");
  // Flipping the bits a second time restores the guard word, which zn_blob_budget_destroy checks
  // before it frees anything.
  b->mag1 = ~b->mag1;
  zn_blob_budget_destroy(b);
}

}  // namespace
