// The cluster cache and its machinery, each beside its natural peer in the
// same run. Sections:
//   (a) new clusters filled with 16 KiB blocklets and written back, beside
//       raw I/O of the same bytes;
//   (b) complete check-outs of uncached clusters and the extraction of 16
//       blocklets of each, beside raw pread of the same ranges;
//   (c) a cached check-out and check-in beside a std::unordered_map lookup
//       under a std::mutex;
//   (d) the blocklet map (the cluster cache index's table) at 1 and 8
//       threads beside libcuckoo's cuckoohash_map<u64, u32> (its own
//       locking) and std::unordered_map<u64, u32> under one std::mutex.
//
// (a)-(c) run one cache over a store on a real disk at the default
// settings (8 MiB bodies, direct I/O, 128 MiB header and body caches, the
// cluster cache index on), no integrity checks due, and an extractor in the
// calls table that copies each blocklet's stored bytes. Each round:
//   (a) C new clusters (C = 16) filled with 16 KiB blocklets (until full),
//       each checked in with write-back, the 16 of a batch then flushed
//       (zn_cluster_cache_flush_clusters); CompressionFunction None, and in
//       a second store LZJB (blocklets of text-like data that LZJB halves).
//       Peer: per cluster one pwrite of the same body bytes to a file of
//       its own and fdatasync; per cluster a 32 KiB header appended to one
//       file, synced per batch. Rates are of the blocklets' plain bytes.
//   (b) the None store's clusters of the round, after the cache was
//       emptied (flush_modified, evict_clean) and every file's pages were
//       dropped (posix_fadvise; the body tree reads with direct I/O
//       anyway): each checked out complete, 16 blocklets spread over it
//       extracted through zn_cluster_cache_get_blocklets, checked in.
//       Peer: pread of the raw files' header entry and whole body, then the
//       same 16 blocklets copied out of the buffer.
//   (c) cached check-out and check-in of the clusters (b) left in the body
//       cache, round robin, on one thread; peer: a lookup of the same
//       numbers in a std::unordered_map<u32, void*> under a std::mutex.
// Targets: (a) writes at least 0.70x the raw rate (None); (b) complete reads
// at least 0.80x the raw rate. ZN_CLUSTER_CACHE_BENCH_DIR puts the store
// elsewhere (default zn_cluster_cache_bench_data/ in the working
// directory; its file system type is printed: a tmpfs there measures
// memory, not a disk); ZN_CLUSTER_CACHE_BENCH_CLUSTERS is C (rounded up to
// a multiple of 16); ZN_CLUSTER_CACHE_BENCH_CACHE_ROUNDS the rounds of
// (a)-(c) (3).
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
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <libcuckoo/cuckoohash_map.hh>

#include "bench/support/page_cache.h"
#include "bench/support/rounds.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_blocklet_map.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_calls.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;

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

// ---------------------------------------------------------------- (a)-(c)

constexpr u32 kBatchClusters = 16;
constexpr u32 kBlocklet = 16384;
constexpr u32 kExtracted = 16;
// A request's buffer: a stored plain blocklet is its data and a short
// element header.
constexpr u32 kRequestBuffer = kBlocklet + 64;
constexpr u64 kHeaderEntry = 32768;
constexpr u32 kPatterns = 64;
constexpr u32 kCompressionNone = 0;
constexpr u32 kCompressionLzjb = 7;

bool ok_of(u64 es, const char* stage) {
  if (es == 0) return true;
  fprintf(stderr, "failed: %s: %s\n", stage, es_text(es, 1));
  es_free(es);
  return false;
}

void discard(void*, u32, const char*, const char*, const char*, const char*, u32, const char*) {}

// The extractor of the calls table: each requested blocklet's stored bytes
// copied to its buffer, as the plain (None) form returns them.
u64 copy_blocklets(zn_blocklet_extractor*, log_object*, zn_cluster_header* header, hx_compress_set,
                   zn_cluster_context*, const u8* data, u64 data_offset, u64 data_length,
                   array_t* requests, u64 first, u64 count) {
  const zn_cluster_blocklets* table = zn_cluster_header_get_blocklets(header);
  for (u64 i = first; i < first + count; i++) {
    auto* r = static_cast<zn_cluster_blocklet_request*>(array_get_element(requests, i));
    const u64 at = zn_cluster_blocklets_get_offset(table, r->index);
    const u64 n = zn_cluster_blocklets_get_serialised_length(table, r->index);
    if (at < data_offset || at + n > data_offset + data_length || n > r->buffer_size) {
      return es_create(1, "Blocklet %u (%lu bytes at %lu) lies outside the %lu bytes given.",
                       r->index, static_cast<unsigned long>(n), static_cast<unsigned long>(at),
                       static_cast<unsigned long>(data_length));
    }
    memcpy(r->buffer, data + (at - data_offset), n);
    r->length = static_cast<u32>(n);
  }
  return 0;
}

// Blocklet data: one of kPatterns text-like 16 KiB blocks (LZJB about
// halves them), stamped with the cluster and index so that every blocklet
// of the run is distinct.
class Blocklets {
 public:
  explicit Blocklets(u32 hash_function) : hash_function_(hash_function) {
    const char* const words[] = {"cluster ", "blocklet ", "header ", "body ",  "store ",
                                 "backup ",  "stream ",   "index ",  "queue ", "flush "};
    for (u32 p = 0; p < kPatterns; p++) {
      std::string text;
      u64 x = p + 1;
      while (text.size() < kBlocklet) {
        x = mix(x);
        text += words[x % 10];
        text += std::to_string(x % 100000);
        text += (x >> 20) % 7 == 0 ? '\n' : ' ';
      }
      patterns_.emplace_back(text.begin(), text.begin() + kBlocklet);
    }
  }
  // The data of blocklet `index` of `cluster`.
  const u8* data(u32 cluster, u32 index) {
    buffer_ = patterns_[(cluster * 7 + index) % kPatterns];
    const u64 stamp = (static_cast<u64>(cluster) << 32) | index;
    memcpy(buffer_.data(), &stamp, sizeof stamp);
    return buffer_.data();
  }
  // The hashes of blocklets [0, count) of `cluster` (untimed preparation).
  void hash(u32 cluster, u32 count, std::vector<u8>* out) {
    signature* sg = sg_create(hash_function_);
    width_ = sg_get_width(sg);
    out->resize(static_cast<size_t>(count) * width_);
    for (u32 i = 0; i < count; i++) sg_whole(sg, data(cluster, i), kBlocklet, &(*out)[i * width_]);
    sg_destroy(sg);
  }
  u32 width() const { return width_; }

 private:
  u32 hash_function_;
  u32 width_ = 0;
  std::vector<std::vector<u8>> patterns_;
  std::vector<u8> buffer_;
};

// One cache over a store directory on disk, at the default settings but
// the compression function.
struct CacheStore {
  zn_settings* settings = zn_settings_create();
  zn_statistics* stats = zn_statistics_create();
  zn_states* states = zn_states_create();
  log_object* log = log_create(nullptr, nullptr, nullptr);
  hx_quarantine* quarantine = nullptr;
  zn_cluster_cache* cache = nullptr;
  zn_cluster_cache_calls calls{copy_blocklets, nullptr, nullptr, nullptr};
  u32 next = 1;    // the next new cluster number
  u32 filled = 0;  // the blocklets the last new cluster took

  CacheStore() { log_set_callback(log, discard, nullptr); }
  ~CacheStore() {
    if (cache != nullptr) ok_of(zn_cluster_cache_destroy(cache, log), "destroy");
    if (quarantine != nullptr) hx_quarantine_destroy(quarantine);
    log_destroy(log);
    zn_states_destroy(states);
    zn_statistics_destroy(stats);
    zn_settings_destroy(settings);
  }
  bool start(const std::string& directory, u32 compression) {
    zn_settings_set_integer(settings, ZN_SETTING_CompressionFunction, compression);
    const std::string root = directory + "/store/";
    mkdir(directory.c_str(), 0755);
    mkdir(root.c_str(), 0755);
    return ok_of(hx_quarantine_create(nullptr, 0, (directory + "/quarantine").c_str(), 1 << 30,
                                      HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine),
                 "quarantine") &&
           ok_of(zn_cluster_body_tree_create_directory(stats, log, root.c_str()), "body tree") &&
           ok_of(zn_cluster_header_log_create(stats, settings, states, log, root.c_str()),
                 "header log") &&
           ok_of(zn_cluster_cache_create(&cache, log, stats, states, root.c_str(), settings,
                                         nullptr, quarantine, nullptr, &calls, true),
                 "cache");
  }
};

// (a) Fills `clusters` new clusters of the store and writes them back, a
// flush every batch; the plain bytes added go to *bytes. Hashes are made
// before each batch, outside the time.
// stages: the seconds spent filling (check-out, additions, check-in) and
// flushing.
bool cache_write(CacheStore* s, Blocklets* blocklets, u32 per_cluster, u32 clusters,
                 double* seconds, u64* bytes, double stages[2]) {
  std::vector<std::vector<u8>> hashes(kBatchClusters);
  array_t* list = array_create(sizeof(u32));
  bool ok = true;
  for (u32 done = 0; done < clusters && ok; done += kBatchClusters) {
    const u32 first = s->next;
    for (u32 k = 0; k < kBatchClusters; k++) blocklets->hash(first + k, per_cluster, &hashes[k]);
    array_clear(list);
    const auto t0 = std::chrono::steady_clock::now();
    for (u32 k = 0; k < kBatchClusters && ok; k++) {
      const u32 number = s->next++;
      zn_cluster* c = nullptr;
      ok = ok_of(zn_cluster_cache_check_out_unlimited(s->cache, s->log, number, 0, &c), "new");
      if (!ok) break;
      u32 added = 0;
      while (added < per_cluster &&
             zn_cluster_add_blocklet(c, s->stats, ZN_CLUSTER_OWN_COMPRESSION,
                                     blocklets->data(number, added), kBlocklet, kBlocklet,
                                     &hashes[k][added * blocklets->width()], 0, 1, s->log) == 1) {
        added++;
      }
      s->filled = added;
      *bytes += static_cast<u64>(added) * kBlocklet;
      ok = ok_of(zn_cluster_cache_check_in(s->cache, c, ZN_CLUSTER_CACHE_CHECK_IN_WRITE),
                 "check-in");
      array_append(list, &number);
    }
    const auto t1 = std::chrono::steady_clock::now();
    ok = ok && ok_of(zn_cluster_cache_flush_clusters(s->cache, s->log, list), "flush");
    *seconds += seconds_since(t0);
    stages[0] += std::chrono::duration<double>(t1 - t0).count();
    stages[1] += seconds_since(t1);
  }
  array_destroy(list);
  return ok;
}

// The raw peer's files: a body file per cluster, one header file.
struct RawStore {
  std::string directory;
  int header_fd = -1;
  u64 header_end = 0;
  std::vector<u64> header_at;  // each cluster's header offset, by number - 1
  std::vector<u64> body_length;

  ~RawStore() {
    if (header_fd >= 0) close(header_fd);
  }
  bool start(const std::string& where) {
    directory = where + "/";
    mkdir(directory.c_str(), 0755);
    header_fd = open((directory + "headers").c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    return header_fd >= 0;
  }
  std::string body(u32 cluster) const { return directory + std::to_string(cluster); }
};

// (a)'s peer: the same clusters' body bytes (made before, outside the
// time, batch by batch) written as above.
bool raw_write(RawStore* r, Blocklets* blocklets, u32 per_cluster, u32 first, u32 clusters,
               double* seconds, u64* bytes) {
  std::vector<u8> bodies(static_cast<size_t>(kBatchClusters) * per_cluster * kBlocklet);
  std::vector<u8> header(kHeaderEntry, 0x5A);
  bool ok = true;
  for (u32 done = 0; done < clusters && ok; done += kBatchClusters) {
    for (u32 k = 0; k < kBatchClusters; k++) {
      for (u32 i = 0; i < per_cluster; i++) {
        memcpy(&bodies[(static_cast<size_t>(k) * per_cluster + i) * kBlocklet],
               blocklets->data(first + done + k, i), kBlocklet);
      }
    }
    const u64 length = static_cast<u64>(per_cluster) * kBlocklet;
    const auto t0 = std::chrono::steady_clock::now();
    for (u32 k = 0; k < kBatchClusters && ok; k++) {
      const u32 number = first + done + k;
      const int fd = open(r->body(number).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      ok = fd >= 0 &&
           pwrite(fd, &bodies[static_cast<size_t>(k) * length], length, 0) ==
               static_cast<ssize_t>(length) &&
           fdatasync(fd) == 0;
      if (fd >= 0) close(fd);
      ok = ok && pwrite(r->header_fd, header.data(), kHeaderEntry,
                        static_cast<off_t>(r->header_end)) == static_cast<ssize_t>(kHeaderEntry);
      if (r->header_at.size() < number) r->header_at.resize(number), r->body_length.resize(number);
      r->header_at[number - 1] = r->header_end;
      r->body_length[number - 1] = length;
      r->header_end += kHeaderEntry;
      *bytes += length;
    }
    ok = ok && fdatasync(r->header_fd) == 0;
    *seconds += seconds_since(t0);
  }
  if (!ok) fprintf(stderr, "failed: raw write\n");
  return ok;
}

// The indexes of the 16 blocklets extracted from a cluster of `count`.
u32 extracted_index(u32 k, u32 count) { return k * count / kExtracted; }

// (b) Complete check-outs of clusters [first, first + clusters) and the
// extraction of 16 blocklets of each; the cache is emptied and the pages
// dropped first, outside the time. *bytes: the bodies' lengths.
// stages: the seconds of the check-outs, extractions and check-ins.
bool cache_read(CacheStore* s, const std::string& directory, u32 first, u32 clusters,
                double* seconds, u64* bytes, double stages[3]) {
  bool ok = ok_of(zn_cluster_cache_flush_modified(s->cache, s->log), "flush") &&
            ok_of(zn_cluster_cache_evict_clean(s->cache, s->log), "evict");
  bench_page_cache::drop_tree(directory);
  std::vector<std::vector<u8>> buffers(kExtracted, std::vector<u8>(kRequestBuffer));
  array_t* requests = array_create(sizeof(zn_cluster_blocklet_request));
  const auto t0 = std::chrono::steady_clock::now();
  for (u32 number = first; number < first + clusters && ok; number++) {
    zn_cluster* c = nullptr;
    auto t = std::chrono::steady_clock::now();
    ok = ok_of(zn_cluster_cache_check_out_unlimited(s->cache, s->log, number,
                                                    ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &c),
               "check-out");
    stages[0] += seconds_since(t);
    if (!ok) break;
    t = std::chrono::steady_clock::now();
    const u32 count = zn_cluster_get_blocklet_count(c);
    array_clear(requests);
    for (u32 k = 0; k < kExtracted; k++) {
      zn_cluster_blocklet_request r{
          buffers[k].data(), kRequestBuffer, extracted_index(k, count), false, 0, 0};
      array_append(requests, &r);
    }
    ok = ok_of(zn_cluster_cache_get_blocklets(s->cache, s->log, c, hx_compress_set_all_supported(),
                                              nullptr, requests),
               "get blocklets");
    *bytes += zn_cluster_get_body_length(c);
    stages[1] += seconds_since(t);
    t = std::chrono::steady_clock::now();
    ok = ok_of(zn_cluster_cache_check_in(s->cache, c, 0), "check-in") && ok;
    stages[2] += seconds_since(t);
  }
  *seconds += seconds_since(t0);
  array_destroy(requests);
  return ok;
}

// (b)'s peer: the header entry and the whole body of each cluster read by
// pread, from dropped pages, and the same 16 blocklets copied out.
bool raw_read(const RawStore& r, u32 per_cluster, u32 first, u32 clusters, double* seconds,
              u64* bytes) {
  bench_page_cache::drop_tree(r.directory);
  std::vector<u8> header(kHeaderEntry);
  std::vector<u8> body(static_cast<size_t>(per_cluster) * kBlocklet);
  std::vector<std::vector<u8>> buffers(kExtracted, std::vector<u8>(kBlocklet));
  bool ok = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (u32 number = first; number < first + clusters && ok; number++) {
    const u64 length = r.body_length[number - 1];
    ok = pread(r.header_fd, header.data(), kHeaderEntry,
               static_cast<off_t>(r.header_at[number - 1])) == static_cast<ssize_t>(kHeaderEntry);
    const int fd = open(r.body(number).c_str(), O_RDONLY);
    ok = ok && fd >= 0 && pread(fd, body.data(), length, 0) == static_cast<ssize_t>(length);
    if (fd >= 0) close(fd);
    for (u32 k = 0; k < kExtracted && ok; k++) {
      memcpy(buffers[k].data(), &body[extracted_index(k, per_cluster) * kBlocklet], kBlocklet);
    }
    *bytes += length;
  }
  *seconds += seconds_since(t0);
  if (!ok) fprintf(stderr, "failed: raw read\n");
  return ok;
}

// (c) `operations` cached check-outs and check-ins of `clusters` round
// robin; seconds.
bool cache_cached(CacheStore* s, const std::vector<u32>& clusters, u64 operations,
                  double* seconds) {
  bool ok = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (u64 i = 0; i < operations && ok; i++) {
    zn_cluster* c = nullptr;
    ok = ok_of(zn_cluster_cache_check_out_unlimited(s->cache, s->log, clusters[i % clusters.size()],
                                                    ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &c),
               "cached check-out") &&
         ok_of(zn_cluster_cache_check_in(s->cache, c, 0), "cached check-in");
  }
  *seconds = seconds_since(t0);
  return ok;
}

// (c)'s peer.
double map_cached(const std::vector<u32>& clusters, u64 operations) {
  std::unordered_map<u32, void*> map;
  for (u32 c : clusters) map[c] = &map;
  std::mutex mutex;
  u64 found = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (u64 i = 0; i < operations; i++) {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = map.find(clusters[i % clusters.size()]);
    if (it != map.end() && it->second != nullptr) found++;
  }
  const double seconds = seconds_since(t0);
  benchmark::DoNotOptimize(found);
  return seconds;
}

// Bytes this process had the storage layer read (/proc/self/io), to show
// that (b)'s reads reached the disk; 0 when unknown.
u64 storage_read_bytes() {
  FILE* f = fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  unsigned long long value = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "read_bytes: %llu", &value) == 1) break;
  }
  fclose(f);
  return value;
}

double rate(u64 bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

void BM_ClusterCache(benchmark::State& state) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  file_initialise();
  const char* env_dir = getenv("ZN_CLUSTER_CACHE_BENCH_DIR");
  const char* env_clusters = getenv("ZN_CLUSTER_CACHE_BENCH_CLUSTERS");
  const char* env_rounds = getenv("ZN_CLUSTER_CACHE_BENCH_CACHE_ROUNDS");
  const std::string root = env_dir != nullptr ? env_dir : "zn_cluster_cache_bench_data";
  const u32 asked = env_clusters != nullptr ? static_cast<u32>(atoi(env_clusters)) : 16;
  const u32 clusters =
      std::max<u32>(1, (asked + kBatchClusters - 1) / kBatchClusters) * kBatchClusters;
  const int rounds = env_rounds != nullptr ? atoi(env_rounds) : 3;
  constexpr u64 kCachedOperations = 200000;
  // Fewer than the body cache holds after (b), so that none is read.
  constexpr u32 kResident = 8;
  for (auto _ : state) {
  }
  std::filesystem::remove_all(root);
  mkdir(root.c_str(), 0755);
  struct statfs fs {};
  statfs(root.c_str(), &fs);

  // A run leaves about 1 GiB behind otherwise; declared before the stores
  // so that it goes after them.
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_at_end{root};
  CacheStore plain, lzjb;
  RawStore raw;
  bool ok = plain.start(root + "/none", kCompressionNone) &&
            lzjb.start(root + "/lzjb", kCompressionLzjb) && raw.start(root + "/raw");
  // Until the first cluster shows how many a body takes (its table's
  // entries take room too).
  u32 per_cluster = static_cast<u32>(
      zn_settings_get_integer(plain.settings, ZN_SETTING_ClusterBodySize) / kBlocklet);
  Blocklets blocklets(zn_settings_get_hash_function(plain.settings));
  // Figures per round: MB/s of plain bytes, operations per second.
  std::vector<double> write_none, write_lzjb, write_raw, read_cache, read_raw, cached, locked;
  // (b)'s bytes read from the storage per body byte asked, all rounds.
  u64 disk_cache = 0, disk_raw = 0, asked_cache = 0, asked_raw = 0;
  // (b)'s stages per cluster, all rounds: check-out, extraction, check-in.
  double stages[3] = {0, 0, 0};
  // (a)'s stages, all rounds: filling and flushing, None and LZJB.
  double write_stages[2][2] = {{0, 0}, {0, 0}};
  u64 written_clusters = 0;
  u64 read_clusters = 0;
  const std::string load_before = load_average();
  for (int round = 0; round < rounds && ok; round++) {
    const u32 first = plain.next;
    double s_none = 0, s_lzjb = 0, s_raw = 0, s_read = 0, s_pread = 0, s_cached = 0;
    u64 b_none = 0, b_lzjb = 0, b_raw = 0, b_read = 0, b_pread = 0;
    // Batch by batch, so that the disk's moods fall on every subject.
    for (u32 done = 0; done < clusters && ok; done += kBatchClusters) {
      ok = cache_write(&plain, &blocklets, per_cluster, kBatchClusters, &s_none, &b_none,
                       write_stages[0]);
      per_cluster = plain.filled;
      ok = ok &&
           raw_write(&raw, &blocklets, per_cluster, first + done, kBatchClusters, &s_raw, &b_raw) &&
           cache_write(&lzjb, &blocklets, per_cluster, kBatchClusters, &s_lzjb, &b_lzjb,
                       write_stages[1]);
    }
    written_clusters += clusters;
    u64 disk = storage_read_bytes();
    ok = ok && raw_read(raw, per_cluster, first, clusters, &s_pread, &b_pread);
    disk_raw += storage_read_bytes() - disk;
    disk = storage_read_bytes();
    ok = ok && cache_read(&plain, root + "/none", first, clusters, &s_read, &b_read, stages);
    read_clusters += clusters;
    disk_cache += storage_read_bytes() - disk;
    asked_cache += b_read;
    asked_raw += b_pread;
    std::vector<u32> resident;
    for (u32 k = 0; k < kResident; k++) resident.push_back(first + clusters - 1 - k);
    ok = ok && cache_cached(&plain, resident, kCachedOperations, &s_cached);
    const double s_map = map_cached(resident, kCachedOperations);
    write_none.push_back(rate(b_none, s_none));
    write_lzjb.push_back(rate(b_lzjb, s_lzjb));
    write_raw.push_back(rate(b_raw, s_raw));
    read_cache.push_back(rate(b_read, s_read));
    read_raw.push_back(rate(b_pread, s_pread));
    cached.push_back(s_cached > 0 ? kCachedOperations / s_cached : 0);
    locked.push_back(s_map > 0 ? kCachedOperations / s_map : 0);
  }
  if (!ok) {
    state.SkipWithError("a stage failed");
    return;
  }
  printf(
      "\n(a)-(c) cluster cache in %s (file system type 0x%lx), %u clusters of %u x 16 KiB "
      "blocklets a round; load average before: %s, after: %s; %d rounds, medians\n",
      root.c_str(), static_cast<unsigned long>(fs.f_type), clusters, per_cluster,
      load_before.c_str(), load_average().c_str(), rounds);
  const double wn = median(write_none), wl = median(write_lzjb), wr = median(write_raw);
  const double rc = median(read_cache), rr = median(read_raw);
  printf("(a) write-back, MB/s of plain bytes: cache None %.1f, cache LZJB %.1f, raw %.1f\n", wn,
         wl, wr);
  printf("    cache per cluster: fill %.2f ms, flush %.2f ms (LZJB: fill %.2f ms, flush %.2f ms)\n",
         written_clusters > 0 ? write_stages[0][0] * 1e3 / written_clusters : 0,
         written_clusters > 0 ? write_stages[0][1] * 1e3 / written_clusters : 0,
         written_clusters > 0 ? write_stages[1][0] * 1e3 / written_clusters : 0,
         written_clusters > 0 ? write_stages[1][1] * 1e3 / written_clusters : 0);
  printf("    target: None / raw >= 0.70: %.2f (LZJB / raw %.2f)\n", wr > 0 ? wn / wr : 0,
         wr > 0 ? wl / wr : 0);
  printf("(b) complete check-out + 16 blocklets, MB/s of bodies: cache %.1f, raw pread %.1f\n", rc,
         rr);
  printf(
      "    target: cache / raw >= 0.80: %.2f; bytes read from storage per body byte: cache "
      "%.2f, raw %.2f\n",
      rr > 0 ? rc / rr : 0, asked_cache > 0 ? static_cast<double>(disk_cache) / asked_cache : 0,
      asked_raw > 0 ? static_cast<double>(disk_raw) / asked_raw : 0);
  printf("    cache per cluster: check-out %.2f ms, extraction %.3f ms, check-in %.3f ms\n",
         read_clusters > 0 ? stages[0] * 1e3 / read_clusters : 0,
         read_clusters > 0 ? stages[1] * 1e3 / read_clusters : 0,
         read_clusters > 0 ? stages[2] * 1e3 / read_clusters : 0);
  printf(
      "(c) cached check-out + check-in: %.2f M/s (%.0f ns); map lookup under mutex %.2f M/s "
      "(%.0f ns)\n",
      median(cached) / 1e6, 1e9 / median(cached), median(locked) / 1e6, 1e9 / median(locked));
  state.counters["write_x_raw"] = wr > 0 ? wn / wr : 0;
  state.counters["write_lzjb_x_raw"] = wr > 0 ? wl / wr : 0;
  state.counters["read_x_raw"] = rr > 0 ? rc / rr : 0;
}

BENCHMARK(BM_ClusterCache)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
