/*
 * Tests the error classes, the stack writers, the error constructors, the version and banner text,
 * and the report at the end of a run. Written text is collected in a Capture and compared exactly
 * where it is predictable. The quiet level, the identity and the clocks are shared state, so
 * scoped objects set them and undo that when a block ends, also when an ASSERT leaves the test
 * early. The plain writers leave the error stack with the caller, so the tests free it themselves.
 */
#include "zarnel/base/zn_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_version.h"

namespace {

// An output stream writing into a rope, read back as a string.
class Capture {
 public:
  Capture() : rope_(rope_create(nullptr)), stream_(os_create()) { os_attach_rope(stream_, rope_); }
  ~Capture() {
    // The stream goes first because it still refers to the rope.
    os_destroy(stream_);
    rope_destroy(rope_);
  }
  o_stream* stream() { return stream_; }
  std::string text() {
    // Flushing brings text still held by the stream into the rope; without it the string could
    // miss the last writes.
    os_flush(stream_);
    return rope_cstr(rope_);
  }

 private:
  rope* rope_;
  o_stream* stream_;
};

// Sets zn_quiet for one test.
class ScopedQuiet {
 public:
  explicit ScopedQuiet(i64 level) : saved_(zn_quiet) { zn_quiet = level; }
  ~ScopedQuiet() { zn_quiet = saved_; }

 private:
  i64 saved_;
};

// The block store's identity as the library start fills it; the revision
// and edition vary per test.
class ScopedIdentity {
 public:
  ScopedIdentity(const char* revision, const char* edition) {
    hx_param record;
    hx_param_initialise(&record);
    record.program_name = "Zarnel";
    record.version = 0x000A0200;
    record.revision = revision;
    record.release_date = 0xC6B60000;  // 27-Nov-2019
    record.release_type = edition;
    record.version_separator = '.';
    hx_identity_set(&record);
  }
  // Resets rather than restores: the constructor saves no earlier identity, so these scopes must
  // not be nested.
  ~ScopedIdentity() { hx_identity_reset(); }
};

// ------------------------------------------------------------------ classes

struct CodeRow {
  u32 code;
  bool severe;
  bool rollback;
  bool network;
};

// The rows sit on both sides of each boundary. 9999 is not severe and 10000 is; 10012 and 10018
// frame the severe codes 10013 to 10017 that need a rollback; 10021 is the one network error among
// the rows. 0xFFFFFFFF must be severe, which a signed comparison would get wrong by reading it as
// -1.
TEST(ZnError, EveryCodeHasItsClassRollbackAndNetworkAnswer) {
  const CodeRow rows[] = {
      {0, false, false, false},          {1, false, false, false},    {5, false, false, false},
      {6, false, true, false},           {7, false, false, false},    {10, false, false, false},
      {11, false, true, false},          {12, false, false, false},   {13, false, false, false},
      {15, false, false, false},         {16, false, true, false},    {17, false, false, false},
      {9999, false, false, false},       {10000, true, false, false}, {10008, true, false, false},
      {10012, true, false, false},       {10013, true, true, false},  {10014, true, true, false},
      {10015, true, true, false},        {10016, true, true, false},  {10017, true, true, false},
      {10018, true, false, false},       {10021, true, false, true},  {10029, true, false, false},
      {10031, true, false, false},       {10033, true, false, false}, {50005, true, false, false},
      {0xFFFFFFFFu, true, false, false},
  };
  for (const CodeRow& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(zn_error_is_severe(r.code), r.severe);
    EXPECT_EQ(zn_error_needs_rollback(r.code), r.rollback);
    EXPECT_EQ(zn_error_is_network_error(r.code), r.network);
  }
}

// Sweeps codes 0 to 10099 in rising order, so one comparison with the sorted list catches a
// missing code as well as an extra one.
TEST(ZnError, OnlyTheListedCodesAskForRollback) {
  std::vector<u32> asking;
  for (u32 code = 0; code < 10100; code++)
    if (zn_error_needs_rollback(code)) asking.push_back(code);
  EXPECT_EQ(asking, (std::vector<u32>{6, 11, 16, 10013, 10014, 10015, 10016, 10017}));
}

// ------------------------------------------------------------------ writers

struct Logged {
  std::vector<u32> levels;
  std::vector<std::string> messages;
};

void record_line(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                 const char* message) {
  auto* logged = static_cast<Logged*>(arg);
  logged->levels.push_back(level);
  logged->messages.push_back(message);
}

// Each stack gives one callback although it holds two entries: four rows, four levels. The levels
// follow the same split as zn_error_is_severe, so 9999 and 6 log as LOG_ERROR, 10000 and 10021 as
// LOG_SEVERE. The message joins the entries with a space, the last added first.
TEST(ZnError, LogStackPicksTheLevelByClassAndKeepsTheStack) {
  struct Row {
    u32 code;
    u32 level;
  };
  const Row rows[] = {{9999, LOG_ERROR}, {10000, LOG_SEVERE}, {6, LOG_ERROR}, {10021, LOG_SEVERE}};
  log_object* log = log_create(nullptr, nullptr, nullptr);
  Logged logged;
  log_set_callback(log, record_line, &logged);
  for (const Row& r : rows) {
    u64 es = es_create(r.code, "older");
    es_add(es, "newer");
    zn_error_log_stack(log, es);
    EXPECT_EQ(es_count(es), 2u);  // still the caller's
    es_free(es);
  }
  log_destroy(log);
  ASSERT_EQ(logged.levels.size(), 4u);
  EXPECT_EQ(logged.levels, (std::vector<u32>{LOG_ERROR, LOG_SEVERE, LOG_ERROR, LOG_SEVERE}));
  EXPECT_EQ(logged.messages[0], "newer older");
}

// Counters go up once per stack, not per line: the two entries of e add 1 to errors. Only the
// first line of a stack carries the class prefix; the older entry follows indented. The severe
// stack is written twice, but the second call has no counts, so severe stays at 1.
TEST(ZnError, WriteStackPrefixesByClassAndCounts) {
  Capture out;
  zn_report_counts counts{};
  u64 e = es_create(9999, "Inner cause.");
  es_add(e, "Outer step.");
  u64 s = es_create(10000, "Severe one.");
  zn_error_write_stack(out.stream(), &counts, e);
  zn_error_write_stack(out.stream(), &counts, s);
  zn_error_write_stack(out.stream(), nullptr, s);  // counts are optional
  EXPECT_EQ(out.text(),
            "E: Outer step.\n"
            "     Inner cause.\n"
            "S: Severe one.\n"
            "S: Severe one.\n");
  EXPECT_EQ(counts.errors, 1u);
  EXPECT_EQ(counts.severe, 1u);
  EXPECT_EQ(counts.warnings, 0u);
  es_free(e);
  es_free(s);
}

TEST(ZnError, WriteStackDestroyFreesAndZeroesTheHandle) {
  Capture out;
  zn_report_counts counts{};
  const u64 before = es_slots_used();
  u64 es = es_create(11, "Read failed.");
  zn_error_write_stack_destroy(out.stream(), &counts, &es);
  EXPECT_EQ(es, 0u);
  EXPECT_EQ(es_slots_used(), before);
  EXPECT_EQ(out.text(), "E: Read failed.\n");
  EXPECT_EQ(counts.errors, 1u);
}

// assertion_message runs the lambda and returns the text of the assertion it raises. For the
// destroying writer, a null pointer and a pointer to a zero handle must give the same message. The
// final check shows that nothing was written before the assertion.
TEST(ZnError, NullStacksAreAssertions) {
  Capture out;
  u64 zero = 0;
  EXPECT_EQ(hx::assertion_message([&] { zn_error_log_stack(nullptr, 0); }),
            "zn_error_log_stack: NULL error stack passed.");
  EXPECT_EQ(hx::assertion_message([&] { zn_error_write_stack(out.stream(), nullptr, 0); }),
            "zn_error_write_stack: NULL error stack passed.");
  EXPECT_EQ(
      hx::assertion_message([&] { zn_error_write_stack_destroy(out.stream(), nullptr, &zero); }),
      "zn_error_write_stack_destroy: NULL error stack passed.");
  EXPECT_EQ(
      hx::assertion_message([&] { zn_error_write_stack_destroy(out.stream(), nullptr, nullptr); }),
      "zn_error_write_stack_destroy: NULL error stack passed.");
  EXPECT_EQ(out.text(), "");
}

// ------------------------------------------------------------------ constructors

std::vector<std::string> messages_of(u64 es) {
  std::vector<std::string> all;
  for (u64 i = 0; i < es_count(es); i++) all.push_back(es_message(es, i));
  return all;
}

TEST(ZnError, NotSupportedNamesTheReferenceAndTheLimitation) {
  u64 es = zn_error_create_not_supported("0A1B2C3D", "zn_index_flush");
  EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(messages_of(es),
            (std::vector<std::string>{"Internal reference #0A1B2C3D.", "zn_index_flush",
                                      "This operation is not supported."}));
  es_free(es);
}

TEST(ZnError, OutOfMemoryWithAFailurePoint) {
  // A null reference must print as #NULL. The true flag adds the failure point line, which makes
  // four entries instead of the three in the next test.
  u64 es = zn_error_create_out_of_memory(nullptr, true, 4096);
  EXPECT_EQ(es_code(es), ZN_ERROR_OUT_OF_MEMORY);
  const std::vector<std::string> m = messages_of(es);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "Internal reference #NULL.");
  // The allocated and available amounts depend on the process, so just the fixed parts are
  // compared.
  EXPECT_EQ(m[1].rfind("Requested 4096 Allocated ", 0), 0u) << m[1];
  EXPECT_NE(m[1].find(" Available "), std::string::npos);
  EXPECT_EQ(m[1].substr(m[1].size() - 9), " (bytes).");
  EXPECT_EQ(m[2], "Failure point triggered.");
  EXPECT_EQ(m[3], "Out of memory.");
  es_free(es);
}

TEST(ZnError, OutOfMemoryWithoutAMemoryBudgetLeavesTheReasonOut) {
  // No library initialisation here: the budget has no reason to give.
  u64 es = zn_error_create_out_of_memory("5F2E0001", false, 1);
  const std::vector<std::string> m = messages_of(es);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "Internal reference #5F2E0001.");
  EXPECT_EQ(m[2], "Out of memory.");
  es_free(es);
}

TEST(ZnError, TerminationIsRecodedAsCancelled) {
  EXPECT_EQ(zn_error_check_termination(), 0u);
  volatile u8 stop = 1;  // this thread's own stop flag
  ms_set_thread_terminate_flag(&stop);
  u64 es = zn_error_check_termination();
  // The flag pointer is taken away before any check that can leave the test, because stop is a
  // local and the thread would otherwise keep a dangling pointer.
  ms_set_thread_terminate_flag(nullptr);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_CANCELLED);
  EXPECT_EQ(messages_of(es).back(), "Operation has been terminated.");
  es_free(es);
}

TEST(ZnError, BlockSizeEdges) {
  struct Row {
    i64 value;
    bool good;
  };
  // Several bad values fail one condition only. 262144 + 512 is a multiple of 512 but above 256K,
  // -512 and INT64_MIN are multiples below the range, and 1000 lies in the range but leaves a
  // remainder of 488. The good values include both ends, 512 and 262144.
  const Row rows[] = {{512, true},  {1024, true},  {262144, true},        {0, false},
                      {511, false}, {513, false},  {262144 + 512, false}, {-512, false},
                      {4096, true}, {1000, false}, {INT64_MIN, false},    {INT64_MAX, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    u64 es = zn_check_block_size(r.value);
    EXPECT_EQ(es == 0, r.good);
    if (es != 0) {
      EXPECT_EQ(es_code(es), ZN_ERROR_INVALID_ARGUMENT);
      EXPECT_EQ(messages_of(es),
                (std::vector<std::string>{"The value " + std::to_string(r.value) +
                                          " is not a multiple of 512 between 512 and 256K."}));
      es_free(es);
    }
  }
}

// ------------------------------------------------------------------ version and banner

TEST(ZnError, VersionLineWithAndWithoutRevisionAndWhenQuiet) {
  char buffer[ZN_VERSION_TEXT_SIZE];
  {
    ScopedIdentity id("58088", "Developer");
    EXPECT_STREQ(zn_version_text(buffer), "V10.2.0 (27-Nov-2019) r58088");
    EXPECT_EQ(zn_revision_number(), 58088u);
    ScopedQuiet quiet(1);
    EXPECT_STREQ(zn_version_text(buffer), " ");
  }
  {
    ScopedIdentity id("", "Developer");
    EXPECT_STREQ(zn_version_text(buffer), "V10.2.0 (27-Nov-2019)");
    EXPECT_EQ(zn_revision_number(), 0u);
  }
  {
    // The full text would be 23 characters up to and including the r plus 150 digits, 173 in all.
    // It is expected to be cut so that it fills the buffer, with the last byte left for the
    // terminator.
    const std::string long_revision(150, '7');
    ScopedIdentity id(long_revision.c_str(), "Developer");
    zn_version_text(buffer);
    EXPECT_EQ(std::string(buffer).size(), ZN_VERSION_TEXT_SIZE - 1);
    EXPECT_EQ(std::string(buffer).rfind("V10.2.0 (27-Nov-2019) r777", 0), 0u);
    EXPECT_EQ(zn_revision_number(), 0u);  // does not fit 32 bits
  }
}

TEST(ZnError, RevisionNumberIsTheFirstRunOfDigits) {
  struct Row {
    const char* revision;
    u32 number;
  };
  // In r12x34 the digits after the x are ignored, giving 12 and not 1234. 4294967295 is the
  // largest value of 32 bits and must still come through, while a revision without digits gives 0.
  const Row rows[] = {
      {"58088", 58088}, {"r12x34", 12}, {"abc", 0}, {"", 0}, {"4294967295", 4294967295u}};
  for (const Row& r : rows) {
    ScopedIdentity id(r.revision, "");
    EXPECT_EQ(zn_revision_number(), r.number) << r.revision;
  }
}

// A revision of 0 or a version word of 0 drops the r part, and an invalid date changes just the
// part in brackets.
TEST(ZnError, VersionTextOfGivenValues) {
  ScopedIdentity id("", "");  // separator '.'
  struct Row {
    u32 word;
    u32 date;
    u32 revision;
    const char* text;
  };
  const Row rows[] = {
      {0x000A0200, 0xC6B60000, 58088, "V10.2.0 (27-Nov-2019) r58088"},
      {0x000A0200, 0xC6B60000, 0, "V10.2.0 (27-Nov-2019)"},
      {0, 0xC6B60000, 58088, "V0.0.0 (27-Nov-2019)"},   // no version: no revision
      {0x80000000, 0xC6B60000, 0, "V? (27-Nov-2019)"},  // a peer's invalid word
      {0x000A0200, 0xFFFFFFFF, 7, "V10.2.0 (no date) r7"},
  };
  char buffer[ZN_VERSION_TEXT_SIZE];
  ScopedQuiet quiet(1);  // stored text: never blanked
  for (const Row& r : rows)
    EXPECT_STREQ(zn_version_text_of(r.word, r.date, r.revision, buffer), r.text);
}

TEST(ZnError, BannerWithAndWithoutUnderline) {
  ScopedIdentity id("58088", "Developer");
  const std::string line = "Zarnel Developer V10.2.0 (27-Nov-2019) r58088";
  {
    Capture out;
    zn_report_banner(out.stream(), false);
    EXPECT_EQ(out.text(), line);
  }
  {
    Capture out;
    zn_report_banner(out.stream(), true);
    EXPECT_EQ(out.text(), line + "\n" + std::string(line.size(), '-') + "\n");
  }
  {
    ScopedQuiet quiet(-1);
    Capture out;
    zn_report_banner(out.stream(), true);
    EXPECT_EQ(out.text(), "");
  }
}

// ------------------------------------------------------------------ run report

// Scripted clocks: each reading takes the next value.
std::vector<hx_datetime_tv> g_walls;
// The clock functions take no context argument, so their script and positions are globals.
std::vector<u64> g_monotonic;
u64 g_wall_index = 0;
u64 g_monotonic_index = 0;

// at() throws when the script is used up, so a reading the test did not plan for makes it fail
// instead of returning junk.
void scripted_wall(hx_datetime_tv* out) { *out = g_walls.at(g_wall_index++); }
u64 scripted_monotonic() { return g_monotonic.at(g_monotonic_index++); }

class ScriptedClocks {
 public:
  ScriptedClocks(std::vector<hx_datetime_tv> walls, std::vector<u64> monotonic) {
    g_walls = std::move(walls);
    g_monotonic = std::move(monotonic);
    g_wall_index = g_monotonic_index = 0;
    zn_run_timer_set_clocks(scripted_wall, scripted_monotonic);
  }
  ~ScriptedClocks() { zn_run_timer_set_clocks(nullptr, nullptr); }
};

// The running time comes from the monotonic clock, and skew is found by comparing it with the wall
// time. In the first row the wall goes from 3.25 to 5.75 seconds and the monotonic clock advances
// 2500000 microseconds, so both give 2.50. A difference of 1 second is tolerated (2 against 1),
// one of 7 is not (9 against 2). A monotonic clock that goes back gives 0.00 and a warning; an
// invalid end date gives no warning.
TEST(ZnError, RunReportSkewAndBackwardsClock) {
  const hx_datetime t0 = dt_make(2026, 11, 14, 1, 2, 3);
  const hx_datetime t2 = dt_make(2026, 11, 14, 1, 2, 5);
  const hx_datetime t9 = dt_make(2026, 11, 14, 1, 2, 12);
  struct Row {
    const char* name;
    hx_datetime_tv start_wall, end_wall;
    u64 start_us, end_us;
    const char* running;
    bool skew;
  };
  const Row rows[] = {
      {"steady", {t0, 250000}, {t2, 750000}, 1000000, 3500000, "2.50", false},
      {"one second apart is not skew", {t0, 0}, {t2, 0}, 0, 1000000, "1.00", false},
      {"wall ran ahead", {t0, 0}, {t9, 0}, 0, 2000000, "2.00", true},
      {"wall ran behind", {t9, 0}, {t0, 0}, 0, 100000, "0.10", true},
      {"monotonic went backwards", {t0, 0}, {t0, 500000}, 5000000, 4000000, "0.00", true},
      {"wall after 2033 compared on the monotonic clock",
       {t0, 0},
       {DT_INVALID, 0},
       0,
       2000000,
       "2.00",
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The first reading of each clock serves zn_run_timer_start and the second zn_report_run_time.
    ScriptedClocks clocks({r.start_wall, r.end_wall}, {r.start_us, r.end_us});
    zn_run_timer timer;
    zn_run_timer_start(&timer);
    Capture out;
    zn_report_counts counts{};
    zn_report_run_time(out.stream(), &counts, &timer);
    char start_text[DT_TEXT_SIZE];
    char end_text[DT_TEXT_SIZE];
    dt_text(r.start_wall.date, start_text);
    dt_text(r.end_wall.date, end_text);
    char ms_start[8];
    char ms_end[8];
    std::snprintf(ms_start, sizeof ms_start, "%03u", r.start_wall.usec / 1000);
    std::snprintf(ms_end, sizeof ms_end, "%03u", r.end_wall.usec / 1000);
    std::string expected = std::string("\nStarted at ") + start_text + "." + ms_start +
                           "\nEnded   at " + end_text + "." + ms_end + "\nRunning time was " +
                           r.running + " seconds.\n";
    if (r.skew) expected += "W: Clock skew detected.\n";
    EXPECT_EQ(out.text(), expected);
    EXPECT_EQ(counts.warnings, r.skew ? 1u : 0u);
  }
}

// Compares with literal text, so an error shared by the report and the helpers used in the test
// above would show here. dt_make counts months from 0, so 11 prints as Dec. 4000 microseconds
// become .004, and 10 to 1000010 on the monotonic clock is 1.00 seconds.
TEST(ZnError, RunReportTextIsSpeltOut) {
  ScriptedClocks clocks(
      {{dt_make(2026, 11, 14, 1, 2, 3), 4000}, {dt_make(2026, 11, 14, 1, 2, 4), 9000}},
      {10, 1000010});
  zn_run_timer timer;
  zn_run_timer_start(&timer);
  Capture out;
  zn_report_run_time(out.stream(), nullptr, &timer);
  EXPECT_EQ(out.text(),
            "\nStarted at 14-Dec-2026 01:02:03.004\nEnded   at 14-Dec-2026 01:02:04.009\n"
            "Running time was 1.00 seconds.\n");
}

TEST(ZnError, QuietSuppressesTheReports) {
  // Holds one reading per clock, which zn_run_timer_start uses. A further reading would throw, and
  // that is how the test sees that the quiet report reads none.
  ScriptedClocks clocks({{dt_make(2026, 11, 14, 1, 2, 3), 0}}, {0});
  zn_run_timer timer;
  zn_run_timer_start(&timer);
  ScopedQuiet quiet(1);
  Capture out;
  zn_report_counts counts{};
  zn_report_run_time(out.stream(), &counts, &timer);  // reads no clock
  zn_report_memory(out.stream());
  EXPECT_EQ(out.text(), "");
}

TEST(ZnError, MemoryReportGivesThePeakInKilobytes) {
  Capture out;
  zn_report_memory(out.stream());
  const std::string text = out.text();
  EXPECT_EQ(text.rfind("Total memory malloced was ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "K.\n");
}

}  // namespace
