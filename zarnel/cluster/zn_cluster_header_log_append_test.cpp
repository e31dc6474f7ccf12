// The header log's append policy and its reader "CHL_read" on the small
// profile: 2 KiB entries, critical space 32 entries, low space 128, a
// 32-entry ring, reads of at least 4, gaps of at most 4 dead entries, a
// capacity of at least 128 + 64; so a few hundred entries wrap the log and
// reach low and critical space.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_header_index.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_header_log_internal.h"
#include "zarnel/cluster/zn_cluster_header_log_testing.h"
#include "zarnel/cluster/zn_cluster_log_record.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "halvex/foundation/hx_array.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_cluster_header_log_append_test {

using zn_cluster_body_tree_testing::Bench;
using zn_cluster_body_tree_testing::take_text;

constexpr u64 kLow = 128;      // L
constexpr u64 kCritical = 32;  // K
constexpr u64 kRing = 32;      // B
constexpr u64 kMinRead = 4;    // R
constexpr u64 kGap = 4;        // G

// The header log's test store (created and opened) with appends of
// entries made from pool clusters; a header's integrity tag marks where it
// came from.
class Store {
 public:
  bool ready() const { return base_.ready() && base_.log() != nullptr; }
  Bench& bench() { return base_.bench(); }
  zn_cluster_header_log_testing::Store& base() { return base_; }
  log_object* log() const { return base_.logger(); }
  zn_cluster_header_log* get() const { return base_.log(); }
  u64 open() { return base_.open(); }
  void close() {
    entries_.clear();
    base_.close();
  }

  // An entry for cluster c whose header carries `tag`; kept by the store.
  u8* entry(u32 c, u32 tag = 0) {
    auto& kept = entries_[{c, tag}];
    if (kept == nullptr) {
      zn_cluster* cluster = zn_cluster_pool_get(base_.pool(), c, false);
      zn_cluster_set_integrity_tag(cluster, tag);
      kept.reset(zn_cluster_header_log_make_entry(get(), cluster));
      zn_cluster_pool_put(base_.pool(), cluster);
    }
    return kept.get();
  }
  std::vector<zn_cluster_header_log_element> elements(const std::vector<u32>& clusters) {
    std::vector<zn_cluster_header_log_element> out;
    for (u32 c : clusters) out.push_back({c, 0, entry(c), 0, 0});
    return out;
  }
  u64 append(const std::vector<u32>& clusters) {
    auto e = elements(clusters);
    return zn_cluster_header_log_append(get(), log(), e.data(), e.size());
  }
  // Appends clusters [first, first + n) in batches of 8, as the queue does.
  void append_range(u32 first, u32 n) {
    for (u32 c = first; c < first + n; c += 8) {
      std::vector<u32> batch;
      for (u32 i = c; i < std::min(first + n, c + 8); i++) batch.push_back(i);
      ASSERT_EQ(take_text(append(batch)), "");
    }
  }

  // The log header of a cluster's current entry, and its offset.
  zn_cluster_log_record header(u32 c) {
    u8* raw = nullptr;
    u64 offset = 0;
    zn_cluster_log_record record{};
    EXPECT_EQ(take_text(zn_cluster_header_log_load(get(), log(), c, &raw, &offset, nullptr)), "");
    if (raw != nullptr) {
      EXPECT_TRUE(zn_cluster_log_record_decode(raw, &record));
    }
    delete[] raw;
    return record;
  }
  // The integrity tag of a cluster's current header (read and checked).
  u32 tag(u32 c) {
    zn_cluster* cluster = nullptr;
    EXPECT_EQ(take_text(zn_cluster_header_log_read(get(), log(), c, &cluster)), "");
    if (cluster == nullptr) return ~0u;
    EXPECT_EQ(zn_cluster_get_number(cluster), c);
    const u32 tag = zn_cluster_get_integrity_tag(cluster);
    zn_cluster_pool_put(base_.pool(), cluster);
    return tag;
  }

  struct Space {
    u64 tail, head, count, capacity, free;
  };
  Space space() {
    zn_cluster_header_log* l = get();
    hx::MutexLocker lock(l->mutex);
    return {l->tail, l->head, l->count, l->capacity, zn_cluster_header_log_free_count(l)};
  }
  i64 stat(u32 id) const { return base_.stat(id); }

 private:
  zn_cluster_header_log_testing::Store base_;
  std::map<std::pair<u32, u32>, std::unique_ptr<u8[]>> entries_;
};

class ClusterHeaderLogAppend : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.ready()); }
  Store store_;
};

// ---------------------------------------------------------------- pieces

// A log object holding only what the ratio and the ring room read.
std::unique_ptr<zn_cluster_header_log> bare(u64 free) {
  auto l = std::make_unique<zn_cluster_header_log>();
  l->capacity = 400;
  l->head = 100;
  l->tail = 100 + (400 - free);  // free = M + H - T
  l->low = kLow;
  l->critical = kCritical;
  l->ratio_base = 50;
  l->grades = 5;
  l->buffer_entries = kRing;
  l->min_read = kMinRead;
  return l;
}

TEST(ClusterHeaderLogAppendPieces, RatioDoublesAtEachGradeFromLowToCritical) {
  struct Case {
    u64 free;
    u32 ratio;
  };
  // grade = (L - free) * 5 / (L - K), L - K = 96.
  const Case cases[] = {{127, 50}, {109, 50}, {108, 100}, {90, 100}, {89, 200}, {80, 200},
                        {71, 200}, {70, 400}, {52, 400},  {51, 800}, {33, 800}, {32, 1600}};
  for (const Case& c : cases) {
    auto l = bare(c.free);
    ASSERT_EQ(zn_cluster_header_log_free_count(l.get()), c.free);
    EXPECT_EQ(zn_cluster_header_log_rewrite_ratio(l.get()), c.ratio) << "free " << c.free;
  }
  // Halfway between L and K the ratio is 200: ten rewrites carry five new
  // entries.
  EXPECT_EQ(10 * 100 / zn_cluster_header_log_rewrite_ratio(bare(80).get()), 5u);
}

TEST(ClusterHeaderLogAppendPieces, RingRoomKeepsShortReadsOutOfTheGapBeforeTheOldest) {
  struct Case {
    const char* what;
    u64 buffered, first, write, room;
  };
  const Case cases[] = {
      {"empty, from slot 0", 0, 0, 0, kRing},
      {"empty, near the end: to the end only", 0, 0, 30, 2},
      {"full", kRing, 5, 5, 0},
      {"oldest behind the write slot: to the end", 10, 10, 20, 12},
      {"oldest ahead: up to it", 22, 20, 10, 10},
      {"oldest ahead by R: a read of R", 28, 14, 10, kMinRead},
      {"oldest ahead by less than R: none", 30, 12, 10, 0},
  };
  for (const Case& c : cases) {
    auto l = bare(0);
    l->buffered_count = c.buffered;
    l->write_slot = c.write;
    if (c.buffered != 0) l->segments.push_back({static_cast<u32>(c.first), 0, 1, 0});
    EXPECT_EQ(zn_cluster_header_log_ring_room(l.get()), c.room) << c.what;
  }
}

TEST(ClusterHeaderLogAppendPiecesDeathTest, RatioOutsideLowSpaceAndOverlappingRingAssert) {
  EXPECT_DEATH(zn_cluster_header_log_rewrite_ratio(bare(kLow).get()),
               "The cluster header log shall be in low space.");
  auto l = bare(0);
  l->buffered_count = 3;
  l->write_slot = 7;
  l->segments.push_back({7, 0, 3, 0});
  EXPECT_DEATH(zn_cluster_header_log_ring_room(l.get()), "Read and write shall not overlap.");
}

// ---------------------------------------------------------------- appends

TEST_F(ClusterHeaderLogAppend, PlentyOfSpaceWritesNewEntriesInRunsCutAtTheEnd) {
  // Eight clusters written again and again: their old copies die, the
  // head follows, the log never leaves plenty of space.
  store_.append_range(1, 5);
  const u64 capacity = store_.space().capacity;
  while (store_.space().tail + 8 <= capacity - 3) store_.append_range(1, 8);
  const u32 short_of_end = static_cast<u32>(capacity - 3 - store_.space().tail);
  if (short_of_end != 0) store_.append_range(1, short_of_end);
  ASSERT_EQ(store_.space().tail, capacity - 3);
  const i64 runs = store_.stat(ZN_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT);
  const i64 rolls = store_.stat(ZN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT);
  ASSERT_EQ(take_text(store_.append({11, 12, 13, 14, 15, 16, 17, 18})), "");
  EXPECT_EQ(store_.stat(ZN_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
  EXPECT_EQ(store_.stat(ZN_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT) - runs, 2);
  EXPECT_EQ(store_.stat(ZN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT) - rolls, 1);
  EXPECT_EQ(store_.space().tail, 5u);
  EXPECT_EQ(zn_cluster_header_log_get_offset(store_.get(), 13), capacity - 1);
  EXPECT_EQ(zn_cluster_header_log_get_offset(store_.get(), 14), 0u);
  EXPECT_EQ(store_.stat(ZN_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT), 0);
}

TEST_F(ClusterHeaderLogAppend, AClusterTwiceInOneBatchIsNewOnce) {
  ASSERT_EQ(take_text(store_.append({4, 5})), "");
  const i64 writes = store_.stat(ZN_STAT_CLUSTER_HEADER_WRITE_COUNT);
  EXPECT_EQ(zn_cluster_header_log_append(store_.get(), store_.log(), nullptr, 0), 0u);
  EXPECT_EQ(store_.stat(ZN_STAT_CLUSTER_HEADER_WRITE_COUNT), writes);  // nothing to do
  auto e = store_.elements({5, 6, 6, 7, 6});
  ASSERT_EQ(take_text(zn_cluster_header_log_append(store_.get(), store_.log(), e.data(), 5)), "");
  const u32 kinds[] = {0, 1, 0, 1, 0};
  for (int i = 0; i < 5; i++) EXPECT_EQ(e[i].kind, kinds[i]) << i;
  EXPECT_EQ(zn_cluster_header_log_get_cluster_count(store_.get()), 4u);
  // The newest copy of a cluster met twice is its last.
  EXPECT_EQ(zn_cluster_header_log_get_offset(store_.get(), 6), store_.space().tail - 1);
}

std::vector<u32> range(u32 first, u32 n) {
  std::vector<u32> out;
  for (u32 c = first; c < first + n; c++) out.push_back(c);
  return out;
}

// Fills the log with `live` clusters, then writes clusters of a second
// set until the free count falls below `free_below` (without appending in
// low space: the batch sizes stop short of it).
void fill_to(Store& s, u32 live, u64 free_below) {
  s.append_range(1, live);
  u32 next = 1000;
  while (s.space().free >= free_below) {
    const u64 room = s.space().free - free_below + 1;
    std::vector<u32> batch;
    for (u64 i = 0; i < std::min<u64>(8, room); i++) batch.push_back(next + (i % 4));
    ASSERT_EQ(take_text(s.append(batch)), "");
  }
}

TEST_F(ClusterHeaderLogAppend, LowSpacePacesNewEntriesByTheRatio) {
  fill_to(store_, 60, kLow);
  const auto before = store_.space();
  ASSERT_LT(before.free, kLow);
  ASSERT_GT(before.free, kCritical + 8);
  auto l = bare(before.free);  // the ratio at this free count
  const u32 ratio = zn_cluster_header_log_rewrite_ratio(l.get());
  const i64 rewrites = store_.stat(ZN_STAT_CLUSTER_HEADER_REWRITE_COUNT);
  // Known clusters only: new ones would raise the capacity out of low space.
  ASSERT_EQ(take_text(store_.append({1000, 1001, 1002, 1003, 1000, 1001, 1002, 1003})), "");
  const i64 rewritten = store_.stat(ZN_STAT_CLUSTER_HEADER_REWRITE_COUNT) - rewrites;
  // Every new entry of a paced pass is carried by ratio / 100 rewrites,
  // until the budget of 8 x ratio / 100 is spent.
  EXPECT_GE(rewritten * 100, static_cast<i64>(8 * ratio)) << "ratio " << ratio;
  // The rewritten entries are the oldest live ones, moved forward with
  // their count raised; the head moved past them.
  EXPECT_EQ(store_.header(1).attribute, 1u);
  EXPECT_EQ(store_.tag(1), 0u);
  EXPECT_NE(store_.space().head, before.head);
}

TEST_F(ClusterHeaderLogAppend, ChangedSettingsAreReadAtTheNextAppend) {
  store_.bench().set(ZN_SETTING_ClusterHeaderBaseRewriteRatio, 100);
  store_.bench().set(ZN_SETTING_ClusterHeaderLowSpaceGrades, 3);
  store_.bench().captured().clear();
  ASSERT_EQ(take_text(store_.append({1})), "");
  EXPECT_EQ(store_.get()->ratio_base, 50u);  // not told yet
  zn_cluster_header_log_settings_changed(store_.get());
  ASSERT_EQ(take_text(store_.append({1})), "");
  EXPECT_EQ(store_.get()->ratio_base, 100u);
  EXPECT_EQ(store_.get()->grades, 3u);
  EXPECT_TRUE(store_.bench().captured().has(
      LOG_DEBUG, "The cluster header logs rewrite ratio has changed from 50 to 100."));
  EXPECT_TRUE(store_.bench().captured().has(
      LOG_DEBUG, "The cluster header logs low space grades ratio has changed from 5 to 3."));
}

TEST_F(ClusterHeaderLogAppend, EnteringCriticalSpaceRewritesUntilLowIsFreeFirst) {
  // Sixty live clusters at the head, then a batch far larger than the
  // space above K: its first run fills the log to K, and before anything
  // more the critical handler frees L entries by rewriting.
  store_.append_range(1, 60);
  std::vector<u32> batch;
  for (u32 i = 0; i < 200; i++) batch.push_back(3000 + i % 10);
  store_.bench().captured().clear();
  ASSERT_EQ(take_text(store_.append(batch)), "");
  EXPECT_GE(store_.stat(ZN_STAT_CLUSTER_HEADER_LOG_CRITICAL_LIMIT_COUNT), 1);
  EXPECT_GE(store_.stat(ZN_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT), 1);
  EXPECT_TRUE(store_.bench().captured().has(
      LOG_DEBUG, "Invoking cluster header log critical low space handler."));
  EXPECT_TRUE(zn_cluster_header_log_has_space(store_.get(), kLow) ||
              store_.space().free > kCritical);
  // Every live cluster was moved once, with its own header, before the
  // batch's last entries.
  for (u32 c = 1; c <= 60; c++) {
    ASSERT_EQ(store_.tag(c), 0u) << c;
    ASSERT_EQ(store_.header(c).attribute, 1u) << c;
  }
  EXPECT_EQ(zn_cluster_header_log_get_offset(store_.get(), 3009),
            (store_.space().tail + store_.space().capacity - 1) % store_.space().capacity);
  EXPECT_GT(store_.header(3009).time_stamp, store_.header(60).time_stamp);
}

TEST_F(ClusterHeaderLogAppend, RunsEndAfterMoreThanGDeadEntries) {
  // Offsets 0-39 hold clusters 1-40; writing some again kills their old
  // offsets. A run from 0 spans gaps of up to G dead entries.
  store_.append_range(1, 40);
  struct Case {
    const char* what;
    std::vector<u32> rewritten;  // clusters written again (offsets c - 1 die)
    u64 start, limit, run;
  };
  const Case cases[] = {
      {"all live: up to the limit", {}, 0, 10, 10},
      {"a gap of G dead entries is spanned", {4, 5, 6, 7}, 0, 12, 12},
      {"more than G dead entries end the run at the last live one", {9, 10, 11, 12, 13}, 7, 20, 1},
      {"dead entries at the end are not part of the run", {40}, 30, 10, 9},
  };
  for (const Case& c : cases) {
    if (!c.rewritten.empty()) {
      ASSERT_EQ(take_text(store_.append(c.rewritten)), "");
    }
    hx::MutexLocker lock(store_.get()->mutex);
    EXPECT_EQ(zn_cluster_header_log_run_length(store_.get(), c.start, c.limit), c.run) << c.what;
  }
  // From an offset at or beyond the tail the run may go on to U; before
  // it, never past the tail.
  hx::MutexLocker lock(store_.get()->mutex);
  const u64 tail = store_.get()->tail;
  EXPECT_EQ(zn_cluster_header_log_run_length(store_.get(), tail - 2, 100), 2u);
}

TEST_F(ClusterHeaderLogAppend, DamagedEntriesAreRewrittenUnderTheExpectedCluster) {
  store_.append_range(1, 10);
  struct Case {
    const char* what;
    bool damage_header;  // the 64-byte log header fails its digest
    bool damage_record;  // the header record fails its digests
    u32 header_cluster;  // the (valid) log header names this cluster
    u32 record_cluster;  // the record is this cluster's
    u32 old_count, old_flags;
    u32 count, flags;  // expected record
    bool event;        // a quarantine event made
  };
  const u32 x = 5;
  const Case cases[] = {
      {"sound", false, false, x, x, 3, 0, 4, 0, false},
      {"log header damaged, record sound", true, false, x, x, 3, 0, 1, 0, false},
      {"log header damaged, record of another cluster", true, false, x, 7, 3, 0, 1, 1, true},
      {"both damaged", true, true, x, x, 3, 0, 1, 1, true},
      {"valid header naming another cluster", false, false, 7, x, 3, 0, 4, 1, true},
      {"... whose damage was preserved before", false, false, 7, x, 3, 1, 4, 1, false},
      {"valid header naming cluster 0", false, false, 0, x, 3, 0, 4, 1, true},
      {"flags of 2 or more are damage", false, false, x, x, 3, 2, 1, 0, false},
      {"unknown count goes to 1", false, false, x, x, ZN_CLUSTER_HEADER_LOG_REWRITE_UNKNOWN, 0, 1,
       0, false},
  };
  const u32 entry_size = zn_cluster_header_log_get_entry_size(store_.get());
  const u64 offset = zn_cluster_header_log_get_offset(store_.get(), x);
  for (const Case& c : cases) {
    std::vector<u8> entry(store_.entry(c.record_cluster),
                          store_.entry(c.record_cluster) + entry_size);
    const zn_cluster_log_record header{offset, 99, c.header_cluster, c.old_count, c.old_flags};
    zn_cluster_log_record_encode(&header, entry.data());
    if (c.damage_header) entry[20] ^= 0x5A;
    if (c.damage_record) entry[ZN_CLUSTER_LOG_RECORD_SIZE + 40] ^= 0x5A;
    const i64 events = store_.bench().quarantined();
    zn_cluster_header_log_element record{};
    hx::MutexLocker lock(store_.get()->mutex);
    ASSERT_TRUE(zn_cluster_header_log_prepare_entry(store_.get(), store_.log(), offset,
                                                    entry.data(), &record))
        << c.what;
    EXPECT_EQ(record.cluster, x) << c.what;
    EXPECT_EQ(record.kind, ZN_CLUSTER_HEADER_LOG_KIND_KNOWN) << c.what;
    EXPECT_EQ(record.entry, entry.data()) << c.what;
    EXPECT_EQ(record.rewrite_count, c.count) << c.what;
    EXPECT_EQ(record.flags, c.flags) << c.what;
    EXPECT_EQ(store_.bench().quarantined() > events, c.event) << c.what;
  }
  // An offset that no longer holds a live entry is skipped.
  ASSERT_EQ(take_text(store_.append({x})), "");
  std::vector<u8> entry(store_.entry(x), store_.entry(x) + entry_size);
  zn_cluster_header_log_element record{};
  hx::MutexLocker lock(store_.get()->mutex);
  EXPECT_FALSE(zn_cluster_header_log_prepare_entry(store_.get(), store_.log(), offset, entry.data(),
                                                   &record));
}

TEST_F(ClusterHeaderLogAppend, AnEntryWithADamagedLogHeaderIsRewrittenWithCountOne) {
  store_.append_range(1, 60);
  u64 at = 0;
  const std::string path = store_.base().path_of(0, &at);  // cluster 1's entry
  auto header = store_.base().read_raw(path, at, ZN_CLUSTER_LOG_RECORD_SIZE);
  header[20] ^= 0x5A;  // its rewrite count, under a digest that no longer matches
  store_.base().write_raw(path, at, header);
  store_.bench().captured().clear();
  fill_to(store_, 0, kLow);
  ASSERT_EQ(take_text(store_.append({1000, 1001, 1002, 1003})), "");
  EXPECT_TRUE(store_.bench().captured().has(
      LOG_WARNING, "Cluster 1 log entry header is corrupt at offset 0. Ignored."));
  const auto rewritten = store_.header(1);
  EXPECT_NE(rewritten.offset, 0u);
  EXPECT_EQ(rewritten.attribute, 1u);
  EXPECT_EQ(rewritten.flags, 0u);
  EXPECT_EQ(store_.tag(1), 0u);
}

// ---------------------------------------------------------------- the reader

// Has the reader fill the ring once (the log must be in low space).
void read_ahead(Store& s) {
  hx::MutexLocker lock(s.get()->mutex);
  zn_cluster_header_log_wait_for_reader(s.get(), s.log());
  zn_cluster_header_log_reader_wait_idle(s.get());
}

// ---------------------------------------------------------------- the reader and the cache

// The cache's bench (zn_cluster_cache_testing.h: the small profile with
// the header log's small sizes, a memory-backed root) with a started
// cache whose header cache holds every cluster here. Clusters are made and
// changed through it and written back through its queue, so its own
// header log fills, wraps and goes into low space as the cache uses it,
// and its reader takes the clusters it rewrites from this cache.
class CacheRig {
 public:
  CacheRig() : bench_(256, 16) {
    if (!bench_.ready() || bench_.create(true) == nullptr) return;
    EXPECT_EQ(take_text(zn_cluster_cache_get_header_log(bench_.cache(), &log_)), "");
  }

  bool ready() const { return log_ != nullptr; }
  zn_cluster_cache* cache() const { return bench_.cache(); }
  zn_cluster_header_log* get() const { return log_; }
  log_object* log() const { return bench_.log(); }
  i64 stat(u32 id) const { return bench_.stat(id); }

  // Checks cluster c out (waiting; a new one is created), or NULL with a
  // failed expectation.
  zn_cluster* check_out(u32 c, u32 flags = 0) {
    zn_cluster* cluster = nullptr;
    EXPECT_EQ(take_text(zn_cluster_cache_check_out_unlimited(cache(), log(), c, flags, &cluster)),
              "");
    return cluster;
  }
  void check_in(zn_cluster* cluster) {
    EXPECT_EQ(take_text(zn_cluster_cache_check_in(cache(), cluster, 0)), "");
  }
  // Cluster c's header in the cache carries `mark`, not yet written back.
  void change(u32 c, u32 mark) {
    zn_cluster* cluster = check_out(c);
    if (cluster == nullptr) return;
    zn_cluster_set_integrity_tag(cluster, mark);
    zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
    check_in(cluster);
  }
  // Writes the clusters back and has the queue flush them.
  void flush(const std::vector<u32>& clusters) {
    array_t* numbers = array_create(sizeof(u32));
    for (u32 c : clusters) array_append(numbers, &c);
    EXPECT_EQ(take_text(zn_cluster_cache_flush_clusters(cache(), log(), numbers)), "");
    array_destroy(numbers);
  }
  void write(const std::vector<u32>& clusters, u32 mark) {
    for (u32 c : clusters) change(c, mark);
    flush(clusters);
  }

  // What the header log holds of cluster c: its log header, and the mark
  // of its header record (~0 when it has none).
  zn_cluster_log_record header(u32 c) {
    u8* raw = nullptr;
    u64 offset = 0;
    zn_cluster_log_record record{};
    EXPECT_EQ(take_text(zn_cluster_header_log_load(log_, log(), c, &raw, &offset, nullptr)), "");
    if (raw != nullptr) {
      EXPECT_TRUE(zn_cluster_log_record_decode(raw, &record));
    }
    delete[] raw;
    return record;
  }
  u32 mark_on_disk(u32 c) {
    zn_cluster* cluster = nullptr;
    EXPECT_EQ(take_text(zn_cluster_header_log_read(log_, log(), c, &cluster)), "");
    if (cluster == nullptr) return ~0u;
    const u32 mark = zn_cluster_get_integrity_tag(cluster);
    zn_cluster_pool_put(zn_cluster_header_log_get_pool(log_), cluster);
    return mark;
  }
  u64 free_count() {
    hx::MutexLocker lock(log_->mutex);
    return zn_cluster_header_log_free_count(log_);
  }

 private:
  zn_cluster_cache_testing::CacheBench bench_;
  zn_cluster_header_log* log_ = nullptr;
};

// Writes clusters 1 to `live` (marked 1), then clusters live + 1 to
// live + 4 (marked 2) again and again, until exactly L entries are free:
// one more append takes the log into low space.
void fill_to_low(CacheRig& r, u32 live) {
  for (u32 c = 1; c <= live; c += 8) {
    std::vector<u32> batch;
    for (u32 i = c; i <= std::min(live, c + 7); i++) batch.push_back(i);
    r.write(batch, 1);
  }
  while (r.free_count() > kLow) {
    std::vector<u32> batch;
    for (u64 i = 0; i < std::min<u64>(4, r.free_count() - kLow); i++)
      batch.push_back(live + 1 + static_cast<u32>(i));
    r.write(batch, 2);
  }
  ASSERT_EQ(r.free_count(), kLow);
}

void read_ahead(CacheRig& r) {
  hx::MutexLocker lock(r.get()->mutex);
  zn_cluster_header_log_wait_for_reader(r.get(), r.log());
  zn_cluster_header_log_reader_wait_idle(r.get());
}

TEST(ClusterHeaderLogAppendCache, ReaderTakesCachedSettledClustersFromMemory) {
  // The log's head holds clusters 1-60 in order, all written and cached.
  // The reader builds entries from the cache's memory up to the first
  // cluster that is not cached and settled (3 here); it and the rest of
  // the run come from disk.
  enum class Three { kModified, kCheckedOut, kUncached };
  struct Case {
    const char* what;
    Three three;
    i64 check_outs;  // the reader's: 1 and 2, and 3 when it looks
  };
  const Case cases[] = {
      {"3 modified in the cache: not settled, not asked", Three::kModified, 2},
      {"3 checked out elsewhere: busy, not asked", Three::kCheckedOut, 2},
      {"3 not cached: asked, none handed out", Three::kUncached, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheRig rig;
    ASSERT_TRUE(rig.ready());
    fill_to_low(rig, 60);
    zn_cluster* held = nullptr;
    switch (c.three) {
      case Three::kModified:
        rig.change(3, 9);
        break;
      case Three::kCheckedOut:
        held = rig.check_out(3);
        ASSERT_NE(held, nullptr);
        break;
      case Three::kUncached:
        ASSERT_EQ(take_text(zn_cluster_cache_evict_clean(rig.cache(), rig.log())), "");
        rig.check_in(rig.check_out(1));  // loaded again: cached and settled
        rig.check_in(rig.check_out(2));
        break;
    }
    rig.change(61, 3);
    const i64 reread = rig.stat(ZN_STAT_CLUSTER_HEADER_REREAD_COUNT);
    const i64 asked = rig.stat(ZN_STAT_CLUSTER_HEADER_GET_REQUESTS);
    rig.flush({61});  // the append that leaves L - 1 free wakes the reader
    read_ahead(rig);
    {
      zn_cluster_header_log* l = rig.get();
      hx::MutexLocker lock(l->mutex);
      ASSERT_FALSE(l->segments.empty());
      const auto& first = l->segments.front();
      EXPECT_EQ(first.offset, 0u);
      EXPECT_EQ(rig.stat(ZN_STAT_CLUSTER_HEADER_GET_REQUESTS) - asked, c.check_outs);
      for (u32 i = 0; i < 6; i++) {
        zn_cluster_log_record h{};
        ASSERT_TRUE(zn_cluster_log_record_decode(l->ring + (first.slot + i) * l->entry_size, &h));
        EXPECT_EQ(h.offset, i);
        EXPECT_EQ(h.cluster, i + 1);
        EXPECT_EQ(h.time_stamp == 0, i < 2) << "offset " << i;  // 0: built from memory
      }
      EXPECT_EQ(rig.stat(ZN_STAT_CLUSTER_HEADER_REREAD_COUNT) - reread,
                static_cast<i64>(l->buffered_count - 2));
    }
    // Every check-out the reader made was checked in: the cache hands them
    // out at once.
    for (u32 n : {1u, 2u}) {
      zn_cluster* cluster = rig.check_out(n, ZN_CLUSTER_CACHE_CHECK_OUT_TRY);
      EXPECT_NE(cluster, nullptr) << n;
      if (cluster != nullptr) rig.check_in(cluster);
    }
    // The rewrites carry what they were read from: 3's header from disk,
    // not the change still in the cache.
    rig.write({61}, 3);
    EXPECT_GT(rig.header(1).attribute, 0u);
    EXPECT_EQ(rig.mark_on_disk(1), 1u);
    EXPECT_EQ(rig.mark_on_disk(3), 1u);
    if (held != nullptr) rig.check_in(held);
  }
}

// The reader's failure (a run it could not read) waits for the next append
// that needs the reader. The cache's try check-outs of cached clusters
// cannot fail, so the error is left where the reader leaves it.
TEST_F(ClusterHeaderLogAppend, AReaderErrorSurfacesOnceAtTheNextAppend) {
  // The append that leaves the log in low space wakes the reader.
  fill_to(store_, 60, kLow);
  read_ahead(store_);
  const auto before = store_.space();
  {
    hx::MutexLocker lock(store_.get()->mutex);
    store_.get()->reader_error = es_create(5, "Reading entries for cluster 1 failed.");
  }
  const u64 es = store_.append({1000, 1001});
  ASSERT_NE(es, 0u);
  EXPECT_NE(std::string(es_text(es, 1)).find("Reading entries for cluster 1 failed."),
            std::string::npos);
  es_free(es);
  EXPECT_EQ(store_.space().tail, before.tail);
  // Handed over once; the reader reads again.
  ASSERT_EQ(take_text(store_.append({1000, 1001})), "");
  EXPECT_EQ(zn_cluster_header_log_get_offset(store_.get(), 1001), store_.space().tail - 1);
}

TEST_F(ClusterHeaderLogAppend, ReaderRingRespectsTheMinimumRead) {
  fill_to(store_, 60, kLow);
  read_ahead(store_);
  hx::MutexLocker lock(store_.get()->mutex);
  zn_cluster_header_log* l = store_.get();
  // The first fill reads the head's run into the whole ring.
  EXPECT_EQ(l->buffered_count, kRing);
  EXPECT_EQ(zn_cluster_header_log_ring_room(l), 0u);
  EXPECT_EQ(l->segments.front().offset, l->head);
  EXPECT_EQ(l->next_read, l->head + kRing);
}

// ---------------------------------------------------------------- open

TEST_F(ClusterHeaderLogAppend, OpenInCriticalSpaceMovesEntriesUntilKPlusOneAreFree) {
  fill_to(store_, 60, kLow);
  const auto before = store_.space();
  store_.close();
  // A larger critical space (still below the low one) finds the log in it.
  const u64 critical = before.free;
  ASSERT_LT(critical, kLow);
  store_.bench().set(ZN_SETTING_ClusterHeaderCriticalSpaceThreshold, critical * 2048);
  store_.bench().captured().clear();
  ASSERT_EQ(take_text(store_.open()), "");
  EXPECT_TRUE(store_.bench().captured().has(
      LOG_NOTICE, "The cluster header log is in critical low space during open."));
  EXPECT_TRUE(store_.bench().captured().has(
      LOG_NOTICE, "Moving cluster header log entries to create more space after tail offset."));
  EXPECT_GT(store_.space().free, critical);
  EXPECT_TRUE(
      store_.bench().captured().has(LOG_NOTICE, "Moving cluster header log entries completed"));
  EXPECT_GT(store_.stat(ZN_STAT_CLUSTER_HEADER_REREAD_COUNT), 0);
  for (u32 c = 1; c <= 60; c++) ASSERT_EQ(store_.tag(c), 0u) << c;
  EXPECT_EQ(store_.header(1).attribute, 1u);
}

TEST_F(ClusterHeaderLogAppend, AFailedRunPutsTheEntriesItMovedBackInTheRing) {
  fill_to(store_, 60, kLow);
  read_ahead(store_);
  zn_cluster_header_log* l = store_.get();
  u64 head = 0;
  {
    hx::MutexLocker lock(l->mutex);
    ASSERT_FALSE(l->segments.empty());
    head = l->head;
    ASSERT_EQ(l->segments.front().offset, head);
  }
  const hx_seam_plan fail_next{1, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&fail_next);
  const u64 es = store_.append({1000, 1001, 1002, 1003});
  hx_crash_seam_disarm();
  ASSERT_NE(es, 0u);
  es_free(es);
  {
    // The head's entries are still live where they were, and still first
    // in the ring, untaken, with the log headers they were read with.
    hx::MutexLocker lock(l->mutex);
    EXPECT_EQ(l->head, head);
    ASSERT_FALSE(l->segments.empty());
    const auto& first = l->segments.front();
    EXPECT_EQ(first.offset, head);
    EXPECT_EQ(first.taken, 0u);
    zn_cluster_log_record h{};
    ASSERT_TRUE(zn_cluster_log_record_decode(l->ring + first.slot * l->entry_size, &h));
    EXPECT_EQ(h.offset, head);
  }
  // The next append moves them.
  ASSERT_EQ(take_text(store_.append({1000, 1001, 1002, 1003})), "");
  EXPECT_NE(store_.space().head, head);
  for (u32 c = 1; c <= 60; c++) ASSERT_EQ(store_.tag(c), 0u) << c;
}

TEST_F(ClusterHeaderLogAppend, AppendsFailWhileAFailedRunCannotBeInvalidated) {
  store_.append_range(1, 10);
  const u64 tail = store_.space().tail;
  // The run's write fails: nothing of it is current.
  const hx_seam_plan fail_next{1, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&fail_next);
  u64 es = store_.append({101, 102, 3});
  hx_crash_seam_disarm();
  ASSERT_NE(es, 0u);
  es_free(es);
  EXPECT_EQ(store_.space().tail, tail);
  EXPECT_EQ(zn_cluster_header_log_get_offset(store_.get(), 101), ZN_CLUSTER_HEADER_LOG_NONE);
  // Its range cannot be invalidated either: the next append fails too, so
  // the queue keeps the headers and retries them.
  hx_crash_seam_arm(&fail_next);
  es = store_.append({103});
  hx_crash_seam_disarm();
  ASSERT_NE(es, 0u);
  es_free(es);
  EXPECT_EQ(zn_cluster_header_log_get_offset(store_.get(), 103), ZN_CLUSTER_HEADER_LOG_NONE);
  // Once it can, appends go on.
  ASSERT_EQ(take_text(store_.append({101, 102, 3, 103})), "");
  EXPECT_EQ(zn_cluster_header_log_get_offset(store_.get(), 103), store_.space().tail - 1);
  EXPECT_EQ(store_.tag(3), 0u);
}

TEST(ClusterHeaderLogAppendDeathTest, ASecondConcurrentAppendAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child makes its store again in here and dies with it.
  test_scratch::ChildScratch child_scratch;
  Store s;
  ASSERT_TRUE(s.ready());
  // As if the queue's other thread were inside its append.
  {
    hx::MutexLocker lock(s.get()->mutex);
    s.get()->append_in_progress = true;
  }
  EXPECT_DEATH(s.append({1}), "is not re-entrant safe.");
  hx::MutexLocker lock(s.get()->mutex);
  s.get()->append_in_progress = false;
}

// ---------------------------------------------------------------- threads

TEST(ClusterHeaderLogAppendThreads, AppendsRaceLoadsOfOtherClustersAndTheReader) {
  Store s;
  ASSERT_TRUE(s.ready());
  s.append_range(1, 60);
  // The appender writes clusters 1-40 again and again (the log wraps and
  // goes through low space, the reader rewriting 41-60), while a loader
  // reads 41-60 and finds each with its own header.
  std::vector<std::vector<zn_cluster_header_log_element>> batches;
  for (u32 round = 0; round < 60; round++) {
    std::vector<u32> batch;
    for (u32 i = 0; i < 8; i++) batch.push_back(1 + (round * 8 + i) % 40);
    batches.push_back(s.elements(batch));
  }
  std::thread loader([&s] {
    for (u32 i = 0; i < 200; i++) ASSERT_EQ(s.tag(41 + i % 20), 0u);
  });
  for (auto& batch : batches)
    ASSERT_EQ(take_text(zn_cluster_header_log_append(s.get(), s.log(), batch.data(), batch.size())),
              "");
  loader.join();
  EXPECT_GT(s.stat(ZN_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
  EXPECT_GT(s.stat(ZN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 0);
  for (u32 c = 1; c <= 60; c++) EXPECT_EQ(s.tag(c), 0u) << c;
}

// The reader only tries the cache's cluster locks: a loader holding a
// cluster's lock may wait for the log, and an evictor holding one waits
// for the queue while the append waits for the reader. Here cluster 1, at
// the log's head, stays checked out the whole time while a loader checks
// clusters out (reading evicted ones back through the log) and an evictor
// writes, flushes and evicts, so that the log goes through low space again
// and again and the reader must rewrite cluster 1's entry. Were the reader
// to wait for cluster 1, the evictor's flush would never return.
TEST(ClusterHeaderLogAppendThreads, ReaderNeverWaitsOnAClusterBesideALoaderAndAnEvictor) {
  CacheRig rig;
  ASSERT_TRUE(rig.ready());
  fill_to_low(rig, 60);
  zn_cluster* held = rig.check_out(1);
  ASSERT_NE(held, nullptr);
  const u64 moved = rig.header(1).offset;
  constexpr u32 kRounds = 40;
  std::thread loader([&rig] {
    for (u32 i = 0; i < 4 * kRounds; i++) {
      zn_cluster* cluster = rig.check_out(41 + i % 20);
      ASSERT_NE(cluster, nullptr);
      rig.check_in(cluster);
    }
  });
  std::thread evictor([&rig] {
    for (u32 round = 0; round < kRounds; round++) {
      rig.write({61, 62, 63, 64}, 10 + round);
      ASSERT_EQ(take_text(zn_cluster_cache_evict_clean(rig.cache(), rig.log())), "");
    }
  });
  loader.join();
  evictor.join();
  EXPECT_GT(rig.stat(ZN_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
  // Cluster 1's entry was moved from disk while it stayed checked out.
  EXPECT_NE(rig.header(1).offset, moved);
  EXPECT_GT(rig.header(1).attribute, 0u);
  rig.check_in(held);
  for (u32 c = 1; c <= 60; c++) ASSERT_EQ(rig.mark_on_disk(c), 1u) << c;
  for (u32 c = 61; c <= 64; c++) EXPECT_EQ(rig.mark_on_disk(c), 10 + kRounds - 1) << c;
}

TEST_F(ClusterHeaderLogAppend, RelocationNeverOverwritesLiveEntriesItMoves) {
  // Written without the append's policy, the log is left with one free
  // entry and sixty live ones at its head.
  ASSERT_EQ(take_text(store_.base().write(range(1, 60))), "");
  while (store_.space().free > 1) {
    const u64 n = std::min<u64>(8, store_.space().free - 1);
    std::vector<u32> fillers;
    for (u64 i = 0; i < n; i++) fillers.push_back(1000 + i % 4);
    ASSERT_EQ(take_text(store_.base().write(fillers)), "");
  }
  store_.close();
  const i64 runs = store_.stat(ZN_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT);
  const i64 written = store_.stat(ZN_STAT_CLUSTER_HEADER_WRITE_COUNT);
  ASSERT_EQ(take_text(store_.open()), "");
  // Each move fits the free space, one entry at a time here: a run torn
  // by a power cut then never holds the only copy of an entry it moves.
  EXPECT_EQ(store_.stat(ZN_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT), runs);
  EXPECT_GE(store_.stat(ZN_STAT_CLUSTER_HEADER_WRITE_COUNT) - written, 60);
  EXPECT_GT(store_.space().free, kCritical);
  for (u32 c = 1; c <= 60; c++) {
    ASSERT_EQ(store_.tag(c), 0u) << c;
    ASSERT_EQ(store_.header(c).attribute, 1u) << c;
  }
}

TEST_F(ClusterHeaderLogAppend, CriticalRewritesNeverOverwriteLiveEntriesTheyMove) {
  // As the open's moves: one free entry, sixty live ones at the head. The
  // critical handler may move only one entry a pass, so it takes at least
  // one pass per live entry before L are free.
  ASSERT_EQ(take_text(store_.base().write(range(1, 60))), "");
  while (store_.space().free > 1) {
    const u64 n = std::min<u64>(8, store_.space().free - 1);
    std::vector<u32> fillers;
    for (u64 i = 0; i < n; i++) fillers.push_back(1000 + i % 4);
    ASSERT_EQ(take_text(store_.base().write(fillers)), "");
  }
  ASSERT_EQ(take_text(store_.append({1000})), "");
  EXPECT_GE(store_.stat(ZN_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT), 60);
  for (u32 c = 1; c <= 60; c++) {
    ASSERT_EQ(store_.tag(c), 0u) << c;
    ASSERT_GE(store_.header(c).attribute, 1u) << c;
  }
}

}  // namespace zn_cluster_header_log_append_test
}  // namespace
