// The cluster header index: opening files built from the record layout (a
// table of sound, damaged, stale and inconsistent files), the consistency
// formula, appending with its batches, the wrap and dummies, the file it
// writes (golden bytes), the batch taken back at load, and misuse.
#include "zarnel/cluster/zn_cluster_header_index.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_header_index_testing.h"
#include "zarnel/pool/zn_memory_report.h"

namespace {
namespace zn_cluster_header_index_test {

namespace t = zn_cluster_log_record_testing;
using Row = t::Row;

u64 nonzero_records(const t::Bytes& file) {
  u64 n = 0;
  for (u64 at = 0; at + 64 <= file.size(); at += 64)
    for (u64 i = 0; i < 64; i++)
      if (file[at + i] != 0) {
        n++;
        break;
      }
  return n;
}

// Rows of time stamps 1..n at positions 0..n-1, cluster 11 + position.
std::vector<Row> run(u64 n) {
  std::vector<Row> rows;
  for (u64 p = 0; p < n; p++) rows.push_back({p + 1, static_cast<u32>(11 + p)});
  return rows;
}

std::vector<Row> stamped(const std::vector<u64>& stamps) {
  std::vector<Row> rows;
  for (u64 p = 0; p < stamps.size(); p++) rows.push_back({stamps[p], static_cast<u32>(11 + p)});
  return rows;
}

using Damage = std::function<void(t::Bytes*)>;

// Replaces record p by `record`.
Damage put(u64 p, const t::Bytes& record) {
  return [p, record](t::Bytes* f) { std::copy(record.begin(), record.end(), f->begin() + p * 64); };
}

class HeaderIndex : public zn_cluster_header_index_testing::Scratch {};

TEST_F(HeaderIndex, OpenAnswersEachFileWithALoadOrAnEmptyIndex) {
  struct Case {
    const char* name;
    bool file;              // false: no file at all
    std::vector<Row> rows;  // the records written
    Damage damage;          // applied to the file's bytes
    u64 entries;            // the log's entry count E
    i64 L, T, index_tail;   // the log's time stamp and tail, the index's recorded tail
    bool small_tree;        // ClusterTreeFurcation 4, depth 3: 64 clusters at most
    const char* warning;    // a Warning holding this ("" : no Warning at all)
    u32 mapped;             // clusters mapped after the open
    u64 next;               // next time stamp
    i64 tail_state;         // the index's tail state after the open
    u64 kept;               // non-zero records in the file after close
  };
  const Case cases[] = {
      {"missing",
       false,
       {},
       nullptr,
       8,
       0,
       0,
       0,
       false,
       "missing or damaged. Recreating...",
       0,
       1,
       0,
       0},
      {"sound", true, run(6), nullptr, 8, 6, 6, 6, false, "", 6, 7, 6, 6},
      {"every record zero",
       true,
       {},
       [](t::Bytes* f) { f->assign(8 * 64, 0); },
       8,
       0,
       0,
       0,
       false,
       "",
       0,
       1,
       0,
       0},
      {"too big", true, run(12), nullptr, 8, 8, 8, 8, false,
       "Index had 12 log entries, changed it to match the cluster header log of 8 log entries. "
       "Internal reference #FA174ACC.",
       8, 9, 8, 8},
      {"bad checksum", true, run(6), [](t::Bytes* f) { (*f)[3 * 64 + 20] ^= 1; }, 8, 6, 6, 6, false,
       "Cluster header log index is corrupt.", 0, 1, 0, 0},
      {"offset not matching", true, run(6), put(3, t::record(5, 4, 14)), 8, 6, 6, 6, false,
       "Offsets not matched.", 0, 1, 0, 0},
      // Read from the tail at 2: 3 4 1 2 0 5.
      {"time stamps decreasing twice", true, stamped({0, 5, 3, 4, 1, 2}), nullptr, 8, 5, 2, 2,
       false, "Time stamps are decreasing.", 0, 1, 0, 0},
      {"time stamps not continuous", true, stamped({1, 2, 4}), nullptr, 8, 4, 3, 3, false,
       "Time stamps are not continuous.", 0, 1, 0, 0},
      {"out of date", true, run(6), nullptr, 8, 10, 6, 6, false,
       "The entire cluster header index is out of date. Skip loading index.", 0, 1, 0, 0},
      {"lagging the log", true, run(6), nullptr, 8, 9, 9, 6, false, "", 6, 7, 6, 6},
      {"lagging the log across its wrap", true, run(6), nullptr, 8, 9, 1, 6, false, "", 6, 7, 6, 6},
      {"wrong tail state fixed", true, run(6), nullptr, 8, 6, 6, 2, false,
       "The cluster header log index tail offset state 2 is invalid. Found 6. Fixed.", 6, 7, 6, 6},
      // Records 4 and 5 were written after the log's last committed entry.
      {"records newer than the log", true, run(6), nullptr, 8, 4, 4, 6, false,
       "tail offset state 6 is invalid. Found 4. Fixed.", 4, 5, 4, 6},
      // Dummies take offsets but no time stamps, and map nothing.
      {"dummies",
       true,
       {{t::kDummy, 0}, {2, 12}, {3, 13}, {t::kDummy, 0}},
       nullptr,
       8,
       3,
       3,
       3,
       false,
       "",
       2,
       4,
       3,
       4},
      {"flags 2", true, run(6), put(2, t::record(2, 3, 13, 0, 2)), 8, 6, 6, 6, false,
       "Record 2 has flags 0x2.", 0, 1, 0, 0},
      {"flags 1", true, run(6), put(2, t::record(2, 3, 13, 0, 1)), 8, 6, 6, 6, false, "", 6, 7, 6,
       6},
      {"a cluster above F^D", true, run(6), put(4, t::record(4, 5, 65)), 8, 6, 6, 6, true,
       "names cluster 65; the log and the cluster bodies justify at most cluster 64.", 0, 1, 0, 0},
      {"a cluster at F^D", true, run(6), put(4, t::record(4, 5, 64)), 8, 6, 6, 6, true, "", 6, 7, 6,
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hx_disk_test::remove_tree(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    if (c.file) {
      t::Bytes bytes = t::file_of(c.rows);
      if (c.damage) c.damage(&bytes);
      t::write_file(file(), bytes);
    }
    zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTreeFurcation,
                            c.small_tree ? 4 : 256);
    zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTreeDepth, c.small_tree ? 3 : 4);
    set_states(c.L, c.T, c.index_tail);
    log_.clear();
    const u64 es = open(c.entries);
    ASSERT_EQ(es, 0u) << es_message(es, 0);
    if (*c.warning == 0) {
      EXPECT_FALSE(log_.has(LOG_WARNING, "")) << log_.lines().front().second;
    } else {
      EXPECT_TRUE(log_.has(LOG_WARNING, c.warning));
    }
    EXPECT_EQ(zn_cluster_header_index_get_mapped_count(index_), c.mapped);
    EXPECT_EQ(zn_cluster_header_index_get_next_time_stamp(index_), c.next);
    EXPECT_EQ(state(ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), c.tail_state);
    // What is mapped is what the records say, at their positions.
    for (u64 p = 0; p < c.rows.size() && p < c.entries; p++) {
      const Row& r = c.rows[p];
      if (c.mapped == 0 || r.time_stamp == t::kDummy || r.time_stamp > static_cast<u64>(c.L) ||
          c.damage)
        continue;
      EXPECT_EQ(zn_cluster_header_index_lookup(index_, r.cluster), p) << p;
      EXPECT_EQ(zn_cluster_header_index_get_cluster(index_, p), r.cluster) << p;
    }
    close();
    EXPECT_EQ(nonzero_records(t::read_file(file())), c.kept);
  }
}

TEST(HeaderIndexFormula, ConsistentWhenTheIndexMatchesOrLagsTheLog) {
  struct Case {
    u64 t, n, L, T, E;
    bool consistent;
  };
  const Case cases[] = {
      {0, 1, 0, 0, 8, true},       // empty, empty log
      {5, 6, 5, 5, 8, true},       // up to date
      {5, 6, 5, 4, 8, false},      // up to date, tail elsewhere
      {5, 6, 7, 7, 8, true},       // lags by 2
      {5, 6, 7, 6, 8, false},      // lags by 2, tail moved by 1
      {6, 7, 9, 1, 8, true},       // lags by 3 across the wrap: 9 - 8
      {5, 6, 12, 4, 8, true},      // lags by 7 across the wrap: 12 - 8
      {5, 6, 12, 3, 8, false},     // lags by 7, the tail off
      {5, 6, 12, 12, 8, true},     // lags by 7: 5 + 7
      {5, 6, 13, 5, 8, false},     // lags by 8: a whole log
      {5, 7, 6, 5, 8, true},       // n above t + 1 (dummies took offsets)
      {5, 5, 4, 5, 8, false},      // n below t + 1
      {5, 8, 6, 5, 8, false},      // ahead of the log
      {0, 1, ~0ull, 0, 8, false},  // a damaged time stamp state
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t << " " << c.n << " " << c.L << " " << c.T);
    EXPECT_EQ(zn_cluster_header_index_is_consistent(c.t, c.n, c.L, c.T, c.E), c.consistent);
  }
}

TEST(HeaderIndexSizes, BatchReadBufferAndClusterBound) {
  zn_settings_small_testing::SmallSettings s;
  EXPECT_EQ(zn_cluster_header_index_batch_size(s), 8u);
  zn_settings_set_defaults(s);
  EXPECT_EQ(zn_cluster_header_index_batch_size(s), 8u);
  EXPECT_EQ(zn_cluster_header_index_read_records(s), 163840u);
  EXPECT_EQ(zn_cluster_header_index_cluster_bound(s), u64{1} << 32);      // 256^4
  zn_settings_set_integer(s, ZN_SETTING_OptimumBlockTransferSize, 4000);  // rounded up to 4032
  EXPECT_EQ(zn_cluster_header_index_batch_size(s), 63u);
  EXPECT_EQ(zn_cluster_header_index_read_records(s), 163800u);
  zn_settings_set_integer(s, ZN_SETTING_ClusterTreeFurcation, 65536);
  zn_settings_set_integer(s, ZN_SETTING_ClusterTreeDepth, 2);
  EXPECT_EQ(zn_cluster_header_index_cluster_bound(s), u64{1} << 32);
  zn_settings_set_integer(s, ZN_SETTING_ClusterTreeFurcation, 4);
  zn_settings_set_integer(s, ZN_SETTING_ClusterTreeDepth, 3);
  EXPECT_EQ(zn_cluster_header_index_cluster_bound(s), 64u);
}

std::vector<zn_cluster_header_index_entry> entries(const std::vector<u32>& clusters) {
  std::vector<zn_cluster_header_index_entry> out;
  for (u32 c : clusters) out.push_back({c, 0, 100 + c});
  return out;
}

TEST_F(HeaderIndex, AppendMapsFreesAndWritesTheRecordsOfTheLayout) {
  set_states(0, 0, 0);
  ASSERT_EQ(open(32), 0u);
  auto first = entries({5, 6, 7});
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, first.data(), 3, 0), 0u);
  ASSERT_EQ(zn_cluster_header_index_append_dummies(index_, nullptr, 2, 3), 0u);
  // Cluster 5 moves on: its old offset is freed.
  auto again = entries({5});
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, again.data(), 1, 5), 0u);
  EXPECT_EQ(zn_cluster_header_index_lookup(index_, 5), 5u);
  EXPECT_EQ(zn_cluster_header_index_get_cluster(index_, 0), 0u);
  u32 c = 0;
  EXPECT_FALSE(zn_cluster_header_index_has_cluster(index_, 3, &c));  // a dummy
  EXPECT_TRUE(zn_cluster_header_index_has_cluster(index_, 1, &c));
  EXPECT_EQ(c, 6u);
  EXPECT_EQ(zn_cluster_header_index_get_mapped_count(index_), 3u);
  EXPECT_EQ(zn_cluster_header_index_get_highest_cluster(index_), 7u);
  EXPECT_EQ(zn_cluster_header_index_get_next_time_stamp(index_), 5u);
  EXPECT_EQ(zn_cluster_header_index_lookup(index_, 4), ZN_CLUSTER_HEADER_INDEX_NONE);
  EXPECT_EQ(zn_cluster_header_index_lookup(index_, 900), ZN_CLUSTER_HEADER_INDEX_NONE);
  // The next valid offset, wrapping once.
  EXPECT_EQ(zn_cluster_header_index_find_valid_offset(index_, 0), 1u);
  EXPECT_EQ(zn_cluster_header_index_find_valid_offset(index_, 3), 5u);
  EXPECT_EQ(zn_cluster_header_index_find_valid_offset(index_, 6), 1u);
  EXPECT_EQ(zn_cluster_header_index_find_valid_offset(index_, 1000), 1u);

  // Six records: less than a batch, written by the flush and kept pending.
  ASSERT_EQ(zn_cluster_header_index_flush(index_, nullptr), 0u);
  const t::Bytes want = [] {
    t::Bytes f;
    for (const t::Bytes& r :
         {t::record(0, 1, 5, 105), t::record(1, 2, 6, 106), t::record(2, 3, 7, 107),
          t::record(3, t::kDummy, 0), t::record(4, t::kDummy, 0), t::record(5, 4, 5, 105)})
      f.insert(f.end(), r.begin(), r.end());
    return f;
  }();
  EXPECT_EQ(t::read_file(file()), want);
  EXPECT_EQ(state(ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), 6);
  EXPECT_EQ(zn_cluster_header_index_get_file_size(index_), 6u * 64);
  // The next append follows the pending records, which the file does not
  // yet count as written: the kept batch is rewritten whole.
  auto more = entries({8, 9, 10});
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, more.data(), 3, 6), 0u);
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, more.data(), 1, 9), 0u);
  EXPECT_EQ(state(ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), 8);  // one full batch
  zn_memory_report report = {};
  zn_cluster_header_index_get_memory(index_, &report);
  EXPECT_GE(report.cluster_header_log, 2u * 4096 * 4);  // a chunk of each map
}

// Whether the next append writes to the file, asked before each append of
// a sequence and checked against the file's bytes (batches of 8).
TEST_F(HeaderIndex, AppendWouldWriteAnswersWhetherTheFileChanges) {
  struct Row {
    u64 first, count;
    bool flush_before;
    bool writes;
  };
  const Row rows[] = {
      {0, 3, false, false},   // the first lap starts with nothing pending
      {3, 4, false, false},   // 3 pending
      {7, 2, false, false},   // 7 pending
      {9, 1, false, true},    // 9 pending: a full batch goes first
      {10, 5, false, false},  // 1 pending
      {15, 2, true, false},   // the flush keeps its incomplete batch pending (6 -> 6)
      {0, 1, false, true},    // the wrap writes what is pending
      {1, 1, false, false},
  };
  set_states(0, 0, 0);
  ASSERT_EQ(open(20), 0u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first);
    if (row.flush_before) {
      ASSERT_EQ(zn_cluster_header_index_flush(index_, nullptr), 0u);
    }
    const t::Bytes before = t::read_file(file());
    EXPECT_EQ(zn_cluster_header_index_append_would_write(index_, row.first), row.writes);
    std::vector<u32> clusters;
    // Offset p holds cluster p + 1 on both laps.
    for (u64 i = 0; i < row.count; i++) clusters.push_back(static_cast<u32>(row.first + i + 1));
    auto e = entries(clusters);
    ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, e.data(), row.count, row.first), 0u);
    EXPECT_EQ(t::read_file(file()) != before, row.writes);
  }
}

TEST_F(HeaderIndex, MappingOverAnOffsetAnotherClusterHoldsAsserts) {
  set_states(0, 0, 0);
  ASSERT_EQ(open(5), 0u);
  auto first = entries({1, 2, 3, 4, 5});
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, first.data(), 5, 0), 0u);
  // The log overwrites only dead offsets; offset 0 still holds cluster 1.
  auto moved = entries({2, 1});
  std::string message = hx::assertion_message(
      [&] { (void)zn_cluster_header_index_append(index_, nullptr, moved.data(), 2, 0); });
  EXPECT_EQ(message, "New offset is not empty. Has cluster number 1.");
}

TEST_F(HeaderIndex, TheWrapAfterAFullLap) {
  set_states(0, 0, 0);
  ASSERT_EQ(open(10), 0u);
  // A lap of clusters 1..8 and two dummies; the next lap rewrites 1 and 2
  // where they stand (a cluster mapped again to its own offset).
  auto lap = entries({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, lap.data(), 8, 0), 0u);
  ASSERT_EQ(zn_cluster_header_index_append_dummies(index_, nullptr, 2, 8), 0u);
  auto one = entries({1});
  auto two = entries({2});
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, one.data(), 1, 0), 0u);
  EXPECT_EQ(state(ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), 0);
  EXPECT_EQ(zn_cluster_header_index_lookup(index_, 1), 0u);
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, two.data(), 1, 1), 0u);
  ASSERT_EQ(zn_cluster_header_index_flush(index_, nullptr), 0u);
  // The whole first lap was written at the wrap; the second lap's two
  // records are over its front.
  const t::Bytes f = t::read_file(file());
  ASSERT_EQ(f.size(), 10u * 64);
  EXPECT_EQ(t::Bytes(f.begin(), f.begin() + 64), t::record(0, 9, 1, 101));
  EXPECT_EQ(t::Bytes(f.begin() + 64, f.begin() + 128), t::record(1, 10, 2, 102));
  EXPECT_EQ(t::Bytes(f.begin() + 7 * 64, f.begin() + 8 * 64), t::record(7, 8, 8, 108));
  EXPECT_EQ(t::Bytes(f.begin() + 9 * 64, f.end()), t::record(9, t::kDummy, 0));
  EXPECT_EQ(zn_cluster_header_index_get_mapped_count(index_), 8u);
  close();

  // Reopened against the log's states it loads from the tail at 2: the
  // first lap's 2..9 (time stamps 3..8, two dummies), then 9 and 10.
  set_states(10, 2, 2);
  log_.clear();
  ASSERT_EQ(open(10), 0u);
  EXPECT_FALSE(log_.has(LOG_WARNING, ""));
  EXPECT_EQ(zn_cluster_header_index_get_mapped_count(index_), 8u);
  EXPECT_EQ(zn_cluster_header_index_get_next_time_stamp(index_), 11u);
  EXPECT_EQ(zn_cluster_header_index_lookup(index_, 1), 0u);
  EXPECT_EQ(zn_cluster_header_index_lookup(index_, 8), 7u);
}

TEST_F(HeaderIndex, LoadTakesTheLastIncompleteBatchBack) {
  set_states(0, 0, 0);
  ASSERT_EQ(open(64), 0u);
  std::vector<u32> clusters;
  for (u32 c = 1; c <= 11; c++) clusters.push_back(c);
  auto first = entries(clusters);
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, first.data(), 11, 0), 0u);
  close();  // a batch of 8 and 3 records kept
  set_states(11, 11, 11);
  ASSERT_EQ(open(64), 0u);
  EXPECT_EQ(zn_cluster_header_index_get_mapped_count(index_), 11u);
  // The three records are pending again: the next entry follows them, and
  // one more batch brings the first write, which starts at record 8.
  EXPECT_EQ(hx::assertion_message([&] {
              auto e = entries({12});
              (void)zn_cluster_header_index_append(index_, nullptr, e.data(), 1, 8);
            }),
            "Unexpected offset.");
  auto next = entries({12, 13, 14, 15, 16, 17});
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, next.data(), 6, 11), 0u);
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, next.data(), 0, 17), 0u);
  EXPECT_EQ(state(ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), 16);
  ASSERT_EQ(zn_cluster_header_index_flush(index_, nullptr), 0u);
  t::Bytes want;
  for (u32 p = 0; p < 17; p++) {
    const t::Bytes r = t::record(p, p + 1, p + 1, 101 + p);
    want.insert(want.end(), r.begin(), r.end());
  }
  EXPECT_EQ(t::read_file(file()), want);
}

// A record forged to name cluster 0x7FFFFFF0 (its digest recomputed)
// under the body tree's bound of 2^32: the maps would grow to that number,
// 8 GiB filled one element at a time. The log of 64 entries and the bodies
// justify at most 2 x 64 + 65536: the record is damage, the index is
// emptied as for any record it cannot trust, and the log's rebuild brings
// the other records' clusters back (HeaderLog.AForgedIndexRecordIsDamage).
TEST_F(HeaderIndex, ARecordNamingAClusterTheFilesDoNotJustifyIsDamage) {
  EXPECT_EQ(zn_cluster_header_index_cluster_limit(pool_.settings(), 64, 0), 65664u);
  EXPECT_EQ(zn_cluster_header_index_cluster_limit(pool_.settings(), 64, 100000), 265536u);
  t::Bytes bytes = t::file_of(run(40));
  t::forge_cluster(&bytes, 20 * 64, 0x7FFFFFF0);
  t::write_file(file(), bytes);
  set_states(40, 40, 40);
  ASSERT_EQ(open(64), 0u);
  EXPECT_TRUE(log_.has(LOG_WARNING,
                       "Record 20 names cluster 2147483632; the log and the cluster bodies "
                       "justify at most cluster 65664."));
  EXPECT_EQ(zn_cluster_header_index_get_mapped_count(index_), 0u);
  EXPECT_EQ(zn_cluster_header_index_get_next_time_stamp(index_), 1u);
  EXPECT_LT(zn_cluster_header_index_get_highest_cluster(index_), 65664u);
  zn_memory_report report = {};
  zn_cluster_header_index_get_memory(index_, &report);
  EXPECT_LT(report.cluster_header_log, u64{1} << 20);
  EXPECT_EQ(nonzero_records(t::read_file(file())), 0u);
  close();

  // The same number within what higher bodies justify is loaded.
  t::Bytes high = t::file_of(run(40));
  t::forge_cluster(&high, 20 * 64, 70000);
  t::write_file(file(), high);
  set_states(40, 40, 40);
  log_.clear();
  ASSERT_EQ(open(64, 70000), 0u);
  EXPECT_FALSE(log_.has(LOG_WARNING, ""));
  EXPECT_EQ(zn_cluster_header_index_get_mapped_count(index_), 40u);
  EXPECT_EQ(zn_cluster_header_index_lookup(index_, 70000), 20u);
  EXPECT_EQ(zn_cluster_header_index_lookup(index_, 30), 19u);
}

TEST_F(HeaderIndex, AFailedWriteKeepsTheRecordsPending) {
  set_states(0, 0, 0);
  ASSERT_EQ(open(64), 0u);
  auto e = entries({1, 2, 3});
  ASSERT_EQ(zn_cluster_header_index_append(index_, nullptr, e.data(), 3, 0), 0u);
  for (hx_seam_fault fault : {HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC}) {
    const hx_seam_plan plan = {1, fault, -1};
    hx_crash_seam_arm(&plan);
    const u64 es = zn_cluster_header_index_flush(index_, nullptr);
    hx_crash_seam_disarm();
    EXPECT_EQ(es_code(es), fault == HX_SEAM_FAIL_EIO ? 10007u : 10014u);
    es_free(es);
  }
  ASSERT_EQ(zn_cluster_header_index_flush(index_, nullptr), 0u);
  EXPECT_EQ(t::read_file(file()).size(), 3u * 64);
  EXPECT_EQ(state(ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), 3);
}

TEST_F(HeaderIndex, AFailedClearAtOpenFailsItAndLeavesNothingOpen) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    Damage damage;
    i64 L, T;
  };
  const Case cases[] = {
      {"too big: the excess is cleared", run(12), nullptr, 8, 8},
      {"corrupt: the file is zeroed", run(6), [](t::Bytes* f) { (*f)[64] ^= 1; }, 6, 6},
      {"out of date: the file is zeroed", run(6), nullptr, 10, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::Bytes bytes = t::file_of(c.rows);
    if (c.damage) c.damage(&bytes);
    t::write_file(file(), bytes);
    set_states(c.L, c.T, 6);
    const hx_seam_plan plan = {1, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&plan);
    const u64 es = open(8);
    hx_crash_seam_disarm();
    EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
    EXPECT_EQ(index_, nullptr);
    es_free(es);
    // Nothing was left half-done that a second open cannot finish.
    ASSERT_EQ(open(8), 0u);
    close();
  }
}

TEST_F(HeaderIndex, MisuseAsserts) {
  set_states(0, 0, 0);
  ASSERT_EQ(open(8), 0u);
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {[&] { zn_cluster_header_index_lookup(index_, 0); }, "Can't find non-existent cluster."},
      {[&] { zn_cluster_header_index_get_cluster(index_, 8); }, "Offset is not in index."},
      {[&] { zn_cluster_header_index_set_highest_cluster(index_, 0); }, "Invalid cluster number."},
      {[&] { zn_cluster_header_index_set_next_time_stamp(index_, 0); }, "Unknown time stamp."},
      {[&] { (void)zn_cluster_header_index_append_dummies(index_, nullptr, 0, 0); },
       "Zero dummy count."},
      {[&] { (void)zn_cluster_header_index_append_dummies(index_, nullptr, 1, 3); },
       "Unexpected offset."},
      {[&] { zn_cluster_header_index_check(nullptr); }, "Cluster header index is NULL."},
  };
  for (const Case& c : cases) EXPECT_EQ(hx::assertion_message(c.call), c.message);
  EXPECT_EQ(zn_cluster_header_index_find_valid_offset(index_, 0), ZN_CLUSTER_HEADER_INDEX_NONE);
  zn_cluster_header_index_set_highest_cluster(index_, 40);
  EXPECT_EQ(zn_cluster_header_index_get_highest_cluster(index_), 40u);
  zn_cluster_header_index_set_next_time_stamp(index_, 77);
  EXPECT_EQ(zn_cluster_header_index_get_next_time_stamp(index_), 77u);
  EXPECT_EQ(zn_cluster_header_index_verify(index_, nullptr), 0u);
  zn_cluster_header_index_check(index_, HX_CHECK_FULL);
}

TEST_F(HeaderIndex, CreateFileMakesAnEmptyIndex) {
  ASSERT_EQ(zn_cluster_header_index_create_file(pool_.statistics(), nullptr, directory_.c_str()),
            0u);
  EXPECT_TRUE(hx_disk_test::exists_nofollow(file()));
  set_states(0, 0, 0);
  ASSERT_EQ(open(8), 0u);
  EXPECT_FALSE(log_.has(LOG_WARNING, ""));
}

}  // namespace zn_cluster_header_index_test
}  // namespace
