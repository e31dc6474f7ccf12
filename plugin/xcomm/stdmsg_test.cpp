/*
 * Runs the forwarders against a recording callback and checks which lines arrive, at what level
 * and with what text. dm_log_init sets the level and callback, and capture appends each line it
 * receives to g_lines. The fixture empties that list before each of its tests and takes the
 * callback away afterwards.
 */
#include "plugin/xcomm/stdmsg.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "plugin/xcomm/dm_option.h"

namespace {

struct Line {
  int level;
  std::string text;
};
std::vector<Line> g_lines;

void capture(void* handle, int level, const char*, unsigned long, const char* fmt, ...) {
  EXPECT_EQ(nullptr, handle);
  // Larger than the 1024-byte buffer in stdmsg_forward, so a cut at 1023 characters cannot come
  // from here.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  g_lines.push_back({level, buf});
}

void emit_one_of_each() {
  stdmsg_info(__FILE__, __LINE__, "info %d", 1);
  stdmsg_verbose(__FILE__, __LINE__, "debug %d", 2);
  // The macro tests the trace switch; stdmsg_trace called directly does not, and would add a line
  // at level 6.
  STDMSG_LOG_TRACE("trace %d", 3);
  stdmsg_detail(__FILE__, __LINE__, 1, "detail %d", 4);
  stdmsg_error(__FILE__, __LINE__, 1, "error %d", 5);
}

class StdmsgTest : public ::testing::Test {
 protected:
  void SetUp() override { g_lines.clear(); }
  void TearDown() override { dm_log_init(3, nullptr); }
};

}  // namespace

TEST_F(StdmsgTest, LevelDecidesWhichLinesReachTheLog) {
  struct Case {
    int level;
    std::vector<std::pair<int, std::string>> want;
  } cases[] = {
      {6, {{6, "info 1"}, {3, "error 5"}}},
      {8, {{6, "info 1"}, {7, "debug 2"}, {7, "trace 3"}, {8, "detail 4"}, {3, "error 5"}}},
  };
  for (const Case& c : cases) {
    // The cases share one list, so the lines of the previous level must go first.
    g_lines.clear();
    dm_log_init(c.level, capture);
    emit_one_of_each();
    ASSERT_EQ(c.want.size(), g_lines.size()) << "level " << c.level;
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ(c.want[i].first, g_lines[i].level);
      EXPECT_EQ(c.want[i].second, g_lines[i].text);
    }
  }
}

TEST_F(StdmsgTest, ErrorSeverityMapsToLevel) {
  dm_log_init(6, capture);
  const int severities[] = {0, 1, 2, 3, 4};
  const int levels[] = {4, 3, 5, 3, 4};
  // Severities 0 and 4 lie on either side of the named ones and both take the default, WARNING.
  for (int s : severities) stdmsg_error(__FILE__, __LINE__, s, "sev %d", s);
  ASSERT_EQ(5u, g_lines.size());
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(levels[i], g_lines[i].level);
}

TEST_F(StdmsgTest, LongTextIsCutTo1023Characters) {
  dm_log_init(6, capture);
  std::string big(3000, 'y');
  stdmsg_info(__FILE__, __LINE__, "%s", big.c_str());
  ASSERT_EQ(1u, g_lines.size());
  EXPECT_EQ(std::string(1023, 'y'), g_lines[0].text);
}

TEST_F(StdmsgTest, WithoutCallbackNothingIsForwarded) {
  // Level 9 is above the threshold of every switch, so only the missing callback can keep the list
  // empty.
  dm_log_init(9, nullptr);
  emit_one_of_each();
  EXPECT_TRUE(g_lines.empty());
}

TEST(StdmsgDeathTest, OnlyTheSinkFormExists) {
  char name[] = "file";
  EXPECT_DEATH(stdmsg_init(name, nullptr, stdmsg_forward), "log_fname == __null");
}
