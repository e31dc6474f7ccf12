// The blocklet table: field widths, capacity and record size.
#include <gtest/gtest.h>

#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace {
namespace zn_cluster_blocklets_test {

using zn_settings_small_testing::SmallSettings;

TEST(ClusterBlockletsSizing, WidthsFollowTheByteBoundaries) {
  const struct {
    u64 value;
    u32 width;
  } cases[] = {{0, 1},     {255, 1},      {256, 2},      {65535, 2},
               {65536, 3}, {16777215, 3}, {16777216, 4}, {0xFFFFFFFF, 4}};
  for (const auto& c : cases)
    EXPECT_EQ(zn_cluster_blocklets_field_width(c.value), c.width) << c.value;
}

TEST(ClusterBlockletsSizing, SmallProfileAndDefaults) {
  zn_states* states = zn_states_create();
  SmallSettings small;
  EXPECT_EQ(zn_cluster_blocklets_get_maximum_count(small, states), 40u);
  EXPECT_EQ(zn_cluster_blocklets_get_entry_size(small), 26u);
  EXPECT_EQ(zn_cluster_blocklets_get_record_size(small, states), 2048u);
  zn_states_destroy(states);

  states = zn_states_create();
  zn_settings* defaults = zn_settings_create();
  zn_settings_set_defaults(defaults);
  EXPECT_EQ(zn_cluster_blocklets_get_maximum_count(defaults, states), 1070u);
  EXPECT_EQ(zn_cluster_blocklets_get_record_size(defaults, states), 32768u);
  zn_settings_destroy(defaults);
  zn_states_destroy(states);
}

}  // namespace zn_cluster_blocklets_test
}  // namespace
