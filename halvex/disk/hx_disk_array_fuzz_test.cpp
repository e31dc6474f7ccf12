// Disk array open over random file sets, bounded so that it runs in the
// normal suite and under AddressSanitizer: files missing, empty, torn at
// any byte, with zero and non-zero blocks anywhere. Every open must succeed
// and leave one consistent prefix: each file exactly its share of the
// count, the last block non-zero, whole blocks that stay unchanged, and a
// second open that finds nothing to do.
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"

namespace {

constexpr u32 kFuzzBlock = 512;

// A lone file is base.dat beside everything else; several files live in a directory named base and
// are numbered from 0000.dat. These names must match the ones the array open builds, or it would
// find none of the files written here.
std::string fuzz_file(const std::string& base, u32 files, u32 i) {
  if (files == 1) return base + ".dat";
  char n[8];
  snprintf(n, sizeof n, "%04u", i);
  return base + "/" + n + ".dat";
}

class DiskArrayFuzzTest : public hx_disk_test::MemoryScratchTest {};

TEST_F(DiskArrayFuzzTest, OpenOverRandomFileSetsLeavesOnePrefix) {
  for (u32 seed = 1; seed <= test_size::Rounds(80u); seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // One seed fixes the whole case, since std::mt19937 gives the same sequence everywhere, so the
    // seed in the trace is enough to replay a failure.
    std::mt19937 rng(seed);
    const u32 shapes[][2] = {{1, 1}, {2, 1}, {2, 4}, {3, 2}, {5, 1}, {4, 3}};
    const u32* shape = shapes[rng() % 6];
    const u32 files = shape[0], run = shape[1];
    const std::string base = p("f" + std::to_string(seed));
    if (files > 1) {
      ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    }
    std::vector<std::string> original(files);
    for (u32 i = 0; i < files; i++) {
      if (files > 1 && rng() % 7 == 0) continue;  // missing
      // Between 0 and 6143 bytes: at most 11 whole blocks and a torn tail. About a third of the
      // draws are rounded down to whole blocks, so 1300 becomes 1024.
      u64 length = rng() % (12 * kFuzzBlock);
      if (rng() % 3 == 0) length -= length % kFuzzBlock;
      std::string bytes(length, '\0');
      for (u64 at = 0; at < length; at += kFuzzBlock) {
        u32 kind = rng() % 5;
        u64 end = std::min<u64>(length, at + kFuzzBlock);
        if (kind == 0) continue;  // a zero block
        if (kind == 1) {
          // One non-zero byte at a random place is enough to make the block count as data, so a
          // zero scan that looked at only part of a block could cut it.
          bytes[at + rng() % (end - at)] = static_cast<char>(1 + rng() % 255);
          continue;
        }
        for (u64 k = at; k < end; k++) bytes[k] = static_cast<char>(rng());
      }
      // A missing file keeps an empty string here, so none of its blocks is compared below.
      original[i] = bytes;
      hx_disk_test::write_text(fuzz_file(base, files, i), bytes);
    }

    hx_disk_array* da = nullptr;
    bool created = false;
    ASSERT_EQ(hx_disk_array_open(&da, nullptr, base.c_str(), ".dat", files, 0, run, kFuzzBlock, 0,
                                 false, nullptr, &created, nullptr),
              0u);
    const u64 count = hx_disk_array_get_block_count(da);
    for (u32 i = 0; i < files; i++) {
      struct stat st;
      ASSERT_EQ(stat(fuzz_file(base, files, i).c_str(), &st), 0);
      EXPECT_EQ(static_cast<u64>(st.st_size),
                hx_disk_array_file_share(count, run, files, i) * kFuzzBlock)
          << "file " << i << " of count " << count;
    }
    std::vector<u8> block(kFuzzBlock);
    for (u64 b = 0; b < count; b++) {
      bool short_read = false;
      u64 bytes = 0;
      ASSERT_EQ(hx_disk_array_read_blocks(da, nullptr, b, 1, &short_read, block.data(), &bytes),
                0u);
      u64 offset = 0;
      u32 f = hx_disk_array_locate_block(da, b, &offset);
      // Only blocks the file held whole must come back as they were. With 1300 bytes, the blocks
      // at 0 and 512 are compared; the torn one at 1024 is not, because 1536 is past the end.
      if (offset + kFuzzBlock <= original[f].size()) {
        EXPECT_EQ(std::string(block.begin(), block.end()), original[f].substr(offset, kFuzzBlock))
            << "whole block " << b << " changed";
      }
      if (b + 1 == count) {
        bool any = false;
        for (u8 c : block) any = any || c != 0;
        EXPECT_TRUE(any) << "the last block counted is all zeros";
      }
    }
    ASSERT_EQ(hx_disk_array_close(da, nullptr, nullptr), 0u);

    // The same arguments over the files the first open left: a changed count or a set created flag
    // means that open had not settled them.
    ASSERT_EQ(hx_disk_array_open(&da, nullptr, base.c_str(), ".dat", files, 0, run, kFuzzBlock, 0,
                                 false, nullptr, &created, nullptr),
              0u);
    EXPECT_EQ(hx_disk_array_get_block_count(da), count);
    EXPECT_FALSE(created) << "a second open found work to do";
    ASSERT_EQ(hx_disk_array_close(da, nullptr, nullptr), 0u);
  }
}

}  // namespace
