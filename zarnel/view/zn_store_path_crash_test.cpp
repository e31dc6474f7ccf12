// The store path under crashes. A child opens the pool of the store-path
// rig, stores a synthetic backup stream blocklet by blocklet through the
// matcher, the cluster view and the index, and flushes the view every
// kFlushEvery blocklets; a flush that returned is the acknowledgement. It
// tells the parent through a side file (plain write(2), outside the crash
// seam, so every line before a kill is there) where each blocklet went and
// which flushes returned. It ends:
//   - killed with SIGKILL after a seeded number of stores, with the index
//     in Memory and in Hybrid mode;
//   - ended at a file operation of the crash seam (every operation with
//     KORVANE_CRASH_EVERY_POINT=1, else a spread of them with the first of
//     each kind);
//   - cut off by a power loss during the last flush, whose image keeps the
//     synced writes and drops or tears the others.
// The parent then opens the pool again and, as the store's recovery does,
// examines the clusters the master journal lists (a header and body that
// disagree, which only a change in flight may leave, are rebuilt from the
// body) and clears the journal's lists. It checks:
//   - nothing asserts, and the pool opens;
//   - every cluster a blocklet was added to after the last acknowledgement
//     is listed by the master journal (unless the journal knows itself
//     incomplete), and a cluster that does not load as it is was listed;
//   - every blocklet acknowledged before the end is in the cluster its
//     store named (where a retrieve looks) and reads back with its bytes
//     and its hash;
//   - the cluster header index the open left equals the one the header
//     log rebuilds when its file is gone.
//
// ZN_STORE_PATH_CRASH_SEEDS sets the number of SIGKILL runs (default 2, 1
// under a sanitizer); ZN_STORE_PATH_CRASH_POINTS the seam points of each
// fault (default 8, the power loss taking half of them, at least one).
// The sanitizer trees take the harness's stride for the kill at a seam
// operation (test_size::CrashStride: the first, the last and the first of
// each kind) and one point of the power loss.
#include <fcntl.h>
#include <signal.h>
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

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/view/zn_backup_stream_testing.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/view/zn_store_rig_testing.h"

namespace {
namespace zn_store_path_crash_test {

using zn_view_testing::BackupGeneration;
using zn_view_testing::StorePool;
using zn_view_testing::StoreStream;
using zn_view_testing::take_text;

u64 from_environment(const char* name, u64 otherwise) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? strtoull(text, nullptr, 10) : otherwise;
}

u64 kill_seeds() { return from_environment("ZN_STORE_PATH_CRASH_SEEDS", test_size::Pick(2, 1)); }
// 0 under a sanitizer unless asked for: the harness's own stride there.
u64 seam_points() { return from_environment("ZN_STORE_PATH_CRASH_POINTS", test_size::Pick(8, 0)); }
bool every_point() {
  const char* every = getenv("KORVANE_CRASH_EVERY_POINT");
  return every != nullptr && std::string(every) == "1";
}

// A flush every this many blocklets: three acknowledgements a run of the
// stream below (28 blocklets in 6 files, 3 of them repeats of earlier
// ones), the fill cluster reused after each.
constexpr u64 kFlushEvery = 12;

// The side file: one line an event.
//   S i c n  blocklet i stored in cluster c, n 1 when a blocklet was added
//            there (0: a reference to a stored copy)
//   F s      a flush begins, s seam operations done so far
//   A i s    the flush after blocklet i - 1 returned success, s operations
//   K i      the child kills itself before blocklet i
class Side {
 public:
  explicit Side(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  ~Side() {
    if (fd_ >= 0) close(fd_);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  void line(char what, u64 a = 0, u64 b = 0, u64 c = 0) {
    char text[96];
    const int n =
        snprintf(text, sizeof text, "%c %lu %lu %lu\n", what, static_cast<unsigned long>(a),
                 static_cast<unsigned long>(b), static_cast<unsigned long>(c));
    if (fd_ >= 0 && write(fd_, text, static_cast<size_t>(n)) != n) {
      // Nothing to do: the parent then sees fewer events.
    }
  }

 private:
  int fd_;
};

// What the side file says of a run.
struct Model {
  std::vector<std::pair<u32, bool>> stored;  // blocklet i: cluster, added there
  u64 acknowledged = 0;                      // blocklets before the last returned flush
  u64 last_flush_begin = 0;                  // seam operations before the last flush began
  u64 last_flush_end = 0;                    // ... when it returned (0: it did not)
  bool killed = false;                       // the child sent itself SIGKILL

  // The clusters a blocklet was added to after the acknowledgement.
  std::set<u32> unacknowledged_clusters() const {
    std::set<u32> out;
    for (u64 i = acknowledged; i < stored.size(); ++i)
      if (stored[i].second) out.insert(stored[i].first);
    return out;
  }

  static Model read(const std::string& path) {
    Model m;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
      std::istringstream words(text);
      char what = 0;
      u64 a = 0, b = 0, c = 0;
      words >> what >> a >> b >> c;
      if (what == 'S') {
        m.stored.resize(a + 1);
        m.stored[a] = {static_cast<u32>(b), c != 0};
      } else if (what == 'F') {
        m.last_flush_begin = a;
        m.last_flush_end = 0;
      } else if (what == 'K') {
        m.killed = true;
      } else if (what == 'A') {
        m.acknowledged = a;
        m.last_flush_end = b;
      }
    }
    return m;
  }
};

// The child's exit values; 10 and up name the step that failed.
enum : int { kOpen = 10, kStream = 11, kStore = 12, kFlush = 13, kClose = 14 };

class StorePathCrash : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    MemoryScratchTest::SetUp();
    if (IsSkipped()) return;
    root_ = dir_ + "/pool";
    side_ = dir_ + "/side";
    options_.root = root_ + "/";
    setup();
    if (HasFatalFailure()) return;
    StorePool pool;
    ASSERT_EQ(pool.open(options_), "");
    zn_view_testing::BackupStreamOptions o;
    o.seed = 17;
    o.files = 6;
    o.repeat_every = 2;
    o.mean_file_bytes = 24576;
    stream_ = zn_view_testing::make_generation(pool.settings(), o);
    ASSERT_EQ(pool.close(), "");
  }

  // An empty pool, made and closed, as a store restarted after its
  // creation is: the crash points fall on the stores and flushes.
  void setup() {
    unlink(side_.c_str());
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    StorePool pool;
    ASSERT_EQ(pool.open(options_), "");
    ASSERT_EQ(pool.close(), "");
  }

  // The workload, in the child. With `kill_after` the child sends itself
  // SIGKILL before storing blocklet kill_after.
  int work(u64 kill_after = HX_NONE64) {
    Side side(side_);
    StorePool pool;
    if (!pool.open(options_).empty()) return kOpen;
    {
      StoreStream stream(pool);
      if (!stream.open_error().empty()) return kStream;
      const u64 n = stream_.blocklets.size();
      for (u64 i = 0; i < n; ++i) {
        if (i == kill_after) {
          side.line('K', i);
          kill(getpid(), SIGKILL);
        }
        StoreStream::Stored s;
        if (u64 es = stream.store(&stream_.blocklets[i], &s)) {
          es_free(es);
          return kStore;
        }
        side.line('S', i, s.cluster, s.deduplicated ? 0 : 1);
        if ((i + 1) % kFlushEvery == 0 || i + 1 == n) {
          side.line('F', hx_crash_seam_count());
          if (u64 es = stream.flush()) {
            es_free(es);
            return kFlush;
          }
          side.line('A', i + 1, hx_crash_seam_count());
        }
      }
    }
    return pool.close().empty() ? 0 : kClose;
  }

  // Reopens the pool and checks what the run left (see the top).
  void check(const hx_crash::Outcome& out, const std::string& how) {
    SCOPED_TRACE(how + " k " + std::to_string(out.k) + " image " + std::to_string(out.seed) +
                 " result " + std::to_string(out.result));
    const Model m = Model::read(side_);
    EXPECT_TRUE(out.completed || out.fired || m.killed)
        << "the child died otherwise (an assertion?)";
    if (out.completed && !out.fired) {
      EXPECT_EQ(out.result, 0) << "the workload failed";
    }
    StorePool pool;
    std::map<u32, u32> offsets;
    hx::ScopedAssertionHandler throwing(as_throwing_handler);
    try {
      ASSERT_EQ(pool.open(options_), "") << "reopen";
      const std::set<u32> listed = listed_clusters(pool);
      if (out.completed && out.result == 0) {
        EXPECT_TRUE(listed.empty()) << "a finished run left clusters journaled";
      }
      if (!zn_master_journal_is_incomplete(pool.master_journal())) {
        for (u32 c : m.unacknowledged_clusters())
          EXPECT_EQ(listed.count(c), 1u) << "cluster " << c << " changed after the last "
                                         << "acknowledgement and is not journaled";
      }
      const u32 highest = zn_cluster_cache_get_highest_cluster(pool.cache());
      for (u32 c = 1; c <= highest; ++c) {
        SCOPED_TRACE("cluster " + std::to_string(c));
        ASSERT_NO_FATAL_FAILURE(examine(pool, c, listed.count(c) != 0));
      }
      ASSERT_EQ(take_text(zn_cluster_cache_flush_modified(pool.cache(), pool.log())), "");
      ASSERT_EQ(take_text(zn_cluster_cache_drain_queue(pool.cache())), "");
      ASSERT_EQ(take_text(zn_master_journal_clear(pool.master_journal(), pool.log())), "");
      {
        // By the cluster each store named, as a retrieve reads a BLOB's
        // blocklets: the index is a cache, and what it had not saved is
        // lost with the process.
        StoreStream stream(pool);
        ASSERT_EQ(stream.open_error(), "");
        std::map<u32, std::vector<u64>> by_cluster;
        for (u64 i = 0; i < m.acknowledged; ++i) by_cluster[m.stored[i].first].push_back(i);
        for (const auto& [c, blocklets] : by_cluster) {
          SCOPED_TRACE("cluster " + std::to_string(c));
          ASSERT_NO_FATAL_FAILURE(expect_read_back(pool, stream.view(), c, blocklets));
        }
      }
      offsets = header_offsets(pool);
      ASSERT_EQ(pool.close(), "") << "close";

      // The header index as the header log rebuilds it.
      for (const auto& entry : std::filesystem::directory_iterator(root_))
        if (entry.path().filename().string().rfind("cluster_header_index", 0) == 0)
          std::filesystem::remove(entry.path());
      ASSERT_EQ(pool.open(options_), "") << "reopen without the header index";
      EXPECT_EQ(header_offsets(pool), offsets) << "the header index differs from a rebuild";
      ASSERT_EQ(pool.close(), "") << "close";
    } catch (const hx::AssertionError& e) {
      ADD_FAILURE() << "assertion: " << e.what();
    }
    if (::testing::Test::HasFailure() && !shown_) {
      shown_ = true;
      pool.captured().print();
    }
    pool.close();
  }

  // Reads the blocklets `indexes` of the stream back from cluster c
  // through the view: each is in its table, with its bytes and its hash.
  void expect_read_back(StorePool& pool, zn_cluster_view* view, u32 c,
                        const std::vector<u64>& indexes) {
    zn_cluster* cluster = nullptr;
    ASSERT_EQ(take_text(zn_cluster_view_check_out(view, pool.log(), c, 0, &cluster)), "");
    ASSERT_NE(cluster, nullptr);
    for (u64 i : indexes) {
      const zn_parsed_blocklet& b = stream_.blocklets[i];
      const i64 at = zn_cluster_find_blocklet(cluster, b.hash.bytes);
      EXPECT_GE(at, 0) << "blocklet " << i << " is not in its cluster";
      if (at < 0) continue;
      zn_cluster_blocklet_entry entry{};
      zn_cluster_get_blocklet_entry(cluster, static_cast<u32>(at), &entry);
      std::vector<u8> data(std::max<u64>(entry.length, 1));
      zn_cluster_blocklet_request request{};
      request.buffer = data.data();
      request.buffer_size = data.size();
      request.index = static_cast<u32>(at);
      EXPECT_EQ(take_text(zn_cluster_view_read_blocklets(
                    view, pool.log(), cluster, ~hx_compress_set{0}, nullptr, &request, 1)),
                "")
          << "blocklet " << i;
      data.resize(request.length);
      EXPECT_TRUE(data.size() == b.length && std::equal(data.begin(), data.end(), b.data))
          << "blocklet " << i << ": " << data.size() << " bytes read back of " << b.length;
      const zn_blocklet_hash h = pool.hash(data.data(), data.size());
      EXPECT_TRUE(zn_blocklet_hash_is_equal(&h, &b.hash)) << "blocklet " << i;
    }
    EXPECT_EQ(take_text(zn_cluster_view_check_in(view, cluster, 0)), "");
  }

  // The cluster numbers the master journal lists.
  static std::set<u32> listed_clusters(StorePool& pool) {
    std::set<u32> out;
    array_t* numbers = zn_master_journal_get_cluster_numbers(pool.master_journal());
    for (u64 i = 0; i < array_get_length(numbers); ++i)
      out.insert(*static_cast<const u32*>(array_get_element(numbers, i)));
    array_destroy(numbers);
    return out;
  }

  // Where the header log has each cluster's current header.
  static std::map<u32, u32> header_offsets(StorePool& pool) {
    std::map<u32, u32> out;
    zn_cluster_header_log* log = nullptr;
    EXPECT_EQ(take_text(zn_cluster_cache_get_header_log(pool.cache(), &log)), "");
    if (log == nullptr) return out;
    const u32 highest = zn_cluster_header_log_get_highest_cluster(log);
    for (u32 c = 1; c <= highest; ++c) out[c] = zn_cluster_header_log_get_offset(log, c);
    return out;
  }

  // Loads cluster c whole and verifies it. One whose header and body
  // disagree must be one the master journal lists; as the store's
  // recovery does, its header is then rebuilt from the body and written
  // back.
  void examine(StorePool& pool, u32 c, bool listed) {
    bool rebuilt = false;
    std::string why;
    ASSERT_NO_FATAL_FAILURE(zn_cluster_cache_testing::examine_in_flight_cluster(
        pool.cache(), pool.log(), pool.settings(), pool.statistics(), c, &rebuilt, &why));
    if (rebuilt) {
      EXPECT_TRUE(listed) << "a cluster the journal does not list does not load: " << why;
    }
  }

  hx_crash::Options crash_options(hx_seam_fault fault) const {
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2};
    o.record_file = dir_ + "/record";
    return o;
  }

  // A run armed nowhere: the workload's operations and the side file's
  // account of it.
  Model plain_run(u64* operations) {
    setup();
    std::vector<hx_crash::Record> records;
    auto work_fn = [&] { return work(); };
    const hx_crash::Outcome out =
        hx_crash::run_once(crash_options(HX_SEAM_EXIT), 0, work_fn, &records);
    EXPECT_TRUE(out.completed);
    EXPECT_EQ(out.result, 0);
    *operations = out.operations;
    return Model::read(side_);
  }

  std::string root_;
  std::string side_;
  zn_view_testing::StoreRigOptions options_;
  BackupGeneration stream_;
  bool shown_ = false;
};

// The plain run acknowledges every blocklet, and what it leaves passes the
// checks.
TEST_F(StorePathCrash, TheWorkloadFinishesAndEveryBlockletReadsBack) {
  u64 operations = 0;
  const Model m = plain_run(&operations);
  EXPECT_EQ(m.acknowledged, stream_.blocklets.size());
  EXPECT_GT(operations, 0u);
  hx_crash::Outcome out;
  out.completed = true;
  out.result = 0;
  check(out, "plain");
}

// SIGKILL between two stores, at seeded places, with the index in Memory
// and in Hybrid mode: what the flushes before acknowledged is there, the
// rest is journaled.
TEST_F(StorePathCrash, AKillAtARandomStoreKeepsEveryAcknowledgedBlocklet) {
  for (u32 mode : {ZN_CACHE_MODE_MEMORY, ZN_CACHE_MODE_HYBRID}) {
    options_.index_mode = mode;
    for (u64 seed = 1; seed <= kill_seeds(); ++seed) {
      const u64 at = std::mt19937_64(seed * 7919u + mode)() % stream_.blocklets.size();
      setup();
      std::vector<hx_crash::Record> records;
      auto killed = [&] { return work(at); };
      const hx_crash::Outcome out =
          hx_crash::run_once(crash_options(HX_SEAM_EXIT), 0, killed, &records);
      const std::string how = std::string(mode == ZN_CACHE_MODE_MEMORY ? "Memory" : "Hybrid") +
                              " index, SIGKILL before blocklet " + std::to_string(at);
      EXPECT_FALSE(out.completed) << how;
      EXPECT_TRUE(Model::read(side_).killed) << how << ": the child died before";
      check(out, how);
    }
  }
}

// The process ended at file operations of the crash seam: a spread of
// seam_points() of them over the whole workload (the harness's stride when
// 0), the first and last, and the first of each kind (every one with
// KORVANE_CRASH_EVERY_POINT=1).
TEST_F(StorePathCrash, AnEndAtAFileOperationKeepsEveryAcknowledgedBlocklet) {
  hx_crash::Options o = crash_options(HX_SEAM_EXIT);
  if (seam_points() != 0) {
    u64 operations = 0;
    plain_run(&operations);
    ASSERT_GT(operations, 0u);
    o.stride = std::max<u64>(1, operations / seam_points());
  }
  const u64 ops = hx_crash::run_each_operation(
      o, [&] { setup(); }, [&] { return work(); },
      [&](const hx_crash::Outcome& out) { check(out, "ended at an operation"); });
  EXPECT_NE(ops, HX_NONE64);
}

// A power loss during the last flush: each image keeps what was synced and
// a seeded choice of the rest, one write torn. The flushes before it are
// acknowledged; the last one is not, and its clusters are journaled.
TEST_F(StorePathCrash, APowerLossDuringTheLastFlushKeepsEveryAcknowledgedBlocklet) {
  u64 operations = 0;
  const Model plain = plain_run(&operations);
  ASSERT_GT(plain.last_flush_end, plain.last_flush_begin);
  const u64 first = plain.last_flush_begin + 1, last = plain.last_flush_end;
  const u64 points = std::max<u64>(seam_points() / 2, 1);
  const u64 stride = every_point() ? 1 : (last - first + points) / points;
  const hx_crash::Options o = crash_options(HX_SEAM_POWER_CUT);
  const u64 seeds = hx_crash::seeds_a_point(o);
  u64 turn = 0;
  for (u64 k = first; k <= last; k += stride) {
    setup();
    const hx_crash::Snapshot before = hx_crash::take_snapshot(root_);
    std::vector<hx_crash::Record> records;
    auto work_fn = [&] { return work(); };
    hx_crash::Outcome out = hx_crash::run_once(o, k, work_fn, &records);
    EXPECT_TRUE(out.fired) << "k " << k;
    const u64 t = turn++;  // a sanitizer tree takes the seeds in turn
    for (u64 i = 0; i < o.seeds.size(); ++i) {
      if (seeds < o.seeds.size() && t % o.seeds.size() != i) continue;
      out.seed = o.seeds[i];
      hx_crash::build_power_cut_image(root_, before, records, out.seed);
      check(out, "power loss in the last flush");
    }
  }
}

}  // namespace zn_store_path_crash_test
}  // namespace
