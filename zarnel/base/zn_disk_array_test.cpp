// The accounted disk arrays: counts reach the store's statistics (or
// nowhere), writes report what the files grew, failures end with their site
// line and a store code, a half-failed open leaves nothing open, and block
// locations follow the striping.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_buffered_disk_array.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_statistics.h"

namespace {
namespace zn_disk_array_test {

constexpr u32 kBlock = 4096;

// Needs a non-empty stack, since the index is the count less one. Callers assert that es is not 0
// first.
std::string last_line(u64 es) { return es_message(es, es_count(es) - 1); }

// Fixture with one statistics object and at most one open array. TearDown closes whatever array_
// still points to, so a test that closes it itself must set it back to NULL.
class DiskArray : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be asked for
    // here. TearDown runs after a skip too, which is why it tests stats_ and array_ for NULL.
    if (IsSkipped()) return;
    file_initialise();  // the zero buffer gap fills write from
    stats_ = zn_statistics_create();
  }
  void TearDown() override {
    // Comes first because a failed ASSERT can leave a test while a fault is still armed, and the
    // close below would then run into it.
    hx_crash_seam_disarm();
    if (array_ != nullptr) {
      EXPECT_EQ(zn_disk_array_close(nullptr, nullptr, array_), 0u);
    }
    if (stats_ != nullptr) zn_statistics_destroy(stats_);
    hx_disk_test::ScratchTest::TearDown();
  }
  // An ASSERT failing in here leaves only this helper, not the test that called it. The array must
  // be new, so a leftover of the same name shows up as created == false.
  void open(u32 files, u64 per_run) {
    bool created = false;
    ASSERT_EQ(zn_disk_array_open(stats_, nullptr, &array_, nullptr, p("arr").c_str(), ".dat", files,
                                 per_run, kBlock, 0, 0, &created),
              0u);
    EXPECT_TRUE(created);
  }
  static std::vector<u8> blocks(u64 count, u8 fill) {
    return std::vector<u8>(count * kBlock, fill);
  }
  zn_statistics* stats_ = nullptr;
  hx_disk_array* array_ = nullptr;
};

TEST_F(DiskArray, CountsGoToTheStatisticsGivenAndGrowthIsReportedOnce) {
  open(3, 2);
  struct Step {
    const char* what;
    u64 first, count;
    bool count_it;     // statistics object given
    u64 grown_blocks;  // growth the write reports
  };
  // The steps build on each other and must stay in this order. With three files and runs of two,
  // blocks 0-3 fill files 0 and 1. Block 6 then goes to file 0 at offset 2 (one block more), and
  // the gap blocks 4 and 5 add two to file 2, three in all. Block 7 adds one more to file 0.
  const Step steps[] = {
      {"new blocks grow the files", 0, 4, true, 4},
      {"a rewrite grows nothing", 0, 4, true, 0},
      {"a write past the end grows the gap as well", 6, 1, true, 3},
      {"without statistics the write still reports growth", 7, 1, false, 1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    const i64 before = zn_statistics_get(stats_, ZN_STAT_WRITE_BYTES);
    std::vector<u8> data = blocks(st.count, 0x5A);
    // Starts at a value no step expects, so a write that leaves the growth unset fails, the
    // rewrite that expects 0 included.
    u64 grown = HX_NONE64;
    ASSERT_EQ(zn_disk_array_write_blocks(st.count_it ? stats_ : nullptr, nullptr, array_,
                                         data.data(), st.first, st.count, &grown),
              0u);
    EXPECT_EQ(grown, st.grown_blocks * kBlock);
    const i64 added = zn_statistics_get(stats_, ZN_STAT_WRITE_BYTES) - before;
    if (st.count_it) {
      // Only a lower bound: a write past the end also fills the gap with zeros, which can add to
      // the bytes written.
      EXPECT_GE(added, static_cast<i64>(st.count * kBlock));
    } else {
      EXPECT_EQ(added, 0);
    }
  }
  // The highest block written is 7, so the count is 8, with the gap blocks 4 and 5 included.
  EXPECT_EQ(zn_disk_array_get_block_count(array_), 8u);
  EXPECT_EQ(zn_disk_array_get_size(array_), 8u * kBlock);
  EXPECT_GE(zn_disk_array_get_file_blocks(array_), 8u);

  std::vector<u8> got = blocks(2, 0);
  // Starts as true so that the read has to clear it.
  bool short_read = true;
  const i64 read_before = zn_statistics_get(stats_, ZN_STAT_READ_BYTES);
  // Blocks 3 and 4 lie in different runs (3 / 2 = 1, 4 / 2 = 2) and so in files 1 and 2: one call
  // has to gather from both. It passes no statistics first, then the same read is repeated with
  // them and must add exactly two blocks, 8192 bytes.
  ASSERT_EQ(zn_disk_array_read_blocks(nullptr, nullptr, array_, got.data(), &short_read, 3, 2), 0u);
  EXPECT_FALSE(short_read);
  EXPECT_EQ(got[0], 0x5A);       // block 3
  EXPECT_EQ(got[kBlock], 0x00);  // block 4: the zero-filled gap
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_READ_BYTES), read_before);
  ASSERT_EQ(zn_disk_array_read_blocks(stats_, nullptr, array_, got.data(), &short_read, 3, 2), 0u);
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_READ_BYTES) - read_before, 2 * kBlock);
}

// Readers on several threads count into one statistics object: each call
// has counters of its own, so the sum is exact.
TEST_F(DiskArray, ConcurrentReadersAddUpExactly) {
  open(4, 2);
  std::vector<u8> data = blocks(16, 0x21);
  ASSERT_EQ(zn_disk_array_write_blocks(stats_, nullptr, array_, data.data(), 0, 16, nullptr), 0u);
  const i64 before = zn_statistics_get(stats_, ZN_STAT_READ_BYTES);
  constexpr int kThreads = 4, kReads = 200;
  std::vector<std::thread> readers;
  // Sized before the threads start. Each thread touches only its own element, so no lock is
  // needed, and the main thread checks them after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([this, t, &failures] {
      std::vector<u8> got = blocks(3, 0);
      for (int i = 0; i < kReads; ++i) {
        bool short_read = false;
        // Stays within 0..13, so three blocks from the highest start, 13, end at 15, the last
        // block written. The threads' ranges overlap on purpose of the sum: the same blocks are
        // read by several threads and each read must still count in full.
        const u64 first = static_cast<u64>(t * 3 + i) % 14;
        if (zn_disk_array_read_blocks(stats_, nullptr, array_, got.data(), &short_read, first, 3) !=
                0 ||
            got[2 * kBlock] != 0x21) {
          failures[t]++;
        }
      }
    });
  }
  for (std::thread& r : readers) r.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  // 4 threads x 200 reads x 3 blocks x 4096 bytes = 9830400. A single lost or doubled update
  // breaks the equality.
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_READ_BYTES) - before,
            static_cast<i64>(kThreads) * kReads * 3 * kBlock);
}

TEST_F(DiskArray, BytesInsideABlockAndClearedBlocks) {
  open(1, 1);
  const char text[] = "cycle";
  // The first write to an empty array goes to block 2, so the count becomes 3 although blocks 0
  // and 1 were not written. sizeof includes the terminating zero, which the string comparison
  // below relies on.
  ASSERT_EQ(zn_disk_array_write_in_block(stats_, nullptr, array_, text, sizeof text, 2, 100), 0u);
  EXPECT_EQ(zn_disk_array_get_block_count(array_), 3u);
  char back[sizeof text] = {};
  bool short_read = true;
  ASSERT_EQ(
      zn_disk_array_read_in_block(stats_, nullptr, array_, back, sizeof back, 2, 100, &short_read),
      0u);
  EXPECT_FALSE(short_read);
  EXPECT_STREQ(back, text);
  ASSERT_EQ(zn_disk_array_clear_blocks(stats_, nullptr, array_, 2, 1), 0u);
  ASSERT_EQ(
      zn_disk_array_read_in_block(stats_, nullptr, array_, back, sizeof back, 2, 100, &short_read),
      0u);
  EXPECT_EQ(back[0], 0);
  u64 removed = 0;
  ASSERT_EQ(zn_disk_array_truncate(stats_, nullptr, array_, 1, &removed), 0u);
  // Block 0 holds no data, yet the count is 1: it follows the length the array was cut to, not the
  // last block with something in it.
  EXPECT_EQ(zn_disk_array_get_block_count(array_), 1u);
}

TEST_F(DiskArray, AFileCutBehindTheArraysBackIsAShortReadNotAnError) {
  open(1, 1);
  std::vector<u8> data = blocks(4, 0x11);
  ASSERT_EQ(zn_disk_array_write_blocks(stats_, nullptr, array_, data.data(), 0, 4, nullptr), 0u);
  // Cuts the file directly, past the array object, which goes on expecting four blocks. With one
  // file the path is the base name plus the suffix, without a directory.
  ASSERT_EQ(truncate(p("arr.dat").c_str(), 2 * kBlock), 0);
  bool short_read = false;
  ASSERT_EQ(zn_disk_array_read_blocks(stats_, nullptr, array_, data.data(), &short_read, 0, 4), 0u);
  EXPECT_TRUE(short_read);
  EXPECT_EQ(data[kBlock], 0x11);
  // The buffer held 0x11 throughout before the read, so a zero here shows that the read cleared
  // the part the file could not supply.
  EXPECT_EQ(data[3 * kBlock], 0x00);
}

// A write failing as the system call would: each errno gives its store
// code, and every transfer names its own site last.
TEST_F(DiskArray, FailedWritesCarryTheirSiteAndAStoreCode) {
  open(2, 1);
  hx_buffered_disk_array* buffered = zn_buffered_disk_array_create(array_, 0, 0);
  std::vector<u8> data = blocks(2, 0x77);
  const zn_buffered_disk_array_piece pieces[] = {{data.data(), 1}, {data.data() + kBlock, 1}};
  // One row per writing call. The lambdas capture nothing and so convert to a plain function
  // pointer; each takes all the arguments and uses those its call needs.
  struct Write {
    const char* site;
    u64 (*run)(hx_disk_array*, hx_buffered_disk_array*, const u8*,
               const zn_buffered_disk_array_piece*);
  };
  const Write writes[] = {
      {"Internal reference #164B8B93.",
       [](hx_disk_array* a, hx_buffered_disk_array*, const u8* d,
          const zn_buffered_disk_array_piece*) {
         u64 grown = 0;
         return zn_disk_array_write_blocks(nullptr, nullptr, a, d, 0, 2, &grown);
       }},
      {"Internal reference #675DC012.",
       [](hx_disk_array* a, hx_buffered_disk_array*, const u8* d,
          const zn_buffered_disk_array_piece*) {
         return zn_disk_array_write_in_block(nullptr, nullptr, a, d, 16, 5, 8);
       }},
      {"Internal reference #F516478D.",
       [](hx_disk_array* a, hx_buffered_disk_array*, const u8*,
          const zn_buffered_disk_array_piece*) {
         return zn_disk_array_clear_blocks(nullptr, nullptr, a, 0, 2);
       }},
      {"Internal reference #DE1AFA2D.",
       [](hx_disk_array*, hx_buffered_disk_array* b, const u8* d,
          const zn_buffered_disk_array_piece*) {
         u64 grown = 0;
         return zn_buffered_disk_array_write_blocks(nullptr, nullptr, b, 0, d, 0, 2, &grown);
       }},
      {"Internal reference #6791813E.",
       [](hx_disk_array*, hx_buffered_disk_array* b, const u8*,
          const zn_buffered_disk_array_piece* pc) {
         u64 grown = 0;
         return zn_buffered_disk_array_write_pieces(nullptr, nullptr, b, 0, 0, pc, 2, &grown);
       }},
  };
  const struct {
    hx_seam_fault fault;
    u32 code;
  } faults[] = {
      {HX_SEAM_FAIL_ENOSPC, 10014}, {HX_SEAM_FAIL_ENOMEM, 10009}, {HX_SEAM_FAIL_EIO, 10007}};
  for (const Write& w : writes) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(w.site) + " fault " + std::to_string(f.fault));
      // The first field selects the file operation that fails, here the first one. The plan is
      // armed anew for each of the 15 pairs of call and fault.
      const hx_seam_plan plan = {1, f.fault, -1};
      hx_crash_seam_arm(&plan);
      const u64 es = w.run(array_, buffered, data.data(), pieces);
      // Disarmed before any check, so that the fault cannot reach beyond the call under test.
      hx_crash_seam_disarm();
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), f.code);
      EXPECT_EQ(last_line(es), w.site);
      es_free(es);
    }
  }
  // The array still works once the disk does.
  u64 grown = 0;
  EXPECT_EQ(
      zn_buffered_disk_array_write_blocks(stats_, nullptr, buffered, 0, data.data(), 0, 2, &grown),
      0u);
  EXPECT_EQ(zn_buffered_disk_array_sync(nullptr, buffered), 0u);
  // The buffered array goes first, while the array under it is still open. It does not close that
  // one; TearDown does.
  zn_buffered_disk_array_destroy(buffered);
}

// A destination the kernel refuses to write makes the read itself fail.
TEST_F(DiskArray, FailedReadsCarryTheirSiteAndAStoreCode) {
  open(1, 1);
  std::vector<u8> data = blocks(1, 0x33);
  // The block has to be stored: one past the stored count reads as zeros and would give no failing
  // file read.
  ASSERT_EQ(zn_disk_array_write_blocks(stats_, nullptr, array_, data.data(), 0, 1, nullptr), 0u);
  hx_buffered_disk_array* buffered = zn_buffered_disk_array_create(array_, 0, 0);
  // A page without access rights makes the kernel fail the read with an error instead of faulting
  // the process. That error is neither disk full nor out of resources, hence 10007 below.
  void* refused = mmap(nullptr, kBlock, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(refused, MAP_FAILED);
  bool short_read = false;
  // All three reads run while this table is being initialised, before the first check. They share
  // short_read, which must still be false afterwards: a failed read is not a short one.
  const struct {
    const char* site;
    u64 es;
  } reads[] = {
      {"Internal reference #B3A41DE0.",
       zn_disk_array_read_blocks(stats_, nullptr, array_, refused, &short_read, 0, 1)},
      {"Internal reference #495C349B.",
       zn_disk_array_read_in_block(stats_, nullptr, array_, refused, 64, 0, 0, &short_read)},
      {"Internal reference #34B6FCA8.",
       zn_buffered_disk_array_read_blocks(stats_, nullptr, buffered, 0, refused, &short_read, 0,
                                          1)},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.site);
    ASSERT_NE(r.es, 0u);
    EXPECT_EQ(es_code(r.es), 10007u);
    EXPECT_EQ(last_line(r.es), r.site);
    EXPECT_FALSE(short_read);
    es_free(r.es);
  }
  munmap(refused, kBlock);
  zn_buffered_disk_array_destroy(buffered);
}

// The open of a three-file array failed at each of its file operations in
// turn: the error comes back renumbered, the out array is untouched and
// nothing is left open (a later open of the same array succeeds).
TEST_F(DiskArray, AnOpenFailingHalfWayLeavesNothingOpen) {
  u64 ops = 0;
  {
    // Operation 0 matches nothing, so this plan lets the open succeed and only counts its file
    // operations. That count bounds the loop below.
    const hx_seam_plan count_only = {0, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&count_only);
    open(3, 4);
    hx_crash_seam_disarm();
    ops = hx_crash_seam_count();
    ASSERT_EQ(zn_disk_array_close(stats_, nullptr, array_), 0u);
    // Without this TearDown would close the array a second time.
    array_ = nullptr;
    ASSERT_EQ(zn_disk_array_delete(stats_, nullptr, p("arr").c_str(), ".dat", 3), 0u);
  }
  // With a single operation there would be no half-way point to fail at.
  ASSERT_GT(ops, 1u);
  for (u64 k = 1; k <= ops; ++k) {
    SCOPED_TRACE(k);
    // A failed open may leave some files behind. Removing them gives each round the same starting
    // state, so operation k is the same step as in the counted open. Deleting a missing array is
    // no error, which covers the first round.
    ASSERT_EQ(zn_disk_array_delete(stats_, nullptr, p("arr").c_str(), ".dat", 3), 0u);
    // Just a recognisable non-NULL address to compare with; it is not dereferenced.
    hx_disk_array* sentinel = reinterpret_cast<hx_disk_array*>(&k);
    hx_disk_array* out = sentinel;
    bool created = false;
    const hx_seam_plan plan = {k, HX_SEAM_FAIL_ENOSPC, -1};
    hx_crash_seam_arm(&plan);
    const u64 es = zn_disk_array_open(stats_, nullptr, &out, nullptr, p("arr").c_str(), ".dat", 3,
                                      4, kBlock, 0, 0, &created);
    hx_crash_seam_disarm();
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), 10014u);
    EXPECT_EQ(out, sentinel);
    es_free(es);
  }
  ASSERT_EQ(zn_disk_array_delete(stats_, nullptr, p("arr").c_str(), ".dat", 3), 0u);
  // The helper also expects created to be true, which the delete just before makes possible.
  open(3, 4);
  bool exists = false;
  ASSERT_EQ(zn_disk_array_exists(stats_, nullptr, p("arr").c_str(), ".dat", 3, &exists), 0u);
  EXPECT_TRUE(exists);
}

TEST_F(DiskArray, CreateReportsTheBytesTheFilesGrew) {
  // Preset to a value other than 0, so the expected 0 must come from the call.
  u64 grown = HX_NONE64;
  ASSERT_EQ(zn_disk_array_create(stats_, nullptr, nullptr, p("made").c_str(), ".dat", 2, 1, kBlock,
                                 6, &grown),
            0u);
  EXPECT_EQ(grown, 0u);  // the files start empty: only allocation, no extension
  bool exists = false;
  ASSERT_EQ(zn_disk_array_exists(stats_, nullptr, p("made").c_str(), ".dat", 2, &exists), 0u);
  EXPECT_TRUE(exists);
  // Two files, so it is the directory that gets renamed.
  ASSERT_EQ(zn_disk_array_rename(p("made").c_str(), p("moved").c_str(), ".dat", 2), 0u);
  ASSERT_EQ(zn_disk_array_exists(stats_, nullptr, p("moved").c_str(), ".dat", 2, &exists), 0u);
  EXPECT_TRUE(exists);
  ASSERT_EQ(zn_disk_array_delete(stats_, nullptr, p("moved").c_str(), ".dat", 2), 0u);
  ASSERT_EQ(zn_disk_array_exists(stats_, nullptr, p("moved").c_str(), ".dat", 2, &exists), 0u);
  EXPECT_FALSE(exists);
}

// Golden locations, written out by hand from the striping: file (b / R) mod
// F, offset ((b / (R F)) R + b mod R) x block size; one file is base +
// suffix (runs of one block), more are base/NNNN + suffix.
TEST_F(DiskArray, BlockLocationsFollowTheStriping) {
  struct Case {
    u32 files;
    u64 per_run, block;
    const char* file;
    u64 offset_blocks;
  };
  // For example 3 files, runs of 32, block 200: run 200 / 32 = 6 gives file 6 mod 3 = 0, and 200 /
  // 96 = 2 whole stripes give 2 x 32 + 200 mod 32 = 72. With 4 files, block 300: run 9 gives file
  // 1, offset 2 x 32 + 12 = 76.
  const Case cases[] = {
      {1, 1, 0, "arr1.dat", 0},          {1, 1, 77, "arr1.dat", 77},
      {3, 1, 0, "arr3/0000.dat", 0},     {3, 1, 4, "arr3/0001.dat", 1},
      {3, 1, 8, "arr3/0002.dat", 2},     {3, 32, 31, "arr3/0000.dat", 31},
      {3, 32, 32, "arr3/0001.dat", 0},   {3, 32, 97, "arr3/0000.dat", 33},
      {3, 32, 200, "arr3/0000.dat", 72}, {4, 1, 7, "arr4/0003.dat", 1},
      {4, 1, 9, "arr4/0001.dat", 2},     {4, 32, 127, "arr4/0003.dat", 31},
      {4, 32, 128, "arr4/0000.dat", 32}, {4, 32, 300, "arr4/0001.dat", 76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " block " + std::to_string(c.block) + " R " +
                 std::to_string(c.per_run));
    hx_disk_array* a = nullptr;
    bool created = false;
    const std::string base = p("arr" + std::to_string(c.files));
    // The array stays empty: a location is pure arithmetic and the block need not be stored.
    ASSERT_EQ(zn_disk_array_open(nullptr, nullptr, &a, nullptr, base.c_str(), ".dat", c.files,
                                 c.per_run, kBlock, 0, 0, &created),
              0u);
    u64 offset = HX_NONE64;
    char* path = zn_disk_array_get_block_location(a, c.block, &offset);
    EXPECT_EQ(std::string(path), p(c.file));
    EXPECT_EQ(offset, c.offset_blocks * kBlock);
    mb_free(path);
    // Read before the close, as the name is valid only while the array is open.
    EXPECT_EQ(std::string(zn_disk_array_get_name(a)), base);
    ASSERT_EQ(zn_disk_array_close(nullptr, nullptr, a), 0u);
    // Later cases reuse the same name with another run length, so the files must be gone by then.
    ASSERT_EQ(zn_disk_array_delete(nullptr, nullptr, base.c_str(), ".dat", c.files), 0u);
  }
}

TEST_F(DiskArray, BufferedArraysKeepReadAheadAndReportTheirFiles) {
  open(1, 1);
  hx_buffered_disk_array* buffered = zn_buffered_disk_array_create(array_, 4, kBlock);
  std::vector<u8> data = blocks(4, 0x42);
  u64 grown = 0;
  ASSERT_EQ(
      zn_buffered_disk_array_write_blocks(stats_, nullptr, buffered, 0, data.data(), 0, 4, &grown),
      0u);
  EXPECT_EQ(grown, 4u * kBlock);
  // The same blocks again: they are already in the file, so the growth reported must drop from
  // four blocks to 0.
  ASSERT_EQ(
      zn_buffered_disk_array_write_blocks(stats_, nullptr, buffered, 0, data.data(), 0, 4, &grown),
      0u);
  EXPECT_EQ(grown, 0u);
  std::vector<u8> got = blocks(1, 0);
  bool short_read = true;
  // Asking for a single block with the read-ahead flag is enough to make the buffered array keep a
  // cache, which the checks below look for.
  ASSERT_EQ(zn_buffered_disk_array_read_blocks(stats_, nullptr, buffered,
                                               ZN_BUFFERED_DISK_ARRAY_READ_AHEAD, got.data(),
                                               &short_read, 1, 1),
            0u);
  EXPECT_FALSE(short_read);
  EXPECT_EQ(got[0], 0x42);
  EXPECT_TRUE(hx_buffered_disk_array_has_cache(buffered));
  // Taken while the cache exists; after the drop the size must be smaller, which shows that the
  // cache was counted and its memory given up.
  const u64 with_cache = zn_buffered_disk_array_get_memory_size(buffered);
  zn_buffered_disk_array_drop_read_ahead(buffered);
  EXPECT_FALSE(hx_buffered_disk_array_has_cache(buffered));
  EXPECT_LT(zn_buffered_disk_array_get_memory_size(buffered), with_cache);
  EXPECT_GE(zn_buffered_disk_array_get_file_blocks(buffered), 4u);
  zn_buffered_disk_array_destroy(buffered);
}

}  // namespace zn_disk_array_test
}  // namespace
