// The host-entry prologue: which line goes to which log handle.
#include "plugin/stspi/pgn_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_text.h"
#include "plugin/stspi/pgn_init.h"
#include "testsupport/scratch_dir.h"

namespace {

struct Line {
  int level;
  void* handle;
  std::string text;
};
// Filled by Keep through the log callback and emptied before each case, so index 0 is that case's
// own line.
std::vector<Line> g_lines;

// Formats at once, because the va_list is valid only during the call.
void Keep(int level, const char*, uint64_t, Log_t*, void* handle, const char* format,
          va_list args) {
  g_lines.push_back({level, handle, string_vformat(format, args)});
}

class EntryPrologueTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, hence the writable string.
  void SetUp() override {
    std::string tmpl = test_scratch::path("korvane-entry-XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    log_ = LogOpen(dir_.c_str(), "ost_client", Keep);
    LogSetCurrent(log_);
    g_lines.clear();
    saved_ = pgnInitCount.load();
  }
  // Puts the init count back, since the cases overwrite a global that other tests in the process
  // may read.
  void TearDown() override {
    pgnInitCount = saved_;
    LogClose(&log_);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  Log_t* log_ = nullptr;
  int32_t saved_ = 0;
};

TEST_F(EntryPrologueTest, EachLineGoesToItsHandle) {
  int session = 0, server = 0;
  // With split set, the null init handle and &server are passed apart. The third row has count 0,
  // so its error line must carry nullptr; the fourth has count 1, so its ENTER line must carry
  // &server.
  const struct {
    int init_count;
    bool split;
    pgn_error_t rc;
    int level;
    void* handle;
    const char* text;
  } cases[] = {
      {0, false, PGN_EINIT, PGN_LOG_ERROR, &session,
       "fn: 11.0.0.4724 Korvane OST plugin (Redhat) is not initialized\n"},
      {1, false, PGN_OK, PGN_LOG_DEBUG, &session, "ENTER fn: sh=7\n"},
      {0, true, PGN_EINIT, PGN_LOG_ERROR, nullptr,
       "fn: 11.0.0.4724 Korvane OST plugin (Redhat) is not initialized\n"},
      {1, true, PGN_OK, PGN_LOG_DEBUG, &server, "ENTER fn: sh=7\n"},
  };
  for (const auto& c : cases) {
    g_lines.clear();
    pgnInitCount = c.init_count;
    pgn_error_t rc = c.split ? PGN_ENTER_ON(PGN_LOG_DEBUG, nullptr, &server, "fn", "sh=%d", 7)
                             : PGN_ENTER(PGN_LOG_DEBUG, &session, "fn", "sh=%d", 7);
    EXPECT_EQ(rc, c.rc) << c.text;
    // Asserts rather than expects, because the checks below index g_lines[0].
    ASSERT_EQ(g_lines.size(), 1u) << c.text;
    EXPECT_EQ(g_lines[0].level, c.level) << c.text;
    EXPECT_EQ(g_lines[0].handle, c.handle) << c.text;
    EXPECT_EQ(g_lines[0].text, c.text);
  }
}

}  // namespace
