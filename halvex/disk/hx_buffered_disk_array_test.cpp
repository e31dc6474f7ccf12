// Disk array buffers and buffered disk arrays: extents per file, fixup
// widening, saved chunks, the read cache, padding that never lands on
// stored blocks, and reads beside a writer (a ThreadSanitizer case).
#include "halvex/disk/hx_buffered_disk_array.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_array_file_queue.h"
#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_disk_array_buffer.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"

namespace {

constexpr u32 kBufBlock = 512;
constexpr u32 kFixup = 4096;

std::vector<u8> buffered_block_bytes(u64 b, u8 salt = 0) {
  std::vector<u8> v(kBufBlock);
  for (u64 i = 0; i < v.size(); i++) v[i] = static_cast<u8>(b * 11 + i * 3 + salt) | 0x80;
  return v;
}

class BufferedDiskArrayTest : public hx_disk_test::ScratchTest {
 protected:
  void TearDown() override {
    if (bda_ != nullptr) hx_buffered_disk_array_destroy(bda_);
    if (da_ != nullptr) {
      EXPECT_EQ(hx_disk_array_close(da_, nullptr, nullptr), 0u);
    }
    ScratchTest::TearDown();
  }
  void open(u32 files, u64 run, u32 read_ahead = 0, u32 fixup = kFixup) {
    bool created = false;
    ASSERT_EQ(hx_disk_array_open(&da_, nullptr, p("b").c_str(), ".dat", files, 0, run, kBufBlock, 0,
                                 false, nullptr, &created, nullptr),
              0u);
    bda_ = hx_buffered_disk_array_create(da_, read_ahead, fixup);
  }
  void write(u64 first, u64 count, u8 flags = 0, u8 salt = 0) {
    std::vector<u8> all;
    for (u64 b = first; b < first + count; b++) {
      auto v = buffered_block_bytes(b, salt);
      all.insert(all.end(), v.begin(), v.end());
    }
    ASSERT_EQ(hx_buffered_disk_array_write_blocks(bda_, nullptr, flags, first,
                                                  static_cast<u32>(count), all.data()),
              0u);
  }
  std::vector<u8> read(u64 b, u8 flags = 0, iostat* st = nullptr) {
    std::vector<u8> v(kBufBlock, 0xEE);
    bool short_read = false;
    EXPECT_EQ(hx_buffered_disk_array_read_blocks(bda_, st, flags, b, 1, &short_read, v.data()), 0u);
    EXPECT_FALSE(short_read);
    return v;
  }
  hx_disk_array* da_ = nullptr;
  hx_buffered_disk_array* bda_ = nullptr;
};

TEST_F(BufferedDiskArrayTest, BufferExtentsFollowTheFiles) {
  struct Extent {
    u64 offset;  // bytes in the file
    u64 length;
  };
  struct Case {
    const char* name;
    u32 files;
    u64 run;
    u64 first;
    u32 count;
    u32 fixup;
    std::vector<Extent> extents;  // per file; length 0: no bit
    std::vector<u32> heads, tails;
  };
  const Case cases[] = {
      {"blocks 5-12, F=2 R=4",
       2,
       4,
       5,
       8,
       0,
       {{4 * kBufBlock, 4 * kBufBlock}, {1 * kBufBlock, 4 * kBufBlock}},
       {0, 0},
       {0, 0}},
      {"one block at 1536 with A=4096", 1, 1, 3, 1, kFixup, {{1536, 512}}, {1536}, {2048}},
      {"blocks 0-1 of F=3 R=1: file 2 idle",
       3,
       1,
       0,
       2,
       0,
       {{0, kBufBlock}, {0, kBufBlock}, {0, 0}},
       {0, 0, 0},
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.files, c.run);
    hx_disk_array_buffer* b = hx_disk_array_buffer_create(da_, c.first, c.count, 4096, c.fixup);
    const hx_bitmap_t* bits = hx_disk_array_buffer_get_file_bitmap(b);
    for (u32 f = 0; f < c.files; f++) {
      SCOPED_TRACE(f);
      EXPECT_EQ(hx_bitmap_test_bit(bits, f), c.extents[f].length != 0);
      if (c.extents[f].length == 0) continue;
      u64 offset = 0, length = 0;
      hx_disk_array_buffer_get_file_extent(b, f, &offset, &length);
      EXPECT_EQ(offset, c.extents[f].offset);
      EXPECT_EQ(length, c.extents[f].length) << "a fresh buffer moves exactly its blocks";
      u32 head = 0, tail = 0;
      hx_disk_array_buffer_get_padding(b, f, &head, &tail);
      EXPECT_EQ(head, c.heads[f]);
      EXPECT_EQ(tail, c.tails[f]);
    }
    hx_disk_array_buffer_destroy(b);
    hx_buffered_disk_array_destroy(bda_);
    bda_ = nullptr;
    ASSERT_EQ(hx_disk_array_close(da_, nullptr, nullptr), 0u);
    da_ = nullptr;
    ASSERT_EQ(hx_disk_array_delete(p("b").c_str(), ".dat", c.files, nullptr, nullptr), 0u);
  }
}

TEST_F(BufferedDiskArrayTest, ASavedChunkWidensTheHeadOnlyWhereItStarts) {
  open(1, 1);
  u8 chunk[kFixup] = {};
  struct Case {
    const char* name;
    u64 chunk_offset;
    u32 chunk_length;
    u64 want_offset;  // where the write starts
  };
  const Case cases[] = {
      {"chunk at the widened start covering the head", 0, 2048, 0},
      {"chunk at the widened start, too short", 0, 1024, 1536},
      {"chunk elsewhere", 4096, 4096, 1536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hx_disk_array_buffer* b = hx_disk_array_buffer_create(da_, 3, 1, 4096, kFixup);
    hx_disk_array_buffer_fill_fixups(b, 0, c.chunk_offset, chunk, c.chunk_length, nullptr, 0);
    u64 offset = 0, length = 0;
    hx_disk_array_buffer_get_file_extent(b, 0, &offset, &length);
    EXPECT_EQ(offset, c.want_offset);
    EXPECT_EQ(offset + length, 2048u) << "without a pad the tail never takes part";
    hx_disk_array_buffer_destroy(b);
  }
}

TEST_F(BufferedDiskArrayTest, BlockByBlockWritesReadBackWhole) {
  struct Case {
    u32 files;
    u64 run;
    u32 fixup;
  };
  for (Case c :
       {Case{1, 1, kFixup}, Case{1, 1, 0}, Case{2, 4, kFixup}, Case{3, 2, 0}, Case{4, 8, 8192}}) {
    SCOPED_TRACE(testing::Message() << "F=" << c.files << " R=" << c.run << " A=" << c.fixup);
    open(c.files, c.run, 0, c.fixup);
    // Single blocks, then short runs that start inside saved chunks, then a
    // rewrite of the middle: every write after the first in a chunk is
    // widened from the saved bytes.
    for (u64 b = 0; b < 20; b++) write(b, 1);
    write(20, 3);
    write(23, 5);
    write(9, 4, 0, 0x33);
    ASSERT_EQ(hx_buffered_disk_array_sync(bda_), 0u);
    hx_buffered_disk_array_destroy(bda_);
    bda_ = nullptr;
    ASSERT_EQ(hx_disk_array_close(da_, nullptr, nullptr), 0u);
    da_ = nullptr;
    open(c.files, c.run, 0, c.fixup);
    EXPECT_EQ(hx_disk_array_get_block_count(da_), 28u);
    for (u64 b = 0; b < 28; b++)
      ASSERT_EQ(read(b), buffered_block_bytes(b, b >= 9 && b < 13 ? 0x33 : 0)) << b;
    hx_buffered_disk_array_destroy(bda_);
    bda_ = nullptr;
    ASSERT_EQ(hx_disk_array_close(da_, nullptr, nullptr), 0u);
    da_ = nullptr;
    ASSERT_EQ(hx_disk_array_delete(p("b").c_str(), ".dat", c.files, nullptr, nullptr), 0u);
  }
}

TEST_F(BufferedDiskArrayTest, AlignedWritesOfOneFileKeepTheirLastChunk) {
  // Whole chunks of one file go to the disk from the caller's bytes; the
  // chunk they end with must still widen the next write inside it.
  open(1, 1);
  struct Step {
    u64 first, count;
    u8 salt;
    i64 bytes_written;  // what reaches the file
  };
  const Step steps[] = {
      {0, 16, 0, 16 * kBufBlock},    // two whole chunks
      {13, 1, 0x21, 2560 + 512},     // widened back to 4096 from the saved chunk
      {16, 8, 0x22, 8 * kBufBlock},  // the next whole chunk
      {24, 2, 0x23, 2 * kBufBlock},  // a new chunk: nothing saved there yet
      {26, 1, 0x24, 3 * kBufBlock},  // widened from the chunk block 24 began
  };
  std::vector<u8> salts(27, 0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.first);
    iostat* st = iostat_create();
    std::vector<u8> all;
    for (u64 b = s.first; b < s.first + s.count; b++) {
      auto v = buffered_block_bytes(b, s.salt);
      all.insert(all.end(), v.begin(), v.end());
      salts[b] = s.salt;
    }
    ASSERT_EQ(hx_buffered_disk_array_write_blocks(bda_, st, 0, s.first, static_cast<u32>(s.count),
                                                  all.data()),
              0u);
    EXPECT_EQ(st->write_bytes.load(), s.bytes_written);
    iostat_destroy(st);
  }
  for (u64 b = 0; b < 27; b++) EXPECT_EQ(read(b), buffered_block_bytes(b, salts[b])) << b;
}

TEST_F(BufferedDiskArrayTest, APadNeverLandsOnStoredBlocks) {
  // 16 blocks stored, two chunks of 8. A padded write of block 2 must leave
  // blocks 3-7 alone; a padded write at the end fills its chunk with the
  // pad.
  open(1, 1);
  write(0, 16);
  const u8 pad[3] = {'P', 'A', 'D'};
  hx_buffered_disk_array_set_padding(bda_, pad, sizeof pad);
  write(2, 1, HX_BUFFERED_DISK_ARRAY_PAD, 0x44);
  EXPECT_EQ(hx_disk_array_get_block_count(da_), 16u);
  EXPECT_EQ(read(2), buffered_block_bytes(2, 0x44));
  for (u64 b = 3; b < 16; b++) EXPECT_EQ(read(b), buffered_block_bytes(b)) << b;

  write(16, 1, HX_BUFFERED_DISK_ARRAY_PAD);
  EXPECT_EQ(hx_disk_array_get_block_count(da_), 24u) << "the chunk is padded to its end";
  EXPECT_EQ(read(16), buffered_block_bytes(16));
  std::vector<u8> padded = read(17);
  for (u64 i = 0; i < kBufBlock; i++) ASSERT_EQ(padded[i], pad[i % 3]) << i;
}

TEST_F(BufferedDiskArrayTest, TheReadCacheServesWithoutDiskReads) {
  struct Case {
    const char* name;
    u32 read_ahead;
    u8 flags;
    bool cache_after;
    i64 reads_of_second;  // disk reads the second read of block 5 makes
  };
  const Case cases[] = {
      {"read-ahead 8 with the cache flag", 8, HX_BUFFERED_DISK_ARRAY_CACHE, true, 0},
      {"read-ahead 0 never caches", 0, HX_BUFFERED_DISK_ARRAY_CACHE, false, 1},
      {"without the flag nothing is cached", 8, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(1, 1, c.read_ahead);
    write(0, 12);
    EXPECT_EQ(read(4, c.flags), buffered_block_bytes(4));
    EXPECT_EQ(hx_buffered_disk_array_has_cache(bda_), c.cache_after);
    iostat* st = iostat_create();
    EXPECT_EQ(read(5, c.flags, st), buffered_block_bytes(5));
    EXPECT_EQ(st->read_count.load(), c.reads_of_second);
    iostat_destroy(st);
    // A write through the array updates the cache it overlaps.
    write(6, 1, 0, 0x55);
    EXPECT_EQ(read(6, c.flags), buffered_block_bytes(6, 0x55));
    hx_buffered_disk_array_drop_read_ahead(bda_);
    EXPECT_FALSE(hx_buffered_disk_array_has_cache(bda_));
    hx_buffered_disk_array_destroy(bda_);
    bda_ = nullptr;
    ASSERT_EQ(hx_disk_array_close(da_, nullptr, nullptr), 0u);
    da_ = nullptr;
    ASSERT_EQ(hx_disk_array_delete(p("b").c_str(), ".dat", 1, nullptr, nullptr), 0u);
  }
}

TEST_F(BufferedDiskArrayTest, PiecesWriteAsOneRange) {
  open(2, 2);
  auto a = buffered_block_bytes(0), b1 = buffered_block_bytes(1), b2 = buffered_block_bytes(2);
  std::vector<u8> two(b1);
  two.insert(two.end(), b2.begin(), b2.end());
  hx_buffered_disk_array_piece pieces[] = {{a.data(), 1}, {two.data(), 2}, {nullptr, 0}};
  ASSERT_EQ(hx_buffered_disk_array_write_pieces(bda_, nullptr, 0, 0, pieces, 3), 0u);
  EXPECT_EQ(hx_disk_array_get_block_count(da_), 3u);
  for (u64 b = 0; b < 3; b++) EXPECT_EQ(read(b), buffered_block_bytes(b)) << b;
  EXPECT_EQ(hx_buffered_disk_array_write_pieces(bda_, nullptr, 0, 3, pieces, 0), 0u);
  EXPECT_EQ(hx_disk_array_get_block_count(da_), 3u);
}

TEST_F(BufferedDiskArrayTest, OnlyBuffersOverSeveralFilesUseTheQueue) {
  // Every use of the queue takes a group number, so the next number tells
  // how many transfers went through it.
  open(2, 4);
  hx_array_file_queue* queue = hx_disk_array_get_queue(da_);
  struct Case {
    u64 first;
    u32 count;
    u64 next_group;  // what the queue hands out after the write and a read
  };
  const Case cases[] = {
      {0, 4, 1},  // file 0 only
      {4, 4, 2},  // file 1 only
      {2, 4, 5},  // both files: the write and the read each take a group
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    hx_disk_array_buffer* b = hx_disk_array_buffer_create(da_, c.first, c.count, 4096, 0);
    for (u64 k = c.first; k < c.first + c.count; k++) {
      auto v = buffered_block_bytes(k);
      memcpy(hx_disk_array_buffer_get_block(b, k), v.data(), kBufBlock);
    }
    ASSERT_EQ(hx_disk_array_write_buffer(da_, nullptr, b), 0u);
    bool short_read = false;
    ASSERT_EQ(hx_disk_array_read_buffer(da_, nullptr, b, &short_read), 0u);
    hx_disk_array_buffer_destroy(b);
    EXPECT_EQ(hx_array_file_queue_new_group(queue), c.next_group);
  }
}

TEST_F(BufferedDiskArrayTest, ReadsBesideAWriterSeeWholeBlocks) {
  // One writer appends blocks; readers read every block below the count
  // published after each write, through the cache and around it.
  open(3, 2, 4);
  const u64 kBlocks = 120;
  std::atomic<u64> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  auto reader = [&](u8 flags) {
    u64 round = 0;
    while (!done.load()) {
      u64 n = written.load();
      if (n == 0) continue;
      u64 b = (round++ * 7) % n;
      std::vector<u8> v(kBufBlock);
      bool short_read = false;
      u64 es =
          hx_buffered_disk_array_read_blocks(bda_, nullptr, flags, b, 1, &short_read, v.data());
      if (es != 0) {
        es_free(es);
        bad++;
      } else if (v != buffered_block_bytes(b)) {
        bad++;
      }
    }
  };
  std::thread plain(reader, 0), cached(reader, HX_BUFFERED_DISK_ARRAY_CACHE);
  for (u64 b = 0; b < kBlocks; b++) {
    auto v = buffered_block_bytes(b);
    ASSERT_EQ(hx_buffered_disk_array_write_blocks(bda_, nullptr, 0, b, 1, v.data()), 0u);
    written.store(b + 1);
  }
  done.store(true);
  plain.join();
  cached.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
