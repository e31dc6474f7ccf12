/*
 * Checks the run bitmap from its size formula up to a rebuild from a real cycle. Bit positions are
 * compared with a second, independent calculation, and the other tests look at what callers rely
 * on: added keys are found, removed ones vanish at a rebuild, and dense runs stay plain with a
 * warning. Most cases use a small settings profile and change single settings before the bitmap is
 * made, because later changes do not reach an initialised bitmap.
 */
#include "zarnel/index/zn_bitmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/datapath/hx_bitmap_compress.h"
#include "halvex/datapath/hx_compressible_bitmap.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_random.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_bitmap_test {

using hx_disk_test::CapturedLog;
using zn_settings_small_testing::SmallSettings;

// An initialised bitmap, finalised at the end of its scope.
struct Bitmap {
  zn_bitmap b{};
  Bitmap(const zn_settings* s, u64 threshold) { zn_bitmap_initialise(&b, s, threshold); }
  // A copy would share the storage and finalise it a second time.
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  ~Bitmap() { zn_bitmap_finalise(&b); }
  zn_bitmap* operator->() { return &b; }
  operator zn_bitmap*() { return &b; }
};

// Ties a cycle to its scope; not copyable, since two owners would destroy the same cycle twice.
struct OwnedCycle {
  u8* c;
  explicit OwnedCycle(const zn_settings* s) : c(zn_cycle_create(s, 0, 0, 0)) {}
  OwnedCycle(const OwnedCycle&) = delete;
  OwnedCycle& operator=(const OwnedCycle&) = delete;
  ~OwnedCycle() { zn_cycle_destroy(c); }
};

// The bit positions written out once more from their definition: seed
// x = the key's low 28 bits; step from x by shifts and multiplications in
// 32 bits; positions x, x + step, x + 2 step, ... mod the bits per run.
std::vector<u32> naive_positions(u64 key, u32 bits, u32 count) {
  // The mask keeps bits 0..27, so the run field in bits 28..31 has no influence on positions
  // within a run.
  uint32_t x = static_cast<uint32_t>(key) & 0x0FFFFFFFu;
  uint32_t h = x * 32767u;
  h = h - 1u;
  h = h ^ (h >> 11);
  h = h * 9u;
  h = h ^ (h >> 5);
  h = h * 1025u;
  const uint32_t step = (h >> 16) ^ h;
  std::vector<u32> out;
  for (u32 i = 0; i < count; i++) {
    // The seed itself is the first position; the step applies only from the second on.
    out.push_back(x % bits);
    x = x + step;
  }
  return out;
}

TEST(RunBitmap, SizeFollowsTheSplitThreshold) {
  // The small profile: K = 630, K / 100 = 6, thresholds 45 and 90 percent,
  // r = 2: from two thirds to four thirds of BitmapSize_.
  struct Case {
    i64 min, max, size;
    u64 threshold;
    u32 bytes;
  };
  // Byte counts are the formula's result rounded down. Threshold 567 gives p = 94 and 682.67 * 49
  // / 45 + 682.67 = 1426.01; size 55296 has base 36864, and p = 47 adds 1638.4, which makes 38502.
  const Case cases[] = {
      {45, 90, 1024, 270, 682},                              // p = 45: the base, 2 / (1 + r) x size
      {45, 90, 1024, 283, 713},                              // p = 47
      {45, 90, 1024, 540, 1365},                             // p = 90: 2r / (1 + r) x size
      {45, 90, 1024, 567, 1426},                             // above max: the line goes on
      {45, 90, 55296, 283, 38502}, {60, 60, 1024, 1, 1024},  // equal thresholds: BitmapSize_ itself
      {60, 60, 1024, 600, 1024},
  };
  for (const Case& c : cases) {
    SmallSettings s;
    zn_settings_set_integer(s, ZN_SETTING_IndexCycleMinSplitThreshold_, c.min);
    zn_settings_set_integer(s, ZN_SETTING_IndexCycleMaxSplitThreshold_, c.max);
    zn_settings_set_integer(s, ZN_SETTING_BitmapSize_, c.size);
    Bitmap b(s, c.threshold);
    // These settings give a single uncompressed run, so bits per run is eight times the whole byte
    // count.
    EXPECT_EQ(b->bits_per_run, 8 * c.bytes) << c.threshold;
    EXPECT_EQ(zn_bitmap_get_memory_size(b), c.bytes + sizeof(zn_bitmap)) << c.threshold;
  }
}

TEST(RunBitmap, MisconfigurationAsserts) {
  struct Case {
    i64 compression, runs, size;
    u64 threshold;
    const char* message;
  };
  // The run count is checked before the size, so the first two rows fail whatever the size is. In
  // the third, p = 0 lies 45 below the minimum, which takes the base down to 0. In the last, size
  // 15 comes to about 10.4 bytes, and 10 / 16 is 0.
  const Case cases[] = {
      {0, 2, 1024, 283, "Bad run count."},
      {BITMAP_COMPRESS_RLC, 17, 1024, 283, "ZN_INDEX_MASK_RUN_BITS too small for run count."},
      {0, 1, 1024, 0, "Bits per run is zero."},  // a threshold of 0: the line's foot
      {BITMAP_COMPRESS_RLC, 16, 15, 283, "Bits per run is zero."},
  };
  for (const Case& c : cases) {
    SmallSettings s;
    zn_settings_set_integer(s, ZN_SETTING_BitmapCompressionFunction_, c.compression);
    zn_settings_set_integer(s, ZN_SETTING_BitmapRunsPerCycle_, c.runs);
    zn_settings_set_integer(s, ZN_SETTING_BitmapSize_, c.size);
    // A bare record, not a Bitmap: these assertions fire before storage is allocated and before
    // the guard words are set, so there is nothing to finalise.
    zn_bitmap b{};
    EXPECT_EQ(hx::assertion_message([&] { zn_bitmap_initialise(&b, s, c.threshold); }), c.message);
  }

  SmallSettings s;
  Bitmap plain(s, 283);
  // Run 0 passes the range check, which comes first, and so reaches the compression assertion.
  EXPECT_EQ(hx::assertion_message([&] { zn_bitmap_get_run(plain, 0); }),
            "Bitmap is not compressed.");
  EXPECT_EQ(hx::assertion_message([&] { zn_bitmap_run_of_key(plain, 1); }),
            "Only compressed bitmaps have runs.");
  zn_settings_set_integer(s, ZN_SETTING_BitmapCompressionFunction_, BITMAP_COMPRESS_RLC);
  zn_settings_set_integer(s, ZN_SETTING_BitmapRunsPerCycle_, 4);
  Bitmap runs(s, 283);
  EXPECT_EQ(hx::assertion_message([&] { zn_bitmap_get_run(runs, 4); }), "Run number too high.");
  // The top four bits of the low 32 are 0xD, so the run field is 13 and the run is 1.
  EXPECT_EQ(zn_bitmap_run_of_key(runs, 0xD0000000ull), 13u % 4);
}

TEST(RunBitmap, PositionsMatchTheirDefinition) {
  SmallSettings s;
  zn_settings_set_integer(s, ZN_SETTING_BitmapSetBitCount_, 9);
  hx_random random;
  hx_random_init(&random, 3);
  for (int round = 0; round < 300; round++) {
    // A new bitmap each round, so bits of earlier keys cannot hide a wrong position.
    Bitmap b(s, 283);
    const u64 key = hx_random_u64(&random);
    zn_bitmap_add_key(b, key);
    std::vector<bool> expected(b->bits_per_run);
    for (u32 p : naive_positions(key, b->bits_per_run, 9)) expected[p] = true;
    // Compares every bit, not only the expected ones, so an extra bit fails the test as well as a
    // missing one.
    for (u32 p = 0; p < b->bits_per_run; p++) {
      // Most significant bit first within each byte.
      const bool set = (b->bytes[p / 8] >> (7 - p % 8)) & 1;
      ASSERT_EQ(set, expected[p]) << "key " << key << " bit " << p;
    }
  }
  hx_random_finalise(&random);
}

// A million keys into a default-sized bitmap: every one tests present, in
// the plain form and in four compressed runs (bits added after the runs
// were compressed included).
TEST(RunBitmap, NoFalseNegatives) {
  for (i64 compression : {i64{0}, i64{BITMAP_COMPRESS_RLC}}) {
    zn_settings* s = zn_settings_create();
    zn_settings_set_integer(s, ZN_SETTING_BitmapCompressionFunction_, compression);
    // An uncompressed bitmap accepts only one run.
    zn_settings_set_integer(s, ZN_SETTING_BitmapRunsPerCycle_, compression == 0 ? 1 : 4);
    OwnedCycle empty(s);
    zn_bitmap b{};
    zn_bitmap_initialise(&b, s, 30000);
    // Compressing while still empty sends the later keys through the path that sets bits in a
    // compressed run. In the plain form this only clears the bytes again.
    zn_bitmap_rebuild(&b, nullptr, empty.c);  // compresses the empty runs
    hx_random random;
    hx_random_init(&random, 17);
    std::vector<u64> keys(1000000);
    for (u64& key : keys) {
      key = hx_random_u64(&random);
      zn_bitmap_add_key(&b, key);
    }
    u64 missing = 0;
    // Tested after all keys are in, so that a later key damaging an earlier one's bits would show
    // up.
    for (u64 key : keys) missing += zn_bitmap_test_key(&b, key) ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "compression " << compression;
    hx_random_finalise(&random);
    zn_bitmap_finalise(&b);
    zn_settings_destroy(s);
  }
}

TEST(RunBitmap, RemovedKeysStayUntilARebuild) {
  SmallSettings s;
  OwnedCycle cycle(s);
  Bitmap b(s, 283);
  const u64 kept = 0x1111111111111111ull;
  const u64 removed = 0x2222222222222222ull;
  zn_cycle_insert(cycle.c, nullptr, 1, kept);
  zn_cycle_insert(cycle.c, nullptr, 2, removed);
  zn_bitmap_rebuild(b, nullptr, cycle.c);
  EXPECT_TRUE(zn_bitmap_test_key(b, kept));
  EXPECT_TRUE(zn_bitmap_test_key(b, removed));
  // A Bloom filter may answer true for an absent key; with fixed keys and only two of them added,
  // the answer here is repeatable.
  EXPECT_FALSE(zn_bitmap_test_key(b, 0x3333333333333333ull));

  zn_cycle_remove(cycle.c, nullptr, 2, removed, true);
  EXPECT_TRUE(zn_bitmap_test_key(b, removed));  // errs towards "maybe"
  zn_bitmap_rebuild(b, nullptr, cycle.c);
  EXPECT_TRUE(zn_bitmap_test_key(b, kept));
  EXPECT_FALSE(zn_bitmap_test_key(b, removed));

  // The rebuild cleared at least one bit of this key, so the first call reports it as new. That
  // call sets all its bits, hence true the second time.
  EXPECT_FALSE(zn_bitmap_test_and_add_key(b, removed));
  EXPECT_TRUE(zn_bitmap_test_and_add_key(b, removed));
}

TEST(RunBitmap, RebuildCompressesSparseRunsAndWarnsOnDenseOnes) {
  SmallSettings s;
  zn_settings_set_integer(s, ZN_SETTING_BitmapCompressionFunction_, BITMAP_COMPRESS_RLC);
  zn_settings_set_integer(s, ZN_SETTING_BitmapRunsPerCycle_, 2);
  OwnedCycle cycle(s);
  Bitmap b(s, 283);
  CapturedLog log;
  // The run field is 1 and the seed 5, so the key's bits go to run 1 of 2, while run 0 is
  // compressed empty.
  zn_cycle_insert(cycle.c, nullptr, 1, 0x10000005ull);
  zn_bitmap_rebuild(b, log.get(), cycle.c);
  EXPECT_TRUE(bitmap_is_compressed(zn_bitmap_get_run(b, 0)));
  EXPECT_TRUE(bitmap_is_compressed(zn_bitmap_get_run(b, 1)));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(zn_bitmap_test_key(b, 0x10000005ull));
  // 713 bytes is the plain size for threshold 283, so the compressed bitmap is smaller even with
  // its record counted.
  EXPECT_LT(zn_bitmap_get_memory_size(b), 713u);

  // A full cycle sets about half of every run's bits: RLC cannot win.
  hx_random random;
  hx_random_init(&random, 8);
  for (u32 n = 0; n < 600; n++) zn_cycle_insert(cycle.c, nullptr, n + 1, hx_random_u64(&random));
  hx_random_finalise(&random);
  zn_bitmap_rebuild(b, log.get(), cycle.c);
  // One warning for each of the two runs; the first rebuild added none.
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(
      log.has(LOG_WARNING, "Couldn't compress bitmap run. Perhaps the index is too dense?"));
  EXPECT_FALSE(bitmap_is_compressed(zn_bitmap_get_run(b, 0)));
  // The rebuild wiped this key's bits and took them again from the cycle; a run left plain answers
  // as before.
  EXPECT_TRUE(zn_bitmap_test_key(b, 0x10000005ull));
}

}  // namespace zn_bitmap_test
