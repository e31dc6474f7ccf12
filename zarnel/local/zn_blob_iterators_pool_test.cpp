// The maintenance walks over a pool's BLOBs on whole pools: the order
// iterator's snapshot (sorted by sub-tree and heap place, BLOBs deleted or
// stored after it refused with 5), the range iterator with and without a
// read-ahead buffer on the sub-tree's heap, the query iterator's figures
// and its skip of a tag deleted between two calls, and the attribute
// record a query client receives.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_blob_attr.h"
#include "zarnel/maint/zn_blob_order_iterator.h"
#include "zarnel/maint/zn_blob_range_iterator.h"
#include "zarnel/maint/zn_query_iterator.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_transaction.h"

namespace {
namespace zn_blob_iterators_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::has;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

// The tag of a BLOB object, which it destroys.
Bytes take_tag(zn_blob* blob);

// Reads the BLOB's blocklet list from its records, as the recount and the
// liberation do (the header alone comes from the sub-tree's index), then
// its tag as take_tag.
Bytes read_whole(zn_blob* blob) {
  zn_blob_blocklet_list* list = nullptr;
  EXPECT_EQ(code_of(zn_blob_get_blocklet_list(blob, nullptr, &list)), 0u);
  zn_blob_blocklet_list_destroy(list);
  return take_tag(blob);
}

Bytes take_tag(zn_blob* blob) {
  Bytes tag(zn_blob_get_tag_width(blob));
  zn_blob_get_tag(blob, tag.data());
  zn_blob_destroy(blob);
  return tag;
}

class BlobIteratorPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
  }
  void TearDown() override {
    if (pool_ && pool_->is_open()) code_of(pool_->close(true, log_.get()));
  }

  void open_pool(const std::function<void(zn_settings*)>& configure = {}) {
    ASSERT_EQ(
        zn_pool_testing::create_and_open(scratch_.pool_root("p"), log_.get(), configure, &pool_),
        "");
  }

  zn_zarnel* pool() const { return pool_->get(); }
  zn_blob_tree* tree() const { return zn_zarnel_get_blob_tree(pool_->get()); }

  Bytes store(const Bytes& data) {
    Bytes tag;
    EXPECT_EQ(text_of(zn_pool_testing::store_blob(pool(), data, &tag, log_.get())), "");
    return tag;
  }

  // Distinct small BLOBs; their tags.
  std::vector<Bytes> store_many(u64 n, u64 seed, u64 size = 9000) {
    std::vector<Bytes> tags;
    for (u64 i = 0; i < n; i++) tags.push_back(store(random_bytes(size, seed + i)));
    return tags;
  }

  // Runs `fn` on a session's transaction, ended (so flushed) after.
  u64 in_session(const std::function<u64(zn_transaction*)>& fn) {
    zn_pool_testing::Session s(pool(), log_.get());
    u64 es = s.begin();
    if (es == 0) es = fn(s.transaction());
    const u64 ended = s.end();
    if (es == 0) return ended;
    if (ended != 0) es_free(ended);
    return es;
  }

  u64 delete_blob(const Bytes& tag) {
    return in_session([&](zn_transaction* t) {
      zn_delete_request request{tag.data(), 1, 0, 1};
      return zn_delete_blob(t, log_.get(), &request, nullptr);
    });
  }

  zn_blob_order_iterator* load_all() {
    zn_blob_order_iterator* it = nullptr;
    EXPECT_EQ(text_of(zn_blob_order_iterator_load_all(tree(), log_.get(), &it)), "");
    return it;
  }

  // The index of `tag` in an order (asserts it is there).
  static u64 index_of(const zn_blob_order_iterator* it, const Bytes& tag) {
    for (u64 i = 0; i < zn_blob_order_iterator_get_length(it); i++) {
      if (std::equal(tag.begin(), tag.end(), zn_blob_order_iterator_get_tag(it, i))) return i;
    }
    ADD_FAILURE() << "tag not in the order";
    return 0;
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
};

// ------------------------------------------------------------ the order

// A tree grown to two sub-trees, BLOBs in both (a scan of sub-tree 0 sends
// new BLOBs to sub-tree 1): the snapshot lists every BLOB once, sub-tree 0
// first, each sub-tree's places ascending; one sub-tree loads alone; a
// third, empty sub-tree loads as an empty order whose next ends at once.
TEST_F(BlobIteratorPool, OrderIsBySubTreeThenPlaceAcrossTwoSubTrees) {
  ASSERT_NO_FATAL_FAILURE(open_pool(
      [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_BLOBTreeMaximumSubTrees, 3); }));
  ASSERT_EQ(text_of(zn_blob_tree_grow(tree(), log_.get(), 3)), "");
  ASSERT_EQ(zn_blob_tree_get_sub_tree_count(tree()), 3u);
  std::vector<Bytes> in_zero = store_many(5, 100);
  zn_blob_bplus_tree_iterator* scan = nullptr;
  ASSERT_EQ(text_of(zn_blob_tree_scan_sub_tree(tree(), log_.get(), 0, &scan)), "");
  std::vector<Bytes> in_one = store_many(4, 200);
  zn_blob_bplus_tree_iterator_destroy(scan);
  // Sub-tree 0 again, interleaved in tag order with the first five.
  for (const Bytes& t : store_many(3, 300)) in_zero.push_back(t);

  zn_blob_order_iterator* all = load_all();
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(zn_blob_order_iterator_get_length(all), in_zero.size() + in_one.size());
  EXPECT_EQ(zn_blob_order_iterator_element_size(), 44u);
  std::map<u32, std::set<Bytes>> seen;
  u64 last_place = 0;
  u32 last_sub = 0;
  for (u64 i = 0; i < zn_blob_order_iterator_get_length(all); i++) {
    u64 place = 0;
    u32 sub = 0;
    zn_blob_order_iterator_get_element(all, i, &place, &sub);
    if (i > 0) {
      EXPECT_TRUE(sub > last_sub || (sub == last_sub && place > last_place)) << "element " << i;
    }
    last_place = place;
    last_sub = sub;
    const u8* t = zn_blob_order_iterator_get_tag(all, i);
    seen[sub].insert(Bytes(t, t + in_zero[0].size()));
  }
  EXPECT_EQ(seen[0], std::set<Bytes>(in_zero.begin(), in_zero.end()));
  EXPECT_EQ(seen[1], std::set<Bytes>(in_one.begin(), in_one.end()));

  // Handed out in that order, each BLOB read-locked and the caller's.
  std::vector<Bytes> handed;
  for (;;) {
    zn_blob* b = nullptr;
    ASSERT_EQ(text_of(zn_blob_order_iterator_next(all, log_.get(), &b)), "");
    if (b == nullptr) break;
    EXPECT_EQ(zn_blob_get_lock_type(b), ZN_BLOB_LOCK_READ);
    handed.push_back(take_tag(b));
  }
  ASSERT_EQ(handed.size(), zn_blob_order_iterator_get_length(all));
  for (u64 i = 0; i < handed.size(); i++) {
    EXPECT_TRUE(
        std::equal(handed[i].begin(), handed[i].end(), zn_blob_order_iterator_get_tag(all, i)));
  }
  EXPECT_EQ(zn_blob_order_iterator_get_handed_out(all), handed.size());
  zn_blob_order_iterator_destroy(all);

  zn_blob_order_iterator* one = nullptr;
  ASSERT_EQ(text_of(zn_blob_order_iterator_load_sub_tree(tree(), log_.get(), 1, &one)), "");
  EXPECT_EQ(zn_blob_order_iterator_get_length(one), in_one.size());
  zn_blob_order_iterator_destroy(one);

  zn_blob_order_iterator* empty = nullptr;
  ASSERT_EQ(text_of(zn_blob_order_iterator_load_sub_tree(tree(), log_.get(), 2, &empty)), "");
  EXPECT_EQ(zn_blob_order_iterator_get_length(empty), 0u);
  zn_blob* none = nullptr;
  EXPECT_EQ(text_of(zn_blob_order_iterator_next(empty, log_.get(), &none)), "");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(zn_blob_order_iterator_get_handed_out(empty), 0u);
  zn_blob_order_iterator_destroy(empty);
}

// The snapshot is what the caller walks: a BLOB deleted after the load is
// 5; the same BLOB stored again after the load (a newer sequence number,
// in its place when the heap reuses it) is refused the same way, and an
// order that records an older snapshot refuses a BLOB stored since with
// the snapshot's reference.
TEST_F(BlobIteratorPool, ABlobDeletedOrStoredAgainAfterTheLoadIsNotInTheSnapshot) {
  ASSERT_NO_FATAL_FAILURE(open_pool());
  const Bytes data = random_bytes(12000, 7);
  const Bytes gone = store(data);
  const std::vector<Bytes> kept = store_many(2, 40);
  zn_blob_order_iterator* it = load_all();
  ASSERT_NE(it, nullptr);
  const u64 at = index_of(it, gone);
  zn_blob* b = nullptr;
  ASSERT_EQ(text_of(zn_blob_order_iterator_get_blob(it, at, log_.get(), &b)), "");
  const u64 sequence = zn_blob_get_sequence_number(b);
  EXPECT_GE(zn_blob_order_iterator_get_highest_sequence(it), sequence);
  zn_blob_destroy(b);
  b = nullptr;

  ASSERT_EQ(text_of(delete_blob(gone)), "");
  const std::string deleted = text_of(zn_blob_order_iterator_get_blob(it, at, log_.get(), &b));
  EXPECT_TRUE(has(deleted, "is not in the zarnel.")) << deleted;
  EXPECT_EQ(b, nullptr);

  ASSERT_EQ(store(data), gone);
  u64 err = zn_blob_order_iterator_get_blob(it, at, log_.get(), &b);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(code_of(err), ZN_ERROR_BLOB_NOT_FOUND);

  // The others are read as before.
  for (const Bytes& t : kept) {
    ASSERT_EQ(text_of(zn_blob_order_iterator_get_blob(it, index_of(it, t), log_.get(), &b)), "");
    EXPECT_EQ(take_tag(b), t);
    b = nullptr;
  }
  zn_blob_order_iterator_destroy(it);

  // An order made over the present tree with a snapshot older than the
  // new instance: the sequence number alone refuses it.
  zn_blob_order_iterator* now = load_all();
  ASSERT_NE(now, nullptr);
  const u64 index = index_of(now, gone);
  auto* elements = static_cast<zn_blob_order_element*>(std::malloc(sizeof(zn_blob_order_element)));
  std::memcpy(elements[0].tag, zn_blob_order_iterator_get_tag(now, index), 32);
  u64 place = 0;
  u32 sub = 0;
  zn_blob_order_iterator_get_element(now, index, &place, &sub);
  elements[0].place = place;
  elements[0].sub_tree = sub;
  ASSERT_EQ(text_of(zn_blob_order_iterator_get_blob(now, index, log_.get(), &b)), "");
  const u64 newer = zn_blob_get_sequence_number(b);
  zn_blob_destroy(b);
  b = nullptr;
  EXPECT_GT(newer, sequence);
  zn_blob_order_iterator_destroy(now);
  zn_blob_order_iterator* older =
      zn_blob_order_iterator_create(tree(), elements, 1, newer - 1, nullptr);
  const std::string refused = text_of(zn_blob_order_iterator_get_blob(older, 0, log_.get(), &b));
  EXPECT_TRUE(has(refused, "Internal reference #8C3B2856.")) << refused;
  EXPECT_EQ(b, nullptr);
  zn_blob_order_iterator_destroy(older);
}

// ------------------------------------------------------------ ranges

struct RangeCase {
  const char* name;
  u64 buffer_units;  // buffer size in BlockletBufferSize units (0: none)
  u64 first, end;    // the range, in the order's elements
  bool attaches;     // a run reaches the minimum
};

// Without a buffer every read goes to the disk and the counters stay 0; a
// buffer of four units (minimum run 2) attaches over a run of BLOBs and
// the heap serves the following reads from it; a one-element range never
// reaches the minimum run, so the buffer is never filled.
TEST_F(BlobIteratorPool, RangeCountersWithAndWithoutAReadAheadBuffer) {
  ASSERT_NO_FATAL_FAILURE(open_pool());
  const std::vector<Bytes> tags = store_many(12, 500, 3000);
  zn_blob_order_iterator* order = load_all();
  ASSERT_NE(order, nullptr);
  const u64 n = zn_blob_order_iterator_get_length(order);
  ASSERT_EQ(n, tags.size());
  const u64 unit = zn_blob_tree_get_blocklet_buffer_size(tree());
  ASSERT_GT(unit, 0u);
  const RangeCase cases[] = {
      {"no buffer", 0, 0, n, false},
      {"buffer over a run", 4, 0, n, true},
      {"buffer over one element", 4, 3, 4, false},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    zn_blob_range_iterator* r =
        zn_blob_range_iterator_create(tree(), order, c.first, c.end, c.buffer_units * unit);
    EXPECT_EQ(zn_blob_range_iterator_get_minimum_run(r), c.buffer_units / 2);
    std::vector<Bytes> read;
    for (;;) {
      zn_blob* b = nullptr;
      ASSERT_EQ(text_of(zn_blob_range_iterator_next(r, log_.get(), &b)), "");
      if (b == nullptr) break;
      read.push_back(read_whole(b));
    }
    ASSERT_EQ(read.size(), c.end - c.first);
    for (u64 i = 0; i < read.size(); i++) {
      EXPECT_TRUE(std::equal(read[i].begin(), read[i].end(),
                             zn_blob_order_iterator_get_tag(order, c.first + i)));
    }
    EXPECT_EQ(zn_blob_range_iterator_get_returned(r), c.end - c.first);
    u64 hits = 99;
    u64 copied = 99;
    u64 buffered = 99;
    zn_blob_range_iterator_destroy(r, &hits, &copied, &buffered);
    if (c.attaches) {
      EXPECT_GT(hits, 0u);
      EXPECT_GT(copied, 0u);
      EXPECT_GE(buffered, c.buffer_units * unit);
      EXPECT_EQ(buffered % (c.buffer_units * unit), 0u);
    } else {
      EXPECT_EQ(hits, 0u);
      EXPECT_EQ(copied, 0u);
      EXPECT_EQ(buffered, 0u);
    }
  }
  zn_blob_order_iterator_destroy(order);
}

// Four threads share one order (next) and four share one buffered range:
// every BLOB is read exactly once either way, and the buffer re-attaches
// only while no read holds it.
using BlobIteratorPoolThreads = BlobIteratorPool;

TEST_F(BlobIteratorPoolThreads, FourThreadsShareAnOrderAndARange) {
  ASSERT_NO_FATAL_FAILURE(open_pool());
  const std::vector<Bytes> tags = store_many(16, 900, 2000);
  zn_blob_order_iterator* order = load_all();
  ASSERT_NE(order, nullptr);
  const u64 n = zn_blob_order_iterator_get_length(order);
  zn_blob_range_iterator* range = zn_blob_range_iterator_create(
      tree(), order, 0, n, 4 * zn_blob_tree_get_blocklet_buffer_size(tree()));
  using Next = std::function<u64(zn_blob**)>;
  const Next by_order = [&](zn_blob** b) {
    return zn_blob_order_iterator_next(order, log_.get(), b);
  };
  const Next by_range = [&](zn_blob** b) {
    return zn_blob_range_iterator_next(range, log_.get(), b);
  };
  for (const Next* next : {&by_order, &by_range}) {
    std::vector<std::vector<Bytes>> got(4);
    std::atomic<u32> failures{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        for (;;) {
          zn_blob* b = nullptr;
          const u64 es = (*next)(&b);
          if (es != 0) {
            failures++;
            es_free(es);
            return;
          }
          if (b == nullptr) return;
          got[t].push_back(read_whole(b));
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0u);
    std::multiset<Bytes> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all, std::multiset<Bytes>(tags.begin(), tags.end()));
  }
  EXPECT_EQ(zn_blob_order_iterator_get_handed_out(order), n);
  u64 hits = 0;
  zn_blob_range_iterator_destroy(range, &hits, nullptr, nullptr);
  EXPECT_GT(hits, 0u);
  zn_blob_order_iterator_destroy(order);
}

// ------------------------------------------------------------ the query

struct Figures {
  Bytes tag;
  u32 references = 0;
  u64 length = 0;
  u32 flags = 0;
  u32 unique = 0, lowest = 0, highest = 0;
  i64 value = 0;
};

Figures next_figures(zn_query_iterator* q, log_object* log, u32 width, u64* es) {
  Figures f;
  f.tag.assign(width, 0xEE);
  *es = zn_query_iterator_next(q, log, f.tag.data(), &f.references, &f.length, &f.flags, &f.unique,
                               &f.lowest, &f.highest, &f.value);
  return f;
}

// Each tag once in tag order with its instances' figures: the reference
// count capped at BLOBTenureThreshold_ (a BLOB stored five times under a
// threshold of 3), the length and the cluster fields the BLOB carries; a
// tag deleted between two calls is skipped; the end is a zero tag with
// the value -1. Only the whole query counts a query-all.
TEST_F(BlobIteratorPool, QueryReportsEachTagsFiguresAndSkipsOneDeletedBetweenCalls) {
  ASSERT_NO_FATAL_FAILURE(open_pool(
      [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_BLOBTenureThreshold_, 3); }));
  const Bytes popular_data = random_bytes(20000, 1);
  Bytes popular;
  for (u32 i = 0; i < 5; i++) popular = store(popular_data);
  std::vector<Bytes> tags = store_many(3, 60, 7000);
  tags.push_back(popular);
  std::sort(tags.begin(), tags.end());
  const u32 width = static_cast<u32>(popular.size());
  zn_statistics* stats = zn_zarnel_get_statistics(pool());
  const i64 queries = zn_statistics_get(stats, ZN_STAT_OP_QUERY_ALL_BLOB_COUNT);

  zn_pool_testing::Session session(pool(), log_.get());
  ASSERT_EQ(text_of(session.begin()), "");
  zn_query_iterator* q = zn_query_iterator_create_all(session.transaction(), log_.get());
  EXPECT_EQ(zn_statistics_get(stats, ZN_STAT_OP_QUERY_ALL_BLOB_COUNT), queries + 1);
  u64 es = 0;
  Figures first = next_figures(q, log_.get(), width, &es);
  ASSERT_EQ(text_of(es), "");
  EXPECT_EQ(first.tag, tags[0]);
  // The second tag goes between two calls.
  ASSERT_EQ(text_of(delete_blob(tags[1])), "");
  std::vector<Figures> rest;
  for (;;) {
    Figures f = next_figures(q, log_.get(), width, &es);
    ASSERT_EQ(text_of(es), "");
    if (f.tag == Bytes(width, 0)) {
      EXPECT_EQ(f.references, 0u);
      EXPECT_EQ(f.length, 0u);
      EXPECT_EQ(f.unique + f.lowest + f.highest, 0u);
      EXPECT_EQ(f.value, -1);
      break;
    }
    rest.push_back(f);
  }
  zn_query_iterator_destroy(q);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].tag, tags[2]);
  EXPECT_EQ(rest[1].tag, tags[3]);

  std::vector<Figures> reported = {first, rest[0], rest[1]};
  for (const Figures& f : reported) {
    SCOPED_TRACE(::testing::PrintToString(f.tag));
    zn_blob* b = nullptr;
    ASSERT_EQ(
        text_of(zn_blob_tree_find_blob(tree(), f.tag.data(), ZN_BLOB_LOCK_READ, 0,
                                       ZN_BLOB_TREE_SKIP_UNAVAILABLE, log_.get(), nullptr, &b)),
        "");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(f.references, f.tag == popular ? 3u : 1u);
    EXPECT_EQ(f.length, zn_blob_get_length(b));
    EXPECT_EQ(f.length, f.tag == popular ? popular_data.size() : 7000u);
    EXPECT_EQ(f.flags, zn_blob_get_flags(b));
    EXPECT_EQ(f.unique, zn_blob_get_unique_cluster_count(b));
    EXPECT_EQ(f.lowest, zn_blob_get_lowest_cluster(b));
    EXPECT_EQ(f.highest, zn_blob_get_highest_cluster(b));
    EXPECT_GT(f.unique, 0u);
    EXPECT_EQ(f.value, -1);
    zn_blob_destroy(b);
  }

  // From a tag on, without counting a query-all.
  q = zn_query_iterator_create_from(session.transaction(), log_.get(), tags[2].data());
  Figures from = next_figures(q, log_.get(), width, &es);
  ASSERT_EQ(text_of(es), "");
  EXPECT_EQ(from.tag, tags[2]);
  zn_query_iterator_destroy(q);
  EXPECT_EQ(zn_statistics_get(stats, ZN_STAT_OP_QUERY_ALL_BLOB_COUNT), queries + 1);
  ASSERT_EQ(text_of(session.end()), "");
}

// ------------------------------------------------------------ attributes

// A new record holds the zero tag, zero numbers and the value -1; a copy
// carries every field but the value, which keeps its default.
TEST(BlobAttributes, DefaultsAndCopy) {
  zn_blob_attr* a = zn_blob_attr_create(16);
  const Bytes zero(32, 0);
  u32 unique = 9, lowest = 9, highest = 9;
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), zn_blob_attr_get_tag(a)));
  EXPECT_EQ(zn_blob_attr_get_tag_width(a), 16u);
  EXPECT_EQ(zn_blob_attr_get_length(a), 0u);
  EXPECT_EQ(zn_blob_attr_get_reference_count(a), 0u);
  EXPECT_EQ(zn_blob_attr_get_flags(a), 0u);
  zn_blob_attr_get_clusters(a, &unique, &lowest, &highest);
  EXPECT_EQ(unique + lowest + highest, 0u);
  EXPECT_EQ(zn_blob_attr_get_value(a), -1);

  const Bytes tag = random_bytes(16, 3);
  zn_blob_attr_set_tag(a, tag.data(), 16);
  zn_blob_attr_set_length(a, 1u << 20);
  zn_blob_attr_set_reference_count(a, 7);
  zn_blob_attr_set_flags(a, 0x24);
  zn_blob_attr_set_clusters(a, 3, 10, 12);
  zn_blob_attr_set_value(a, 42);
  EXPECT_EQ(zn_blob_attr_get_value(a), 42);

  zn_blob_attr* c = zn_blob_attr_copy(a);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), zn_blob_attr_get_tag(c)));
  EXPECT_EQ(zn_blob_attr_get_tag_width(c), 16u);
  EXPECT_EQ(zn_blob_attr_get_length(c), 1u << 20);
  EXPECT_EQ(zn_blob_attr_get_reference_count(c), 7u);
  EXPECT_EQ(zn_blob_attr_get_flags(c), 0x24u);
  zn_blob_attr_get_clusters(c, &unique, &lowest, &highest);
  EXPECT_EQ(unique, 3u);
  EXPECT_EQ(lowest, 10u);
  EXPECT_EQ(highest, 12u);
  EXPECT_EQ(zn_blob_attr_get_value(c), -1);
  zn_blob_attr_destroy(c);
  zn_blob_attr_destroy(a);
}

}  // namespace zn_blob_iterators_pool_test
}  // namespace
