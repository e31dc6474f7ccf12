/*
 * Checks the names and the errno mapping against literal numbers, so renumbering a tested code
 * fails here.
 */
#include "plugin/xcomm/dm_error.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

// The undefined negatives sit just outside the ranges: -600 and -800 above the page cache and data
// mover, -731 below the transport.
TEST(DmStrerror, NamesEveryRangeAndFallsBack) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {
      {-814, "DM_ERR_INVALID_ARGS"}, {-801, "DM_ERR_NOMEM"},
      {-730, "XCOMM_ERR_CLOSED"},    {-727, "XCOMM_ERR_PARTIAL_WRITE"},
      {-701, "XCOMM_ERR_NOMEM"},     {-604, "PCACHE_ERR_AIOWAIT"},
      {-603, "PCACHE_ERR_PGSTATE"},  {-601, "PCACHE_ERR_NOMEM"},
      {-511, "FILE_ERR_NOSPC"},      {-501, "FILE_ERR_NOMEM"},
      {-600, "undefined"},           {-800, "undefined"},
      {-731, "undefined"},           {0, "undefined"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.want, dm_strerror(c.code)) << c.code;
  // 2 is ENOENT on Linux; a positive code must give the system's text.
  EXPECT_STREQ(strerror(ENOENT), dm_strerror(2));
}

TEST(ErrnoToFileErr, MapsTheTwoKnownErrnos) {
  EXPECT_EQ(-501, errno_to_file_err(ENOMEM));
  EXPECT_EQ(-511, errno_to_file_err(ENOSPC));
  EXPECT_EQ(-508, errno_to_file_err(EIO));
  EXPECT_EQ(-508, errno_to_file_err(EBADF));
}
