// vexa-sim's block store on disk (zn_engine local) beside the in-memory
// engine and the raw disk, one run of each case (MB = 10^6):
//   (a) footprint     a new pool at the defaults and at the small profile
//                     (the pool rig, a child process per step): create and
//                     open time, disk bytes (allocated and apparent), the
//                     memory the open takes and what it grows to once
//                     ZN_LOCAL_ENGINE_BENCH_FOOTPRINT_MIB of random data
//                     were stored and read back
//   (b) raw write     the stream's bytes written to a new file in the
//                     bench directory in 1 MiB writes, one fdatasync
//       raw read      that file read back warm, 16 MiB reads
//       raw O_DIRECT  the same with O_DIRECT (the disk, not the cache)
//   (c) per engine (memory, local) and stream (seeded random; a tar of a
//       tree of files made at run time by the Debian tar), a vexa-sim of
//       its own over loopback (CompressionFunction None, the default
//       profile, zn_dir in the bench directory):
//       new       a ZNP4 store (the client store, 16 MiB data writes) of
//                 data the engine has not seen
//       again     the same bytes stored again (hashes only)
//       retrieve  the BLOB read back through a retrieve stream in 16 MiB
//                 reads, compared with what was stored
//       each with the syncs vexa-sim made (counted by a preloaded library,
//       bench/support/sync_counts.h) and the bytes it wrote to storage
//       (/proc/PID/io) per GB stored; after the stores, zn_dir's allocated
//       bytes per GB stored.
//   (d) compaction    where the deletion and compaction are built: a pool
//                     at the defaults of 32 BLOBs, every other one deleted
//                     without compaction, then compacted whole with
//                     CompactThreadCount 1, 2 and 4 (a child each): seconds,
//                     the bytes the root gave back, ZN_STAT_DISK before and
//                     after.
// Targets, printed as ratios (1.0 met): new at least 0.7 x min(memory's
// new, raw write); again at least 0.85 x memory's again; retrieve at least
// 0.6 x memory's retrieve.
//
// Environment: ZN_LOCAL_ENGINE_BENCH_DIR (default zn_local_engine_bench_data/
// in the working directory; its file system is printed), _MIB (bytes per
// stream, 256), _ONLY (a substring of the sections' names: footprint, raw,
// memory, local, compaction; ratios need both sides), _FOOTPRINT_MIB (256),
// _COMPACT_MIB (256 stored before the deletes). The load
// average is printed beside: the machine may be shared.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/file_system.h"
#include "bench/support/bench_streams.h"
#include "bench/support/rounds.h"
#include "bench/support/sim_remote.h"
#include "bench/support/sync_counts.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/stream/zn_handle_retrieve_stream.h"
#include "zarnel/znp4/zn_znp4_client.h"

// Compaction is measured where the deletion and the compaction are built.
#if __has_include("zarnel/maint/zn_compact.h") && __has_include("zarnel/store/zn_delete.h")
#define ZN_LOCAL_ENGINE_BENCH_COMPACTION 1
#include "zarnel/base/zn_statistics.h"
#include "zarnel/maint/zn_compact.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_transaction.h"
#endif

namespace {

namespace fs = std::filesystem;
using bench_rounds::load_average;
using bench_rounds::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr u64 kMiB = 1 << 20;
constexpr u64 kWrite = 16 * kMiB;  // ZNP4 data writes
constexpr u64 kRead = 16 * kMiB;   // retrieve and raw reads

u64 env_u64(const char* name, u64 fallback) {
  const char* v = std::getenv(name);
  const u64 n = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
  return n != 0 ? n : fallback;
}

bool wanted(const char* section) {
  const char* only = std::getenv("ZN_LOCAL_ENGINE_BENCH_ONLY");
  return only == nullptr || std::strstr(section, only) != nullptr;
}

std::string bench_dir() {
  const char* v = std::getenv("ZN_LOCAL_ENGINE_BENCH_DIR");
  std::error_code ec;
  fs::path p = fs::absolute(v != nullptr ? v : "zn_local_engine_bench_data", ec);
  fs::create_directories(p, ec);
  fs::permissions(p, fs::perms::owner_all, ec);
  return p.string();
}

// Allocated and apparent bytes of every regular file below `path`.
struct DiskBytes {
  u64 allocated = 0;
  u64 apparent = 0;
  u64 files = 0;
};
DiskBytes disk_bytes(const std::string& path) {
  DiskBytes d;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    d.allocated += static_cast<u64>(st.st_blocks) * 512;
    if (S_ISREG(st.st_mode)) {
      d.apparent += static_cast<u64>(st.st_size);
      d.files++;
    }
  }
  return d;
}

double mb_per_s(u64 bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
}

// ------------------------------------------------------------ (a) footprint

long status_kib(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  const size_t n = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, key, n) == 0 && line[n] == ':') v = atol(line + n + 1);
  }
  fclose(f);
  return v;
}

// What a child process measured of one step (sent back through a pipe).
struct StepFigures {
  int ok;
  double seconds;        // the create, or the open
  double close_seconds;  // the close with save (open only)
  long rss_before_kib;   // before the step
  long rss_open_kib;     // after it
  long size_open_kib;    // the address space after it
  long grown_kib;        // resident after storing and reading back, over before
  double store_mbs;      // the rig's store of the footprint data (open only)
};

// Runs `body` in a child of its own (a pool's threads and memory go with
// it) and gives back the figures it filled; ok is 0 when the child gave
// none.
template <class Figures, class Body>
Figures in_child(Body body) {
  Figures r{};
  int p[2];
  if (pipe(p) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    Figures c{};
    zn_pool_testing::start_halvex();
    body(&c);
    const ssize_t w = write(p[1], &c, sizeof c);
    _exit(w == sizeof c ? 0 : 1);
  }
  close(p[1]);
  if (pid > 0) {
    if (read(p[0], &r, sizeof r) != sizeof r) r.ok = 0;
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(p[0]);
  return r;
}

// One step in a child of its own: create, or open then store and read back
// `store_bytes`, then close with save.
StepFigures footprint_step(const std::string& root, bool small, bool open, u64 store_bytes) {
  return in_child<StepFigures>([&](StepFigures* f) {
    StepFigures& c = *f;
    zn_settings* s =
        small ? zn_pool_testing::small_settings() : zn_pool_testing::default_settings();
    zn_pool_testing::Log log;
    zn_pool_testing::Bytes data;
    if (open && store_bytes != 0) data = zn_pool_testing::random_bytes(store_bytes, 5);
    c.rss_before_kib = status_kib("VmRSS");
    const auto t0 = Clock::now();
    u64 es = 0;
    if (!open) {
      es = zn_pool_testing::create_pool(root, s, log.get());
      c.seconds = seconds_since(t0);
      c.rss_open_kib = status_kib("VmRSS");
    } else {
      zn_pool_testing::Pool pool(root);
      es = pool.open(log.get());
      c.seconds = seconds_since(t0);
      c.rss_open_kib = status_kib("VmRSS");
      c.size_open_kib = status_kib("VmSize");
      if (es == 0 && !data.empty()) {
        zn_pool_testing::Bytes tag;
        zn_pool_testing::Bytes back;
        const auto ts = Clock::now();
        es = zn_pool_testing::store_blob(pool.get(), data, &tag, log.get());
        c.store_mbs = mb_per_s(data.size(), seconds_since(ts));
        if (es == 0) es = zn_pool_testing::retrieve_blob(pool.get(), tag, &back, log.get());
        if (es == 0 && back != data) es = es_create(1, "read back differs");
        zn_pool_testing::Bytes().swap(back);
        c.grown_kib = status_kib("VmRSS") - c.rss_before_kib;
      }
      const auto tc = Clock::now();
      if (es == 0) es = pool.close(true, log.get());
      c.close_seconds = seconds_since(tc);
    }
    if (es != 0) fprintf(stderr, "footprint: %s\n", zn_pool_testing::text_of(es).c_str());
    c.ok = es == 0;
    zn_settings_destroy(s);
  });
}

void footprint(const std::string& dir) {
  const u64 store_bytes = env_u64("ZN_LOCAL_ENGINE_BENCH_FOOTPRINT_MIB", 256) * kMiB;
  printf(
      "\n(a) a new pool's footprint (the pool rig; memory over the child's own, which\n"
      "    holds %llu MiB of data to store)\n",
      static_cast<unsigned long long>(store_bytes / kMiB));
  printf("  %-8s %9s %11s %11s %6s %8s %9s %10s %10s %12s %9s\n", "profile", "create_s", "disk_MiB",
         "apparent", "files", "open_s", "close_s", "open_MiB", "vsize_MiB", "in_use_MiB",
         "store_MB/s");
  for (const bool small : {false, true}) {
    const std::string root = dir + (small ? "/footprint_small/" : "/footprint_default/");
    std::error_code ec;
    fs::remove_all(root, ec);
    const StepFigures c = footprint_step(root, small, false, 0);
    sync();
    const DiskBytes d = disk_bytes(root);
    const StepFigures o = footprint_step(root, small, true, store_bytes);
    printf("  %-8s %9.3f %11.1f %11.1f %6llu %8.3f %9.3f %10.1f %10.1f %12.1f %9.1f%s\n",
           small ? "small" : "default", c.seconds, d.allocated / double(kMiB),
           d.apparent / double(kMiB), static_cast<unsigned long long>(d.files), o.seconds,
           o.close_seconds, (o.rss_open_kib - o.rss_before_kib) / 1024.0, o.size_open_kib / 1024.0,
           o.grown_kib / 1024.0, o.store_mbs, c.ok && o.ok ? "" : "  FAILED");
    fs::remove_all(root, ec);
  }
}

// ------------------------------------------------------------ (d) compaction

#ifdef ZN_LOCAL_ENGINE_BENCH_COMPACTION
struct CompactFigures {
  int ok;
  double store_seconds;
  double delete_seconds;
  double compact_seconds;  // zn_compact_all and the transaction's flush
  i64 disk_before;         // ZN_STAT_DISK
  i64 disk_after;
  u64 allocated_before;  // the root's allocated bytes, the pool closed
  u64 allocated_after;
  int cancelled;
};

// A pool at the defaults (CompressionFunction None, CompactThreadCount
// `threads`) holding `blobs` BLOBs of `blob_bytes` random bytes, every
// other one deleted without compaction, then compacted whole; in a child
// of its own.
CompactFigures compact_once(const std::string& root, u32 threads, u32 blobs, u64 blob_bytes) {
  return in_child<CompactFigures>([&](CompactFigures* f) {
    CompactFigures& c = *f;
    zn_settings* s = zn_pool_testing::default_settings();
    zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, 0);  // None
    zn_settings_set_integer(s, ZN_SETTING_CompactThreadCount, threads);
    u64 es = 0;
    zn_pool_testing::Log log;
    if (es == 0) es = zn_pool_testing::create_pool(root, s, log.get());
    std::vector<zn_pool_testing::Bytes> tags;
    {
      zn_pool_testing::Pool pool(root);
      if (es == 0) es = pool.open(log.get());
      auto t0 = Clock::now();
      for (u32 i = 0; es == 0 && i < blobs; i++) {
        zn_pool_testing::Bytes tag;
        es = zn_pool_testing::store_blob(
            pool.get(), zn_pool_testing::random_bytes(blob_bytes, 100 + i), &tag, log.get());
        tags.push_back(tag);
      }
      c.store_seconds = seconds_since(t0);
      t0 = Clock::now();
      zn_transaction* t = nullptr;
      if (es == 0) es = zn_transaction_create(pool.get(), log.get(), &t);
      for (u32 i = 0; es == 0 && i < blobs; i += 2) {
        const zn_delete_request request = {tags[i].data(), 1, 1, 1};
        es = zn_delete_blob(t, log.get(), &request, nullptr);
      }
      if (t != nullptr) {
        const u64 destroyed = zn_transaction_destroy(t, log.get());
        if (es == 0)
          es = destroyed;
        else
          zn_pool_testing::code_of(destroyed);
      }
      c.delete_seconds = seconds_since(t0);
      if (es == 0) es = pool.close(true, log.get());
    }
    sync();
    c.allocated_before = disk_bytes(root).allocated;
    {
      zn_pool_testing::Pool pool(root);
      if (es == 0) es = pool.open(log.get());
      // Read when the compaction starts: the open pool's own settings.
      if (es == 0)
        zn_settings_set_integer(pool.get()->settings, ZN_SETTING_CompactThreadCount, threads);
      c.disk_before =
          es == 0 ? zn_statistics_get(zn_zarnel_get_statistics(pool.get()), ZN_STAT_DISK) : 0;
      const auto t0 = Clock::now();
      zn_transaction* t = nullptr;
      if (es == 0) es = zn_transaction_create(pool.get(), log.get(), &t);
      bool cancelled = false;
      if (es == 0) es = zn_compact_all(t, &cancelled, log.get());
      if (t != nullptr) {
        const u64 destroyed = zn_transaction_destroy(t, log.get());
        if (es == 0)
          es = destroyed;
        else
          zn_pool_testing::code_of(destroyed);
      }
      c.compact_seconds = seconds_since(t0);
      c.cancelled = cancelled;
      c.disk_after =
          es == 0 ? zn_statistics_get(zn_zarnel_get_statistics(pool.get()), ZN_STAT_DISK) : 0;
      if (es == 0) es = pool.close(true, log.get());
    }
    sync();
    c.allocated_after = disk_bytes(root).allocated;
    if (es != 0) fprintf(stderr, "compaction: %s\n", zn_pool_testing::text_of(es).c_str());
    c.ok = es == 0;
    zn_settings_destroy(s);
  });
}

void compaction(const std::string& dir) {
  const u64 total = env_u64("ZN_LOCAL_ENGINE_BENCH_COMPACT_MIB", 256) * kMiB;
  const u32 blobs = 32;
  printf(
      "\n(d) compaction: %u BLOBs of %llu MiB stored (defaults, CompressionFunction None),\n"
      "    every other one deleted without compaction, then the whole pool compacted\n",
      blobs, static_cast<unsigned long long>(total / blobs / kMiB));
  printf("  %-7s %9s %9s %10s %12s %14s %14s %10s\n", "threads", "store_s", "delete_s", "compact_s",
         "reclaimed_MB", "ZN_STAT_DISK", "disk_MB", "MB/s");
  for (const u32 threads : {1u, 2u, 4u}) {
    const std::string root = dir + "/compact_" + std::to_string(threads) + "/";
    std::error_code ec;
    fs::remove_all(root, ec);
    const CompactFigures f = compact_once(root, threads, blobs, total / blobs);
    const double reclaimed = static_cast<double>(f.allocated_before) - f.allocated_after;
    char stat[64];
    snprintf(stat, sizeof stat, "%.1f->%.1f", f.disk_before / 1e6, f.disk_after / 1e6);
    char disk[64];
    snprintf(disk, sizeof disk, "%.1f->%.1f", f.allocated_before / 1e6, f.allocated_after / 1e6);
    printf("  %-7u %9.2f %9.2f %10.2f %12.1f %14s %14s %10.1f%s%s\n", threads, f.store_seconds,
           f.delete_seconds, f.compact_seconds, reclaimed / 1e6, stat, disk,
           mb_per_s(static_cast<u64>(std::max(0.0, reclaimed)), f.compact_seconds),
           f.cancelled ? "  cancelled" : "", f.ok ? "" : "  FAILED");
    fs::remove_all(root, ec);
  }
}
#endif

// ------------------------------------------------------------ (b) raw disk

struct RawFigures {
  double write_mbs = 0;
  double read_mbs = 0;
  double direct_mbs = 0;
};

RawFigures raw_disk(const std::string& dir, const std::string& data) {
  RawFigures r;
  const std::string path = dir + "/raw.bin";
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return r;
  auto t0 = Clock::now();
  bool ok = true;
  for (u64 at = 0; ok && at < data.size(); at += kMiB) {
    const u64 n = std::min<u64>(kMiB, data.size() - at);
    ok = write(fd, data.data() + at, n) == static_cast<ssize_t>(n);
  }
  ok = ok && fdatasync(fd) == 0;
  r.write_mbs = ok ? mb_per_s(data.size(), seconds_since(t0)) : 0;
  close(fd);
  // Warm: the pages the write left, read once first to be sure of them.
  void* buffer = nullptr;
  if (posix_memalign(&buffer, 4096, kRead) != 0) return r;
  for (int pass = 0; pass < 2; pass++) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    t0 = Clock::now();
    u64 total = 0;
    for (ssize_t got = 1; fd >= 0 && got > 0; total += static_cast<u64>(got))
      got = read(fd, buffer, kRead);
    if (pass == 1) r.read_mbs = mb_per_s(total, seconds_since(t0));
    if (fd >= 0) close(fd);
  }
  fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd >= 0) {
    t0 = Clock::now();
    u64 total = 0;
    for (ssize_t got = 1; got > 0; total += static_cast<u64>(got)) got = read(fd, buffer, kRead);
    r.direct_mbs = mb_per_s(total, seconds_since(t0));
    close(fd);
  }
  free(buffer);
  unlink(path.c_str());
  return r;
}

// ------------------------------------------------------------ (c) the engines

// Bytes the process wrote to storage so far (/proc/PID/io write_bytes).
u64 storage_written(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/io";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[128];
  unsigned long long v = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "write_bytes: %llu", &v) == 1) break;
  }
  fclose(f);
  return v;
}

struct Phase {
  bool ok = false;
  double mbs = 0;
  u64 syncs = 0;
  u64 written = 0;  // bytes vexa-sim wrote to storage
  u64 wire = 0;     // bytes the client sent
};

struct EngineFigures {
  Phase first;
  Phase again;
  Phase retrieve;
  u64 zn_dir_bytes = 0;  // allocated after the stores
  bool started = false;
};

bool znp4_store(bench_support::SimRemote& sim, const std::string& data, u8 filter,
                std::vector<u8>* tag, u64* wire) {
  const zn_znp4_link link = zn_znp4_link_of(sim.client());
  const u64 before = zn_client_get_bytes_sent(sim.client());
  zn_znp4_client_stream* s = nullptr;
  if (!bench_support::succeeded(zn_znp4_client_store_open(&link, filter, 0, 0, 0, 0, nullptr,
                                                          ZN_ZNP4_CLIENT_BUFFER_SIZE, &s)))
    return false;
  bool ok = true;
  for (u64 at = 0; ok && at < data.size(); at += kWrite) {
    ok = bench_support::succeeded(zn_znp4_client_store(
        s, data.data() + at, std::min(kWrite, data.size() - at), ZN_ZNP4_WRITE_DATA));
  }
  ok = ok && bench_support::succeeded(zn_znp4_client_finish(s));
  if (ok) {
    u8 out[32];
    u64 width = 0;
    zn_znp4_client_get_tag(s, out, &width);
    tag->assign(out, out + width);
  }
  zn_znp4_client_destroy(s);
  *wire = zn_client_get_bytes_sent(sim.client()) - before;
  return ok;
}

bool retrieve(bench_support::SimRemote& sim, const std::vector<u8>& tag, const std::string& data,
              double* seconds) {
  zn_handle_retrieve_stream* r = nullptr;
  if (!bench_support::succeeded(zn_handle_retrieve_stream_create(
          sim.session(), nullptr, tag.data(), tag.size(), 0, false, nullptr, &r)))
    return false;
  std::vector<char> buffer(kRead);
  bool ok = true;
  u64 at = 0;
  *seconds = 0;
  while (ok) {
    u64 got = 0;
    const auto t0 = Clock::now();
    ok = bench_support::succeeded(
        zn_handle_retrieve_stream_read(r, nullptr, buffer.data(), buffer.size(), &got));
    *seconds += seconds_since(t0);
    if (!ok || got == 0) break;
    ok = at + got <= data.size() && std::memcmp(buffer.data(), data.data() + at, got) == 0;
    at += got;
  }
  ok = bench_support::succeeded(zn_handle_retrieve_stream_destroy(r, nullptr)) && ok;
  return ok && at == data.size();
}

std::string preload_path() {
#ifdef ZN_SYNC_COUNT_PRELOAD
  return ZN_SYNC_COUNT_PRELOAD;
#else
  return "";
#endif
}

EngineFigures run_engine(const std::string& dir, const std::string& engine, const std::string& kind,
                         const std::string& data) {
  EngineFigures f;
  const std::string zn_dir = dir + "/" + engine + "_" + kind + "/";
  std::error_code ec;
  fs::remove_all(zn_dir, ec);
  fs::create_directories(zn_dir, ec);
  fs::permissions(zn_dir, fs::perms::owner_all, ec);
  bench_support::SyncCountFile syncs(dir + "/syncs_" + engine + "_" + kind);
  // Only vexa-sim is to count: the variables are set while it starts.
  setenv("ZN_SYNC_COUNT_FILE", syncs.path().c_str(), 1);
  setenv("LD_PRELOAD", preload_path().c_str(), 1);
  auto sim = std::make_unique<bench_support::SimRemote>(
      KORVANE_SIM_TOOL, std::vector<std::string>{"--zn-engine", engine, "--zn-dir", zn_dir,
                                                 "--zn-setting", "CompressionFunction=None"});
  unsetenv("LD_PRELOAD");
  unsetenv("ZN_SYNC_COUNT_FILE");
  f.started = sim->ok();
  if (!f.started) return f;
  const pid_t pid = sim->pid();
  const u8 filter = kind == "tar" ? 3 : 1;
  std::vector<u8> tag;
  for (Phase* p : {&f.first, &f.again}) {
    const u64 syncs0 = syncs.total();
    const u64 written0 = storage_written(pid);
    std::vector<u8> t;
    const auto t0 = Clock::now();
    p->ok = znp4_store(*sim, data, filter, &t, &p->wire);
    p->mbs = mb_per_s(data.size(), seconds_since(t0));
    p->syncs = syncs.total() - syncs0;
    p->written = storage_written(pid) - written0;
    if (tag.empty()) tag = t;
    p->ok = p->ok && t == tag;
  }
  if (f.first.ok) {
    const u64 syncs0 = syncs.total();
    double seconds = 0;
    f.retrieve.ok = retrieve(*sim, tag, data, &seconds);
    f.retrieve.mbs = mb_per_s(data.size(), seconds);
    f.retrieve.syncs = syncs.total() - syncs0;
  }
  f.zn_dir_bytes = disk_bytes(zn_dir).allocated;
  sim.reset();
  fs::remove_all(zn_dir, ec);
  return f;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void print_phase(const char* engine, const char* kind, const char* what, const Phase& p,
                 u64 stored) {
  const double gb = static_cast<double>(stored) / 1e9;
  printf("  %-7s %-7s %-9s %9.1f %8llu %12.1f %10.1f%s\n", engine, kind, what, p.mbs,
         static_cast<unsigned long long>(p.syncs), p.written / 1e6 / gb, p.wire / 1e6,
         p.ok ? "" : "  FAILED");
}

}  // namespace

int main() {
  // Line by line: a run's sections take minutes, and it is often logged.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string dir = bench_dir();
  const u64 bytes = env_u64("ZN_LOCAL_ENGINE_BENCH_MIB", 256) * kMiB;
  printf("zn_local_engine_bench: %s (%s), load average %s, %llu MiB per stream\n", dir.c_str(),
         bench_support::file_system(dir).c_str(), load_average().c_str(),
         static_cast<unsigned long long>(bytes / kMiB));
  if (wanted("footprint")) footprint(dir);

  std::map<std::string, std::string> streams;
  if (wanted("raw") || wanted("memory") || wanted("local")) {
    streams["random"] = bench_support::random_stream(bytes, 63);
    streams["tar"] = bench_support::tar_stream(bytes, 64);
  }
  if (!streams.empty() && streams["tar"].empty()) {
    printf("no tar stream (tar did not run): random only\n");
    streams.erase("tar");
  }

  RawFigures raw;
  if (wanted("raw")) {
    raw = raw_disk(dir, streams["random"]);
    printf(
        "\n(b) raw disk, %llu MiB: write (1 MiB writes, one fdatasync) %.1f MB/s, "
        "read warm %.1f MB/s, read O_DIRECT %.1f MB/s\n",
        static_cast<unsigned long long>(bytes / kMiB), raw.write_mbs, raw.read_mbs, raw.direct_mbs);
  }

  std::map<std::string, std::map<std::string, EngineFigures>> figures;
  if (wanted("memory") || wanted("local")) {
    if (mivo2_initialize("zn_local_engine_bench", nullptr) != MIVO2_SUCCESS) {
      printf("the library did not start\n");
      return 1;
    }
    printf(
        "\n(c) ZNP4 stores and retrieves through vexa-sim over loopback "
        "(CompressionFunction None)%s\n",
        preload_path().empty() ? ", syncs not counted" : "");
    printf("  %-7s %-7s %-9s %9s %8s %12s %10s\n", "engine", "stream", "phase", "MB/s", "syncs",
           "disk_MB/GB", "wire_MB");
    for (const char* engine : {"memory", "local"}) {
      if (!wanted(engine)) continue;
      for (const auto& [kind, data] : streams) {
        EngineFigures f = run_engine(dir, engine, kind, data);
        if (!f.started) {
          printf("  %-7s %-7s vexa-sim did not start with zn_engine %s\n", engine, kind.c_str(),
                 engine);
          continue;
        }
        print_phase(engine, kind.c_str(), "new", f.first, data.size());
        print_phase(engine, kind.c_str(), "again", f.again, data.size());
        print_phase(engine, kind.c_str(), "retrieve", f.retrieve, data.size());
        printf("  %-7s %-7s zn_dir after the stores: %.1f MB per GB stored\n", engine, kind.c_str(),
               f.zn_dir_bytes / 1e6 / (data.size() / 1e9));
        figures[engine][kind] = f;
      }
    }
    mivo2_finalize(nullptr);
  }

  if (figures.count("memory") != 0 && figures.count("local") != 0) {
    printf("\ntargets (local over its peer; 1.0 meets):\n");
    for (const auto& [kind, data] : streams) {
      const EngineFigures& m = figures["memory"][kind];
      const EngineFigures& l = figures["local"][kind];
      const double floor = raw.write_mbs > 0 ? std::min(m.first.mbs, raw.write_mbs) : m.first.mbs;
      printf("  %-7s new      %.2f of 0.7 x min(memory %.1f, raw write %.1f): %.2f\n", kind.c_str(),
             ratio(l.first.mbs, floor), m.first.mbs, raw.write_mbs,
             ratio(l.first.mbs, 0.7 * floor));
      printf("  %-7s again    %.2f of 0.85 x memory %.1f: %.2f\n", kind.c_str(),
             ratio(l.again.mbs, m.again.mbs), m.again.mbs, ratio(l.again.mbs, 0.85 * m.again.mbs));
      printf("  %-7s retrieve %.2f of 0.6 x memory %.1f: %.2f\n", kind.c_str(),
             ratio(l.retrieve.mbs, m.retrieve.mbs), m.retrieve.mbs,
             ratio(l.retrieve.mbs, 0.6 * m.retrieve.mbs));
    }
  }
#ifdef ZN_LOCAL_ENGINE_BENCH_COMPACTION
  if (wanted("compaction")) compaction(dir);
#else
  if (wanted("compaction"))
    printf("\n(d) compaction: not in this build (no deletion or compaction)\n");
#endif
  printf("\nload average at the end %s\n", load_average().c_str());
  return 0;
}
