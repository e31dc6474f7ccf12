/*
 * Exercises the log objects through their public functions and compares whole output lines with
 * expected text. A fixture hangs a root log on an output stream that collects into a rope, while
 * the callback and the system-log writer append to vectors. Reading the stream flushes the log and
 * then empties the rope, so a check sees just what was written since the one before. A second
 * fixture does the same job for a log file in a temporary directory. The network log's threshold
 * is shared by the whole process, so tests that change it set it back to silence.
 */
#include "halvex/disk/hx_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_lowlevel.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {

// The network log's threshold is process-wide: this runs first.
TEST(NetworkLog, ThresholdIsProcessWide) {
  EXPECT_EQ(hx_network_log_get_level(), LOG_SILENCE);
  hx_network_log_set_level(LOG_DEBUG_1);
  EXPECT_EQ(hx_network_log_get_level(), LOG_DEBUG_1);
  EXPECT_EQ(hx::assertion_message([] { hx_network_log_set_level(12); }),
            "Unknown log level specified.");
  EXPECT_EQ(hx_network_log_get_level(), LOG_DEBUG_1);
  hx_network_log_set_level(LOG_SILENCE);
}

// Replaces each time stamp "yyyymmdd hh:mm:ss.mmm" in `text` by "<T>", and
// each clock time "hh:mm:ss.mmm" by "<t>", so lines can be compared whole.
std::string unstamp(const std::string& text) {
  // A 'd' in the shape stands for one digit and other characters must match exactly; a shape that
  // would run past the end of the text does not match.
  auto shaped = [&](size_t at, const char* shape) {
    for (size_t i = 0; shape[i] != 0; ++i) {
      if (at + i >= text.size()) return false;
      char c = text[at + i];
      if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
    }
    return true;
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // The long shape is 8 date digits, a space and 12 clock characters, hence the step of 21; a
    // clock time standing alone takes 12.
    if (shaped(i, "dddddddd dd:dd:dd.ddd")) {
      out += "<T>";
      i += 21;
    } else if (shaped(i, "dd:dd:dd.ddd")) {
      out += "<t>";
      i += 12;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The system-log writer is a plain function without a user argument, so its lines go to a shared
// vector, which SetUp empties for each test.
std::vector<std::string>& syslog_lines() {
  static std::vector<std::string> lines;
  return lines;
}
void capture_syslog(int, const char* line) { syslog_lines().push_back(line); }

struct Call {
  u32 level;
  std::string identifier, name, message;
};

// `arg` is the vector given to log_set_callback. Absent names arrive as NULL and are stored as
// empty strings, since a std::string must not be built from NULL.
void record_call(void* arg, u32 level, const char* identifier, const char* name, const char*,
                 const char*, u32, const char* message) {
  static_cast<std::vector<Call>*>(arg)->push_back(
      {level, identifier ? identifier : "", name ? name : "", message});
}

// A root log whose stream collects into a rope, with its system-log lines
// and callbacks captured.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    syslog_lines().clear();
    low_log_set_writer(capture_syslog);
    collected_ = rope_create(nullptr);
    stream_ = os_create();
    os_attach_rope(stream_, collected_);
    dg_clear(&counts_);
    log_ = log_create(&counts_, nullptr, stream_);
    log_set_callback(log_, record_call, &calls_);
  }
  // The order matters: log_destroy flushes into the stream, and the stream writes into the rope,
  // so each is destroyed before what it writes to.
  void TearDown() override {
    if (log_ != nullptr) log_destroy(log_);
    os_destroy(stream_);
    rope_destroy(collected_);
    low_log_set_writer(nullptr);
  }
  // The stream's text so far, as lines.
  std::vector<std::string> stream_lines() {
    // The flush also writes out pending repeats, so a folded run shows up here even when no other
    // message has ended it.
    log_flush(log_);
    std::vector<std::string> lines;
    std::string all = rope_cstr(collected_);
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    rope_clear(collected_);
    return lines;
  }

  rope* collected_ = nullptr;
  o_stream* stream_ = nullptr;
  dg_record counts_;
  std::vector<Call> calls_;
  log_object* log_ = nullptr;
};

// The identifier is set, yet nothing reaches the system log, because its threshold is still 11 and
// even an assert message has level 10. The message at level 11 does not reach the callback either,
// so one call is recorded, not two.
TEST_F(LogTest, NewLogWritesNothingButTheCallbackHearsAll) {
  log_set_identifier(log_, "ident");
  log_printf(log_, LOG_ASSERT, nullptr, nullptr, 0, "loud");
  log_printf(log_, LOG_SILENCE, nullptr, nullptr, 0, "silence");
  EXPECT_TRUE(stream_lines().empty());
  EXPECT_TRUE(syslog_lines().empty());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].message, "loud");
  EXPECT_EQ(calls_[0].identifier, "ident");
  EXPECT_EQ(counts_.assertions, 1u);
}

// Thresholds and prefix fields of the stream destination.
TEST_F(LogTest, StreamLinesByThresholdAndFields) {
  // Fields 33 is name (1) plus level (32). The root has no name, so of the two just the level
  // letter shows, as in "W: msg".
  struct Case {
    const char* what;
    u32 threshold;
    u16 fields;
    u32 level;
    const char* file;
    const char* function;
    u32 line;
    std::string expected;  // "" = nothing written
  } cases[] = {
      {"default fields", LOG_WARNING, 33, LOG_WARNING, nullptr, nullptr, 0, "W: msg"},
      {"below the threshold", LOG_WARNING, 33, LOG_INFORMATION, nullptr, nullptr, 0, ""},
      {"above the threshold", LOG_DEBUG_3, 33, LOG_FATAL, nullptr, nullptr, 0, "F: msg"},
      {"debug letters", LOG_DEBUG_3, 32, LOG_DEBUG_2, nullptr, nullptr, 0, "D2: msg"},
      {"function, file and line", LOG_DEBUG_3, 2 | 4 | 8, LOG_ERROR, "f.cpp", "fn", 12,
       "fn: f.cpp:12: msg"},
      {"file without line field", LOG_DEBUG_3, 4, LOG_ERROR, "f.cpp", "fn", 12, "f.cpp: msg"},
      {"line without file field", LOG_DEBUG_3, 8, LOG_ERROR, "f.cpp", "fn", 12, "12: msg"},
      {"line 0 counts as absent", LOG_DEBUG_3, 4 | 8, LOG_ERROR, "f.cpp", "fn", 0, "f.cpp: msg"},
      {"absent function and file", LOG_DEBUG_3, 2 | 4 | 8, LOG_ERROR, nullptr, nullptr, 0, "msg"},
      {"no fields", LOG_DEBUG_3, 0, LOG_ERROR, "f.cpp", "fn", 12, "msg"},
  };
  for (const Case& c : cases) {
    log_set_level(log_, LOG_FACILITY_STREAM, c.threshold);
    log_set_fields(log_, LOG_FACILITY_STREAM, c.fields);
    log_printf(log_, c.level, c.file, c.function, c.line, "msg");
    // Each row is flushed and read before the next one logs, so the later rows, which repeat one
    // text at one level, still give a line each.
    std::vector<std::string> lines = stream_lines();
    if (c.expected.empty())
      EXPECT_TRUE(lines.empty()) << c.what;
    else
      EXPECT_EQ(lines, std::vector<std::string>{c.expected}) << c.what;
  }
  EXPECT_EQ(calls_.size(), std::size(cases));
}

TEST_F(LogTest, PrefixesOfAChildInOrder) {
  // The children exist before the settings are made on the root and still get them. A child's name
  // is its parent's name, a space and its own, here "x y2".
  log_object* x = log_create_child(log_, "x");
  log_object* y = log_create_child(x, "y%d", 2);
  log_set_level(log_, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  log_set_fields(log_, LOG_FACILITY_STREAM, 1 | 2 | 4 | 8 | 16 | 32);
  log_printf(y, LOG_NOTICE, "a.cpp", "run", 7, "go");
  EXPECT_EQ(stream_lines(), std::vector<std::string>{"N: " + std::to_string(hx_thread_id()) +
                                                     ": x y2 run: a.cpp:7: go"});
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].name, "x y2");
  // Deepest first, and before TearDown, because a log that still has children cannot be destroyed.
  log_destroy_child(y);
  log_destroy_child(x);
}

TEST_F(LogTest, TimeFieldComesFirst) {
  log_set_level(log_, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  log_set_fields(log_, LOG_FACILITY_STREAM, LOG_FIELD_TIME | LOG_FIELD_LEVEL);
  log_printf(log_, LOG_ERROR, nullptr, nullptr, 0, "stamped");
  std::vector<std::string> lines = stream_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(unstamp(lines[0]), "<T> E: stamped");
}

// The first two messages of a run are written as they are and later ones are held back. When the
// run ends, a single held message is written as itself and more are written as a count: five equal
// messages give two lines and "repeated 3 times", three give three plain lines. A run needs the
// same text and the same level.
TEST_F(LogTest, RepeatFolding) {
  struct Message {
    u32 level;
    const char* text;
  };
  struct Case {
    const char* what;
    // Under the default limit five ticks would end in a count of 3. With limit 3 the count of 2 is
    // written early, and the fifth tick follows as a line of its own.
    u32 limit;
    std::vector<Message> messages;
    std::vector<std::string> expected;  // after a flush
  } cases[] = {
      {"five identical, then another",
       LOG_DEFAULT_REPEAT_LIMIT,
       {{7, "same"}, {7, "same"}, {7, "same"}, {7, "same"}, {7, "same"}, {7, "other"}},
       {"E: same", "E: same", "E: The last message was repeated 3 times.", "E: other"}},
      {"two identical, then another",
       LOG_DEFAULT_REPEAT_LIMIT,
       {{7, "same"}, {7, "same"}, {7, "other"}},
       {"E: same", "E: same", "E: other"}},
      {"three identical, then another",
       LOG_DEFAULT_REPEAT_LIMIT,
       {{7, "same"}, {7, "same"}, {7, "same"}, {7, "other"}},
       {"E: same", "E: same", "E: same", "E: other"}},
      {"same text at another level is no repeat",
       LOG_DEFAULT_REPEAT_LIMIT,
       {{7, "same"}, {6, "same"}},
       {"E: same", "W: same"}},
      {"pending repeats come out on flush",
       LOG_DEFAULT_REPEAT_LIMIT,
       {{6, "tick"}, {6, "tick"}, {6, "tick"}, {6, "tick"}},
       {"W: tick", "W: tick", "W: The last message was repeated 2 times."}},
      {"the limit writes repeats out at once",
       3,
       {{6, "tick"}, {6, "tick"}, {6, "tick"}, {6, "tick"}, {6, "tick"}},
       {"W: tick", "W: tick", "W: The last message was repeated 2 times.", "W: tick"}},
  };
  for (const Case& c : cases) {
    // A new log for each row starts with no message remembered. It borrows the fixture's stream,
    // which outlives it, so the lines can be read after log_destroy.
    log_object* log = log_create(nullptr, nullptr, stream_);
    log_set_level(log, LOG_FACILITY_STREAM, LOG_DEBUG_3);
    log_set_repeat_limit(log, c.limit);
    for (const Message& m : c.messages) log_printf(log, m.level, nullptr, nullptr, 0, "%s", m.text);
    log_destroy(log);  // flushes
    std::vector<std::string> lines = stream_lines();
    EXPECT_EQ(lines, c.expected) << c.what;
  }
}

TEST_F(LogTest, SystemLogNeedsAnIdentifierAndDropsLevelAndTime) {
  log_set_level(log_, LOG_FACILITY_LOW, LOG_NOTICE);
  log_printf(log_, LOG_ERROR, nullptr, nullptr, 0, "no ident yet");
  EXPECT_TRUE(syslog_lines().empty());
  log_set_identifier(log_, "halvex-test");
  log_object* child = log_create_child(log_, "{CS}");
  log_printf(child, LOG_ERROR, nullptr, nullptr, 0, "to syslog");
  log_printf(child, LOG_INFORMATION, nullptr, nullptr, 0, "below");
  ASSERT_EQ(syslog_lines().size(), 1u);
  EXPECT_EQ(syslog_lines()[0], "halvex-test: E: {CS} to syslog");
  // Clearing it on the root turns the destination off for the child too.
  log_clear_identifier(log_);
  log_printf(child, LOG_ERROR, nullptr, nullptr, 0, "off again");
  EXPECT_EQ(syslog_lines().size(), 1u);
  log_destroy_child(child);
}

TEST_F(LogTest, LevelsAndFieldsReachEveryDescendant) {
  log_object* a = log_create_child(log_, "a");
  log_object* b = log_create_child(a, "b");
  log_object* c = log_create_child(log_, "c");
  EXPECT_EQ(log_parent(b), a);
  EXPECT_EQ(log_parent(log_), log_);
  log_set_levels(log_, LOG_FACILITY_STREAM | LOG_FACILITY_FILE, LOG_NOTICE);
  // Set on `a`, the fields reach its child `b` but not its sibling `c`, which keeps the default
  // 33. So b's line is "a b deep" without a level letter, and c's is "N: c side".
  log_set_fields(a, LOG_FACILITY_STREAM, LOG_FIELD_NAME);
  for (log_object* l : {log_, a, b, c}) {
    EXPECT_EQ(log_get_level(l, LOG_FACILITY_STREAM), LOG_NOTICE);
    EXPECT_EQ(log_get_level(l, LOG_FACILITY_FILE), LOG_NOTICE);
    EXPECT_EQ(log_get_level(l, LOG_FACILITY_LOW), LOG_SILENCE);
  }
  EXPECT_EQ(log_get_fields(b, LOG_FACILITY_STREAM), LOG_FIELD_NAME);
  EXPECT_EQ(log_get_fields(c, LOG_FACILITY_STREAM), 33);
  log_printf(b, LOG_NOTICE, nullptr, nullptr, 0, "deep");
  log_printf(c, LOG_NOTICE, nullptr, nullptr, 0, "side");
  EXPECT_EQ(stream_lines(), (std::vector<std::string>{"a b deep", "N: c side"}));

  // The three refused calls must leave the tree whole, as the same logs are then destroyed in the
  // permitted order.
  EXPECT_EQ(hx::assertion_message([&] { log_destroy_child(a); }), "Log still has children.");
  EXPECT_EQ(hx::assertion_message([&] { log_destroy(a); }), "Trying to destroy child log.");
  EXPECT_EQ(hx::assertion_message([&] { log_destroy(log_); }), "Children of log exist.");
  log_destroy_child(b);
  log_destroy_child(a);
  log_destroy_child(c);
}

TEST_F(LogTest, DiagnosticsCountByLevel) {
  // Levels 0 to 10 give eleven messages but just seven counts of 1, so four levels add to no
  // counter.
  for (u32 level = 0; level < LOG_SILENCE; ++level)
    log_printf(log_, level, nullptr, nullptr, 0, "m");
  dg_record expected = {1, 1, 1, 1, 1, 1, 1, 0};
  EXPECT_TRUE(dg_equal(&counts_, &expected));
}

// Without a callback, a line no destination takes is still counted; one a
// destination takes is written whole.
TEST_F(LogTest, UnheardLinesAreCountedOnly) {
  // A NULL callback removes the one installed by SetUp, so nothing takes the first two messages:
  // both are below the stream's threshold, Warning.
  log_set_callback(log_, nullptr, nullptr);
  log_set_level(log_, LOG_FACILITY_STREAM, LOG_WARNING);
  log_printf(log_, LOG_DEBUG_1, nullptr, nullptr, 0, "trace %d", 1);
  log_printf(log_, LOG_INFORMATION, nullptr, nullptr, 0, "info %s", "x");
  log_printf(log_, LOG_ERROR, nullptr, nullptr, 0, "error %d", 2);
  const std::vector<std::string> lines = stream_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error 2"), std::string::npos) << lines[0];
  EXPECT_EQ(counts_.usr1, 1u) << "the information line";
  EXPECT_EQ(counts_.errors, 1u);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(LogTest, ErrorStacksAsOneLine) {
  log_set_level(log_, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  // The stack's text runs from the newest entry to the oldest: "outer inner".
  u64 es = es_create(ES_NOT_FOUND, "inner");
  es_add(es, "outer");
  log_errstack(log_, LOG_ERROR, nullptr, nullptr, 0, es);
  log_printf_errstack(log_, LOG_WARNING, es, nullptr, nullptr, 0, "Opening %s failed.", "x");
  EXPECT_EQ(stream_lines(), (std::vector<std::string>{"E: outer inner",
                                                      "W: Opening x failed. Error: outer inner"}));
  // The stack was logged twice and is still the test's to free.
  es_free(es);
  EXPECT_EQ(hx::assertion_message([&] { log_errstack(log_, LOG_ERROR, nullptr, nullptr, 0, 0); }),
            "NULL error stack passed.");
}

// A module handed no log stays quiet instead of asserting.
TEST_F(LogTest, OptionalLogWritesOrIsAbsent) {
  log_set_level(log_, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  log_optional(log_, LOG_WARNING, "sub-tree %u", 7u);
  log_optional(nullptr, LOG_ERROR, "nowhere");
  EXPECT_EQ(stream_lines(), (std::vector<std::string>{"W: sub-tree 7"}));
}

TEST_F(LogTest, StackTraceLinesReachTheStream) {
  log_set_level(log_, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  log_stack_trace(log_, LOG_DEBUG);
  std::vector<std::string> lines = stream_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("D: stacktrace_dmp(", 0), 0u) << lines[0];
}

TEST_F(LogTest, MisuseAsserts) {
  // The values lie outside what is accepted: level 12 is above Silence, 3 is not one of the
  // facilities 2, 4 and 8, 16 is no facility, and 128 is above the highest field, 64.
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { log_set_level(log_, LOG_FACILITY_STREAM, 12); }, "Unknown log level specified."},
      {[&] { log_set_level(log_, 3, LOG_ERROR); }, "Unknown log facility specified."},
      {[&] { log_get_level(log_, 16); }, "Unknown log facility specified."},
      {[&] { log_set_fields(log_, 16, 1); }, "Must only pass valid log facilities."},
      {[&] { log_set_fields(log_, LOG_FACILITY_FILE, 128); }, "Must only pass valid log fields."},
      {[&] { log_set_identifier(log_, nullptr); }, "NULL identifier passed!"},
      {[&] { log_attach_file(log_, nullptr); }, "filename cannot be NULL."},
      {[] { log_level_name(12); }, "Unknown log level."},
      {[] { log_check(nullptr); }, "NULL log object."},
  };
  for (const Case& c : cases) EXPECT_EQ(hx::assertion_message(c.call), c.message);
}

TEST(LogLevels, NamesBothWays) {
  // Names match without regard to case, and an unknown one gives 12, which is not a usable
  // threshold.
  struct Case {
    const char* name;
    u32 level;
  } cases[] = {{"Debug_3", 0},  {"debug", 3},    {"warning", 6}, {"SEVERE", 8},
               {"Silence", 11}, {"Verbose", 12}, {"", 12}};
  for (const Case& c : cases) EXPECT_EQ(log_level_from_name(c.name), c.level) << c.name;
  for (u32 level = 0; level <= LOG_SILENCE; ++level)
    EXPECT_EQ(log_level_from_name(log_level_name(level)), level);
}

TEST(NetworkLog, QuietBelowItsThresholdAndStampedAtDebugLevels) {
  rope* collected = rope_create(nullptr);
  o_stream* stream = os_create();
  os_attach_rope(stream, collected);
  log_object* log = log_create(nullptr, nullptr, stream);
  log_set_level(log, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  hx_network_log_printf(log, LOG_DEBUG_3, "quiet %d", 1);
  EXPECT_STREQ(rope_cstr(collected), "");
  hx_network_log_set_level(LOG_DEBUG_3);
  hx_network_log_printf(log, LOG_DEBUG_3, "loud %d", 2);
  hx_network_log_printf(log, LOG_ERROR, "plain %d", 3);
  hx_network_log_set_level(LOG_SILENCE);
  // Destroying the log flushes it, so the rope is complete when it is read. Level 0 carries a
  // clock time and level 7 does not.
  log_destroy(log);
  EXPECT_EQ(unstamp(rope_cstr(collected)), "D3: <t>- loud 2\nE: plain 3\n");
  os_destroy(stream);
  rope_destroy(collected);
}

// The file destination on the real disk.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char dir[] = "/var/tmp/hx_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    log_ = log_create(nullptr, nullptr, nullptr);
    log_set_level(log_, LOG_FACILITY_FILE, LOG_INFORMATION);
  }
  void TearDown() override {
    log_destroy(log_);
    std::filesystem::remove_all(dir_);
  }
  std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
  log_object* log_ = nullptr;
};

TEST_F(LogFileTest, LinesCarryTimeAndLevelAndFoldRepeats) {
  std::string p = dir_ + "/log.txt";
  ASSERT_EQ(log_attach_file(log_, p.c_str()), 0u);
  // Four equal messages: two are written and the other two are held until the run ends, so their
  // count comes before "done".
  for (int i = 0; i < 4; ++i) log_printf(log_, LOG_ERROR, nullptr, nullptr, 0, "disk full");
  log_printf(log_, LOG_DEBUG, nullptr, nullptr, 0, "below");
  log_printf(log_, LOG_NOTICE, nullptr, nullptr, 0, "done");
  log_flush(log_);
  EXPECT_EQ(unstamp(read(p)),
            "<T> E: disk full\n"
            "<T> E: disk full\n"
            "<T> E: The last message was repeated 2 times.\n"
            "<T> N: done\n");
}

TEST_F(LogFileTest, ReopenAfterTheFileWasMovedAway) {
  std::string p = dir_ + "/log.txt";
  ASSERT_EQ(log_attach_file(log_, p.c_str()), 0u);
  log_set_fields(log_, LOG_FACILITY_FILE, LOG_FIELD_LEVEL);
  log_printf(log_, LOG_WARNING, nullptr, nullptr, 0, "first");
  // An open file follows the rename, so the log would go on writing to log.old until it is
  // reopened by path.
  std::filesystem::rename(p, dir_ + "/log.old");
  ASSERT_EQ(log_reopen_file(log_), 0u);
  log_printf(log_, LOG_WARNING, nullptr, nullptr, 0, "second");
  // Detaching closes the file, so "second" is on disk before it is read back, and the next message
  // has no file to go to.
  log_detach_file(log_);
  log_printf(log_, LOG_WARNING, nullptr, nullptr, 0, "nowhere");
  EXPECT_EQ(read(dir_ + "/log.old"), "W: first\n");
  EXPECT_EQ(read(p), "W: second\n");
  EXPECT_EQ(log_reopen_file(log_), 0u);  // no file: nothing to do
}

TEST_F(LogFileTest, AttachFailureLeavesNoFile) {
  u64 es = log_attach_file(log_, (dir_ + "/missing/log.txt").c_str());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_NOT_FOUND);
  // The entries are numbered from the oldest: the failed open gives the code, and the text added
  // by the log is last.
  EXPECT_STREQ(es_message(es, es_count(es) - 1), "Error attaching log file.");
  es_free(es);
  log_printf(log_, LOG_ERROR, nullptr, nullptr, 0, "goes nowhere, harmlessly");
}

TEST(LogConsole, WritesToStandardOutput) {
  // The identifier does not show in the console line; it counts for the system log, whose
  // threshold is still 11 here.
  log_object* log = log_create_console("console");
  log_set_level(log, LOG_FACILITY_STREAM, LOG_WARNING);
  testing::internal::CaptureStdout();
  log_printf(log, LOG_WARNING, nullptr, nullptr, 0, "to the console");
  log_flush(log);
  std::string out = testing::internal::GetCapturedStdout();
  log_destroy(log);
  EXPECT_EQ(out, "W: to the console\n");
}

}  // namespace
