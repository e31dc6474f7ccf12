// The header index under the crash seam: a run of batched appends, two
// flushes, the wrap and dummies, ended at each file operation (killed,
// failed with EIO or ENOSPC, or cut off by a power cut: unsynced writes
// dropped or torn). Reopened against the log's final states, the index
// opens, never asserts, and is either empty (a damaged or inconsistent
// file, answered with its code inside) or holds exactly the maps of a
// prefix of the records written, at least up to the last acknowledged
// flush. A killed process leaves what it wrote, so its index is never
// emptied after a flush was acknowledged.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster_header_index_testing.h"

namespace {
namespace zn_cluster_header_index_crash_test {

constexpr u64 kEntries = 200;

// One step of the workload: append clusters (or `dummies` dummies) at
// `offset`, or flush.
struct Step {
  u64 offset;
  std::vector<u32> clusters;
  u64 dummies = 0;
  bool flush = false;
};

std::vector<u32> range(u32 first, u32 last) {
  std::vector<u32> out;
  for (u32 c = first; c <= last; c++) out.push_back(c);
  return out;
}

// Dummies at the front (never-written offsets, as a rebuild enters them:
// two chunks of the 128-record read buffer), a lap of appends of several
// batches each, rewrites that free offsets, and the wrap over dummies and
// dead offsets only. Every cluster record gets the time stamp offset + 1.
const std::vector<Step>& steps() {
  static const std::vector<Step> s = {
      {0, {}, 150},        {150, range(1, 30)},  {0, {}, 0, true},
      {180, range(1, 10)}, {190, range(31, 40)}, {0, {}, 0, true},
      {0, range(11, 20)},  {10, range(41, 80)},  {0, {}, 0, true},
  };
  return s;
}

constexpr u64 kFirstTimeStamp = 151;
constexpr u64 kLogTimeStamp = 250;
constexpr u64 kLogTail = 50;
// The last time stamp each flush made durable.
constexpr u64 kFlushed[] = {0, 180, 200, 250};
constexpr u32 kClusters = 80;

// The maps after every record of time stamp <= stamp: cluster -> offset.
std::map<u32, u64> model(u64 stamp) {
  std::map<u32, u64> at;
  u64 next = kFirstTimeStamp;
  for (const Step& s : steps())
    for (u64 i = 0; i < s.clusters.size(); i++)
      if (next++ <= stamp) at[s.clusters[i]] = s.offset + i;
  return at;
}

class HeaderIndexCrash : public zn_cluster_header_index_testing::Scratch {
 protected:
  void setup() {
    hx_disk_test::remove_tree(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  }

  // The workload; `acknowledged` (when not NULL) gets the seam's count as
  // each flush returns. 0 when it ran to its end.
  int work(std::vector<u64>* acknowledged) {
    set_states(0, 0, 0);
    zn_cluster_header_index* x = nullptr;
    u64 es = zn_cluster_header_index_open(pool_.settings(), nullptr, pool_.statistics(),
                                          pool_.states(), directory_.c_str(), kEntries, 0, &x);
    if (es != 0) return es_free(es), 1;
    zn_cluster_header_index_set_next_time_stamp(x, kFirstTimeStamp);
    int result = 0;
    for (const Step& s : steps()) {
      if (s.flush) {
        es = zn_cluster_header_index_flush(x, nullptr);
        if (es == 0 && acknowledged != nullptr) acknowledged->push_back(hx_crash_seam_count());
      } else if (s.dummies > 0) {
        es = zn_cluster_header_index_append_dummies(x, nullptr, s.dummies, s.offset);
      } else {
        std::vector<zn_cluster_header_index_entry> e;
        for (u32 c : s.clusters) e.push_back({c, 0, c});
        es = zn_cluster_header_index_append(x, nullptr, e.data(), e.size(), s.offset);
      }
      if (es != 0) {
        es_free(es);
        result = 2;
        break;
      }
    }
    es = zn_cluster_header_index_close(x, nullptr);
    if (es != 0) es_free(es);
    return result;
  }

  // Reopens after outcome `out`, `done` flushes acknowledged before it.
  void check(const hx_crash::Outcome& out, u64 done) {
    SCOPED_TRACE("k " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
    set_states(kLogTimeStamp, kLogTail, 0);
    hx::ScopedAssertionHandler throwing(as_throwing_handler);
    try {
      const u64 es = open(kEntries);
      ASSERT_EQ(es, 0u) << es_message(es, 0);
      const u64 next = zn_cluster_header_index_get_next_time_stamp(index_);
      if (next == 1) {
        EXPECT_EQ(zn_cluster_header_index_get_mapped_count(index_), 0u);
        EXPECT_TRUE(out.fault != HX_SEAM_EXIT || done == 0) << "a killed run lost its flush";
      } else {
        EXPECT_GE(next - 1, kFlushed[done]);
        const std::map<u32, u64> want = model(next - 1);
        EXPECT_EQ(zn_cluster_header_index_get_mapped_count(index_), want.size());
        for (u32 c = 1; c <= kClusters; c++) {
          const auto it = want.find(c);
          EXPECT_EQ(zn_cluster_header_index_lookup(index_, c),
                    it == want.end() ? ZN_CLUSTER_HEADER_INDEX_NONE : it->second)
              << "cluster " << c << " at time stamp " << next - 1;
        }
      }
      close();
    } catch (const hx::AssertionError& e) {
      ADD_FAILURE() << "assertion: " << e.message();
      index_ = nullptr;
    }
  }
};

TEST_F(HeaderIndexCrash, AReopenLoadsAPrefixOrAnswersEmpty) {
  std::vector<u64> acknowledged;
  setup();
  const hx_seam_plan count_only = {0, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&count_only);
  ASSERT_EQ(work(&acknowledged), 0);
  hx_crash_seam_disarm();
  ASSERT_EQ(acknowledged.size(), 3u);

  for (hx_seam_fault fault :
       {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = dir_;
    o.fault = fault;
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return work(nullptr); },
        [&](const hx_crash::Outcome& out) {
          u64 done = 0;
          while (done < acknowledged.size() && acknowledged[done] < out.k) done++;
          check(out, done);
        });
    EXPECT_NE(ops, HX_NONE64);
  }
}

}  // namespace zn_cluster_header_index_crash_test
}  // namespace
