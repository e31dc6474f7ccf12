#include <gtest/gtest.h>

#include "halvex/foundation/hx_error.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string t = es_text(es, 1);
  es_free(es);
  return t;
}

// The profile pools are created with passes every rule and the header
// log's own check, and is small where it matters.
TEST(SmallValidProfile, PassesEveryRuleAndTheHeaderLogCheck) {
  zn_settings* s = zn_settings_create();
  zn_settings_small_testing::apply_valid(s);
  u32 first = 0;
  EXPECT_EQ(text_of(zn_settings_verify_all(s, &first)), "") << "setting " << first;
  EXPECT_EQ(first, zn_settings_count(s));
  zn_states* states = zn_states_create();
  EXPECT_EQ(text_of(zn_cluster_header_log_validate_settings(s, states, nullptr)), "");
  zn_states_destroy(states);
  EXPECT_LE(zn_settings_get_integer(s, ZN_SETTING_ClusterQueueSize), 262144);
  EXPECT_LE(zn_settings_get_integer(s, ZN_SETTING_ClusterBodyCacheSize), 262144);
  EXPECT_LE(zn_settings_get_integer(s, ZN_SETTING_ClusterHeaderCacheSize), 1048576);
  zn_settings_destroy(s);
}

}  // namespace
