// The cluster cache under the crash seam. A child starts a cache over a
// store, creates clusters, adds blocklets, drops references and compacts
// (by truncation, by a partial body, to an empty cluster), and flushes
// through the cache: by cluster list, and everything modified followed by
// the queue's flush. Each changed cluster carries a version in its
// integrity tag, and the child tells the parent through a side file
// (outside the seam) which versions it checked in and which flushes
// returned. It is killed at each file operation (and, by seed, after a
// random number of its steps), or cut off by a power loss whose image
// drops or tears what was not synced.
//
// Afterwards a new cache over the same root starts, and every cluster is
// examined as the store's integrity code does after an unclean stop: a
// header and body that disagree, which only a change in flight may leave
// (a header can reach the disk before its body), are rebuilt from the
// body. Then every cluster a returned flush covered loads, complete, with
// that version or a later one that was checked in (a rebuilt one with
// every blocklet of that version), and passes the full check and a deep
// verification of its body; the check-out of every cluster (the
// correcting pass, which hands each header's flags to the cluster table
// and the allocator) leaves the table's bits equal to the headers'; and
// the cache closes cleanly.
//
// ZN_CLUSTER_CACHE_CRASH_SEEDS sets the workload seeds (default 1).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_array.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_internal.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace {
namespace zn_cluster_cache_crash_test {

using Bytes = std::vector<u8>;

std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string text = std::string(es_text(es, 1)) + " (code " + std::to_string(es_code(es)) + ")";
  es_free(es);
  return text;
}

u64 seeds() {
  const char* env = getenv("ZN_CLUSTER_CACHE_CRASH_SEEDS");
  return env != nullptr ? strtoull(env, nullptr, 10) : 1;
}

// The bits the cache keeps in the cluster table from each header: skip
// reuse, skipped compaction, compression and dedupe, corrupt.
constexpr u32 kTableBits = 1 | 2 | 4 | 8 | 16;

// The child's exit value when it stopped as asked (a kill between steps).
constexpr int kStopped = 80;

// A clock whose waits return at once: no wait of the cache holds a child
// or the check up.
zn_work_queue_clock quick_clock() {
  return zn_work_queue_clock{[](void*) -> u64 { return 1000000; },
                             [](void*, condition*, u64) { return false; }, nullptr};
}

// The side file: one line an event, written with plain write(2), which the
// seam does not see, so every line before a kill is there.
//   B c v n version v of cluster c, with n blocklets, is being checked in
//   V c v   version v of cluster c was checked in
//   K c     a flush of cluster c's list returned success
//   A       a flush of everything returned success
class Side {
 public:
  explicit Side(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
  ~Side() {
    if (fd_ >= 0) close(fd_);
  }
  void line(char what, u32 cluster = 0, u32 version = 0, u32 count = 0) {
    char text[64];
    const int n = snprintf(text, sizeof text, "%c %u %u %u\n", what, cluster, version, count);
    if (fd_ >= 0 && write(fd_, text, static_cast<size_t>(n)) != n) {
      // Nothing to do: the parent then sees fewer events.
    }
  }

 private:
  int fd_;
};

struct Model {
  std::map<u32, std::map<u32, u32>> begun;  // version -> blocklet count
  std::map<u32, u32> last;                  // the last version checked in
  std::map<u32, u32> durable;               // the last version a returned flush covered

  // Whether a change of the cluster may have been on its way to the disk
  // when the run ended: begun after the last returned flush covering it.
  bool in_flight(u32 c) const {
    const auto b = begun.find(c);
    if (b == begun.end()) return false;
    const auto d = durable.find(c);
    return d == durable.end() || b->second.rbegin()->first > d->second;
  }

  static Model read(const std::string& path) {
    Model m;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
      std::istringstream words(text);
      char what = 0;
      u32 c = 0, v = 0, n = 0;
      words >> what >> c >> v >> n;
      if (what == 'B') {
        m.begun[c][v] = n;
      } else if (what == 'V') {
        m.last[c] = v;
      } else if (what == 'K' && m.last.count(c)) {
        m.durable[c] = m.last[c];
      } else if (what == 'A') {
        m.durable = m.last;
      }
    }
    return m;
  }
};

// The store: the small profile over a memory-backed scratch directory
// (only what reaches the files matters; the harness rebuilds power-cut
// images itself), plain calls only, so that the child may use it.
class Store : public zn_cluster_cache_testing::RigBase {
 public:
  Store() {
    apply_small_profile();
    set(ZN_SETTING_CompressionFunction, 0);
    set_header_slots(4);
    set_body_slots(2);
    if (!make_scratch()) return;
    if (u64 es = make_quarantine()) es_free(es);
  }
  ~Store() { close(); }

  // An empty store: the directory emptied, fresh states, the header log.
  u64 make() {
    close();
    hx_disk_test::remove_tree(directory());
    mkdir(directory().c_str(), 0755);
    renew_states();
    return zn_cluster_header_log_create(statistics(), settings(), states(), log(), root().c_str());
  }
  // A started cache over the store.
  u64 open() {
    close();
    return zn_cluster_cache_create_with(&cache_, log(), statistics(), states(), root().c_str(),
                                        settings(), nullptr, quarantine(), nullptr, &calls_, true,
                                        &clock_);
  }
  u64 close() { return close_cache(); }

  // Adds `count` text blocklets of 3000 bytes; false when one did not fit.
  bool add(zn_cluster* cluster, u32 count, u32 seed) {
    for (u32 i = 0; i < count; i++) {
      const Bytes data = zn_cluster_testing::text_data(3000, seed * 100 + i);
      const Bytes h = hash(data);
      if (zn_cluster_add_blocklet(cluster, statistics(), ZN_CLUSTER_OWN_COMPRESSION, data.data(),
                                  static_cast<u32>(data.size()), static_cast<u32>(data.size()),
                                  h.data(), 0, 1, log()) != 1)
        return false;
    }
    return true;
  }

 private:
  zn_work_queue_clock clock_ = quick_clock();
  zn_cluster_cache_calls calls_{};
};

class ClusterCacheCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.ready());
    side_ = store_.scratch() + "/side";
  }

  // An empty store started once (the cluster table made), as a store
  // restarted after its creation is: the crash points fall on the work.
  void setup() {
    unlink(side_.c_str());
    ASSERT_EQ(text_of(store_.make()), "");
    ASSERT_EQ(text_of(store_.open()), "");
    ASSERT_EQ(text_of(store_.close()), "");
  }

  // The workload, in the child: exit codes 10 and up name the step that
  // failed; with `stop_at` the child ends after that many check-ins as if
  // killed (kStopped; nothing flushed or closed).
  int work(u32 seed, u32 stop_at = 0) {
    Side side(side_);
    std::mt19937 rng(seed);
    if (u64 es = store_.open()) {
      es_free(es);
      return 10;
    }
    zn_cluster_cache* cache = store_.cache();
    u32 version = 0, steps = 0;
    bool stopped = false;
    // A change of cluster n through a check-out with `flags`; false on a
    // failure (the child then gives up).
    auto change = [&](u32 n, u32 flags, auto&& what) {
      zn_cluster* c = nullptr;
      if (u64 es = zn_cluster_cache_check_out_unlimited(cache, store_.log(), n, flags, &c)) {
        es_free(es);
        return false;
      }
      if (c == nullptr || !what(c)) return false;
      zn_cluster_set_integrity_tag(c, ++version);
      zn_cluster_mark_modified(c, ZN_CLUSTER_MODIFIED_HEADER);
      side.line('B', n, version, zn_cluster_get_blocklet_count(c));
      const u64 es =
          zn_cluster_cache_check_in(cache, c, rng() % 2 ? ZN_CLUSTER_CACHE_CHECK_IN_WRITE : 0);
      if (es != 0) {
        es_free(es);
        return false;
      }
      side.line('V', n, version);
      stopped = ++steps == stop_at;
      return !stopped;
    };
    auto add = [&](u32 count) {
      return [this, count, &version](zn_cluster* c) { return store_.add(c, count, version + 1); };
    };
    // Drops the references of blocklets [first, last) and compacts.
    auto drop = [&](u32 first, u32 last) {
      return [&, first, last](zn_cluster* c) {
        const u32 count = zn_cluster_get_blocklet_count(c);
        for (u32 i = first; i < last && i < count; i++)
          zn_cluster_set_reference_count(c, store_.statistics(), store_.log(), i, 0);
        const u64 es = zn_cluster_cache_compact(cache, store_.log(), c, nullptr, nullptr);
        if (es != 0) es_free(es);
        return es == 0;
      };
    };
    auto flush_list = [&](std::vector<u32> numbers) {
      array_t* list = array_create(sizeof(u32));
      for (u32 n : numbers) array_append(list, &n);
      const u64 es = zn_cluster_cache_flush_clusters(cache, store_.log(), list);
      array_destroy(list);
      if (es != 0) {
        es_free(es);
        return false;
      }
      for (u32 n : numbers) side.line('K', n);
      return true;
    };
    auto flush_all = [&] {
      u64 es = zn_cluster_cache_flush_modified(cache, store_.log());
      if (es == 0) es = zn_cluster_cache_drain_queue(cache);
      if (es != 0) {
        es_free(es);
        return false;
      }
      side.line('A');
      return true;
    };
    constexpr u32 kComplete = ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE;
    auto steps_of_the_run = [&]() -> int {
      // New clusters with two to five blocklets each, flushed by list.
      for (u32 n = 1; n <= 3; n++)
        if (!change(n, kComplete, add(2 + rng() % 4))) return 11;
      if (!flush_list({1, 2, 3})) return 12;
      // An unreferenced tail cut off (header only in memory), an
      // unreferenced head compacted from a partial body, more blocklets, a
      // new cluster; everything flushed.
      if (!change(1, 0, drop(1, 8))) return 13;
      if (!change(2, 0, drop(0, 1))) return 14;
      if (!change(3, kComplete, add(1 + rng() % 3))) return 15;
      if (!change(4, kComplete, add(3))) return 16;
      if (!flush_all()) return 17;
      // Cluster 4 emptied (reusable again), more on 1, a head dropped from
      // a complete cluster; flushed by list, then the rest.
      if (!change(4, kComplete, drop(0, 8))) return 18;
      if (!change(1, kComplete, add(2))) return 19;
      if (!change(3, kComplete, drop(0, 2))) return 20;
      if (!flush_list({4, 1})) return 21;
      if (!flush_all()) return 22;
      if (u64 es = store_.close()) {
        es_free(es);
        return 23;
      }
      return 0;
    };
    const int failed = steps_of_the_run();
    return stopped ? kStopped : failed;
  }

  // Restarts and checks what the run left.
  void check(const hx_crash::Outcome& out, u32 seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " fault " + std::to_string(out.fault) + " k " +
                 std::to_string(out.k) + " image " + std::to_string(out.seed) + " result " +
                 std::to_string(out.result));
    EXPECT_TRUE(out.completed || out.fired) << "the child died otherwise (an assertion?)";
    if (out.completed && !out.fired) {
      EXPECT_TRUE(out.result == 0 || out.result == kStopped) << "the workload failed";
    }
    const Model m = Model::read(side_);
    // The header log's states as a store that never saved them has them.
    for (u32 id :
         {ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
          ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET})
      zn_states_set(store_.states(), id, 0);
    store_.captured().clear();
    hx::ScopedAssertionHandler throwing(as_throwing_handler);
    try {
      ASSERT_EQ(text_of(store_.open()), "") << "restart";
      zn_cluster_cache* cache = store_.cache();
      zn_cluster_table* table = zn_cluster_cache_get_cluster_table(cache);
      // What the store's integrity code does for the clusters an unclean
      // stop left in flight: one whose header and body disagree has its
      // header rebuilt from the body and written back. A cluster with
      // nothing in flight must load as it is.
      std::set<u32> repaired;
      for (const auto& [n, begun] : m.begun) {
        SCOPED_TRACE("cluster " + std::to_string(n));
        bool rebuilt = false;
        ASSERT_NO_FATAL_FAILURE(examine(m, n, &rebuilt));
        if (rebuilt) repaired.insert(n);
      }
      ASSERT_EQ(text_of(zn_cluster_cache_flush_modified(cache, store_.log())), "");
      ASSERT_EQ(text_of(zn_cluster_cache_drain_queue(cache)), "");

      std::map<u32, u32> flags;
      for (const auto& [n, begun] : m.begun) {
        SCOPED_TRACE("cluster " + std::to_string(n));
        zn_cluster* c = nullptr;
        ASSERT_EQ(text_of(zn_cluster_cache_check_out_unlimited(
                      cache, store_.log(), n, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &c)),
                  "");
        ASSERT_NE(c, nullptr);
        const u32 v = zn_cluster_get_integrity_tag(c);
        const u32 count = zn_cluster_get_blocklet_count(c);
        const auto durable = m.durable.find(n);
        zn_cluster_check(c, HX_CHECK_FULL);
        const u32 placeholders = zn_cluster_get_placeholder_count(c);
        if (repaired.count(n) != 0) {
          // The rebuilt header has no version, and marks what its body
          // lacks as placeholders (blocklets of a change that never reached
          // the disk): the flushed version's blocklets must all be there.
          if (durable != m.durable.end()) {
            EXPECT_GE(count - placeholders, begun.at(durable->second))
                << "flushed blocklets lost (" << placeholders << " placeholders)";
          }
        } else {
          const bool stored = v != 0 && begun.count(v) != 0;
          if (durable != m.durable.end()) {
            EXPECT_TRUE(stored) << "version " << v << " was never checked in";
            EXPECT_GE(v, durable->second) << "a flushed header lost";
          }
          if (stored) {
            EXPECT_EQ(count, begun.at(v)) << "version " << v;
          }
          EXPECT_EQ(placeholders, 0u);
        }
        if (placeholders == 0) {
          EXPECT_EQ(text_of(zn_cluster_verify(c, store_.log(), nullptr, true)), "");
        }
        if (repaired.count(n) == 0) {
          EXPECT_EQ(zn_cluster_get_integrity_tag(c), v) << "the header was rebuilt";
        }
        flags[n] = static_cast<u32>(zn_cluster_get_cluster_flags(c)) & kTableBits;
        ASSERT_EQ(text_of(zn_cluster_cache_check_in(cache, c, 0)), "");
      }
      for (const auto& [n, wanted] : flags) {
        u32 bits = 0;
        ASSERT_EQ(text_of(zn_cluster_table_get_flags(table, n, &bits)), "");
        EXPECT_EQ(bits & kTableBits, wanted) << "cluster " << n;
      }
      ASSERT_EQ(text_of(store_.close()), "") << "close";
    } catch (const hx::AssertionError& e) {
      ADD_FAILURE() << "assertion: " << e.message();
    }
    if (::testing::Test::HasFailure() && !shown_) {
      shown_ = true;
      store_.captured().print();
    }
    const u64 es = store_.close();
    if (es != 0) es_free(es);
  }

  // Examines cluster n as the store's integrity code would after the stop
  // (*rebuilt: its header disagreed with its body); only a cluster with
  // something in flight may disagree.
  void examine(const Model& m, u32 n, bool* rebuilt) {
    std::string why;
    ASSERT_NO_FATAL_FAILURE(zn_cluster_cache_testing::examine_in_flight_cluster(
        store_.cache(), store_.log(), store_.settings(), store_.statistics(), n, rebuilt, &why));
    if (*rebuilt) {
      EXPECT_TRUE(m.in_flight(n)) << "a cluster with nothing in flight does not load: " << why;
    }
  }

  // Runs the workload ended at the points of `fault` (`stride`: the
  // normal tree's; the sanitizer trees take the harness's own).
  void campaign(hx_seam_fault fault, u64 stride) {
    for (u32 seed = 1; seed <= seeds(); seed++) {
      hx_crash::Options o;
      o.root = store_.directory();
      o.fault = fault;
      o.stride = test_size::kSanitized ? 0 : stride;
      const u64 ops = hx_crash::run_each_operation(
          o, [&] { setup(); }, [&] { return work(seed); },
          [&](const hx_crash::Outcome& out) { check(out, seed); });
      EXPECT_NE(ops, HX_NONE64);
    }
  }

  Store store_;
  std::string side_;
  bool shown_ = false;
};

// The plain run finishes, and what it leaves passes the checks.
TEST_F(ClusterCacheCrash, TheWorkloadFinishesAndRestarts) {
  setup();
  ASSERT_EQ(work(1), 0);
  EXPECT_GT(zn_statistics_get(store_.statistics(), ZN_STAT_CLUSTER_COMPACT_COUNT), 0);
  hx_crash::Outcome out;
  out.completed = true;
  out.result = 0;
  check(out, 1);
}

// A process killed at a file operation: every sixth, the first and last,
// and the first of each kind (every one with KORVANE_CRASH_EVERY_POINT=1).
TEST_F(ClusterCacheCrash, AKilledRunKeepsEveryFlushedCluster) { campaign(HX_SEAM_EXIT, 6); }

// A power cut: every file rebuilt from its last sync and a choice of the
// later writes, one of them torn (every sixteenth point, the first and
// last and the first of each kind, three seeds each).
TEST_F(ClusterCacheCrash, APowerCutKeepsEveryFlushedCluster) { campaign(HX_SEAM_POWER_CUT, 16); }

// A process ended between two steps of the workload, without a flush or a
// close: what a returned flush covered is there, the rest may be.
TEST_F(ClusterCacheCrash, AnEndBetweenStepsKeepsEveryFlushedCluster) {
  for (u32 seed = 1; seed <= seeds(); seed++) {
    const u32 stop = 1 + std::mt19937(seed * 7919u)() % 8;
    hx_crash::Options o;
    o.root = store_.directory();
    setup();
    auto stopping = [&] { return work(seed, stop); };
    std::vector<hx_crash::Record> records;
    const hx_crash::Outcome out = hx_crash::run_once(o, 0, stopping, &records);
    EXPECT_EQ(out.result, kStopped);
    check(out, seed);
  }
}

// A compaction that moves blocklets rewrites the body below its stored
// length, the safe way. Two clusters of five blocklets are on disk, flushed;
// the child drops the first two blocklets of each and compacts (cluster 1
// with its whole body loaded, cluster 2 from a partial body), flushing each.
// A power cut at any operation must leave each cluster's header and body
// agreeing: it loads whole, with the old five blocklets or the new three,
// the new ones once its flush returned, and passes a deep verification.
class ClusterCacheSafeRewriteCrash : public ClusterCacheCrash {
 protected:
  static constexpr u32 kBlocklets = 5;
  static constexpr u32 kDropped = 2;
  // The first blocklet dropped: the head moves the kept ones; the tail
  // leaves them where they are and only cuts the body.
  u32 first_dropped_ = 0;
  // Whether cluster 1 is compacted with its whole body loaded (a compaction
  // of a loaded body rewrites it; one of a header alone may cut it).
  bool whole_first_ = true;

  // The two clusters as the last run before the cut left them, flushed.
  void setup_safe() {
    unlink(side_.c_str());
    ASSERT_EQ(text_of(store_.make()), "");
    ASSERT_EQ(text_of(store_.open()), "");
    zn_cluster_cache* cache = store_.cache();
    for (u32 n = 1; n <= 2; n++) {
      zn_cluster* c = nullptr;
      ASSERT_EQ(text_of(zn_cluster_cache_check_out_unlimited(
                    cache, store_.log(), n, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &c)),
                "");
      ASSERT_TRUE(store_.add(c, kBlocklets, n));
      zn_cluster_set_integrity_tag(c, n);
      ASSERT_EQ(text_of(zn_cluster_cache_check_in(cache, c, ZN_CLUSTER_CACHE_CHECK_IN_WRITE)), "");
    }
    ASSERT_EQ(text_of(zn_cluster_cache_flush_modified(cache, store_.log())), "");
    ASSERT_EQ(text_of(zn_cluster_cache_drain_queue(cache)), "");
    ASSERT_EQ(text_of(store_.close()), "");
  }

  // The child: exit codes 10 and up name the step that failed.
  int safe_work() {
    Side side(side_);
    if (u64 es = store_.open()) {
      es_free(es);
      return 10;
    }
    zn_cluster_cache* cache = store_.cache();
    for (u32 n = 1; n <= 2; n++) {
      zn_cluster* c = nullptr;
      const u32 flags = n == 1 && whole_first_ ? ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE : 0;
      if (u64 es = zn_cluster_cache_check_out_unlimited(cache, store_.log(), n, flags, &c)) {
        es_free(es);
        return 11;
      }
      for (u32 i = 0; i < kDropped; i++)
        zn_cluster_set_reference_count(c, store_.statistics(), store_.log(), first_dropped_ + i, 0);
      if (u64 es = zn_cluster_cache_compact(cache, store_.log(), c, nullptr, nullptr)) {
        es_free(es);
        return 12;
      }
      zn_cluster_set_integrity_tag(c, 10 + n);
      zn_cluster_mark_modified(c, ZN_CLUSTER_MODIFIED_HEADER);
      if (u64 es = zn_cluster_cache_check_in(cache, c, ZN_CLUSTER_CACHE_CHECK_IN_WRITE)) {
        es_free(es);
        return 13;
      }
      array_t* list = array_create(sizeof(u32));
      array_append(list, &n);
      const u64 es = zn_cluster_cache_flush_clusters(cache, store_.log(), list);
      array_destroy(list);
      if (es != 0) {
        es_free(es);
        return 14;
      }
      side.line('K', n);
    }
    if (u64 es = store_.close()) {
      es_free(es);
      return 15;
    }
    return 0;
  }

  void safe_check(const hx_crash::Outcome& out) {
    SCOPED_TRACE("k " + std::to_string(out.k) + " image " + std::to_string(out.seed) + " result " +
                 std::to_string(out.result));
    EXPECT_TRUE(out.completed || out.fired) << "the child died otherwise (an assertion?)";
    if (out.completed && !out.fired) {
      EXPECT_EQ(out.result, 0) << "the workload failed";
    }
    std::set<u32> flushed;
    {
      std::ifstream in(side_);
      char what = 0;
      u32 n = 0, v = 0, count = 0;
      while (in >> what >> n >> v >> count)
        if (what == 'K') flushed.insert(n);
    }
    for (u32 id :
         {ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
          ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET})
      zn_states_set(store_.states(), id, 0);
    store_.captured().clear();
    hx::ScopedAssertionHandler throwing(as_throwing_handler);
    try {
      ASSERT_EQ(text_of(store_.open()), "") << "restart";
      zn_cluster_cache* cache = store_.cache();
      for (u32 n = 1; n <= 2; n++) {
        SCOPED_TRACE("cluster " + std::to_string(n));
        zn_cluster* c = nullptr;
        ASSERT_EQ(text_of(zn_cluster_cache_check_out_unlimited(
                      cache, store_.log(), n, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &c)),
                  "")
            << "the header and the body disagree";
        ASSERT_NE(c, nullptr);
        const u32 v = zn_cluster_get_integrity_tag(c);
        const u32 count = zn_cluster_get_blocklet_count(c);
        EXPECT_TRUE((v == n && count == kBlocklets) ||
                    (v == 10 + n && count == kBlocklets - kDropped))
            << "version " << v << " with " << count << " blocklets";
        if (flushed.count(n) != 0) {
          EXPECT_EQ(v, 10 + n) << "a flushed compaction lost";
        }
        EXPECT_EQ(zn_cluster_get_placeholder_count(c), 0u);
        EXPECT_EQ(text_of(zn_cluster_verify(c, store_.log(), nullptr, true)), "");
        ASSERT_EQ(text_of(zn_cluster_cache_check_in(cache, c, 0)), "");
      }
      ASSERT_EQ(text_of(store_.close()), "") << "close";
    } catch (const hx::AssertionError& e) {
      ADD_FAILURE() << "assertion: " << e.message();
    }
    if (::testing::Test::HasFailure() && !shown_) {
      shown_ = true;
      store_.captured().print();
    }
    const u64 es = store_.close();
    if (es != 0) es_free(es);
  }
};

// A power cut at each operation of the first compaction's body change
// (from the first on the temporary file to the one after its rename), one
// image each; at every operation of the run with
// KORVANE_CRASH_EVERY_POINT=1.
TEST_F(ClusterCacheSafeRewriteCrash, APowerCutLeavesEachClusterOldOrNewWhole) {
  hx_crash::Options o;
  o.root = store_.directory();
  o.fault = HX_SEAM_POWER_CUT;
  o.seeds = {1};
  auto work = [&] { return safe_work(); };
  if (hx_crash::stride_of(o) == 1) {
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { setup_safe(); }, work, [&](const hx_crash::Outcome& out) { safe_check(out); });
    EXPECT_NE(ops, HX_NONE64);
    return;
  }
  setup_safe();
  std::vector<hx_crash::Record> records;
  const hx_crash::Outcome plain = hx_crash::run_once(o, 0, work, &records);
  ASSERT_TRUE(plain.completed);
  ASSERT_EQ(plain.result, 0);
  // From the first operation on the temporary to the one after its rename.
  u64 first = 0, last = 0;
  for (u64 i = 0; i < records.size() && last == 0; i++) {
    const hx_crash::Record& r = records[i];
    if (r.path.find(".tmp") == std::string::npos) continue;
    if (first == 0) first = i + 1;
    if (r.op == HX_SEAM_RENAME) last = i + 2;
  }
  ASSERT_NE(last, 0u) << "no safe write seen";
  for (u64 k = first; k <= last; k++) {
    setup_safe();
    const hx_crash::Snapshot before = hx_crash::take_snapshot(o.root);
    std::vector<hx_crash::Record> cut;
    hx_crash::Outcome out = hx_crash::run_once(o, k, work, &cut);
    out.seed = o.seeds[0];
    hx_crash::build_power_cut_image(o.root, before, cut, out.seed);
    safe_check(out);
  }
}

// A compaction that only drops a cluster's unreferenced tail cuts the
// stored body behind its header: the header naming the shorter body is
// appended and the log synced, then the body file is cut. A power cut in
// between leaves the body longer than its header says, with the cut
// blocklets' bytes still in the tail; the restart must finish the cut, so
// that each cluster again loads whole and passes a deep verification.
class ClusterCacheCutCrash : public ClusterCacheSafeRewriteCrash {
 protected:
  void SetUp() override {
    ClusterCacheSafeRewriteCrash::SetUp();
    first_dropped_ = kBlocklets - kDropped;
    whole_first_ = false;
  }
};

// A power cut before the first cut of a body, before the header log's
// sync ahead of it and before its own sync, one image each; at every operation of the run with
// KORVANE_CRASH_EVERY_POINT=1.
TEST_F(ClusterCacheCutCrash, APowerCutBeforeTheCutLeavesEachClusterWhole) {
  hx_crash::Options o;
  o.root = store_.directory();
  o.fault = HX_SEAM_POWER_CUT;
  o.seeds = {1};
  auto work = [&] { return safe_work(); };
  if (hx_crash::stride_of(o) == 1) {
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { setup_safe(); }, work, [&](const hx_crash::Outcome& out) { safe_check(out); });
    EXPECT_NE(ops, HX_NONE64);
    return;
  }
  setup_safe();
  std::vector<hx_crash::Record> records;
  const hx_crash::Outcome plain = hx_crash::run_once(o, 0, work, &records);
  ASSERT_TRUE(plain.completed);
  ASSERT_EQ(plain.result, 0);
  // The bodies were made before the run, so its records know them only by
  // their inode numbers.
  std::set<u64> bodies;
  for (const auto& f : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(store_.root()) / "cluster_bodies")) {
    struct stat st {};
    if (f.path().extension() == ".dat" && stat(f.path().c_str(), &st) == 0)
      bodies.insert(st.st_ino);
  }
  std::set<u64> points;
  // The first cut's window: the second cut goes the same way.
  for (u64 i = 0; i < records.size() && points.empty(); i++) {
    const hx_crash::Record& r = records[i];
    if (r.op != HX_SEAM_SET_LENGTH || bodies.count(r.ino) == 0) continue;
    // Record i is operation i + 1: the cut comes after the header log's
    // sync (operation i) and before its own sync (operation i + 2).
    for (u64 k = std::max<u64>(i, 1); k <= i + 2; k++) points.insert(k);
  }
  ASSERT_FALSE(points.empty()) << "no cut of a body seen";
  for (const u64 k : points) {
    setup_safe();
    const hx_crash::Snapshot before = hx_crash::take_snapshot(o.root);
    std::vector<hx_crash::Record> cut;
    hx_crash::Outcome out = hx_crash::run_once(o, k, work, &cut);
    out.seed = o.seeds[0];
    hx_crash::build_power_cut_image(o.root, before, cut, out.seed);
    safe_check(out);
  }
}

}  // namespace zn_cluster_cache_crash_test
}  // namespace
