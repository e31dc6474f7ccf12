/*
 * Tests a set of small helpers: a reader for files of cluster numbers, a function that starts a
 * group of threads, and several formatting, range and integer functions. The list tests write a
 * temporary file, read it back, and compare the error stack, the resulting array and the text
 * gathered in a rope. The thread tests share global counters and can swap in a creation function
 * that starts failing after a set number of calls, so their fixture clears the counters first and
 * restores the default creator afterwards. The remaining tests mostly loop over tables of inputs
 * and expected results.
 */
#include "zarnel/base/zn_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halvex/containers/hx_merge_sort.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/base/zn_error.h"

namespace {

// ------------------------------------------------------------------ cluster list file

// A scratch directory with one list file per test, and a stream to report to.
class ClusterList : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "zn_util_XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it gets the string's own writable
    // buffer, and the directory's real name is read from templ afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    report_ = rope_create(nullptr);
    stream_ = os_create();
    os_attach_rope(stream_, report_);
  }
  void TearDown() override {
    // Frees a list that a test left behind. A test that destroys the array itself has to set
    // array_ back to null, or it would be destroyed twice.
    if (array_ != nullptr) array_destroy(array_);
    // The stream is attached to the rope, so it goes first.
    os_destroy(stream_);
    rope_destroy(report_);
    std::filesystem::remove_all(dir_);
  }

  std::string write(const std::string& text) {
    const std::string path = dir_ + "/clusters.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the reader.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  u64 read(const std::string& path) {
    return zn_cluster_list_read(stream_, &counts_, path.c_str(), &array_);
  }
  std::vector<u32> numbers() {
    // Stays empty both for a null array and for an array of length zero; a test that cares about
    // the difference has to look at array_ itself.
    std::vector<u32> all;
    for (u64 i = 0; array_ != nullptr && i < array_get_length(array_); i++)
      all.push_back(*static_cast<u32*>(array_get_element(array_, i)));
    return all;
  }
  std::string report() {
    // Text may still sit in the stream's buffer, so it is flushed into the rope before the rope is
    // read.
    os_flush(stream_);
    return rope_cstr(report_);
  }

  std::string dir_;
  rope* report_ = nullptr;
  o_stream* stream_ = nullptr;
  zn_report_counts counts_{};
  array_t* array_ = nullptr;
};

TEST_F(ClusterList, BadLinesAreReportedAndSpoilTheWholeList) {
  u64 es = read(write("  17 \n\n0\nx\n"));
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_NO_CODE);
  EXPECT_EQ(es_count(es), 1u);
  EXPECT_STREQ(es_message(es, 0), "Invalid entries in cluster list file.");
  es_free(es);
  // The valid 17 is not handed back either: one bad line is enough to leave the caller without an
  // array.
  EXPECT_EQ(array_, nullptr);
  EXPECT_EQ(report(),
            "S: Error parsing cluster number (\"0\") at line 3: Out of range.\n"
            "S: Error parsing cluster number (\"x\") at line 4: Parse error.\n");
  // One severe error is counted for each reported line.
  EXPECT_EQ(counts_.severe, 2u);
}

TEST_F(ClusterList, GoodListsInFileOrder) {
  struct Row {
    std::string text;
    std::vector<u32> numbers;
  };
  // The first row holds 4294967295, the largest u32, which is still accepted.
  const Row rows[] = {
      {"5\n4294967295\n", {5, 4294967295u}},
      {"\t9\t\r\n3", {9, 3}},               // CRLF and a last line without newline
      {"cluster 12 of 40\n", {12}},         // the first run of digits
      {"+7\n", {7}},                        // optionally signed
      {"", {}},                             // no numbers: success and no array
      {"  \n\t\n", {}},                     // only blank lines
      {std::string(78, ' ') + "1\n", {1}},  // 79 characters and the newline
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    u64 es = read(write(r.text));
    EXPECT_EQ(es, 0u);
    EXPECT_EQ(numbers(), r.numbers);
    // An empty list has to leave the pointer null. This needs its own check because numbers()
    // gives an empty vector for an empty array as well.
    EXPECT_EQ(array_ == nullptr, r.numbers.empty());
    // Every row reuses array_, so it is freed and cleared here. Otherwise a following row without
    // numbers would still see the old list.
    if (array_ != nullptr) array_destroy(array_);
    array_ = nullptr;
  }
  EXPECT_EQ(report(), "");
}

TEST_F(ClusterList, NumbersOutOfRange) {
  // 4294967296 is 2^32, one past the largest u32. The sign of -3 is read as part of the number,
  // which is then refused. The long row of nines does not fit in 64 bits either, so it must not
  // wrap round into the valid range. The final 2 is good but is lost with the rest.
  u64 es = read(write("4294967296\n-3\n99999999999999999999999\n2\n"));
  ASSERT_NE(es, 0u);
  es_free(es);
  EXPECT_EQ(report(),
            "S: Error parsing cluster number (\"4294967296\") at line 1: Out of range.\n"
            "S: Error parsing cluster number (\"-3\") at line 2: Out of range.\n"
            "S: Error parsing cluster number (\"99999999999999999999999\") at line 3: Out of "
            "range.\n");
  EXPECT_EQ(array_, nullptr);
}

TEST_F(ClusterList, FileErrorsComeBackWithNoArray) {
  // Nothing has created this file, so the open itself fails, and its code reaches the caller
  // unchanged.
  u64 es = read(dir_ + "/missing.txt");
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_NOT_FOUND);
  es_free(es);
  EXPECT_EQ(array_, nullptr);

  es = read(write("1\n" + std::string(100, '2') + "\n"));  // a line past the limit
  ASSERT_NE(es, 0u);
  // es_text gives the stack as one text, so the test does not depend on which entry holds the
  // message.
  EXPECT_NE(std::string(es_text(es, ES_LAYOUT_LINE)).find("Maximum line length (80) reached."),
            std::string::npos);
  es_free(es);
  EXPECT_EQ(array_, nullptr);
}

TEST_F(ClusterList, NullArgumentsAreAssertions) {
  EXPECT_EQ(
      hx::assertion_message([&] { zn_cluster_list_read(stream_, nullptr, nullptr, &array_); }),
      "filename is NULL.");
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_list_read(stream_, nullptr, "x", nullptr); }),
            "pp_array is NULL.");
}

// ------------------------------------------------------------------ threads

std::atomic<u64> g_runs{0};
// Runs on several threads at once, so the counter has to be atomic.
void count_run(void*) { g_runs++; }

// Creates real threads until `g_allowed` were made, then fails.
std::vector<std::string> g_names;
// SetUp does not reset this, so a test that installs limited_create sets it itself.
u64 g_allowed = 0;
hx_thread* limited_create(hx_thread_fn fn, void* arg, const char* name) {
  // The name is recorded before the limit is checked, so the refused call appears in the list too:
  // with three allowed, a fourth name shows where creation stopped.
  g_names.push_back(name);
  if (g_names.size() > g_allowed) return nullptr;
  // The name is passed as an argument to "%s", so a percent sign in it would not be taken as a
  // format.
  return hx_thread_create(fn, arg, "%s", name);
}

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    g_runs = 0;
    g_names.clear();
  }
  // Null puts the default creator back, so limited_create does not carry over into the next test.
  void TearDown() override { zn_threads_set_create(nullptr); }
};

TEST_F(Threads, AllThreadsRunAndAreWaitedFor) {
  EXPECT_EQ(zn_threads_start(count_run, nullptr, "worker", 8), 0u);
  // Read straight after the start with no join in the test: the count is certain to be 8 only if
  // zn_threads_start waits for its workers.
  EXPECT_EQ(g_runs, 8u);
}

TEST_F(Threads, ACreationFailureStopsCreatingButRunsThoseMade) {
  zn_threads_set_create(limited_create);
  g_allowed = 3;
  // Creating fewer threads than asked for is still a success, as long as at least one was made.
  EXPECT_EQ(zn_threads_start(count_run, nullptr, "updaterefs", 8), 0u);
  EXPECT_EQ(g_runs, 3u);
  EXPECT_EQ(g_names, (std::vector<std::string>{"updaterefs_0", "updaterefs_1", "updaterefs_2",
                                               "updaterefs_3"}));
}

TEST_F(Threads, NoThreadAtAllIsOutOfResources) {
  zn_threads_set_create(limited_create);
  g_allowed = 0;
  u64 es = zn_threads_start(count_run, nullptr, "buildfltr", 4);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
  EXPECT_STREQ(es_message(es, 0), "Cannot start any \"buildfltr\" threads.");
  es_free(es);
  EXPECT_EQ(g_runs, 0u);
  // Four threads were asked for but a single name was recorded: the first refusal ends the
  // attempts.
  EXPECT_EQ(g_names.size(), 1u);
}

TEST_F(Threads, BoundsAreAssertions) {
  struct Row {
    const char* name;
    u64 count;
    const char* message;
  };
  // Both ends of the count are refused, at 0 and at 1001, and so is a name of eleven characters.
  // The ten-character name further down is accepted.
  const Row rows[] = {{"w", 0, "Thread count boundary check."},
                      {"w", 1001, "Thread count boundary check."},
                      {"abcdefghijk", 1, "Thread name length check."}};
  for (const Row& r : rows)
    EXPECT_EQ(hx::assertion_message([&] { zn_threads_start(count_run, nullptr, r.name, r.count); }),
              r.message);
  // The bounds are checked before any thread is made, so nothing has run.
  EXPECT_EQ(g_runs, 0u);
  EXPECT_EQ(zn_threads_start(count_run, nullptr, "abcdefghij", 1), 0u);  // ten characters
  EXPECT_EQ(g_runs, 1u);
}

// ------------------------------------------------------------------ store counts

TEST(ZnUtil, StoreCountsWriteOnlyWhatIsSet) {
  struct Row {
    zn_blob_store_counts counts;
    zn_blob_stitch_counts stitches;
    const char* text;
  };
  // A zero count is left out, except the first one, which prints as " B0". The output does not
  // follow the field order: in the third row the fifth field (H5) comes before the fourth (P4),
  // and the seventh (NL7) before the sixth (U6). The last field prints a bare C without a number,
  // and the second stitch count (S9) comes before the first (R8).
  const Row rows[] = {
      {{3, 0, 0, 0, 0, 0, 0, 0}, {0, 0}, " B3"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0}, " B0"},
      {{1, 2, 3, 4, 5, 6, 7, 1}, {8, 9}, " B1 N2 MD3 H5 P4 NL7 U6 C S9 R8"},
      {{1, 0, 0, 0, 0, 0, 7, 0}, {8, 0}, " B1 NL7 R8"},
  };
  for (const Row& r : rows) {
    // The counts are appended to text already in the buffer, so the message has to hold a
    // terminated string beforehand.
    char message[ZN_BLOB_STORE_MESSAGE_SIZE] = "Stored BLOB";
    zn_format_blob_store_counts(message, &r.counts, &r.stitches);
    EXPECT_EQ(std::string(message), std::string("Stored BLOB") + r.text);
  }
}

TEST(ZnUtil, StoreCountsStopAtTheFirstPieceThatDoesNotFit) {
  char message[ZN_BLOB_STORE_MESSAGE_SIZE];
  const std::string head(ZN_BLOB_STORE_MESSAGE_SIZE - 8, 'x');  // room for 7 characters
  std::strcpy(message, head.c_str());
  const zn_blob_store_counts counts{1, 22, 0, 0, 0, 0, 0, 1};
  const zn_blob_stitch_counts stitches{0, 5};
  zn_format_blob_store_counts(message, &counts, &stitches);
  // " B1" fits, " N22" is cut to what fits, and nothing follows it.
  const std::string tail = std::string(message).substr(head.size());
  // Checks just the start of the second piece, so the test does not depend on how many of its
  // digits are kept.
  EXPECT_EQ(tail.rfind(" B1 N", 0), 0u) << tail;
  // Both the flag and the second stitch count are set, so each would add a piece if writing went
  // on after the room ran out.
  EXPECT_EQ(tail.find(" C"), std::string::npos);
  EXPECT_EQ(tail.find(" S"), std::string::npos);
  EXPECT_LT(std::strlen(message), ZN_BLOB_STORE_MESSAGE_SIZE);
}

// ------------------------------------------------------------------ index cache mode

TEST(ZnUtil, IndexCacheModeLines) {
  struct Row {
    u32 mode;
    const char* text;
  };
  // Mode 1 prints nothing, and modes 2 and 3 share one text.
  const Row rows[] = {{0, "Accessing index directly on disk.\n"},
                      {1, ""},
                      {2, "Loading entire index into memory.\n"},
                      {3, "Loading entire index into memory.\n"},
                      {4, "Accessing index directly on ramdisk.\n"}};
  for (const Row& r : rows) {
    for (i64 quiet : {0, 1}) {
      rope* text = rope_create(nullptr);
      o_stream* s = os_create();
      os_attach_rope(s, text);
      // zn_quiet is a global, so its value is put back right after the call, before the checks,
      // and later tests see it unchanged.
      const i64 saved = zn_quiet;
      zn_quiet = quiet;
      zn_index_cache_mode_text(s, r.mode);
      zn_quiet = saved;
      os_flush(s);
      EXPECT_STREQ(rope_cstr(text), quiet != 0 ? "" : r.text) << r.mode;
      os_destroy(s);
      rope_destroy(text);
    }
  }
  EXPECT_EQ(hx::assertion_message([] { zn_index_cache_mode_text(nullptr, 5); }),
            "Unknown index cache mode.");
}

// ------------------------------------------------------------------ numbers and ranges

TEST(ZnUtil, MergeRanges) {
  const u64 top = ~u64{0};
  struct Row {
    u64 start_a, length_a, start_b, length_b, gap;
    bool merged;
    u64 start, length;
  };
  // In the first two rows a ends at 10 and b starts at 15, a distance of 5: a gap of 5 joins them
  // into 0 to 20, a gap of 4 does not. In the capped row b would end at top + 95, so the end is
  // held at top and the length is top - (top - 10) = 10.
  const Row rows[] = {
      {0, 10, 15, 5, 5, true, 0, 20},                       // the gap is exactly 5
      {0, 10, 15, 5, 4, false, 0, 10},                      // one byte too far
      {15, 5, 0, 10, 5, true, 0, 20},                       // b before a
      {15, 5, 0, 10, 4, false, 15, 5},                      // apart: a's range comes back
      {0, 10, 5, 2, 0, true, 0, 10},                        // b inside a
      {5, 2, 0, 10, 0, true, 0, 10},                        // a inside b
      {0, 10, 10, 10, 0, true, 0, 20},                      // touching
      {100, 0, 100, 0, 0, true, 100, 0},                    // empty, same place
      {top - 10, 10, top - 5, 100, 0, true, top - 10, 10},  // an end past 2^64 is capped
      {0, 10, top - 1, 1, top, true, 0, top},               // a gap past 2^64 reaches everything
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.start_a << "+" << r.length_a << " " << r.start_b << "+"
                                    << r.length_b << " gap " << r.gap);
    // Start values that no row expects show that both results are written even when the ranges
    // stay apart.
    u64 start = 1234, length = 5678;
    EXPECT_EQ(zn_merge_ranges(r.start_a, r.length_a, r.start_b, r.length_b, r.gap, &start, &length),
              r.merged);
    EXPECT_EQ(start, r.start);
    EXPECT_EQ(length, r.length);
  }
}

TEST(ZnUtil, AddSaturating) {
  struct Row {
    u32 a, b, ceiling, sum;
  };
  // In the first row the sum is 2^32 + 16, which would wrap to 16 in 32 bits and pass as under the
  // ceiling; the expected 100 rules that out.
  const Row rows[] = {{0xFFFFFFF0u, 0x20, 100, 100},
                      {30, 40, 100, 70},
                      {60, 40, 100, 100},
                      {61, 40, 100, 100},
                      {0xFFFFFFFFu, 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
                      {0, 0, 0, 0}};
  for (const Row& r : rows) EXPECT_EQ(zn_add_saturating(r.a, r.b, r.ceiling), r.sum);
}

TEST(ZnUtil, CompareU32SortsClusterNumbers) {
  u32 a = 7, b = 9;
  EXPECT_EQ(zn_compare_u32(&a, &b), -1);
  EXPECT_EQ(zn_compare_u32(&b, &a), 1);
  EXPECT_EQ(zn_compare_u32(&a, &a), 0);
  // Two of the values have their top bit set. A comparison by signed difference would put them in
  // the wrong place, and the repeated 3 has to survive the sort.
  u32 numbers[] = {4294967295u, 3, 0, 2147483648u, 3};
  hx_merge_sort(numbers, 5, sizeof(u32), zn_compare_u32);
  EXPECT_EQ(std::vector<u32>(numbers, numbers + 5),
            (std::vector<u32>{0, 3, 3, 2147483648u, 4294967295u}));
}

TEST(ZnUtil, OffsetU16Values) {
  struct Row {
    u64 length;
    u16 constant;
    std::vector<u16> after;  // the three values of the buffer afterwards
    u8 last;                 // the byte after them
  };
  // Adding 2 to 0xFFFF gives 0x10001, of which 0x0001 is kept. With a length of 5, only two whole
  // values fit, so the third stays 0xFFFF although the length reaches into it.
  const Row rows[] = {
      {6, 2, {3, 0x0001, 0x0001}, 0xAA},  // wraps modulo 2^16
      {5, 2, {3, 0x0001, 0xFFFF}, 0xAA},  // odd: two values
      {1, 2, {1, 0xFFFF, 0xFFFF}, 0xAA},  // under two bytes: nothing
      {6, 0, {1, 0xFFFF, 0xFFFF}, 0xAA},  // constant 0: nothing
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    // The buffer is aligned to 8, which makes raw + 1 certain to be an odd address.
    alignas(8) u8 raw[9];
    u8* values = raw + 1;  // deliberately unaligned
    const u16 before[3] = {1, 0xFFFF, 0xFFFF};
    std::memcpy(values, before, 6);
    // A guard byte right behind the three values, which catches a write past the given length.
    values[6] = 0xAA;
    zn_offset_u16_values(values, r.length, r.constant);
    u16 after[3];
    std::memcpy(after, values, 6);
    EXPECT_EQ(std::vector<u16>(after, after + 3), r.after);
    EXPECT_EQ(values[6], r.last);
  }
}

}  // namespace
