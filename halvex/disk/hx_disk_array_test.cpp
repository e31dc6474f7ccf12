// Disk arrays: the block mapping, the shape the open reconciles files to
// after a crash or a lost file, gap filling, batching, truncation and the
// operations by name.
#include "halvex/disk/hx_disk_array.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_array_file.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"

namespace {

constexpr u32 kArrayBlock = 512;

// The bytes of array block b in a test: never all zero.
std::vector<u8> array_block_bytes(u64 b) {
  std::vector<u8> v(kArrayBlock);
  // Setting the low bit keeps each byte non-zero, so the open never cuts a test block as a
  // trailing zero block. For block 2, byte 0 is 15 | 1 = 15 and byte 1 is 28 | 1 = 29. The pattern
  // repeats after 256 blocks, more than these tests write.
  for (u64 i = 0; i < v.size(); i++) v[i] = static_cast<u8>(b * 7 + i * 13 + 1) | 1;
  return v;
}

// Holds at most one open array, in da_, over files named after base(). A test must call close()
// before it opens again, because open() overwrites da_ and the earlier array could no longer be
// closed.
class DiskArrayTest : public hx_disk_test::ScratchTest {
 protected:
  // Several tests end with their array still open and rely on this close. It runs before the base
  // class tears down, while the array's files are still in place.
  void TearDown() override {
    if (da_ != nullptr) {
      EXPECT_EQ(hx_disk_array_close(da_, nullptr, nullptr), 0u);
    }
    ScratchTest::TearDown();
  }
  std::string base() const { return p("arr"); }
  // Returns the error word instead of asserting, so that the caller decides. The created flag goes
  // through a local because a caller may pass null for it.
  u64 open(u32 files, u64 run, bool* created = nullptr, bool direct = false) {
    bool c = false;
    u64 es = hx_disk_array_open(&da_, nullptr, base().c_str(), ".dat", files, 0, run, kArrayBlock,
                                0, direct, nullptr, &c, nullptr);
    if (created != nullptr) *created = c;
    return es;
  }
  void close() {
    ASSERT_EQ(hx_disk_array_close(da_, nullptr, nullptr), 0u);
    // Without this, TearDown would close the same array a second time.
    da_ = nullptr;
  }
  void write_range(u64 first, u64 count) {
    std::vector<u8> all;
    for (u64 b = first; b < first + count; b++) {
      auto v = array_block_bytes(b);
      all.insert(all.end(), v.begin(), v.end());
    }
    ASSERT_EQ(hx_disk_array_write_blocks(da_, nullptr, first, count, all.data()), 0u);
  }
  std::vector<u8> read_block(u64 b) {
    // The fill shows bytes that a read left untouched: 0xEE is neither zero nor odd, so it matches
    // neither an expected zero block nor the pattern of array_block_bytes.
    std::vector<u8> v(kArrayBlock, 0xEE);
    bool short_read = false;
    u64 bytes = 0;
    EXPECT_EQ(hx_disk_array_read_blocks(da_, nullptr, b, 1, &short_read, v.data(), &bytes), 0u);
    return v;
  }
  std::string file_of(u32 files, u32 i) const {
    if (files == 1) return base() + ".dat";
    char n[8];
    snprintf(n, sizeof n, "%04u", i);
    return base() + "/" + n + ".dat";
  }
  u64 file_size(const std::string& path) const {
    struct stat st;
    // A missing file answers the largest u64, which equals no size a test expects.
    return stat(path.c_str(), &st) == 0 ? static_cast<u64>(st.st_size) : ~0ull;
  }
  hx_disk_array* da_ = nullptr;
};

TEST(DiskArrayMapping, BlocksLandInTheirRunsFileAndOffset) {
  struct Case {
    u32 files;
    u64 run;
    u64 block;
    u32 file;
    u64 block_in_file;
  };
  // Block b is in run b / R; that run belongs to file run % F, and the block's place in the file
  // is (run / F) * R + b % R. For F=3, R=2, block 7: run 3, file 0, place 1 * 2 + 1 = 3.
  const Case cases[] = {
      {4, 8, 37, 0, 13},  // run 4 wraps to file 0, its second run
      {1, 1, 37, 0, 37}, {2, 4, 5, 1, 1}, {2, 4, 8, 0, 4}, {2, 4, 12, 1, 4},
      {3, 2, 7, 0, 3},   {3, 2, 0, 0, 0}, {3, 2, 5, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "F=" << c.files << " R=" << c.run << " b=" << c.block);
    // The shares of a prefix must add up to its length, so that no block is lost or counted twice.
    // For 38 blocks with F=4, R=8 they are 14, 8, 8 and 8.
    u64 file_share_sum = 0;
    for (u32 i = 0; i < c.files; i++)
      file_share_sum += hx_disk_array_file_share(c.block + 1, c.run, c.files, i);
    EXPECT_EQ(file_share_sum, c.block + 1);
    EXPECT_EQ(hx_disk_array_file_share(c.block + 1, c.run, c.files, c.file), c.block_in_file + 1)
        << "the block is the last of its file's share of the prefix ending at it";
  }
}

TEST_F(DiskArrayTest, LocateAndPathFollowTheMapping) {
  ASSERT_EQ(open(4, 8), 0u);
  u64 offset = 0;
  EXPECT_EQ(hx_disk_array_locate_block(da_, 37, &offset), 0u);
  EXPECT_EQ(offset, 13u * kArrayBlock);
  // Block 50 is in run 6, which is the second run of file 2, at place 8 + 2 = 10. The returned
  // path belongs to the caller, who frees it with mb_free.
  char* path = hx_disk_array_get_block_location(da_, 50, &offset);
  EXPECT_EQ(std::string(path), file_of(4, 2));
  EXPECT_EQ(offset, 10u * kArrayBlock);
  mb_free(path);
}

TEST_F(DiskArrayTest, WrittenBlocksComeBackAfterReopen) {
  struct Case {
    u32 files;
    u64 run;
    bool direct;  // the test's buffers are not aligned: the files cope
  };
  for (Case c : {Case{1, 1, false}, Case{2, 4, false}, Case{4, 8, false}, Case{3, 1, false},
                 Case{1, 1, true}, Case{4, 8, true}}) {
    SCOPED_TRACE(testing::Message() << "F=" << c.files << " R=" << c.run << " direct " << c.direct);
    ASSERT_EQ(open(c.files, c.run, nullptr, c.direct), 0u);
    write_range(0, 45);
    // The second write starts where the first ended, which for runs of 4 or 8 is inside a run:
    // with R=8, block 45 is place 5 of run 5.
    write_range(45, 30);
    EXPECT_EQ(hx_disk_array_get_block_count(da_), 75u);
    close();
    ASSERT_EQ(open(c.files, c.run, nullptr, c.direct), 0u);
    EXPECT_EQ(hx_disk_array_get_block_count(da_), 75u);
    for (u64 b = 0; b < 75; b++) ASSERT_EQ(read_block(b), array_block_bytes(b)) << b;
    close();
    // The next case uses the same base name with another shape, so it must find no files.
    ASSERT_EQ(hx_disk_array_delete(base().c_str(), ".dat", c.files, nullptr, nullptr), 0u);
  }
}

TEST_F(DiskArrayTest, TrailingZeroBlocksAreCutAtOpenAndReadAsZeros) {
  ASSERT_EQ(open(2, 2), 0u);
  write_range(0, 7);
  std::vector<u8> zeros(3 * kArrayBlock, 0);
  // Blocks 7 to 9 count while the array is open, because the count follows what was written. Only
  // the next open looks for trailing zeros, and it goes back to 7.
  ASSERT_EQ(hx_disk_array_write_blocks(da_, nullptr, 7, 3, zeros.data()), 0u);
  EXPECT_EQ(hx_disk_array_get_block_count(da_), 10u);
  close();
  ASSERT_EQ(open(2, 2), 0u);
  EXPECT_EQ(hx_disk_array_get_block_count(da_), 7u);
  // Block 8 is past the count of 7, yet the read must succeed and give zeros.
  EXPECT_EQ(read_block(8), std::vector<u8>(kArrayBlock, 0));
  // Each file holds exactly its share of the 7 blocks.
  EXPECT_EQ(file_size(file_of(2, 0)), 4u * kArrayBlock);
  EXPECT_EQ(file_size(file_of(2, 1)), 3u * kArrayBlock);
}

TEST_F(DiskArrayTest, OpenReconcilesFilesLeftByAnInterruptedWrite) {
  // What a crash may leave of F=2, R=1 after 4 blocks: file lengths (in
  // half blocks, so a torn block shows) and the count the open settles on.
  struct Case {
    const char* name;
    u64 half_blocks[2];
    u64 count;
    u64 sizes[2];  // whole blocks per file afterwards
    // True when the open had to add bytes to a file. A file that is merely longer than the other,
    // as in the second case, needs none.
    bool created;
    u64 zeroed;  // a torn block behind the end, padded with zeros; ~0: none
  };
  const u64 none = ~0ull;
  // File 0 holds the even blocks, file 1 the odd ones. The last stored block in either file sets
  // the count: with {8, 4}, file 0 ends with block 6, so the count is 7 and file 1 grows from 2
  // blocks to 3, block 5 being zeros.
  const Case cases[] = {
      {"consistent", {4, 4}, 4, {2, 2}, false, none},
      {"file 0 ahead by one block", {6, 4}, 5, {3, 2}, false, none},
      {"file 0 ahead by two blocks: file 1 padded", {8, 4}, 7, {4, 3}, true, none},
      {"file 1 ahead: file 0 padded", {4, 8}, 8, {4, 4}, true, none},
      {"torn last block of file 0 kept, zeros after", {5, 4}, 5, {3, 2}, true, none},
      {"torn last block of file 1 kept, zeros after", {4, 3}, 4, {2, 2}, true, none},
      {"torn block behind the end: zeros", {6, 3}, 5, {3, 2}, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(open(2, 1), 0u);
    // All eight blocks are written first and the files then cut, so the bytes that remain are
    // those of a real write.
    write_range(0, 8);
    close();
    for (u32 f = 0; f < 2; f++)
      ASSERT_EQ(truncate(file_of(2, f).c_str(), c.half_blocks[f] * kArrayBlock / 2), 0);
    bool created = false;
    ASSERT_EQ(open(2, 1, &created), 0u);
    EXPECT_EQ(hx_disk_array_get_block_count(da_), c.count);
    EXPECT_EQ(created, c.created);
    for (u32 f = 0; f < 2; f++) EXPECT_EQ(file_size(file_of(2, f)), c.sizes[f] * kArrayBlock);
    for (u64 b = 0; b < c.count; b++) {
      std::vector<u8> want = array_block_bytes(b);
      u64 f = b % 2, in_file = b / 2;
      u64 file_bytes = c.half_blocks[f] * kArrayBlock / 2;
      // How many bytes of block b survived the cut. With {5, 4}, block 4 is the third of file 0,
      // and 1280 - 1024 leaves 256 of its bytes.
      u64 kept = file_bytes > in_file * kArrayBlock
                     ? std::min<u64>(kArrayBlock, file_bytes - in_file * kArrayBlock)
                     : 0;
      // With {6, 3}, half of block 3 survived, but block 4 comes after it; the torn block is then
      // expected as zeros throughout, not as half its data.
      if (b == c.zeroed) kept = 0;
      std::fill(want.begin() + static_cast<long>(kept), want.end(), 0);
      EXPECT_EQ(read_block(b), want) << "block " << b;
    }
    close();
    ASSERT_EQ(hx_disk_array_delete(base().c_str(), ".dat", 2, nullptr, nullptr), 0u);
  }
}

TEST_F(DiskArrayTest, AMissingFileIsCreatedAndFilledWithZeros) {
  ASSERT_EQ(open(3, 1), 0u);
  write_range(0, 9);
  close();
  // File 1 held blocks 1, 4 and 7. Block 8 is in file 2 and still there, so the count stays 9 and
  // the three lost blocks read as zeros.
  ASSERT_EQ(unlink(file_of(3, 1).c_str()), 0);
  bool created = false;
  ASSERT_EQ(open(3, 1, &created), 0u);
  EXPECT_TRUE(created);
  EXPECT_EQ(hx_disk_array_get_block_count(da_), 9u);
  for (u64 b = 0; b < 9; b++)
    EXPECT_EQ(read_block(b), b % 3 == 1 ? std::vector<u8>(kArrayBlock, 0) : array_block_bytes(b))
        << b;
}

TEST_F(DiskArrayTest, WritingPastTheEndZeroFillsTheGap) {
  for (u32 files : {1u, 4u}) {
    SCOPED_TRACE(files);
    ASSERT_EQ(open(files, files == 1 ? 1 : 8), 0u);
    write_range(0, 10);
    // Blocks 10 to 99 were never written. With four files the gap crosses many runs, so each file
    // has a part of it to fill.
    write_range(100, 1);
    EXPECT_EQ(hx_disk_array_get_block_count(da_), 101u);
    for (u64 b : {10u, 50u, 99u}) EXPECT_EQ(read_block(b), std::vector<u8>(kArrayBlock, 0)) << b;
    EXPECT_EQ(read_block(100), array_block_bytes(100));
    // Inside one block, past the end: the gap is zeros too.
    u8 bytes[3] = {9, 8, 7};
    // Bytes 5 to 7 of block 120: blocks 101 to 119 and the rest of block 120 must read as zeros.
    // These three bytes also keep the count at 121 over the reopen, since the last block is not
    // all zero.
    ASSERT_EQ(hx_disk_array_write_in_block(da_, nullptr, 120, 5, bytes, 3), 0u);
    EXPECT_EQ(hx_disk_array_get_block_count(da_), 121u);
    std::vector<u8> want(kArrayBlock, 0);
    want[5] = 9, want[6] = 8, want[7] = 7;
    EXPECT_EQ(read_block(120), want);
    close();
    ASSERT_EQ(open(files, files == 1 ? 1 : 8), 0u);
    EXPECT_EQ(hx_disk_array_get_block_count(da_), 121u);
    close();
    ASSERT_EQ(hx_disk_array_delete(base().c_str(), ".dat", files, nullptr, nullptr), 0u);
  }
}

TEST_F(DiskArrayTest, FortyBlocksAreReadInBatchesOfThirtyTwoAndEight) {
  ASSERT_EQ(open(1, 1), 0u);
  write_range(0, 40);
  iostat* st = iostat_create();
  std::vector<u8> all(40 * kArrayBlock);
  bool short_read = false;
  u64 bytes = 0;
  ASSERT_EQ(hx_disk_array_read_blocks(da_, st, 0, 40, &short_read, all.data(), &bytes), 0u);
  EXPECT_EQ(bytes, 40u * kArrayBlock);
  // With a single file the blocks of a batch are adjacent, so 32 and 8 blocks make two transfers.
  // The counter was passed to this read alone, so the writes do not show in it.
  EXPECT_EQ(st->read_count.load(), 2) << "one merged transfer per batch";
  EXPECT_EQ(st->read_bytes.load(), 40 * kArrayBlock);
  for (u64 b = 0; b < 40; b++)
    EXPECT_TRUE(std::equal(all.begin() + static_cast<long>(b * kArrayBlock),
                           all.begin() + static_cast<long>((b + 1) * kArrayBlock),
                           array_block_bytes(b).begin()))
        << b;
  iostat_destroy(st);
}

TEST_F(DiskArrayTest, TruncateCutsTheFilesOrOnlyGivesAllocationBack) {
  struct Case {
    const char* name;
    u64 to;
    u64 removed;
    u64 count;
  };
  const Case cases[] = {
      {"beyond the capacity: nothing", 1000, 0, 20},
      {"to 13 of 20", 13, 7, 13},
      {"to 0", 0, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(open(3, 2), 0u);
    write_range(0, 20);
    // Starts at a value that no case expects, so a call that leaves it unset fails.
    u64 removed = 99;
    ASSERT_EQ(hx_disk_array_truncate(da_, nullptr, c.to, &removed), 0u);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(hx_disk_array_get_block_count(da_), c.count);
    close();
    // The reopen checks that the files themselves were cut: the blocks are never zero, so any left
    // past the new end would raise the count again.
    ASSERT_EQ(open(3, 2), 0u);
    EXPECT_EQ(hx_disk_array_get_block_count(da_), c.count);
    for (u64 b = 0; b < c.count; b++) ASSERT_EQ(read_block(b), array_block_bytes(b)) << b;
    close();
    ASSERT_EQ(hx_disk_array_delete(base().c_str(), ".dat", 3, nullptr, nullptr), 0u);
  }
}

TEST_F(DiskArrayTest, QuarantineAttachesTheBlocksAroundABlock) {
  // F=2, R=4, 20 blocks: file 1 holds runs 1 and 3 (array blocks 4-7,
  // 12-15). Block 13 is its block 5; the slice runs from one before its
  // run (3) to the file's last stored block (7).
  ASSERT_EQ(open(2, 4), 0u);
  write_range(0, 20);
  hx_quarantine* q = nullptr;
  ASSERT_EQ(
      hx_quarantine_create(nullptr, 0, p("q").c_str(), 1 << 20, HX_QUARANTINE_EVENTS_UNLIMITED, &q),
      0u);
  hx_quarantine_event* e = nullptr;
  ASSERT_EQ(hx_quarantine_event_create(q, nullptr, 0, "slice", &e), 0u);
  ASSERT_EQ(hx_disk_array_quarantine_slice(da_, e, 13, "Slice from CHL.", nullptr), 0u);
  std::string dir = hx_quarantine_event_get_directory(e);
  std::string attached = hx_disk_test::read_text(dir + "00-attach.dat");
  std::string want;
  // File 1's places 3 to 7 as array blocks: place 3 is block 7, the last of its first run, and
  // places 4 to 7 are blocks 12 to 15.
  for (u64 b : {7u, 12u, 13u, 14u, 15u}) {
    auto v = array_block_bytes(b);
    want.append(v.begin(), v.end());
  }
  EXPECT_EQ(attached, want);
  std::string text = hx_disk_test::read_text(dir + "00-attach.txt");
  EXPECT_NE(text.find("Slice from CHL.\nBlocks 3 through 7 of size 512 from file " + file_of(2, 1)),
            std::string::npos)
      << text;
  // Block 13 is at place 5 and the slice starts at place 3, so the command skips 5 - 3 = 2 blocks.
  EXPECT_NE(text.find("dd if=XX-attach.dat of=entry.dat bs=512 count=1 skip=2"), std::string::npos)
      << text;
  // A block past the stored ones has no slice: an error, nothing attached.
  u64 es = hx_disk_array_quarantine_block(da_, e, 25, "past the end", nullptr);
  EXPECT_EQ(es_code_or_zero(es), ES_INVALID_ARGUMENT);
  if (es != 0) es_free(es);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(dir + "01-attach.dat"));
  // The event goes before the quarantine it was created from.
  hx_quarantine_event_destroy(e, nullptr, nullptr);
  hx_quarantine_destroy(q);
}

TEST_F(DiskArrayTest, AnAffinityTheFileLayerCannotPlaceIsNoticedAndDropped) {
  hx_disk_test::CapturedLog log;
  bool created = false;
  ASSERT_EQ(hx_disk_array_open(&da_, "ZNIX", base().c_str(), ".dat", 2, 0, 4, kArrayBlock, 0, false,
                               nullptr, &created, log.get()),
            0u);
  EXPECT_TRUE(created);
  write_range(0, 9);
  EXPECT_EQ(hx_disk_array_get_block_count(da_), 9u);
  EXPECT_TRUE(hx_disk_test::exists_nofollow(file_of(2, 1)));
  bool noticed = false;
  // Any line at notice level will do; the wording is not checked.
  for (const auto& line : log.lines()) noticed = noticed || line.first == LOG_NOTICE;
  EXPECT_TRUE(noticed) << "the dropped placement is logged";
}

TEST_F(DiskArrayTest, ByNameCreateExistsRenameDelete) {
  bool created = false;
  ASSERT_EQ(hx_disk_array_create(nullptr, base().c_str(), ".dat", nullptr, 3, 4, kArrayBlock, 100,
                                 &created, nullptr),
            0u);
  EXPECT_TRUE(created);
  bool exists = false;
  ASSERT_EQ(hx_disk_array_exists(base().c_str(), ".dat", 3, nullptr, &exists), 0u);
  EXPECT_TRUE(exists);
  ASSERT_EQ(unlink(file_of(3, 2).c_str()), 0);
  ASSERT_EQ(hx_disk_array_exists(base().c_str(), ".dat", 3, nullptr, &exists), 0u);
  EXPECT_FALSE(exists) << "every numbered file must be there";
  std::string moved = p("moved");
  // File 2 was unlinked above, so this also shows that a rename, and the delete after it, accept
  // an array with a numbered file missing.
  ASSERT_EQ(hx_disk_array_rename(base().c_str(), moved.c_str(), ".dat", 3), 0u);
  EXPECT_TRUE(hx_disk_test::exists_nofollow(moved + "/0000.dat"));
  ASSERT_EQ(hx_disk_array_delete(moved.c_str(), ".dat", 3, nullptr, nullptr), 0u);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(moved));
  EXPECT_EQ(hx_disk_array_delete(moved.c_str(), ".dat", 3, nullptr, nullptr), 0u)
      << "a missing array is no error";
}

TEST_F(DiskArrayTest, DeletingALinkedDirectoryDeletesOnlyTheLink) {
  std::string real = p("real");
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  hx_disk_test::write_text(real + "/0000.dat", "keep");
  // The file behind the link has a name that belongs to the array, 0000.dat, so a delete that
  // followed the link would remove it.
  ASSERT_EQ(symlink(real.c_str(), base().c_str()), 0);
  hx_disk_test::CapturedLog log;
  ASSERT_EQ(hx_disk_array_delete(base().c_str(), ".dat", 2, nullptr, log.get()), 0u);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(base()));
  EXPECT_EQ(hx_disk_test::read_text(real + "/0000.dat"), "keep");
  EXPECT_TRUE(log.has(LOG_WARNING, "Deleting symbolic link rather than the directory"));
}

}  // namespace
