// The local store's stream path against what bounds it, on one pinned core
// (RetrieveQueueThreadCount 1, blocklet extractor off, CompressionFunction
// None unless a variant says otherwise), each case over 256 MiB of seeded
// random bytes (the same bytes everywhere but in the files pool, which
// must see new data), each run once, the heap warm (MB = 10^6):
//   (a) parse+md5     the pool's blocklet parser (Flex5 at the store's
//                     lengths) with MD5 through the blocklets object in
//                     mode 0, the bytes in one buffer: the work a store
//                     cannot avoid
//   (b) raw write     the bytes written to a new file under /var/tmp in
//                     1 MiB writes, one fdatasync at the end
//       raw read      that file read back with its pages warm, 16 MiB reads
//       raw O_DIRECT  the same with O_DIRECT (the disk, not the cache)
//   (c) store unique  a local store stream (BLOBTag HashOfHashes) over the
//                     rig's pool, the clusters a fake in memory, the bytes
//                     written 1 MiB at a time through the session's
//                     store-stream port, finish included
//       store dup     the same bytes again into the same pool
//       store files   unique bytes into a pool whose clusters are mirrored
//                     to files (written, synced and renamed at each flush)
//   (d) retrieve direct    the unique BLOB read back through the session's
//                          retrieve-stream port, 16 MiB reads, unbuffered
//       retrieve buffered  the same, buffered mode, 64 KiB reads
//   beside: store and retrieve direct with files, under LZJB and under
//   BLOBTag Hash.
// Each case prints MB/s of wall time, MB per second of the process's CPU
// time and their ratio (how much of the shared core the case got).
// Targets (each ratio printed and set as a counter, 1.0 meaning met):
// store unique >= 70% of (a), store dup >= 80% of (a), store files >= 50%
// of min((a), raw write), retrieve direct >= 50% of raw read and >= 1x (a).
//
// Environment: ZN_LOCAL_STREAM_BENCH_MIB sets the bytes per case (default
// 256) for a quick run; ZN_LOCAL_STREAM_BENCH_ONLY, a substring of a case
// name, runs only the cases that contain it (for profiling one case under
// perf; ratios need both sides; each case's time window is printed for
// perf report --time). The load average is printed beside: the
// machine may be shared, and a loaded machine moves every figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_streams.h"
#include "bench/support/local_stream_pool.h"
#include "bench/support/rounds.h"
#include "halvex/containers/hx_kvparam.h"
#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_blocklets.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_matcher_testing.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_delete_seam_testing.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_engine_testing.h"
#include "zarnel/store/zn_local_stream_testing.h"
#include "zarnel/store/zn_retrieve_stream.h"
#include "zarnel/store/zn_tag_calculator.h"

namespace {

using bench_rounds::load_average;
using bench_rounds::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr u64 kMiB = 1 << 20;
constexpr u64 kStoreWrite = kMiB;        // bytes per store-stream write
constexpr u64 kDirectRead = 16 * kMiB;   // retrieve direct and raw reads
constexpr u64 kBufferedRead = 64 << 10;  // retrieve buffered

u64 case_bytes() {
  const char* v = std::getenv("ZN_LOCAL_STREAM_BENCH_MIB");
  const u64 mib = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
  return (mib != 0 ? mib : 256) * kMiB;
}

// Wall and process CPU seconds of a case (the retrieve queue's thread is
// the process's too): on a shared machine the pinned core is not all ours,
// and cpu/wall says how much of it the case got. Wall < 0: failed.
struct Span {
  double wall = -1;
  double cpu = 0;
  double first = 0;  // CLOCK_MONOTONIC seconds where timing began
  double last = 0;   // and where it ended
};
// Adds the time from its creation to its end into a span.
class Stopwatch {
 public:
  explicit Stopwatch(Span* span)
      : span_(span), wall_(Clock::now()), cpu_(bench_rounds::process_cpu_seconds()) {
    if (span_->wall < 0) {
      span_->wall = 0;
      span_->first = bench_rounds::monotonic_seconds();
    }
  }
  ~Stopwatch() {
    span_->wall += seconds_since(wall_);
    span_->cpu += bench_rounds::process_cpu_seconds() - cpu_;
    span_->last = bench_rounds::monotonic_seconds();
  }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  Span* span_;
  Clock::time_point wall_;
  double cpu_;
};

bool selected(const std::string& name) {
  const char* only = std::getenv("ZN_LOCAL_STREAM_BENCH_ONLY");
  return only == nullptr || *only == '\0' || name.find(only) != std::string::npos;
}

using bench_local_pool::error_text;

// One core for the whole process, chosen before any thread starts so that
// the retrieve queue's and the parser's threads inherit it.
int pin_to_one_core() {
  const int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu < 0 ? 0 : cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

// The blocklet extractor's threads off, through its parameter file.
struct ExtractorOff {
  std::string dir;
  std::string file;
  ExtractorOff() {
    if (!hx::kvparam::is_initialised()) hx::kvparam::initialise();
    char pattern[] = "/tmp/zn_local_stream_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    file = dir + "/extra.ini";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return;
    std::fprintf(f, "[blocklet_extractor]\nthread_count = 0\n");
    std::fclose(f);
    hx::kvparam::load_file(file.c_str());
  }
  ~ExtractorOff() {
    hx::kvparam::finalise();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  ExtractorOff(const ExtractorOff&) = delete;
  ExtractorOff& operator=(const ExtractorOff&) = delete;
};

// The fake cluster store keeps every cluster body in memory, so a store
// of unique data touches as much new memory as it stores. Memory a
// process touches for the first time is slow on some hosts (a virtual
// machine whose host backs the page at that moment: about 150 MB/s on the
// one these figures came from, against 13 GB/s once touched), and a store
// would then measure the host. A long-running server reuses memory it
// owns: here the heap keeps what it frees (no trimming, bodies below the
// mmap threshold) and `bytes` of it are touched and freed before any case.
// ZN_LOCAL_STREAM_BENCH_COLD=1 leaves the allocator as it is.
bool warm_heap(u64 bytes) {
  const char* cold = std::getenv("ZN_LOCAL_STREAM_BENCH_COLD");
  if (cold != nullptr && std::strcmp(cold, "1") == 0) return false;
  constexpr u64 kPiece = 16 * kMiB;  // below the largest mmap threshold (32 MiB)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kPiece * 2));
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  std::vector<void*> pieces;
  for (u64 at = 0; at < bytes; at += kPiece) {
    void* piece = std::malloc(kPiece);
    if (piece == nullptr) break;
    std::memset(piece, 1, kPiece);
    pieces.push_back(piece);
  }
  for (void* piece : pieces) std::free(piece);
  return true;
}

// How a pool of the rig is set up.
struct Variant {
  i64 tag = ZN_TAG_ALGORITHM_HASH_OF_HASHES;
  i64 compression = COMPRESS_NONE;
  bool files = false;  // clusters mirrored to files under the pool's root
};

void configure(zn_settings* s, const Variant& v) {
  zn_settings_set_integer(s, ZN_SETTING_BLOBTag, v.tag);
  zn_settings_set_integer(s, ZN_SETTING_BLOBStoresFullHash, 1);
  zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, v.compression);
  zn_settings_set_integer(s, ZN_SETTING_RetrieveQueueThreadCount, 1);
}

// A local pool of the rig, its real index in Memory mode, its fakes
// (matcher, deletion, clusters in memory or mirrored to files), its real
// journals and one local session on it.
class Pool : public bench_local_pool::LocalStreamPool {
 public:
  explicit Pool(const Variant& v)
      : LocalStreamPool(
            "/var/tmp/zn_local_stream_bench_XXXXXX", [v](zn_settings* s) { configure(s, v); },
            v.files) {}
};

// One store of `data` through the session's store-stream port, finish
// included; the tag in *tag. A failed span with *error on a failure.
Span store(Pool& pool, const std::string& data, std::vector<u8>* tag, std::string* error) {
  zn::store_stream_port* s = nullptr;
  u64 es = pool.port()->create_store_stream(zn::store_stream_options{}, nullptr, &s);
  if (es != 0) {
    *error = "create_store_stream: " + error_text(es);
    return {};
  }
  tag->assign(pool.tag_width(), 0);
  Span span;
  {
    Stopwatch watch(&span);
    for (u64 at = 0; at < data.size() && es == 0; at += kStoreWrite)
      es = s->write(data.data() + at, std::min<u64>(kStoreWrite, data.size() - at));
    if (es == 0) es = s->finish(tag->data());
  }
  s->destroy();
  if (es != 0) {
    *error = "store: " + error_text(es);
    return {};
  }
  return span;
}

// The BLOB of `tag` read whole in reads of `step` bytes (the comparison
// with `data` outside the timing). A failed span with *error on a failure
// or on bytes that differ.
Span retrieve(Pool& pool, const std::vector<u8>& tag, u32 buffer_mode, u64 step,
              const std::string& data, std::string* error) {
  zn::retrieve_stream_port* r = nullptr;
  u64 es = pool.port()->create_retrieve_stream(tag.data(), buffer_mode, nullptr, &r);
  if (es != 0) {
    *error = "create_retrieve_stream: " + error_text(es);
    return {};
  }
  std::vector<char> buffer(step);
  Span span;
  u64 at = 0;
  while (es == 0) {
    u64 count = 0;
    {
      Stopwatch watch(&span);
      es = r->read(buffer.data(), step, &count);
    }
    if (es != 0 || count == 0) break;
    if (at + count > data.size() || std::memcmp(buffer.data(), data.data() + at, count) != 0) {
      *error = "retrieve returned other bytes at " + std::to_string(at);
      r->destroy();
      return {};
    }
    at += count;
  }
  r->destroy();
  if (es != 0) {
    *error = "retrieve: " + error_text(es);
    return {};
  }
  if (at != data.size()) {
    *error = "retrieve returned " + std::to_string(at) + " bytes";
    return {};
  }
  return span;
}

// (a): the pool's parser at its default lengths, MD5 in mode 0, 64 per
// batch, as the BLOB parser drives it.
Span parse_and_hash(const std::string& data, std::string* error) {
  zn_settings* settings = zn_settings_create();
  zn_settings_set_defaults(settings);
  blocklet_parser* parser = zn_settings_create_parser(settings);
  blocklets* b = nullptr;
  const u64 es = blocklets_create(nullptr, parser, SG_MD5, BLOCKLETS_MODE_CALLER, 64, 0, &b);
  if (es != 0) {
    *error = "blocklets_create: " + error_text(es);
    blocklet_parser_destroy(parser);
    zn_settings_destroy(settings);
    return {};
  }
  u8 hash[SG_MAX_WIDTH];
  u64 total = 0;
  Span span;
  {
    Stopwatch watch(&span);
    blocklets_reset(b);
    blocklets_submit(b, data.data(), data.size(), nullptr, 0);
    for (u64 i = 0; blocklets_wait_blocklet(b, i); ++i) {
      u64 length = 0;
      blocklets_get_blocklet(b, i, &length, hash);
      total += length;
    }
  }
  benchmark::DoNotOptimize(hash);
  blocklets_destroy(b);
  blocklet_parser_destroy(parser);
  zn_settings_destroy(settings);
  if (total != data.size()) {
    *error = "the blocklets do not cover the stream";
    return {};
  }
  return span;
}

// (b): a new file on the disk under /var/tmp, written, synced once, read
// back warm and with O_DIRECT: the span of each asked for; false with
// *error on a failure.
struct RawFile {
  Span write;
  Span read_warm;
  Span read_direct;
};
bool raw_file(const std::string& data, bool want_write, bool want_warm, bool want_direct,
              RawFile* out, std::string* error) {
  char pattern[] = "/var/tmp/zn_local_stream_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error = "no directory under /var/tmp";
    return false;
  }
  const std::string dir = pattern;
  const std::string path = dir + "/raw";
  bool ok = true;
  auto fail = [&](const std::string& what) {
    *error = what + ": " + std::strerror(errno);
    ok = false;
  };
  // The file is written whether or not the write is timed: the reads need it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fail("open for writing");
  Span written;
  {
    Stopwatch watch(&written);
    for (u64 at = 0; ok && at < data.size();) {
      const ssize_t n = write(fd, data.data() + at, std::min<u64>(kMiB, data.size() - at));
      if (n <= 0) fail("write");
      at += n > 0 ? static_cast<u64>(n) : 0;
    }
    if (ok && fdatasync(fd) != 0) fail("fdatasync");
  }
  if (ok && want_write) out->write = written;
  if (fd >= 0) close(fd);

  // Reads of 16 MiB into a buffer aligned for O_DIRECT; the bytes compared
  // outside the timing.
  void* aligned = nullptr;
  if (ok && posix_memalign(&aligned, 4096, kDirectRead) != 0) fail("posix_memalign");
  // Its pages touched first: the first read would otherwise count faults.
  if (ok) std::memset(aligned, 0, kDirectRead);
  auto read_back = [&](int flags, Span* span) {
    const int rfd = open(path.c_str(), O_RDONLY | flags);
    if (rfd < 0) return fail("open for reading");
    Span spent;
    u64 at = 0;
    for (;;) {
      ssize_t n = 0;
      {
        Stopwatch watch(&spent);
        n = read(rfd, aligned, kDirectRead);
      }
      if (n < 0) {
        fail("read");
        break;
      }
      if (n == 0) break;
      if (std::memcmp(aligned, data.data() + at, static_cast<u64>(n)) != 0) {
        *error = "the file read back differs";
        ok = false;
        break;
      }
      at += static_cast<u64>(n);
    }
    close(rfd);
    if (ok && at != data.size()) {
      *error = "the file read back is short";
      ok = false;
    }
    if (ok) *span = spent;
  };
  if (ok && want_warm) read_back(0, &out->read_warm);
  if (ok && want_direct) read_back(O_DIRECT, &out->read_direct);
  std::free(aligned);
  std::filesystem::remove_all(dir);
  return ok;
}

void run(benchmark::State& state) {
  const int cpu = pin_to_one_core();
  if (!hxlib_is_initialised() && !hxlib_initialise()) {
    state.SkipWithError("Halvex did not start");
    return;
  }
  ExtractorOff extractor_off;
  const u64 bytes = case_bytes();
  const double mb = static_cast<double>(bytes) / 1e6;
  const std::string unique = bench_support::random_stream(bytes, 53);
  const std::string other = bench_support::random_stream(bytes, 54);
  const bool warm = warm_heap(bytes + bytes / 2);
  const std::string load_before = load_average();

  std::map<std::string, Span> spans;  // the cases run
  std::vector<std::string> order;
  std::string error;
  auto record = [&](const std::string& name, const Span& span) {
    if (span.wall < 0) return false;
    spans[name] = span;
    order.push_back(name);
    return true;
  };
  // MB per second of wall time, or of the process's CPU time.
  auto rate = [&](const std::string& name, bool on_cpu) {
    const Span& span = spans[name];
    const double seconds = on_cpu ? span.cpu : span.wall;
    return seconds > 0 ? mb / seconds : 0;
  };

  bool ok = true;
  if (selected("parse+md5")) ok = record("parse+md5", parse_and_hash(unique, &error));
  const bool raw_w = selected("raw write"), raw_r = selected("raw read"),
             raw_d = selected("raw O_DIRECT");
  if (ok && (raw_w || raw_r || raw_d)) {
    RawFile raw;
    ok = raw_file(unique, raw_w, raw_r, raw_d, &raw, &error);
    if (ok && raw_w) record("raw write", raw.write);
    if (ok && raw_r) record("raw read", raw.read_warm);
    if (ok && raw_d) record("raw O_DIRECT", raw.read_direct);
  }

  // A pool per variant: store the unique bytes, then (main variant) the
  // same bytes again, then read them back.
  struct PoolCase {
    std::string suffix;
    Variant variant;
    const std::string* data;
    bool duplicate;
    bool buffered;
  };
  Variant lzjb;
  lzjb.compression = COMPRESS_LZ_JB;
  Variant hash_tag;
  hash_tag.tag = ZN_TAG_ALGORITHM_HASH;
  Variant files;
  files.files = true;
  const PoolCase pools[] = {
      {"", Variant{}, &unique, true, true},
      {" files", files, &other, false, false},
      {" LZJB", lzjb, &unique, false, false},
      {" Hash tag", hash_tag, &unique, false, false},
  };
  for (const PoolCase& p : pools) {
    if (!ok) break;
    const std::string store_unique = p.suffix.empty() ? "store unique" : "store" + p.suffix;
    const std::string store_dup = "store dup";
    const std::string direct = "retrieve direct" + p.suffix;
    const std::string buffered = "retrieve buffered" + p.suffix;
    const bool want_retrieve = selected(direct) || (p.buffered && selected(buffered));
    const bool want_store = selected(store_unique) || (p.duplicate && selected(store_dup));
    if (!want_store && !want_retrieve) continue;
    Pool pool(p.variant);
    if (!pool.error().empty()) {
      error = "pool: " + pool.error();
      ok = false;
      break;
    }
    std::vector<u8> tag;
    const Span first = store(pool, *p.data, &tag, &error);
    ok = first.wall >= 0;
    if (ok && selected(store_unique)) record(store_unique, first);
    if (ok && p.duplicate && selected(store_dup)) {
      // A duplicate store that stored anything would be measuring the
      // wrong road: the same tag and no new cluster data (the first store
      // counted some, so the statistic is live), or no figure.
      std::vector<u8> again;
      const i64 before = pool.data_bytes();
      ok = record(store_dup, store(pool, *p.data, &again, &error));
      if (ok && (again != tag || before <= 0 || pool.data_bytes() != before)) {
        error = "the duplicate store gave another tag or stored new data";
        ok = false;
      }
    }
    if (ok && selected(direct))
      ok = record(direct, retrieve(pool, tag, 0, kDirectRead, *p.data, &error));
    if (ok && p.buffered && selected(buffered))
      ok = record(buffered,
                  retrieve(pool, tag, ZN_RETRIEVE_STREAM_BUFFERED, kBufferedRead, *p.data, &error));
  }
  if (!ok) {
    state.SkipWithError(error.c_str());
    return;
  }

  printf(
      "\n%.0f MiB per case, one run; pinned to cpu %d; heap %s; load average before: %s, "
      "after: %s\n",
      static_cast<double>(bytes) / kMiB, cpu, warm ? "warm" : "cold", load_before.c_str(),
      load_average().c_str());
  printf("%-26s %10s %14s %9s\n", "case", "MB/s", "MB/CPU-second", "cpu/wall");
  for (const std::string& name : order) {
    const Span& span = spans[name];
    printf("%-26s %10.0f %14.0f %9.2f\n", name.c_str(), rate(name, false), rate(name, true),
           span.wall > 0 ? span.cpu / span.wall : 0);
    std::string key = name;
    for (char& ch : key)
      if (ch == ' ' || ch == '+') ch = '_';
    state.counters[key + "_MBps"] = rate(name, false);
  }

  // Each target as measured / wanted: 1.0 or more is met.
  struct Target {
    const char* key;
    const char* text;
    std::string subject;
    std::vector<std::string> peers;  // the smallest of them is the base
    double share;
  };
  const Target targets[] = {
      {"store_unique_vs_a", "store unique >= 70% of (a)", "store unique", {"parse+md5"}, 0.7},
      {"store_dup_vs_a", "store dup >= 80% of (a)", "store dup", {"parse+md5"}, 0.8},
      {"store_files_vs_min_a_write",
       "store files >= 50% of min((a), raw write)",
       "store files",
       {"parse+md5", "raw write"},
       0.5},
      {"retrieve_direct_vs_raw_read",
       "retrieve direct >= 50% of raw read",
       "retrieve direct",
       {"raw read"},
       0.5},
      {"retrieve_direct_vs_a", "retrieve direct >= 1x (a)", "retrieve direct", {"parse+md5"}, 1.0},
  };
  // Judged on wall time; the same ratio on CPU time beside, since the
  // pinned core is shared and a case that waits on the disk is idle there.
  printf("\n%-44s %10s %10s %8s %10s\n", "target (MB/s)", "measured", "wanted", "met", "on CPU");
  for (const Target& t : targets) {
    if (spans.count(t.subject) == 0) continue;
    bool have = true;
    for (const std::string& p : t.peers) have = have && spans.count(p) != 0;
    if (!have) continue;
    double base = 0, base_cpu = 0;
    for (const std::string& p : t.peers) {
      base = base == 0 ? rate(p, false) : std::min(base, rate(p, false));
      base_cpu = base_cpu == 0 ? rate(p, true) : std::min(base_cpu, rate(p, true));
    }
    if (base <= 0 || base_cpu <= 0) continue;
    const double measured = rate(t.subject, false);
    const double wanted = t.share * base;
    printf("%-44s %10.0f %10.0f %8s %9.2fx\n", t.text, measured, wanted,
           measured >= wanted ? "yes" : "NO", rate(t.subject, true) / (t.share * base_cpu));
    state.counters[std::string(t.key)] = measured / wanted;
  }
  // Where each case ran, for `perf record -k CLOCK_MONOTONIC` followed by
  // `perf report --time first,last`: a profile of that case alone.
  printf("\ncase windows (CLOCK_MONOTONIC seconds):\n");
  for (const std::string& name : order)
    printf("%-26s %.6f,%.6f\n", name.c_str(), spans[name].first, spans[name].last);
}

// One pass: the cases are timed inside.
void BM_LocalStream(benchmark::State& state) {
  for (auto _ : state) run(state);
}

BENCHMARK(BM_LocalStream)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
