// The cluster header log under the crash seam. A child appends batches of
// new and changed headers of 24 clusters (each header a new version, its
// record's integrity tag) through roll-overs, low space with rewrites and
// critical space, flushing every few batches, and tells the parent through
// a side file (outside the seam) what it began, what was written, what
// failed and which flushes returned. It is ended at each file operation:
// killed, cut off by a power cut (unsynced writes dropped or torn, also
// page by page), or failed with EIO, ENOSPC or a short write, after which
// it retries with shorter appends (a torn run followed by a shorter one
// is what could bring a run that never committed back to life).
//
// Reopened, the log opens; every cluster loads, without repair, a version
// that was begun and did not fail, at least the one the last returned
// flush covered (exactly the last written one when the child finished
// cleanly); no entry past the tail holds a time stamp at or above the next
// one; the tail, the time stamp and states 15 and 16 agree; and the index
// equals the one a complete rebuild makes.
//
// ZN_HEADER_LOG_CRASH_BATCHES sets the workload's batches (default 16).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/foundation/hx_assert.h"
#include "testsupport/test_size.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_header_log_crash_testing.h"
#include "zarnel/cluster/zn_cluster_log_record.h"

namespace {
namespace zn_cluster_header_log_crash_test {

using zn_cluster_header_log_crash_testing::Bytes;
using zn_cluster_header_log_crash_testing::Store;
using zn_cluster_header_log_crash_testing::text_of;
using zn_cluster_header_log_crash_testing::version_of;

constexpr u32 kClusters = 24;
constexpr u64 kBatch = 8;
constexpr u64 kFlushEvery = 3;
// A log of 2 KiB entries smaller than the small profile's, so that a short
// workload wraps it twice: L 32 entries, K 16, B 16, a capacity of 32 + 1.5
// per cluster (68 for 24 clusters). The second half restarts with K one
// entry below L, so that the rewrites lag and critical space comes.
constexpr i64 kLow = 64 << 10;
constexpr i64 kCritical = 32 << 10;
constexpr i64 kLateCritical = 62 << 10;
constexpr i64 kBuffer = 32 << 10;
constexpr i64 kMinimumCapacity = 64 << 10;

u64 batches() {
  const char* env = getenv("ZN_HEADER_LOG_CRASH_BATCHES");
  return env != nullptr ? strtoull(env, nullptr, 10) : 16;
}

// The clusters of batch b: the first three bring clusters 1-24 in order;
// later ones change a hot half (13-24) and now and then a cold one, so
// that the oldest live entries must be rewritten for the log to free
// space.
std::vector<u32> clusters_of(u64 b) {
  std::vector<u32> out;
  if (b < kClusters / kBatch) {
    for (u32 i = 0; i < kBatch; i++) out.push_back(static_cast<u32>(b * kBatch + i + 1));
    return out;
  }
  std::mt19937 rng(static_cast<u32>(59 + b));
  for (u32 i = 0; i < kBatch; i++)
    out.push_back(rng() % 8 == 0 ? 1 + rng() % (kClusters / 2)
                                 : kClusters / 2 + 1 + rng() % (kClusters / 2));
  return out;
}

// The side file: one line an event, written with plain write(2), which the
// seam does not see, so the lines before a kill are all there.
//   B c v   version v of cluster c is about to be appended
//   A c v   ... was appended
//   F c v   ... failed
//   K       a flush returned success (everything appended before it)
class Side {
 public:
  explicit Side(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
  ~Side() {
    if (fd_ >= 0) close(fd_);
  }
  void line(char what, u32 cluster = 0, u32 version = 0) {
    char text[64];
    const int n = snprintf(text, sizeof text, "%c %u %u\n", what, cluster, version);
    if (fd_ >= 0 && write(fd_, text, static_cast<size_t>(n)) != n) {
      // Nothing to do: the parent then sees fewer events.
    }
  }

 private:
  int fd_;
};

// What the parent learns from the side file.
struct Model {
  std::map<u32, std::set<u32>> begun, failed;
  std::map<u32, u32> written;  // the last version appended
  std::map<u32, u32> durable;  // the last version a returned flush covered
  bool clean_end = false;      // the last event was a flush after every append

  static Model read(const std::string& path) {
    Model m;
    std::ifstream in(path);
    std::string line;
    bool since_flush = false;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      char what = 0;
      u32 c = 0, v = 0;
      words >> what >> c >> v;
      switch (what) {
        case 'B':
          m.begun[c].insert(v);
          since_flush = true;
          break;
        case 'A':
          m.written[c] = v;
          since_flush = true;
          break;
        case 'F':
          m.failed[c].insert(v);
          since_flush = true;
          break;
        case 'K':
          m.durable = m.written;
          since_flush = false;
          break;
        default:
          break;
      }
    }
    m.clean_end = !since_flush && !m.written.empty();
    return m;
  }
};

// The records with every write split at 4 KiB page boundaries: a power
// cut's image over them keeps or drops each page of an unsynced write on
// its own, as a page cache writing back in any order would, and tears at
// most one at a 512-byte boundary.
std::vector<hx_crash::Record> paged(const std::vector<hx_crash::Record>& records) {
  std::vector<hx_crash::Record> out;
  for (const hx_crash::Record& r : records) {
    if (r.op != HX_SEAM_WRITE) {
      out.push_back(r);
      continue;
    }
    for (u64 at = r.offset; at < r.offset + r.length;) {
      const u64 end = std::min(r.offset + r.length, (at / 4096 + 1) * 4096);
      hx_crash::Record piece = r;
      piece.offset = at;
      piece.length = end - at;
      piece.data.assign(r.data.begin() + static_cast<long>(at - r.offset),
                        r.data.begin() + static_cast<long>(end - r.offset));
      out.push_back(std::move(piece));
      at = end;
    }
  }
  return out;
}

class HeaderLogCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(store_.directory().empty());
    side_ = store_.directory() + ".side";
  }

  void setup() {
    unlink(side_.c_str());
    store_.set(ZN_SETTING_ClusterHeaderLowSpaceThreshold, kLow);
    store_.set(ZN_SETTING_ClusterHeaderCriticalSpaceThreshold, kCritical);
    store_.set(ZN_SETTING_ClusterHeaderBufferSize, kBuffer);
    store_.set(ZN_SETTING_ClusterHeaderMinimumCapacity, kMinimumCapacity);
    ASSERT_EQ(text_of(store_.make(kClusters)), "");
  }

  // The workload, in the child. On a failed append the batch is retried
  // as two shorter appends of fresh versions; with `stop_after_failure` the
  // child then ends as if killed (nothing closed or flushed).
  int work(bool stop_after_failure) {
    Side side(side_);
    if (store_.open() != 0) return 1;
    zn_cluster_header_log* l = store_.header_log();
    u32 version = 0;
    bool failed_once = false;
    auto append = [&](const std::vector<u32>& clusters) {
      std::vector<Bytes> entries;
      std::vector<zn_cluster_header_log_element> elements;
      std::vector<u32> versions;
      for (u32 c : clusters) {
        versions.push_back(++version);
        entries.push_back(store_.entry(c, version));
        side.line('B', c, version);
      }
      for (u64 i = 0; i < clusters.size(); i++)
        elements.push_back({clusters[i], 0, entries[i].data(), 0, 0});
      const u64 es = zn_cluster_header_log_append(l, nullptr, elements.data(), elements.size());
      for (u64 i = 0; i < clusters.size(); i++)
        side.line(es == 0 ? 'A' : 'F', clusters[i], versions[i]);
      if (es != 0) es_free(es);
      return es == 0;
    };
    auto flush = [&] {
      const u64 es = zn_cluster_header_log_flush(l, nullptr, true);
      if (es == 0) side.line('K');
      if (es != 0) es_free(es);
      return es == 0;
    };
    const u64 n = batches();
    for (u64 b = 0; b < n; b++) {
      if (b == n / 2) {
        // Halfway, the restart with the critical threshold one entry
        // below the low one.
        if (store_.close() != 0) return 6;
        store_.set(ZN_SETTING_ClusterHeaderCriticalSpaceThreshold, kLateCritical);
        if (store_.open() != 0) return 7;
        l = store_.header_log();
      }
      const std::vector<u32> clusters = clusters_of(b);
      if (!append(clusters)) {
        failed_once = true;
        // Shorter runs after the failed one: a third, then the rest.
        const std::vector<u32> first(clusters.begin(), clusters.begin() + 3);
        const std::vector<u32> rest(clusters.begin() + 3, clusters.end());
        bool ok = false;
        for (int attempt = 0; attempt < 3 && !ok; attempt++) ok = append(first);
        for (int attempt = 0; attempt < 3 && ok; attempt++)
          if (append(rest)) break;
        if (!ok) return 2;
        if (stop_after_failure) return 3;
      }
      if ((b + 1) % kFlushEvery == 0 && !flush() && !flush()) return 4;
    }
    if (!flush() && !flush()) return 4;
    const u64 es = store_.close();
    if (es != 0) es_free(es);
    return failed_once ? 5 : 0;
  }

  // The entry header at a log offset; false when it is not valid.
  bool header_at(zn_cluster_header_log* l, u64 offset, zn_cluster_log_record* r) {
    Bytes entry(l->entry_size);
    const u64 es =
        zn_cluster_header_log_read_entries(l, store_.log(), offset, 1, entry.data(), false);
    EXPECT_EQ(text_of(es), "") << "offset " << offset;
    return es == 0 && zn_cluster_log_record_decode(entry.data(), r);
  }

  // Reopens and checks what the run left, with the states zeroed as a
  // store that never saved them has them (the longest tail scan).
  void check(const hx_crash::Outcome& out) {
    SCOPED_TRACE("fault " + std::to_string(out.fault) + " k " + std::to_string(out.k) + " seed " +
                 std::to_string(out.seed) + " result " + std::to_string(out.result));
    EXPECT_TRUE(out.completed || out.fired) << "the child died otherwise (an assertion?)";
    const Model m = Model::read(side_);
    for (u32 id :
         {ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
          ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET})
      store_.set_state(id, 0);
    hx::ScopedAssertionHandler throwing(as_throwing_handler);
    store_.captured().clear();
    try {
      ASSERT_EQ(text_of(store_.open()), "");
      zn_cluster_header_log* l = store_.header_log();
      const u64 T = l->tail, S = l->next_time_stamp;
      EXPECT_EQ(store_.state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), static_cast<i64>(T));
      EXPECT_EQ(store_.state(ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), static_cast<i64>(S - 1));
      // Nothing after the tail may look newer than the log: a run that
      // never committed is not there to be picked up by a later one.
      for (u64 i = 0; i < kBatch * 2 && l->count > 0; i++) {
        const u64 at = (T + i) % l->count;
        if (at == T && i > 0) break;
        zn_cluster_log_record r;
        if (header_at(l, at, &r) && !zn_cluster_log_record_is_dummy(&r)) {
          EXPECT_LT(r.time_stamp, S) << "entry at " << at << " past the tail " << T;
        }
      }
      std::map<u32, u32> offsets;
      for (u32 c = 1; c <= kClusters; c++) {
        SCOPED_TRACE("cluster " + std::to_string(c));
        u8* entry = nullptr;
        u64 offset = 0;
        zn_cluster* cluster = nullptr;
        ASSERT_EQ(
            text_of(zn_cluster_header_log_load(l, store_.log(), c, &entry, &offset, &cluster)), "");
        offsets[c] = zn_cluster_header_log_get_offset(l, c);
        u32 v = 0;
        if (offset != ZN_CLUSTER_HEADER_LOG_NONE) {
          zn_cluster_log_record r;
          ASSERT_TRUE(zn_cluster_log_record_decode(entry, &r));
          EXPECT_EQ(r.cluster, c);
          EXPECT_EQ(r.offset, offset);
          EXPECT_LT(r.time_stamp, S);
          v = version_of(entry);
        }
        if (cluster != nullptr) {
          zn_cluster_check(cluster, HX_CHECK_FULL);
          EXPECT_EQ(zn_cluster_get_integrity_tag(cluster), v);
          zn_cluster_pool_put(store_.pool(), cluster);
        }
        delete[] entry;
        const auto durable = m.durable.find(c);
        if (durable != m.durable.end()) {
          EXPECT_GE(v, durable->second) << "a flushed header lost";
        }
        if (v != 0) {
          EXPECT_TRUE(m.begun.count(c) && m.begun.at(c).count(v))
              << "version " << v << " never written";
          EXPECT_FALSE(m.failed.count(c) && m.failed.at(c).count(v))
              << "version " << v << " of a failed run is current";
        }
        if (m.clean_end && m.written.count(c)) {
          EXPECT_EQ(v, m.written.at(c));
        }
      }
      // No header was rebuilt from its body ("Cluster header N is corrupt
      // ..." or "... is missing."; the index's own damage is another line).
      const std::regex rebuilt("^Cluster header [0-9]+ is (corrupt|missing\\.)");
      for (const auto& line : store_.captured().lines())
        EXPECT_FALSE(std::regex_search(line.second, rebuilt)) << line.second;
      ASSERT_EQ(text_of(store_.close()), "");

      // The index the open kept equals the one a complete rebuild makes.
      unlink((store_.root() + "cluster_header_index.dat").c_str());
      ASSERT_EQ(text_of(store_.open()), "");
      l = store_.header_log();
      EXPECT_EQ(l->tail, T);
      EXPECT_EQ(l->next_time_stamp, S);
      for (u32 c = 1; c <= kClusters; c++)
        EXPECT_EQ(zn_cluster_header_log_get_offset(l, c), offsets[c]) << "cluster " << c;
      ASSERT_EQ(text_of(store_.close()), "");
    } catch (const hx::AssertionError& e) {
      ADD_FAILURE() << "assertion: " << e.message();
    }
    if (::testing::Test::HasFailure() && !shown_) {
      // The first failing reopen's messages, to tell what it found.
      shown_ = true;
      store_.captured().print();
    }
    const u64 es = store_.close();
    if (es != 0) es_free(es);
  }

  // Runs the workload ended at the points of `fault` (`stride`: the
  // normal tree's; the sanitizer trees take the harness's own).
  void campaign(hx_seam_fault fault, u64 stride, bool stop_after_failure) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = store_.directory();
    o.fault = fault;
    o.stride = test_size::kSanitized ? 0 : stride;
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return work(stop_after_failure); },
        [&](const hx_crash::Outcome& out) { check(out); });
    EXPECT_NE(ops, HX_NONE64);
  }

  Store store_;
  std::string side_;
  bool shown_ = false;
};

// The plain run reaches what the crash points are meant to cover.
TEST_F(HeaderLogCrash, TheWorkloadWrapsAndReachesLowAndCriticalSpace) {
  setup();
  ASSERT_EQ(work(false), 0);
  EXPECT_GT(store_.stat(ZN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 0);
  EXPECT_GT(store_.stat(ZN_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
  EXPECT_GT(store_.stat(ZN_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT), 0);

  hx_crash::Outcome out;
  out.completed = true;
  out.result = 0;
  check(out);
}

// A killed process: every sixth operation and the first of each kind
// (every one with KORVANE_CRASH_EVERY_POINT=1).
TEST_F(HeaderLogCrash, AKilledRunKeepsEveryFlushedHeader) { campaign(HX_SEAM_EXIT, 6, false); }

// A write failed with EIO (every sixteenth point and the first of each
// kind), the batch then retried in shorter appends, the run finished and
// closed. ENOSPC takes the same paths with another code.
TEST_F(HeaderLogCrash, AFailedWriteThenShorterAppendsKeepEveryFlushedHeader) {
  campaign(HX_SEAM_FAIL_EIO, 16, false);
}

// A write cut short part-way (half its bytes down), shorter appends after
// it, then the process ends without a flush or a close.
TEST_F(HeaderLogCrash, AShortWriteThenShorterAppendsThenAKill) {
  campaign(HX_SEAM_SHORT_WRITE, 16, true);
}

// A power cut: every file rebuilt from its last sync plus a random subset
// of the later writes, one of them torn at a 512-byte boundary or any byte
// (every sixteenth point and the first of each kind, three seeds each).
// The reopen has no states, so a run kept past a dropped one must not
// lead the tail scan past the last synced entry.
TEST_F(HeaderLogCrash, APowerCutKeepsEveryFlushedHeader) { campaign(HX_SEAM_POWER_CUT, 16, false); }

// A power cut whose unsynced writes land page by page (4 KiB, one torn at
// 512 bytes): an entry's first sector can survive over a torn record, and
// with states never saved the tail scan must still reach and reject it.
// Every sixteenth point and the first of each kind, one seed a point.
TEST_F(HeaderLogCrash, APowerCutThatKeepsSomePagesOfEachWrite) {
  hx_crash::Options o;
  o.root = store_.directory();
  o.fault = HX_SEAM_POWER_CUT;
  o.stride = test_size::kSanitized ? 0 : 16;
  auto work_ = [&] { return work(false); };
  setup();
  const hx_crash::Snapshot first = hx_crash::take_snapshot(o.root);
  std::vector<hx_crash::Record> records;
  const hx_crash::Outcome plain = hx_crash::run_once(o, 0, work_, &records);
  ASSERT_TRUE(plain.completed);
  for (u64 k : hx_crash::crash_points(first, records, plain.operations, hx_crash::stride_of(o))) {
    setup();
    const hx_crash::Snapshot before = hx_crash::take_snapshot(o.root);
    hx_crash::Outcome out = hx_crash::run_once(o, k, work_, &records);
    out.seed = k;
    hx_crash::write_image(o.root, hx_crash::power_cut_image(o.root, before, paged(records), k));
    check(out);
  }
}

}  // namespace zn_cluster_header_log_crash_test
}  // namespace
