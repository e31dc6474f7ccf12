// Assertion reports, the bounded append, the low-level log and stack traces.
#include "halvex/foundation/hx_assert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A handler that keeps the report and returns, as the block store's API
// handler does not; lets a test read the whole text.
std::string g_report;
// Copies the text, because the report buffer lives on the stack of as_report_failure and is gone
// once that returns.
u64 keeping_handler(const char* text) {
  g_report = text;
  // A nonzero value, so that LayoutOfTheReport can see as_report_failure pass the handler's result
  // through.
  return 7;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_report.clear();
    as_set_handler(keeping_handler);
  }
  void TearDown() override { as_set_handler(nullptr); }
};

TEST_F(ReportTest, LayoutOfTheReport) {
  struct Case {
    const char* file;
    const char* function;
    u32 line;
    const char* expected;
  };
  const Case cases[] = {
      {"src/ot.cpp", "", 42,
       "ot_add: Object table is full.\n   Filename = \"src/ot.cpp\".\n"
       "   Function = \"\".\n   Line     = 42.\n"},
      {nullptr, "", 42, "ot_add: Object table is full.\n   Function = \"\".\n   Line     = 42.\n"},
      {"a.cpp", "f", 0,
       "ot_add: Object table is full.\n   Filename = \"a.cpp\".\n   Function = \"f\".\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_report_failure(c.file, c.function, c.line, "ot_add: Object table is full."), 7u);
    EXPECT_EQ(g_report, c.expected);
  }
}

// The tab from the argument and the 0x01 from the format are both dropped, as filtering runs on
// the formatted text. The line feed inside the second message survives, and a NULL format leaves
// an empty first line.
TEST_F(ReportTest, MessageIsFormattedAndCleaned) {
  as_report_failure(nullptr, "", 0, "Error locking mutex %s (errno=%d).", "m\tx", 22);
  EXPECT_EQ(g_report, "Error locking mutex mx (errno=22).\n   Function = \"\".\n");
  as_report_failure(nullptr, "", 0, "two\nlines\x01");
  EXPECT_EQ(g_report, "two\nlines\n   Function = \"\".\n");
  as_report_failure(nullptr, "", 0, nullptr);
  EXPECT_EQ(g_report, "\n   Function = \"\".\n");
}

TEST_F(ReportTest, LongMessageIsCutTo1023Characters) {
  std::string message(5000, 'x');
  as_report_failure("f.cpp", "", 1, "%s", message.c_str());
  // Cutting at the first line feed isolates the message. Finding it at position 1023 shows that
  // the line end was added after the cut.
  EXPECT_EQ(g_report.substr(0, g_report.find('\n')), std::string(1023, 'x'));
  EXPECT_NE(g_report.find("\n   Filename = \"f.cpp\".\n"), std::string::npos);
}

TEST(AppendText, StopsAtTheTruncationMarker) {
  std::vector<char> buffer(AS_TEXT_SIZE, '\0');
  std::string chunk(1000, 'a');
  // Sixteen chunks give 16000 characters. The seventeenth adds 332 up to the limit of 16332, and
  // its next character brings the 51-character marker, for 16383 in all.
  for (int i = 0; i < 17; ++i) as_append_text(buffer.data(), chunk.c_str());
  std::string text(buffer.data());
  ASSERT_EQ(text.size(), AS_TEXT_SIZE - 1);
  EXPECT_EQ(text.substr(0, AS_TEXT_CONTENT_MAX), std::string(AS_TEXT_CONTENT_MAX, 'a'));
  EXPECT_EQ(text.substr(AS_TEXT_CONTENT_MAX),
            "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.");
  as_append_text(buffer.data(), "more");
  EXPECT_EQ(std::string(buffer.data()), text);
}

TEST(AppendText, ExactlyFullContentHasNoMarker) {
  std::vector<char> buffer(AS_TEXT_SIZE, '\0');
  std::string content(AS_TEXT_CONTENT_MAX, 'b');
  as_append_text(buffer.data(), content.c_str());
  EXPECT_EQ(std::string(buffer.data()), content);
  // The digit itself is not stored: it finds the content full and the marker is written in its
  // place.
  as_appendf(buffer.data(), "%d", 5);
  EXPECT_EQ(std::strlen(buffer.data()), AS_TEXT_SIZE - 1);
}

TEST(ThrowingHandler, TurnsAFailureIntoAnException) {
  hx::ScopedAssertionHandler scoped(as_throwing_handler);
  try {
    HX_ASSERT(1 + 1 == 3, "Sum is %d.", 2);
    FAIL() << "no exception";
  } catch (const hx::AssertionError& e) {
    EXPECT_EQ(e.message(), "Sum is 2.");
    EXPECT_NE(std::string(e.what()).find("hx_assert_test.cpp"), std::string::npos);
  }
  // The flag was cleared by the handler: a later failure is no recursion.
  EXPECT_EQ(hx::assertion_message([] { HX_FAIL("again"); }), "again");
  EXPECT_EQ(hx::assertion_message([] { HX_ASSERT(true, "never"); }), "");
}

// Fails inside the handler, while the thread's flag is set. The nested report goes to the default
// handler, which aborts, so the return is not reached when this runs as a handler.
u64 failing_handler(const char*) {
  HX_FAIL("inner failure");
  return 0;
}

TEST(RecursiveAssertion, FallsBackToTheDefaultHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failing handler is installed in the child process alone, so there is nothing to restore
  // here. Just the nested report is printed, since failing_handler ignores the outer text.
  EXPECT_DEATH(
      {
        as_set_handler(failing_handler);
        HX_FAIL("outer failure");
      },
      "inner failure(.|\n)*An assertion failed during assertion failure recovery!(.|\n)*"
      "An assertion has failed! See the messages above.\nAborting.");
}

// ------------------------------------------------------------ low-level log

struct LogLine {
  int priority;
  std::string text;
};
std::vector<LogLine> g_low_lines;
// Keeps a copy in the string, as line points into a local buffer of low_log_syslog.
void capture_with_priority(int priority, const char* line) {
  g_low_lines.push_back({priority, line});
}

class LowLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_low_lines.clear();
    low_log_set_writer(capture_with_priority);
  }
  void TearDown() override { low_log_set_writer(nullptr); }
};

TEST_F(LowLogTest, LevelLettersAndPriorities) {
  const char* letters[] = {"D3", "D2", "D1", "D", "I", "N", "W", "E", "S", "F", "A"};
  const int priorities[] = {7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0};
  // One line is expected per level; level 6, for example, must give "W: n=6" at priority 4.
  for (u32 level = 0; level <= LOW_LOG_ASSERT; ++level) {
    low_log_printf(level, nullptr, "n=%u", level);
    ASSERT_EQ(g_low_lines.size(), level + 1);
    EXPECT_EQ(g_low_lines.back().text,
              std::string(letters[level]) + ": n=" + std::to_string(level));
    EXPECT_EQ(g_low_lines.back().priority, priorities[level]);
    EXPECT_STREQ(low_log_level_letter(level), letters[level]);
  }
}

TEST_F(LowLogTest, IdentityIsATextPrefixNeverTheFormat) {
  // The identity holds conversions that would read missing arguments, or write through one, if it
  // were ever used as a format.
  low_log_printf(LOW_LOG_WARNING, "mem_thin%s%n", "Maximum %s exceeded.", "no heap");
  ASSERT_EQ(g_low_lines.size(), 1u);
  EXPECT_EQ(g_low_lines[0].text, "mem_thin%s%n: W: Maximum no heap exceeded.");
  EXPECT_EQ(g_low_lines[0].priority, 4);
}

TEST_F(LowLogTest, MessageIsCutAt511Characters) {
  std::string long_text(2000, 'y');
  low_log_printf(LOW_LOG_INFORMATION, nullptr, "%s", long_text.c_str());
  ASSERT_EQ(g_low_lines.size(), 1u);
  // The cut applies to the message alone; the three characters of the letter prefix come on top,
  // 514 in all.
  EXPECT_EQ(g_low_lines[0].text, "I: " + std::string(511, 'y'));
}

TEST_F(LowLogTest, InvalidLevelAsserts) {
  // 11 is the first level past LOW_LOG_ASSERT. The throwing handler leaves low_log_syslog before a
  // line is written.
  EXPECT_EQ(hx::assertion_message([] { low_log_syslog(nullptr, 11, "x"); }),
            "Invalid log level encountered.");
  EXPECT_EQ(hx::assertion_message([] { low_log_level_letter(12); }),
            "Unknown log level encountered");
}

// -------------------------------------------------------------- stack trace

__attribute__((noinline)) u32 capture_at_depth(stacktrace* trace, int depth) {
  if (depth > 0) {
    u32 r = capture_at_depth(trace, depth - 1);
    asm volatile("" ::: "memory");  // keep the recursion a real call chain
    return r;
  }
  stacktrace_capture(trace);
  return stacktrace_frame_count(trace);
}

std::vector<std::string> g_dump;
void collect(void*, const char* format, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof line, format, args);
  g_dump.push_back(line);
}

TEST_F(LowLogTest, DeepStackKeepsThe32InnermostFrames) {
  stacktrace trace;
  // Fifty-one nested calls exceed the 32 slots, so the trace is filled to the end.
  EXPECT_EQ(capture_at_depth(&trace, 50), 32u);
  g_dump.clear();
  stacktrace_dump_callback(&trace, collect, nullptr);
  ASSERT_EQ(g_dump.size(), 33u);
  EXPECT_EQ(g_dump[0].rfind("stacktrace_dmp(base): 0x", 0), 0u);
  EXPECT_EQ(g_dump[1].rfind("stacktrace_dmp(1): ", 0), 0u);
  EXPECT_EQ(g_dump[32].rfind("stacktrace_dmp(32): ", 0), 0u);
  // The same lines went to the system log at level D.
  ASSERT_EQ(g_low_lines.size(), 33u);
  EXPECT_EQ(g_low_lines[1].text, "D: " + g_dump[1]);
}

TEST_F(LowLogTest, EmptyTraceIsUnavailable) {
  // Zero initialisation makes the count 0, so neither the base line nor any frame line is written.
  stacktrace trace{};
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  stacktrace_dump_file(&trace, file);
  rewind(file);
  char text[128] = {};
  ASSERT_NE(fgets(text, sizeof text, file), nullptr);
  fclose(file);
  // fgets keeps the line feed that stacktrace_line adds for the file; the system-log copy below
  // has none.
  EXPECT_STREQ(text, "Stacktrace data unavailable.\n");
  ASSERT_EQ(g_low_lines.size(), 1u);
  EXPECT_EQ(g_low_lines[0].text, "W: Stacktrace data unavailable.");
}

}  // namespace
