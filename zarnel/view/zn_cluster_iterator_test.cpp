// The cluster iterator over a real cluster cache seen through a view:
// clusters 1-4 and 10 have headers (so 10 is the highest number handed
// out and 5-9 were never written), and their headers were rewritten until
// the header log wrapped, leaving dead entries behind the live ones.
#include "zarnel/view/zn_cluster_iterator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_internal.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/view/zn_view_bench_testing.h"

namespace zn_cluster_iterator_test {

using zn_view_bench_testing::take_text;
using zn_view_bench_testing::ViewBench;
using Numbers = std::vector<u32>;

array_t* numbers_array(const Numbers& numbers) {
  array_t* a = array_create(sizeof(u32));
  for (u32 n : numbers) array_append(a, &n);
  return a;
}

// Every number the iterator yields up to its 0, then one more next to see
// that it stays ended.
Numbers drain(zn_cluster_iterator* it) {
  Numbers out;
  for (;;) {
    u32 c = 0xDEAD;
    EXPECT_EQ(take_text(zn_cluster_iterator_next(it, &c)), "");
    if (c == 0) break;
    out.push_back(c);
    if (out.size() > 100) break;
  }
  u32 after = 0xDEAD;
  EXPECT_EQ(take_text(zn_cluster_iterator_next(it, &after)), "");
  EXPECT_EQ(after, 0u);
  return out;
}

u64 count_of(zn_cluster_iterator* it) {
  u64 count = 0;
  EXPECT_EQ(take_text(zn_cluster_iterator_count(it, &count)), "");
  return count;
}

// The clusters with headers, the order of their live entries in the log.
const Numbers kWritten = {1, 2, 3, 4, 10};
const Numbers kLastRound = {4, 2, 10, 1, 3};

class ClusterIteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (u32 n : kWritten) {
      zn_cluster* c = b_.check_out(n);
      ASSERT_NE(c, nullptr);
      const zn_cluster_testing::Bytes data = zn_cluster_testing::text_data(1000, n);
      const zn_cluster_testing::Bytes hash = b_.hash(data);
      ASSERT_EQ(zn_cluster_add_blocklet(c, b_.statistics(), ZN_CLUSTER_OWN_COMPRESSION, data.data(),
                                        1000, 1000, hash.data(), 0, 1, b_.log()),
                1u);
      write(c);
    }
    ASSERT_EQ(take_text(zn_cluster_cache_get_header_log(b_.cache(), &header_log_)), "");
    // Rewrite every header round after round until an entry lands below
    // one written earlier: the log has wrapped over its dead entries.
    u32 highest_offset = 0;
    bool wrapped = false;
    for (u32 round = 0; round < 200 && !wrapped; round++) {
      for (u32 n : kWritten) {
        rewrite(n);
        const u32 offset = zn_cluster_header_log_get_offset(header_log_, n);
        wrapped = wrapped || offset < highest_offset;
        highest_offset = std::max(highest_offset, offset);
      }
    }
    ASSERT_TRUE(wrapped);
    for (u32 n : kLastRound) rewrite(n);
    ASSERT_EQ(zn_cluster_view_get_highest_cluster_number(b_.view()), 10u);
  }

  // Checks the cluster in with its write-back started and waits until the
  // header is in the log.
  void write(zn_cluster* c) {
    EXPECT_EQ(take_text(zn_cluster_view_check_in(b_.view(), c, ZN_CLUSTER_CACHE_CHECK_IN_WRITE)),
              "");
    EXPECT_EQ(take_text(zn_cluster_cache_drain_queue(b_.cache())), "");
  }
  void rewrite(u32 n) {
    zn_cluster* c = b_.check_out(n, false);
    ASSERT_NE(c, nullptr);
    zn_cluster_add_reference_count(c, b_.statistics(), b_.log(), 0, 1);
    write(c);
  }

  ViewBench b_;
  zn_cluster_header_log* header_log_ = nullptr;
};

TEST_F(ClusterIteratorTest, ArrayEndsAtItsEndAZeroOrANumberAboveTheHighest) {
  struct Case {
    const char* what;
    Numbers array;
    Numbers yields;
  };
  const Case cases[] = {
      {"in array order", {10, 3, 1}, {10, 3, 1}},
      {"a 0 ends it", {5, 0, 7}, {5}},
      {"above the highest ends it", {3, 11, 2}, {3}},
      {"empty", {}, {}},
  };
  for (const Case& k : cases) {
    zn_cluster_iterator* it = nullptr;
    ASSERT_EQ(
        take_text(zn_cluster_iterator_create_from_array(b_.view(), numbers_array(k.array), &it)),
        "");
    zn_cluster_iterator_check(it, HX_CHECK_FULL);
    EXPECT_EQ(zn_cluster_iterator_get_kind(it), ZN_CLUSTER_ITERATOR_ARRAY) << k.what;
    EXPECT_FALSE(zn_cluster_iterator_is_header_log(it)) << k.what;
    // The count is the array's length, also where an element ends it.
    EXPECT_EQ(count_of(it), k.array.size()) << k.what;
    EXPECT_EQ(drain(it), k.yields) << k.what;
    zn_cluster_iterator_destroy(it);
  }
}

// The highest number is the one at creation: a cluster made afterwards
// ends an array iterator made before it.
TEST_F(ClusterIteratorTest, HighestNumberIsTakenAtCreation) {
  zn_cluster_iterator* it = nullptr;
  ASSERT_EQ(
      take_text(zn_cluster_iterator_create_from_array(b_.view(), numbers_array({2, 12, 3}), &it)),
      "");
  zn_cluster* c = b_.check_out(12);
  ASSERT_NE(c, nullptr);
  b_.check_in(c);
  ASSERT_EQ(zn_cluster_view_get_highest_cluster_number(b_.view()), 12u);
  EXPECT_EQ(drain(it), Numbers({2}));
  zn_cluster_iterator_destroy(it);
}

// Over a wrapped log with dead entries: the live entries in log order,
// then the remaining numbers up to the highest, with a header (kind 1) or
// whether or not they have one (kind 3).
TEST_F(ClusterIteratorTest, HeaderLogKinds) {
  struct Case {
    const char* what;
    u64 (*create)(zn_cluster_view*, zn_cluster_iterator**);
    u32 kind;
    Numbers yields;
  };
  const Case cases[] = {
      {"with headers", zn_cluster_iterator_create, ZN_CLUSTER_ITERATOR_HEADER_LOG, kLastRound},
      {"unfiltered",
       zn_cluster_iterator_create_unfiltered,
       ZN_CLUSTER_ITERATOR_ALL,
       {4, 2, 10, 1, 3, 5, 6, 7, 8, 9}},
  };
  for (const Case& k : cases) {
    zn_cluster_iterator* it = nullptr;
    ASSERT_EQ(take_text(k.create(b_.view(), &it)), "") << k.what;
    zn_cluster_iterator_check(it, HX_CHECK_FULL);
    EXPECT_EQ(zn_cluster_iterator_get_kind(it), k.kind) << k.what;
    EXPECT_EQ(zn_cluster_iterator_is_header_log(it), k.kind == ZN_CLUSTER_ITERATOR_HEADER_LOG)
        << k.what;
    EXPECT_EQ(count_of(it), 10u) << k.what;
    EXPECT_EQ(drain(it), k.yields) << k.what;
    zn_cluster_iterator_destroy(it);
  }
}

TEST_F(ClusterIteratorTest, FlaggedClusters) {
  zn_cluster_table* table = zn_cluster_cache_get_cluster_table(b_.cache());
  ASSERT_NE(table, nullptr);
  for (u32 n : {8u, 2u, 6u}) {
    ASSERT_EQ(take_text(zn_cluster_table_set_flag(table, n, ZN_CLUSTER_TABLE_VERIFIED, true,
                                                  ZN_CLUSTER_TABLE_REASON_UPDATE)),
              "");
  }
  zn_cluster_iterator* it = nullptr;
  ASSERT_EQ(
      take_text(zn_cluster_iterator_create_flagged(b_.view(), ZN_CLUSTER_TABLE_VERIFIED, &it)), "");
  zn_cluster_iterator_check(it, HX_CHECK_FULL);
  EXPECT_EQ(zn_cluster_iterator_get_kind(it), ZN_CLUSTER_ITERATOR_FLAGGED);
  EXPECT_EQ(count_of(it), 3u);
  EXPECT_EQ(drain(it), Numbers({2, 6, 8}));
  zn_cluster_iterator_destroy(it);
}

// A master journal of its own root: one whose earlier run left a journal
// with clusters 9, 3 and 5 (complete), and one whose directory went
// missing (incomplete).
TEST_F(ClusterIteratorTest, FromTheMasterJournal) {
  zn_cluster_cache_testing::CacheBench& bench = b_.bench();
  zn_states* states = zn_states_create();
  auto open_master = [&](const std::string& root) {
    zn_master_journal* master = nullptr;
    EXPECT_EQ(take_text(zn_master_journal_create(
                  b_.log(), root.c_str(), bench.settings(), b_.statistics(), states,
                  (root + "states.dat").c_str(), bench.quarantine(), &master)),
              "");
    return master;
  };
  const std::string complete_root = bench.scratch() + "/complete/";
  const std::string missing_root = bench.scratch() + "/missing/";
  mkdir(complete_root.c_str(), 0755);
  mkdir(missing_root.c_str(), 0755);

  zn_master_journal* master = open_master(complete_root);
  ASSERT_NE(master, nullptr);
  ASSERT_TRUE(zn_master_journal_is_incomplete(master));  // its directory was made now
  ASSERT_EQ(take_text(zn_master_journal_clear(master, b_.log())), "");
  zn_journal* journal = nullptr;
  ASSERT_EQ(take_text(zn_master_journal_acquire(master, b_.log(), &journal)), "");
  array_t* left = numbers_array({9, 3, 5});
  ASSERT_EQ(take_text(zn_journal_add_clusters(journal, b_.log(), left)), "");
  array_destroy(left);
  ASSERT_EQ(take_text(zn_master_journal_release(master, b_.log(), journal, true)), "");
  ASSERT_EQ(take_text(zn_master_journal_destroy(master, b_.log())), "");

  struct Case {
    const char* what;
    std::string root;
    bool header_log;
    Numbers yields;
  };
  const Case cases[] = {
      {"complete: its sorted numbers", complete_root, false, {3, 5, 9}},
      {"incomplete: every cluster with a header", missing_root, true, kLastRound},
  };
  for (const Case& k : cases) {
    master = open_master(k.root);
    ASSERT_NE(master, nullptr) << k.what;
    EXPECT_EQ(zn_master_journal_is_incomplete(master), k.header_log) << k.what;
    zn_cluster_iterator* it = nullptr;
    ASSERT_EQ(take_text(zn_cluster_iterator_create_from_journal(b_.view(), master, &it)), "")
        << k.what;
    EXPECT_EQ(zn_cluster_iterator_is_header_log(it), k.header_log) << k.what;
    EXPECT_EQ(drain(it), k.yields) << k.what;
    zn_cluster_iterator_destroy(it);
    EXPECT_EQ(take_text(zn_master_journal_destroy(master, b_.log())), "") << k.what;
  }
  zn_states_destroy(states);
}

TEST_F(ClusterIteratorTest, MisuseAsserts) {
  hx::ScopedAssertionHandler throwing{as_throwing_handler};
  array_t* bytes = array_create(1);
  zn_cluster_iterator* it = nullptr;
  EXPECT_THROW(zn_cluster_iterator_create_from_array(b_.view(), bytes, &it), hx::AssertionError);
  array_destroy(bytes);
  ASSERT_EQ(take_text(zn_cluster_iterator_create_from_array(b_.view(), numbers_array({1}), &it)),
            "");
  EXPECT_THROW(zn_cluster_iterator_count(it, nullptr), hx::AssertionError);
  zn_cluster_iterator_destroy(it);
  EXPECT_THROW(zn_cluster_iterator_check(nullptr, HX_CHECK_LIGHT), hx::AssertionError);
}

// Creating a header-log or flagged iterator starts the cache; a failed
// start is returned and no iterator is made.
TEST(ClusterIteratorStart, AFailedCacheStartIsReturned) {
  ViewBench b(COMPRESS_NONE, false);
  ASSERT_FALSE(zn_cluster_cache_is_started(b.cache()));
  zn_cluster_cache_fail_start_at(1);
  for (auto create : {zn_cluster_iterator_create, zn_cluster_iterator_create_unfiltered}) {
    zn_cluster_iterator* it = reinterpret_cast<zn_cluster_iterator*>(&b);
    EXPECT_NE(take_text(create(b.view(), &it)), "");
    EXPECT_EQ(it, nullptr);
  }
  zn_cluster_iterator* it = reinterpret_cast<zn_cluster_iterator*>(&b);
  EXPECT_NE(take_text(zn_cluster_iterator_create_flagged(b.view(), ZN_CLUSTER_TABLE_VERIFIED, &it)),
            "");
  EXPECT_EQ(it, nullptr);
  zn_cluster_cache_fail_start_at(0);
}

}  // namespace zn_cluster_iterator_test
