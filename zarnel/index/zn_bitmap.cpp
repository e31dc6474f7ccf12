/*
 * Keeps a Bloom filter over the keys of one cycle, either as a plain byte array or as compressible
 * runs. A key's seed field gives the first bit position and a step to the next ones; adding and
 * testing share that walk, so a key that was added is found again. The compression field, set at
 * initialisation, decides whether bytes or runs is in use. A rebuild empties the filter, adds the
 * cycle's keys while the runs are plain, and compresses last.
 */
#include "zarnel/index/zn_bitmap.h"

#include <cstring>

#include "halvex/datapath/hx_compressible_bitmap.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_index_mask.h"
#include "zarnel/settings/zn_settings.h"

namespace {

// The number of runs the run field can tell apart.
constexpr u32 kMaxRuns = 1u << __builtin_popcount(ZN_INDEX_MASK_RUN_BITS);

// Mixes the seed into a step, wrapping at 32 bits. The - 1 matters for seed 0: without it the step
// would be 0 and every bit of that key would fall on position 0. With it, seed 0 gives 0x55175517.
u32 step_of(u32 x) {
  u32 h = x * 32767u - 1;
  h ^= h >> 11;
  h *= 9;
  h ^= h >> 5;
  h *= 1025;
  return (h >> 16) ^ h;
}

// Calls f(position) for each of the key's bits, in order; stops when f
// returns false. Answers whether every call returned true.
template <class F>
bool each_position(const zn_bitmap* b, u64 key, F&& f) {
  u32 x = zn_index_mask_seed_field(key);
  const u32 step = step_of(x);
  bool all = true;
  for (u32 i = 0; i < b->set_bit_count; i++) {
    // Only the position is reduced; x itself runs on and wraps at 2^32. For seed 0 and 8 bits per
    // run the positions are 0, 7, 6. Positions of one key may coincide.
    if (!f(x % b->bits_per_run)) {
      all = false;
      break;
    }
    x += step;
  }
  return all;
}

// Needs a compressed bitmap, since runs is NULL otherwise. The field has 16 values, so with 3
// runs, run 0 takes six of them and the others five.
bitmap* run_for(const zn_bitmap* b, u64 key) {
  return &b->runs[zn_index_mask_run_field(key) % b->run_count];
}

void clear_bits(zn_bitmap* b) {
  if (b->compression == 0) {
    std::memset(b->bytes, 0, b->bits_per_run / 8);
    return;
  }
  for (u32 r = 0; r < b->run_count; r++) {
    // Making each run anew drops its compressed form, so the rebuild fills plain bits.
    bitmap_finalise(&b->runs[r]);
    bitmap_initialise(&b->runs[r], b->bits_per_run);
  }
}

}  // namespace

void zn_bitmap_initialise(zn_bitmap* b, const zn_settings* settings, u64 split_threshold) {
  const double configured =
      static_cast<double>(zn_settings_get_integer(settings, ZN_SETTING_BitmapSize_));
  const i64 min = zn_settings_get_integer(settings, ZN_SETTING_IndexCycleMinSplitThreshold_);
  const i64 max = zn_settings_get_integer(settings, ZN_SETTING_IndexCycleMaxSplitThreshold_);
  double size = configured;
  // With equal thresholds the line would divide by zero, so the configured size is kept.
  if (static_cast<double>(max - min) >= 1.0) {
    const u64 percent = zn_cycle_capacity(settings) / 100;
    HX_ASSERT(percent != 0, "Cycle too small for a run bitmap.");
    const double r = static_cast<double>(max) / static_cast<double>(min);
    const double base = 2.0 / (1.0 + r) * configured;
    // Whole percent of the cycle's capacity, rounded down. For capacity 630, thresholds 45 and 90
    // and size 1024, base is 682.67; a split threshold of 283 gives p = 283 / 6 = 47 and a size of
    // 682.67 * 2 / 45 + 682.67, so 713 bytes.
    const i64 p = static_cast<i64>(split_threshold / percent);
    size = (r * base - base) * static_cast<double>(p - min) / static_cast<double>(max - min) + base;
  }
  const i64 runs = zn_settings_get_integer(settings, ZN_SETTING_BitmapRunsPerCycle_);
  const u64 compression =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_BitmapCompressionFunction_));
  HX_ASSERT(runs >= 1, "Bad run count.");
  HX_ASSERT(compression != 0 || runs == 1, "Bad run count.");
  HX_ASSERT(static_cast<u64>(runs) <= kMaxRuns, "ZN_INDEX_MASK_RUN_BITS too small for run count.");
  const u64 bytes_per_run = static_cast<u64>(size) / static_cast<u64>(runs);
  HX_ASSERT(bytes_per_run != 0, "Bits per run is zero.");
  // The largest byte count whose bits still fit in u32: 8 * 0x1FFFFFFF is 0xFFFFFFF8, and one byte
  // more would wrap to 0.
  HX_ASSERT(bytes_per_run <= 0x1FFFFFFF, "Bits per run too high.");

  b->bits_per_run = static_cast<u32>(8 * bytes_per_run);
  b->compression = compression;
  b->run_count = static_cast<u16>(runs);
  b->set_bit_count =
      static_cast<u16>(zn_settings_get_integer(settings, ZN_SETTING_BitmapSetBitCount_));
  b->bytes = nullptr;
  b->runs = nullptr;
  if (compression == 0) {
    b->bytes = static_cast<u8*>(mb_aligned_allocate(bytes_per_run, 8));
    std::memset(b->bytes, 0, bytes_per_run);
  } else {
    b->runs = static_cast<bitmap*>(mb_aligned_allocate(sizeof(bitmap) * b->run_count, 8));
    for (u32 r = 0; r < b->run_count; r++) bitmap_initialise(&b->runs[r], b->bits_per_run);
  }
  // Set last, so the guard words vouch only for a record whose storage exists.
  hx_guard_set(b, ZN_KIND_BITMAP, ZN_BITMAP_MAG2);
}

void zn_bitmap_finalise(zn_bitmap* b) {
  zn_bitmap_check(b);
  if (b->runs != nullptr) {
    for (u32 r = 0; r < b->run_count; r++) bitmap_finalise(&b->runs[r]);
    mb_aligned_free(b->runs);
    b->runs = nullptr;
  }
  if (b->bytes != nullptr) {
    mb_aligned_free(b->bytes);
    b->bytes = nullptr;
  }
  hx_guard_clear(b, ZN_KIND_BITMAP, ZN_BITMAP_MAG2);
}

void zn_bitmap_check(const zn_bitmap* b) {
  HX_GUARD_CHECK(b, ZN_KIND_BITMAP, ZN_BITMAP_MAG2, "Bitmap is NULL.", "Bitmap magic 1.",
                 "Bitmap magic 2.");
}

void zn_bitmap_add_key(zn_bitmap* b, u64 key) { zn_bitmap_test_and_add_key(b, key); }

// Stops at the first clear bit, which already proves the key absent. Position 10 is byte 1,
// shifted right by 5.
bool zn_bitmap_test_key(const zn_bitmap* b, u64 key) {
  if (b->compression == 0) {
    return each_position(b, key, [b](u32 p) { return (b->bytes[p / 8] >> (7 - p % 8)) & 1; });
  }
  const bitmap* run = run_for(b, key);
  return each_position(b, key, [run](u32 p) { return bitmap_test_bit(run, p); });
}

bool zn_bitmap_test_and_add_key(zn_bitmap* b, u64 key) {
  bool all_set = true;
  if (b->compression == 0) {
    each_position(b, key, [b, &all_set](u32 p) {
      const u8 bit = static_cast<u8>(1u << (7 - p % 8));
      if ((b->bytes[p / 8] & bit) == 0) all_set = false;
      b->bytes[p / 8] |= bit;
      // Goes on after a clear bit too: stopping early would leave later bits unset, and the key
      // would then test absent. A true answer may also come from bits that other keys set.
      return true;
    });
    return all_set;
  }
  bitmap* run = run_for(b, key);
  each_position(b, key, [run, &all_set](u32 p) {
    if (!bitmap_test_and_set_bit(run, p)) all_set = false;
    return true;
  });
  return all_set;
}

void zn_bitmap_rebuild(zn_bitmap* b, log_object* log, u8* cycle) {
  zn_bitmap_check(b);
  clear_bits(b);
  const u32 buckets = zn_cycle_get_bucket_count(cycle);
  for (u32 i = 0; i < buckets; i++) {
    u8* bucket = zn_cycle_get_bucket(cycle, i);
    const u32 count = zn_bucket_get_count(bucket);
    for (u32 s = 0; s < count; s++) {
      // Cluster 0 marks an unused entry, whose key must not be added.
      if (zn_bucket_get_cluster(bucket, s) != 0) zn_bitmap_add_key(b, zn_bucket_get_key(bucket, s));
    }
  }
  if (b->compression == 0) return;
  for (u32 r = 0; r < b->run_count; r++) {
    // A run that does not compress still answers correctly; without a log the failure passes
    // silently.
    if (!bitmap_compress(&b->runs[r], static_cast<u32>(b->compression)) && log != nullptr) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Couldn't compress bitmap run. Perhaps the index is too dense?");
    }
  }
}

u64 zn_bitmap_get_memory_size(const zn_bitmap* b) {
  zn_bitmap_check(b);
  if (b->compression == 0) return b->bits_per_run / 8 + sizeof(zn_bitmap);
  u64 total = sizeof(zn_bitmap);
  for (u32 r = 0; r < b->run_count; r++) total += bitmap_get_memory_size(&b->runs[r]);
  return total;
}

bitmap* zn_bitmap_get_run(zn_bitmap* b, u32 run) {
  zn_bitmap_check(b);
  // Checked before the compression, so on an uncompressed bitmap only run 0 reaches the second
  // assertion.
  HX_ASSERT(run < b->run_count, "Run number too high.");
  HX_ASSERT(b->compression != 0, "Bitmap is not compressed.");
  return &b->runs[run];
}

u32 zn_bitmap_run_of_key(const zn_bitmap* b, u64 key) {
  zn_bitmap_check(b);
  HX_ASSERT(b->compression != 0, "Only compressed bitmaps have runs.");
  // Must stay the same formula as run_for, or callers would be sent to a run without the key's
  // bits.
  return zn_index_mask_run_field(key) % b->run_count;
}
