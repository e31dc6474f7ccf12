/*
 * Tests the huge-page package through its public calls, mostly against fake System V calls whose
 * failures are switched on by setting an errno. The fixtures start and stop the package around
 * each test and send its low-level log to a shared list, so that a test can check both the memory
 * it got and the warning written. The tests cover size accounting, fallback, the limit,
 * reallocation, regions, the leak dump and misuse. Two closing tests use the system's own calls,
 * and the one that needs real huge pages skips itself when none are free.
 */
#include "halvex/foundation/hx_huge_page.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_huge_page_fake.h"

namespace {

constexpr u64 MiB = 1024 * 1024;

// Shared by the whole program because the log writer is a plain function pointer, with no context
// through which a fixture could pass its own list.
std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}
void capture_page_log(int, const char* line) { log_lines().push_back(line); }

// Counts lines, not occurrences: a line that contains the text twice adds one.
int count_lines_with(const std::string& text) {
  int n = 0;
  for (const std::string& l : log_lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The package initialised, its low-level log captured.
class HugePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_lines().clear();
    // Set before initialisation so that lines written while the package starts are captured too.
    low_log_set_writer(capture_page_log);
    mb_hp_initialise();
  }
  void TearDown() override {
    mb_hp_finalise();
    low_log_set_writer(nullptr);
  }
};

// Huge pages stood in for by the fake calls.
class FakeHugePageTest : public HugePageTest {
 protected:
  // As a member it is built before SetUp and destroyed after TearDown, so the package initialises
  // and finalises with the fake calls in place.
  hx_test::FakeShm shm_;
};

TEST_F(FakeHugePageTest, SegmentIsMadeRemovedAtOnceAndRemembered) {
  void* p = mb_hp_allocate(3 * MiB);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(shm_.last_flags, 0xB80);
  EXPECT_EQ(shm_.removes, 1);  // marked for removal while attached
  EXPECT_TRUE(mb_hp_is_huge(p));
  EXPECT_EQ(mb_hp_get_size(p), 3 * MiB);
  // The two totals differ: 3 MiB occupies two 2 MiB pages, so 4 MiB counts as huge bytes while the
  // requested bytes stay at 3 MiB.
  EXPECT_EQ(mb_hp_get_huge_bytes(), 4 * MiB);
  EXPECT_EQ(mb_hp_get_requested_bytes(), 3 * MiB);
  std::memset(p, 0xA5, 3 * MiB);

  mb_hp_free(p);
  EXPECT_EQ(shm_.attached_count(), 0);
  EXPECT_EQ(mb_hp_get_huge_bytes(), 0u);
  EXPECT_EQ(mb_hp_get_requested_bytes(), 0u);
  // The freed address serves only as a lookup key here; it is not dereferenced.
  EXPECT_FALSE(mb_hp_is_huge(p));
}

// Every System V failure falls back (or answers NULL) and says why.
TEST_F(FakeHugePageTest, SystemRefusalsFallBack) {
  // Removal is attempted wherever creation succeeded, even if attaching failed, hence 0 attempts
  // in the first row and 1 in the others. A failed removal alone does not cost the caller the
  // segment.
  struct Case {
    const char* what;
    int get_errno, attach_errno, remove_errno;
    bool huge;           // a segment results
    const char* logged;  // start of the warning written, or NULL
    int removes;         // removal attempts
  } cases[] = {
      {"create refused", ENOMEM, 0, 0, false, "Error allocating huge pages.", 0},
      {"attach refused", 0, EINVAL, 0, false, "Error attaching huge pages.", 1},
      {"attach and removal refused", 0, EINVAL, EPERM, false, "Error removing huge pages.", 1},
      {"removal refused after attach", 0, 0, EPERM, true, "Error removing huge pages.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_lines().clear();
    shm_.get_errno = c.get_errno;
    shm_.attach_errno = c.attach_errno;
    shm_.remove_errno = c.remove_errno;
    // Reset for each row, because the second allocation below also adds to the count after it has
    // been checked.
    shm_.removes = 0;

    void* p = mb_hp_allocate_or_fallback(MiB);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mb_hp_is_huge(p), c.huge);
    // Holds for both outcomes: the fake's segments start on a 2 MiB boundary and fallback blocks
    // on a 4096-byte one.
    EXPECT_EQ(reinterpret_cast<u64>(p) % 4096, 0u);
    EXPECT_EQ(mb_hp_get_size(p), MiB);
    EXPECT_EQ(mb_hp_get_requested_bytes(), MiB);
    EXPECT_EQ(shm_.removes, c.removes);
    EXPECT_EQ(count_lines_with(c.logged), 1);
    std::memset(p, 1, MiB);
    mb_hp_free(p);
    EXPECT_EQ(mb_hp_get_requested_bytes(), 0u);

    // The same refusal without a fallback: NULL is expected in exactly the rows where the call
    // above fell back.
    void* q = mb_hp_try_allocate(MiB);
    EXPECT_EQ(q != nullptr, c.huge);
    if (q != nullptr) mb_hp_free(q);
  }
  EXPECT_EQ(shm_.attached_count(), 0);
}

TEST_F(FakeHugePageTest, AllocateWithoutFallbackAssertsWhenRefused) {
  shm_.get_errno = ENOMEM;
  // The message gives the size asked for, 1 MiB, not the 2 MiB it would occupy.
  EXPECT_EQ(hx::assertion_message([] { mb_hp_allocate(MiB); }),
            "Can't allocate huge page memory of size 1048576.");
}

TEST_F(FakeHugePageTest, LimitWarnsOnceUntilSetAgain) {
  ASSERT_EQ(mb_hp_set_limit(4 * MiB), 0u);
  void* held = mb_hp_allocate(3 * MiB);  // 4 MiB of huge pages
  ASSERT_TRUE(mb_hp_is_huge(held));
  const char* warning = "Huge page memory limit reached.";

  // Each 1 MiB request needs a 2 MiB page, and 4 + 2 exceeds the limit of 4 MiB, so both fall back
  // but only the first warns.
  void* a = mb_hp_allocate_or_fallback(MiB);
  void* b = mb_hp_allocate_or_fallback(MiB);
  EXPECT_FALSE(mb_hp_is_huge(a));
  EXPECT_FALSE(mb_hp_is_huge(b));
  EXPECT_EQ(count_lines_with(warning), 1);
  EXPECT_EQ(count_lines_with("Current allocation: 4194304B, requested allocation: 2097152B."), 1);

  // Setting the limit again, even to the same value, re-arms the warning. It is accepted because
  // the 4 MiB held equals the limit.
  ASSERT_EQ(mb_hp_set_limit(4 * MiB), 0u);
  void* c = mb_hp_try_allocate(MiB);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(count_lines_with(warning), 2);
  for (void* p : {held, a, b}) mb_hp_free(p);
}

TEST_F(FakeHugePageTest, LimitBelowWhatIsHeldIsRefused) {
  ASSERT_EQ(mb_hp_set_limit(8 * MiB), 0u);
  void* held = mb_hp_allocate(5 * MiB);  // 6 MiB
  // The limit is compared with whole pages held: 5 MiB occupies 6 MiB, so 4 MiB is refused and the
  // old 8 MiB stays, while exactly 6 MiB is accepted below.
  u64 es = mb_hp_set_limit(4 * MiB);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 0xFFFFFFFFu);
  EXPECT_STREQ(es_message(es, 0), "Huge page memory limit too low.");
  // A non-zero result is an error stack that the caller has to free.
  es_free(es);
  EXPECT_EQ(mb_hp_get_limit(), 8 * MiB);
  EXPECT_EQ(mb_hp_set_limit(6 * MiB), 0u);
  mb_hp_free(held);
}

TEST_F(FakeHugePageTest, ReallocateKeepsContentsAndKind) {
  u8* p = static_cast<u8*>(mb_hp_allocate(MiB));
  // Multiplying by 7 runs through all 256 byte values before repeating, so contents copied to a
  // slightly wrong offset would show up.
  for (u64 i = 0; i < MiB; ++i) p[i] = static_cast<u8>(i * 7);
  void* moved = p;
  mb_hp_reallocate(&moved, 3 * MiB);
  ASSERT_TRUE(mb_hp_is_huge(moved));
  EXPECT_EQ(mb_hp_get_size(moved), 3 * MiB);
  const u8* q = static_cast<const u8*>(moved);
  for (u64 i = 0; i < MiB; ++i) ASSERT_EQ(q[i], static_cast<u8>(i * 7)) << i;

  // Without huge pages, a segment cannot move, while a fallback block moves
  // to another fallback block.
  shm_.get_errno = ENOMEM;
  void* kept = moved;
  // Both 3 MiB and 4 MiB round to two pages, yet the resize is expected to need a new segment,
  // which creation now refuses. The caller's pointer must survive the failure.
  EXPECT_FALSE(mb_hp_try_reallocate(&kept, 4 * MiB));
  EXPECT_EQ(kept, moved);
  EXPECT_EQ(hx::assertion_message([&] { mb_hp_reallocate(&kept, 4 * MiB); }),
            "Can't re-allocate memory.");

  void* fallback = mb_hp_allocate_or_fallback(1000);
  std::memset(fallback, 0x3C, 1000);
  ASSERT_TRUE(mb_hp_try_reallocate(&fallback, 5000));
  EXPECT_FALSE(mb_hp_is_huge(fallback));
  EXPECT_EQ(mb_hp_get_size(fallback), 5000u);
  // Index 999 is the last byte of the old 1000, so the whole old block was carried over.
  EXPECT_EQ(static_cast<u8*>(fallback)[999], 0x3C);
  // The old 1000 bytes are no longer counted: only the 3 MiB segment and the new 5000 bytes
  // remain.
  EXPECT_EQ(mb_hp_get_requested_bytes(), 3 * MiB + 5000);
  mb_hp_free(fallback);
  mb_hp_free(moved);
  EXPECT_EQ(mb_hp_get_requested_bytes(), 0u);
}

TEST_F(FakeHugePageTest, RegionNeverGrowsTheTable) {
  std::vector<void*> regions;
  void* p;
  // The bound of 10000 ends the loop even if no region is ever refused.
  while ((p = mb_hp_allocate_region(4096)) != nullptr && regions.size() < 10000)
    regions.push_back(p);
  EXPECT_EQ(regions.size(), MB_HP_TABLE_CAPACITY);
  // The refused segment was given back; an ordinary allocation still grows
  // the table.
  EXPECT_EQ(shm_.attached_count(), static_cast<int>(regions.size()));
  void* more = mb_hp_try_allocate(4096);
  EXPECT_NE(more, nullptr);
  mb_hp_free(more);
  for (void* r : regions) mb_hp_free(r);
  EXPECT_EQ(mb_hp_get_huge_bytes(), 0u);
}

TEST_F(FakeHugePageTest, LeakDumpNamesLiveSegments) {
  EXPECT_FALSE(mb_hp_leak_dump());
  void* p = mb_hp_allocate(MiB);
  // Drops earlier lines so that the one line expected below can only come from the dump.
  log_lines().clear();
  EXPECT_TRUE(mb_hp_leak_dump());
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_NE(log_lines()[0].find("A HUGE PAGE LEAK HAS OCCURRED"), std::string::npos);
  EXPECT_NE(log_lines()[0].find("length 1048576"), std::string::npos);
  mb_hp_free(p);
}

// Needs no fake: a size of 0 asserts, and rounding is arithmetic. One byte rounds up to a full 2
// MiB page, while an exact multiple stays as it is.
TEST_F(HugePageTest, MisuseAsserts) {
  EXPECT_EQ(hx::assertion_message([] { mb_hp_try_allocate(0); }), "Can't allocate 0 bytes.");
  EXPECT_EQ(mb_hp_round_size(1), 2 * MiB);
  EXPECT_EQ(mb_hp_round_size(2 * MiB), 2 * MiB);
}

// Uses no fixture, so the package is not initialised here. This relies on the fixtures finalising
// it after each of their tests.
TEST(HugePage, EntriesAssertOutsideInitialisation) {
  EXPECT_EQ(hx::assertion_message([] { mb_hp_get_huge_bytes(); }), "Not initialised.");
  EXPECT_EQ(hx::assertion_message([] { mb_hp_try_allocate(1); }), "Not initialised.");
}

// Reads word by word, so the key matches with its colon and the next word is the number. Answers 0
// when the file cannot be read or has no such entry, which makes the caller skip.
u64 free_huge_pages() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  u64 value = 0;
  while (meminfo >> key) {
    if (key == "HugePages_Free:") {
      meminfo >> value;
      return value;
    }
  }
  return 0;
}

// The real path, where the machine has huge pages to give.
TEST_F(HugePageTest, RealHugePagesWhereAvailable) {
  if (free_huge_pages() == 0)
    GTEST_SKIP() << "no free huge pages on this machine (HugePages_Free is 0); "
                    "the fallback is covered by the fake System V calls";
  void* p = mb_hp_try_allocate(2 * MiB);
  ASSERT_NE(p, nullptr) << "huge pages are configured but could not be had";
  EXPECT_TRUE(mb_hp_is_huge(p));
  EXPECT_EQ(reinterpret_cast<u64>(p) % (2 * MiB), 0u);
  std::memset(p, 0x5A, 2 * MiB);
  mb_hp_free(p);
  EXPECT_EQ(mb_hp_get_huge_bytes(), 0u);
}

// Without huge pages (or with them), the fallback always gives usable memory.
TEST_F(HugePageTest, RealFallbackAlwaysWorks) {
  // No fake is installed, so the block may be huge or not; only what holds for both is checked.
  void* p = mb_hp_allocate_or_fallback(5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<u64>(p) % 4096, 0u);
  std::memset(p, 0, 5000);
  mb_hp_free(p);
  EXPECT_EQ(mb_hp_get_requested_bytes(), 0u);
}

}  // namespace
