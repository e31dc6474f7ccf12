/*
 * Checks the table of object kinds and its registration in the object table. The fixture empties
 * the object table before and after each test, because it is shared by the process and counts rows
 * and duplicates across registrations. Tests that need the general kinds register them first, so
 * their rows come before the block store's.
 */
#include "zarnel/base/zn_kinds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "halvex/foundation/hx_object.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_kinds_test {

// Leaves the process's object table empty, as the API's finalisation does.
class ZnKinds : public ::testing::Test {
 protected:
  void SetUp() override { ot_reset(); }
  void TearDown() override { ot_reset(); }
};

// Finds a guard word by walking the rows, ot_chk being their number, and gives an empty string
// when no row has it. The returned string copies the local buffer.
std::string name_of(u32 magic) {
  for (u64 i = 0; i < ot_chk(); i++) {
    u32 m = 0;
    char name[128];
    ot_get_row(i, &m, name, sizeof name);
    if (m == magic) return name;
  }
  return "";
}

TEST_F(ZnKinds, RowsAreDistinctNonZeroAndNoneIsAHalvexKind) {
  hx_object_types_register();
  std::set<u32> words;
  std::set<std::string> names;
  for (const zn_kind_row& row : zn_kind_rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(row.mag1, 0u);
    // Only the general kinds are registered at this point, so a hit is a clash with one of them,
    // and name_of tells which.
    EXPECT_FALSE(ot_is_registered(row.mag1)) << name_of(row.mag1);
    words.insert(row.mag1);
    names.insert(row.name);
  }
  // A set drops repeats, so the sizes reach 143 only if no word and no name occurs twice.
  EXPECT_EQ(words.size(), ZN_KIND_COUNT);
  EXPECT_EQ(names.size(), ZN_KIND_COUNT);
  EXPECT_STREQ(zn_kind_rows[0].name, "zarnel");
  EXPECT_STREQ(zn_kind_rows[ZN_KIND_COUNT - 1].name, "write file");
}

TEST_F(ZnKinds, PoolManagementRowsAsListed) {
  struct Row {
    const char* name;
    u32 mag1;
    u32 constant;
  };
  const Row rows[] = {
      {"zarnel", 0xB537D0A7, ZN_KIND_ZARNEL},
      {"settings", 0xD320F02A, ZN_KIND_SETTINGS},
      {"statistics", 0xDE7F821A, ZN_KIND_STATISTICS},
      {"statistics operation", 0x45A967BB, ZN_KIND_STATISTICS_OPERATION},
      {"states", 0xE86EDB42, ZN_KIND_STATES},
      {"integrity", 0xDE4FAD32, ZN_KIND_INTEGRITY},
      {"work queue", 0x6B5DACBD, ZN_KIND_WORK_QUEUE},
      {"work queue entry", 0x8FE6467C, ZN_KIND_WORK_QUEUE_ENTRY},
      {"work queue thread", 0xAB4A28A2, ZN_KIND_WORK_QUEUE_THREAD},
      {"verify references online", 0x69DA7205, ZN_KIND_VERIFY_REFERENCES_ONLINE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.constant, r.mag1);
    u64 found = 0;
    for (const zn_kind_row& row : zn_kind_rows)
      if (std::string(row.name) == r.name) {
        EXPECT_EQ(row.mag1, r.mag1);
        found++;
      }
    EXPECT_EQ(found, 1u);
  }
}

TEST_F(ZnKinds, RegisteredKindsNameTheirObjects) {
  hx_object_types_register();
  zn_object_types_register();
  EXPECT_EQ(name_of(ZN_KIND_ZARNEL), "zarnel");
  EXPECT_EQ(name_of(ZN_KIND_STATISTICS), "statistics");
  EXPECT_FALSE(ot_is_registered(0x12345678));
  // Registration order is the table's order.
  const u64 first = ot_chk() - ZN_KIND_COUNT;
  for (u64 i = 0; i < ZN_KIND_COUNT; i++) {
    u32 m = 0;
    char name[128];
    ASSERT_TRUE(ot_get_row(first + i, &m, name, sizeof name));
    EXPECT_EQ(m, zn_kind_rows[i].mag1);
    EXPECT_STREQ(name, zn_kind_rows[i].name);
  }
}

TEST_F(ZnKinds, RegisterFinaliseRegisterAgainHoldsEachRowOnce) {
  hx_object_types_register();
  const u64 general = ot_chk();
  zn_object_types_register();
  EXPECT_EQ(ot_chk(), general + ZN_KIND_COUNT);
  EXPECT_EQ(ot_get_duplicate_count(), 0u);

  zn_object_types_register();  // rows still there: nothing added
  EXPECT_EQ(ot_chk(), general + ZN_KIND_COUNT);
  // Each of the 143 skipped rows counts as one duplicate; the reset below must also clear that
  // count.
  EXPECT_EQ(ot_get_duplicate_count(), ZN_KIND_COUNT);

  ot_reset();  // the API's finalisation
  hx_object_types_register();
  zn_object_types_register();
  EXPECT_EQ(ot_chk(), general + ZN_KIND_COUNT);
  EXPECT_EQ(ot_get_duplicate_count(), 0u);
}

}  // namespace zn_kinds_test
}  // namespace
