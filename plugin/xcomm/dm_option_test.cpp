/*
 * Exercises the option store through its public calls. The values are process-wide, so the tests
 * share them: one expects the defaults, and the others leave them as they found them.
 */
#include "plugin/xcomm/dm_option.h"

#include <gtest/gtest.h>

#include "plugin/xcomm/dm_error.h"

TEST(DmOption, DefaultsOfEveryOption) {
  const int want[] = {0, 5242880, 2097152, -1, -1, -1, -1};
  for (int opt = 1; opt <= 6; opt++) {
    // No default equals 12345, so a getter that wrote nothing would be noticed.
    int v = 12345;
    ASSERT_EQ(0, dm_get_option(opt, &v, 4));
    EXPECT_EQ(want[opt], v) << opt;
  }
}

TEST(DmOption, NodelayIsStoredAsZeroOrOne) {
  int v = 7;
  ASSERT_EQ(0, dm_set_option(DM_OPT_NODELAY, &v, 4));
  int got = 0;
  dm_get_option(DM_OPT_NODELAY, &got, 4);
  EXPECT_EQ(1, got);
  v = 0;
  dm_set_option(DM_OPT_NODELAY, &v, 4);
  dm_get_option(DM_OPT_NODELAY, &got, 4);
  EXPECT_EQ(0, got);
  // Puts the default back for the tests that share the store.
  v = -1;
  dm_set_option(DM_OPT_NODELAY, &v, 4);
}

TEST(DmOption, BadSizeOrOptionChangesNothing) {
  struct Case {
    int opt, size;
  } cases[] = {{DM_OPT_SNDBUF, 8}, {DM_OPT_SNDBUF, 2}, {7, 4}, {0, 4}};
  for (const Case& c : cases) {
    int v = 99;
    EXPECT_EQ(DM_ERR_INVALID_LEN, dm_set_option(c.opt, &v, c.size));
    EXPECT_EQ(DM_ERR_INVALID_LEN, dm_get_option(c.opt, &v, c.size));
  }
  // The default still being there shows that no refused call stored its 99.
  int got = 0;
  dm_get_option(DM_OPT_SNDBUF, &got, 4);
  EXPECT_EQ(2097152, got);
}
