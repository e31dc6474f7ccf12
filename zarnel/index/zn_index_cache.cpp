#include "zarnel/index/zn_index_cache.h"

#include <atomic>
#include <chrono>
#include <new>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_mutex_pool.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/runtime/hx_usebanks.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/index/zn_cycle_buffer.h"
#include "zarnel/index/zn_cycle_writer.h"
#include "zarnel/settings/zn_settings.h"

namespace {

constexpr u32 kIndexCacheMag2 = 0xE2840497;
constexpr u32 kCacheMutexLevel = 36;
constexpr u32 kPoolMutexLevel = 34;
constexpr u64 kCacheOverhead = 56;  // what the statistics count for the cache itself
constexpr u32 kModeCount = 5;

}  // namespace

// Object kind "index cache".
struct zn_index_cache {
  u32 mag1;                             // ZN_KIND_INDEX_CACHE
  hx_mutex mutex;                       // "index cache mutex": every field below but the pool
  mutex_pool* pool;                     // "index cache mutex pool": cycle n's lock is n mod size
  u32 pool_size;                        // IndexMutexCount_
  zn_cycle_env env;                     // log, settings, statistics, disk cache, array; owns writer
  zn_cycle_buffer* scratch;             // one cycle: what a rolled cycle is written through
  zn_index_cache_clock clock;           // the pause between roll-over sweeps
  std::atomic<u32> current_mode;        // the mode new cycles get (written under the mutex)
  u32 rolling_mode;                     // the roll-over stage: the mode being rolled out of
  u32 cursor;                           // where the next roll-over scan starts
  u8 memory_notice;                     // a memory-to-hybrid notice waits to be logged
  u8 hybrid_notice;                     // a hybrid-to-disk notice waits to be logged
  zn_cycle_cache** cycles;              // index = cycle number
  u32 cycle_count;                      // cycles registered
  u32 cycle_capacity;                   // room in cycles
  std::atomic<u32> counts[kModeCount];  // cycles per mode (written under the mutex)
  u8 figures_valid;                     // `figures` is current
  zn_cycle_memory_figures figures;      // summed over every cycle
  u32 mag2;                             // kIndexCacheMag2
};

namespace {

// The cache whose mutex this thread holds. The memory manager reclaims on
// the thread whose allocation failed, and the cache allocates under its
// mutex: a roll-over there must not wait for a mutex its own thread holds.
thread_local const zn_index_cache* t_holding = nullptr;

void take(zn_index_cache* c) {
  hx_mutex_lock(&c->mutex);
  t_holding = c;
}

bool try_take(zn_index_cache* c) {
  if (!hx_mutex_trylock(&c->mutex)) return false;
  t_holding = c;
  return true;
}

void give(zn_index_cache* c) {
  t_holding = nullptr;
  hx_mutex_unlock(&c->mutex);
}

const char* mode_word(u32 mode) {
  switch (mode) {
    case ZN_CACHE_MODE_HYBRID:
      return "hybrid";
    case ZN_CACHE_MODE_DISK:
      return "disk";
    default:
      return "memory";
  }
}

u64 real_now_ms(void*) {
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

void real_pause_ms(void*, u64 ms) { ms_sleep_milliseconds(ms); }

// One notice, worded by the reason of the last memory shortage. Without the
// memory manager set up there is no reason to tell.
void log_notice(log_object* log, u32 from, u32 to) {
  const u32 reason = usebanks_is_initialised() ? usebanks_get_oom_reason() : MB_REASON_NONE;
  const char* a = mode_word(from);
  const char* b = mode_word(to);
  switch (reason) {
    case MB_REASON_SOFT: {
      char limit[64];
      misc_size_to_approx_text(usebanks_get_memory_limit(), limit);
      log_optional(log, LOG_NOTICE,
                   "Running low on memory. Rolling index cache mode from %s to %s mode. "
                   "Encountered self-imposed limit (%s).",
                   a, b, limit);
      break;
    }
    case MB_REASON_HARD:
      log_optional(log, LOG_NOTICE,
                   "Running low on memory. Rolling index cache mode from %s to %s mode. Malloc() "
                   "call failed. MIVO is within its memory budget but the machine has run out of "
                   "memory.",
                   a, b);
      break;
    case MB_REASON_NONE:
      log_optional(log, LOG_NOTICE,
                   "Running low on memory. Rolling index cache mode from %s to %s mode. Unknown "
                   "reason.",
                   a, b);
      break;
    default:
      break;
  }
}

// REQUIRES: the cache mutex held; it is released while logging (the log
// takes its own locks and may allocate).
void log_pending_notices(zn_index_cache* c) {
  if (c->memory_notice != 0) {
    const bool hybrid_too = c->hybrid_notice != 0;
    c->memory_notice = 0;
    c->hybrid_notice = 0;
    give(c);
    log_notice(c->env.log, ZN_CACHE_MODE_MEMORY, ZN_CACHE_MODE_HYBRID);
    if (hybrid_too) log_notice(c->env.log, ZN_CACHE_MODE_HYBRID, ZN_CACHE_MODE_DISK);
    take(c);
  } else if (c->hybrid_notice != 0) {
    c->hybrid_notice = 0;
    give(c);
    log_notice(c->env.log, ZN_CACHE_MODE_HYBRID, ZN_CACHE_MODE_DISK);
    take(c);
  }
}

void count_in(zn_index_cache* c, u32 mode) { c->counts[mode].fetch_add(1); }

void count_out(zn_index_cache* c, u32 mode) {
  HX_ASSERT(c->counts[mode].load() != 0, "The index cache mode count is wrong.");
  c->counts[mode].fetch_sub(1);
}

bool is_candidate(u32 stage, u32 mode) {
  switch (stage) {
    case ZN_CACHE_MODE_MEMORY:
      return mode == ZN_CACHE_MODE_MEMORY;
    case ZN_CACHE_MODE_COMPACT:
      return mode == ZN_CACHE_MODE_COMPACT;
    case ZN_CACHE_MODE_HYBRID:
      return mode == ZN_CACHE_MODE_HYBRID || mode == ZN_CACHE_MODE_MEMORY ||
             mode == ZN_CACHE_MODE_COMPACT;
    default:
      return false;
  }
}

// REQUIRES: the cache mutex held.
u32 left_to_roll(const zn_index_cache* c) {
  switch (c->rolling_mode) {
    case ZN_CACHE_MODE_MEMORY:
      return c->counts[ZN_CACHE_MODE_MEMORY].load();
    case ZN_CACHE_MODE_COMPACT:
      return c->counts[ZN_CACHE_MODE_COMPACT].load();
    case ZN_CACHE_MODE_DISK:
    case ZN_CACHE_MODE_HYBRID:
    case ZN_CACHE_MODE_EXTENDED:
      return c->counts[ZN_CACHE_MODE_HYBRID].load() + c->counts[ZN_CACHE_MODE_MEMORY].load() +
             c->counts[ZN_CACHE_MODE_COMPACT].load();
    default:
      HX_FAIL("Unknown cache mode.");
      return 0;
  }
}

// Writes cycle n out and moves it to the current mode. REQUIRES: the cache
// mutex and the cycle's pool mutex held. False when the write failed: the
// cycle then keeps its mode, since the new mode would reload it from disk
// without the entries that were never written.
bool roll_cycle(zn_index_cache* c, zn_cycle_cache* cycle) {
  const u32 from = zn_cycle_cache_get_mode(cycle);
  switch (from) {
    case ZN_CACHE_MODE_DISK:
    case ZN_CACHE_MODE_EXTENDED:
      HX_FAIL("Can't rollover cycle.");
      return false;
    case ZN_CACHE_MODE_HYBRID:
    case ZN_CACHE_MODE_MEMORY:
    case ZN_CACHE_MODE_COMPACT:
      break;
    default:
      HX_FAIL("Unknown index cache mode.");
      return false;
  }
  const u64 es =
      zn_cycle_cache_flush_into(cycle, &c->env, zn_cycle_buffer_get_cycle(c->scratch, 0));
  if (es != 0) {
    if (c->env.log != nullptr) {
      log_printf_errstack(c->env.log, LOG_WARNING, es, __FILE__, __func__, __LINE__,
                          "Index cycle %u could not be written out; it stays in %s mode.",
                          zn_cycle_cache_get_number(cycle), mode_word(from));
    }
    es_free(es);
    return false;
  }
  const u32 to = c->current_mode.load();
  zn_cycle_cache_set_mode(cycle, to);
  count_in(c, to);
  count_out(c, from);
  c->figures_valid = 0;
  return true;
}

// Rolls the first candidate from the cursor on; true when one was rolled.
// REQUIRES: the cache mutex held (released during the pauses).
bool roll_cycles(zn_index_cache* c) {
  const i64 sweeps = zn_settings_get_integer(c->env.settings, ZN_SETTING_IndexSweepCount_);
  const i64 delay = zn_settings_get_integer(c->env.settings, ZN_SETTING_IndexSweepDelay_);
  const u64 started = c->clock.now_ms(c->clock.arg);
  for (i64 sweep = 0; sweep < sweeps; ++sweep) {
    if (left_to_roll(c) == 0) return false;
    bool skipped = false;
    // Re-read each step: the list and the stage may have changed during a
    // pause, and the cursor with them.
    if (c->cursor > c->cycle_count) c->cursor = 0;
    for (u32 n = c->cursor; n < c->cycle_count; ++n) {
      const u32 slot = n % c->pool_size;
      if (!mutex_pool_trylock(c->pool, slot)) {
        skipped = true;
        continue;
      }
      zn_cycle_cache* cycle = c->cycles[n];
      if (!is_candidate(c->rolling_mode, zn_cycle_cache_get_mode(cycle))) {
        mutex_pool_unlock(c->pool, slot);
        if (!skipped) c->cursor = n + 1;
        continue;
      }
      const bool rolled = roll_cycle(c, cycle);
      mutex_pool_unlock(c->pool, slot);
      if (!rolled) {
        // Counted as not rolled and retried on a later request, like a
        // busy cycle: the cursor stays before it.
        skipped = true;
        continue;
      }
      if (!skipped) c->cursor = n + 1;
      return true;
    }
    c->cursor = 0;
    if (sweep + 1 == sweeps) break;
    // Every cycle lock waits for the cache mutex: never hold it through a
    // pause.
    give(c);
    c->clock.pause_ms(c->clock.arg, static_cast<u64>(delay));
    take(c);
  }
  if (c->env.log != nullptr) {
    log_printf(c->env.log, LOG_DEBUG, __FILE__, __func__, __LINE__,
               "Index cache roll-over found no cycle it could roll in %lld sweeps (%llu ms).",
               static_cast<long long>(sweeps),
               static_cast<unsigned long long>(c->clock.now_ms(c->clock.arg) - started));
  }
  return false;
}

// Cycle n under its pool mutex, or NULL when n is out of range (the list
// shrank).
zn_cycle_cache* lock_if_present(zn_index_cache* c, u32 n) {
  take(c);
  if (n >= c->cycle_count) {
    give(c);
    return nullptr;
  }
  zn_cycle_cache* cycle = c->cycles[n];
  give(c);
  mutex_pool_lock(c->pool, n % c->pool_size);
  return cycle;
}

}  // namespace

u64 zn_index_cache_create(log_object* log, const zn_settings* settings,
                          zn_index_disk_cache* disk_cache, hx_disk_array* array,
                          zn_statistics* statistics, u32 mode, zn_index_cache** out) {
  *out = nullptr;
  HX_ASSERT(mode < kModeCount, "Unknown index cache mode.");
  // The settings rules keep IndexMutexCount_ at least 1.
  const i64 pool_size = zn_settings_get_integer(settings, ZN_SETTING_IndexMutexCount_);
  zn_cycle_buffer* scratch = nullptr;
  u64 es = zn_cycle_buffer_create("index cache scratch cycle", settings, 1, &scratch);
  if (es != 0) return es;
  zn_cycle_writer* writer = nullptr;
  es = zn_cycle_writer_create(&writer);
  if (es != 0) {
    zn_cycle_buffer_destroy(scratch);
    return es;
  }

  auto* c = static_cast<zn_index_cache*>(mb_allocate(sizeof(zn_index_cache)));
  new (c) zn_index_cache();
  c->mag1 = ZN_KIND_INDEX_CACHE;
  hx_mutex_init(&c->mutex, "index cache mutex", kCacheMutexLevel);
  c->pool_size = static_cast<u32>(pool_size);
  c->pool = mutex_pool_create(c->pool_size, kPoolMutexLevel, "index cache mutex pool");
  c->env = zn_cycle_env{log, settings, statistics, disk_cache, array, writer};
  c->scratch = scratch;
  c->clock = zn_index_cache_clock{real_now_ms, real_pause_ms, nullptr};
  c->current_mode.store(mode);
  c->rolling_mode = mode;
  c->cursor = 0;
  c->memory_notice = 0;
  c->hybrid_notice = 0;
  c->cycles = nullptr;
  c->cycle_count = 0;
  c->cycle_capacity = 0;
  for (auto& count : c->counts) count.store(0);
  c->figures_valid = 0;
  c->figures = zn_cycle_memory_figures{};
  c->mag2 = kIndexCacheMag2;
  *out = c;
  return 0;
}

void zn_index_cache_check(const zn_index_cache* c) {
  HX_GUARD_CHECK(c, ZN_KIND_INDEX_CACHE, kIndexCacheMag2, "zn_index_cache_check: NULL.",
                 "zn_index_cache_check: Mag1.", "zn_index_cache_check: Mag2.");
}

void zn_index_cache_destroy(zn_index_cache* c) {
  if (c == nullptr) return;
  zn_index_cache_check(c);
  for (u32 n = 0; n < c->cycle_count; ++n) zn_cycle_cache_destroy(c->cycles[n]);
  if (c->cycles != nullptr) mb_free(c->cycles);
  // After the cycles: destroying a hybrid cycle waits for its write-back.
  zn_cycle_writer_destroy(c->env.writer);
  zn_cycle_buffer_destroy(c->scratch);
  mutex_pool_destroy(c->pool);
  hx_mutex_finalise(&c->mutex);
  c->mag1 = ~c->mag1;
  c->mag2 = ~c->mag2;
  c->~zn_index_cache();
  mb_free(c);
}

void zn_index_cache_set_clock(zn_index_cache* c, const zn_index_cache_clock* clock) {
  zn_index_cache_check(c);
  c->clock = zn_index_cache_clock{real_now_ms, real_pause_ms, nullptr};
  if (clock == nullptr) return;
  if (clock->now_ms != nullptr) c->clock.now_ms = clock->now_ms;
  if (clock->pause_ms != nullptr) c->clock.pause_ms = clock->pause_ms;
  c->clock.arg = clock->arg;
}

u64 zn_index_cache_add_cycle(zn_index_cache* c, u64 entries, u64 split_threshold, bool load,
                             u8* cycle_or_null) {
  zn_index_cache_check(c);
  take(c);
  log_pending_notices(c);
  const u32 mode = c->current_mode.load();
  const u32 number = c->cycle_count;
  count_in(c, mode);
  c->figures_valid = 0;
  give(c);

  zn_cycle_cache* cycle = zn_cycle_cache_create(mode, number, entries, split_threshold);
  const u64 es = load ? zn_cycle_cache_load(cycle, &c->env, cycle_or_null) : 0;

  take(c);
  if (c->cycle_count == c->cycle_capacity) {
    // Allocated under the mutex: a shortage here reaches roll-over on this
    // thread, which answers false at once (t_holding).
    const u32 capacity = c->cycle_capacity == 0 ? 16 : c->cycle_capacity * 2;
    void* block = c->cycles;
    mb_reallocate(&block, static_cast<u64>(capacity) * sizeof(zn_cycle_cache*));
    c->cycles = static_cast<zn_cycle_cache**>(block);
    c->cycle_capacity = capacity;
  }
  c->cycles[c->cycle_count] = cycle;
  c->cycle_count += 1;
  give(c);
  return es;
}

void zn_index_cache_remove_last_cycle(zn_index_cache* c) {
  zn_index_cache_check(c);
  take(c);
  if (c->cycle_count == 0) {
    give(c);
    HX_FAIL("There are no cycles in the index cache.");
    return;
  }
  zn_cycle_cache* cycle = c->cycles[c->cycle_count - 1];
  count_out(c, zn_cycle_cache_get_mode(cycle));
  c->figures_valid = 0;
  zn_cycle_cache_destroy(cycle);
  c->cycle_count -= 1;
  if (c->cursor > c->cycle_count) c->cursor = 0;
  give(c);
}

u32 zn_index_cache_get_cycle_count(const zn_index_cache* c) {
  zn_index_cache_check(c);
  auto* m = const_cast<zn_index_cache*>(c);
  take(m);
  const u32 count = m->cycle_count;
  give(m);
  return count;
}

zn_cycle_cache* zn_index_cache_lock_cycle(zn_index_cache* c, u32 n) {
  zn_index_cache_check(c);
  take(c);
  log_pending_notices(c);
  if (n >= c->cycle_count) {
    give(c);
    HX_FAIL("Cycle number too high.");
    return nullptr;
  }
  zn_cycle_cache* cycle = c->cycles[n];
  give(c);
  mutex_pool_lock(c->pool, n % c->pool_size);
  return cycle;
}

zn_cycle_cache* zn_index_cache_try_lock_cycle(zn_index_cache* c, u32 n) {
  zn_index_cache_check(c);
  if (!try_take(c)) return nullptr;
  log_pending_notices(c);
  if (n >= c->cycle_count) {
    give(c);
    HX_FAIL("Cycle number too high.");
    return nullptr;
  }
  zn_cycle_cache* cycle = c->cycles[n];
  give(c);
  return mutex_pool_trylock(c->pool, n % c->pool_size) ? cycle : nullptr;
}

void zn_index_cache_unlock_cycle(zn_index_cache* c, zn_cycle_cache* cycle) {
  zn_index_cache_check(c);
  zn_cycle_cache_check(cycle);
  mutex_pool_unlock(c->pool, zn_cycle_cache_get_number(cycle) % c->pool_size);
}

u32 zn_index_cache_get_mode(const zn_index_cache* c) {
  zn_index_cache_check(c);
  return c->current_mode.load();
}

u32 zn_index_cache_get_mode_cycle_count(const zn_index_cache* c, u32 mode) {
  zn_index_cache_check(c);
  if (mode >= kModeCount) {
    HX_FAIL("zn_index_cache_get_mode_cycle_count: Unknown index cache mode.");
    return 0;
  }
  return c->counts[mode].load();
}

bool zn_index_cache_roll_over(zn_index_cache* c) {
  zn_index_cache_check(c);
  if (t_holding == c) return false;
  take(c);
  bool rolled = false;
  for (;;) {
    const u32 stage = c->rolling_mode;
    if (stage == ZN_CACHE_MODE_MEMORY || stage == ZN_CACHE_MODE_COMPACT) {
      if (c->current_mode.load() == stage) {
        c->current_mode.store(ZN_CACHE_MODE_HYBRID);
        c->memory_notice = 1;
      }
      if (roll_cycles(c)) {
        rolled = true;
        break;
      }
      // Another roll-over may have moved the stage on during a pause.
      if (c->rolling_mode == stage) {
        c->rolling_mode = ZN_CACHE_MODE_HYBRID;
        c->cursor = 0;
      }
    } else if (stage == ZN_CACHE_MODE_HYBRID) {
      if (c->current_mode.load() == ZN_CACHE_MODE_HYBRID) {
        c->current_mode.store(ZN_CACHE_MODE_DISK);
        c->hybrid_notice = 1;
      }
      if (roll_cycles(c)) {
        rolled = true;
        break;
      }
      if (c->rolling_mode == stage) {
        c->rolling_mode = ZN_CACHE_MODE_DISK;
        c->cursor = 0;
      }
    } else {
      // Disk and Extended: nothing is a candidate, so no sweep (and no
      // pause) could roll anything.
      break;
    }
  }
  give(c);
  return rolled;
}

void zn_index_cache_get_statistics(zn_index_cache* c, zn_index_statistics* record) {
  zn_index_cache_check(c);
  take(c);
  const bool compact = c->counts[ZN_CACHE_MODE_COMPACT].load() != 0;
  const bool compressed_bitmaps =
      c->counts[ZN_CACHE_MODE_HYBRID].load() != 0 &&
      zn_settings_get_integer(c->env.settings, ZN_SETTING_BitmapCompressionFunction_) != 0;
  if (c->figures_valid == 0 || compact || compressed_bitmaps) {
    // Marked valid before the sums: a cycle added, removed or rolled
    // meanwhile marks them stale again, and the next call recomputes.
    const u32 count = c->cycle_count;
    c->figures_valid = 1;
    give(c);
    zn_cycle_memory_figures sum{};
    for (u32 n = 0; n < count; ++n) {
      zn_cycle_cache* cycle = lock_if_present(c, n);
      if (cycle == nullptr) break;
      zn_cycle_cache_get_statistics(cycle, c->env.settings, &sum);
      zn_index_cache_unlock_cycle(c, cycle);
    }
    take(c);
    c->figures = sum;
  }
  const zn_cycle_memory_figures figures = c->figures;
  give(c);
  record->index_memory += figures.total;
  record->write_cache += figures.write_cache;
  record->bitmap += figures.bitmap;
  record->cycle_data += figures.cycle_data;
  record->overhead += kCacheOverhead;
}

const zn_cycle_env* zn_index_cache_get_env(const zn_index_cache* c) {
  zn_index_cache_check(c);
  return &c->env;
}
