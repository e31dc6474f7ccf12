// The cluster flags: one name per single value, "Unknown" for the rest,
// and bit 7 refused.
#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster_flags.h"
#include "zarnel/cluster/zn_cluster_table.h"

namespace {
namespace cluster_flag_names_test {

// The last three rows cover what has no name: a combination (3), the unused bit (128) and a value
// wider than the flag byte.
TEST(ClusterFlags, EachSingleValueHasItsName) {
  const struct {
    u32 flag;
    const char* name;
  } cases[] = {
      {0, "Normal"},
      {1, "Skip Reuse"},
      {2, "Skipped compaction"},
      {4, "Skipped compression"},
      {8, "Skipped dedupe"},
      {16, "Corrupt"},
      {32, "Verified"},
      {64, "RCVOL"},
      {3, "Unknown"},
      {128, "Unknown"},
      {0xFFFFFFFF, "Unknown"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed flag value tells which row
  // failed.
  for (const auto& c : cases) EXPECT_STREQ(zn_cluster_flag_name(c.flag), c.name) << c.flag;
}

// The six bits the cluster table keeps are the same values.
TEST(ClusterFlags, TheTableKeepsTheSameBits) {
  // "Normal" has no bit to compare and RCVOL is not in this list. A value changed in one header
  // alone fails here.
  EXPECT_EQ(u32{ZN_CLUSTER_FLAG_SKIP_REUSE}, ZN_CLUSTER_TABLE_REUSE);
  EXPECT_EQ(u32{ZN_CLUSTER_FLAG_SKIPPED_COMPACTION}, ZN_CLUSTER_TABLE_COMPACT);
  EXPECT_EQ(u32{ZN_CLUSTER_FLAG_SKIPPED_COMPRESSION}, ZN_CLUSTER_TABLE_COMPRESS);
  EXPECT_EQ(u32{ZN_CLUSTER_FLAG_SKIPPED_DEDUPE}, ZN_CLUSTER_TABLE_DEDUPE);
  EXPECT_EQ(u32{ZN_CLUSTER_FLAG_CORRUPT}, ZN_CLUSTER_TABLE_CORRUPT);
  EXPECT_EQ(u32{ZN_CLUSTER_FLAG_VERIFIED}, ZN_CLUSTER_TABLE_VERIFIED);
}

// Tests both sides of the limit: 0x7F has the seven lower bits set and passes, 0x80 is bit 7
// alone, and 0xC1 shows that other bits do not make bit 7 acceptable.
TEST(ClusterFlags, BitSevenIsRefused) {
  // An empty message means that no assertion fired.
  for (u32 flags : {0x00u, 0x05u, 0x7Fu})
    EXPECT_EQ(hx::assertion_message([&] { zn_cluster_flags_check(static_cast<u8>(flags)); }), "")
        << flags;
  for (u32 flags : {0x80u, 0xC1u, 0xFFu})
    EXPECT_EQ(hx::assertion_message([&] { zn_cluster_flags_check(static_cast<u8>(flags)); }),
              "Unknown cluster flags.")
        << flags;
}

}  // namespace cluster_flag_names_test
}  // namespace
