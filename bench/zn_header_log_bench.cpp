// The cluster header log on a real disk, beside the same bytes moved by
// plain POSIX calls, one run (the phases build on each other).
//   append          batches of 1920 new 32 KiB headers (the defaults' entry
//                   size), each batch appended and the log flushed with its
//                   index, with plenty of space; peer: pwrite of the same
//                   1920 entries at the end of one file, then fdatasync.
//   append low      batches of 1920 changed headers of clusters picked at
//                   random from those written, under thresholds lowered so
//                   that the log runs in low space (rewrites interleaved);
//                   entries (and their bytes) written per new header,
//                   beside the ratio's expectation (1 + ratio / 100 at the
//                   free count before each batch); peer: the new headers'
//                   bytes alone, written as above.
//   open scan       an open whose tail state points at the first entry, so
//                   the tail scan reads the whole log; peer: sequential
//                   preads of the same byte count in ClusterHeaderBufferSize
//                   pieces from one file. Page caches dropped before each.
//   rebuild         an open without the index file: the complete rebuild
//                   reads every entry; same peer.
//   queue           the batches of new headers handed to the cluster queue
//                   (zn_cluster_queue_write_header, 1 thread, then 4) and
//                   the queue flushed after each; same peer as append.
// Targets: append >= 0.8x the peer's rate; open scan and rebuild >= 0.7x.
// ZN_HEADER_LOG_BENCH_DIR puts the files elsewhere (default:
// zn_header_log_bench_data/ in the working directory; its file system is
// printed: a tmpfs there measures memory, not a disk);
// ZN_HEADER_LOG_BENCH_BATCHES the batches of each append phase (default 4).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/page_cache.h"
#include "bench/support/rounds.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_header_log_internal.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "zarnel/cluster/zn_cluster_queue.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

namespace {

using bench_rounds::load_average;
using bench_rounds::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr u64 kBatch = 1920;

bool ok_of(u64 es) {
  if (es == 0) return true;
  fprintf(stderr, "%s\n", es_text(es, 1));
  es_free(es);
  return false;
}

void discard(void*, u32, const char*, const char*, const char*, const char*, u32, const char*) {}

// The peer's writer: one file, appended at the log's cadence.
struct RawLog {
  int fd = -1;
  u64 end = 0;
  bool append(const u8* data, u64 length) {
    const bool ok =
        pwrite(fd, data, length, static_cast<off_t>(end)) == static_cast<ssize_t>(length) &&
        fdatasync(fd) == 0;
    end += length;
    return ok;
  }
};

// Sequential reads of `length` bytes in `piece` bytes, from a cold cache.
bool raw_scan(const std::string& path, u64 length, u64 piece, std::vector<u8>* buffer) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  buffer->resize(piece);
  bool ok = true;
  for (u64 at = 0; at < length && ok; at += piece) {
    const u64 n = std::min(piece, length - at);
    ok = pread(fd, buffer->data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
  return close(fd) == 0 && ok;
}

struct Store {
  zn_settings* settings = zn_settings_create();
  zn_statistics* stats = zn_statistics_create();
  zn_states* states = zn_states_create();
  log_object* log = log_create(nullptr, nullptr, nullptr);
  hx_quarantine* quarantine = nullptr;
  zn_cluster_body_tree* tree = nullptr;
  zn_cluster_pool* pool = nullptr;
  zn_cluster_header_log* header_log = nullptr;
  std::string root;

  Store() { log_set_callback(log, discard, nullptr); }
  ~Store() {
    close_log();
    if (tree != nullptr) ok_of(zn_cluster_body_tree_destroy(tree, log, false));
    if (pool != nullptr) zn_cluster_pool_destroy(pool, log);
    if (quarantine != nullptr) hx_quarantine_destroy(quarantine);
    log_destroy(log);
    zn_states_destroy(states);
    zn_statistics_destroy(stats);
    zn_settings_destroy(settings);
  }
  bool start(const std::string& scratch) {
    root = scratch + "/store/";
    mkdir(root.c_str(), 0755);
    return ok_of(hx_quarantine_create(nullptr, 0, (scratch + "/quarantine").c_str(), 1 << 30,
                                      HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine)) &&
           ok_of(zn_cluster_body_tree_create_directory(stats, log, root.c_str())) &&
           ok_of(zn_cluster_body_tree_create(&tree, quarantine, log, settings, states, stats,
                                             root.c_str())) &&
           ok_of(zn_cluster_pool_create(settings, states, 16, log, &pool)) &&
           ok_of(zn_cluster_header_log_create(stats, settings, states, log, root.c_str()));
  }
  bool open_log() {
    return ok_of(zn_cluster_header_log_open(tree, pool, quarantine, log, settings, states, stats,
                                            root.c_str(), &header_log));
  }
  bool close_log() {
    if (header_log == nullptr) return true;
    const bool ok = ok_of(zn_cluster_header_log_destroy(header_log, log));
    header_log = nullptr;
    return ok;
  }
  i64 stat(u32 id) const { return zn_statistics_get(stats, id); }
};

// One batch's elements over entry buffers from make_entry (untimed).
struct Batch {
  std::vector<zn_cluster_header_log_element> elements;
  ~Batch() { clear(); }
  void clear() {
    for (auto& e : elements) delete[] e.entry;
    elements.clear();
  }
  void make(Store* s, const std::vector<u32>& clusters) {
    clear();
    for (u32 c : clusters) {
      zn_cluster* cluster = zn_cluster_pool_get(s->pool, c, false);
      elements.push_back({c, 0, zn_cluster_header_log_make_entry(s->header_log, cluster), 0, 0});
      zn_cluster_pool_put(s->pool, cluster);
    }
  }
};

// Reports the first stage that failed.
bool stage(bool ok, const char* name) {
  if (!ok) fprintf(stderr, "failed: %s\n", name);
  return ok;
}

void row(const char* name, double log_s, double raw_s, u64 bytes, benchmark::State& state) {
  const double lr = log_s > 0 ? bytes / log_s / 1e6 : 0, rr = raw_s > 0 ? bytes / raw_s / 1e6 : 0;
  printf("%-14s %10.3f %10.3f %10.1f %10.1f %8.2f\n", name, log_s, raw_s, lr, rr,
         log_s > 0 ? raw_s / log_s : 0);
  std::string key = name;
  for (char& c : key)
    if (c == ' ') c = '_';
  state.counters[key + "_x_raw"] = log_s > 0 ? raw_s / log_s : 0;
}

void BM_HeaderLog(benchmark::State& state) {
  file_initialise();
  const char* env_dir = getenv("ZN_HEADER_LOG_BENCH_DIR");
  const std::string root = env_dir != nullptr ? env_dir : "zn_header_log_bench_data";
  const char* env_batches = getenv("ZN_HEADER_LOG_BENCH_BATCHES");
  const u64 batches = env_batches != nullptr ? strtoull(env_batches, nullptr, 10) : 4;
  std::filesystem::remove_all(root);
  mkdir(root.c_str(), 0755);
  struct statfs fs {};
  statfs(root.c_str(), &fs);
  const std::string raw_dir = root + "/raw/";
  mkdir(raw_dir.c_str(), 0755);
  const std::string load_before = load_average();

  Store s;
  bool ok = stage(s.start(root) && s.open_log(), "start");
  const u64 E = ok ? zn_cluster_header_log_get_entry_size(s.header_log) : 32768;
  RawLog raw;
  raw.fd = open((raw_dir + "log").c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
  ok = ok && stage(raw.fd >= 0, "raw file");
  std::vector<u8> bytes(kBatch * E);
  for (u64 i = 0; i < bytes.size(); i++) bytes[i] = static_cast<u8>(i * 2654435761u >> 13);

  // Plenty of space: new clusters only.
  Batch batch;
  double append_log = 0, append_raw = 0;
  u32 next = 1;
  for (u64 b = 0; b < batches && ok; b++) {
    std::vector<u32> clusters;
    for (u64 i = 0; i < kBatch; i++) clusters.push_back(next++);
    batch.make(&s, clusters);
    auto t0 = Clock::now();
    ok = ok_of(zn_cluster_header_log_append(s.header_log, s.log, batch.elements.data(),
                                            batch.elements.size())) &&
         ok_of(zn_cluster_header_log_flush(s.header_log, s.log, true));
    append_log += seconds_since(t0);
    t0 = Clock::now();
    ok = stage(raw.append(bytes.data(), bytes.size()), "raw append") && ok;
    append_raw += seconds_since(t0);
  }

  // Queue write-back: the same batches of new headers handed to the
  // cluster queue (1 thread, then 4) and the queue flushed after each.
  double queue_log[2] = {0, 0}, queue_raw[2] = {0, 0};
  const u32 threads[2] = {1, 4};
  for (int t = 0; t < 2 && ok; t++) {
    zn_settings_set_integer(s.settings, ZN_SETTING_ClusterQueueThreadCount, threads[t]);
    zn_cluster_queue* queue = nullptr;
    ok = stage(ok_of(zn_cluster_queue_create(&queue, s.log, s.tree, s.header_log, s.stats,
                                             s.settings, s.states)),
               "queue create");
    for (u64 b = 0; b < batches && ok; b++) {
      auto t0 = Clock::now();
      for (u64 i = 0; i < kBatch && ok; i++) {
        zn_cluster* cluster = zn_cluster_pool_get(s.pool, next++, false);
        ok = ok_of(zn_cluster_queue_write_header(queue, cluster, true, s.log));
        zn_cluster_pool_put(s.pool, cluster);
      }
      ok = stage(ok && ok_of(zn_cluster_queue_flush(queue)), "queue write-back");
      queue_log[t] += seconds_since(t0);
      t0 = Clock::now();
      ok = stage(raw.append(bytes.data(), bytes.size()), "raw append") && ok;
      queue_raw[t] += seconds_since(t0);
    }
    if (queue != nullptr) ok = stage(ok_of(zn_cluster_queue_destroy(queue, s.log)), "queue") && ok;
  }

  // Low space: thresholds lowered (restart settings, taken at the reopen)
  // so that the changed headers of random clusters drive the log below L.
  ok = ok && stage(s.close_log(), "close after appends");
  zn_settings_set_integer(s.settings, ZN_SETTING_ClusterHeaderBufferSize, 16 << 20);
  zn_settings_set_integer(s.settings, ZN_SETTING_ClusterHeaderCriticalSpaceThreshold, 32 << 20);
  zn_settings_set_integer(s.settings, ZN_SETTING_ClusterHeaderLowSpaceThreshold, 128 << 20);
  zn_settings_set_integer(s.settings, ZN_SETTING_ClusterHeaderMinimumCapacity, 256 << 20);
  ok = ok && stage(s.open_log(), "reopen with low thresholds");
  std::mt19937 rng(59);
  const u64 clusters = next - 1;
  double low_log = 0, low_raw = 0, expected = 0;
  u64 low_batches = 0, news = 0;
  double low_written = 0;
  // Enough batches to enter low space, then `batches` more in it.
  for (u64 b = 0; b < 64 && low_batches < batches && ok; b++) {
    std::vector<u32> picked;
    for (u64 i = 0; i < kBatch; i++) picked.push_back(1 + rng() % clusters);
    batch.make(&s, picked);
    const zn_cluster_header_log* l = s.header_log;
    const u64 free = zn_cluster_header_log_free_count(l);
    const bool low = free < l->low;
    if (low) {
      const u64 grade = (l->low - free) * l->grades / (l->low - l->critical);
      expected += 1 + static_cast<double>(l->ratio_base << grade) / 100;
    }
    const i64 w = s.stat(ZN_STAT_CLUSTER_HEADER_WRITE_COUNT);
    auto t0 = Clock::now();
    ok = ok_of(zn_cluster_header_log_append(s.header_log, s.log, batch.elements.data(),
                                            batch.elements.size())) &&
         ok_of(zn_cluster_header_log_flush(s.header_log, s.log, true));
    const double t = seconds_since(t0);
    if (!low) continue;
    low_log += t;
    low_batches++;
    news += kBatch;
    low_written += static_cast<double>(s.stat(ZN_STAT_CLUSTER_HEADER_WRITE_COUNT) - w);
    t0 = Clock::now();
    ok = raw.append(bytes.data(), bytes.size()) && ok;
    low_raw += seconds_since(t0);
  }
  const u64 log_entries = ok ? s.header_log->count : 0;
  ok = ok && s.close_log();

  // Scans: the tail scan from the first entry, then the complete rebuild.
  // The peer's file is first made as long as the log (untimed).
  const u64 scan_bytes = log_entries * E;
  while (ok && raw.end < scan_bytes)
    ok = raw.append(bytes.data(), std::min<u64>(bytes.size(), scan_bytes - raw.end));
  const u64 piece = 16 << 20;
  std::vector<u8> buffer;
  double scan_log = 0, scan_raw = 0, rebuild_log = 0, rebuild_raw = 0;
  if (ok) {
    zn_states_set(s.states, ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 1);
    bench_page_cache::drop_tree(s.root);
    auto t0 = Clock::now();
    ok = stage(s.open_log(), "open scan");
    scan_log = seconds_since(t0);
    ok = stage(s.close_log(), "close after scan") && ok;
    t0 = Clock::now();
    ok = stage(raw_scan(raw_dir + "log", scan_bytes, piece, &buffer), "raw scan") && ok;
    scan_raw = seconds_since(t0);

    std::filesystem::remove(s.root + "cluster_header_index.dat");
    bench_page_cache::drop_tree(s.root);
    t0 = Clock::now();
    ok = stage(s.open_log(), "rebuild") && ok;
    rebuild_log = seconds_since(t0);
    ok = s.close_log() && ok;
    t0 = Clock::now();
    ok = raw_scan(raw_dir + "log", scan_bytes, piece, &buffer) && ok;
    rebuild_raw = seconds_since(t0);
  }
  if (raw.fd >= 0) close(raw.fd);
  if (!ok) state.SkipWithError("a header log call or a peer's I/O failed");
  for (auto _ : state) {
  }

  printf("\n%s (file system magic 0x%lx); load average before: %s, after: %s; one run\n",
         root.c_str(), static_cast<unsigned long>(fs.f_type), load_before.c_str(),
         load_average().c_str());
  printf("%-14s %10s %10s %10s %10s %8s\n", "subject", "log s", "raw s", "log MB/s", "raw MB/s",
         "x raw");
  row("append", append_log, append_raw, batches * kBatch * E, state);
  row("queue 1 thread", queue_log[0], queue_raw[0], batches * kBatch * E, state);
  row("queue 4 threads", queue_log[1], queue_raw[1], batches * kBatch * E, state);
  row("append low", low_log, low_raw, low_batches * kBatch * E, state);
  row("open scan", scan_log, scan_raw, scan_bytes, state);
  row("rebuild", rebuild_log, rebuild_raw, scan_bytes, state);
  printf("append: %.0f entries/s; low space: %.0f new entries/s over %lu batches\n",
         append_log > 0 ? batches * kBatch / append_log : 0, low_log > 0 ? news / low_log : 0,
         static_cast<unsigned long>(low_batches));
  if (news > 0 && low_batches > 0) {
    printf(
        "low space: %.2f entries (%.0f bytes) written per new header; the ratio expects "
        "about %.2f entries\n",
        low_written / static_cast<double>(news), low_written * E / static_cast<double>(news),
        expected / static_cast<double>(low_batches));
    state.counters["low_entries_per_new"] = low_written / static_cast<double>(news);
  }
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_HeaderLog)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
