// The data-mover client's own decisions, without a peer: its page count
// from the environment and the path formatting that refuses to cut. Its
// exchanges with a data-mover service are tested against the simulator's
// service in tools/appliance/dm_file_sim_test.cpp.
#include "plugin/datamover/dm_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "plugin/datamover/dm.h"

namespace {

TEST(DmClientPages, PageCountFromEnvironment) {
  struct Case {
    const char* env;
    int small, want;
  } cases[] = {
      {nullptr, 0, 128},  {nullptr, 1, 4}, {"2", 0, 4},
      {"10000", 1, 4096}, {"64", 0, 64},   {"64x", 0, 128},
      {"", 1, 4},         {"-8", 0, 128},  {"99999999999999999999", 0, 4096},
  };
  for (const Case& c : cases) {
    if (c.env != nullptr) {
      setenv("DMC_PAGE_CNT", c.env, 1);
    } else {
      unsetenv("DMC_PAGE_CNT");
    }
    EXPECT_EQ(dm_client_page_count(c.small), c.want) << (c.env ? c.env : "(unset)");
  }
  unsetenv("DMC_PAGE_CNT");
}

TEST(DmFormatPath, RefusesAPathThatWouldBeCut) {
  char buf[16];
  EXPECT_EQ(dm_format_path(buf, sizeof(buf), "%s_%s/%s", "srv", "host", "lsu"), 0);
  EXPECT_STREQ(buf, "srv_host/lsu");
  EXPECT_EQ(dm_format_path(buf, sizeof(buf), "%s_%s/%s", "srv", "host", "lsu-long"),
            DM_ERR_INVALID_ARGS);
  EXPECT_STREQ(buf, "");
}

}  // namespace
