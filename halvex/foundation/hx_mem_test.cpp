// The thin allocator: accounting, mapped blocks, limits, emergencies, banks.
#include "halvex/foundation/hx_mem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"

namespace {

// Filled by capture and cleared at the start of each test that reads it, because it is one global
// shared by the whole test program.
std::vector<std::string> g_log;
void capture(int, const char* line) { g_log.push_back(line); }

// Writes a vm.max_map_count fixture and returns its path.
std::string fixture_file(const char* content) {
  // The process id keeps parallel test processes apart in the shared temporary directory, and the
  // counter keeps the calls within one process apart.
  static int counter = 0;
  std::string path = ::testing::TempDir() + "hx_mem_max_map_count." + std::to_string(getpid()) +
                     "." + std::to_string(counter++);
  FILE* file = std::fopen(path.c_str(), "w");
  std::fputs(content, file);
  std::fclose(file);
  return path;
}

// Every test runs on a bank of its own, current for the test's duration.
class ThinBank : public ::testing::Test {
 protected:
  // The log writer and the fixture path are in place before mb_initialise_bank runs, since
  // initialising reads the map count and may log. The second assertion matters because mb_allocate
  // names no bank: the tests count on it using bank_.
  void SetUp() override {
    g_log.clear();
    low_log_set_writer(capture);
    path_ = fixture_file("65530\n");
    mb_set_max_map_count_path(path_.c_str());
    ASSERT_TRUE(mb_initialise_bank(&bank_, "Test"));
    ASSERT_EQ(mb_get_default_bank(), &bank_);
  }
  void TearDown() override {
    // Checked before the bank is finalised, so a test that forgets an mb_free fails here with the
    // number of bytes still held.
    EXPECT_TRUE(mb_is_empty(&bank_)) << "leak: " << mb_get_allocated_bytes(&bank_);
    mb_finalise_bank(&bank_);
    mb_set_max_map_count_path(nullptr);
    low_log_set_writer(nullptr);
    std::remove(path_.c_str());
  }
  mb_bank bank_;
  std::string path_;
};

// Each block is charged 16 bytes on top of its size, so a request for 0 bytes counts 0 + 16 = 16.
// The result is a real pointer that must be freed, and the peak stays at 16 after the free.
TEST_F(ThinBank, EmptyBlockCostsItsHeader) {
  void* block = mb_allocate(0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(mb_get_usable_size(block), 0u);
  EXPECT_EQ(mb_get_allocated_bytes(&bank_), 16u);
  EXPECT_EQ(mb_get_block_count(&bank_), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  mb_free(block);
  EXPECT_EQ(mb_get_allocated_bytes(&bank_), 0u);
  EXPECT_EQ(mb_get_block_count(&bank_), 0u);
  EXPECT_EQ(mb_get_peak_bytes(&bank_), 16u);
  EXPECT_EQ(mb_thin_get_reason(&bank_), MB_REASON_NONE);
}

TEST_F(ThinBank, BlockCountCountsBlocksNotBytes) {
  void* a = mb_allocate(1000);
  void* b = mb_allocate(3);
  EXPECT_EQ(mb_get_block_count(&bank_), 2u);
  // Both headers are in the sum: (1000 + 16) + (3 + 16) = 1035, with no rounding of the odd size.
  EXPECT_EQ(mb_get_allocated_bytes(&bank_), 1000u + 3u + 32u);
  mb_free(a);
  mb_free(b);
}

TEST_F(ThinBank, NoHeapBlocksAreMappedFromTheThreshold) {
  // The threshold applies to size plus the 16-byte header. With size 0xC0000 - 17 the sum is one
  // byte short and the block stays on the heap, counted exactly. With 0xC0000 - 16 it reaches the
  // threshold and is already a whole number of pages. With 0xC0000 - 15 it is 0xC0001, which
  // rounds up to the next page, 0xC0000 + 4096.
  struct Case {
    u64 size;
    bool mapped;
    u64 length;  // whole length counted
  } cases[] = {
      {0xC0000 - 17, false, 0xC0000 - 1},
      {0xC0000 - 16, true, 0xC0000},
      {0xC0000 - 15, true, 0xC0000 + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* block = mb_allocate_no_heap(c.size);
    EXPECT_EQ(mb_get_mapped_count(&bank_), c.mapped ? 1u : 0u);
    EXPECT_EQ(mb_get_mapped_bytes(&bank_), c.mapped ? c.length : 0u);
    EXPECT_EQ(mb_get_allocated_bytes(&bank_), c.length);
    // The page rounding is handed to the caller as usable space: the third case asks for 0xC0000 -
    // 15 bytes and may use 0xC0000 + 4080.
    EXPECT_EQ(mb_get_usable_size(block), c.length - 16);
    if (c.mapped) {
      // The mapping begins on a page boundary and the header fills its first 16 bytes, so the
      // caller's pointer sits 16 into the page.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 16u);
    }
    // Touches the full requested size, so a mapping that came out too short would fault here.
    std::memset(block, 0x5A, c.size);
    mb_free(block);
    EXPECT_EQ(mb_get_mapped_count(&bank_), 0u);
    EXPECT_EQ(mb_get_mapped_bytes(&bank_), 0u);
  }
  // The peak survives the frees and is that of the largest case alone, as the cases never overlap.
  EXPECT_EQ(mb_get_mapped_peak(&bank_), 0xC0000u + 4096);
  // Without the no-heap flag a large block stays on the heap.
  void* heap = mb_allocate(0xC0000);
  EXPECT_EQ(mb_get_mapped_count(&bank_), 0u);
  mb_free(heap);
}

TEST_F(ThinBank, MemoryLimitRefusesSoftly) {
  void* block = mb_allocate(100);
  const u64 allocated = mb_get_allocated_bytes(&bank_);
  // With the limit equal to what is already counted, even one more byte is too much.
  mb_set_memory_limit(allocated);
  EXPECT_EQ(mb_try_allocate(1), nullptr);
  EXPECT_EQ(mb_get_allocated_bytes(&bank_), allocated);
  EXPECT_EQ(mb_thin_get_reason(&bank_), MB_REASON_SOFT);
  void* grown = block;
  // A refused resize returns false and leaves both the pointer and the old block as they were, so
  // the caller still owns the block and has to free it.
  EXPECT_FALSE(mb_try_reallocate(&grown, 200));
  EXPECT_EQ(grown, block);
  mb_set_memory_limit(~u64{0});
  mb_free(block);
}

TEST_F(ThinBank, OverflowingSizeRefusesHard) {
  // Adding the 16-byte header wraps around: 2^64 - 4 + 16 leaves 12, which would look like a tiny
  // request if the overflow were not caught.
  EXPECT_EQ(mb_try_allocate(~u64{0} - 3), nullptr);
  EXPECT_EQ(mb_thin_get_reason(&bank_), MB_REASON_HARD);
  // Here the header still fits, giving 2^64 - 5, but rounding that up to a whole page would pass
  // 2^64. The no-heap path therefore needs its own overflow check.
  EXPECT_EQ(mb_try_allocate_no_heap(~u64{0} - 20), nullptr);
  EXPECT_EQ(mb_get_allocated_bytes(&bank_), 0u);
  EXPECT_EQ(mb_get_mapped_count(&bank_), 0u);
}

TEST_F(ThinBank, ReallocateKeepsContentAndAccounting) {
  void* block = nullptr;
  mb_reallocate(&block, 10);  // NULL: a fresh block
  std::memcpy(block, "0123456789", 10);
  mb_reallocate(&block, 100000);
  EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0);
  EXPECT_EQ(mb_get_allocated_bytes(&bank_), 100016u);
  // Growing holds both blocks while the content is copied: 10 + 16 = 26 for the old one and 100000
  // + 16 for the new one, 100042 at the peak.
  EXPECT_EQ(mb_get_peak_bytes(&bank_), 100016u + 26u);  // old and new counted at once
  mb_reallocate(&block, 4);
  EXPECT_EQ(std::memcmp(block, "0123", 4), 0);
  EXPECT_EQ(mb_get_allocated_bytes(&bank_), 20u);
  EXPECT_EQ(mb_get_block_count(&bank_), 1u);
  mb_free(block);
}

TEST_F(ThinBank, MappedBlockMovesToTheHeapAndBack) {
  void* block = mb_allocate_no_heap(1 << 20);
  ASSERT_EQ(mb_get_mapped_count(&bank_), 1u);
  // The first 100 bytes get a known pattern, which is the part that survives every resize below,
  // as the smallest size used is 100.
  for (int i = 0; i < 100; ++i) static_cast<u8*>(block)[i] = static_cast<u8>(i);
  mb_reallocate(&block, 100);
  EXPECT_EQ(mb_get_mapped_count(&bank_), 0u);
  EXPECT_EQ(mb_get_allocated_bytes(&bank_), 116u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<u8*>(block)[i], i);
  // Still flagged no-heap: growing past the threshold maps it again.
  mb_reallocate(&block, 2 << 20);
  EXPECT_EQ(mb_get_mapped_count(&bank_), 1u);
  // 2 MiB plus the 16-byte header spills into one more page, hence the extra 4096.
  EXPECT_EQ(mb_get_mapped_bytes(&bank_), (2u << 20) + 4096);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<u8*>(block)[i], i);
  // Resizing a mapped block in place (mremap).
  mb_reallocate(&block, 3 << 20);
  EXPECT_EQ(mb_get_mapped_bytes(&bank_), (3u << 20) + 4096);
  // The peak shows that the resize was no allocate-and-copy: holding the 2 MiB and 3 MiB mappings
  // together would have counted 5 MiB + 8192.
  EXPECT_EQ(mb_get_mapped_peak(&bank_), (3u << 20) + 4096);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<u8*>(block)[i], i);
  mb_free(block);
  EXPECT_EQ(mb_get_mapped_bytes(&bank_), 0u);
}

TEST_F(ThinBank, MappingCapSendsTheRestToTheHeapWithOneWarning) {
  // Lowers the threshold to 8192 bytes and the cap to two mappings, so the 10000-byte requests
  // below qualify for mapping and the third one meets the cap.
  mb_thin_set_mapping_limits(&bank_, 8192, 2);
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(mb_allocate_no_heap(10000));
  EXPECT_EQ(mb_get_mapped_count(&bank_), 2u);
  // Blocks three and four still succeed, on the heap, and each is counted as over the maximum, yet
  // only the first of them logs.
  EXPECT_EQ(mb_get_over_max_count(&bank_), 2u);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "mem_thin: W: Maximum no heap allocation limit of 2 exceeded.");
  for (void* b : blocks) mb_free(b);
  EXPECT_EQ(mb_get_mapped_count(&bank_), 0u);
}

// An emergency function that frees a reserve block when asked to reclaim.
void* g_reserve = nullptr;
// The order of the emergency calls, appended by release_reserve and compared by the test below.
std::vector<u64> g_levels;
// Runs inside the failing allocation and calls mb_free from there. True reports that memory was
// released and the allocation is worth another try; false means nothing could be given back.
bool release_reserve(u64 level, mb_bank*, u64, u64) {
  g_levels.push_back(level);
  if (level != MB_EMERGENCY_RECLAIM || g_reserve == nullptr) return false;
  mb_free(g_reserve);
  g_reserve = nullptr;
  return true;
}

TEST_F(ThinBank, EmergencyReclaimThenOutOfMemory) {
  g_levels.clear();
  g_reserve = mb_allocate(1000);
  mb_set_emergency_function(&bank_, release_reserve);
  // The reserve counts 1016, so the limit is 1516. The 800-byte block needs 816: 1016 + 816 = 1832
  // is refused, but once the reserve is freed 816 alone fits, after a single reclaim call.
  mb_set_memory_limit(mb_get_allocated_bytes(&bank_) + 500);

  void* block = mb_allocate(800);  // fits only once the reserve is gone
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(g_levels, std::vector<u64>{MB_EMERGENCY_RECLAIM});

  g_levels.clear();
  // A second block would bring the total to 1632, over 1516, and g_reserve is now null, so reclaim
  // returns false. The last-level call follows, and then the assertion.
  EXPECT_EQ(hx::assertion_message([] { mb_allocate(800); }), "Out of memory.");
  EXPECT_EQ(g_levels, (std::vector<u64>{MB_EMERGENCY_RECLAIM, MB_EMERGENCY_LAST}));
  EXPECT_EQ(mb_try_allocate(800), nullptr);  // no emergency calls
  EXPECT_EQ(g_levels.size(), 2u);

  // A bank takes one emergency function; setting another asserts, even when it is the same
  // function again.
  EXPECT_EQ(hx::assertion_message([this] { mb_set_emergency_function(&bank_, release_reserve); }),
            "Emergency function stack not supported!");
  mb_set_memory_limit(~u64{0});
  mb_free(block);
}

// The free must be charged to the bank the block came from, not to whichever bank is current when
// mb_free is called.
TEST_F(ThinBank, FreeIsCountedAgainstTheOwningBank) {
  void* block = mb_allocate(64);
  mb_set_current_bank(nullptr);  // the built-in process bank
  // Compared with a baseline instead of zero, because the process bank may already hold blocks.
  const u64 process_bytes = mb_get_allocated_bytes(nullptr);
  mb_free(block);
  EXPECT_EQ(mb_get_allocated_bytes(&bank_), 0u);
  EXPECT_EQ(mb_get_allocated_bytes(nullptr), process_bytes);
  mb_set_current_bank(&bank_);
}

TEST_F(ThinBank, StatisticsAndConstantAnswers) {
  void* block = mb_allocate_no_heap(1 << 20);
  u64 stats[6];
  mb_get_statistics(&bank_, stats);
  EXPECT_EQ(stats[0], (1u << 20) + 4096);
  EXPECT_EQ(stats[1], (1u << 20) + 4096);
  // Covers the whole process, so only a lower bound can be tested: it must exceed the one live
  // block.
  EXPECT_GT(stats[2], stats[0]);  // virtual size of the process
  EXPECT_EQ(stats[3], 1u);
  EXPECT_EQ(stats[4], (1u << 20) + 4096);
  EXPECT_EQ(stats[5], (1u << 20) + 4096);
  EXPECT_STREQ(mb_get_implementation_name(), "thin");
  // Null although a block is live, so the blocks of a bank cannot be walked from here.
  EXPECT_EQ(mb_first_block(&bank_), nullptr);
  EXPECT_EQ(mb_round_size(12345), 12345u);
  EXPECT_EQ(mb_get_static_bank(), &bank_);
  EXPECT_EQ(mb_thin_get_default_bank(), &bank_);
  EXPECT_EQ(mb_thin_get_allocated_bytes(&bank_), stats[0]);
  mb_free(block);
}

TEST_F(ThinBank, ThreadsAllocateAndFreeAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // Each thread keeps its newest 16 blocks and frees the oldest, so allocations and frees of
      // 16 to 4015 bytes interleave across all eight threads. A lost counter update would leave a
      // nonzero total at the end.
      std::vector<void*> held;
      for (int i = 0; i < 2000; ++i) {
        held.push_back(mb_allocate(static_cast<u64>(16 + (i * 37 + t) % 4000)));
        if (held.size() > 16) {
          mb_free(held.front());
          held.erase(held.begin());
        }
      }
      for (void* b : held) mb_free(b);
    });
  // The counters are final only once every thread has been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mb_get_allocated_bytes(&bank_), 0u);
  EXPECT_EQ(mb_get_block_count(&bank_), 0u);
}

TEST_F(ThinBank, StandardContainersUseTheBank) {
  {
    std::vector<int, hx::Allocator<int>> numbers(1000, 7);
    hx::String text("a text long enough to leave the small-string buffer behind");
    // One block is the vector's array of 1000 ints, the other the text of the string. The inner
    // scope destroys both before the count is read again.
    EXPECT_EQ(mb_get_block_count(&bank_), 2u);
    EXPECT_GE(mb_get_allocated_bytes(&bank_), 4000u);
  }
  EXPECT_EQ(mb_get_block_count(&bank_), 0u);
}

// Uses no ThinBank, since each case needs its own fixture path and some must fail to initialise.
// The minimum of 63000 is inclusive, and a missing newline is accepted.
TEST(BankInitialisation, MaxMapCountFixtures) {
  g_log.clear();
  low_log_set_writer(capture);
  struct Case {
    const char* content;  // NULL: no file at all
    bool ok;
    std::string message;  // prefix of the low-level log line
  } cases[] = {
      {"65530\n", true, ""},
      {"63000", true, ""},
      {"62999\n", false,
       "mem_thin: S: vm.max_map_count of 62999 is below the minimum expected  value of 63000"},
      {"many\n", false, "mem_thin: S: Unable to extract vm.max_map_count, errno="},
      {"", false, "mem_thin: S: Unable to extract vm.max_map_count, errno="},
      {nullptr, false, "mem_thin: S: Unable to open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
    g_log.clear();
    std::string path = c.content != nullptr ? fixture_file(c.content)
                                            : ::testing::TempDir() + "hx_mem_no_such_file";
    mb_set_max_map_count_path(path.c_str());
    mb_bank bank;
    bool ok = mb_initialise_bank(&bank, "Fixture");
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_TRUE(g_log.empty());
      // Only a bank that was initialised is finalised; a failed case has nothing to undo.
      mb_finalise_bank(&bank);
    } else {
      ASSERT_EQ(g_log.size(), 1u);
      // rfind with position 0 matches only at the start of the line, which leaves the errno value
      // and the path after the prefix unchecked.
      EXPECT_EQ(g_log[0].rfind(c.message, 0), 0u) << g_log[0];
    }
    std::remove(path.c_str());
  }
  mb_set_max_map_count_path(nullptr);
  low_log_set_writer(nullptr);
}

// Relies on earlier tests having finalised their banks, as only the first root bank becomes
// current; the second one leaves it in place.
TEST(BankInitialisation, FirstRootBankBecomesCurrentUntilFinalised) {
  std::string path = fixture_file("70000");
  mb_set_max_map_count_path(path.c_str());
  mb_bank first, second;
  ASSERT_TRUE(mb_initialise_bank(&first, "First"));
  ASSERT_TRUE(mb_initialise_bank(&second, "Second"));
  EXPECT_EQ(mb_get_default_bank(), &first);
  EXPECT_EQ(mb_get_memory_limit(), ~u64{0});
  mb_finalise_bank(&second);
  mb_finalise_bank(&first);
  EXPECT_EQ(first.mag1, MB_THIN_MAG1_FINALISED);
  EXPECT_EQ(first.mag2, MB_THIN_MAG2_FINALISED);
  EXPECT_NE(mb_get_default_bank(), &first);  // back to the built-in bank
  // Allocation still works with no root bank left, served by the built-in bank.
  void* block = mb_allocate(8);
  mb_free(block);
  EXPECT_EQ(hx::assertion_message([&] { mb_finalise_bank(&first); }),
            "All root banks are already finalised.");
  mb_set_max_map_count_path(nullptr);
  std::remove(path.c_str());
}

}  // namespace
