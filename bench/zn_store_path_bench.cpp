// The store path (cluster view, blocklet matcher, index, cluster cache and
// session journal, assembled by the store-path rig of
// zarnel/view/zn_store_rig_testing.h) beside what bounds it, in one run of
// interleaved rounds, on a directory of a real disk and on tmpfs (the
// latter is the CPU figure: no write waits for a device there).
//
// Data: seeded random streams cut by the pool's own parser at the default
// lengths (Flex5, 8-32 KiB, mean 16 KiB) and hashed with MD5; each case
// stores C MiB of those blocklets (C = 32) of which 0%, 50% or 100% are
// already in the pool: the pool holds a base stream stored before the
// first round, a 100% case stores base blocklets again, a 0% case a
// stream never seen, a 50% case runs of 8 blocklets taken in turn from
// each. Each case's new data is fresh every round.
//
// Subjects, per directory, index mode (Memory, Hybrid) and streams (1, 4;
// each stream a StoreStream over the one pool on a thread of its own,
// storing its quarter of the blocklets): every blocklet through
// StoreStream::store (match, reference or add, index entry under the
// hash's cycle lock), then each stream's flush (the acknowledgement: view,
// cache and queue flushed, journal discarded) inside the timing. The
// blocklets arrive parsed and hashed, as the BLOB parser hands them on.
// CompressionFunction None; a pool with LZJB beside (Memory, disk, the
// same cases), reported only.
// Printed per case: MB/s, blocklets per second, the process's CPU time
// over the wall time, the share of the streams' time spent in their
// flushes (the stage after the stores), the bytes written to the pool's
// files per byte stored (last round), and per blocklet the cluster
// check-outs, the Hybrid bitmap tests (its in-memory lookups), the index
// disk bucket reads and the cluster headers read from the header log.
//
// Peers, on the same bytes in the same rounds:
//   parse+md5  the blocklets object (the pool's parser, MD5, mode 0,
//              batches of 64) over each case's bytes on one thread;
//   raw write  each case's bytes written to a new file in the same
//              directory in 1 MiB writes and one fdatasync.
// Targets (ratios printed, 1.0 or more is met): all-duplicate cases at
// least 50% of parse+md5; new-data cases (0%) at least 50% of the smaller
// of parse+md5 and the raw write of their directory; Hybrid's new data
// under 0.01 bucket reads per blocklet.
//
// Environment: ZN_STORE_PATH_BENCH_DIR, the disk directory (default
// zn_store_path_bench_data/ in the working directory; its file system type
// is printed); ZN_STORE_PATH_BENCH_TMPFS (default /dev/shm);
// ZN_STORE_PATH_BENCH_MIB, C; ZN_STORE_PATH_BENCH_ROUNDS (3);
// ZN_STORE_PATH_BENCH_ONLY, a substring of a case's name: only those
// cases run (for a profile; the peers always run; each case's last window
// is printed for `perf report --time`). Figures are medians of the rounds
// with the load average before and after.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/file_system.h"
#include "bench/support/bench_streams.h"
#include "bench/support/rounds.h"
#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_blocklets.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/view/zn_store_rig_testing.h"

namespace {

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr u64 kMiB = 1 << 20;
constexpr u64 kRun = 8;  // blocklets a 50% case takes in turn from old and new

u64 env_number(const char* name, u64 fallback) {
  const char* v = std::getenv(name);
  const u64 n = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
  return n != 0 ? n : fallback;
}

std::string env_text(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

bool selected(const std::string& name) {
  const char* only = std::getenv("ZN_STORE_PATH_BENCH_ONLY");
  return only == nullptr || *only == '\0' || name.find(only) != std::string::npos;
}

std::string error_text(u64 es) {
  if (es == 0) return "";
  std::string text = es_text(es, 1);
  es_free(es);
  return text;
}

// ---------------------------------------------------------------- data

// A stream's bytes and the blocklets the pool's parser cut from them.
struct Blocklet {
  u64 offset;
  u64 length;
  u8 hash[SG_MAX_WIDTH];
};
struct Stream {
  std::string bytes;
  std::vector<Blocklet> blocklets;
};

// The parser of the default settings (the lengths the rig's pools are set
// to below) with MD5 in mode 0. Owns its objects.
class Chunker {
 public:
  Chunker() {
    settings_ = zn_settings_create();
    zn_settings_set_defaults(settings_);
    parser_ = zn_settings_create_parser(settings_);
    const u64 es = blocklets_create(nullptr, parser_, SG_MD5, BLOCKLETS_MODE_CALLER, 64, 0, &b_);
    if (es != 0) {
      error_ = "blocklets_create: " + error_text(es);
      b_ = nullptr;
    }
  }
  ~Chunker() {
    if (b_ != nullptr) blocklets_destroy(b_);
    blocklet_parser_destroy(parser_);
    zn_settings_destroy(settings_);
  }
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;
  const std::string& error() const { return error_; }

  // Cuts and hashes `bytes`; each blocklet into *out when `out` is given.
  // The bytes covered.
  u64 run(const char* bytes, u64 length, std::vector<Blocklet>* out) {
    blocklets_reset(b_);
    blocklets_submit(b_, bytes, length, nullptr, 0);
    u64 at = 0;
    Blocklet one{};
    for (u64 i = 0; blocklets_wait_blocklet(b_, i); ++i) {
      blocklets_get_blocklet(b_, i, &one.length, one.hash);
      one.offset = at;
      at += one.length;
      if (out != nullptr) out->push_back(one);
    }
    benchmark::DoNotOptimize(one);
    return at;
  }

 private:
  zn_settings* settings_ = nullptr;
  blocklet_parser* parser_ = nullptr;
  blocklets* b_ = nullptr;
  std::string error_;
};

Stream make_stream(Chunker& chunker, u64 bytes, u64 seed) {
  Stream s;
  s.bytes = bench_support::random_stream(bytes, seed);
  chunker.run(s.bytes.data(), s.bytes.size(), &s.blocklets);
  return s;
}

// What one case stores: parsed blocklets pointing into the streams they
// came from, and the same bytes end to end for the peers.
struct CaseData {
  std::vector<zn_parsed_blocklet> blocklets;
  std::string bytes;
  u64 expected_duplicates = 0;
};

zn_parsed_blocklet parsed(const Stream& s, const Blocklet& b) {
  zn_parsed_blocklet p{};
  zn_parsed_blocklet_initialise_checked(&p, reinterpret_cast<const u8*>(s.bytes.data() + b.offset),
                                        b.length, 0, b.length, b.length, 0, 0, 0, b.hash,
                                        sg_width_of(SG_MD5));
  return p;
}

// `percent` (0, 50, 100) of the blocklets from `base`, the rest from
// `fresh`, in runs of kRun, until about `bytes`.
CaseData make_case(const Stream& base, const Stream& fresh, u32 percent, u64 bytes) {
  CaseData c;
  u64 from_base = 0, from_fresh = 0, total = 0;
  for (u64 run = 0; total < bytes; ++run) {
    const bool old = percent == 100 || (percent == 50 && run % 2 == 0);
    const Stream& s = old ? base : fresh;
    u64& next = old ? from_base : from_fresh;
    for (u64 k = 0; k < kRun && total < bytes && next < s.blocklets.size(); ++k, ++next) {
      c.blocklets.push_back(parsed(s, s.blocklets[next]));
      c.bytes.append(s.bytes, s.blocklets[next].offset, s.blocklets[next].length);
      total += s.blocklets[next].length;
      if (old) c.expected_duplicates++;
    }
    if (next >= s.blocklets.size()) break;
  }
  return c;
}

// ---------------------------------------------------------------- peers

double parse_and_hash(Chunker& chunker, const std::string& bytes) {
  const auto t0 = Clock::now();
  const u64 covered = chunker.run(bytes.data(), bytes.size(), nullptr);
  const double seconds = seconds_since(t0);
  return covered == bytes.size() ? seconds : -1;
}

// Seconds for `bytes` written to a new file in `dir` (1 MiB writes, one
// fdatasync); -1 on a failure, with *error.
double raw_write(const std::string& dir, const std::string& bytes, std::string* error) {
  const std::string path = dir + "raw_write";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    *error = "open " + path + ": " + std::strerror(errno);
    return -1;
  }
  const auto t0 = Clock::now();
  bool ok = true;
  for (u64 at = 0; ok && at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, std::min<u64>(kMiB, bytes.size() - at));
    ok = n > 0;
    at += ok ? static_cast<u64>(n) : 0;
  }
  ok = ok && fdatasync(fd) == 0;
  const double seconds = seconds_since(t0);
  if (!ok) *error = std::string("raw write: ") + std::strerror(errno);
  close(fd);
  unlink(path.c_str());
  return ok ? seconds : -1;
}

// ---------------------------------------------------------------- subjects

// The rig's pools on the default settings rather than its small profile,
// as a store is made: 16 KiB blocklets, 8 MiB bodies, 128 MiB header and
// body caches, the cluster cache index on, index cycles of the default
// size and mutex count, the header log's default sizes.
void configure(zn_settings* s, u32 mode, i64 compression) {
  zn_settings_set_defaults(s);
  zn_settings_set_integer(s, ZN_SETTING_IndexCacheMode, mode);
  zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, compression);
}

// The statistics a case reads, before and after.
struct Counts {
  i64 checkouts = 0;
  i64 bitmap_tests = 0;
  i64 bucket_reads = 0;
  i64 header_reads = 0;
  i64 written = 0;  // bytes the pool's files were given
};
Counts counts_of(zn_statistics* s) {
  return Counts{zn_statistics_get(s, ZN_STAT_CLUSTER_HEADER_GET_REQUESTS),
                zn_statistics_get(s, ZN_STAT_BITMAP_TEST_COUNT),
                zn_statistics_get(s, ZN_STAT_BUCKET_READ_COUNT),
                zn_statistics_get(s, ZN_STAT_CLUSTER_HEADER_READ_COUNT),
                zn_statistics_get(s, ZN_STAT_WRITE_BYTES)};
}

struct Outcome {
  double first = 0, last = 0;  // CLOCK_MONOTONIC seconds of the timing
  double seconds = -1;
  double cpu = 0;
  double flush_share = 0;  // of the streams' time, in their flushes
  u64 deduplicated = 0;
  Counts counts;
};

// Every blocklet of `data` stored through `streams` streams on threads of
// their own (each its own contiguous share), each flushed; the timing
// holds the streams' set-up too, as a session would pay it.
Outcome store_case(zn_view_testing::StorePool& pool, const CaseData& data, u32 streams,
                   std::string* error) {
  Outcome out;
  const Counts before = counts_of(pool.statistics());
  std::vector<std::string> errors(streams);
  std::vector<u64> deduplicated(streams, 0);
  std::vector<double> flushing(streams, 0), busy(streams, 0);
  const u64 n = data.blocklets.size();
  const double cpu0 = bench_rounds::process_cpu_seconds();
  out.first = bench_rounds::monotonic_seconds();
  const auto t0 = Clock::now();
  auto work = [&](u32 t) {
    zn_view_testing::StoreStream stream(pool);
    if (!stream.open_error().empty()) {
      errors[t] = stream.open_error();
      return;
    }
    u64 es = 0;
    for (u64 i = n * t / streams; es == 0 && i < n * (t + 1) / streams; ++i) {
      zn_view_testing::StoreStream::Stored stored{};
      es = stream.store(&data.blocklets[i], &stored);
      if (es == 0 && stored.deduplicated) deduplicated[t]++;
    }
    const auto flushed = Clock::now();
    if (es == 0) es = stream.flush();
    flushing[t] = seconds_since(flushed);
    busy[t] = seconds_since(t0);
    if (es != 0) errors[t] = error_text(es);
  };
  if (streams == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    for (u32 t = 0; t < streams; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
  }
  out.seconds = seconds_since(t0);
  out.last = bench_rounds::monotonic_seconds();
  out.cpu = bench_rounds::process_cpu_seconds() - cpu0;
  const Counts after = counts_of(pool.statistics());
  out.counts = Counts{after.checkouts - before.checkouts, after.bitmap_tests - before.bitmap_tests,
                      after.bucket_reads - before.bucket_reads,
                      after.header_reads - before.header_reads, after.written - before.written};
  double flush_sum = 0, busy_sum = 0;
  for (u32 t = 0; t < streams; ++t) {
    flush_sum += flushing[t];
    busy_sum += busy[t];
  }
  out.flush_share = busy_sum > 0 ? flush_sum / busy_sum : 0;
  for (u32 t = 0; t < streams; ++t) {
    out.deduplicated += deduplicated[t];
    if (!errors[t].empty()) {
      *error = "store: " + errors[t];
      out.seconds = -1;
    }
  }
  return out;
}

// One pool of the benchmark: where, which index mode, which compression.
struct PoolShape {
  std::string place;  // "disk" or "tmpfs"
  std::string dir;    // ends in '/'
  u32 mode;
  i64 compression;
  std::string name() const {
    return place + " " + (mode == ZN_CACHE_MODE_HYBRID ? "Hybrid" : "Memory") +
           (compression == COMPRESS_NONE ? "" : " LZJB");
  }
};

struct Open {
  PoolShape shape;
  std::unique_ptr<zn_view_testing::StorePool> pool;
};

// The rows of the report: one a case, the rounds' figures.
struct Row {
  std::vector<double> seconds, cpu, raw, parse, flush;
  double mb = 0;
  u64 blocklets = 0;
  double first = 0, last = 0;  // the last round's timing (CLOCK_MONOTONIC)
  u64 deduplicated = 0;        // of the last round
  u64 expected = 0;
  Counts counts;  // of the last round
};

void run(benchmark::State& state) {
  if (!hxlib_is_initialised() && !hxlib_initialise()) {
    state.SkipWithError("Halvex did not start");
    return;
  }
  const u64 bytes = env_number("ZN_STORE_PATH_BENCH_MIB", 32) * kMiB;
  const u64 rounds = env_number("ZN_STORE_PATH_BENCH_ROUNDS", 3);
  std::string disk = env_text("ZN_STORE_PATH_BENCH_DIR", "zn_store_path_bench_data/");
  std::string tmpfs = env_text("ZN_STORE_PATH_BENCH_TMPFS", "/dev/shm/");
  if (disk.back() != '/') disk += '/';
  if (tmpfs.back() != '/') tmpfs += '/';
  const std::string tmpfs_root = tmpfs + "zn_store_path_bench_" + std::to_string(getpid()) + "/";
  std::filesystem::create_directories(disk);
  std::filesystem::create_directories(tmpfs_root);

  Chunker chunker;
  if (!chunker.error().empty()) {
    state.SkipWithError(chunker.error().c_str());
    return;
  }
  const Stream base = make_stream(chunker, bytes, 61);

  std::vector<PoolShape> shapes;
  for (const auto& [place, dir] : {std::pair<std::string, std::string>{"disk", disk},
                                   std::pair<std::string, std::string>{"tmpfs", tmpfs_root}})
    for (u32 mode : {u32{ZN_CACHE_MODE_MEMORY}, u32{ZN_CACHE_MODE_HYBRID}})
      shapes.push_back(PoolShape{place,
                                 dir + (mode == ZN_CACHE_MODE_HYBRID ? "hybrid/" : "memory/"), mode,
                                 COMPRESS_NONE});
  shapes.push_back(PoolShape{"disk", disk + "lzjb/", ZN_CACHE_MODE_MEMORY, COMPRESS_LZ_JB});

  // Each pool made anew and given the base stream before the rounds. A
  // store path that fails stops the subjects; the peers still run and
  // print, and the failure is the run's error.
  std::string error, store_error;
  std::vector<Open> pools;
  for (const PoolShape& shape : shapes) {
    bool wanted = false;
    for (u32 streams : {1u, 4u})
      for (u32 percent : {0u, 50u, 100u})
        wanted = wanted || selected(shape.name() + " " + std::to_string(streams) + " streams " +
                                    std::to_string(percent) + "%");
    if (!wanted) continue;
    std::filesystem::remove_all(shape.dir);
    std::filesystem::create_directories(shape.dir);
    pools.push_back(Open{shape, nullptr});
    if (!store_error.empty()) continue;
    zn_view_testing::StoreRigOptions options;
    options.root = shape.dir;
    options.index_mode = shape.mode;
    const i64 compression = shape.compression;
    const u32 mode = shape.mode;
    options.configure = [mode, compression](zn_settings* s) { configure(s, mode, compression); };
    auto pool = std::make_unique<zn_view_testing::StorePool>();
    store_error = pool->open(options);
    if (store_error.empty()) {
      const CaseData all = make_case(base, base, 100, bytes);
      if (store_case(*pool, all, 1, &store_error).seconds < 0)
        store_error = shape.name() + ": base: " + store_error;
    } else {
      store_error = shape.name() + ": open: " + store_error;
    }
    if (store_error.empty()) pools.back().pool = std::move(pool);
  }

  const std::string load_before = load_average();
  std::map<std::string, Row> rows;
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> raw_rates;  // place: MB/s of the rounds
  std::vector<double> parse_rates;                       // MB/s, every case's bytes
  u64 seed = 1000;
  for (u64 round = 0; error.empty() && round < rounds; ++round) {
    for (Open& open : pools) {
      for (u32 streams : {1u, 4u}) {
        for (u32 percent : {0u, 50u, 100u}) {
          const std::string name = open.shape.name() + " " + std::to_string(streams) + " streams " +
                                   std::to_string(percent) + "%";
          if (!selected(name)) continue;
          const Stream fresh = make_stream(chunker, bytes, ++seed);
          const CaseData data = make_case(base, fresh, percent, bytes);
          const double mb = static_cast<double>(data.bytes.size()) / 1e6;
          const double parse = parse_and_hash(chunker, data.bytes);
          const double raw = raw_write(open.shape.dir, data.bytes, &error);
          if (parse <= 0 || raw <= 0) {
            if (error.empty()) error = "parse+md5 did not cover the bytes";
            break;
          }
          parse_rates.push_back(mb / parse);
          raw_rates[open.shape.place].push_back(mb / raw);
          if (!store_error.empty() || open.pool == nullptr) continue;
          const Outcome o = store_case(*open.pool, data, streams, &store_error);
          if (o.seconds < 0) {
            store_error = name + ": " + store_error;
            continue;
          }
          if (rows.count(name) == 0) order.push_back(name);
          Row& row = rows[name];
          row.seconds.push_back(o.seconds);
          row.cpu.push_back(o.cpu);
          row.flush.push_back(o.flush_share);
          row.raw.push_back(mb / raw);
          row.parse.push_back(mb / parse);
          row.mb = mb;
          row.blocklets = data.blocklets.size();
          row.deduplicated = o.deduplicated;
          row.expected = data.expected_duplicates;
          row.counts = o.counts;
          row.first = o.first;
          row.last = o.last;
        }
        if (!error.empty()) break;
      }
      if (!error.empty()) break;
    }
  }
  for (Open& open : pools) {
    if (open.pool == nullptr) continue;
    const std::string closed = open.pool->close();
    if (store_error.empty() && !closed.empty())
      store_error = open.shape.name() + ": close: " + closed;
  }
  pools.clear();
  std::filesystem::remove_all(tmpfs_root);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }

  const double parse_rate = median(parse_rates);
  printf("\n%.0f MiB a case, %llu rounds, %u hardware threads; disk: %s (%s); tmpfs: %s (%s)\n",
         static_cast<double>(bytes) / kMiB, static_cast<unsigned long long>(rounds),
         std::thread::hardware_concurrency(), disk.c_str(),
         bench_support::file_system(disk).c_str(), tmpfs.c_str(),
         bench_support::file_system(tmpfs).c_str());
  printf("load average before: %s, after: %s\n", load_before.c_str(), load_average().c_str());
  printf("peers (medians): parse+md5 %.0f MB/s; raw write disk %.0f MB/s, tmpfs %.0f MB/s\n\n",
         parse_rate, median(raw_rates["disk"]), median(raw_rates["tmpfs"]));
  // Per blocklet: cluster check-outs, Hybrid in-memory lookups (the
  // bitmap's tests; the index counts no other lookups), index bucket reads
  // from disk, cluster headers read from the header log.
  printf("%-34s %7s %10s %8s %6s %8s %11s %8s %8s %8s %8s\n", "case", "MB/s", "blocklet/s",
         "cpu/wall", "flush", "written", "dedup/want", "checkout", "lookup", "bucket", "header");
  for (const std::string& name : order) {
    const Row& r = rows[name];
    const double seconds = median(r.seconds);
    const double per = r.blocklets > 0 ? 1.0 / static_cast<double>(r.blocklets) : 0;
    const std::string dedup = std::to_string(r.deduplicated) + "/" + std::to_string(r.expected);
    // A Memory index counts none of its lookups.
    char lookups[16] = "-";
    if (name.find("Hybrid") != std::string::npos)
      snprintf(lookups, sizeof lookups, "%.3f", static_cast<double>(r.counts.bitmap_tests) * per);
    printf("%-34s %7.0f %10.0f %8.2f %5.0f%% %8.2f %11s %8.3f %8s %8.4f %8.4f\n", name.c_str(),
           r.mb / seconds, static_cast<double>(r.blocklets) / seconds, median(r.cpu) / seconds,
           100 * median(r.flush), static_cast<double>(r.counts.written) / (r.mb * 1e6),
           dedup.c_str(), static_cast<double>(r.counts.checkouts) * per, lookups,
           static_cast<double>(r.counts.bucket_reads) * per,
           static_cast<double>(r.counts.header_reads) * per);
    std::string key = name;
    for (char& ch : key)
      if (ch == ' ' || ch == '%') ch = '_';
    state.counters[key + "MBps"] = r.mb / seconds;
  }

  // The targets, on the rows with no compression.
  printf("\n%-44s %10s %10s %6s\n", "target", "measured", "wanted", "met");
  for (const std::string& name : order) {
    if (name.find("LZJB") != std::string::npos) continue;
    const Row& r = rows[name];
    const double rate = r.mb / median(r.seconds);
    const double parse = median(r.parse), raw = median(r.raw);
    if (name.find(" 100%") != std::string::npos) {
      const double wanted = 0.5 * parse;
      printf("%-44s %10.0f %10.0f %6s\n", (name + " >= 50% parse").c_str(), rate, wanted,
             rate >= wanted ? "yes" : "NO");
    } else if (name.find(" 0%") != std::string::npos) {
      const double wanted = 0.5 * std::min(parse, raw);
      printf("%-44s %10.0f %10.0f %6s\n", (name + " >= 50% min(parse, raw)").c_str(), rate, wanted,
             rate >= wanted ? "yes" : "NO");
      if (name.find("Hybrid") != std::string::npos) {
        const double reads =
            static_cast<double>(r.counts.bucket_reads) / static_cast<double>(r.blocklets);
        printf("%-44s %10.4f %10s %6s\n", (name + " bucket reads").c_str(), reads, "< 0.01",
               reads < 0.01 ? "yes" : "NO");
      }
    }
  }
  // Where each case's last round ran, for `perf record -k CLOCK_MONOTONIC`
  // and then `perf report --time first,last`: a profile of that case alone.
  printf("\ncase windows of the last round (CLOCK_MONOTONIC seconds):\n");
  for (const std::string& name : order)
    printf("%-34s %.6f,%.6f\n", name.c_str(), rows[name].first, rows[name].last);
  if (!store_error.empty()) {
    printf("\nstore path: %s\n", store_error.c_str());
    state.SkipWithError(store_error.c_str());
  }
}

void BM_StorePath(benchmark::State& state) {
  for (auto _ : state) run(state);
}

BENCHMARK(BM_StorePath)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
