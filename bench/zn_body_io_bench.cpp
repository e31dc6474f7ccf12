// Cluster bodies on a real disk through the body tree, beside the same
// bytes moved by plain POSIX calls, in the same run.
//   write new      zn_cluster_body_tree_write of an 8 MiB body to a cluster
//                  never written (defaults: DirectIO 1, F = 256, D = 4);
//                  peer: open(O_CREAT | O_TRUNC), pwrite, fdatasync, close
//                  of a new file.
//   write rewrite  the same to a cluster written before (the whole body
//                  rewritten from offset 0); peer: open, pwrite at 0,
//                  fdatasync, close of an existing file.
//   write safe     the safe write (the temporary written and synced, the
//                  body deleted, the temporary renamed) over a body written
//                  before; peer: the plain new-file write.
//   read body      zn_cluster_body_tree_read of the whole 8 MiB body;
//                  read range 4 KiB, 64 KiB, 1 MiB at offset 1 MiB. Peer:
//                  open, pread of the same bytes, close. Both files' pages
//                  are dropped from the cache (fadvise) before each read.
//   preallocate    zn_cluster_body_tree_preallocate of 256 bodies in fresh
//                  numbers; peer: 256 x open(O_CREAT), fallocate of the
//                  body size, close, in one directory.
// The tree writes and reads whole bodies with O_DIRECT and syncs only a
// safe write's temporary, so every body subject has a second peer, "raw
// direct": the same calls on a descriptor opened with O_DIRECT and no
// fdatasync, the same I/O path without the tree.
// Rounds are interleaved (every subject once per round) and the figures
// are medians, printed with the load average before and after. Targets:
// new-body writes and reads at least 0.9x the peer's rate (printed as
// "x raw" = peer time / tree time, and "x direct"); the extra cost of safe
// writes and of whole-body rewrites over new writes is printed as a ratio.
// Each round's new and pre-allocated bodies follow the highest cluster,
// their directories' gap prepared untimed, as a store's numbers grow.
//
// The cluster table (BM_ClusterTable) in the same directory: set and clear
// of the "compact" flag of every cluster of 2^20, the flag tested for each,
// and find of the next set cluster from random starts over a table with
// every 64th set, in clusters (or finds) per second, beside the same on a
// plain in-memory bit set (std::vector<u64>): the floor, what the runs'
// cache, counts and mutex cost over bare bits. Defaults: 512-byte blocks
// (runs of 3968 clusters), a 1 MiB cache that holds every run; the files
// are flushed once before the rounds, so a round measures the cached path
// and its write-backs at the dirty threshold.
// ZN_BODY_IO_BENCH_DIR puts the files elsewhere (default:
// zn_body_io_bench_data/ in the working directory; its file system is
// printed: a tmpfs there measures memory, not a disk);
// ZN_BODY_IO_BENCH_ROUNDS sets the rounds (default 9).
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

#include "bench/support/rounds.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

namespace {

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr u64 kBody = 8u << 20;
constexpr u64 kRangeOffset = 1u << 20;
constexpr u32 kPreallocated = 256;

bool ok_of(u64 es) {
  if (es == 0) return true;
  fprintf(stderr, "%s\n", es_text(es, 1));
  es_free(es);
  return false;
}

// The peer's writes: a whole file from offset 0, synced; with `direct`,
// through O_DIRECT and not synced.
bool raw_write(const std::string& path, const u8* data, u64 length, bool create,
               bool direct = false) {
  const int flags = (create ? O_CREAT | O_TRUNC | O_WRONLY : O_WRONLY) | (direct ? O_DIRECT : 0);
  const int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return false;
  bool ok = pwrite(fd, data, length, 0) == static_cast<ssize_t>(length);
  if (!direct) ok = fdatasync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

bool raw_read(const std::string& path, u8* buffer, u64 offset, u64 length, bool direct = false) {
  const int fd = open(path.c_str(), O_RDONLY | (direct ? O_DIRECT : 0));
  if (fd < 0) return false;
  const bool ok =
      pread(fd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  return close(fd) == 0 && ok;
}

void drop_cache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

std::string path_of(zn_cluster_body_tree* tree, u32 cluster) {
  rope* r = zn_cluster_body_tree_get_path(tree, cluster);
  std::string out = rope_cstr(r);
  rope_destroy(r);
  return out;
}

// One subject's times beside its peer's.
struct Row {
  const char* name;
  u64 bytes;  // moved by one call (0: files, counted in `files`)
  u32 files;
  std::vector<double> tree, raw, direct;  // direct: empty for pre-allocation
};

void print_row(const Row& r, benchmark::State& state) {
  const double t = median(r.tree), p = median(r.raw);
  double tree_rate = 0, raw_rate = 0;
  const char* unit = "MB/s";
  if (r.bytes != 0) {
    tree_rate = t > 0 ? r.bytes / t / 1e6 : 0;
    raw_rate = p > 0 ? r.bytes / p / 1e6 : 0;
  } else {
    unit = "files/s";
    tree_rate = t > 0 ? r.files / t : 0;
    raw_rate = p > 0 ? r.files / p : 0;
  }
  const double d = median(r.direct);
  printf("%-18s %10.3f %10.3f %10.3f %10.1f %10.1f %-8s %7.2f %8.2f\n", r.name, t * 1e3, p * 1e3,
         d * 1e3, tree_rate, raw_rate, unit, t > 0 ? p / t : 0, t > 0 ? d / t : 0);
  std::string key = r.name;
  for (char& c : key)
    if (c == ' ') c = '_';
  state.counters[key + "_x_raw"] = t > 0 ? p / t : 0;
  if (d > 0) state.counters[key + "_x_direct"] = t > 0 ? d / t : 0;
}

void BM_BodyIo(benchmark::State& state) {
  file_initialise();
  const char* env_dir = getenv("ZN_BODY_IO_BENCH_DIR");
  const std::string root = env_dir != nullptr ? env_dir : "zn_body_io_bench_data";
  const int rounds =
      getenv("ZN_BODY_IO_BENCH_ROUNDS") != nullptr ? atoi(getenv("ZN_BODY_IO_BENCH_ROUNDS")) : 9;
  std::filesystem::remove_all(root);
  mkdir(root.c_str(), 0755);
  struct statfs fs {};
  statfs(root.c_str(), &fs);
  const std::string store = root + "/store/";
  const std::string raw_dir = root + "/raw/";
  mkdir(store.c_str(), 0755);
  mkdir(raw_dir.c_str(), 0755);

  zn_settings* settings = zn_settings_create();  // the defaults: 8 MiB bodies, direct I/O
  zn_statistics* stats = zn_statistics_create();
  zn_states* states = zn_states_create();
  hx_quarantine* quarantine = nullptr;
  zn_cluster_body_tree* tree = nullptr;
  bool ok = ok_of(hx_quarantine_create(nullptr, 0, (root + "/quarantine").c_str(), 1 << 30,
                                       HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine));
  ok = ok && ok_of(zn_cluster_body_tree_create_directory(stats, nullptr, store.c_str()));
  ok = ok && ok_of(zn_cluster_body_tree_create(&tree, quarantine, nullptr, settings, states, stats,
                                               store.c_str()));
  const u64 body_size = ok ? zn_cluster_body_tree_get_allocation_size(tree) : kBody;

  std::vector<u8> data(kBody);
  for (u64 i = 0; i < kBody; i++) data[i] = static_cast<u8>(i * 2654435761u >> 13);
  zn_cluster_body* body = zn_cluster_body_create();
  ok = ok && ok_of(zn_cluster_body_set_content(body, nullptr, "BENCH", data.data(), kBody));
  void* aligned = nullptr;
  if (posix_memalign(&aligned, 4096, kBody) != 0) ok = false;
  u8* buffer = static_cast<u8*>(aligned);

  // Clusters 1 and 2 are the rewritten and safely rewritten bodies; each
  // round then writes one new body and pre-allocates the next 256.
  const u32 kRewrite = 1, kSafe = 2;
  u32 next = kSafe + 1;
  auto write = [&](u32 cluster, bool temporary, i64 change) {
    return ok_of(zn_cluster_body_tree_write(tree, nullptr, cluster, body, temporary, &change));
  };
  ok = ok && ok_of(zn_cluster_body_tree_prepare(tree, nullptr, kSafe)) &&
       write(kRewrite, false, kBody) && write(kSafe, false, kBody);
  const std::string raw_file = raw_dir + "rewrite";
  ok = ok && raw_write(raw_file, data.data(), kBody, true);
  const std::string tree_file = ok ? path_of(tree, kRewrite) : "";

  Row write_new{"write new", kBody, 0, {}, {}, {}};
  Row write_rewrite{"write rewrite", kBody, 0, {}, {}, {}};
  Row write_safe{"write safe", kBody, 0, {}, {}, {}};
  Row read_body{"read body", kBody, 0, {}, {}, {}};
  Row ranges[] = {{"read range 4K", 4096, 0, {}, {}, {}},
                  {"read range 64K", 65536, 0, {}, {}, {}},
                  {"read range 1M", 1u << 20, 0, {}, {}, {}}};
  Row preallocate{"preallocate 256", 0, kPreallocated, {}, {}, {}};

  // One timed call.
  auto timed = [&](std::vector<double>* into, auto&& call) {
    const auto t0 = Clock::now();
    ok = call() && ok;
    into->push_back(seconds_since(t0));
  };

  const std::string load_before = load_average();
  for (int r = 0; r < rounds && ok; r++) {
    // Writes: a new body, a whole rewrite, a safe rewrite.
    const u32 fresh = next++;
    ok = ok_of(zn_cluster_body_tree_prepare(tree, nullptr, fresh)) && ok;
    timed(&write_new.tree, [&] { return write(fresh, false, kBody); });
    const std::string raw_new = raw_dir + "new" + std::to_string(r);
    const std::string direct_new = raw_dir + "direct" + std::to_string(r);
    timed(&write_new.raw, [&] { return raw_write(raw_new, data.data(), kBody, true); });
    timed(&write_new.direct,
          [&] { return raw_write(direct_new, zn_cluster_body_get_data(body), kBody, true, true); });

    timed(&write_rewrite.tree, [&] { return write(kRewrite, false, 0); });
    timed(&write_rewrite.raw, [&] { return raw_write(raw_file, data.data(), kBody, false); });
    timed(&write_rewrite.direct,
          [&] { return raw_write(raw_file, zn_cluster_body_get_data(body), kBody, false, true); });

    timed(&write_safe.tree, [&] { return write(kSafe, true, 0); });
    write_safe.raw.push_back(write_new.raw.back());
    write_safe.direct.push_back(write_new.direct.back());

    // Reads, each from a cold cache.
    zn_cluster_body* whole = zn_cluster_body_create();
    drop_cache(tree_file);
    timed(&read_body.tree, [&] {
      return ok_of(zn_cluster_body_tree_read(tree, nullptr, kRewrite, whole)) &&
             zn_cluster_body_get_size(whole) == kBody;
    });
    zn_cluster_body_destroy(whole);
    drop_cache(raw_file);
    timed(&read_body.raw, [&] { return raw_read(raw_file, buffer, 0, kBody); });
    timed(&read_body.direct, [&] { return raw_read(raw_file, buffer, 0, kBody, true); });
    for (Row& range : ranges) {
      drop_cache(tree_file);
      timed(&range.tree, [&] {
        u64 got = 0;
        return ok_of(zn_cluster_body_tree_read_range(tree, nullptr, kRewrite, kRangeOffset,
                                                     range.bytes, buffer, &got)) &&
               got == range.bytes;
      });
      drop_cache(raw_file);
      timed(&range.raw, [&] { return raw_read(raw_file, buffer, kRangeOffset, range.bytes); });
      timed(&range.direct,
            [&] { return raw_read(raw_file, buffer, kRangeOffset, range.bytes, true); });
    }

    // Bulk pre-allocation of the next numbers, then its files removed
    // untimed.
    const u32 first = next;
    next += kPreallocated;
    ok = ok_of(zn_cluster_body_tree_prepare(tree, nullptr, first - 1)) && ok;
    timed(&preallocate.tree, [&] {
      return ok_of(
          zn_cluster_body_tree_preallocate(tree, nullptr, first, kPreallocated, body_size));
    });
    const std::string raw_batch = raw_dir + "batch" + std::to_string(r) + "/";
    mkdir(raw_batch.c_str(), 0755);
    timed(&preallocate.raw, [&] {
      bool made = true;
      for (u32 i = 0; i < kPreallocated && made; i++) {
        const int fd = open((raw_batch + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        made = fd >= 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(body_size)) == 0;
        if (fd >= 0) close(fd);
      }
      return made;
    });
    for (u32 c = first; c < first + kPreallocated && ok; c++)
      ok = ok_of(zn_cluster_body_tree_delete_preallocated(tree, nullptr, c));
    std::filesystem::remove_all(raw_batch);
    unlink(raw_new.c_str());
    unlink(direct_new.c_str());
  }
  if (!ok) state.SkipWithError("a body tree call or a peer's I/O failed");
  for (auto _ : state) {
  }

  printf("\n%s (file system magic 0x%lx); load average before: %s, after: %s; %d rounds, medians\n",
         root.c_str(), static_cast<unsigned long>(fs.f_type), load_before.c_str(),
         load_average().c_str(), rounds);
  printf("%-18s %10s %10s %10s %10s %10s %-8s %7s %8s\n", "subject", "tree ms", "raw ms",
         "direct ms", "tree rate", "raw rate", "unit", "x raw", "x direct");
  for (const Row* row : {&write_new, &write_rewrite, &write_safe, &read_body, &ranges[0],
                         &ranges[1], &ranges[2], &preallocate})
    print_row(*row, state);
  const double n = median(write_new.tree);
  if (n > 0) {
    printf("extra cost over a new-body write: rewrite %.2fx, safe %.2fx\n",
           median(write_rewrite.tree) / n, median(write_safe.tree) / n);
    state.counters["rewrite_x_new"] = median(write_rewrite.tree) / n;
    state.counters["safe_x_new"] = median(write_safe.tree) / n;
  }

  zn_cluster_body_destroy(body);
  free(aligned);
  if (tree != nullptr) ok_of(zn_cluster_body_tree_destroy(tree, nullptr, true));
  if (quarantine != nullptr) hx_quarantine_destroy(quarantine);
  zn_states_destroy(states);
  zn_statistics_destroy(stats);
  zn_settings_destroy(settings);
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_BodyIo)->Iterations(1)->Unit(benchmark::kSecond);

void discard(void*, u32, const char*, const char*, const char*, const char*, u32, const char*) {}

// The floor: the same questions on bare bits in memory.
struct BitSet {
  std::vector<u64> words;
  explicit BitSet(u32 clusters) : words(clusters / 64 + 1, 0) {}
  void set(u32 c, bool v) {
    const u64 bit = u64{1} << ((c - 1) % 64);
    if (v) {
      words[(c - 1) / 64] |= bit;
    } else {
      words[(c - 1) / 64] &= ~bit;
    }
  }
  bool test(u32 c) const { return (words[(c - 1) / 64] >> ((c - 1) % 64)) & 1; }
  u32 find(u32 first, u32 last) const {
    for (u32 c = first; c <= last;) {
      const u64 w = words[(c - 1) / 64] >> ((c - 1) % 64);
      if (w != 0) {
        const u32 at = c + static_cast<u32>(__builtin_ctzll(w));
        return at <= last ? at : 0;
      }
      c += 64 - (c - 1) % 64;
    }
    return 0;
  }
};

void BM_ClusterTable(benchmark::State& state) {
  file_initialise();
  const char* env_dir = getenv("ZN_BODY_IO_BENCH_DIR");
  const std::string root =
      std::string(env_dir != nullptr ? env_dir : "zn_body_io_bench_data") + "_table";
  const int rounds =
      getenv("ZN_BODY_IO_BENCH_ROUNDS") != nullptr ? atoi(getenv("ZN_BODY_IO_BENCH_ROUNDS")) : 9;
  constexpr u32 kClusters = 1u << 20;
  constexpr u32 kFinds = 1u << 14;
  std::filesystem::remove_all(root);
  mkdir(root.c_str(), 0755);
  zn_settings* settings = zn_settings_create();
  zn_statistics* stats = zn_statistics_create();
  zn_states* states = zn_states_create();
  log_object* log = log_create(nullptr, nullptr, nullptr);
  log_set_callback(log, discard, nullptr);
  zn_cluster_table* table = nullptr;
  bool ok =
      ok_of(zn_cluster_table_open(&table, stats, log, root.c_str(), settings, states, false, 0));
  BitSet bits(kClusters);
  const u32 flag = ZN_CLUSTER_TABLE_COMPACT;
  // Every 64th cluster set, for the finds; the files written once.
  ok = ok && ok_of(zn_cluster_table_set_flag_range(table, 1, kClusters, flag, false,
                                                   ZN_CLUSTER_TABLE_REASON_UPDATE));
  for (u32 c = 64; c <= kClusters && ok; c += 64) {
    ok = ok_of(zn_cluster_table_set_flag(table, c, flag, true, ZN_CLUSTER_TABLE_REASON_UPDATE));
    bits.set(c, true);
  }
  ok = ok && ok_of(zn_cluster_table_flush(table));
  std::mt19937 rng(58);
  std::vector<u32> starts(kFinds);
  for (u32& s : starts) s = 1 + rng() % kClusters;

  std::vector<double> set_table, set_bits, test_table, test_bits, find_table, find_bits;
  u64 found = 0;
  const std::string load_before = load_average();
  for (int r = 0; r < rounds && ok; r++) {
    // Set then clear every cluster's flag that is clear (the 64th stay).
    auto t0 = Clock::now();
    for (bool v : {true, false})
      for (u32 c = 1; c <= kClusters && ok; c++)
        if (c % 64 != 0)
          ok = ok_of(zn_cluster_table_set_flag(table, c, flag, v, ZN_CLUSTER_TABLE_REASON_UPDATE));
    set_table.push_back(seconds_since(t0) / 2);
    t0 = Clock::now();
    for (bool v : {true, false})
      for (u32 c = 1; c <= kClusters; c++)
        if (c % 64 != 0) bits.set(c, v);
    set_bits.push_back(seconds_since(t0) / 2);
    benchmark::DoNotOptimize(bits.words.data());

    t0 = Clock::now();
    for (u32 c = 1; c <= kClusters && ok; c++) {
      bool v = false;
      ok = ok_of(zn_cluster_table_get_flag(table, c, flag, true, &v));
      found += v;
    }
    test_table.push_back(seconds_since(t0));
    t0 = Clock::now();
    for (u32 c = 1; c <= kClusters; c++) found += bits.test(c);
    test_bits.push_back(seconds_since(t0));

    t0 = Clock::now();
    for (u32 s : starts) {
      u32 at = 0;
      ok = ok_of(zn_cluster_table_find(table, s, kClusters, flag, true, &at)) && ok;
      found += at;
    }
    find_table.push_back(seconds_since(t0));
    t0 = Clock::now();
    for (u32 s : starts) found += bits.find(s, kClusters);
    find_bits.push_back(seconds_since(t0));
  }
  benchmark::DoNotOptimize(found);
  if (!ok) state.SkipWithError("a cluster table call failed");
  for (auto _ : state) {
  }
  printf("\n%s; load average before: %s, after: %s; %d rounds, medians\n", root.c_str(),
         load_before.c_str(), load_average().c_str(), rounds);
  printf("%-8s %14s %14s %8s\n", "", "table M/s", "bit set M/s", "x bits");
  const struct {
    const char* name;
    double count;
    const std::vector<double>& table;
    const std::vector<double>& bits;
  } rows[] = {{"set", kClusters * 63.0 / 64, set_table, set_bits},
              {"test", kClusters, test_table, test_bits},
              {"find", kFinds, find_table, find_bits}};
  for (const auto& row : rows) {
    const double t = median(row.table), b = median(row.bits);
    const double tr = t > 0 ? row.count / t / 1e6 : 0, br = b > 0 ? row.count / b / 1e6 : 0;
    printf("%-8s %14.2f %14.2f %8.3f\n", row.name, tr, br, br > 0 ? tr / br : 0);
    state.counters[std::string(row.name) + "_per_s"] = tr * 1e6;
  }
  if (table != nullptr) ok_of(zn_cluster_table_destroy(table));
  log_destroy(log);
  zn_states_destroy(states);
  zn_statistics_destroy(stats);
  zn_settings_destroy(settings);
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_ClusterTable)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
