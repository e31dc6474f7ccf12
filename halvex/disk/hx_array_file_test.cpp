// Array files: the short-read rules, transfers in and across blocks,
// vectors, zeroing, the size changes and their statistics, the last
// non-zero block, direct I/O (also read from many threads), reconstruction
// and a failed sync at close, rename, the affinity answer, the codes that
// hostile block numbers get, and what survives a crash. Blocks of 100 to
// 528 bytes on a real disk.
#include "halvex/disk/hx_array_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "testsupport/test_size.h"

namespace {
namespace hx_array_file_test {

TEST(ArrayFile, CheckNamesTheFailingGuardWord) {
  hx_array_file good{};
  hx_guard_set(&good, HX_ARRAY_FILE_MAG1, HX_ARRAY_FILE_MAG2);
  hx_array_file bad1{}, bad2{};
  hx_guard_set(&bad1, ~HX_ARRAY_FILE_MAG1, HX_ARRAY_FILE_MAG2);
  hx_guard_set(&bad2, HX_ARRAY_FILE_MAG1, ~HX_ARRAY_FILE_MAG2);
  struct {
    const hx_array_file* af;
    const char* message;  // "" when the check holds
  } cases[] = {{&good, ""}, {nullptr, "NULL."}, {&bad1, "MAG1"}, {&bad2, "MAG2"}};
  for (auto& c : cases) {
    for (hx_check_strength s : {HX_CHECK_LIGHT, HX_CHECK_NORMAL, HX_CHECK_FULL})
      EXPECT_EQ(hx::assertion_message([&] { hx_array_file_check(c.af, s); }), c.message)
          << c.message << " " << s;
  }
}

class ArrayFileEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { file_initialise(); }
  void TearDown() override { file_finalise(); }
};
const auto* const kArrayFileEnvironment =
    ::testing::AddGlobalTestEnvironment(new ArrayFileEnvironment);

// Block i of a pattern file holds bytes (i × 7 + j) % 251 + 1: never zero,
// and different in every block.
u8 pattern_byte(u64 block, u64 j) { return static_cast<u8>((block * 7 + j) % 251 + 1); }

std::vector<u8> pattern(u64 first, u64 count, u32 bs) {
  std::vector<u8> v(count * bs);
  for (u64 b = 0; b < count; ++b)
    for (u64 j = 0; j < bs; ++j) v[b * bs + j] = pattern_byte(first + b, j);
  return v;
}

class ArrayFileTest : public hx_disk_test::ScratchTest {
 protected:
  void TearDown() override {
    for (hx_array_file* af : open_) {
      u64 es = hx_array_file_destroy(af, nullptr, nullptr);
      if (es != 0) es_free(es);
    }
    hx_disk_test::ScratchTest::TearDown();
  }
  // A new file of `blocks` pattern blocks (and `tail` bytes of a partial
  // one), opened with an allocation of `allocated` blocks.
  hx_array_file* make(const std::string& name, u32 bs, u64 blocks, u64 allocated, u64 tail = 0,
                      bool direct = false) {
    std::string path = p(name);
    EXPECT_EQ(hx_array_file_create_file(nullptr, path.c_str(), bs, allocated, nullptr, nullptr),
              0u);
    std::vector<u8> bytes = pattern(0, blocks + (tail > 0 ? 1 : 0), bs);
    bytes.resize(blocks * bs + tail);
    hx_disk_test::write_text(path, std::string(bytes.begin(), bytes.end()));
    hx_array_file* af = nullptr;
    EXPECT_EQ(hx_array_file_create(path.c_str(), bs, direct, true, nullptr, &af), 0u);
    if (af != nullptr) {
      EXPECT_EQ(hx_array_file_set_allocation(af, nullptr, allocated), 0u);
      open_.push_back(af);
    }
    return af;
  }
  void forget(hx_array_file* af) { open_.erase(std::find(open_.begin(), open_.end(), af)); }
  std::vector<hx_array_file*> open_;
};

// Codes and last lines of an error stack, freed.
struct Outcome {
  u32 code = 0;
  std::string last;
};
Outcome take(u64 es) {
  Outcome o;
  if (es != 0) {
    o.code = es_code(es);
    o.last = es_message(es, es_count(es) - 1);
    es_free(es);
  }
  return o;
}

TEST_F(ArrayFileTest, NewFileIsEmptyAndOpensWithNothingStoredOrAllocated) {
  std::string path = p("new");
  ASSERT_EQ(hx_array_file_create_file(nullptr, path.c_str(), 100, 40, nullptr, nullptr), 0u);
  hx_array_file* af = nullptr;
  ASSERT_EQ(hx_array_file_create(path.c_str(), 100, false, true, nullptr, &af), 0u);
  open_.push_back(af);
  EXPECT_TRUE(hx_array_file_is_open(af));
  EXPECT_EQ(hx_array_file_get_length(af), 0u);
  EXPECT_EQ(hx_array_file_get_stored_blocks(af), 0u);
  EXPECT_EQ(hx_array_file_get_allocated_blocks(af), 0u);
  EXPECT_EQ(hx_array_file_get_direct_alignment(af), 0u);
  char* name = hx_array_file_get_name(af);
  EXPECT_EQ(std::string(name), path);
  mb_free(name);
}

TEST_F(ArrayFileTest, OpenOfAMissingFileFailsAndLeavesNoObject) {
  hx_array_file* af = reinterpret_cast<hx_array_file*>(1);
  u64 es = hx_array_file_create(p("absent").c_str(), 100, false, true, nullptr, &af);
  EXPECT_EQ(take(es).code, static_cast<u32>(ES_NOT_FOUND));
  EXPECT_EQ(af, nullptr);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("absent")));
}

TEST_F(ArrayFileTest, AnAffinityTheFileLayerCannotApplyIsANoticeNotAFailure) {
  hx_disk_test::CapturedLog log;
  iostat* s = iostat_create();
  std::string path = p("placed");
  ASSERT_EQ(hx_array_file_create_file(s, path.c_str(), 512, 8,
                                      "ab\0\0"
                                      "0001",
                                      log.get()),
            0u);
  EXPECT_TRUE(hx_disk_test::exists_nofollow(path));
  EXPECT_EQ(hx_disk_test::read_text(path), "");
  EXPECT_TRUE(log.has(LOG_NOTICE, "affinity"));
  EXPECT_TRUE(log.has(LOG_NOTICE, "Operation unsupported."));
  iostat_destroy(s);
}

// A file of 55 blocks of 100 bytes, allocated to 64. Reads ask for whole
// blocks with or without permission for a short read; the file is cut
// behind the object's back to 5000 bytes where `cut` says, so that a read
// stops before the length the object knows.
TEST_F(ArrayFileTest, ShortReadRules) {
  struct {
    const char* what;
    u64 first, count;
    bool allow, cut;
    u32 code;      // 0: success
    bool flag;     // the short flag after the call
    u64 data_end;  // bytes of pattern at the start of the buffer; zeros after
  } cases[] = {
      {"inside the length", 10, 20, false, false, 0, false, 2000},
      {"to the length", 50, 5, false, false, 0, false, 500},
      {"block 55 (the 56th) lies past the length: zeros", 55, 1, false, false, 0, false, 0},
      {"across the length: tail zeros, no flag", 50, 10, false, false, 0, false, 500},
      {"across the length, allowed: still no flag", 50, 10, true, false, 0, false, 500},
      {"stops before the length, allowed: flag", 45, 10, true, true, 0, true, 500},
      {"stops before the length, refused", 45, 10, false, true, ES_GENERAL, false, 0},
      {"wholly past the cut, allowed: flag", 52, 2, true, true, 0, true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    hx_array_file* af = make("short", 100, 55, 64);
    if (c.cut) {
      ASSERT_EQ(truncate(p("short").c_str(), 5000), 0);
    }
    std::vector<u8> buf(c.count * 100, 0xEE);
    bool flag = c.allow;
    Outcome o = take(hx_array_file_read_blocks(af, nullptr, c.first, c.count, &flag, buf.data()));
    EXPECT_EQ(o.code, c.code) << o.last;
    EXPECT_EQ(flag, c.flag);
    if (c.code != 0) {
      EXPECT_EQ(o.last, "Short read.");
      forget(af);
      take(hx_array_file_destroy(af, nullptr, nullptr));
      continue;
    }
    std::vector<u8> want = pattern(c.first, c.count, 100);
    std::fill(want.begin() + static_cast<long>(c.data_end), want.end(), 0);
    EXPECT_EQ(buf, want);
    forget(af);
    take(hx_array_file_destroy(af, nullptr, nullptr));
  }
}

// Transfers in a block and across blocks, for block sizes 100 to 528: the
// head and tail of a block, 55 bytes that end at a block's end and 56 that
// pass it by one, spans over boundaries, and the bytes around them
// untouched.
TEST_F(ArrayFileTest, InBlockTransfersLandAtBlockTimesSizePlusOffset) {
  for (u32 bs : {100u, 128u, 512u, 528u}) {
    SCOPED_TRACE(bs);
    struct {
      u64 block;
      u32 offset;
      u64 length;
    } cases[] = {
        {0, 0, 1},         // the first byte
        {3, 0, 17},        // a block's head
        {3, bs - 17, 17},  // its tail
        {5, bs - 55, 55},  // 55 bytes ending at the block's end
        {6, bs - 55, 56},  // 56: one byte into the next block
        {4, bs - 5, 10},   // across a boundary
        {7, 1, 2 * bs},    // over two boundaries
    };
    hx_array_file* af = make("inblock" + std::to_string(bs), bs, 10, 12);
    std::vector<u8> model = pattern(0, 10, bs);
    for (auto& c : cases) {
      std::vector<u8> bytes(c.length);
      for (u64 i = 0; i < c.length; ++i) bytes[i] = static_cast<u8>(0x80 + i % 97);
      ASSERT_EQ(
          hx_array_file_write_in_block(af, nullptr, c.block, c.offset, bytes.data(), c.length), 0u);
      std::memcpy(model.data() + c.block * bs + c.offset, bytes.data(), c.length);
      std::vector<u8> back(c.length);
      bool flag = false;
      ASSERT_EQ(
          hx_array_file_read_in_block(af, nullptr, c.block, c.offset, &flag, back.data(), c.length),
          0u);
      EXPECT_EQ(back, bytes);
    }
    std::vector<u8> all(10 * bs);
    bool flag = false;
    ASSERT_EQ(hx_array_file_read_blocks(af, nullptr, 0, 10, &flag, all.data()), 0u);
    EXPECT_EQ(all, model);
  }
}

// A write past the end fills the gap with zeros and moves the length; the
// allocation never falls below it.
TEST_F(ArrayFileTest, WritesPastTheEndFillTheGapAndGrowTheLength) {
  hx_array_file* af = make("grow", 256, 2, 4);
  std::vector<u8> block = pattern(9, 1, 256);
  ASSERT_EQ(hx_array_file_write_blocks(af, nullptr, 3, 1, block.data()), 0u);
  EXPECT_EQ(hx_array_file_get_length(af), 4u * 256);
  EXPECT_EQ(hx_array_file_get_allocated_blocks(af), 4u);
  std::vector<u8> gap(256);
  bool flag = false;
  ASSERT_EQ(hx_array_file_read_blocks(af, nullptr, 2, 1, &flag, gap.data()), 0u);
  EXPECT_EQ(gap, std::vector<u8>(256, 0));
}

// 40 blocks read as one call and as a vector of 32 + 8 give the same bytes;
// written as a vector of 8 + 32 they land in order.
TEST_F(ArrayFileTest, VectorsMatchOneTransfer) {
  hx_array_file* af = make("vector", 100, 40, 48);
  std::vector<u8> whole(40 * 100), a(32 * 100), b(8 * 100);
  bool flag = false;
  ASSERT_EQ(hx_array_file_read_blocks(af, nullptr, 0, 40, &flag, whole.data()), 0u);
  hx_array_file_vector reads[] = {{a.data(), 32}, {b.data(), 8}};
  ASSERT_EQ(hx_array_file_read_blocks_vector(af, nullptr, 0, reads, 2, &flag), 0u);
  EXPECT_FALSE(flag);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), whole.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), whole.begin() + 3200));

  std::vector<u8> c = pattern(100, 8, 100), d = pattern(108, 32, 100);
  hx_array_file_vector writes[] = {{c.data(), 8}, {d.data(), 32}};
  ASSERT_EQ(hx_array_file_write_blocks_vector(af, nullptr, 2, writes, 2), 0u);
  std::vector<u8> back(40 * 100);
  ASSERT_EQ(hx_array_file_read_blocks(af, nullptr, 2, 40, &flag, back.data()), 0u);
  EXPECT_EQ(back, pattern(100, 40, 100));
  EXPECT_EQ(hx_array_file_get_stored_blocks(af), 42u);
  EXPECT_EQ(hx_array_file_read_blocks_vector(af, nullptr, 0, nullptr, 0, &flag), 0u);
}

// With short reads allowed, a vector stops after the first entry that
// comes back short: the later entries are not read.
TEST_F(ArrayFileTest, ShortVectorStopsAtTheFirstShortEntry) {
  hx_array_file* af = make("vshort", 100, 40, 48);
  ASSERT_EQ(truncate(p("vshort").c_str(), 3000), 0);
  std::vector<u8> a(32 * 100), b(8 * 100, 0xEE);
  hx_array_file_vector reads[] = {{a.data(), 32}, {b.data(), 8}};
  bool flag = true;
  ASSERT_EQ(hx_array_file_read_blocks_vector(af, nullptr, 0, reads, 2, &flag), 0u);
  EXPECT_TRUE(flag);
  EXPECT_EQ(b, std::vector<u8>(8 * 100, 0xEE));
  flag = false;
  EXPECT_EQ(take(hx_array_file_read_blocks_vector(af, nullptr, 0, reads, 2, &flag)).last,
            "Short read.");
}

// Block numbers and counts come from stored data: whatever they are, the
// answer is a code and nothing is read or written outside the allocation.
TEST_F(ArrayFileTest, TransfersOutsideTheAllocationAreCodes) {
  hx_array_file* af = make("bounds", 100, 10, 16);
  std::vector<u8> buf(1600);
  const u64 huge = ~0ull / 50;  // × 100 overflows
  struct {
    const char* what;
    std::function<u64(bool*)> call;
    const char* first_line;
  } cases[] = {
      {"read past the allocation",
       [&](bool* f) { return hx_array_file_read_blocks(af, nullptr, 15, 2, f, buf.data()); },
       "IO out of bounds."},
      {"read count overflows",
       [&](bool* f) { return hx_array_file_read_blocks(af, nullptr, 0, huge, f, buf.data()); },
       "Read too large."},
      {"first block overflows",
       [&](bool* f) { return hx_array_file_read_blocks(af, nullptr, huge, 1, f, buf.data()); },
       "IO out of bounds."},
      {"in-block span past the allocation",
       [&](bool* f) { return hx_array_file_read_in_block(af, nullptr, 15, 99, f, buf.data(), 2); },
       "IO out of bounds."},
      {"write count overflows",
       [&](bool*) { return hx_array_file_write_blocks(af, nullptr, 1, huge, buf.data()); },
       "IO too long."},
      {"write past the allocation",
       [&](bool*) { return hx_array_file_write_in_block(af, nullptr, 16, 0, buf.data(), 1); },
       "IO out of bounds."},
      {"vector counts overflow their sum",
       [&](bool* f) {
         hx_array_file_vector v[] = {{buf.data(), ~0ull}, {buf.data(), 2}};
         return hx_array_file_read_blocks_vector(af, nullptr, 0, v, 2, f);
       },
       "Read too large."},
      {"zero past the allocation",
       [&](bool*) { return hx_array_file_zero_blocks(af, nullptr, 10, 7, true); },
       "IO out of bounds."},
      {"delta overflows",
       [&](bool*) { return hx_array_file_resize_by(af, nullptr, INT64_MAX, false); },
       "Block delta too large."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool flag = true;
    std::string assertion;
    u64 es = 0;
    assertion = hx::assertion_message([&] { es = c.call(&flag); });
    EXPECT_EQ(assertion, "");
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), static_cast<u32>(ES_INVALID_ARGUMENT));
    EXPECT_STREQ(es_message(es, 0), c.first_line);
    es_free(es);
    EXPECT_EQ(hx_array_file_get_length(af), 1000u);
    EXPECT_EQ(hx_array_file_get_allocated_blocks(af), 16u);
  }
  EXPECT_EQ(hx_disk_test::read_text(p("bounds")).size(), 1000u);
}

TEST_F(ArrayFileTest, ZeroBlocksClipsToTheLengthUnlessExtending) {
  struct {
    u64 first, count;
    bool extend;
    u64 length_after;        // bytes
    u64 zero_from, zero_to;  // blocks that read as zeros afterwards
  } cases[] = {
      {2, 3, false, 1000, 2, 5},    // inside
      {8, 5, false, 1000, 8, 10},   // clipped at the length
      {12, 2, false, 1000, 0, 0},   // past the length: nothing
      {10, 4, true, 1400, 10, 14},  // from the stored end, extending
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.first);
    hx_array_file* af = make("zero" + std::to_string(c.first), 100, 10, 16);
    ASSERT_EQ(hx_array_file_zero_blocks(af, nullptr, c.first, c.count, c.extend), 0u);
    EXPECT_EQ(hx_array_file_get_length(af), c.length_after);
    EXPECT_EQ(hx_disk_test::read_text(p("zero" + std::to_string(c.first))).size(), c.length_after);
    std::vector<u8> all(16 * 100);
    bool flag = false;
    ASSERT_EQ(hx_array_file_read_blocks(af, nullptr, 0, 16, &flag, all.data()), 0u);
    for (u64 b = 0; b < 10; ++b) {
      bool zero = b >= c.zero_from && b < c.zero_to;
      EXPECT_EQ(all[b * 100 + 50], zero ? 0 : pattern_byte(b, 50)) << b;
    }
  }
}

// Size changes on a file of 10 blocks of 200 bytes allocated to 16.
TEST_F(ArrayFileTest, SizeChanges) {
  struct {
    const char* what;
    std::function<u64(hx_array_file*)> call;
    u64 length, allocated_blocks;  // afterwards
  } cases[] = {
      {"grow by 4", [](hx_array_file* af) { return hx_array_file_resize_by(af, nullptr, 4, true); },
       2000, 20},
      {"shrink by 3, above the length",
       [](hx_array_file* af) { return hx_array_file_resize_by(af, nullptr, -3, true); }, 2000, 13},
      {"shrink below the length cuts the file",
       [](hx_array_file* af) { return hx_array_file_resize_by(af, nullptr, -10, false); }, 1200, 6},
      {"a delta larger than the allocation leaves 0 and cuts to 0",
       [](hx_array_file* af) { return hx_array_file_resize_by(af, nullptr, -100, false); }, 0, 0},
      {"most negative delta",
       [](hx_array_file* af) { return hx_array_file_resize_by(af, nullptr, INT64_MIN, false); }, 0,
       0},
      {"0 does nothing",
       [](hx_array_file* af) { return hx_array_file_resize_by(af, nullptr, 0, true); }, 2000, 16},
      {"set allocation never below the length",
       [](hx_array_file* af) { return hx_array_file_set_allocation(af, nullptr, 3); }, 2000, 10},
      {"set allocation up",
       [](hx_array_file* af) { return hx_array_file_set_allocation(af, nullptr, 30); }, 2000, 30},
      {"truncate to 4", [](hx_array_file* af) { return hx_array_file_truncate(af, nullptr, 4); },
       800, 4},
      {"truncate to more than stored changes nothing",
       [](hx_array_file* af) { return hx_array_file_truncate(af, nullptr, 11); }, 2000, 16},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "size" + std::to_string(n++);
    hx_array_file* af = make(name, 200, 10, 16);
    ASSERT_EQ(take(c.call(af)).code, 0u);
    EXPECT_EQ(hx_array_file_get_length(af), c.length);
    EXPECT_EQ(hx_array_file_get_allocated_blocks(af), c.allocated_blocks);
    EXPECT_EQ(hx_disk_test::read_text(p(name)).size(), c.length);
  }
}

// The unused-allocation count follows allocation − length through every
// size change and returns to 0 at close; growth of the length counts as
// extension.
TEST_F(ArrayFileTest, StatisticsFollowTheUnusedAllocation) {
  iostat* s = iostat_create();
  std::string path = p("counted");
  ASSERT_EQ(hx_array_file_create_file(s, path.c_str(), 100, 8, nullptr, nullptr), 0u);
  EXPECT_EQ(iostat_get_alloc_bytes(s), 800);
  hx_disk_test::write_text(path, std::string(250, 'a'));
  hx_array_file* af = nullptr;
  ASSERT_EQ(hx_array_file_create(path.c_str(), 100, false, true, s, &af), 0u);
  open_.push_back(af);
  std::vector<u8> blocks = pattern(0, 4, 100);
  struct {
    const char* what;
    std::function<u64()> call;
  } steps[] = {
      {"set allocation", [&] { return hx_array_file_set_allocation(af, s, 20); }},
      {"write past the end",
       [&] { return hx_array_file_write_blocks(af, s, 5, 2, blocks.data()); }},
      {"zero extending", [&] { return hx_array_file_zero_blocks(af, s, 7, 3, true); }},
      {"trim nothing",
       [&] {
         bool cut = false;
         u64 bytes = 0;
         return hx_array_file_trim_partial_block(af, s, &cut, &bytes);
       }},
      {"grow", [&] { return hx_array_file_resize_by(af, s, 5, true); }},
      {"cut below the length", [&] { return hx_array_file_resize_by(af, s, -18, false); }},
      {"set allocation again", [&] { return hx_array_file_set_allocation(af, s, 9); }},
      {"write a partial block", [&] { return hx_array_file_write_in_block(af, s, 7, 0, "x", 1); }},
      {"trim it",
       [&] {
         bool cut = false;
         u64 bytes = 0;
         return hx_array_file_trim_partial_block(af, s, &cut, &bytes);
       }},
      {"truncate", [&] { return hx_array_file_truncate(af, s, 2); }},
  };
  EXPECT_EQ(iostat_get_unused_alloc_bytes(s),
            static_cast<i64>(hx_array_file_get_allocated_bytes(af) - hx_array_file_get_length(af)));
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(take(step.call()).code, 0u);
    EXPECT_EQ(
        iostat_get_unused_alloc_bytes(s),
        static_cast<i64>(hx_array_file_get_allocated_bytes(af) - hx_array_file_get_length(af)));
  }
  EXPECT_EQ(iostat_get_extend_bytes(s), 1000 - 250 + 1);  // the writes and the zeroing
  ASSERT_EQ(hx_array_file_close(af, s, nullptr), 0u);
  EXPECT_EQ(iostat_get_unused_alloc_bytes(s), 0);
  iostat_destroy(s);
}

TEST_F(ArrayFileTest, OneAndAHalfBlocksRefreshAndTrim) {
  hx_array_file* af = make("half", 512, 1, 2, 256);
  u64 stored = 9;
  bool whole = true;
  ASSERT_EQ(hx_array_file_refresh_length(af, &stored, &whole), 0u);
  EXPECT_EQ(stored, 1u);
  EXPECT_FALSE(whole);
  bool cut = false;
  u64 bytes = 0;
  ASSERT_EQ(hx_array_file_trim_partial_block(af, nullptr, &cut, &bytes), 0u);
  EXPECT_TRUE(cut);
  EXPECT_EQ(bytes, 256u);
  EXPECT_EQ(hx_array_file_get_length(af), 512u);
  EXPECT_EQ(hx_disk_test::read_text(p("half")).size(), 512u);
  ASSERT_EQ(hx_array_file_trim_partial_block(af, nullptr, &cut, &bytes), 0u);
  EXPECT_FALSE(cut);
  EXPECT_EQ(bytes, 0u);
}

// The scan reads 1 MiB at a time from the top: answers on either side of a
// piece's edge (2048 blocks of 512 bytes) and past the length.
TEST_F(ArrayFileTest, LastNonZeroBlock) {
  const u32 bs = 512;
  const u64 blocks = 5000;
  struct {
    const char* what;
    std::vector<u64> nonzero;  // blocks holding a non-zero byte
    i64 start;
    u64 want;  // all ones: none
  } cases[] = {
      {"all zero", {}, 4999, HX_NONE64},           {"negative start", {7}, -1, HX_NONE64},
      {"the top block", {4999}, 4999, 4999},       {"below a piece edge", {3, 2951}, 4999, 2951},
      {"at a piece edge", {3, 2952}, 4999, 2952},  {"start below the highest", {3, 4000}, 3999, 3},
      {"start past the length", {17}, 100000, 17}, {"block 0", {0}, 4999, 0},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "scan" + std::to_string(n++);
    std::string path = p(name);
    ASSERT_EQ(hx_array_file_create_file(nullptr, path.c_str(), bs, blocks, nullptr, nullptr), 0u);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(blocks * bs)), 0);
    for (u64 b : c.nonzero) ASSERT_EQ(pwrite(fd, "x", 1, static_cast<off_t>(b * bs + 300)), 1);
    close(fd);
    hx_array_file* af = nullptr;
    ASSERT_EQ(hx_array_file_create(path.c_str(), bs, false, true, nullptr, &af), 0u);
    open_.push_back(af);
    u64 block = 0;
    ASSERT_EQ(hx_array_file_find_last_nonzero_block(af, nullptr, c.start, &block), 0u);
    EXPECT_EQ(block, c.want);
  }
}

TEST_F(ArrayFileTest, CloseReconstructsAnUnlinkedFileAndSaysSo) {
  hx_disk_test::CapturedLog log;
  hx_array_file* af = make("vanish", 100, 3, 4);
  std::vector<u8> block = pattern(50, 1, 100);
  ASSERT_EQ(hx_array_file_write_blocks(af, nullptr, 3, 1, block.data()), 0u);
  ASSERT_EQ(unlink(p("vanish").c_str()), 0);
  ASSERT_EQ(hx_array_file_close(af, nullptr, log.get()), 0u);
  EXPECT_FALSE(hx_array_file_is_open(af));
  EXPECT_TRUE(log.has(LOG_WARNING, "Successfully reconstructed \"" + p("vanish") + "\"."));
  std::vector<u8> want = pattern(0, 3, 100);
  want.insert(want.end(), block.begin(), block.end());
  std::string got = hx_disk_test::read_text(p("vanish"));
  EXPECT_EQ(std::vector<u8>(got.begin(), got.end()), want);
}

// A sync that fails at close means written blocks may be lost: the close
// reports it, and the object is closed all the same.
TEST_F(ArrayFileTest, CloseReportsAFailedSync) {
  hx_array_file* af = make("unsynced", 100, 3, 4);
  std::vector<u8> block = pattern(9, 1, 100);
  ASSERT_EQ(hx_array_file_write_blocks(af, nullptr, 3, 1, block.data()), 0u);
  hx_seam_plan plan{1, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&plan);
  u64 es = hx_array_file_close(af, nullptr, nullptr);
  hx_crash_seam_disarm();
  EXPECT_TRUE(hx_crash_seam_fired());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), static_cast<u32>(ES_GENERAL));
  es_free(es);
  EXPECT_FALSE(hx_array_file_is_open(af));
}

// The durability an owner builds on: blocks written and synced, then the
// file renamed into place. Killed or cut off by a power cut at any
// operation, the new name, when it is there, holds the blocks whole; once
// the workload finished, it is there.
TEST_F(ArrayFileTest, SyncedBlocksAndTheRenameSurviveACrash) {
  const std::string root = p("root"), a = root + "/a", b = root + "/b";
  const std::vector<u8> blocks = pattern(0, 4, 128);
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root;
    o.fault = fault;
    u64 ops = hx_crash::run_each_operation(
        o,
        [&] {
          hx_disk_test::remove_tree(root);
          ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        },
        [&] {
          hx_array_file* af = nullptr;
          u64 es = hx_array_file_create_file(nullptr, a.c_str(), 128, 4, nullptr, nullptr);
          if (es == 0) es = hx_array_file_create(a.c_str(), 128, false, true, nullptr, &af);
          if (es == 0) es = hx_array_file_set_allocation(af, nullptr, 4);
          if (es == 0) es = hx_array_file_write_blocks(af, nullptr, 0, 4, blocks.data());
          if (es == 0) es = hx_array_file_sync(af);
          if (es == 0) es = hx_array_file_rename(af, nullptr, b.c_str());
          if (af != nullptr) es = es_merge(es, hx_array_file_destroy(af, nullptr, nullptr));
          if (es == 0) return 0;
          es_free(es);
          return 1;
        },
        [&](const hx_crash::Outcome& out) {
          std::string now = hx_disk_test::read_text(b);
          if (hx_disk_test::exists_nofollow(b)) {
            EXPECT_EQ(now, std::string(blocks.begin(), blocks.end()))
                << "k " << out.k << " seed " << out.seed;
          }
          if (out.completed && out.result == 0) {
            EXPECT_TRUE(hx_disk_test::exists_nofollow(b)) << "seed " << out.seed;
            EXPECT_FALSE(hx_disk_test::exists_nofollow(a)) << "seed " << out.seed;
          }
        });
    // create and its directory sync, the write, the sync, the rename and
    // its directory sync.
    EXPECT_EQ(ops, 6u);
  }
}

TEST_F(ArrayFileTest, RenameOpenAndClosedKeepsTheFileUsable) {
  hx_array_file* af = make("before", 128, 2, 4);
  ASSERT_EQ(hx_array_file_rename(af, nullptr, p("during").c_str()), 0u);
  char* name = hx_array_file_get_name(af);
  EXPECT_EQ(std::string(name), p("during"));
  mb_free(name);
  std::vector<u8> block = pattern(5, 1, 128);
  ASSERT_EQ(hx_array_file_write_blocks(af, nullptr, 2, 1, block.data()), 0u);
  ASSERT_EQ(hx_array_file_close(af, nullptr, nullptr), 0u);
  ASSERT_EQ(hx_array_file_rename(af, nullptr, p("after").c_str()), 0u);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("before")));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("during")));
  EXPECT_EQ(hx_disk_test::read_text(p("after")).size(), 3u * 128);
  EXPECT_NE(take(hx_array_file_rename(af, nullptr, p("nodir/x").c_str())).code, 0u);
  name = hx_array_file_get_name(af);
  EXPECT_EQ(std::string(name), p("after"));  // unchanged on failure
  mb_free(name);
  ASSERT_EQ(hx_array_file_delete(af), 0u);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(p("after")));
}

TEST_F(ArrayFileTest, MisuseAsserts) {
  hx_array_file* af = make("misuse", 100, 1, 1);
  hx_array_file* closed = nullptr;
  ASSERT_EQ(hx_array_file_create(p("misuse").c_str(), 100, false, false, nullptr, &closed), 0u);
  open_.push_back(closed);
  u64 n = 0;
  bool b = false;
  struct {
    std::function<u64()> call;
    const char* message;
  } cases[] = {
      {[&] { return hx_array_file_open(af, nullptr, false); }, "Already open."},
      {[&] { return hx_array_file_delete(af); }, "Array file open."},
      {[&] { return hx_array_file_close(closed, nullptr, nullptr); }, "Array file is not open."},
      {[&] { return hx_array_file_sync(closed); }, "Array file not open."},
      {[&] { return hx_array_file_open(closed, nullptr, true); }, "Direct IO unsupported."},
      {[&] { return hx_array_file_refresh_length(af, nullptr, &b); }, "Passed NULL count pointer."},
      {[&] { return hx_array_file_refresh_length(af, &n, nullptr); },
       "Passed NULL complete pointer."},
  };
  for (auto& c : cases) {
    u64 es = 0;
    EXPECT_EQ(hx::assertion_message([&] { es = c.call(); }), c.message);
    if (es != 0) es_free(es);
  }
  EXPECT_TRUE(hx_array_file_is_open(af));
}

// Direct I/O is asked only for multiples of 512; the file reports what the
// file system really gives, and transfers that miss it still work.
TEST_F(ArrayFileTest, DirectFileReportsItsAlignmentAndTakesUnalignedTransfers) {
  hx_array_file* af = make("direct", 4096, 4, 8, 0, true);
  u64 a = hx_array_file_get_direct_alignment(af);
  if (a != 0) {
    EXPECT_GE(a, 512u);
    EXPECT_EQ(a & (a - 1), 0u);
  }
  u8 bytes[3] = {1, 2, 3};
  ASSERT_EQ(hx_array_file_write_in_block(af, nullptr, 1, 4093, bytes, 3), 0u);
  u8 back[5] = {};
  bool flag = false;
  ASSERT_EQ(hx_array_file_read_in_block(af, nullptr, 1, 4092, &flag, back, 5), 0u);
  EXPECT_EQ(back[0], pattern_byte(1, 4092));
  EXPECT_EQ(back[1], 1);
  EXPECT_EQ(back[3], 3);
  EXPECT_EQ(back[4], pattern_byte(2, 0));
  void* aligned = mb_aligned_allocate(8192, 4096);
  ASSERT_EQ(hx_array_file_read_blocks(af, nullptr, 2, 2, &flag, aligned), 0u);
  EXPECT_EQ(std::memcmp(aligned, pattern(2, 2, 4096).data(), 8192), 0);
  mb_aligned_free(aligned);
  EXPECT_FALSE(hx_array_file_direct_io_supported(100));
  EXPECT_TRUE(hx_array_file_direct_io_supported(1024));
}

// Many threads read bytes inside blocks of a direct file at odd offsets
// (each through a bounce buffer) while one writer appends: every read sees
// the pattern, and length and allocation are never torn. Each bounced read
// allocates and frees a buffer of a mebibyte, which AddressSanitizer maps
// and unmaps every time (28 times the normal tree's cost): the sanitizer
// trees take one read in test_size::kShare, the same paths beside the
// same writer.
TEST_F(ArrayFileTest, ConcurrentUnalignedReadsOfADirectFile) {
  const u32 bs = 512;
  const int reads = test_size::Rounds(300);
  hx_array_file* af = make("concurrent", bs, 64, 256, 0, true);
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      u8 buf[37];
      for (int i = 0; i < reads; ++i) {
        u64 block = static_cast<u64>(i * 5 + t) % 64;
        u32 offset = static_cast<u32>((i * 13 + t) % (bs - 37));
        bool flag = false;
        if (hx_array_file_read_in_block(af, nullptr, block, offset, &flag, buf, 37) != 0) {
          bad++;
          continue;
        }
        for (u32 j = 0; j < 37; ++j)
          if (buf[j] != pattern_byte(block, offset + j)) bad++;
        if (hx_array_file_get_length(af) > hx_array_file_get_allocated_bytes(af)) bad++;
      }
    });
  }
  std::vector<u8> more = pattern(64, 1, bs);
  for (u64 b = 64; b < 160; ++b)
    ASSERT_EQ(hx_array_file_write_blocks(af, nullptr, b, 1, more.data()), 0u);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(hx_array_file_get_stored_blocks(af), 160u);
}

}  // namespace hx_array_file_test
}  // namespace
