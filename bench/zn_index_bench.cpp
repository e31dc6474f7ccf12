// The blocklet index's lookups and additions under its cycle locks, in
// each cache mode, beside the hash maps a deduplicating store could use
// instead, in the same run:
//   index <mode>   zn_index at the default settings (512 KiB cycles,
//                  grown by splits from S / 32768 cycles) in a directory on
//                  disk: Memory, Compact, Hybrid and Disk (the Disk index
//                  filled in Memory mode, then opened again in Disk mode);
//   map            std::unordered_map<u64, u32>, bare on one thread, under
//                  one std::shared_mutex on eight (shared for finds,
//                  exclusive for a find and its insert);
//   cuckoo         libcuckoo's cuckoohash_map<u64, u32>, its own locking;
//   pread          the floor of the Disk mode: one 512-byte pread at a
//                  random aligned offset of a file as large as the index's
//                  data, with O_DIRECT as the index's at DirectIO 1 (the
//                  default: Hybrid and Disk lookups reach the device).
// Each holds S keys (S = 2^20, 2^22, 2^24). Rows, in operations per second
// per thread, on one thread and on eight at once (2^16 lookups or 2^13
// additions per row and round, shared by its threads; a Disk add row
// 1/64 of that):
//   hit     lock the cycle of a present key's hash, find it (the match
//           function compares the cluster), unlock; for the maps a find;
//   miss    the same for an absent key;
//   add     lock, find (a miss), add after the lookup, unlock, of a new
//           key; for the maps a find and an insert.
// Also printed: the fill (eight threads adding S keys), and the memory per
// entry (the index's own figures; the maps' heap growth by mallinfo2).
// Rounds are interleaved (every subject's rows once per round); figures
// are medians with the load average before and after.
// Targets: Memory and Compact hits at least 1/4 of the map's on one
// thread; eight threads at least 3x one; every mode but Disk at least 1M
// lookups per second per thread (ingest asks about 64k per GB/s); Disk at
// least 80% of pread's rate at the same concurrency.
// ZN_INDEX_BENCH_DIR (default /var/tmp), ZN_INDEX_BENCH_SIZES (the
// exponents, default "20,22,24"), ZN_INDEX_BENCH_ROUNDS (5).
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <libcuckoo/cuckoohash_map.hh>

#include "bench/support/rounds.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/index/zn_index_cache.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr u32 kThreads = 8;
constexpr u64 kLookups = 1u << 16;  // per round and row, shared by its threads
constexpr u64 kAdds = 1u << 13;     // likewise, additions (they stay: the index grows a little)

// splitmix64: a bijection, so present (even) and absent (odd) inputs never
// meet.
u64 mix(u64 x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
u64 present_key(u64 i) { return mix(2 * i); }
u64 absent_key(u64 i) { return mix(2 * i + 1); }
u32 cluster_of(u64 key) { return static_cast<u32>(key >> 33) | 1; }

// A 32-byte hash whose key (first 8 bytes, little-endian) is `key`.
struct Hash {
  u8 b[32];
  explicit Hash(u64 key) {
    for (int i = 0; i < 8; ++i) b[i] = static_cast<u8>(key >> (8 * i));
    const u64 rest = mix(key);
    for (int i = 8; i < 32; ++i) b[i] = static_cast<u8>(rest >> (8 * (i % 8)));
  }
};

std::string error_text(u64 es) {
  if (es == 0) return "";
  std::string out = es_text(es, 3);
  es_free(es);
  return out;
}

// Bytes the heap holds, mapped blocks included (the maps' tables are).
u64 heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Runs op(thread, i) for i < per_thread on `threads` threads released at
// once: operations per second per thread, 0 when an op failed.
double run_threads(u32 threads, u64 per_thread, const std::function<bool(u32, u64)>& op) {
  std::atomic<u32> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<std::thread> workers;
  for (u32 t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (u64 i = 0; i < per_thread; ++i)
        if (!op(t, i)) failed = true;
    });
  while (ready.load() != threads) std::this_thread::yield();
  const auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& w : workers) w.join();
  const double s = seconds_since(t0);
  return failed ? 0 : per_thread / s;
}

// The rows one subject answers.
struct Subject {
  std::string name;
  // (thread, i, round, threads at once): whether the operation did as
  // expected.
  std::function<bool(u32, u64, u64, u32)> hit, miss, add;
  std::function<double()> bytes_per_entry;
  bool slow_adds = false;          // each writes to disk: fewer per round
  std::vector<double> figures[6];  // hit 1, hit 8, miss 1, miss 8, add 1, add 8
};

// ------------------------------------------------------------ the index

u64 accept_cluster(void* context, log_object*, void*, u32 cluster, bool* matched) {
  *matched = cluster == *static_cast<const u32*>(context);
  return 0;
}

struct IndexSubject {
  u32 mode = 0;
  std::string directory;
  zn_settings* settings = zn_settings_create();
  zn_statistics* statistics = zn_statistics_create();
  zn_states* states = zn_states_create();
  zn_index* x = nullptr;
  u64 filled = 0;
  std::atomic<u64> next{0};  // the next new key's number

  ~IndexSubject() {
    if (u64 es = zn_index_close(x, nullptr)) es_free(es);
    zn_states_destroy(states);
    zn_statistics_destroy(statistics);
    zn_settings_destroy(settings);
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
  }

  // Locks the key's cycle, finds it: found or not.
  bool lookup(u64 key, zn_cycle_lock* lock, u8* found) {
    const Hash h(key);
    zn_index_lock_cycle_of_hash(x, nullptr, h.b, lock);
    u32 want = cluster_of(key), cluster = 0;
    const u64 es =
        zn_index_find_entry(x, nullptr, nullptr, lock, h.b, accept_cluster, &want, found, &cluster);
    if (es != 0) es_free(es);
    return es == 0;
  }
  bool hit(u64 key) {
    zn_cycle_lock lock{};
    u8 found = 0;
    const bool ok = lookup(key, &lock, &found);
    zn_index_delete_stale_entries(x, nullptr, &lock);
    return ok && found;
  }
  bool miss(u64 key) {
    zn_cycle_lock lock{};
    u8 found = 1;
    const bool ok = lookup(key, &lock, &found);
    zn_index_delete_stale_entries(x, nullptr, &lock);
    return ok && !found;
  }
  bool add(u64 key, bool after_lookup) {
    zn_cycle_lock lock{};
    u8 found = 1;
    bool ok = true;
    const Hash h(key);
    if (after_lookup) {
      ok = lookup(key, &lock, &found) && !found;
    } else {
      zn_index_lock_cycle_of_hash(x, nullptr, h.b, &lock);
    }
    const u64 es = after_lookup
                       ? zn_index_add_entry_after_lookup(x, nullptr, &lock, cluster_of(key), h.b)
                       : zn_index_add_entry(x, nullptr, &lock, cluster_of(key), h.b);
    zn_index_delete_stale_entries(x, nullptr, &lock);
    if (es != 0) es_free(es);
    return ok && es == 0;
  }
};

const char* mode_name(u32 mode) {
  static const char* names[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
  return names[mode];
}

// An index of `keys` keys in mode `mode` under `root`; *fill its fill
// rate (keys per second, eight threads). NULL with *error on a failure.
std::unique_ptr<IndexSubject> make_index(const std::string& root, u32 mode, u64 keys, double* fill,
                                         std::string* error) {
  auto s = std::make_unique<IndexSubject>();
  s->mode = mode;
  std::string name = root + "/zn_index_bench_XXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    *error = "no directory under " + root;
    return nullptr;
  }
  s->directory = name + "/";
  zn_settings_set_defaults(s->settings);
  const u64 cycle =
      static_cast<u64>(zn_settings_get_integer(s->settings, ZN_SETTING_IndexCycleSize_));
  u64 cycles = 1;
  while (cycles * 2 <= keys / 32768) cycles *= 2;
  zn_settings_set_integer(s->settings, ZN_SETTING_IndexMinSize, static_cast<i64>(cycles * cycle));
  // A Disk index is filled in Memory mode and opened again in Disk mode:
  // its additions write a bucket each and are too slow to fill millions.
  const u32 fill_mode = mode == ZN_CACHE_MODE_DISK ? ZN_CACHE_MODE_MEMORY : mode;
  u64 es = zn_index_create(nullptr, s->statistics, s->states, s->directory.c_str(), s->settings,
                           fill_mode, &s->x);
  bool created = false;
  if (es == 0) es = zn_index_open(s->x, nullptr, cycles * cycle, &created, nullptr);
  if (es != 0) {
    *error = std::string("index ") + mode_name(mode) + ": " + error_text(es);
    return nullptr;
  }
  IndexSubject* p = s.get();
  const u64 per_thread = keys / kThreads;
  *fill = kThreads * run_threads(kThreads, per_thread, [p, per_thread](u32 t, u64 i) {
            return p->add(present_key(t * per_thread + i), false);
          });
  s->filled = per_thread * kThreads;
  s->next = s->filled;
  if (*fill == 0) {
    *error = std::string("index ") + mode_name(mode) + ": an addition failed";
    return nullptr;
  }
  if (fill_mode != mode) {
    es = zn_index_close(s->x, nullptr);
    s->x = nullptr;
    if (es == 0)
      es = zn_index_create(nullptr, s->statistics, s->states, s->directory.c_str(), s->settings,
                           mode, &s->x);
    if (es == 0) es = zn_index_open(s->x, nullptr, cycles * cycle, &created, nullptr);
    if (es != 0) {
      *error = std::string("index ") + mode_name(mode) + " reopened: " + error_text(es);
      return nullptr;
    }
  }
  return s;
}

// ------------------------------------------------------------ the maps

struct MapSubject {
  std::unordered_map<u64, u32> map;
  std::shared_mutex mutex;
  u64 filled = 0;
  std::atomic<u64> next{0};
  u64 heap = 0;
};

struct CuckooSubject {
  libcuckoo::cuckoohash_map<u64, u32> map;
  u64 filled = 0;
  std::atomic<u64> next{0};
  u64 heap = 0;
};

// A file of `bytes` bytes, written (so in the page cache).
struct RawFile {
  std::string path;
  int fd = -1;
  u64 blocks = 0;
  ~RawFile() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

bool make_raw(const std::string& root, u64 bytes, bool direct, RawFile* raw) {
  raw->path = root + "/zn_index_bench_raw.dat";
  raw->fd = open(raw->path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  if (raw->fd < 0) return false;
  std::vector<u8> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<u8>(mix(i));
  for (u64 at = 0; at < bytes; at += chunk.size())
    if (pwrite(raw->fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) !=
        static_cast<ssize_t>(chunk.size()))
      return false;
  raw->blocks = (bytes + chunk.size() - 1) / chunk.size() * (chunk.size() / 512);
  if (!direct) return true;
  // Read as the index reads its data array at DirectIO 1 (the default):
  // past the page cache.
  close(raw->fd);
  raw->fd = open(raw->path.c_str(), O_RDONLY | O_DIRECT);
  return raw->fd >= 0;
}

// Which present key a lookup picks: spread over the keys, different per
// thread and round.
u64 pick(u64 filled, u32 thread, u64 i, u64 round) {
  return mix((round << 40) ^ (static_cast<u64>(thread) << 32) ^ i) % filled;
}

void run_size(benchmark::State& state, const std::string& root, u32 exponent, int rounds) {
  const u64 keys = 1ull << exponent;
  std::vector<Subject> subjects;
  std::string error;
  std::vector<std::unique_ptr<IndexSubject>> indexes;
  printf("\nS = 2^%u keys\n", exponent);
  for (u32 mode :
       {ZN_CACHE_MODE_MEMORY, ZN_CACHE_MODE_COMPACT, ZN_CACHE_MODE_HYBRID, ZN_CACHE_MODE_DISK}) {
    double fill = 0;
    auto index = make_index(root, mode, keys, &fill, &error);
    if (!index) {
      state.SkipWithError(error.c_str());
      return;
    }
    printf("  index %-8s filled at %.3f M keys/s (8 threads), %u cycles\n", mode_name(mode),
           fill / 1e6, zn_index_get_cycle_count(index->x));
    IndexSubject* p = index.get();
    Subject s;
    s.name = std::string("index ") + mode_name(mode);
    s.slow_adds = mode == ZN_CACHE_MODE_DISK;
    s.hit = [p](u32 t, u64 i, u64 r, u32) { return p->hit(present_key(pick(p->filled, t, i, r))); };
    s.miss = [p](u32 t, u64 i, u64 r, u32) {
      return p->miss(absent_key(pick(p->filled, t, i, r)));
    };
    s.add = [p](u32, u64, u64, u32) { return p->add(present_key(p->next.fetch_add(1)), true); };
    s.bytes_per_entry = [p] {
      zn_index_statistics record{};
      zn_index_get_statistics(p->x, &record);
      const u64 entries = zn_index_get_entry_count(p->x);
      return entries == 0 ? 0.0 : double(record.index_memory + record.overhead) / entries;
    };
    subjects.push_back(std::move(s));
    indexes.push_back(std::move(index));
  }

  auto map = std::make_unique<MapSubject>();
  {
    const u64 before = heap_in_use();
    for (u64 i = 0; i < keys; ++i) map->map.emplace(present_key(i), cluster_of(present_key(i)));
    map->heap = heap_in_use() - before;
    map->filled = keys;
    map->next = keys;
    MapSubject* m = map.get();
    Subject s;
    s.name = "map";
    // One thread runs bare; several take the shared mutex.
    s.hit = [m](u32 t, u64 i, u64 r, u32 threads) {
      const u64 key = present_key(pick(m->filled, t, i, r));
      std::shared_lock<std::shared_mutex> lock(m->mutex, std::defer_lock);
      if (threads > 1) lock.lock();
      auto it = m->map.find(key);
      return it != m->map.end() && it->second == cluster_of(key);
    };
    s.miss = [m](u32 t, u64 i, u64 r, u32 threads) {
      const u64 key = absent_key(pick(m->filled, t, i, r));
      std::shared_lock<std::shared_mutex> lock(m->mutex, std::defer_lock);
      if (threads > 1) lock.lock();
      return m->map.find(key) == m->map.end();
    };
    s.add = [m](u32, u64, u64, u32 threads) {
      const u64 key = present_key(m->next.fetch_add(1));
      std::unique_lock<std::shared_mutex> lock(m->mutex, std::defer_lock);
      if (threads > 1) lock.lock();
      if (m->map.find(key) != m->map.end()) return false;
      m->map.emplace(key, cluster_of(key));
      return true;
    };
    s.bytes_per_entry = [m] { return double(m->heap) / m->filled; };
    subjects.push_back(std::move(s));
  }
  auto cuckoo = std::make_unique<CuckooSubject>();
  {
    const u64 before = heap_in_use();
    for (u64 i = 0; i < keys; ++i) cuckoo->map.insert(present_key(i), cluster_of(present_key(i)));
    cuckoo->heap = heap_in_use() - before;
    cuckoo->filled = keys;
    cuckoo->next = keys;
    CuckooSubject* c = cuckoo.get();
    Subject s;
    s.name = "cuckoo";
    s.hit = [c](u32 t, u64 i, u64 r, u32) {
      const u64 key = present_key(pick(c->filled, t, i, r));
      u32 value = 0;
      return c->map.find(key, value) && value == cluster_of(key);
    };
    s.miss = [c](u32 t, u64 i, u64 r, u32) {
      u32 value = 0;
      return !c->map.find(absent_key(pick(c->filled, t, i, r)), value);
    };
    s.add = [c](u32, u64, u64, u32) {
      const u64 key = present_key(c->next.fetch_add(1));
      u32 value = 0;
      if (c->map.find(key, value)) return false;
      return c->map.insert(key, cluster_of(key));
    };
    s.bytes_per_entry = [c] { return double(c->heap) / c->filled; };
    subjects.push_back(std::move(s));
  }
  RawFile raw;
  const bool direct = zn_settings_get_integer(indexes.back()->settings, ZN_SETTING_DirectIO) == 1;
  if (!make_raw(root, zn_index_get_size(indexes.back()->x), direct, &raw)) {
    state.SkipWithError("the raw file could not be written");
    return;
  }
  {
    RawFile* f = &raw;
    Subject s;
    s.name = "pread";
    auto read = [f](u32 t, u64 i, u64 r, u32) {
      alignas(512) u8 block[512];
      const u64 at = mix((r << 40) ^ (static_cast<u64>(t) << 32) ^ i) % f->blocks;
      return pread(f->fd, block, sizeof block, static_cast<off_t>(at * 512)) == 512;
    };
    s.hit = read;
    s.miss = read;
    subjects.push_back(std::move(s));
  }

  const std::string load_before = load_average();
  for (int r = 0; r < rounds; ++r) {
    for (Subject& s : subjects) {
      const u64 round = static_cast<u64>(r) + 1;
      auto row = [&](const std::function<bool(u32, u64, u64, u32)>& op, u32 threads, u64 count) {
        if (!op) return 0.0;
        return run_threads(threads, count / threads,
                           [&](u32 t, u64 i) { return op(t, i, round, threads); });
      };
      s.figures[0].push_back(row(s.hit, 1, kLookups));
      s.figures[1].push_back(row(s.hit, kThreads, kLookups));
      s.figures[2].push_back(row(s.miss, 1, kLookups));
      s.figures[3].push_back(row(s.miss, kThreads, kLookups));
      const u64 adds = s.slow_adds ? kAdds / 64 : kAdds;
      s.figures[4].push_back(row(s.add, 1, adds));
      s.figures[5].push_back(row(s.add, kThreads, adds));
    }
  }
  printf("  load average before: %s, after: %s; %d rounds, medians, M operations/s per thread\n",
         load_before.c_str(), load_average().c_str(), rounds);
  printf("  %-14s %8s %8s %8s %8s %8s %8s %10s\n", "subject", "hit 1", "hit 8", "miss 1", "miss 8",
         "add 1", "add 8", "bytes/key");
  for (Subject& s : subjects) {
    double m[6];
    for (int k = 0; k < 6; ++k) m[k] = median(s.figures[k]) / 1e6;
    const double bytes = s.bytes_per_entry ? s.bytes_per_entry() : 0;
    printf("  %-14s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %10.1f\n", s.name.c_str(), m[0], m[1], m[2],
           m[3], m[4], m[5], bytes);
    std::string key = s.name;
    for (char& c : key)
      if (c == ' ') c = '_';
    key += "_2^" + std::to_string(exponent);
    state.counters[key + "_hit1_Mops"] = m[0];
    state.counters[key + "_hit8_Mops"] = m[1];
  }
  // Targets as ratios, so a reader need not divide.
  const double map_hit = median(subjects[4].figures[0]);
  const double pread1 = median(subjects[6].figures[0]), pread8 = median(subjects[6].figures[1]);
  for (size_t k = 0; k < 4; ++k) {
    const Subject& s = subjects[k];
    const double h1 = median(s.figures[0]), h8 = median(s.figures[1]);
    printf("  %-14s hit 1 / map %.2f, 8 threads / one %.2f (aggregate)", s.name.c_str(),
           map_hit > 0 ? h1 / map_hit : 0, h1 > 0 ? kThreads * h8 / h1 : 0);
    if (k == 3)
      printf(", hit / pread %.2f (1 thread) %.2f (8 threads)", pread1 > 0 ? h1 / pread1 : 0,
             pread8 > 0 ? h8 / pread8 : 0);
    printf("\n");
  }
}

void BM_IndexLookups(benchmark::State& state) {
  file_initialise();
  setvbuf(stdout, nullptr, _IOLBF, 0);  // the tables as they come, in a run of minutes
  const char* env_dir = getenv("ZN_INDEX_BENCH_DIR");
  const std::string root = env_dir != nullptr ? env_dir : "/var/tmp";
  const int rounds =
      getenv("ZN_INDEX_BENCH_ROUNDS") != nullptr ? atoi(getenv("ZN_INDEX_BENCH_ROUNDS")) : 5;
  std::vector<u32> exponents;
  {
    std::stringstream list(
        getenv("ZN_INDEX_BENCH_SIZES") != nullptr ? getenv("ZN_INDEX_BENCH_SIZES") : "20,22,24");
    std::string item;
    while (std::getline(list, item, ','))
      if (!item.empty()) exponents.push_back(static_cast<u32>(atoi(item.c_str())));
  }
  struct statfs fs {};
  statfs(root.c_str(), &fs);
  for (auto _ : state) {
  }
  printf("\n%s (file system magic 0x%lx), %u threads beside one\n", root.c_str(),
         static_cast<unsigned long>(fs.f_type), kThreads);
  for (u32 e : exponents) run_size(state, root, e, rounds);
}

BENCHMARK(BM_IndexLookups)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
