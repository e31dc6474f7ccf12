// The index cache: the register of cycles with its mode counts and misuse;
// pooled cycle mutexes; roll-over through its stages over mixed modes with
// busy cycles (the cursor, the pause between sweeps with a lock completing
// during it, a failing write that keeps the cycle's mode and its entries);
// the low-memory notice of each reason, logged once; roll-over refused on a
// thread that holds the cache mutex (a shortage inside the cache's own
// allocation); the memory figures.
#include "zarnel/index/zn_index_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/runtime/hx_usebanks.h"
#include "zarnel/index/zn_cycle_cache_testing.h"

namespace zn_index_cache_test {

using zn_cycle_cache_testing::accept_cluster;
using zn_settings_small_testing::SmallSettings;

constexpr u64 kSplitThreshold = 400;

// The roll-over's pause, counted and driven by the test: `during` runs on
// the rolling thread while the cache mutex is released.
struct PauseProbe {
  u32 pauses = 0;
  u64 last_ms = 0;
  std::function<void(u32)> during;  // argument: the pause's number, from 1

  static u64 now(void*) { return 0; }
  static void pause(void* arg, u64 ms) {
    auto* probe = static_cast<PauseProbe*>(arg);
    probe->pauses += 1;
    probe->last_ms = ms;
    if (probe->during) probe->during(probe->pauses);
  }
  zn_index_cache_clock clock() { return zn_index_cache_clock{now, pause, this}; }
};

// The key of entry `i` of cycle `n`: distinct and spread over the buckets.
u64 entry_key(u32 n, u32 i) { return (u64{n + 1} << 40) | (u64{i} * 15 + n); }

class IndexCache : public zn_cycle_cache_testing::CycleCacheFixture {
 protected:
  void TearDown() override {
    hx_crash_seam_disarm();
    zn_index_cache_destroy(cache_);
    cache_ = nullptr;
    zn_cycle_cache_testing::CycleCacheFixture::TearDown();
  }

  // A cache in `mode` with `cycles` cycles, cycle n holding entry
  // (cluster n + 1, entry_key(n, 0)) on disk, loaded when `load`.
  void make(u32 mode, u32 cycles, bool load = true) {
    ASSERT_EQ(zn_index_cache_create(log_.get(), settings_, disk_, array_, stats_, mode, &cache_),
              0u);
    zn_index_cache_set_clock(cache_, &clock_);
    for (u32 n = 0; n < cycles; ++n) {
      store(n, {{entry_key(n, 0), n + 1}});
      ASSERT_EQ(zn_index_cache_add_cycle(cache_, 1, kSplitThreshold, load, nullptr), 0u);
    }
  }
  u32 count(u32 mode) const { return zn_index_cache_get_mode_cycle_count(cache_, mode); }
  u32 mode_of(u32 n) {
    zn_cycle_cache* cycle = zn_index_cache_lock_cycle(cache_, n);
    const u32 mode = zn_cycle_cache_get_mode(cycle);
    zn_index_cache_unlock_cycle(cache_, cycle);
    return mode;
  }
  // Adds (cluster, key) to cycle n through its cycle cache.
  void add(u32 n, u32 cluster, u64 key) {
    zn_cycle_cache* cycle = zn_index_cache_lock_cycle(cache_, n);
    ASSERT_EQ(
        zn_cycle_cache_add_entry(cycle, zn_index_cache_get_env(cache_), cluster, key, bucket_), 0u);
    zn_index_cache_unlock_cycle(cache_, cycle);
  }
  bool holds(u32 n, u32 cluster, u64 key) {
    zn_cycle_cache* cycle = zn_index_cache_lock_cycle(cache_, n);
    bool found = false;
    u32 at = 0;
    u64 state[2] = {};
    u64 es = zn_cycle_cache_find(cycle, zn_index_cache_get_env(cache_), nullptr,
                                 reinterpret_cast<const u8*>(&key), key, accept_cluster, &cluster,
                                 &found, &at, state, bucket_);
    zn_index_cache_unlock_cycle(cache_, cycle);
    EXPECT_EQ(es, 0u);
    if (es != 0) es_free(es);
    return found && at == cluster;
  }
  size_t notices() const {
    size_t n = 0;
    for (const auto& line : log_.lines())
      if (line.first == LOG_NOTICE && line.second.find("Running low on memory.") == 0) n++;
    return n;
  }

  hx_disk_test::CapturedLog log_;
  PauseProbe probe_;
  zn_index_cache_clock clock_ = probe_.clock();
  zn_index_cache* cache_ = nullptr;
};

TEST_F(IndexCache, RegistersCyclesAndCountsThemByMode) {
  make(ZN_CACHE_MODE_MEMORY, 3);
  EXPECT_EQ(zn_index_cache_get_cycle_count(cache_), 3u);
  EXPECT_EQ(zn_index_cache_get_mode(cache_), ZN_CACHE_MODE_MEMORY);
  EXPECT_EQ(count(ZN_CACHE_MODE_MEMORY), 3u);
  for (u32 n = 0; n < 3; ++n) {
    zn_cycle_cache* cycle = zn_index_cache_lock_cycle(cache_, n);
    EXPECT_EQ(zn_cycle_cache_get_number(cycle), n);
    EXPECT_EQ(zn_cycle_cache_get_split_threshold(cycle), kSplitThreshold);
    EXPECT_TRUE(zn_cycle_cache_is_loaded(cycle));
    zn_index_cache_unlock_cycle(cache_, cycle);
    EXPECT_TRUE(holds(n, n + 1, entry_key(n, 0)));
  }
  const zn_cycle_env* env = zn_index_cache_get_env(cache_);
  EXPECT_EQ(env->array, array_);
  EXPECT_EQ(env->settings, static_cast<const zn_settings*>(settings_));

  zn_index_cache_remove_last_cycle(cache_);
  zn_index_cache_remove_last_cycle(cache_);
  zn_index_cache_remove_last_cycle(cache_);
  EXPECT_EQ(zn_index_cache_get_cycle_count(cache_), 0u);
  EXPECT_EQ(count(ZN_CACHE_MODE_MEMORY), 0u);
}

TEST_F(IndexCache, MisuseAsserts) {
  make(ZN_CACHE_MODE_MEMORY, 1);
  EXPECT_EQ(hx::assertion_message([&] { (void)zn_index_cache_lock_cycle(cache_, 1); }),
            "Cycle number too high.");
  EXPECT_EQ(hx::assertion_message([&] { (void)zn_index_cache_try_lock_cycle(cache_, 7); }),
            "Cycle number too high.");
  EXPECT_EQ(hx::assertion_message([&] { (void)zn_index_cache_get_mode_cycle_count(cache_, 5); }),
            "zn_index_cache_get_mode_cycle_count: Unknown index cache mode.");
  zn_index_cache_remove_last_cycle(cache_);
  EXPECT_EQ(hx::assertion_message([&] { zn_index_cache_remove_last_cycle(cache_); }),
            "There are no cycles in the index cache.");
  EXPECT_EQ(hx::assertion_message([] { zn_index_cache_check(nullptr); }),
            "zn_index_cache_check: NULL.");
}

// Cycles equal modulo IndexMutexCount_ share a mutex.
TEST_F(IndexCache, CyclesSharingAMutexExcludeEachOther) {
  zn_settings_set_integer(settings_, ZN_SETTING_IndexMutexCount_, 1);
  make(ZN_CACHE_MODE_DISK, 2, false);
  zn_cycle_cache* first = zn_index_cache_lock_cycle(cache_, 0);
  EXPECT_EQ(zn_index_cache_try_lock_cycle(cache_, 1), nullptr);
  std::thread other([&] { EXPECT_EQ(zn_index_cache_try_lock_cycle(cache_, 1), nullptr); });
  other.join();
  zn_index_cache_unlock_cycle(cache_, first);
  zn_cycle_cache* second = zn_index_cache_try_lock_cycle(cache_, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(zn_cycle_cache_get_number(second), 1u);
  zn_index_cache_unlock_cycle(cache_, second);
}

TEST_F(IndexCache, ADiskCacheHasNothingToRoll) {
  for (u32 mode : {ZN_CACHE_MODE_DISK, ZN_CACHE_MODE_EXTENDED}) {
    SCOPED_TRACE(mode);
    make(mode, 2, false);
    EXPECT_FALSE(zn_index_cache_roll_over(cache_));
    EXPECT_EQ(probe_.pauses, 0u);
    EXPECT_EQ(zn_index_cache_get_mode(cache_), mode);
    EXPECT_EQ(count(mode), 2u);
    zn_index_cache_destroy(cache_);
    cache_ = nullptr;
  }
  EXPECT_EQ(notices(), 0u);
}

// A cache rolled until nothing is left, from each mode that rolls: every
// cycle goes to Hybrid, then to Disk, one per request, and keeps its
// entries (also those never written before) on the way.
TEST_F(IndexCache, RollsEachCycleDownToDiskOnePerRequest) {
  struct Step {
    bool rolled;
    u32 current;
    u32 disk, hybrid, start;  // cycles in Disk, Hybrid and the starting mode
  };
  const std::vector<Step> from_memory = {
      {true, ZN_CACHE_MODE_HYBRID, 0, 1, 2}, {true, ZN_CACHE_MODE_HYBRID, 0, 2, 1},
      {true, ZN_CACHE_MODE_HYBRID, 0, 3, 0}, {true, ZN_CACHE_MODE_DISK, 1, 2, 0},
      {true, ZN_CACHE_MODE_DISK, 2, 1, 0},   {true, ZN_CACHE_MODE_DISK, 3, 0, 0},
      {false, ZN_CACHE_MODE_DISK, 3, 0, 0},
  };
  const struct {
    u32 mode;
    std::vector<Step> steps;
    size_t notices;
  } cases[] = {
      {ZN_CACHE_MODE_MEMORY, from_memory, 2},
      {ZN_CACHE_MODE_COMPACT, from_memory, 2},
      {ZN_CACHE_MODE_HYBRID,
       {{true, ZN_CACHE_MODE_DISK, 1, 2, 2},
        {true, ZN_CACHE_MODE_DISK, 2, 1, 1},
        {true, ZN_CACHE_MODE_DISK, 3, 0, 0},
        {false, ZN_CACHE_MODE_DISK, 3, 0, 0}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const size_t notices_before = notices();
    make(c.mode, 3);
    for (u32 n = 0; n < 3; ++n) add(n, 100 + n, entry_key(n, 1));  // unwritten so far
    u32 step = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(step++);
      EXPECT_EQ(zn_index_cache_roll_over(cache_), s.rolled);
      EXPECT_EQ(zn_index_cache_get_mode(cache_), s.current);
      EXPECT_EQ(count(ZN_CACHE_MODE_DISK), s.disk);
      EXPECT_EQ(count(ZN_CACHE_MODE_HYBRID), s.hybrid);
      EXPECT_EQ(count(c.mode), c.mode == ZN_CACHE_MODE_HYBRID ? s.hybrid : s.start);
    }
    EXPECT_EQ(probe_.pauses, 0u);  // nothing was ever busy: no sweep came back empty
    for (u32 n = 0; n < 3; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(mode_of(n), ZN_CACHE_MODE_DISK);
      EXPECT_TRUE(holds(n, n + 1, entry_key(n, 0)));
      EXPECT_TRUE(holds(n, 100 + n, entry_key(n, 1)));
    }
    EXPECT_EQ(notices() - notices_before, c.notices);
    // A cycle added now gets the current mode.
    store(3, {});
    ASSERT_EQ(zn_index_cache_add_cycle(cache_, 0, kSplitThreshold, false, nullptr), 0u);
    EXPECT_EQ(count(ZN_CACHE_MODE_DISK), 4u);
    zn_index_cache_destroy(cache_);
    cache_ = nullptr;
  }
}

// Each stage's notice is logged once, by the next lock or add after the
// stage began, never by the roll-over itself.
TEST_F(IndexCache, EachStageNoticeIsLoggedOnceByTheNextLock) {
  make(ZN_CACHE_MODE_MEMORY, 2);
  ASSERT_TRUE(zn_index_cache_roll_over(cache_));
  EXPECT_EQ(notices(), 0u);
  (void)mode_of(0);
  EXPECT_EQ(notices(), 1u);
  EXPECT_TRUE(log_.has(LOG_NOTICE, "Rolling index cache mode from memory to hybrid mode."));
  ASSERT_TRUE(zn_index_cache_roll_over(cache_));  // the second Memory cycle: same stage
  (void)mode_of(0);
  EXPECT_EQ(notices(), 1u);
  ASSERT_TRUE(zn_index_cache_roll_over(cache_));  // the Hybrid stage begins
  store(2, {});
  ASSERT_EQ(zn_index_cache_add_cycle(cache_, 0, kSplitThreshold, false, nullptr), 0u);
  EXPECT_EQ(notices(), 2u);
  EXPECT_TRUE(log_.has(LOG_NOTICE, "Rolling index cache mode from hybrid to disk mode."));
  (void)mode_of(0);
  EXPECT_EQ(notices(), 2u);
}

// Both notices pending at once (a cache rolled through both stages before
// anything locked a cycle) are logged together, memory first.
TEST_F(IndexCache, BothPendingNoticesAreLoggedInStageOrder) {
  make(ZN_CACHE_MODE_MEMORY, 0);
  EXPECT_FALSE(zn_index_cache_roll_over(cache_));  // nothing to roll: both stages pass
  EXPECT_EQ(zn_index_cache_get_mode(cache_), ZN_CACHE_MODE_DISK);
  store(0, {});
  ASSERT_EQ(zn_index_cache_add_cycle(cache_, 0, kSplitThreshold, false, nullptr), 0u);
  ASSERT_EQ(notices(), 2u);
  std::vector<std::string> texts;
  for (const auto& line : log_.lines())
    if (line.first == LOG_NOTICE) texts.push_back(line.second);
  EXPECT_NE(texts[0].find("from memory to hybrid"), std::string::npos);
  EXPECT_NE(texts[1].find("from hybrid to disk"), std::string::npos);
}

// A busy cycle is skipped and retried later: the cursor stays before it,
// the pause comes between sweeps, and the stage moves on only when a whole
// request found nothing it could roll.
TEST_F(IndexCache, ABusyCycleIsSkippedAndRetried) {
  zn_settings_set_integer(settings_, ZN_SETTING_IndexSweepCount_, 3);
  zn_settings_set_integer(settings_, ZN_SETTING_IndexSweepDelay_, 250);
  make(ZN_CACHE_MODE_MEMORY, 3);
  zn_cycle_cache* busy = zn_index_cache_lock_cycle(cache_, 0);  // a try-lock by its holder fails

  EXPECT_TRUE(zn_index_cache_roll_over(cache_));  // cycle 1
  EXPECT_TRUE(zn_index_cache_roll_over(cache_));  // cycle 2: the cursor did not pass 0
  EXPECT_EQ(probe_.pauses, 0u);
  EXPECT_EQ(count(ZN_CACHE_MODE_MEMORY), 1u);

  // Only the busy cycle is left in the Memory stage: three sweeps with two
  // pauses find nothing, and the Hybrid stage rolls cycle 1 to Disk.
  EXPECT_TRUE(zn_index_cache_roll_over(cache_));
  EXPECT_EQ(probe_.pauses, 2u);
  EXPECT_EQ(probe_.last_ms, 250u);
  EXPECT_EQ(zn_index_cache_get_mode(cache_), ZN_CACHE_MODE_DISK);
  EXPECT_EQ(zn_cycle_cache_get_mode(busy), ZN_CACHE_MODE_MEMORY);
  zn_index_cache_unlock_cycle(cache_, busy);

  // Free again, the Memory cycle is a candidate of the Hybrid stage and
  // comes first: the cursor stayed at it.
  EXPECT_TRUE(zn_index_cache_roll_over(cache_));
  EXPECT_EQ(mode_of(0), ZN_CACHE_MODE_DISK);
  EXPECT_EQ(mode_of(2), ZN_CACHE_MODE_HYBRID);
  EXPECT_EQ(count(ZN_CACHE_MODE_MEMORY), 0u);
  EXPECT_EQ(count(ZN_CACHE_MODE_HYBRID), 1u);
  EXPECT_EQ(count(ZN_CACHE_MODE_DISK), 2u);
}

// The pause releases the cache mutex: another thread locks a cycle during
// it, and the cycles removed meanwhile are not visited afterwards.
TEST_F(IndexCache, ALockCompletesDuringThePauseBetweenSweeps) {
  make(ZN_CACHE_MODE_MEMORY, 3);
  zn_cycle_cache* held[3];
  for (u32 n = 0; n < 3; ++n) held[n] = zn_index_cache_lock_cycle(cache_, n);
  bool locked_meanwhile = false;
  probe_.during = [&](u32 pause) {
    if (pause != 1) return;
    zn_index_cache_unlock_cycle(cache_, held[2]);
    zn_index_cache_remove_last_cycle(cache_);
    zn_index_cache_unlock_cycle(cache_, held[0]);
    std::thread other([&] {
      zn_cycle_cache* cycle = zn_index_cache_lock_cycle(cache_, 0);
      locked_meanwhile = cycle != nullptr;
      zn_index_cache_unlock_cycle(cache_, cycle);
    });
    other.join();
  };
  EXPECT_TRUE(zn_index_cache_roll_over(cache_));
  EXPECT_EQ(probe_.pauses, 1u);
  EXPECT_TRUE(locked_meanwhile);
  EXPECT_EQ(zn_index_cache_get_cycle_count(cache_), 2u);
  EXPECT_EQ(zn_cycle_cache_get_mode(held[1]), ZN_CACHE_MODE_MEMORY);
  zn_index_cache_unlock_cycle(cache_, held[1]);
  EXPECT_EQ(mode_of(0), ZN_CACHE_MODE_HYBRID);
  EXPECT_EQ(count(ZN_CACHE_MODE_MEMORY), 1u);
  EXPECT_EQ(count(ZN_CACHE_MODE_HYBRID), 1u);
}

// A cycle whose write fails keeps its mode and its unwritten entries; the
// request rolls the next cycle, and a later one retries the first.
TEST_F(IndexCache, AFailingWriteKeepsTheCycleAndItsEntries) {
  make(ZN_CACHE_MODE_MEMORY, 2);
  add(0, 77, entry_key(0, 7));  // in memory only
  const hx_seam_plan plan = {1, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&plan);
  EXPECT_TRUE(zn_index_cache_roll_over(cache_));
  hx_crash_seam_disarm();
  EXPECT_TRUE(log_.has(LOG_WARNING, "Index cycle 0 could not be written out; it stays in memory"));
  EXPECT_EQ(mode_of(0), ZN_CACHE_MODE_MEMORY);
  EXPECT_EQ(mode_of(1), ZN_CACHE_MODE_HYBRID);
  EXPECT_EQ(count(ZN_CACHE_MODE_MEMORY), 1u);
  EXPECT_TRUE(holds(0, 77, entry_key(0, 7)));

  EXPECT_TRUE(zn_index_cache_roll_over(cache_));
  EXPECT_EQ(mode_of(0), ZN_CACHE_MODE_HYBRID);
  EXPECT_TRUE(holds(0, 77, entry_key(0, 7)));  // reloaded from disk
}

// Writers add to their cycles while another thread rolls every cycle down
// to Disk: each cycle changes mode only between two holders of its lock,
// and no entry is lost on the way.
TEST_F(IndexCache, RollOverBesideWritersLosesNothing) {
  constexpr u32 kCycles = 8;
  constexpr u32 kWriters = 4;
  constexpr u32 kAddsPerWriter = 120;
  make(ZN_CACHE_MODE_MEMORY, kCycles);
  probe_.during = [](u32) { std::this_thread::yield(); };
  std::atomic<u32> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (u32 w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      alignas(512) u8 bucket[ZN_BUCKET_SIZE] = {};
      for (u32 i = 0; i < kAddsPerWriter; ++i) {
        const u32 n = (w * 2 + i) % kCycles;
        zn_cycle_cache* cycle = zn_index_cache_lock_cycle(cache_, n);
        const u64 es = zn_cycle_cache_add_entry(cycle, zn_index_cache_get_env(cache_),
                                                1000 + w * kAddsPerWriter + i,
                                                entry_key(n, 1 + w * kAddsPerWriter + i), bucket);
        zn_index_cache_unlock_cycle(cache_, cycle);
        EXPECT_EQ(es, 0u);
        if (es != 0) es_free(es);
      }
      writers_left.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    while (writers_left.load() != 0) (void)zn_index_cache_roll_over(cache_);
    while (zn_index_cache_roll_over(cache_)) {
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(count(ZN_CACHE_MODE_DISK), kCycles);
  EXPECT_EQ(zn_index_cache_get_mode(cache_), ZN_CACHE_MODE_DISK);
  for (u32 w = 0; w < kWriters; ++w) {
    for (u32 i = 0; i < kAddsPerWriter; ++i) {
      const u32 n = (w * 2 + i) % kCycles;
      ASSERT_TRUE(holds(n, 1000 + w * kAddsPerWriter + i, entry_key(n, 1 + w * kAddsPerWriter + i)))
          << "writer " << w << " add " << i;
    }
  }
}

TEST_F(IndexCache, StatisticsMapTheCycleFigures) {
  make(ZN_CACHE_MODE_MEMORY, 2);
  zn_cycle_memory_figures expected{};
  for (u32 n = 0; n < 2; ++n) {
    zn_cycle_cache* cycle = zn_index_cache_lock_cycle(cache_, n);
    zn_cycle_cache_get_statistics(cycle, settings_, &expected);
    zn_index_cache_unlock_cycle(cache_, cycle);
  }
  ASSERT_GT(expected.cycle_data, 0u);
  zn_index_statistics record{};
  record.total = 5;
  zn_index_cache_get_statistics(cache_, &record);
  zn_index_cache_get_statistics(cache_, &record);  // the cached figures, added again
  EXPECT_EQ(record.total, 5u);
  EXPECT_EQ(record.index_memory, 2 * expected.total);
  EXPECT_EQ(record.write_cache, 2 * expected.write_cache);
  EXPECT_EQ(record.bitmap, 2 * expected.bitmap);
  EXPECT_EQ(record.cycle_data, 2 * expected.cycle_data);
  EXPECT_EQ(record.overhead, 2 * 56u);
  EXPECT_EQ(record.mean_per_cycle, 0u);

  // A roll-over makes them stale: the rolled cycle holds no memory cycle now.
  ASSERT_TRUE(zn_index_cache_roll_over(cache_));
  zn_index_statistics after{};
  zn_index_cache_get_statistics(cache_, &after);
  EXPECT_LT(after.cycle_data, expected.cycle_data);
}

// The memory manager's reason for the last shortage, set as a shortage does.
class ShortageWindow {
 public:
  ShortageWindow() {
    es_free(es_create(1, "warm-up"));  // the error-stack pool, made before the bank
    EXPECT_TRUE(usebanks_initialise(0, ~u64{0}));
  }
  ~ShortageWindow() {
    usebanks_set_reclaim_function(nullptr);
    usebanks_set_memory_limit(~u64{0});
    usebanks_get_bank()->reason.store(MB_REASON_NONE);
    usebanks_finalise();
  }
  ShortageWindow(const ShortageWindow&) = delete;
  ShortageWindow& operator=(const ShortageWindow&) = delete;
  void shortage(u32 reason) {
    mb_bank* bank = usebanks_get_bank();
    bank->reason.store(reason);
    EXPECT_FALSE(usebanks_memory_handler(MB_EMERGENCY_RECLAIM, bank, 100, 116));
  }
};

TEST(IndexCacheNotice, OneNoticePerReason) {
  const struct {
    u32 reason;
    const char* says;  // nullptr: nothing is logged
  } cases[] = {
      {MB_REASON_SOFT, "Encountered self-imposed limit ("},
      {MB_REASON_HARD,
       "Malloc() call failed. MIVO is within its memory budget but the machine has run out of "
       "memory."},
      {MB_REASON_NONE, "Unknown reason."},
      {0x1234, nullptr},
  };
  ShortageWindow window;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    hx_disk_test::CapturedLog log;
    {
      SmallSettings settings;
      zn_index_cache* cache = nullptr;
      ASSERT_EQ(zn_index_cache_create(log.get(), settings, nullptr, nullptr, nullptr,
                                      ZN_CACHE_MODE_MEMORY, &cache),
                0u);
      ASSERT_EQ(zn_index_cache_add_cycle(cache, 0, kSplitThreshold, false, nullptr), 0u);
      window.shortage(c.reason);
      EXPECT_TRUE(zn_index_cache_roll_over(cache));
      for (int i = 0; i < 2; ++i)
        zn_index_cache_unlock_cycle(cache, zn_index_cache_lock_cycle(cache, 0));
      zn_index_cache_destroy(cache);
    }
    std::vector<std::string> said;
    for (const auto& line : log.lines())
      if (line.first == LOG_NOTICE) said.push_back(line.second);
    if (c.says == nullptr) {
      EXPECT_TRUE(said.empty());
    } else {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].find("Running low on memory. Rolling index cache mode from memory to "
                             "hybrid mode. "),
                0u);
      EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    }
  }
}

// The cache grows its list of cycles under its mutex. A shortage there
// reaches the index's release of memory on the same thread: roll-over must
// answer false at once instead of waiting for its own thread.
zn_index_cache* g_shortage_cache = nullptr;
std::vector<bool> g_shortage_answers;

bool roll_over_on_shortage() {
  g_shortage_answers.push_back(zn_index_cache_roll_over(g_shortage_cache));
  usebanks_set_memory_limit(~u64{0});  // and the request is tried again
  return true;
}

TEST(IndexCacheNotice, RollOverRefusesOnTheThreadHoldingTheCacheMutex) {
  ShortageWindow window;
  {
    SmallSettings settings;
    ASSERT_EQ(zn_index_cache_create(nullptr, settings, nullptr, nullptr, nullptr,
                                    ZN_CACHE_MODE_MEMORY, &g_shortage_cache),
              0u);
    // The first 16 cycles fill the list's first allocation.
    for (u32 n = 0; n < 16; ++n) {
      ASSERT_EQ(zn_index_cache_add_cycle(g_shortage_cache, 0, kSplitThreshold, false, nullptr), 0u);
    }
    g_shortage_answers.clear();
    usebanks_set_reclaim_function(roll_over_on_shortage);
    // Room for the 17th cycle's object, not for the longer list.
    usebanks_set_memory_limit(usebanks_get_allocated_bytes() + 200);
    ASSERT_EQ(zn_index_cache_add_cycle(g_shortage_cache, 0, kSplitThreshold, false, nullptr), 0u);
    usebanks_set_reclaim_function(nullptr);
    usebanks_set_memory_limit(~u64{0});
    ASSERT_EQ(g_shortage_answers, std::vector<bool>{false});
    EXPECT_EQ(zn_index_cache_get_cycle_count(g_shortage_cache), 17u);
    EXPECT_EQ(zn_index_cache_get_mode_cycle_count(g_shortage_cache, ZN_CACHE_MODE_MEMORY), 17u);
    // The same request from a thread that does not hold the mutex rolls.
    EXPECT_TRUE(zn_index_cache_roll_over(g_shortage_cache));
    zn_index_cache_destroy(g_shortage_cache);
    g_shortage_cache = nullptr;
  }
}

}  // namespace zn_index_cache_test
