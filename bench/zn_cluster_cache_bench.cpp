// The cluster cache and its machinery, each beside its natural peer in the
// same run. Sections:
//   (a) new clusters filled and written back         [to come: the cache]
//   (b) complete check-outs of uncached clusters      [to come: the cache]
//   (c) a cached check-out and check-in               [to come: the cache]
//   (d) the blocklet map (the cluster cache index's table) at 1 and 8
//       threads beside libcuckoo's cuckoohash_map<u64, u32> (its own
//       locking) and std::unordered_map<u64, u32> under one std::mutex.
//
// (d) Each subject is built for N entries (N = 2^20) and then timed, in
// operations per second of all its threads together, for:
//   add     N new keys (spread over the threads);
//   hit     a lookup of each present key (the map appends its cluster
//           numbers to the thread's array, cleared before each lookup);
//   miss    a lookup of N absent keys;
//   remove  each present key removed.
// Keys are a 64-bit mix of their number, as blocklet hash keys are
// uniformly spread. Rounds are interleaved (every subject and thread count
// once per round); figures are medians with the load average before and
// after. Target: the blocklet map within 2x of libcuckoo at 8 threads
// (its rate at least half of libcuckoo's, row by row).
// ZN_CLUSTER_CACHE_BENCH_ENTRIES (the exponent, default 20),
// ZN_CLUSTER_CACHE_BENCH_ROUNDS (5).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <libcuckoo/cuckoohash_map.hh>

#include "bench/support/rounds.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/cluster/zn_blocklet_map.h"

namespace {

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;

// ---------------------------------------------------------------- (a)-(c)
// Room for the cache's sections: new clusters written back beside raw I/O,
// complete check-outs beside raw pread, a cached check-out and check-in
// beside a std::unordered_map lookup under a std::mutex.

// ---------------------------------------------------------------- (d)

u64 mix(u64 x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

u64 present_key(u64 i) { return mix(i); }
u64 absent_key(u64 i) { return mix(i | (1ull << 62)); }
u32 cluster_of(u64 i) { return static_cast<u32>(i % 0xFFFFFFF0u) + 1; }

enum Row { kAdd, kHit, kMiss, kRemove, kRows };
const char* const kRowNames[kRows] = {"add", "hit", "miss", "remove"};

// One subject's operations on one thread; `thread` names its per-thread
// state (the map's lookup array).
class Subject {
 public:
  virtual ~Subject() = default;
  virtual const char* name() const = 0;
  virtual void build(u64 entries, u32 threads) = 0;
  virtual void add(u64 key, u32 cluster) = 0;
  virtual bool find(u32 thread, u64 key) = 0;
  virtual void remove(u64 key, u32 cluster) = 0;
  virtual void destroy() = 0;
};

class BlockletMapSubject : public Subject {
 public:
  const char* name() const override { return "blocklet map"; }
  void build(u64 entries, u32 threads) override {
    if (zn_blocklet_map_create(entries, nullptr, &map_) != 0) abort();
    for (u32 t = 0; t < threads; t++) found_.push_back(array_create(sizeof(u32)));
  }
  void add(u64 key, u32 cluster) override { zn_blocklet_map_insert(map_, key, cluster); }
  bool find(u32 thread, u64 key) override {
    array_clear(found_[thread]);
    return zn_blocklet_map_lookup(map_, key, found_[thread]) != 0;
  }
  void remove(u64 key, u32 cluster) override { zn_blocklet_map_remove(map_, key, cluster); }
  void destroy() override {
    zn_blocklet_map_destroy(map_);
    map_ = nullptr;
    for (array_t* a : found_) array_destroy(a);
    found_.clear();
  }

 private:
  zn_blocklet_map* map_ = nullptr;
  std::vector<array_t*> found_;
};

class CuckooSubject : public Subject {
 public:
  const char* name() const override { return "libcuckoo"; }
  void build(u64 entries, u32) override {
    map_ = std::make_unique<libcuckoo::cuckoohash_map<u64, u32>>(entries);
  }
  void add(u64 key, u32 cluster) override { map_->insert(key, cluster); }
  bool find(u32, u64 key) override {
    u32 cluster = 0;
    return map_->find(key, cluster);
  }
  void remove(u64 key, u32) override { map_->erase(key); }
  void destroy() override { map_.reset(); }

 private:
  std::unique_ptr<libcuckoo::cuckoohash_map<u64, u32>> map_;
};

class MutexMapSubject : public Subject {
 public:
  const char* name() const override { return "unordered_map+mutex"; }
  void build(u64 entries, u32) override {
    map_ = std::make_unique<std::unordered_map<u64, u32>>();
    map_->reserve(entries);
  }
  void add(u64 key, u32 cluster) override {
    std::lock_guard<std::mutex> hold(mutex_);
    map_->emplace(key, cluster);
  }
  bool find(u32, u64 key) override {
    std::lock_guard<std::mutex> hold(mutex_);
    return map_->find(key) != map_->end();
  }
  void remove(u64 key, u32) override {
    std::lock_guard<std::mutex> hold(mutex_);
    map_->erase(key);
  }
  void destroy() override { map_.reset(); }

 private:
  std::unique_ptr<std::unordered_map<u64, u32>> map_;
  std::mutex mutex_;
};

// Runs body(thread, i) for i in [0, n) split over `threads` threads and
// returns the seconds from the first start to the last end.
double timed(u32 threads, u64 n, const std::function<void(u32, u64)>& body) {
  std::atomic<u32> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (u32 t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      ready++;
      while (!go.load()) std::this_thread::yield();
      for (u64 i = n * t / threads; i < n * (t + 1) / threads; i++) body(t, i);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& w : workers) w.join();
  return seconds_since(t0);
}

// One round of one subject at one thread count: operations per second of
// each row.
void run_round(Subject* s, u64 n, u32 threads, std::vector<double>* rates) {
  s->build(n, threads);
  std::atomic<u64> misses{0};
  const double add = timed(threads, n, [&](u32, u64 i) { s->add(present_key(i), cluster_of(i)); });
  const double hit = timed(threads, n, [&](u32 t, u64 i) {
    if (!s->find(t, present_key(i))) misses++;
  });
  const double miss = timed(threads, n, [&](u32 t, u64 i) {
    if (s->find(t, absent_key(i))) misses++;
  });
  const double remove =
      timed(threads, n, [&](u32, u64 i) { s->remove(present_key(i), cluster_of(i)); });
  s->destroy();
  if (misses.load() != 0) {
    fprintf(stderr, "%s: %lu wrong answers\n", s->name(),
            static_cast<unsigned long>(misses.load()));
    abort();
  }
  const double seconds[kRows] = {add, hit, miss, remove};
  for (int r = 0; r < kRows; r++) rates[r].push_back(static_cast<double>(n) / seconds[r]);
}

void BM_BlockletMap(benchmark::State& state) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* env_entries = getenv("ZN_CLUSTER_CACHE_BENCH_ENTRIES");
  const char* env_rounds = getenv("ZN_CLUSTER_CACHE_BENCH_ROUNDS");
  const u64 n = 1ull << (env_entries != nullptr ? atoi(env_entries) : 20);
  const int rounds = env_rounds != nullptr ? atoi(env_rounds) : 5;
  const std::vector<u32> thread_counts = {1, 8};
  BlockletMapSubject map;
  CuckooSubject cuckoo;
  MutexMapSubject locked;
  std::vector<Subject*> subjects = {&map, &cuckoo, &locked};
  // rates[subject][thread count][row]: one figure per round.
  std::vector<std::vector<std::vector<std::vector<double>>>> rates(
      subjects.size(), std::vector<std::vector<std::vector<double>>>(
                           thread_counts.size(), std::vector<std::vector<double>>(kRows)));
  for (auto _ : state) {
  }
  const std::string load_before = load_average();
  for (int round = 0; round < rounds; round++)
    for (size_t t = 0; t < thread_counts.size(); t++)
      for (size_t s = 0; s < subjects.size(); s++)
        run_round(subjects[s], n, thread_counts[t], rates[s][t].data());

  printf(
      "\n(d) blocklet map, %lu entries; load average before: %s, after: %s; %d rounds, "
      "medians, M operations/s (all threads)\n",
      static_cast<unsigned long>(n), load_before.c_str(), load_average().c_str(), rounds);
  printf("%-22s %7s", "subject", "threads");
  for (const char* row : kRowNames) printf(" %9s", row);
  printf("\n");
  for (size_t t = 0; t < thread_counts.size(); t++) {
    for (size_t s = 0; s < subjects.size(); s++) {
      printf("%-22s %7u", subjects[s]->name(), thread_counts[t]);
      for (int r = 0; r < kRows; r++) printf(" %9.2f", median(rates[s][t][r]) / 1e6);
      printf("\n");
    }
  }
  const size_t eight = thread_counts.size() - 1;
  printf("target: blocklet map / libcuckoo at %u threads >= 0.50:", thread_counts[eight]);
  for (int r = 0; r < kRows; r++) {
    printf(" %s %.2f", kRowNames[r], median(rates[0][eight][r]) / median(rates[1][eight][r]));
  }
  printf("\n");
}

BENCHMARK(BM_BlockletMap)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
