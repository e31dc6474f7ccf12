// The named profiles of a new pool: each passes the rules, the small one
// changes only what it names, an unknown name changes nothing.
#include "zarnel/settings/zn_settings_profile.h"

#include <gtest/gtest.h>

#include "halvex/foundation/hx_error.h"
#include "zarnel/settings/zn_settings.h"

namespace {

// Owns one settings object for the length of a scope, also when an ASSERT leaves the test early.
// Copying is deleted because two owners would destroy the same object twice.
struct Owned {
  zn_settings* s = zn_settings_create();
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { zn_settings_destroy(s); }
};

TEST(SettingsProfile, EachNamedProfilePassesTheRules) {
  Owned defaults;
  zn_settings_set_defaults(defaults.s);
  const struct {
    const char* name;
    bool equals_defaults;
  } cases[] = {{"default", true}, {"small", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owned p;
    // Whatever the object held before, a profile starts from the defaults.
    zn_settings_set_integer(p.s, ZN_SETTING_ClusterBodySize, 123);
    ASSERT_TRUE(zn_settings_apply_profile(p.s, c.name));
    u32 first = 0;
    u64 es = zn_settings_verify_all(p.s, &first);
    // The message text is taken from the error here, before es_free gives the error up below.
    EXPECT_EQ(es, 0u) << "setting " << first << ": " << (es != 0 ? es_message(es, 0) : "");
    if (es != 0) es_free(es);
    // For "small" the expected answer is false, so a profile that only loaded the defaults would
    // fail here.
    EXPECT_EQ(zn_settings_compare(p.s, defaults.s, ZN_COMPARE_ALL, nullptr), c.equals_defaults);
  }
}

TEST(SettingsProfile, SmallProfileSetsItsSizes) {
  Owned p;
  zn_settings_apply_small_profile(p.s);
  EXPECT_EQ(zn_settings_get_integer(p.s, ZN_SETTING_ClusterBodySize),
            ZN_SMALL_PROFILE_CLUSTER_BODY_SIZE);
  EXPECT_EQ(zn_settings_get_integer(p.s, ZN_SETTING_IndexCycleSize_),
            ZN_SMALL_PROFILE_INDEX_CYCLE_SIZE);
  EXPECT_EQ(zn_settings_get_integer(p.s, ZN_SETTING_MeanBlockletLength),
            ZN_SMALL_PROFILE_MEAN_BLOCKLET_LENGTH);
}

TEST(SettingsProfile, UnknownNameChangesNothing) {
  Owned p;
  zn_settings_set_defaults(p.s);
  // Set after the defaults, so the last check covers a value the test itself put in rather than
  // one a reset would supply.
  zn_settings_set_integer(p.s, ZN_SETTING_ClusterBodySize, ZN_SMALL_PROFILE_CLUSTER_BODY_SIZE);
  // "Small" differs from the valid "small" only in case: profile names are matched exactly, unlike
  // setting names.
  EXPECT_FALSE(zn_settings_apply_profile(p.s, "Small"));
  EXPECT_FALSE(zn_settings_apply_profile(p.s, ""));
  EXPECT_EQ(zn_settings_get_integer(p.s, ZN_SETTING_ClusterBodySize),
            ZN_SMALL_PROFILE_CLUSTER_BODY_SIZE);
}

}  // namespace
