/*
 * Checks the initial values before calling a setter, then restores them because the switches
 * outlive the test.
 */
#include "plugin/datamover/dm_switches.h"

#include <gtest/gtest.h>

TEST(OstSwitches, DefaultsAndSetters) {
  EXPECT_EQ(0u, ost_digest_check());
  EXPECT_EQ(16, ost_read_ahead_size());
  ost_set_digest_check(1);
  ost_set_read_ahead_size(4);
  EXPECT_EQ(1u, ost_digest_check());
  EXPECT_EQ(4, ost_read_ahead_size());
  ost_set_digest_check(0);
  ost_set_read_ahead_size(16);
}
