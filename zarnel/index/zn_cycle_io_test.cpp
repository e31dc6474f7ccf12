// Cycles on the index data array: round trips, the header a read forces,
// bucket transfers and their budget, runs through a buffered array, a
// file cut short behind the array's back, and failing writes.
#include "zarnel/index/zn_cycle_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_buffered_disk_array.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_buffer.h"
#include "zarnel/pool/zn_blob_budget.h"
#include "zarnel/settings/zn_budget_mask.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_cycle_io_test {

using hx_disk_test::CapturedLog;
using zn_settings_small_testing::SmallSettings;

// Small-profile cycle size: a 512-byte header and 15 buckets of 512 bytes, 512 + 15 x 512 = 8192.
// The array is opened with it as its block size, which is what makes block n cycle n.
constexpr u32 kCycleBytes = 8192;

std::string last_line(u64 es) { return es_message(es, es_count(es) - 1); }

class CycleIo : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    // A skip in the base set-up does not end this function by itself. Returning here leaves both
    // pointers NULL, which TearDown allows for.
    if (IsSkipped()) return;
    file_initialise();
    stats_ = zn_statistics_create();
    bool created = false;
    ASSERT_EQ(zn_disk_array_open(stats_, nullptr, &array_, nullptr, p("index_data").c_str(), "", 1,
                                 1, kCycleBytes, 0, 0, &created),
              0u);
  }
  void TearDown() override {
    // Comes first so that a fault plan left armed cannot strike the close below or the next test.
    hx_crash_seam_disarm();
    if (array_ != nullptr) {
      EXPECT_EQ(zn_disk_array_close(nullptr, nullptr, array_), 0u);
    }
    // The array was opened with stats_, so it is closed before they are destroyed.
    if (stats_ != nullptr) zn_statistics_destroy(stats_);
    hx_disk_test::ScratchTest::TearDown();
  }
  i64 stat(u32 id) const { return zn_statistics_get(stats_, id); }
  // A cycle numbered n holding the entries {n x 1000 + i, i + 1}.
  u8* made(u32 n, u32 entries) {
    // Two mask bits, and a mask of just the top two, so a read's cut leaves the header as stored.
    // Clusters start at 1 because inserting cluster 0 asserts. made(2, 100) holds key 2000 with
    // cluster 1 up to key 2099 with cluster 100. The caller destroys the cycle.
    u8* cycle = zn_cycle_create(settings_, n, 2, 0xC000000000000000ull);
    for (u32 i = 0; i < entries; i++) zn_cycle_insert(cycle, nullptr, i + 1, u64{n} * 1000 + i);
    return cycle;
  }

  SmallSettings settings_;
  zn_statistics* stats_ = nullptr;
  hx_disk_array* array_ = nullptr;
};

TEST_F(CycleIo, CyclesRoundTripAndAGapReadsEmpty) {
  u8* zero = made(0, 30);
  u8* two = made(2, 100);
  ASSERT_EQ(zn_cycle_write(stats_, nullptr, array_, zero), 0u);
  ASSERT_EQ(zn_cycle_write(stats_, nullptr, array_, two), 0u);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT), 2);
  EXPECT_EQ(stat(ZN_STAT_DISK), 3 * kCycleBytes);  // cycle 1 is a hole the files grew by

  // Number 77 matches neither stored cycle, so the equality below shows that the read replaced the
  // header too.
  u8* back = zn_cycle_create(settings_, 77, 0, 0);
  for (u8* expected : {zero, two}) {
    ASSERT_EQ(
        zn_cycle_read(stats_, nullptr, settings_, array_, back, zn_cycle_get_number(expected)), 0u);
    EXPECT_EQ(std::memcmp(back, expected, kCycleBytes), 0);
  }
  CapturedLog log;
  // Block 1 lies inside the file because block 2 was written beyond it, so its zeros come back
  // without the truncation warning. The number and bucket count are then forced onto them.
  ASSERT_EQ(zn_cycle_read(stats_, log.get(), settings_, array_, back, 1), 0u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(zn_cycle_get_number(back), 1u);
  EXPECT_EQ(zn_cycle_get_bucket_count(back), 15u);
  EXPECT_EQ(zn_cycle_count_entries(back), 0u);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_READ_COUNT), 3);
  // A rewrite grows nothing.
  ASSERT_EQ(zn_cycle_write(stats_, nullptr, array_, two), 0u);
  EXPECT_EQ(stat(ZN_STAT_DISK), 3 * kCycleBytes);
  for (u8* c : {zero, two, back}) zn_cycle_destroy(c);
}

TEST_F(CycleIo, AReadTrustsNoStoredHeaderWord) {
  struct Case {
    u32 stored_number, stored_bits;
    u64 stored_mask;
    u32 stored_buckets;
    u32 read_as, bits;
    u64 mask;
  };
  // Row 1 keeps the top 3 bits of an all-ones mask. Rows 2 and 4 cut bit counts 40 and 0xFFFFFFFF
  // to 32, which clears the mask's low half: 0x8000000000000001 becomes 0x8000000000000000. Row 3
  // has no bits, so 0x1234 becomes 0.
  const Case cases[] = {
      {5, 3, 0xFFFFFFFFFFFFFFFFull, 15, 5, 3, 0xE000000000000000ull},
      {99, 40, 0xFFFFFFFFFFFFFFFFull, 15, 4, 32, 0xFFFFFFFF00000000ull},
      {0, 0, 0x1234ull, 0xFFFFFFFF, 6, 0, 0},
      {0xFFFFFFFF, 0xFFFFFFFF, 0x8000000000000001ull, 0, 7, 32, 0x8000000000000000ull},
  };
  u8* stored = zn_cycle_create(settings_, 0, 0, 0);
  u8* back = zn_cycle_create(settings_, 0, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_as);
    zn_cycle_reset(stored, settings_, c.read_as, 0, 0);
    // Inserted while the header is still valid: the bucket count decides the home bucket, and the
    // lines below overwrite it.
    zn_cycle_insert(stored, nullptr, 3, 33);
    ASSERT_EQ(zn_cycle_write(stats_, nullptr, array_, stored), 0u);
    zn_cycle_set_number(stored, c.stored_number);
    zn_cycle_set_mask_bits(stored, c.stored_bits);
    zn_cycle_set_mask(stored, c.stored_mask);
    const u8 buckets[4] = {u8(c.stored_buckets), u8(c.stored_buckets >> 8),
                           u8(c.stored_buckets >> 16), u8(c.stored_buckets >> 24)};
    // The bucket count sits at bytes 16 to 19, low byte first, behind the number (0), bit count
    // (4) and mask (8).
    std::memcpy(stored + 16, buckets, 4);
    // Goes around zn_cycle_write, which takes the block from the header: row 2, numbered 99, would
    // land in block 99 instead of 4.
    ASSERT_EQ(zn_disk_array_write_blocks(nullptr, nullptr, array_, stored, c.read_as, 1, nullptr),
              0u);

    ASSERT_EQ(zn_cycle_read(stats_, nullptr, settings_, array_, back, c.read_as), 0u);
    EXPECT_EQ(zn_cycle_get_number(back), c.read_as);
    EXPECT_EQ(zn_cycle_get_mask_bits(back), c.bits);
    EXPECT_EQ(zn_cycle_get_mask(back), c.mask);
    EXPECT_EQ(zn_cycle_get_bucket_count(back), 15u);
    // Key 33 belongs in bucket 33 mod 15 = 3, which depends on the search using the forced count
    // and not a stored 0 or 0xFFFFFFFF.
    EXPECT_EQ(zn_cycle_find(back, 3, 33), 33 % 15);
  }
  zn_cycle_destroy(stored);
  zn_cycle_destroy(back);
}

TEST_F(CycleIo, BucketsTransferAloneAndChargeTheBudget) {
  u8* cycle = made(3, 60);
  ASSERT_EQ(zn_cycle_write(stats_, nullptr, array_, cycle), 0u);

  // Covers index bucket reads alone and has room for one: the question before the read answers
  // yes, the one after it no.
  zn_blob_budget* budget =
      zn_blob_budget_create(16384, 1, 0, u64{1} << ZN_BLOB_BUDGET_INDEX_BUCKET_READS);
  ASSERT_TRUE(zn_blob_budget_allows(budget, ZN_BLOB_BUDGET_INDEX_BUCKET_READS));
  u8 bucket[512];
  ASSERT_EQ(zn_cycle_read_bucket(stats_, nullptr, array_, budget, bucket, 3, 14), 0u);
  EXPECT_EQ(std::memcmp(bucket, zn_cycle_get_bucket(cycle, 14), 512), 0);
  EXPECT_FALSE(zn_blob_budget_allows(budget, ZN_BLOB_BUDGET_INDEX_BUCKET_READS));
  EXPECT_EQ(stat(ZN_STAT_BUCKET_READ_COUNT), 1);
  zn_blob_budget_destroy(budget);

  // A changed bucket written alone lands in its place and nowhere else.
  zn_cycle_insert(cycle, nullptr, 999, 3 * 1000 + 5000 * 15 + 2);  // home bucket 2
  // The new key is 78002 = 5200 x 15 + 2. Bucket 2 held 4 of the 60 entries, so the insert fits
  // there and touches no other bucket. One bucket write therefore brings the disk level with
  // memory, which the whole-cycle comparison below confirms.
  ASSERT_EQ(zn_cycle_write_bucket(stats_, nullptr, array_, zn_cycle_get_bucket(cycle, 2), 3, 2),
            0u);
  EXPECT_EQ(stat(ZN_STAT_BUCKET_WRITE_COUNT), 1);
  u8* back = zn_cycle_create(settings_, 0, 0, 0);
  ASSERT_EQ(zn_cycle_read(stats_, nullptr, settings_, array_, back, 3), 0u);
  EXPECT_EQ(std::memcmp(back, cycle, kCycleBytes), 0);
  zn_cycle_destroy(back);
  zn_cycle_destroy(cycle);
}

TEST_F(CycleIo, RunsGoThroughTheBufferedArrayInOrder) {
  zn_cycle_buffer* out = nullptr;
  ASSERT_EQ(zn_cycle_buffer_create("0C1C1E10", settings_, 3, &out), 0u);
  // Slots numbered 5, 3, 4: written in the order 3, 4, 5.
  const u32 numbers[3] = {5, 3, 4};
  for (u32 k = 0; k < 3; k++) {
    u8* slot = zn_cycle_buffer_get_cycle(out, k);
    zn_cycle_reset(slot, settings_, numbers[k], 0, 0);
    zn_cycle_insert(slot, nullptr, numbers[k], numbers[k] * 7);
  }
  ASSERT_EQ(zn_cycle_write_buffer_in_order(stats_, nullptr, array_, out, 3), 0u);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT), 3);

  // Works on top of array_, so it is destroyed before TearDown closes that array.
  hx_buffered_disk_array* buffered = zn_buffered_disk_array_create(array_, 0, 0);
  zn_cycle_buffer* in = nullptr;
  // Four slots: one more than the run of 3 uses, one fewer than the run of 5 that must assert.
  ASSERT_EQ(zn_cycle_buffer_create("0C1C1E11", settings_, 4, &in), 0u);
  ASSERT_EQ(zn_cycle_read_many(stats_, nullptr, settings_, buffered, in, 3, 3), 0u);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_READ_COUNT), 1);
  for (u32 k = 0; k < 3; k++) {
    u8* slot = zn_cycle_buffer_get_cycle(in, k);
    EXPECT_EQ(zn_cycle_get_number(slot), 3 + k);
    EXPECT_GE(zn_cycle_find(slot, 3 + k, (3 + k) * 7), 0);
  }
  // The run written back one place on, as one write.
  for (u32 k = 0; k < 3; k++) zn_cycle_set_number(zn_cycle_buffer_get_cycle(in, k), 10 + k);
  const i64 disk_before = stat(ZN_STAT_DISK);
  ASSERT_EQ(zn_cycle_write_many(stats_, nullptr, buffered, in, 10, 3), 0u);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT), 4);
  EXPECT_EQ(stat(ZN_STAT_DISK) - disk_before, 7 * i64{kCycleBytes});  // blocks 6..12
  u8* back = zn_cycle_create(settings_, 0, 0, 0);
  // Read through the plain array while the buffered one is still open, so the run must have
  // reached the array when the write returned. Cycle 12 is the former cycle 5, hence cluster 5
  // with key 5 x 7 = 35.
  ASSERT_EQ(zn_cycle_read(stats_, nullptr, settings_, array_, back, 12), 0u);
  EXPECT_GE(zn_cycle_find(back, 5, 35), 0);
  zn_cycle_destroy(back);

  EXPECT_EQ(hx::assertion_message(
                [&] { zn_cycle_read_many(stats_, nullptr, settings_, buffered, in, 0, 5); }),
            "Cycle buffer is not large enough.");
  zn_buffered_disk_array_destroy(buffered);
  zn_cycle_buffer_destroy(in);
  zn_cycle_buffer_destroy(out);
}

TEST_F(CycleIo, AFileCutShortReadsAsZerosWithAWarning) {
  for (u32 n = 0; n < 3; n++) {
    u8* cycle = made(n, 10);
    ASSERT_EQ(zn_cycle_write(stats_, nullptr, array_, cycle), 0u);
    zn_cycle_destroy(cycle);
  }
  u64 offset = 0;
  // Gives the file and the offset in it where block 2 starts; the path is the caller's to free.
  char* path = zn_disk_array_get_block_location(array_, 2, &offset);
  // Leaves 100 bytes of block 2, all within its 512-byte header. No bucket byte survives, so the
  // cycle must read as empty although ten entries were written.
  ASSERT_EQ(truncate(path, static_cast<off_t>(offset + 100)), 0);
  mb_free(path);

  CapturedLog log;
  u8* back = zn_cycle_create(settings_, 0, 0, 0);
  ASSERT_EQ(zn_cycle_read(stats_, log.get(), settings_, array_, back, 2), 0u);
  EXPECT_TRUE(log.has(LOG_WARNING, "Index file appears to have been truncated."));
  EXPECT_EQ(zn_cycle_get_number(back), 2u);
  EXPECT_EQ(zn_cycle_get_bucket_count(back), 15u);
  EXPECT_EQ(zn_cycle_count_entries(back), 0u);

  u8 bucket[512];
  ASSERT_EQ(zn_cycle_read_bucket(stats_, log.get(), array_, nullptr, bucket, 2, 5), 0u);
  // Each read that meets the cut logs its own warning: one for the cycle, one for the bucket.
  EXPECT_EQ(log.lines().size(), 2u);
  zn_cycle_destroy(back);
}

TEST_F(CycleIo, AFailedWriteEndsWithItsOwnLine) {
  u8* cycle = made(4, 10);
  struct Case {
    const char* what;
    hx_seam_fault fault;
    u32 code;
    const char* line;
  };
  // The fault decides the code and the operation decides the last line, so the two cycle rows
  // differ in code but share their line.
  const Case cases[] = {
      {"cycle", HX_SEAM_FAIL_ENOSPC, ZN_ERROR_STORE_DISK_FULL, "Error writing index cycle 4."},
      {"cycle", HX_SEAM_FAIL_EIO, 10007, "Error writing index cycle 4."},
      {"bucket", HX_SEAM_FAIL_ENOSPC, ZN_ERROR_STORE_DISK_FULL,
       "Error writing bucket in index cycle 4."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.line);
    const hx_seam_plan plan = {1, c.fault, -1};
    // Armed around a single write and disarmed before the checks, so a check that ends the test
    // leaves no fault behind.
    hx_crash_seam_arm(&plan);
    const u64 es =
        std::string(c.what) == "cycle"
            ? zn_cycle_write(stats_, nullptr, array_, cycle)
            : zn_cycle_write_bucket(stats_, nullptr, array_, zn_cycle_get_bucket(cycle, 0), 4, 0);
    hx_crash_seam_disarm();
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), c.code);
    EXPECT_EQ(last_line(es), c.line);
    es_free(es);
  }
  zn_cycle_destroy(cycle);
}

}  // namespace zn_cycle_io_test
