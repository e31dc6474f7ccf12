// Recovery at open of a local store, and the repository verify, on pools
// of the small profile on disk (MiB = 2^20):
//   population  two pools of ZN_RECOVERY_BENCH_BLOBS (16) seeded random
//               BLOBs each (no duplicates): a small one of
//               ZN_RECOVERY_BENCH_MIB (1024) MiB and a large one of
//               ZN_RECOVERY_BENCH_LARGE_MIB (8192) MiB, so that they differ
//               in size and clusters, not in BLOBs. Made once in the bench
//               directory (a "done" file with the size) and removed at the
//               end unless ZN_RECOVERY_BENCH_KEEP=1.
//   (a) open    per pool and journal size J (1 and 100 clusters spread over
//               the pool): a child opens the pool, journals J clusters in a
//               session journal and is killed; the next open (which
//               recovers) is timed, then, after a clean close, a clean open
//               of the same pool beside it, and a clean open that also
//               starts the cluster cache (reads its header log and header
//               index: what a clean open leaves to the first store or read,
//               and the clean-up's first cluster needs). Recovery's cost is
//               the difference to the clean open, split into the cache's
//               start and the clean-up itself. ZN_RECOVERY_BENCH_ROUNDS (3)
//               rounds, medians. Target: with a complete journal recovery
//               grows with J, not with the pool: at equal J the large
//               pool's cost at most 1.5 x the small pool's.
//   (b) stages  the clean-up's stages timed one by one on each pool (the
//               journal's clusters' verify, the BLOB sub-trees' index-only
//               verify, the walk for partially deleted BLOBs, the flush), to
//               name the stage that grows when (a) misses its target.
//   (c) verify  the repository verify at the depths Data, Index and Full on
//               the small pool: seconds and status.
// The page cache is warm throughout (each case right after the pool was
// opened): the figures are the CPU and metadata work of recovery, not the
// disk's seeks.
//
// Environment: ZN_RECOVERY_BENCH_DIR (default /var/tmp/zn_recovery_bench;
// its file system and free space are printed), the sizes above,
// ZN_RECOVERY_BENCH_ONLY (a substring of open, stages, verify). The load
// average is printed beside: the machine may be shared.
#include <signal.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/support/file_system.h"
#include "bench/support/rounds.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_verify_workers.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_flush.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

#if __has_include("zarnel/maint/zn_verify.h")
#define ZN_RECOVERY_BENCH_VERIFY 1
#include "zarnel/maint/zn_verify.h"
#endif

namespace {

using bench_rounds::load_average;
using bench_rounds::median;
using bench_rounds::seconds_since;
using Bytes = zn_pool_testing::Bytes;
using Clock = std::chrono::steady_clock;

constexpr u64 kMiB = 1024 * 1024;

u64 env_u64(const char* name, u64 fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

bool wanted(const char* stage) {
  const char* only = std::getenv("ZN_RECOVERY_BENCH_ONLY");
  return only == nullptr || *only == '\0' || std::strstr(stage, only) != nullptr;
}

u64 report(const char* what, u64 es) {
  if (es != 0) std::printf("  %s failed: %s\n", what, zn_pool_testing::text_of(es).c_str());
  return es;
}

std::string done_file(const std::string& root) { return root.substr(0, root.size() - 1) + ".done"; }

// BLOB `i` of a pool streamed in 1 MiB seeded random writes.
u64 store_random(zn_pool_testing::Session& session, u64 i, u64 bytes, Bytes* tag) {
  zn::store_stream_port* s = nullptr;
  u64 es = session.port()->create_store_stream({}, nullptr, &s);
  Bytes chunk(kMiB);
  for (u64 at = 0; es == 0 && at < bytes; at += kMiB) {
    std::mt19937_64 rng(i * 1000003 + at / kMiB);
    for (u64 k = 0; k < kMiB; k += 8) {
      const u64 r = rng();
      std::memcpy(chunk.data() + k, &r, 8);
    }
    es = s->write(chunk.data(), std::min<u64>(kMiB, bytes - at));
  }
  Bytes out(session.port()->tag_width());
  if (es == 0) es = s->finish(out.data());
  if (s != nullptr) s->destroy();
  if (es == 0) *tag = out;
  return es;
}

// Makes (or finds) a pool of `blobs` BLOBs summing `mib` MiB at `root`.
bool populate(const std::string& root, u64 mib, u64 blobs, zn_pool_testing::Log& log) {
  const std::string done = done_file(root);
  {
    std::ifstream in(done);
    u64 had = 0;
    if (in >> had && had == mib) return true;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::remove(done, ec);
  zn_settings* s = zn_pool_testing::small_settings();
  u64 es = report("create", zn_pool_testing::create_pool(root, s, log.get()));
  zn_settings_destroy(s);
  if (es != 0) return false;
  zn_pool_testing::Pool pool(root);
  if (report("open", pool.open(log.get())) != 0) return false;
  const auto t0 = Clock::now();
  {
    zn_pool_testing::Session session(pool.get(), log.get());
    es = report("session", session.begin());
    for (u64 i = 0; es == 0 && i < blobs; i++) {
      Bytes tag;
      es = report("store", store_random(session, i + (mib << 20), mib * kMiB / blobs, &tag));
    }
    if (es == 0) es = report("session end", session.end());
  }
  const double seconds = seconds_since(t0);
  if (es == 0) es = report("close", pool.close(true, log.get()));
  if (es != 0) return false;
  std::printf("  populated %s: %llu BLOBs, %llu MiB in %.1f s (%.1f MB/s)\n", root.c_str(),
              static_cast<unsigned long long>(blobs), static_cast<unsigned long long>(mib), seconds,
              mib * kMiB / 1e6 / seconds);
  std::ofstream(done) << mib;
  return true;
}

u32 highest_cluster(zn_zarnel* pool, log_object* log) {
  zn_transaction* t = nullptr;
  if (zn_pool_testing::code_of(zn_transaction_create(pool, log, &t)) != 0) return 0;
  const u32 highest =
      zn_cluster_view_get_highest_cluster_number(zn_transaction_get_cluster_view(t));
  zn_pool_testing::code_of(zn_transaction_destroy(t, log));
  return highest;
}

// `count` cluster numbers spread evenly over 1..highest.
std::vector<u32> spread(u32 highest, u32 count) {
  std::vector<u32> out;
  for (u32 i = 0; i < count && highest > 0; i++)
    out.push_back(1 + static_cast<u32>(static_cast<u64>(highest - 1) * i / std::max(1u, count)));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A child opens the pool, journals `clusters` in a session that never
// ends, and is killed: the stop is unclean with a complete journal.
bool leave_unclean(const std::string& root, const std::vector<u32>& clusters) {
  zn_pool_testing::HeldPool holder(root, [&](zn_zarnel* pool, log_object* log, Bytes*) {
    auto* session = new zn_pool_testing::Session(pool, log);
    if (zn_pool_testing::code_of(session->begin()) != 0) return 1;
    zn_session_journal* journal = zn_transaction_get_session_journal(session->transaction());
    array_t* array = array_create(sizeof(u32));
    for (u32 n : clusters) array_append(array, &n);
    const u32 code =
        zn_pool_testing::code_of(zn_session_journal_open_clusters(journal, log, array));
    array_destroy(array);
    return code == 0 ? 0 : 1;
  });
  if (holder.answer() != 0) return false;
  return holder.kill() == 1000 + SIGKILL;
}

// Seconds of one open of `root`, closed with save afterwards; < 0 when it
// failed. `recovered` tells whether the open ran the clean-up. With
// `start_cache` the cluster cache is started too (its header log read),
// which a clean open leaves to the first store or read and the clean-up
// needs for its first cluster.
double timed_open(const std::string& root, bool start_cache, bool* recovered) {
  zn_pool_testing::Log log;
  zn_pool_testing::Pool pool(root);
  const auto t0 = Clock::now();
  u64 es = pool.open(log.get());
  if (es == 0 && start_cache) {
    zn_cluster_header_log* header_log = nullptr;
    es = zn_cluster_cache_get_header_log(zn_zarnel_get_cluster_cache(pool.get()), &header_log);
  }
  const double seconds = seconds_since(t0);
  if (report("open", es) != 0) return -1;
  *recovered = zn_pool_testing::has(log.text(), "uncleanly");
  if (report("close", pool.close(true, log.get())) != 0) return -1;
  return seconds;
}

struct open_figures {
  double unclean = 0;
  double clean = 0;
  double started = 0;  // a clean open with the cluster cache started
};

// (a) for one pool and journal size.
bool open_case(const std::string& root, u32 journaled, u64 rounds, open_figures* out) {
  zn_pool_testing::Log log;
  u32 highest = 0;
  {
    zn_pool_testing::Pool pool(root);
    if (report("open", pool.open(log.get())) != 0) return false;
    highest = highest_cluster(pool.get(), log.get());
    if (report("close", pool.close(true, log.get())) != 0) return false;
  }
  const std::vector<u32> clusters = spread(highest, journaled);
  std::vector<double> unclean, clean, started;
  for (u64 r = 0; r < rounds; r++) {
    if (!leave_unclean(root, clusters)) {
      std::printf("  the child that leaves the pool unclean failed\n");
      return false;
    }
    bool recovered = false;
    const double u = timed_open(root, false, &recovered);
    if (u < 0 || !recovered) {
      std::printf("  the unclean open %s\n", u < 0 ? "failed" : "found no unclean stop");
      return false;
    }
    const double c = timed_open(root, false, &recovered);
    if (c < 0 || recovered) return false;
    const double st = timed_open(root, true, &recovered);
    if (st < 0 || recovered) return false;
    unclean.push_back(u);
    clean.push_back(c);
    started.push_back(st);
  }
  out->unclean = median(unclean);
  out->clean = median(clean);
  out->started = median(started);
  std::printf(
      "  %-6s J=%3zu of %6u clusters: unclean open %.4f s, clean open %.4f s "
      "(%.4f s with the cluster cache started); recovery %.4f s, of which the cache's "
      "start %.4f s and the clean-up %.4f s\n",
      root.substr(root.size() - 6, 5).c_str(), clusters.size(), highest, out->unclean, out->clean,
      out->started, out->unclean - out->clean, out->started - out->clean,
      out->unclean - out->started);
  return true;
}

// (b) the clean-up's stages on an open pool, timed one by one.
void stages(const std::string& root, u32 journaled) {
  zn_pool_testing::Log log;
  zn_pool_testing::Pool pool(root);
  if (report("open", pool.open(log.get())) != 0) return;
  zn_zarnel* p = pool.get();
  zn_transaction* t = nullptr;
  if (report("transaction", zn_transaction_create(p, log.get(), &t)) != 0) return;
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
  const std::vector<u32> numbers = spread(highest, journaled);
  array_t* array = array_create(sizeof(u32));
  for (u32 n : numbers) array_append(array, &n);
  zn_cluster_iterator* it = nullptr;
  auto t0 = Clock::now();
  u64 es = zn_cluster_iterator_create_from_array(view, array, &it);
  if (es == 0)
    es = zn_verify_cluster_tree_run(p, log.get(), view, it, nullptr, true, false, true, nullptr);
  zn_cluster_iterator_destroy(it);
  const double clusters = seconds_since(t0);
  report("cluster verify", es);
  t0 = Clock::now();
  report("sub-tree verify",
         zn_blob_tree_verify_sub_trees(zn_zarnel_get_blob_tree(p), true, log.get()));
  const double sub_trees = seconds_since(t0);
  t0 = Clock::now();
  zn_blob_iterator* walk =
      zn_blob_iterator_create_skip_unavailable(zn_zarnel_get_blob_tree(p), nullptr, 0);
  u64 found = 0;
  for (;;) {
    zn_blob_header* h = nullptr;
    if (report("walk", zn_blob_iterator_next_header(walk, log.get(), &h, nullptr)) != 0 ||
        h == nullptr)
      break;
    found++;
    zn_blob_header_destroy(h);
  }
  zn_blob_iterator_destroy(walk);
  const double partial = seconds_since(t0);
  t0 = Clock::now();
  es = zn_cluster_view_flush(view, log.get());
  if (es == 0) es = zn_blob_tree_flush(zn_zarnel_get_blob_tree(p), log.get(), true);
  if (es == 0)
    es = zn_flush_structures(p, ZN_FLUSH_CLUSTER_TABLE | ZN_FLUSH_STATES, false, log.get(), false);
  const double flush = seconds_since(t0);
  report("flush", es);
  report("transaction end", zn_transaction_destroy(t, log.get()));
  report("close", pool.close(true, log.get()));
  std::printf(
      "  %-6s J=%3zu: clusters %.4f s, sub-trees (index only) %.4f s, partial-delete "
      "walk %.4f s (%llu found), flush %.4f s\n",
      root.substr(root.size() - 6, 5).c_str(), numbers.size(), clusters, sub_trees, partial,
      static_cast<unsigned long long>(found), flush);
}

#ifdef ZN_RECOVERY_BENCH_VERIFY
// (c) the repository verify at a depth on the small pool.
void verify_depth(const std::string& root, u32 mask, const char* name) {
  zn_pool_testing::Log log;
  zn_pool_testing::Pool pool(root);
  if (report("open", pool.open(log.get())) != 0) return;
  zn_transaction* t = nullptr;
  if (report("transaction", zn_transaction_create(pool.get(), log.get(), &t)) != 0) return;
  u32 status = 0;
  const auto t0 = Clock::now();
  const u64 es = zn_verify_repository(t, log.get(), mask, false, nullptr, &status);
  const double seconds = seconds_since(t0);
  report("verify", es);
  report("transaction end", zn_transaction_destroy(t, log.get()));
  report("close", pool.close(true, log.get()));
  std::printf("  %-5s (%3u): %.2f s, status %u\n", name, mask, seconds, status);
}
#endif

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const u64 small = env_u64("ZN_RECOVERY_BENCH_MIB", 1024);
  const u64 large = env_u64("ZN_RECOVERY_BENCH_LARGE_MIB", 8192);
  const u64 blobs = std::max<u64>(1, env_u64("ZN_RECOVERY_BENCH_BLOBS", 16));
  const u64 rounds = std::max<u64>(1, env_u64("ZN_RECOVERY_BENCH_ROUNDS", 3));
  const char* d = std::getenv("ZN_RECOVERY_BENCH_DIR");
  const std::string dir = d != nullptr && *d != '\0' ? d : "/var/tmp/zn_recovery_bench";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!zn_pool_testing::start_halvex()) {
    std::printf("Halvex did not start\n");
    return 1;
  }
  struct statvfs fs {};
  const double free_gib = statvfs(dir.c_str(), &fs) == 0
                              ? fs.f_bavail * static_cast<double>(fs.f_frsize) / kMiB / 1024
                              : 0;
  std::printf(
      "zn_recovery_bench: %s (%s, %.1f GiB free), load average %s; pools of %llu and "
      "%llu MiB, %llu BLOBs each, %llu rounds\n",
      dir.c_str(), bench_support::file_system(dir).c_str(), free_gib, load_average().c_str(),
      static_cast<unsigned long long>(small), static_cast<unsigned long long>(large),
      static_cast<unsigned long long>(blobs), static_cast<unsigned long long>(rounds));
  if (free_gib * 1024 < (small + large) * 1.3) {
    std::printf("not enough free space for the pools\n");
    return 1;
  }
  zn_pool_testing::Log log;
  const std::string small_root = dir + "/small/";
  const std::string large_root = dir + "/large/";
  if (!populate(small_root, small, blobs, log)) return 1;
  if (wanted("open") || wanted("stages")) {
    if (!populate(large_root, large, blobs, log)) return 1;
  }
  if (wanted("open")) {
    std::printf("\n(a) open after an unclean stop beside a clean open\n");
    for (u32 journaled : {1u, 100u}) {
      open_figures s, l;
      if (!open_case(small_root, journaled, rounds, &s) ||
          !open_case(large_root, journaled, rounds, &l))
        return 1;
      const double rs = s.unclean - s.clean;
      const double rl = l.unclean - l.clean;
      const double cs = s.unclean - s.started;
      const double cl = l.unclean - l.started;
      std::printf(
          "  J=%u: large/small recovery %.2fx (target <= 1.5x): %s; the clean-up alone "
          "%.2fx, the cache's start %.2fx\n",
          journaled, rs > 0 ? rl / rs : 0.0, rs > 0 && rl <= 1.5 * rs ? "holds" : "missed",
          cs > 0 ? cl / cs : 0.0,
          s.started > s.clean ? (l.started - l.clean) / (s.started - s.clean) : 0.0);
    }
  }
  if (wanted("stages")) {
    std::printf("\n(b) the clean-up's stages one by one\n");
    for (u32 journaled : {1u, 100u}) {
      stages(small_root, journaled);
      stages(large_root, journaled);
    }
  }
#ifdef ZN_RECOVERY_BENCH_VERIFY
  if (wanted("verify")) {
    std::printf("\n(c) repository verify of the small pool\n");
    verify_depth(small_root, 71, "Data");
    verify_depth(small_root, 79, "Index");
    verify_depth(small_root, 127, "Full");
  }
#else
  if (wanted("verify")) std::printf("\n(c) verify: not in this build\n");
#endif
  if (std::getenv("ZN_RECOVERY_BENCH_KEEP") == nullptr) {
    for (const std::string& root : {small_root, large_root}) {
      std::filesystem::remove_all(root, ec);
      std::filesystem::remove(done_file(root), ec);
    }
  }
  std::printf("\nload average at the end %s\n", load_average().c_str());
  return 0;
}
