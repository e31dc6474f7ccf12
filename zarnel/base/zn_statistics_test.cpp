// The pool's statistics: the name table, names and look-up, negative
// counters, the histogram ids, the statistics file against bytes built here
// from the format (MD5 by OpenSSL), and counting from eight threads.
#include "zarnel/base/zn_statistics.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_iostat.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "testsupport/scratch_dir.h"

namespace fs = std::filesystem;

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_statistics_test {

// Log callback that SetUp registers. `arg` is the fixture's lines_ vector, and level and text are
// joined into one string, so a test compares both at once, as in "4 Statistic field ...". The
// other strings and the number are dropped.
void record(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
            const char* message) {
  static_cast<std::vector<std::string>*>(arg)->push_back(std::to_string(level) + " " + message);
}

std::string name_of(u32 id) {
  char buffer[ZN_STATISTICS_NAME_SIZE];
  if (!zn_statistics_get_name(id, buffer)) return "<none>";
  return buffer;
}

// The statistics file from its definition: u32 N, the values as
// little-endian i64, the MD5 of all that.
std::string md5(const std::string& bytes) {
  // The buffer has room for the largest digest OpenSSL makes; `length` comes back as 16 for MD5.
  // The string is built from pointer and length because a digest may hold zero bytes.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The count in the header is passed apart from the values, so a test can build a file whose digest
// matches while its count does not fit its contents. The result has 4 + 8n + 16 bytes: 4772 for
// 594 values.
std::string file_image(const std::vector<i64>& values, u32 claimed_count) {
  std::string bytes;
  // Shifting writes the lowest byte first whatever the byte order of the host, so the expected
  // bytes do not come from the same memory layout as the code under test.
  auto put = [&bytes](u64 v, int width) {
    for (int i = 0; i < width; i++) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(claimed_count, 4);
  for (i64 v : values) put(static_cast<u64>(v), 8);
  // The digest covers the count as well as the values, and is taken before it is appended itself.
  return bytes + md5(bytes);
}

std::string file_image(const std::vector<i64>& values) {
  return file_image(values, static_cast<u32>(values.size()));
}

// 1, 2, 3, ... for ids 0..n-1: every value lands where its id says.
std::vector<i64> numbered(u32 n) {
  std::vector<i64> v(n);
  // Id i gets 1000 + i, so id 599 holds 1599. As no two ids share a value, one that lands a slot
  // too early or too late shows up in a comparison.
  for (u32 i = 0; i < n; i++) v[i] = 1000 + i;
  return v;
}

// Fixture for the tests that need a live object: a fresh statistics object, a log whose messages
// are collected in lines_, and a directory of its own. path_ names a file that does not exist
// until a test or a save writes it, which the tests for a missing file rely on.
class Statistics : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = zn_statistics_create();
    log_ = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log_, record, &lines_);
    std::string templ = test_scratch::path("zn_statistics_XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs the writable string, and dir_ may be
    // taken from that string only afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    path_ = dir_ + "/statistics.dat";
  }
  void TearDown() override {
    zn_statistics_destroy(s_);
    log_destroy(log_);
    fs::remove_all(dir_);
  }
  // The stream is a temporary: it is flushed and closed at the end of the statement, so a load
  // right after the call sees all the bytes. Opening it also empties a file left from an earlier
  // case.
  void write_file(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string read_file() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string serialised() {
    rope* r = zn_statistics_serialise(s_);
    // The bytes are copied out with their length before the rope is destroyed; the caller of
    // serialise owns that rope.
    std::string bytes(reinterpret_cast<const char*>(rope_data(r)), rope_length(r));
    rope_destroy(r);
    return bytes;
  }
  std::vector<i64> values() {
    // Sized by the object's own count and read from the array directly, because a grown object has
    // counters past 593 and zn_statistics_get asserts on those ids.
    std::vector<i64> v(s_->count);
    for (u32 id = 0; id < s_->count; id++) v[id] = s_->counters[id].load();
    return v;
  }

  zn_statistics* s_ = nullptr;
  log_object* log_ = nullptr;
  std::vector<std::string> lines_;  // level and text of every log message
  std::string dir_;
  std::string path_;
};

// ------------------------------------------------------------ name table

TEST(StatisticsNames, FirstIdsChainToTheCount) {
  // Adds up the width of each row and requires the next row to start exactly there, so the table
  // can have neither gaps nor overlaps. The 22 x 10 row at 178 spans 220 ids, so its successor
  // must start at 398. A wrong row ends the test, as the rows after it would be compared with a
  // sum that no longer fits.
  u32 expected = 0;
  for (u32 r = 0; r < ZN_STATISTICS_ROWS; r++) {
    const zn_statistics_row& row = zn_statistics_name_table[r];
    ASSERT_EQ(row.first_id, expected) << row.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(std::string(row.name).rfind("ZN_STAT_", 0), 0u) << row.name;
    u32 span = row.d1 == 0 ? 1 : static_cast<u32>(row.d1) * (row.d2 == 0 ? 1 : row.d2);
    expected += span;
  }
  EXPECT_EQ(expected, ZN_STATISTICS_COUNT);
  EXPECT_EQ(zn_statistics_name_table[ZN_STATISTICS_ROWS].first_id, ZN_STAT_END);
}

TEST(StatisticsNames, ArrayRowsAsListed) {
  struct Case {
    u32 first_id;
    const char* name;
    i32 d1, d2;
  };
  const Case cases[] = {
      {178, "ZN_STAT_FRAGMENTATION", 22, 10},
      {398, "ZN_STAT_FRAGMENTATION_SUMMARY", 10, 0},
      {409, "ZN_STAT_BLOB_SIZE", 22, 0},
      {455, "ZN_STAT_BLOB_STITCH_COUNT", 8, 0},
      {463, "ZN_STAT_BLOB_STITCH_TIME", 16, 0},
      {497, "ZN_STAT_CLUSTER_REUSE_REFERENCED", 16, 0},
      {513, "ZN_STAT_CLUSTER_REUSE_TRUNCATE", 16, 0},
      {530, "ZN_STAT_CLUSTER_USAGE_REFERENCED", 16, 0},
      {547, "ZN_STAT_CLUSTER_USAGE_TRUNCATED", 16, 0},
      {564, "ZN_STAT_CLUSTER_USAGE_SERIALSED", 16, 0},
  };
  // The array rows are collected from the table and not looked up from the cases, so an array row
  // missing from the cases fails the test just as a changed one does.
  std::vector<u32> arrays;
  for (u32 r = 0; r < ZN_STATISTICS_ROWS; r++)
    if (zn_statistics_name_table[r].d1 != 0) arrays.push_back(r);
  // Must hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(arrays.size(), std::size(cases));
  for (size_t i = 0; i < arrays.size(); i++) {
    const zn_statistics_row& row = zn_statistics_name_table[arrays[i]];
    EXPECT_EQ(row.first_id, cases[i].first_id);
    EXPECT_STREQ(row.name, cases[i].name);
    EXPECT_EQ(row.d1, cases[i].d1);
    EXPECT_EQ(row.d2, cases[i].d2);
  }
}

// An id is also the position of its counter in the statistics file. If a constant moved, files
// already written would load their values into other counters, so these numbers have to stay as
// they are.
TEST(StatisticsNames, IdsTheCodeNames) {
  // Ids other modules and the file rules rely on.
  EXPECT_EQ(ZN_STAT_INPUT_BYTES, 0u);
  EXPECT_EQ(ZN_STAT_DATA_BYTES, 3u);
  EXPECT_EQ(ZN_STAT_OPEN_COUNT, 12u);
  EXPECT_EQ(ZN_STAT_SEEK_COUNT, 13u);
  EXPECT_EQ(ZN_STAT_READ_COUNT, 14u);
  EXPECT_EQ(ZN_STAT_WRITE_COUNT, 15u);
  EXPECT_EQ(ZN_STAT_READ_BYTES, 18u);
  EXPECT_EQ(ZN_STAT_WRITE_BYTES, 19u);
  EXPECT_EQ(ZN_STAT_DISK, 57u);
  EXPECT_EQ(ZN_STAT_DELETED_BYTES, 84u);
  EXPECT_EQ(ZN_STAT_ALLOC_NEW_COUNT, 153u);
  EXPECT_EQ(ZN_STAT_UNUSED_ALLOC_BYTES, 160u);
  EXPECT_EQ(ZN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT, 408u);
  EXPECT_EQ(ZN_STAT_NEGATIVE_COUNT, 443u);
  // The constant belongs to the single counter at 479. The array at 455 bears the same name string
  // in the table, so code that wants its buckets goes through zn_statistics_stitch_count_id.
  EXPECT_EQ(ZN_STAT_BLOB_STITCH_COUNT, 479u);
  EXPECT_EQ(ZN_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT, 546u);
  EXPECT_EQ(ZN_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT, 563u);
  EXPECT_EQ(ZN_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT, 580u);
  EXPECT_EQ(ZN_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED, 593u);
}

TEST(StatisticsNames, NamesOfIds) {
  // The ids sit at the edges of rows, where an index slip shows. In the two-dimensional row the
  // second index runs fastest: 188 is 178 + 1 x 10 + 0, and 397 is 178 + 21 x 10 + 9. The last two
  // ids lie outside the table.
  const std::pair<u32, const char*> cases[] = {
      {0, "ZN_STAT_INPUT_BYTES"},
      {177, "ZN_STAT_REFERENCE_JOURNAL_FULL_CLUSTER_COUNT"},
      {178, "ZN_STAT_FRAGMENTATION[0][0]"},
      {188, "ZN_STAT_FRAGMENTATION[1][0]"},
      {397, "ZN_STAT_FRAGMENTATION[21][9]"},
      {407, "ZN_STAT_FRAGMENTATION_SUMMARY[9]"},
      {408, "ZN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT"},
      {430, "ZN_STAT_BLOB_SIZE[21]"},
      {462, "ZN_STAT_BLOB_STITCH_COUNT[7]"},
      {479, "ZN_STAT_BLOB_STITCH_COUNT"},
      {579, "ZN_STAT_CLUSTER_USAGE_SERIALSED[15]"},
      {593, "ZN_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED"},
      {594, "<none>"},
      {0xFFFFFFFF, "<none>"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(name_of(id), name) << id;
}

TEST(StatisticsNames, LookUpIgnoresCaseAndTakesTheLastMatch) {
  // 479 bears the name of the array at 455; the scalar, the later id, wins.
  EXPECT_EQ(zn_statistics_find_by_name("zn_stat_blob_stitch_count"), 479u);
  EXPECT_EQ(zn_statistics_find_by_name("ZN_STAT_BLOB_STITCH_COUNT[0]"), 455u);
  EXPECT_EQ(zn_statistics_find_by_name("zn_stat_fragmentation[21][9]"), 397u);
  EXPECT_EQ(zn_statistics_find_by_name("ZN_STAT_INPUT_BYTES"), 0u);
  // The bare name of an array finds nothing, since the names of its elements all carry indexes. It
  // would match only if a single counter had the same name, as at 479.
  EXPECT_EQ(zn_statistics_find_by_name("ZN_STAT_FRAGMENTATION"), ZN_STAT_END);
  EXPECT_EQ(zn_statistics_find_by_name(""), ZN_STAT_END);
  // Every id's own name finds it.
  for (u32 id = 0; id < ZN_STATISTICS_COUNT; id++)
    EXPECT_EQ(zn_statistics_find_by_name(name_of(id).c_str()), id) << id;
}

TEST(StatisticsNames, LongestName) {
  // "ZN_STAT_REFERENCE_JOURNAL_FORCED_THRESHOLD_WRITE_COUNT" (54); no array
  // element comes near it.
  EXPECT_EQ(zn_statistics_max_name_length(), 54u);
  // Ties the maximum to a real id, so the figure cannot hold by accident. With its terminator such
  // a name needs 55 of the 128 bytes callers provide.
  EXPECT_EQ(name_of(174).size(), 54u);
}

// ------------------------------------------------------------ updates

TEST_F(Statistics, ANewObjectIsZeroAndUnchanged) {
  EXPECT_EQ(s_->count, ZN_STATISTICS_COUNT);
  EXPECT_EQ(values(), std::vector<i64>(ZN_STATISTICS_COUNT, 0));
  EXPECT_FALSE(zn_statistics_is_changed(s_));
}

TEST_F(Statistics, GoingNegativeWarnsOncePerCounterAndCountsEachCrossing) {
  // The counter goes from 3 to -2. The value before was not negative and the one after is, so this
  // is a crossing and counts in ZN_STAT_NEGATIVE_COUNT.
  zn_statistics_add(s_, log_, ZN_STAT_DISK, 3);
  zn_statistics_add(s_, log_, ZN_STAT_DISK, -5);
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_DISK), -2);
  EXPECT_EQ(lines_, std::vector<std::string>({"4 Statistic field ZN_STAT_DISK has become negative "
                                              "when adding -5; the result was -2."}));
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_NEGATIVE_COUNT), 1);

  zn_statistics_add(s_, log_, ZN_STAT_DISK, -1);
  // From -2 to -3 the counter was negative already, so there is no crossing to count, and the
  // warning for this counter has been given.
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_DISK), -3);
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_NEGATIVE_COUNT), 1);

  // Back above zero and below again: a new crossing, no new warning.
  zn_statistics_add(s_, log_, ZN_STAT_DISK, 10);
  // The counter stands at 7 before this add and at -13 after it.
  zn_statistics_add(s_, log_, ZN_STAT_DISK, -20);
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_NEGATIVE_COUNT), 2);

  // Without a log nothing is logged and the counter is not marked warned.
  zn_statistics_subtract(s_, nullptr, ZN_STAT_READ_BYTES, 1);
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_NEGATIVE_COUNT), 3);
  // From -1 to -2 is not a crossing, yet the warning appears now. It depends on whether this
  // counter has been warned about, not on the crossing, so a first add without a log does not use
  // it up.
  zn_statistics_subtract(s_, log_, ZN_STAT_READ_BYTES, 1);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1],
            "4 Statistic field ZN_STAT_READ_BYTES has become negative when adding -1; the "
            "result was -2.");
  // Array elements are named with their indexes.
  zn_statistics_add(s_, log_, 397, -1);
  EXPECT_EQ(lines_.back(),
            "4 Statistic field ZN_STAT_FRAGMENTATION[21][9] has become negative when adding -1; "
            "the result was -1.");
}

TEST_F(Statistics, SetClipsNegativeValuesAndLogsTheCallStack) {
  zn_statistics_set(s_, log_, ZN_STAT_DATA_BYTES, 9);
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_DATA_BYTES), 9);
  EXPECT_TRUE(lines_.empty());
  zn_statistics_set(s_, log_, ZN_STAT_DATA_BYTES, -7);
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_DATA_BYTES), 0);
  ASSERT_GE(lines_.size(), 2u);  // the stack trace comes first
  // Only the last line is compared, because how many lines the call stack takes, and what they
  // say, depends on the build and the platform.
  EXPECT_EQ(lines_.back(),
            "4 Statistic field ZN_STAT_DATA_BYTES has been clipped to 0 when attempting to set "
            "it to negative value -7.");
  // The value is clipped before it is stored, so the counter was never negative and no crossing is
  // counted.
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_NEGATIVE_COUNT), 0);
}

TEST_F(Statistics, EveryUpdateShapeAddsInOrderAndMarksChanged) {
  using Step = std::function<void(zn_statistics*)>;
  struct Case {
    const char* what;
    Step step;
    // Final values of the counters that end up other than 0, each id once with its sum: add3 gives
    // id 1 the amounts 1 and 3, hence 4. In subtract_list ids 1 and 2 each cross zero once; the
    // second entry for id 1 finds it at -5 already, so the crossings are 2 and not 3.
    std::vector<std::pair<u32, i64>> expected;
  };
  // Static, so that the lambdas below can use it without a capture. Id 1 appears twice, which
  // shows that repeated entries add up (5 + 1 = 6) and do not replace each other.
  static const zn_statistics_entry list[] = {{1, 5}, {2, 6}, {1, 1}, {ZN_STAT_END, 0}};
  const Case cases[] = {
      {"add", [](zn_statistics* s) { zn_statistics_add(s, nullptr, 7, 11); }, {{7, 11}}},
      {"subtract", [](zn_statistics* s) { zn_statistics_subtract(s, nullptr, 7, -11); }, {{7, 11}}},
      {"add2",
       [](zn_statistics* s) { zn_statistics_add2(s, nullptr, 1, 1, 2, 2); },
       {{1, 1}, {2, 2}}},
      {"add3",
       [](zn_statistics* s) { zn_statistics_add3(s, nullptr, 1, 1, 2, 2, 1, 3); },
       {{1, 4}, {2, 2}}},
      {"add4",
       [](zn_statistics* s) { zn_statistics_add4(s, nullptr, 1, 1, 2, 2, 3, 3, 4, 4); },
       {{1, 1}, {2, 2}, {3, 3}, {4, 4}}},
      {"add5",
       [](zn_statistics* s) { zn_statistics_add5(s, nullptr, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5); },
       {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}},
      {"add6",
       [](zn_statistics* s) {
         // The last pair uses 593, the highest id an update accepts.
         zn_statistics_add6(s, nullptr, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 593, 6);
       },
       {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {593, 6}}},
      {"add_list",
       [](zn_statistics* s) { zn_statistics_add_list(s, nullptr, list); },
       {{1, 6}, {2, 6}}},
      {"subtract_list",
       [](zn_statistics* s) { zn_statistics_subtract_list(s, nullptr, list); },
       {{1, -6}, {2, -6}, {ZN_STAT_NEGATIVE_COUNT, 2}}},
      {"add_array",
       [](zn_statistics* s) {
         array_t* a = array_create(sizeof(zn_statistics_entry));
         // An array knows its own length, so add_array takes each element as a counter to add to.
         // The end marker must stay out: its id, 594, is not a valid counter.
         for (const zn_statistics_entry& e : list)
           if (e.id != ZN_STAT_END) array_append(a, &e);
         zn_statistics_add_array(s, nullptr, a);
         array_destroy(a);
       },
       {{1, 6}, {2, 6}}},
  };
  for (const Case& c : cases) {
    // Reset clears the changed flag along with the counters, so the flag found after the step was
    // set by that step and not by the previous case.
    zn_statistics_reset(s_);
    c.step(s_);
    std::vector<i64> expected(ZN_STATISTICS_COUNT, 0);
    for (const auto& [id, v] : c.expected) expected[id] = v;
    // Compares all 594 counters, so an amount that strays to an id the case does not list also
    // fails.
    EXPECT_EQ(values(), expected) << c.what;
    EXPECT_TRUE(zn_statistics_is_changed(s_)) << c.what;
  }
}

TEST_F(Statistics, FileCountersGoToTheirTwelveCounters) {
  // Each amount differs from the others, so two counters swapped in the mapping would show in the
  // comparison below.
  iostat io;
  iostat_initialise(&io);
  iostat_add_open(&io, 1);
  iostat_add_seek(&io, 2);
  iostat_add_read(&io, 3, 30);
  iostat_add_write(&io, 4, 40);
  iostat_add_alloc_new(&io, 5, 50);
  iostat_add_alloc_existing(&io, 6, 60);
  iostat_add_unalloc(&io, 7, 70);
  iostat_add_unused_alloc(&io, 80);
  iostat_add_extend(&io, 9, 90);  // counted nowhere
  zn_statistics_add_with_file_counters(s_, nullptr, ZN_STAT_INPUT_BYTES, 100, &io);
  std::vector<i64> expected(ZN_STATISTICS_COUNT, 0);
  expected[ZN_STAT_INPUT_BYTES] = 100;
  expected[ZN_STAT_OPEN_COUNT] = 1;
  expected[ZN_STAT_SEEK_COUNT] = 2;
  expected[ZN_STAT_READ_COUNT] = 3;
  expected[ZN_STAT_READ_BYTES] = 30;
  expected[ZN_STAT_WRITE_COUNT] = 4;
  expected[ZN_STAT_WRITE_BYTES] = 40;
  expected[ZN_STAT_ALLOC_NEW_COUNT] = 5;
  expected[ZN_STAT_ALLOC_EXISTING_COUNT] = 6;
  // Allocation bytes are the sum of new and existing allocations.
  expected[ZN_STAT_ALLOC_BYTES] = iostat_get_alloc_bytes(&io);
  expected[ZN_STAT_UNALLOC_COUNT] = 7;
  expected[ZN_STAT_UNALLOC_BYTES] = 70;
  expected[ZN_STAT_UNUSED_ALLOC_BYTES] = 80;
  // The whole array is compared, which is also what proves that the extend figures, 9 and 90,
  // reached no counter.
  EXPECT_EQ(values(), expected);
  iostat_finalise(&io);
}

TEST_F(Statistics, MaximumGetAndCopy) {
  zn_statistics_add(s_, nullptr, 5, 10);
  EXPECT_EQ(zn_statistics_get_maximum(s_, 5, 3), 10);
  // Only the result is 30; the counter keeps its 10, as the copy below shows.
  EXPECT_EQ(zn_statistics_get_maximum(s_, 5, 30), 30);

  // Crosses zero, so ZN_STAT_NEGATIVE_COUNT becomes 1. The copy carries that 1 over although it
  // clips the -4 that caused it.
  zn_statistics_add(s_, nullptr, 6, -4);
  zn_statistics* copy = zn_statistics_copy(s_);
  EXPECT_EQ(zn_statistics_get(copy, 5), 10);
  EXPECT_EQ(zn_statistics_get(copy, 6), 0);  // negatives are clipped
  EXPECT_EQ(zn_statistics_get(copy, ZN_STAT_NEGATIVE_COUNT), 1);
  EXPECT_TRUE(zn_statistics_is_changed(copy));
  zn_statistics_destroy(copy);
}

TEST_F(Statistics, MisuseIsFatal) {
  zn_statistics_entry unterminated[] = {{1, 1}, {ZN_STAT_END, 5}};
  // All fields are zero, counters included. An add on it must stop at the guard words, because the
  // next step would go through the null counter array.
  zn_statistics stale{};
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { zn_statistics_add(s_, nullptr, 594, 1); }, "Invalid statistic 594"},
      {[&] { zn_statistics_set(s_, nullptr, 600, 1); }, "Invalid statistic 600"},
      {[&] { zn_statistics_get(s_, 594); }, "Invalid statistic 594"},
      {[&] { zn_statistics_add2(s_, nullptr, 1, 1, 1000, 1); }, "Invalid statistic 1000"},
      {[&] { zn_statistics_add_list(s_, nullptr, unterminated); },
       "Terminating value should be 0."},
      {[&] { zn_statistics_check(nullptr, HX_CHECK_LIGHT); }, "Pointer is NULL."},
      {[&] { zn_statistics_add(&stale, nullptr, 1, 1); }, "Mag1."},
  };
  for (const auto& [fn, message] : cases) EXPECT_EQ(hx::assertion_message(fn), message);
  // With the first guard word right and the second still 0, the check gets past "Mag1." and has to
  // stop at "Mag2.".
  stale.mag1 = ZN_STATISTICS_MAG1;
  EXPECT_EQ(hx::assertion_message([&] { zn_statistics_check(&stale, HX_CHECK_LIGHT); }), "Mag2.");
}

// ------------------------------------------------------------ histograms

TEST(StatisticsHistograms, BlobSizeBuckets) {
  constexpr u64 MIB = 1048576;
  // Pairs just below and at a bucket limit. Bucket i takes sizes below 2^i MiB, so 1 MiB is no
  // longer below 2^0 and falls into bucket 1, id 410. One byte less than 2^20 MiB is still bucket
  // 20, id 429; from there on everything shares bucket 21, id 430.
  const std::pair<u64, u32> cases[] = {
      {0, 409},       {MIB - 1, 409},         {MIB, 410},       {2 * MIB - 1, 410},
      {2 * MIB, 411}, {(MIB << 20) - 1, 429}, {MIB << 20, 430}, {~u64{0}, 430},
  };
  for (const auto& [size, id] : cases) EXPECT_EQ(zn_statistics_blob_size_id(size), id) << size;
}

TEST(StatisticsHistograms, FragmentationAndSummaryIds) {
  // The second index is capped at 9: 255 has 8 bits and gives 186, 256 has 9 and gives 187, and
  // the largest value has 64 bits but stays at 187. Without the cap it would run into the row of
  // the next size bucket. Likewise 1000 has 10 bits and ends at 178 + 210 + 9 = 397.
  constexpr u64 MIB = 1048576;
  // (size, clusters per MiB) -> 178 + 10 x size bucket + bit length.
  const std::tuple<u64, u64, u32> cases[] = {
      {0, 0, 178},          {0, 1, 179},
      {0, 2, 180},          {0, 3, 180},
      {0, 4, 181},          {0, 255, 186},
      {0, 256, 187},        {0, ~u64{0}, 187},
      {MIB, 0, 188},        {MIB << 20, 9, 178 + 210 + 4},
      {~u64{0}, 1000, 397},
  };
  for (const auto& [size, per_mib, id] : cases)
    EXPECT_EQ(zn_statistics_fragmentation_id(size, per_mib), id) << size << " " << per_mib;
  EXPECT_EQ(zn_statistics_summary_id(0), 398u);
  EXPECT_EQ(zn_statistics_summary_id(1), 399u);
  EXPECT_EQ(zn_statistics_summary_id(128), 406u);
  EXPECT_EQ(zn_statistics_summary_id(256), 407u);
}

TEST(StatisticsHistograms, StitchCountBucketsAndRanges) {
  // The bucket is the bit length of the count less one, capped at 7: 7 has three bits and goes to
  // 455 + 2 = 457, 127 to 461, and 128 and everything above it to 462.
  const std::pair<u64, u32> cases[] = {{1, 455},  {2, 456},   {3, 456},   {4, 457},      {7, 457},
                                       {64, 461}, {127, 461}, {128, 462}, {~u64{0}, 462}};
  for (const auto& [count, id] : cases)
    EXPECT_EQ(zn_statistics_stitch_count_id(count), id) << count;
  // Each bucket's range holds exactly the counts that map to it.
  for (u32 b = 0; b < 8; b++) {
    u64 low, high;
    zn_statistics_stitch_count_range(b, &low, &high);
    EXPECT_EQ(low, u64{1} << b);
    EXPECT_EQ(zn_statistics_stitch_count_id(low), 455 + b);
    EXPECT_EQ(zn_statistics_stitch_count_id(high), 455 + b);
    // The last bucket is left out because its high is all ones: one more wraps to 0, a count that
    // asserts.
    if (b < 7) {
      EXPECT_EQ(zn_statistics_stitch_count_id(high + 1), 456 + b);
    }
  }
  u64 low, high;
  zn_statistics_stitch_count_range(7, &low, &high);
  EXPECT_EQ(high, ~u64{0});
}

TEST(StatisticsHistograms, StitchTimeBucketsAndRanges) {
  // Bucket 0 holds times below 125000, and each later bucket starts at twice the start of the one
  // before, from 125000 for bucket 1. So 250000 opens bucket 2, id 465, and 125000 x 2^14 opens
  // the last one, id 478.
  const std::pair<u64, u32> cases[] = {
      {0, 463},
      {124999, 463},
      {125000, 464},
      {249999, 464},
      {250000, 465},
      {125000ull << 14, 478},
      {(125000ull << 14) - 1, 477},
      {~u64{0}, 478},
  };
  for (const auto& [time, id] : cases) EXPECT_EQ(zn_statistics_stitch_time_id(time), id) << time;
  for (u32 b = 0; b < 16; b++) {
    u64 low, high;
    zn_statistics_stitch_time_range(b, &low, &high);
    EXPECT_EQ(zn_statistics_stitch_time_id(low), 463 + b) << b;
    EXPECT_EQ(zn_statistics_stitch_time_id(high), 463 + b) << b;
    // Bucket 0 starts at 0 and does not follow the formula, which would shift by a negative
    // amount; its limits are checked after the loop.
    if (b > 0) {
      EXPECT_EQ(low, 125000ull << (b - 1));
    }
    // The last bucket has no upper limit of its own, so the doubling rule ends at bucket 14.
    if (b < 15) {
      EXPECT_EQ(high, (125000ull << b) - 1);
    }
  }
  u64 low, high;
  zn_statistics_stitch_time_range(0, &low, &high);
  EXPECT_EQ(low, 0u);
  EXPECT_EQ(high, 124999u);
  zn_statistics_stitch_time_range(15, &low, &high);
  EXPECT_EQ(high, ~u64{0});
}

TEST(StatisticsHistograms, ClusterUsageIds) {
  constexpr u64 MIB = 1048576;
  for (u32 group : {497u, 513u, 530u, 547u, 564u}) {
    EXPECT_EQ(zn_statistics_cluster_usage_id(group, 0), group);
    EXPECT_EQ(zn_statistics_cluster_usage_id(group, MIB - 1), group);
    EXPECT_EQ(zn_statistics_cluster_usage_id(group, MIB), group + 1);
    // 15 is the last bucket and takes all larger sizes. Without that limit 16 MiB in group 530
    // would land on 546, the group's move counter, and in group 497 on the first bucket of group
    // 513.
    EXPECT_EQ(zn_statistics_cluster_usage_id(group, 15 * MIB), group + 15);
    EXPECT_EQ(zn_statistics_cluster_usage_id(group, ~u64{0}), group + 15);
  }
}

TEST(StatisticsHistograms, BadGroupsBucketsAndCountsAreFatal) {
  zn_statistics* s = zn_statistics_create();
  // The wrong arguments are near misses: 498 is a bucket inside group 497 but not its start, 497
  // is a valid group for adding but has no move counter, and 545 is the last bucket of group 530
  // where 546 is its move counter. The moves go from 0 to 1 MiB, different buckets, so they cannot
  // pass as moves with nothing to do.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[] { zn_statistics_stitch_count_id(0); }, "Invalid count."},
      {[] {
         u64 l, h;
         zn_statistics_stitch_count_range(8, &l, &h);
       },
       "Invalid bucket number."},
      {[] {
         u64 l, h;
         zn_statistics_stitch_time_range(16, &l, &h);
       },
       "Invalid bucket number."},
      {[] { zn_statistics_cluster_usage_id(498, 0); },
       "Illegal cluster reuse and usage statistics group 498."},
      {[&] { zn_statistics_move_cluster_usage(s, nullptr, 497, 546, 0, 1 << 20); },
       "Illegal cluster usage statistics group 497."},
      {[&] { zn_statistics_move_cluster_usage(s, nullptr, 530, 545, 0, 1 << 20); },
       "Illegal cluster usage statistics count stat 545."},
      {[&] { zn_statistics_set_cluster_usage_group(s, nullptr, 513, 0); },
       "Illegal cluster usage statistics group 513."},
  };
  for (const auto& [fn, message] : cases) EXPECT_EQ(hx::assertion_message(fn), message);
  zn_statistics_destroy(s);
}

TEST_F(Statistics, AFragmentationSampleIsUndoneExactly) {
  // 0 bytes over 3 clusters: bucket [0][0], nothing to the summary.
  zn_statistics_add_fragmentation(s_, nullptr, 0, 3);
  std::vector<i64> expected(ZN_STATISTICS_COUNT, 0);
  expected[178] = 1;
  expected[398] = 0;
  expected[ZN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT] = 3;
  EXPECT_EQ(values(), expected);
  // 5 MiB + 1 byte is 6 MiB; 25 clusters are 4 per MiB (bit length 3).
  zn_statistics_add_fragmentation(s_, nullptr, 5 * 1048576 + 1, 25);
  // 6 MiB lies below 2^3 MiB but not below 2^2, hence size bucket 3, and 25 / 6 is 4 in whole
  // numbers, hence column 3: id 211.
  expected[178 + 10 * 3 + 3] = 1;
  // The summary adds up MiB and does not count samples, so this sample brings 6. That is also why
  // the sample of 0 bytes left 398 at 0.
  expected[398 + 3] = 6;
  expected[ZN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT] = 28;
  EXPECT_EQ(values(), expected);
  // Removal works out the same ids again from size and clusters, so a caller must pass the very
  // values it added with. The comparison with all zeros also shows that no counter dipped below
  // zero on the way, which would have left a count in ZN_STAT_NEGATIVE_COUNT.
  zn_statistics_remove_fragmentation(s_, nullptr, 5 * 1048576 + 1, 25);
  zn_statistics_remove_fragmentation(s_, nullptr, 0, 3);
  EXPECT_EQ(values(), std::vector<i64>(ZN_STATISTICS_COUNT, 0));
}

TEST_F(Statistics, ClusterUsageMovesOnlyBetweenBuckets) {
  constexpr u64 MIB = 1048576;
  zn_statistics_add_cluster_usage(s_, nullptr, 530, 0, 2);
  zn_statistics_move_cluster_usage(s_, nullptr, 530, 546, 0, MIB - 1);  // same bucket
  zn_statistics_move_cluster_usage(s_, nullptr, 530, 546, 7, 7);        // same size
  EXPECT_EQ(zn_statistics_get(s_, 530), 2);
  EXPECT_EQ(zn_statistics_get(s_, 546), 0);
  // 3 MiB is bucket 3, so one of the two clusters leaves 530 for 533. The move counter goes up by
  // one for the move, whatever the distance between the buckets.
  zn_statistics_move_cluster_usage(s_, nullptr, 530, 546, 0, 3 * MIB);
  EXPECT_EQ(zn_statistics_get(s_, 530), 1);
  EXPECT_EQ(zn_statistics_get(s_, 533), 1);
  EXPECT_EQ(zn_statistics_get(s_, 546), 1);

  zn_statistics_set_cluster_usage_group(s_, log_, 564, 9);
  for (u32 id = 564; id < 580; id++) EXPECT_EQ(zn_statistics_get(s_, id), 9);
  // The move counter lies directly behind the 16 buckets, 564 to 579, and must not be set with
  // them.
  EXPECT_EQ(zn_statistics_get(s_, 580), 0);
  zn_statistics_set_cluster_usage_group(s_, log_, 564, -1);  // through set: clipped
  for (u32 id = 564; id < 580; id++) EXPECT_EQ(zn_statistics_get(s_, id), 0);
}

// ------------------------------------------------------------ the file

TEST_F(Statistics, SaveWritesTheImageAfterCountingItsOwnWrite) {
  // Eight different bytes, so a wrong byte order in the file cannot go unnoticed.
  zn_statistics_add(s_, nullptr, ZN_STAT_INPUT_BYTES, 0x0102030405060708);
  zn_statistics_add(s_, nullptr, 593, -2);
  ASSERT_EQ(zn_statistics_save(s_, log_, path_.c_str()), 0u);
  std::vector<i64> expected(ZN_STATISTICS_COUNT, 0);
  expected[ZN_STAT_INPUT_BYTES] = 0x0102030405060708;
  // The file keeps a negative counter as it is; clipping happens in set and in copy, not in a
  // save.
  expected[593] = -2;
  expected[ZN_STAT_NEGATIVE_COUNT] = 1;
  expected[ZN_STAT_OPEN_COUNT] = 1;
  expected[ZN_STAT_WRITE_COUNT] = 1;
  // Only the counters are counted, 8 x 594 = 4752 bytes, without the 20 bytes of count and digest.
  // The figures are in the image itself, so they have to be added before it is built.
  expected[ZN_STAT_WRITE_BYTES] = 8 * 594;
  std::string image = file_image(expected);
  ASSERT_EQ(image.size(), 4772u);
  EXPECT_EQ(read_file(), image);
  // Serialising again after the save gives the same bytes, so the save changes no counter once its
  // image is made.
  EXPECT_EQ(serialised(), image);
  EXPECT_EQ(zn_statistics_serialised_size(s_), 4772u);
  EXPECT_FALSE(zn_statistics_is_changed(s_));
}

TEST_F(Statistics, SaveReplacesALongerFileWhole) {
  // Longer than the 4772 bytes of an image, so any tail left of the old contents would show in the
  // size.
  write_file(std::string(10000, 'x'));
  ASSERT_EQ(zn_statistics_save(s_, nullptr, path_.c_str()), 0u);
  EXPECT_EQ(read_file().size(), 4772u);
  zn_statistics* again = zn_statistics_create();
  ASSERT_EQ(zn_statistics_load(again, log_, path_.c_str()), 0u);
  EXPECT_TRUE(lines_.empty());
  // The value comes from the file: it was counted by the save above, and a load counts into the
  // open and read counters instead.
  EXPECT_EQ(zn_statistics_get(again, ZN_STAT_WRITE_BYTES), 8 * 594);
  zn_statistics_destroy(again);
}

TEST_F(Statistics, AFailedSaveKeepsTheChangedFlag) {
  zn_statistics_add(s_, nullptr, ZN_STAT_DISK, 1);
  std::string missing_dir = dir_ + "/no/such/statistics.dat";
  u64 es = zn_statistics_save(s_, log_, missing_dir.c_str());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 10007u);
  // The message added by the save is the last one in the error, after those of the file operation
  // that failed.
  EXPECT_STREQ(es_message(es, es_count(es) - 1), "Error writing statistics file.");
  es_free(es);
  // The flag must survive a failed save, as it is what still tells that the counters are not on
  // file.
  EXPECT_TRUE(zn_statistics_is_changed(s_));
}

TEST_F(Statistics, LoadAddsTheFileAndCountsItsRead) {
  std::vector<i64> file = numbered(594);
  file[ZN_STAT_DISK] = -4;
  write_file(file_image(file));
  // Present before the load, to show that values are added and not stored: id 5 ends at 1005 + 1 =
  // 1006.
  zn_statistics_add(s_, nullptr, 5, 1);
  ASSERT_EQ(zn_statistics_load(s_, log_, path_.c_str()), 0u);
  std::vector<i64> expected = file;
  expected[5] += 1;
  expected[ZN_STAT_OPEN_COUNT] += 1;
  expected[ZN_STAT_READ_COUNT] += 1;
  // A load counts all the bytes of the file, 4772, whereas a save counts only the 8 x 594 of the
  // counters. The figure goes on top of the value from the file, 1018.
  expected[ZN_STAT_READ_BYTES] += 4772;
  EXPECT_EQ(values(), expected);
  // A negative value read is warned about but is not a new crossing.
  EXPECT_EQ(lines_, std::vector<std::string>({"4 Statistic field ZN_STAT_DISK has become negative "
                                              "when adding -4; the result was -4."}));
  EXPECT_FALSE(zn_statistics_is_changed(s_));
}

TEST_F(Statistics, AnOlderShorterFileLoadsAndGrowsTheDisk) {
  write_file(file_image(numbered(500)));
  ASSERT_EQ(zn_statistics_load(s_, log_, path_.c_str()), 0u);
  std::vector<i64> expected = numbered(500);
  expected.resize(594, 0);
  expected[ZN_STAT_OPEN_COUNT] += 1;
  expected[ZN_STAT_READ_COUNT] += 1;
  expected[ZN_STAT_READ_BYTES] += 4020;
  // The file has 4 + 8 x 500 + 16 = 4020 bytes, and 4772 - 4020 = 752, which is the 94 missing
  // counters at 8 bytes each. ZN_STAT_DISK ends at 1057 + 752 = 1809.
  expected[ZN_STAT_DISK] += 752;  // the next save writes 4772 bytes
  EXPECT_EQ(values(), expected);
  EXPECT_EQ(s_->count, 594u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Statistics, ALongerFileGrowsTheCountersAndIsWrittenBackWhole) {
  write_file(file_image(numbered(600)));
  ASSERT_EQ(zn_statistics_load(s_, log_, path_.c_str()), 0u);
  // From here on the size follows the object's own count: 20 + 8 x 600 = 4820 bytes, not the 4772
  // of a new object.
  EXPECT_EQ(s_->count, 600u);
  EXPECT_EQ(zn_statistics_serialised_size(s_), 4820u);
  EXPECT_EQ(s_->counters[599].load(), 1599);
  // The counters past 593 are kept, but have no names and are not copied.
  EXPECT_EQ(name_of(599), "<none>");
  zn_statistics* copy = zn_statistics_copy(s_);
  EXPECT_EQ(copy->count, 594u);
  zn_statistics_destroy(copy);

  ASSERT_EQ(zn_statistics_save(s_, nullptr, path_.c_str()), 0u);
  // Taken after the save, so that they include what the save counted for itself, which is in the
  // file too.
  std::vector<i64> expected = values();
  EXPECT_EQ(expected.size(), 600u);
  EXPECT_EQ(read_file(), file_image(expected));
  zn_statistics* again = zn_statistics_create();
  ASSERT_EQ(zn_statistics_load(again, nullptr, path_.c_str()), 0u);
  EXPECT_EQ(again->count, 600u);
  EXPECT_EQ(again->counters[599].load(), 1599);
  zn_statistics_destroy(again);
}

TEST_F(Statistics, UnusableFilesWarnAndNeverFailTheLoad) {
  std::string corrupt = file_image(numbered(594));
  // Offset 100 is 4 + 8 x 12, the lowest byte of counter 12, so only a value is damaged; count and
  // length still fit and the digest alone gives it away.
  corrupt[100] ^= 1;
  // The digest holds but N claims more counters than the bytes bring.
  std::string lying = file_image(numbered(594), 700);
  // The largest count needs 8N + 20 = 34359738380 bytes. Worked out in 32 bits that would come to
  // 12 and seem to fit into this file of 100 bytes, so the size has to be computed in 64 bits.
  std::string lying_most = file_image(numbered(10), 0xFFFFFFFF);
  std::string only_digest = md5("");  // 16 bytes whose digest holds: no room for N
  const char* mismatch = "6 Statistics file checksum mismatch. Resetting statistics...";
  const std::pair<std::string, const char*> cases[] = {
      {corrupt, mismatch},
      {lying, mismatch},
      {lying_most, mismatch},
      {only_digest, mismatch},
  };
  for (const auto& [bytes, warning] : cases) {
    zn_statistics_reset(s_);
    // Gives the load something to wipe: without it the zeros expected below would hold even if
    // nothing had been reset.
    zn_statistics_add(s_, nullptr, 7, 77);
    lines_.clear();
    write_file(bytes);
    EXPECT_EQ(zn_statistics_load(s_, log_, path_.c_str()), 0u);
    EXPECT_EQ(lines_, std::vector<std::string>({warning})) << bytes.size();
    // Reset: the counting of the read is gone too.
    EXPECT_EQ(values(), std::vector<i64>(ZN_STATISTICS_COUNT, 0)) << bytes.size();
    // The count claimed by the file, 700 in one case, must not have grown the array before the
    // file was found unusable.
    EXPECT_EQ(s_->count, 594u);
    EXPECT_FALSE(zn_statistics_is_changed(s_));
  }
}

TEST_F(Statistics, MissingAndShortFilesKeepTheCounters) {
  zn_statistics_add(s_, nullptr, 7, 77);
  EXPECT_EQ(zn_statistics_load(s_, log_, path_.c_str()), 0u);
  // One byte short of the 16 at which the digest is looked at.
  write_file(std::string(15, '\0'));
  EXPECT_EQ(zn_statistics_load(s_, log_, path_.c_str()), 0u);
  EXPECT_EQ(lines_, std::vector<std::string>(
                        {"6 The statistics file is missing. Resetting statistics...",
                         "6 The statistics file is too small. Resetting statistics..."}));
  // Despite the wording of the warnings the 77 stays, unlike after a checksum mismatch. No open or
  // read is counted either, or the comparison would fail.
  std::vector<i64> expected(ZN_STATISTICS_COUNT, 0);
  expected[7] = 77;
  EXPECT_EQ(values(), expected);
}

TEST_F(Statistics, AReadErrorTakesTheShortPathAndIsReturned) {
  zn_statistics_add(s_, nullptr, 7, 77);
  // The failed read delivers no bytes, so the warning is the one for a short file, and the error
  // itself is handed back for the caller to free.
  u64 es = zn_statistics_load(s_, log_, dir_.c_str());  // a directory cannot be read
  ASSERT_NE(es, 0u);
  es_free(es);
  EXPECT_EQ(lines_, std::vector<std::string>(
                        {"6 The statistics file is too small. Resetting statistics..."}));
  EXPECT_EQ(zn_statistics_get(s_, 7), 77);
}

TEST_F(Statistics, SaveWhenMovedWatchesTheFourTrackedCounters) {
  for (u32 id : ZN_STATISTICS_TRACKED) {
    zn_statistics_reset(s_);
    // Records the tracked counters at 0 as the starting point. What the save counts for itself
    // goes to counters that are not tracked, so it does not shift that point.
    ASSERT_EQ(zn_statistics_save(s_, nullptr, path_.c_str()), 0u);
    // With the file gone, its existence tells whether the next call saved.
    fs::remove(path_);
    // A move of exactly the threshold is not enough; it has to be more. Going down shows that the
    // size of the move counts and not its direction.
    zn_statistics_subtract(s_, nullptr, id, ZN_STATISTICS_SAVE_THRESHOLD);
    zn_statistics_add(s_, nullptr, 5, 1);  // untracked counters never trigger
    ASSERT_EQ(zn_statistics_save_if_moved(s_, nullptr, path_.c_str()), 0u);
    EXPECT_FALSE(fs::exists(path_)) << id;
    zn_statistics_subtract(s_, nullptr, id, 1);
    ASSERT_EQ(zn_statistics_save_if_moved(s_, nullptr, path_.c_str()), 0u);
    EXPECT_TRUE(fs::exists(path_)) << id;
    EXPECT_FALSE(zn_statistics_is_changed(s_));
    // Recorded: the same values do not trigger again.
    fs::remove(path_);
    ASSERT_EQ(zn_statistics_save_if_moved(s_, nullptr, path_.c_str()), 0u);
    EXPECT_FALSE(fs::exists(path_)) << id;
  }
}

TEST_F(Statistics, AFailedSaveWhenMovedWaitsForTheNextMove) {
  zn_statistics_add(s_, nullptr, ZN_STAT_DATA_BYTES, ZN_STATISTICS_SAVE_THRESHOLD + 1);
  std::string bad = dir_ + "/no/statistics.dat";
  u64 es = zn_statistics_save_if_moved(s_, nullptr, bad.c_str());
  ASSERT_NE(es, 0u);
  es_free(es);
  EXPECT_TRUE(zn_statistics_is_changed(s_));
  // The path is good this time, but the tracked values were recorded before the failed attempt, so
  // there is no move left to act on. The changed flag checked above remains the sign that these
  // counters were not saved.
  EXPECT_EQ(zn_statistics_save_if_moved(s_, nullptr, path_.c_str()), 0u);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Statistics, QuarantineAttachWritesTheImage) {
  hx_quarantine* q = nullptr;
  ASSERT_EQ(hx_quarantine_create(nullptr, 0, (dir_ + "/q").c_str(), 1 << 20, 10, &q), 0u);
  hx_quarantine_event* e = nullptr;
  ASSERT_EQ(hx_quarantine_event_create(q, nullptr, 0, "stats", &e), 0u);
  zn_statistics_add(s_, nullptr, 3, 33);
  ASSERT_EQ(zn_statistics_quarantine_attach(s_, e, nullptr), 0u);
  std::string event_dir = hx_quarantine_event_get_directory(e);
  std::ifstream dat(event_dir + "00-attach.dat", std::ios::binary);
  // Equal to a fresh image of the same object, so attaching counts nothing into the statistics.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dat), std::istreambuf_iterator<char>()),
            serialised());
  std::ifstream txt(event_dir + "00-attach.txt");
  std::string first;
  std::getline(txt, first);
  EXPECT_EQ(first, "Attaching \"serialized statistics\" for event \"stats\".");
  // The event goes before the quarantine it was created in.
  hx_quarantine_event_destroy(e, nullptr, nullptr);
  hx_quarantine_destroy(q);
}

// ------------------------------------------------------------ threads

TEST_F(Statistics, EightThreadsAddWithoutLosingACount) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([this, t] {
      // Counters 100 to 107 each have a single writer, while all the threads compete for
      // ZN_STAT_INPUT_BYTES and ZN_STAT_DATA_BYTES, so a lost add would show in one place or the
      // other.
      u32 own = 100 + static_cast<u32>(t);
      for (int i = 0; i < ROUNDS; i++) {
        zn_statistics_add(s_, log_, ZN_STAT_INPUT_BYTES, 3);
        // ZN_STAT_DATA_BYTES only ever falls here, so it crosses zero once. The atomic add hands
        // back the value before it, so just one thread sees 0 turn into -1 and counts the
        // crossing.
        zn_statistics_add2(s_, log_, own, 1, ZN_STAT_DATA_BYTES, -1);
      }
      // Each thread drives its own counter negative: its warning bit shares
      // a bitmap word with the others'.
      zn_statistics_add(s_, log_, 200 + static_cast<u32>(t), -1);
    });
  }
  // A saver runs beside them.
  for (int i = 0; i < 20; i++) {
    // The tracked counters move by at most 3 x 8 x 20000 = 480000, far below the threshold, so
    // this exercises the comparison beside the updates; the serialise after it reads all the
    // counters while they change.
    u64 es = zn_statistics_save_if_moved(s_, nullptr, path_.c_str());
    ASSERT_EQ(es, 0u);
    rope_destroy(zn_statistics_serialise(s_));
  }
  // The adds are relaxed, so it is the join that makes all of them visible to the checks below.
  for (auto& th : threads) th.join();
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_INPUT_BYTES), 3 * THREADS * ROUNDS);
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_DATA_BYTES), -THREADS * ROUNDS);
  for (int t = 0; t < THREADS; t++) {
    EXPECT_EQ(zn_statistics_get(s_, 100 + t), ROUNDS);
    EXPECT_EQ(zn_statistics_get(s_, 200 + t), -1);
  }
  // One crossing for DATA_BYTES and one per thread's own counter; one
  // warning each.
  EXPECT_EQ(zn_statistics_get(s_, ZN_STAT_NEGATIVE_COUNT), 1 + THREADS);
  // One message per counter, nine in all: a warning bit lost in the shared word would log a second
  // line for ZN_STAT_DATA_BYTES, which stays negative through many more adds.
  EXPECT_EQ(lines_.size(), static_cast<size_t>(1 + THREADS));
  EXPECT_TRUE(zn_statistics_is_changed(s_));
}

}  // namespace zn_statistics_test
}  // namespace
