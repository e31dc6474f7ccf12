// Verification, reference recount and liberation of a local store on disk,
// beside the plain read of the same cluster body files, one run each (MB =
// 10^6, body MB: the bytes of the pool's cluster body files):
//   population  a pool at the defaults (CompressionFunction None) in the
//               bench directory, of ZN_VERIFY_BENCH_MIB (argument 1, else
//               2048) MiB stored through local sessions as 64 MiB BLOBs:
//               three of four seeded random, every fourth cut from pieces
//               of earlier ones (its blocklets duplicates). Made once and
//               kept (a "done" file with the size); a later run reuses it.
//   (a) walk    the BLOB order loaded, then every BLOB's blocklet list read
//               in that order through one range iterator, without and with
//               a read-ahead buffer of 4 x BlockletBufferSize: BLOBs/s and
//               the buffer's hits.
//   (b) verify  the full cluster-tree verify (every blocklet's data checked)
//               at VerifyThreadCount 1, 2 and 4, beside the peer: the same
//               body files read whole by as many threads, MD5 of every
//               MeanBlockletLength piece. The page cache of the pool is
//               dropped before each run of either. Target: the verify at 4
//               threads at least 0.5 x the peer at 4.
//   (c) recount the reference recount of every cluster with
//               ReferenceCountVerifyCacheSize set for 1 batch and for 8
//               (each batch reads every BLOB again): seconds and growth.
//   (d) liberation  a second pool with ReferenceCounting_ 0 of a quarter of
//               the size, every other BLOB deleted, one slice of
//               LiberateClusterCount = a quarter of its clusters liberated:
//               seconds, clusters, blocklets released.
// A stage is built only where its code is (its header present).
//
// Environment: ZN_VERIFY_BENCH_DIR (default /var/tmp/zn_verify_bench; its
// file system is printed), ZN_VERIFY_BENCH_MIB, ZN_VERIFY_BENCH_ONLY (a
// substring of the stages' names: walk, verify, recount, liberation). The
// load average is printed beside: the machine may be shared.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/file_system.h"
#include "bench/support/page_cache.h"
#include "bench/support/rounds.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_blob_order_iterator.h"
#include "zarnel/maint/zn_blob_range_iterator.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

#if __has_include("zarnel/maint/zn_verify_workers.h")
#define ZN_VERIFY_BENCH_TREE 1
#include "zarnel/maint/zn_verify_workers.h"
#endif
#if __has_include("zarnel/maint/zn_verify_references.h")
#define ZN_VERIFY_BENCH_RECOUNT 1
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/maint/zn_verify_references.h"
#endif
#if __has_include("zarnel/maint/zn_liberate.h")
#define ZN_VERIFY_BENCH_LIBERATE 1
#include "zarnel/maint/zn_liberate.h"
#include "zarnel/store/zn_delete.h"
#endif

namespace {

using bench_rounds::load_average;
using bench_rounds::seconds_since;
using Bytes = zn_pool_testing::Bytes;
using Clock = std::chrono::steady_clock;

constexpr u64 kMiB = 1024 * 1024;
constexpr u64 kBlobBytes = 64 * kMiB;

u64 env_u64(const char* name, u64 fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

bool wanted(const char* stage) {
  const char* only = std::getenv("ZN_VERIFY_BENCH_ONLY");
  return only == nullptr || *only == '\0' || std::strstr(stage, only) != nullptr;
}

double mb_per_s(u64 bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

// 1 MiB of seeded random bytes, eight per draw: chunk `chunk` of random
// BLOB `blob`.
void random_chunk(u64 blob, u64 chunk, u8* out) {
  std::mt19937_64 rng(blob * 1000003 + chunk);
  for (u64 i = 0; i < kMiB; i += 8) {
    const u64 r = rng();
    std::memcpy(out + i, &r, 8);
  }
}

// BLOB i of a population: random, or (every fourth) runs of 1 MiB chunks
// of the earlier random BLOBs, which the store finds as duplicates.
Bytes population_blob(u64 i, u64 seed) {
  Bytes out(kBlobBytes);
  const u64 chunks = kBlobBytes / kMiB;
  if (i % 4 != 3) {
    for (u64 c = 0; c < chunks; c++) random_chunk(seed + i, c, out.data() + c * kMiB);
    return out;
  }
  std::mt19937_64 pick(seed ^ i);
  for (u64 c = 0; c < chunks;) {
    u64 from = pick() % i;
    if (from % 4 == 3) from--;
    const u64 at = pick() % chunks;
    for (u64 k = 0; k < 8 && c < chunks && at + k < chunks; k++, c++)
      random_chunk(seed + from, at + k, out.data() + c * kMiB);
  }
  return out;
}

u64 report(const char* what, u64 es) {
  if (es != 0) std::printf("  %s failed: %s\n", what, zn_pool_testing::text_of(es).c_str());
  return es;
}

// The cluster body files of a pool and their bytes.
std::vector<std::string> body_files(const std::string& root, u64* bytes) {
  std::vector<std::string> files;
  *bytes = 0;
  std::error_code ec;
  for (auto it =
           std::filesystem::recursive_directory_iterator(root + "clusters/cluster_bodies", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".dat") continue;
    files.push_back(it->path().string());
    *bytes += it->file_size();
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The pool of a stage: `<dir>/<name>/`, made when `<dir>/<name>.done`
// does not name the size.
std::string done_file(const std::string& root) { return root.substr(0, root.size() - 1) + ".done"; }

// Makes (or finds) a pool of `mib` MiB at `root` (ending with '/'),
// counting references or not.
bool populate(const std::string& root, u64 mib, u64 seed, bool counting, zn_pool_testing::Log& log,
              std::vector<Bytes>* stored = nullptr) {
  const std::string done = done_file(root);
  {
    std::ifstream in(done);
    u64 had = 0;
    if (in >> had && had == mib) return true;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::remove(done, ec);
  zn_settings* s = zn_pool_testing::default_settings();
  zn_settings_set_integer(s, ZN_SETTING_CompressionFunction, 0);
  if (!counting) zn_settings_set_integer(s, ZN_SETTING_ReferenceCounting_, 0);
  u64 es = report("create", zn_pool_testing::create_pool(root, s, log.get()));
  zn_settings_destroy(s);
  if (es != 0) return false;
  zn_pool_testing::Pool pool(root);
  if (report("open", pool.open(log.get())) != 0) return false;
  const u64 blobs = std::max<u64>(1, mib * kMiB / kBlobBytes);
  const auto t0 = Clock::now();
  {
    zn_pool_testing::Session session(pool.get(), log.get());
    es = report("session", session.begin());
    for (u64 i = 0; es == 0 && i < blobs; i++) {
      Bytes tag;
      es = report("store", session.store(population_blob(i, seed), &tag, kMiB));
      if (es == 0 && stored != nullptr) stored->push_back(tag);
    }
    if (es == 0) es = report("session end", session.end());
  }
  const double seconds = seconds_since(t0);
  if (es == 0) es = report("close", pool.close(true, log.get()));
  if (es != 0) return false;
  std::printf("  populated %s: %llu BLOBs of 64 MiB in %.1f s (%.1f MB/s)\n", root.c_str(),
              static_cast<unsigned long long>(blobs), seconds,
              mb_per_s(blobs * kBlobBytes, seconds));
  std::ofstream(done) << mib << "\n";
  return true;
}

// Runs `fn` on a fresh transaction of the open pool inside an operation
// of `access`, then destroys (so flushes) the transaction.
template <typename Fn>
u64 in_operation(zn_zarnel* pool, log_object* log, u32 access, Fn fn) {
  zn_transaction* t = nullptr;
  u64 es = zn_transaction_create(pool, log, &t);
  if (es) return es;
  es = zn_transaction_start_operation(t, log, access, ZN_OPERATION_NONE, ZN_ACCESS_WAIT);
  if (es == 0) {
    es = fn(t);
    zn_transaction_finish_operation(t);
  }
  const u64 destroyed = zn_transaction_destroy(t, log);
  if (es == 0) return destroyed;
  if (destroyed != 0) es_free(destroyed);
  return es;
}

// ------------------------------------------------------------ (a) walk

void walk(const std::string& root, zn_pool_testing::Log& log) {
  std::printf("\n(a) every BLOB's blocklet list read in the order's sequence, one range\n");
  std::printf("  %-14s %8s %9s %10s %10s\n", "buffer", "BLOBs", "seconds", "BLOBs/s", "hits");
  for (u64 units : {0, 4}) {
    bench_page_cache::drop_tree(root);
    zn_pool_testing::Pool pool(root);
    if (report("open", pool.open(log.get())) != 0) return;
    zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool.get());
    const auto t0 = Clock::now();
    zn_blob_order_iterator* order = nullptr;
    u64 es = report("load", zn_blob_order_iterator_load_all(tree, log.get(), &order));
    const u64 n = order != nullptr ? zn_blob_order_iterator_get_length(order) : 0;
    u64 hits = 0;
    if (es == 0 && n > 0) {
      zn_blob_range_iterator* r = zn_blob_range_iterator_create(
          tree, order, 0, n, units * zn_blob_tree_get_blocklet_buffer_size(tree));
      for (;;) {
        zn_blob* b = nullptr;
        es = zn_blob_range_iterator_next(r, log.get(), &b);
        if (es != 0 || b == nullptr) break;
        zn_blob_blocklet_list* list = nullptr;
        es = zn_blob_get_blocklet_list(b, log.get(), &list);
        zn_blob_blocklet_list_destroy(list);
        zn_blob_destroy(b);
        if (es != 0) break;
      }
      zn_blob_range_iterator_destroy(r, &hits, nullptr, nullptr);
      report("walk", es);
    }
    const double seconds = seconds_since(t0);
    zn_blob_order_iterator_destroy(order);
    std::printf("  %-14s %8llu %9.3f %10.0f %10llu\n", units == 0 ? "none" : "4 x blocklet",
                static_cast<unsigned long long>(n), seconds, seconds > 0 ? n / seconds : 0,
                static_cast<unsigned long long>(hits));
    report("close", pool.close(true, log.get()));
  }
}

// ------------------------------------------------------------ (b) verify

// The peer: the files read whole by `threads` threads, MD5 of every
// `piece` bytes.
double read_and_hash(const std::vector<std::string>& files, u64 bytes, u32 threads, u64 piece) {
  std::atomic<u64> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (u32 t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      std::vector<u8> buffer;
      u8 digest[16];
      for (u64 i = next++; i < files.size(); i = next++) {
        const int fd = open(files[i].c_str(), O_RDONLY);
        if (fd < 0) continue;
        struct stat st {};
        fstat(fd, &st);
        buffer.resize(static_cast<u64>(st.st_size));
        u64 got = 0;
        while (got < buffer.size()) {
          const ssize_t r = pread(fd, buffer.data() + got, buffer.size() - got, got);
          if (r <= 0) break;
          got += static_cast<u64>(r);
        }
        close(fd);
        for (u64 at = 0; at < got; at += piece)
          sf_md5_buffer(buffer.data() + at, std::min(piece, got - at), digest);
      }
    });
  }
  for (auto& t : pool) t.join();
  return mb_per_s(bytes, seconds_since(t0));
}

#ifdef ZN_VERIFY_BENCH_TREE
double verify_tree(const std::string& root, u32 threads, zn_pool_testing::Log& log, u64 bytes) {
  zn_pool_testing::Pool pool(root);
  if (report("open", pool.open(log.get())) != 0) return 0;
  zn_settings_set_integer(zn_zarnel_get_settings(pool.get()), ZN_SETTING_VerifyThreadCount,
                          threads);
  zn_statistics* computed = zn_statistics_create();
  const auto t0 = Clock::now();
  const u64 es =
      in_operation(pool.get(), log.get(), ZN_ACCESS_SHARED_WRITE, [&](zn_transaction* t) {
        zn_cluster_view* view = zn_transaction_get_cluster_view(t);
        zn_cluster_iterator* it = nullptr;
        u64 e = zn_cluster_iterator_create(view, &it);
        if (e == 0)
          e = zn_verify_cluster_tree_run(pool.get(), log.get(), view, it, computed, false, false,
                                         true, nullptr);
        zn_cluster_iterator_destroy(it);
        return e;
      });
  const double seconds = seconds_since(t0);
  zn_statistics_destroy(computed);
  report("verify", es);
  report("close", pool.close(true, log.get()));
  return es == 0 ? mb_per_s(bytes, seconds) : 0;
}
#endif

void verify(const std::string& root, zn_pool_testing::Log& log) {
  u64 bytes = 0;
  const std::vector<std::string> files = body_files(root, &bytes);
  u64 piece = 16384;
  {
    zn_settings* s = zn_pool_testing::default_settings();
    piece = static_cast<u64>(zn_settings_get_integer(s, ZN_SETTING_MeanBlockletLength));
    zn_settings_destroy(s);
  }
  std::printf(
      "\n(b) full cluster-tree verify beside read + MD5 of every %llu-byte piece, "
      "%zu body files, %.1f body MB, page cache dropped before each\n",
      static_cast<unsigned long long>(piece), files.size(), bytes / 1e6);
  std::printf("  %-8s %12s %14s %8s\n", "threads", "verify MB/s", "read+MD5 MB/s", "ratio");
  double at4 = 0;
  double peer4 = 0;
  for (u32 threads : {1u, 2u, 4u}) {
    bench_page_cache::drop_tree(root);
    const double peer = read_and_hash(files, bytes, threads, piece);
    double mbs = 0;
#ifdef ZN_VERIFY_BENCH_TREE
    bench_page_cache::drop_tree(root);
    mbs = verify_tree(root, threads, log, bytes);
#else
    (void)log;
#endif
    std::printf("  %-8u %12.1f %14.1f %8.2f\n", threads, mbs, peer, peer > 0 ? mbs / peer : 0);
    if (threads == 4) {
      at4 = mbs;
      peer4 = peer;
    }
  }
#ifdef ZN_VERIFY_BENCH_TREE
  std::printf("  target: verify at 4 threads >= 0.5 x read+MD5: %.2f of 0.5 (%s)\n",
              peer4 > 0 ? at4 / peer4 : 0, peer4 > 0 && at4 >= 0.5 * peer4 ? "met" : "missed");
#else
  std::printf("  verify: not in this build (no cluster-tree verify)\n");
  (void)at4;
  (void)peer4;
#endif
}

// ------------------------------------------------------------ (c) recount

#ifdef ZN_VERIFY_BENCH_RECOUNT
void recount(const std::string& root, zn_pool_testing::Log& log) {
  std::printf("\n(c) reference recount of every cluster\n");
  std::printf("  %-8s %10s %9s %8s %8s %8s %8s %8s\n", "batches", "cache_MiB", "seconds", "orphans",
              "high", "low", "tenure", "missing");
  double one = 0;
  for (u64 batches : {1, 8}) {
    bench_page_cache::drop_tree(root);
    zn_pool_testing::Pool pool(root);
    if (report("open", pool.open(log.get())) != 0) return;
    zn_settings* s = zn_zarnel_get_settings(pool.get());
    u32 highest = 0;
    u64 es = in_operation(pool.get(), log.get(), ZN_ACCESS_SHARED_READ, [&](zn_transaction* t) {
      highest = zn_cluster_view_get_highest_cluster_number(zn_transaction_get_cluster_view(t));
      return 0;
    });
    // 12 bytes a blocklet at a cluster's maximum blocklet count, 161 a
    // cluster (the recount's own sizing): the cache for ceil(n / batches).
    const u64 maximum = zn_cluster_blocklets_get_maximum_count(s, zn_zarnel_get_states(pool.get()));
    const u64 per_batch = (highest + batches - 1) / batches;
    // Below the rules' 1 MiB floor when the pool is small: set in memory,
    // so that 8 batches are 8.
    const u64 cache = per_batch * (12 * maximum + 161);
    const u64 made = (highest + zn_verify_references_clusters_per_batch(cache, maximum) - 1) /
                     zn_verify_references_clusters_per_batch(cache, maximum);
    zn_settings_set_integer(s, ZN_SETTING_ReferenceCountVerifyCacheSize, static_cast<i64>(cache));
    zn_verify_references_counters c{};
    const auto t0 = Clock::now();
    if (es == 0)
      es = in_operation(pool.get(), log.get(), ZN_ACCESS_EXCLUSIVE, [&](zn_transaction* t) {
        return zn_verify_references_for_clusters(
            pool.get(), log.get(), zn_transaction_get_cluster_view(t), false, nullptr, nullptr, &c);
      });
    const double seconds = seconds_since(t0);
    report("recount", es);
    if (batches == 1) one = seconds;
    std::printf("  %-8llu %10.2f %9.2f %8llu %8llu %8llu %8llu %8llu", (unsigned long long)made,
                cache / double(kMiB), seconds, (unsigned long long)c.orphans,
                (unsigned long long)c.high, (unsigned long long)c.low, (unsigned long long)c.tenure,
                (unsigned long long)c.missing);
    if (batches > 1 && one > 0) std::printf("   (%.2f x one batch)", seconds / one);
    std::printf("\n");
    report("close", pool.close(true, log.get()));
  }
}
#endif

// ------------------------------------------------------------ (d) liberation

#ifdef ZN_VERIFY_BENCH_LIBERATE
void liberation(const std::string& root, u64 mib, zn_pool_testing::Log& log) {
  std::printf("\n(d) a liberation slice on a ReferenceCounting_ 0 pool of %llu MiB\n",
              static_cast<unsigned long long>(mib));
  // Made afresh each run (the slice changes it), so the store order is
  // known: the BLOBs stored at even places are deleted, the first of them
  // in the slice's clusters.
  std::error_code ec;
  std::filesystem::remove(done_file(root), ec);
  std::vector<Bytes> tags;
  if (!populate(root, mib, 7000, false, log, &tags)) return;
  zn_pool_testing::Pool pool(root);
  if (report("open", pool.open(log.get())) != 0) return;
  // Every other BLOB deleted (it leaves the tree; its clusters keep it).
  u64 es = 0;
  u32 highest = 0;
  if (es == 0) {
    zn_transaction* t = nullptr;
    es = zn_transaction_create(pool.get(), log.get(), &t);
    if (es == 0)
      highest = zn_cluster_view_get_highest_cluster_number(zn_transaction_get_cluster_view(t));
    for (u64 i = 0; es == 0 && i < tags.size(); i += 2) {
      const zn_delete_request request = {tags[i].data(), 1, 1, 1};
      es = zn_delete_blob(t, log.get(), &request, nullptr);
    }
    if (t != nullptr) {
      const u64 destroyed = zn_transaction_destroy(t, log.get());
      if (es == 0)
        es = destroyed;
      else if (destroyed != 0)
        es_free(destroyed);
    }
  }
  report("delete", es);
  const u32 slice = std::max<u32>(1, highest / 4);
  zn_settings_set_integer(zn_zarnel_get_settings(pool.get()), ZN_SETTING_LiberateClusterCount,
                          slice);
  array_t* clusters = array_create(sizeof(u32));
  for (u32 c = 1; c <= slice; c++) array_append(clusters, &c);
  zn_statistics* stats = zn_zarnel_get_statistics(pool.get());
  u64 body_before = 0;
  body_files(root, &body_before);
  // Verify-only first (what the slice would release, nothing changed),
  // then the slice for real; each on a transaction of its own.
  const char* names[] = {"verify-only", "liberate"};
  for (int real = 0; real < 2 && es == 0; real++) {
    bench_page_cache::drop_tree(root);
    zn_liberate_status status{};
    const auto t0 = Clock::now();
    zn_transaction* t = nullptr;
    es = zn_transaction_create(pool.get(), log.get(), &t);
    zn_liberate* engine = zn_liberate_create();
    if (es == 0) es = zn_liberate_start(engine, t, log.get(), stats, clusters, real == 0);
    if (es == 0) {
      es = zn_liberate_wait(engine, log.get());
      zn_liberate_get_status(engine, &status);
    }
    zn_liberate_destroy(engine);
    if (t != nullptr) {
      const u64 destroyed = zn_transaction_destroy(t, log.get());
      if (es == 0)
        es = destroyed;
      else if (destroyed != 0)
        es_free(destroyed);
    }
    const double seconds = seconds_since(t0);
    report(names[real], es);
    u64 body_after = 0;
    body_files(root, &body_after);
    std::printf(
        "  %-11s %.2f s: %llu BLOBs read into the filter, %llu of %u clusters visited, "
        "%llu blocklets to release, body files %.1f -> %.1f MB\n",
        names[real], seconds, static_cast<unsigned long long>(status.blobs_processed),
        static_cast<unsigned long long>(status.clusters_visited), highest,
        static_cast<unsigned long long>(status.blocklets_released), body_before / 1e6,
        body_after / 1e6);
  }
  array_destroy(clusters);
  std::printf("  %zu BLOBs, %zu deleted; slice of LiberateClusterCount %u clusters\n", tags.size(),
              (tags.size() + 1) / 2, slice);
  report("close", pool.close(true, log.get()));
  std::filesystem::remove(done_file(root), ec);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const u64 mib =
      argc > 1 ? std::strtoull(argv[1], nullptr, 10) : env_u64("ZN_VERIFY_BENCH_MIB", 2048);
  const char* d = std::getenv("ZN_VERIFY_BENCH_DIR");
  const std::string dir = d != nullptr && *d != '\0' ? d : "/var/tmp/zn_verify_bench";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!zn_pool_testing::start_halvex()) {
    std::printf("Halvex did not start\n");
    return 1;
  }
  std::printf("zn_verify_bench: %s (%s), load average %s, %llu MiB pool\n", dir.c_str(),
              bench_support::file_system(dir).c_str(), load_average().c_str(),
              static_cast<unsigned long long>(mib));
  zn_pool_testing::Log log;
  const std::string root = dir + "/counted/";
  if (wanted("walk") || wanted("verify") || wanted("recount")) {
    if (!populate(root, mib, 1000, true, log)) return 1;
  }
  if (wanted("walk")) walk(root, log);
  if (wanted("verify")) verify(root, log);
#ifdef ZN_VERIFY_BENCH_RECOUNT
  if (wanted("recount")) recount(root, log);
#else
  if (wanted("recount")) std::printf("\n(c) recount: not in this build\n");
#endif
#ifdef ZN_VERIFY_BENCH_LIBERATE
  if (wanted("liberation")) liberation(dir + "/liberated/", std::max<u64>(256, mib / 4), log);
#else
  if (wanted("liberation")) std::printf("\n(d) liberation: not in this build\n");
#endif
  std::printf("\nload average at the end %s\n", load_average().c_str());
  return 0;
}
