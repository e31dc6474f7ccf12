// The failure-injection loader against the tests' failure-point library
// (testsupport/failpoint_fixture.h): what each refusal answers and logs,
// the announcement of the bridge's point, and the levels of the library's
// log lines.
#include "testsupport/build_tree.h"
#include "plugin/common/pgn_failpoint.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/common/pgn_log_capture.h"
#include "testsupport/failpoint_fixture.h"

namespace {
namespace pgn_failpoint_test {

class FailpointLoad : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fixture_.ok()); }
  void TearDown() override {
    failurepoint_unload();
    EXPECT_EQ(failurepoint_current(), nullptr);
  }
  LogCapture log_;
  FailpointFixture fixture_{KORVANE_FAILPOINT_FIXTURE};
};

TEST_F(FailpointLoad, RefusalsAnswerTheirCodeAndLogWhy) {
  struct Case {
    const char* name;
    std::string path;
    bool null_object;
    int want;
    std::string error_line;  // the start of the one ERROR line ("" none)
  };
  const Case cases[] = {
      {"missing file", "/nonexistent/libfailpoint.so", false, 22,
       "Error loading /nonexistent/libfailpoint.so: /nonexistent/libfailpoint.so: cannot open"},
      {"no entry", KORVANE_FAILPOINT_FIXTURE_NOENTRY, false, 5,
       "Error locating libfailurepoint_initialize: "},
      {"no object", KORVANE_FAILPOINT_FIXTURE, true, 38, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::lines().clear();
    fixture_.answer_null(c.null_object ? 1 : 0);
    EXPECT_EQ(failurepoint_load(c.path.c_str()), c.want);
    EXPECT_EQ(failurepoint_current(), nullptr);
    EXPECT_EQ(fixture_.added(KORVANE_FAILPOINT_HOLD_TAG_POST), 0);
    EXPECT_EQ(LogCapture::CountLevel(PGN_LOG_ERROR), c.error_line.empty() ? 0 : 1);
    if (!c.error_line.empty()) {
      EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, c.error_line), 1);
      // One line, ended by the log's own line end.
      EXPECT_EQ(LogCapture::lines().back().second.back(), '\n');
    }
    failurepoint_unload();
  }
  // The library that was loaded wrote through the loader's log function.
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "failure-point fixture loaded\n"), 1);
}

TEST_F(FailpointLoad, LoadAnnouncesTheHoldTagPointAndAnswersTheLibrary) {
  for (int answer : {0, 7}) {
    SCOPED_TRACE(answer);
    fixture_.reset();
    fixture_.set_answer(answer);
    EXPECT_EQ(failurepoint_load(KORVANE_FAILPOINT_FIXTURE), answer);
    EXPECT_EQ(fixture_.added("pgnmivo_hold_tag_post"), 1);
    korvane_failpoint_t* fp = failurepoint_current();
    ASSERT_NE(fp, nullptr);
    fp->fire(fp, "pgnmivo_hold_tag_post", "hold_tag");
    EXPECT_EQ(fixture_.fired("pgnmivo_hold_tag_post", "hold_tag"), 1);
    failurepoint_unload();
    EXPECT_EQ(failurepoint_current(), nullptr);
  }
}

TEST_F(FailpointLoad, LibraryLevelsMapOntoThePluginLevels) {
  const std::pair<int, int> levels[] = {
      {4, PGN_LOG_INFO},  {5, PGN_LOG_NOTICE}, {6, PGN_LOG_WARNING},
      {7, PGN_LOG_ERROR}, {8, PGN_LOG_ERROR},  {9, PGN_LOG_CRITICAL},
      {3, PGN_LOG_DEBUG}, {10, PGN_LOG_DEBUG}, {-1, PGN_LOG_DEBUG},
  };
  for (const auto& [library, plugin] : levels) {
    SCOPED_TRACE(library);
    LogCapture::lines().clear();
    failurepoint_log(nullptr, library, "fixture.c", 12, "100% injected");
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0].first, plugin);
    // The text is data, never a format.
    EXPECT_EQ(LogCapture::lines()[0].second, "100% injected\n");
  }
}

}  // namespace pgn_failpoint_test
}  // namespace
