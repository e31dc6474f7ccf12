// An index cycle's lookups and additions beside std::unordered_map<u64, u32>
// holding the same entries, and the run bitmap's false-positive rate.
//
// The cycle is the default one (1023 buckets, 42966 slots) filled to the
// middle of its split-threshold band (67% of capacity, 28787 entries), as
// a Memory-mode cycle sits between splits:
//   BM_CycleFindHit / BM_MapFindHit    lookups of present {key, cluster}
//   BM_CycleFindMiss / BM_MapFindMiss  lookups of absent keys
//   BM_CycleAdd / BM_MapAdd            an addition and its removal (so the
//                                      fill stays where it is)
// Items per second are lookups, or addition-removal pairs. Target: cycle
// finds within 3x of the map's.
//
// BM_CycleReadAccounted / BM_CycleReadRawPread read default cycles (512
// KiB) of a 64-cycle index data file in the page cache (/var/tmp), through
// zn_cycle_read (accounted disk array, statistics, forced header) and by
// pread of the same bytes from a plain file; BM_BucketRead* the same for
// one 512-byte bucket. Bytes per second are cycle or bucket bytes. Target:
// accounted cycle reads at least 90% of raw.
//
// BM_CacheFindHit / BM_CacheFindMiss / BM_CacheAdd (Arg: cache mode 1
// Hybrid, 2 Memory, 3 Compact) do the same through the cycle cache the
// index uses, holding that cycle loaded from an index data file in the page
// cache, with a match function that compares the cluster: what a lookup
// under a cycle lock costs, beside the map rows. A Hybrid hit reads its
// bucket from the file (the run bitmap lets it through); most Hybrid misses
// end at the bitmap; Hybrid adds go to the write cache, written back whole
// when it fills. Target: Memory and Compact finds within 3x of the map's.
//
// BM_RunBitmapFalsePositives tests absent keys against the default run
// bitmap of a cycle holding as many keys as its split threshold allows;
// the counter false_positive_rate is the share that tests "maybe present"
// (each would cost a bucket read from disk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_aligned.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_bitmap.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/settings/zn_settings.h"

namespace {

struct Filled {
  zn_settings* settings = zn_settings_create();
  u8* cycle = nullptr;
  std::vector<zn_cycle_entry> present;
  std::vector<u64> absent;
  std::unordered_map<u64, u32> map;

  explicit Filled(u64 percent) {
    cycle = zn_cycle_create(settings, 0, 0, 0);
    const u64 n = zn_cycle_capacity(settings) * percent / 100;
    std::mt19937_64 rng(1);
    for (u64 i = 0; i < n; i++) {
      const zn_cycle_entry e{rng(), static_cast<u32>(1 + i % 1000000)};
      zn_cycle_insert(cycle, nullptr, e.cluster, e.key);
      map.emplace(e.key, e.cluster);
      present.push_back(e);
    }
    for (u64 i = 0; i < n; i++) absent.push_back(rng());
  }
  Filled(const Filled&) = delete;
  Filled& operator=(const Filled&) = delete;
  ~Filled() {
    zn_cycle_destroy(cycle);
    zn_settings_destroy(settings);
  }
};

Filled& middle() {
  static Filled filled(67);
  return filled;
}

void BM_CycleFindHit(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    const zn_cycle_entry& e = f.present[i];
    benchmark::DoNotOptimize(zn_cycle_find(f.cycle, e.cluster, e.key));
    if (++i == f.present.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapFindHit(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.map.find(f.present[i].key));
    if (++i == f.present.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CycleFindMiss(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zn_cycle_find(f.cycle, 1, f.absent[i]));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapFindMiss(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.map.find(f.absent[i]));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CycleAdd(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    zn_cycle_insert(f.cycle, nullptr, 7, f.absent[i]);
    benchmark::DoNotOptimize(zn_cycle_remove(f.cycle, nullptr, 7, f.absent[i], false));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapAdd(benchmark::State& state) {
  Filled& f = middle();
  u64 i = 0;
  for (auto _ : state) {
    f.map.emplace(f.absent[i], 7);
    benchmark::DoNotOptimize(f.map.erase(f.absent[i]));
    if (++i == f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// 64 default cycles in an index data array and, byte for byte, in a plain
// file beside it.
struct OnDisk {
  static constexpr u32 kCycles = 64;
  zn_settings* settings = zn_settings_create();
  zn_statistics* stats = zn_statistics_create();
  std::string dir;
  hx_disk_array* array = nullptr;
  int raw = -1;
  u64 size = zn_cycle_size(settings);
  bool ok = false;

  OnDisk() {
    char name[] = "/var/tmp/zn_cycle_bench_XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    dir = name;
    file_initialise();
    bool created = false;
    if (zn_disk_array_open(stats, nullptr, &array, nullptr, (dir + "/index_data").c_str(), "", 1, 1,
                           static_cast<u32>(size), 0, 0, &created) != 0)
      return;
    raw = open((dir + "/raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (raw < 0) return;
    u8* cycle = zn_cycle_create(settings, 0, 0, 0);
    std::mt19937_64 rng(3);
    for (u32 n = 0; n < kCycles; n++) {
      zn_cycle_reset(cycle, settings, n, 0, 0);
      for (u32 i = 0; i < 20000; i++) zn_cycle_insert(cycle, nullptr, 1 + i, rng());
      if (zn_cycle_write(stats, nullptr, array, cycle) != 0) return;
      if (pwrite(raw, cycle, size, static_cast<off_t>(n * size)) != static_cast<ssize_t>(size))
        return;
    }
    zn_cycle_destroy(cycle);
    ok = true;
  }
  OnDisk(const OnDisk&) = delete;
  OnDisk& operator=(const OnDisk&) = delete;
  ~OnDisk() {
    if (array != nullptr) (void)zn_disk_array_close(nullptr, nullptr, array);
    if (raw >= 0) close(raw);
    if (!dir.empty()) (void)system(("rm -rf '" + dir + "'").c_str());
    zn_statistics_destroy(stats);
    zn_settings_destroy(settings);
  }
};

OnDisk& on_disk() {
  static OnDisk disk;
  return disk;
}

void BM_CycleReadAccounted(benchmark::State& state) {
  OnDisk& d = on_disk();
  if (!d.ok) return state.SkipWithError("no index data file under /var/tmp");
  u8* cycle = zn_cycle_create(d.settings, 0, 0, 0);
  u32 n = 0;
  for (auto _ : state) {
    if (zn_cycle_read(d.stats, nullptr, d.settings, d.array, cycle, n) != 0)
      return state.SkipWithError("read failed");
    n = (n + 1) % OnDisk::kCycles;
  }
  state.SetBytesProcessed(state.iterations() * d.size);
  zn_cycle_destroy(cycle);
}

void BM_CycleReadRawPread(benchmark::State& state) {
  OnDisk& d = on_disk();
  if (!d.ok) return state.SkipWithError("no index data file under /var/tmp");
  u8* cycle = static_cast<u8*>(mb_aligned_allocate(d.size, 512));
  u32 n = 0;
  for (auto _ : state) {
    if (pread(d.raw, cycle, d.size, static_cast<off_t>(n * d.size)) != static_cast<ssize_t>(d.size))
      return state.SkipWithError("read failed");
    n = (n + 1) % OnDisk::kCycles;
  }
  state.SetBytesProcessed(state.iterations() * d.size);
  mb_aligned_free(cycle);
}

void BM_BucketReadAccounted(benchmark::State& state) {
  OnDisk& d = on_disk();
  if (!d.ok) return state.SkipWithError("no index data file under /var/tmp");
  u8 bucket[ZN_BUCKET_SIZE];
  u32 n = 0;
  for (auto _ : state) {
    if (zn_cycle_read_bucket(d.stats, nullptr, d.array, nullptr, bucket, n, n * 7 % 1023) != 0)
      return state.SkipWithError("read failed");
    n = (n + 1) % OnDisk::kCycles;
  }
  state.SetBytesProcessed(state.iterations() * ZN_BUCKET_SIZE);
}

void BM_BucketReadRawPread(benchmark::State& state) {
  OnDisk& d = on_disk();
  if (!d.ok) return state.SkipWithError("no index data file under /var/tmp");
  u8 bucket[ZN_BUCKET_SIZE];
  u32 n = 0;
  for (auto _ : state) {
    const off_t at = static_cast<off_t>(n * d.size + (n * 7 % 1023 + 1) * ZN_BUCKET_SIZE);
    if (pread(d.raw, bucket, ZN_BUCKET_SIZE, at) != static_cast<ssize_t>(ZN_BUCKET_SIZE))
      return state.SkipWithError("read failed");
    n = (n + 1) % OnDisk::kCycles;
  }
  state.SetBytesProcessed(state.iterations() * ZN_BUCKET_SIZE);
}

// The middle cycle as cycle 0 of an index data array, held by a cycle
// cache in the given mode.
struct Cached {
  Filled& f = middle();
  zn_statistics* stats = zn_statistics_create();
  std::string dir;
  hx_disk_array* array = nullptr;
  zn_cycle_cache* cache = nullptr;
  zn_cycle_env env{};
  alignas(512) u8 bucket[ZN_BUCKET_SIZE] = {};

  explicit Cached(u32 mode) {
    char name[] = "/var/tmp/zn_cycle_bench_XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    dir = name;
    file_initialise();
    bool created = false;
    if (zn_disk_array_open(stats, nullptr, &array, nullptr, (dir + "/index_data").c_str(), "", 1, 1,
                           static_cast<u32>(zn_cycle_size(f.settings)), 0, 0, &created) != 0 ||
        zn_cycle_write(stats, nullptr, array, f.cycle) != 0) {
      return;
    }
    env = {nullptr, f.settings, stats, nullptr, array};
    cache = zn_cycle_cache_create(mode, 0, f.present.size(), f.present.size());
    if (zn_cycle_cache_load(cache, &env, nullptr) != 0) {
      zn_cycle_cache_destroy(cache);
      cache = nullptr;
    }
  }
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;
  ~Cached() {
    if (cache != nullptr) zn_cycle_cache_destroy(cache);
    if (array != nullptr) (void)zn_disk_array_close(nullptr, nullptr, array);
    if (!dir.empty()) (void)system(("rm -rf '" + dir + "'").c_str());
    zn_statistics_destroy(stats);
  }

  // A find as the index makes it: the match function confirms the cluster.
  bool find(u64 key, u32 cluster) {
    bool found = false;
    u32 got = 0;
    u64 lookup[2] = {};
    if (zn_cycle_cache_find(cache, &env, nullptr, nullptr, key, confirm, &cluster, &found, &got,
                            lookup, bucket) != 0) {
      return false;
    }
    return found;
  }
  static u64 confirm(void* context, log_object*, void*, u32 cluster, bool* matched) {
    *matched = cluster == *static_cast<const u32*>(context);
    return 0;
  }
};

void BM_CacheFindHit(benchmark::State& state) {
  Cached c(static_cast<u32>(state.range(0)));
  if (c.cache == nullptr) return state.SkipWithError("no index data file under /var/tmp");
  u64 i = 0;
  u64 hits = 0;
  for (auto _ : state) {
    const zn_cycle_entry& e = c.f.present[i];
    hits += c.find(e.key, e.cluster) ? 1 : 0;
    if (++i == c.f.present.size()) i = 0;
  }
  if (hits != static_cast<u64>(state.iterations())) state.SkipWithError("a present key was missed");
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheFindMiss(benchmark::State& state) {
  Cached c(static_cast<u32>(state.range(0)));
  if (c.cache == nullptr) return state.SkipWithError("no index data file under /var/tmp");
  u64 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.find(c.f.absent[i], 1));
    if (++i == c.f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheAdd(benchmark::State& state) {
  Cached c(static_cast<u32>(state.range(0)));
  if (c.cache == nullptr) return state.SkipWithError("no index data file under /var/tmp");
  u64 i = 0;
  for (auto _ : state) {
    const u64 key = c.f.absent[i];
    if (zn_cycle_cache_add_entry(c.cache, &c.env, 7, key, c.bucket) != 0 ||
        zn_cycle_cache_remove_entry(c.cache, &c.env, 7, key, c.bucket, false) != 0) {
      return state.SkipWithError("add or remove failed");
    }
    if (++i == c.f.absent.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Arg: the split threshold as a percentage of the capacity.
void BM_RunBitmapFalsePositives(benchmark::State& state) {
  Filled f(state.range(0));
  zn_bitmap bitmap{};
  zn_bitmap_initialise(&bitmap, f.settings, f.present.size());
  zn_bitmap_rebuild(&bitmap, nullptr, f.cycle);
  u64 i = 0;
  u64 tested = 0;
  u64 maybe = 0;
  for (auto _ : state) {
    maybe += zn_bitmap_test_key(&bitmap, f.absent[i]) ? 1 : 0;
    tested++;
    if (++i == f.absent.size()) i = 0;
  }
  state.counters["false_positive_rate"] = static_cast<double>(maybe) / static_cast<double>(tested);
  state.counters["bitmap_bytes"] = static_cast<double>(bitmap.bits_per_run / 8);
  state.SetItemsProcessed(state.iterations());
  zn_bitmap_finalise(&bitmap);
}

}  // namespace

BENCHMARK(BM_CycleFindHit);
BENCHMARK(BM_MapFindHit);
BENCHMARK(BM_CycleFindMiss);
BENCHMARK(BM_MapFindMiss);
BENCHMARK(BM_CycleAdd);
BENCHMARK(BM_MapAdd);
BENCHMARK(BM_CacheFindHit)
    ->Arg(ZN_CACHE_MODE_HYBRID)
    ->Arg(ZN_CACHE_MODE_MEMORY)
    ->Arg(ZN_CACHE_MODE_COMPACT);
BENCHMARK(BM_CacheFindMiss)
    ->Arg(ZN_CACHE_MODE_HYBRID)
    ->Arg(ZN_CACHE_MODE_MEMORY)
    ->Arg(ZN_CACHE_MODE_COMPACT);
BENCHMARK(BM_CacheAdd)
    ->Arg(ZN_CACHE_MODE_HYBRID)
    ->Arg(ZN_CACHE_MODE_MEMORY)
    ->Arg(ZN_CACHE_MODE_COMPACT);
BENCHMARK(BM_CycleReadAccounted);
BENCHMARK(BM_CycleReadRawPread);
BENCHMARK(BM_BucketReadAccounted);
BENCHMARK(BM_BucketReadRawPread);
BENCHMARK(BM_RunBitmapFalsePositives)->Arg(45)->Arg(67)->Arg(90);
