// The session journal over a real master journal in a temporary store
// root. The cases that ask about clusters in flight run over a real cluster
// cache of the small profile in the same root (a cluster left modified in
// it is in flight until written); the others journal without a cache. What
// was journaled is read back from the journal file on disk, what the cache
// wrote from its header log.
#include "zarnel/journal/zn_session_journal.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {
namespace zn_session_journal_test {

using Array = std::unique_ptr<array_t, decltype(&array_destroy)>;

Array numbers(std::initializer_list<u32> list) {
  Array a(array_create(sizeof(u32)), &array_destroy);
  for (u32 n : list) array_append(a.get(), &n);
  return a;
}

Array number_range(u32 first, u32 last) {
  Array a(array_create(sizeof(u32)), &array_destroy);
  for (u32 n = first; n <= last; ++n) array_append(a.get(), &n);
  return a;
}

class SessionJournal : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    root_ = dir_ + "/";
    tag_width_ = zn_settings_get_tag_width(settings_);
    ASSERT_EQ(hx_quarantine_create(nullptr, 0, (root_ + "quarantine/").c_str(), 1 << 20, 100,
                                   &quarantine_),
              0u);
  }

  void TearDown() override {
    if (session_ != nullptr) expect_ok(zn_session_journal_destroy(session_, nullptr));
    if (master_ != nullptr) expect_ok(zn_master_journal_destroy(master_, nullptr));
    bench_.reset();  // the cache goes with its bench
    hx_quarantine_destroy(quarantine_);
    zn_states_destroy(states_);
    zn_statistics_destroy(statistics_);
    zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  static void expect_ok(u64 es) {
    EXPECT_EQ(es, 0u) << (es != 0 ? es_message(es, es_count(es) - 1) : "");
    if (es != 0) es_free(es);
  }

  // The master journal over the store root (again, after a close) and a
  // session journal borrowing from it.
  void open_master() {
    ASSERT_EQ(zn_master_journal_create(nullptr, root_.c_str(), settings_, statistics_, states_,
                                       (root_ + "states.dat").c_str(), quarantine_, &master_),
              0u);
  }
  void start(i64 journal_file_size = 0) {
    if (journal_file_size != 0)
      zn_settings_set_integer(settings_, ZN_SETTING_JournalFileSize_, journal_file_size);
    open_master();
    ASSERT_EQ(zn_session_journal_create(settings_, nullptr, cache_, master_, &session_), 0u);
  }

  // A cluster cache on the cache's bench (zn_cluster_cache_testing.h: the
  // small profile in a root of its own), not started: its first check-out
  // starts it. The journal started next borrows it.
  void make_cache() {
    bench_ = std::make_unique<zn_cluster_cache_testing::CacheBench>(64, 8);
    ASSERT_TRUE(bench_->ready());
    cache_ = bench_->create();
    ASSERT_NE(cache_, nullptr);
  }
  // Leaves cluster `number` modified in the cache, its header carrying
  // `mark` (a new cluster is created): in flight until written back.
  void dirty(u32 number, u32 mark) {
    zn_cluster* cluster = nullptr;
    expect_ok(zn_cluster_cache_check_out_unlimited(cache_, bench_->log(), number, 0, &cluster));
    ASSERT_NE(cluster, nullptr);
    zn_cluster_set_integrity_tag(cluster, mark);
    zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
    expect_ok(zn_cluster_cache_check_in(cache_, cluster, 0));
  }
  bool settled(u32 number) { return zn_cluster_cache_is_cluster_settled(cache_, number); }
  // The mark of cluster `number`'s header as the cache wrote it to its
  // header log; kNone when it has none there.
  static constexpr u32 kNone = ~0u;
  u32 written(u32 number) {
    zn_cluster_header_log* log = nullptr;
    expect_ok(zn_cluster_cache_get_header_log(cache_, &log));
    if (log == nullptr ||
        zn_cluster_header_log_get_offset(log, number) == ZN_CLUSTER_HEADER_LOG_NONE)
      return kNone;
    zn_cluster* cluster = nullptr;
    expect_ok(zn_cluster_header_log_read(log, bench_->log(), number, &cluster));
    if (cluster == nullptr) return kNone;
    const u32 mark = zn_cluster_get_integrity_tag(cluster);
    zn_cluster_pool_put(zn_cluster_header_log_get_pool(log), cluster);
    return mark;
  }

  std::vector<u8> tag(u8 n) const { return std::vector<u8>(tag_width_, n); }
  u64 open_blob(u8 n) { return zn_session_journal_open_blob(session_, nullptr, tag(n).data()); }
  u64 close_blob(u8 n) { return zn_session_journal_close_blob(session_, nullptr, tag(n).data()); }
  u64 open_clusters(const Array& a) {
    return zn_session_journal_open_clusters(session_, nullptr, a.get());
  }
  u64 close_clusters(const Array& a) {
    return zn_session_journal_close_clusters(session_, nullptr, a.get());
  }
  u64 open_count() const { return zn_session_journal_get_open_count(session_); }

  std::string slot_file(u64 number) const {
    rope* name = zn_master_journal_file_name(master_, number);
    std::string path = rope_cstr(name);
    rope_destroy(name);
    return path;
  }
  u64 file_size() const { return std::filesystem::file_size(slot_file(0)); }

  // The entries of journal file 0 as on disk, in list order: "+b01" adds
  // the BLOB whose tag bytes are all 0x01, "-c7" removes cluster 7.
  std::vector<std::string> on_disk() const {
    zn_journal* j = nullptr;
    const u64 es = zn_journal_open(slot_file(0).c_str(), nullptr, settings_, nullptr, false, &j);
    if (es != 0) {
      es_free(es);
      return {"unreadable"};
    }
    std::vector<std::string> out;
    for (u64 i = 0; i < zn_journal_entry_count(j); ++i) {
      const zn_journal_entry_view e = zn_journal_entry_at(j, i);
      char text[16];
      if (e.kind == ZN_JOURNAL_BLOB)
        std::snprintf(text, sizeof text, "%cb%02x", e.action == ZN_JOURNAL_ADD ? '+' : '-',
                      e.tag[0]);
      else
        std::snprintf(text, sizeof text, "%cc%u", e.action == ZN_JOURNAL_ADD ? '+' : '-',
                      e.cluster);
      out.emplace_back(text);
    }
    EXPECT_EQ(zn_journal_close(j, nullptr, true), 0u);
    return out;
  }

  zn_settings* settings_ = zn_settings_create();
  zn_statistics* statistics_ = zn_statistics_create();
  zn_states* states_ = zn_states_create();
  hx_quarantine* quarantine_ = nullptr;
  zn_master_journal* master_ = nullptr;
  zn_session_journal* session_ = nullptr;
  std::unique_ptr<zn_cluster_cache_testing::CacheBench> bench_;
  zn_cluster_cache* cache_ = nullptr;
  std::string root_;
  u64 tag_width_ = 0;
};

using Entries = std::vector<std::string>;

TEST_F(SessionJournal, ReopeningAClosedBlobWritesNoSecondAdd) {
  start();
  expect_ok(open_clusters(numbers({7})));
  expect_ok(open_blob(1));
  expect_ok(close_blob(1));
  expect_ok(open_blob(1));
  EXPECT_EQ(on_disk(), (Entries{"+c7", "+b01"}));
  EXPECT_EQ(open_count(), 2u);
  expect_ok(close_blob(1));
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 7));
}

TEST_F(SessionJournal, OpeningAClosedAndANewClusterWritesOnlyTheNewOne) {
  start();
  expect_ok(open_clusters(numbers({7})));
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 7));
  EXPECT_EQ(open_count(), 0u);
  expect_ok(open_clusters(numbers({7, 9})));
  EXPECT_EQ(on_disk(), (Entries{"+c7", "+c9"}));
  EXPECT_EQ(open_count(), 2u);
  expect_ok(close_clusters(numbers({7, 9})));
}

TEST_F(SessionJournal, SequenceNumbersRestartOnlyWhenBothTablesEmpty) {
  make_cache();
  start();
  expect_ok(open_blob(1));
  EXPECT_EQ(zn_session_journal_get_next_sequence(session_), 1u);
  expect_ok(close_blob(1));  // retired: nothing is left
  EXPECT_EQ(zn_session_journal_get_next_sequence(session_), 0u);

  // Cluster 5 is still modified in the cache: it stays, and so does the
  // BLOB closed after it.
  expect_ok(open_clusters(numbers({5})));
  dirty(5, 50);
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 5));
  expect_ok(open_blob(2));
  expect_ok(close_blob(2));
  EXPECT_FALSE(settled(5));
  EXPECT_EQ(zn_session_journal_get_next_sequence(session_), 3u);
}

// The BLOB opened before its clusters outlives them: retiring it while it
// is open would lose it from the journal mid-change and fail its close.
TEST_F(SessionJournal, RetireKeepsAnOpenBlob) {
  start();
  expect_ok(open_blob(1));
  expect_ok(open_clusters(numbers({3})));
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 3));
  expect_ok(open_blob(2));
  expect_ok(close_blob(2));  // cluster 3 settled and dropped; BLOB 2 retired
  expect_ok(zn_session_journal_flush(session_, nullptr));
  EXPECT_EQ(on_disk(), (Entries{"+b01"}));
  EXPECT_EQ(open_count(), 1u);

  expect_ok(close_blob(1));
  EXPECT_EQ(zn_session_journal_get_next_sequence(session_), 0u);
  expect_ok(zn_session_journal_flush(session_, nullptr));
  EXPECT_EQ(on_disk(), Entries{});
}

// The journal's clusters as the cache answers them: a journal without a
// cache, or with one not started, has nothing in flight and starts nothing.
TEST_F(SessionJournal, AnUnstartedCacheHasNothingInFlightAndStaysUnstarted) {
  make_cache();
  start();
  expect_ok(open_blob(1));
  expect_ok(open_clusters(numbers({3})));
  expect_ok(close_clusters(numbers({3})));
  expect_ok(close_blob(1));  // 3 settled: dropped with the BLOB
  expect_ok(open_clusters(numbers({4})));
  expect_ok(close_clusters(numbers({4})));
  expect_ok(zn_session_journal_flush(session_, nullptr));  // 4 forgotten, nothing written
  EXPECT_EQ(on_disk(), Entries{});
  EXPECT_FALSE(zn_cluster_cache_is_started(cache_));
}

TEST_F(SessionJournal, FlushWritesExactlyTheClosedClustersOnce) {
  make_cache();
  start();
  expect_ok(open_clusters(numbers({3, 1, 2})));
  for (u32 c : {1u, 2u, 3u}) dirty(c, 10 + c);
  expect_ok(close_clusters(numbers({3, 1})));
  expect_ok(zn_session_journal_flush(session_, nullptr));
  // The closed ones are on disk with what they held; the open one is
  // still the cache's to write.
  EXPECT_EQ(written(1), 11u);
  EXPECT_EQ(written(3), 13u);
  EXPECT_TRUE(settled(1));
  EXPECT_TRUE(settled(3));
  EXPECT_EQ(written(2), kNone);
  EXPECT_FALSE(settled(2));
  EXPECT_EQ(on_disk(), (Entries{"+c2"}));
  // Forgotten once written: a second flush writes nothing of them again.
  dirty(1, 21);
  expect_ok(zn_session_journal_flush(session_, nullptr));
  EXPECT_EQ(written(1), 11u);
  EXPECT_FALSE(settled(1));
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 2));
}

// The journal forgets a cluster only once the cache wrote it. The flush's
// last file operation (its sync) fails: a calibration flush of another
// cluster counts the operations of one.
TEST_F(SessionJournal, AFailedCacheFlushKeepsEveryEntry) {
  make_cache();
  start();
  const auto flush_counted = [&](u32 number) {
    dirty(number, 1);
    const hx_seam_plan count{0, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&count);
    expect_ok(zn_cluster_cache_flush_clusters(cache_, bench_->log(), numbers({number}).get()));
    hx_crash_seam_disarm();
    return hx_crash_seam_count();
  };
  flush_counted(20);
  const u64 operations = flush_counted(21);
  ASSERT_GT(operations, 0u);
  expect_ok(open_clusters(numbers({4})));
  dirty(4, 44);
  expect_ok(close_clusters(numbers({4})));
  const hx_seam_plan fail_last{operations, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&fail_last);
  const u64 es = zn_session_journal_flush(session_, nullptr);
  const bool fired = hx_crash_seam_fired();
  hx_crash_seam_disarm();
  EXPECT_TRUE(fired);
  ASSERT_NE(es, 0u);
  es_free(es);
  EXPECT_EQ(on_disk(), (Entries{"+c4"}));
  // The next flush writes it and forgets it.
  expect_ok(zn_session_journal_flush(session_, nullptr));
  EXPECT_EQ(on_disk(), Entries{});
  EXPECT_EQ(written(4), 44u);
  EXPECT_TRUE(settled(4));
}

TEST_F(SessionJournal, ClosingABlobDropsOnlyTheClustersTheCacheSettled) {
  make_cache();
  start();
  expect_ok(open_blob(1));
  expect_ok(open_clusters(numbers({8, 9})));
  dirty(8, 80);
  expect_ok(zn_cluster_cache_flush_clusters(cache_, bench_->log(), numbers({8}).get()));
  dirty(9, 90);  // still in flight at the BLOB's close
  expect_ok(close_clusters(numbers({8, 9})));
  expect_ok(close_blob(1));
  // Changed again after the close: a flush that still listed 8 would write
  // it.
  dirty(8, 81);
  expect_ok(zn_session_journal_flush(session_, nullptr));
  EXPECT_EQ(on_disk(), Entries{});
  EXPECT_EQ(written(9), 90u);
  EXPECT_EQ(written(8), 80u);
  EXPECT_FALSE(settled(8));
}

TEST_F(SessionJournal, DiscardDropsOnlyClosedClusters) {
  make_cache();
  start();
  expect_ok(open_clusters(numbers({1, 2})));
  dirty(1, 1);
  dirty(2, 2);
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 1));
  zn_session_journal_discard_clusters(session_, numbers({1, 2, 3}).get());
  EXPECT_EQ(open_count(), 1u);
  expect_ok(zn_session_journal_flush(session_, nullptr));
  // 1 went with the discard, 2 is open: the cache wrote neither.
  EXPECT_EQ(written(1), kNone);
  EXPECT_EQ(written(2), kNone);
  EXPECT_EQ(on_disk(), (Entries{"+c2"}));
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 2));
}

// At the smallest JournalFileSize_ 700 cluster adds fill the file; the
// close that leaves nothing open flushes it back to the header alone.
TEST_F(SessionJournal, AFullJournalIsFlushedOnlyWhenNothingIsOpen) {
  struct Case {
    const char* what;
    bool blob_open;     // a BLOB stays open over the clusters
    bool cluster_open;  // cluster 700 is closed last, on its own
  };
  for (const Case& c : {Case{"nothing open", false, false}, Case{"a BLOB open", true, false},
                        Case{"a cluster open", false, true}}) {
    SCOPED_TRACE(c.what);
    start(10240);
    if (c.blob_open) expect_ok(open_blob(1));
    expect_ok(open_clusters(number_range(1, 700)));
    ASSERT_GE(file_size(), 10240u);
    expect_ok(close_clusters(number_range(1, c.cluster_open ? 699 : 700)));
    if (c.blob_open || c.cluster_open) {
      EXPECT_GE(file_size(), 10240u);
      if (c.blob_open) expect_ok(close_blob(1));
      if (c.cluster_open) expect_ok(zn_session_journal_close_cluster(session_, nullptr, 700));
    }
    EXPECT_EQ(file_size(), ZN_JOURNAL_BLOCK_SIZE);
    expect_ok(zn_session_journal_destroy(session_, nullptr));
    session_ = nullptr;
    expect_ok(zn_master_journal_destroy(master_, nullptr));
    master_ = nullptr;
  }
}

// Destroy gives the journal back with keep: an empty one is lent again, one
// with live entries is parked and lists them after an unclean stop.
TEST_F(SessionJournal, DestroyParksLiveEntries) {
  start();
  expect_ok(open_blob(1));
  expect_ok(close_blob(1));  // retired: nothing live
  expect_ok(zn_session_journal_destroy(session_, nullptr));
  session_ = nullptr;
  ASSERT_EQ(zn_session_journal_create(settings_, nullptr, nullptr, master_, &session_), 0u);
  EXPECT_EQ(zn_master_journal_get_slot_count(master_), 1u);

  expect_ok(open_clusters(numbers({4})));
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 4));  // closed, not yet written
  expect_ok(zn_session_journal_destroy(session_, nullptr));
  session_ = nullptr;
  ASSERT_EQ(zn_session_journal_create(settings_, nullptr, nullptr, master_, &session_), 0u);
  EXPECT_EQ(zn_master_journal_get_slot_count(master_), 2u);  // 0 parked, 1 lent

  // With a journal parked already, live entries move into it and this
  // journal is lent again.
  expect_ok(open_clusters(numbers({8})));
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 8));
  expect_ok(zn_session_journal_destroy(session_, nullptr));
  session_ = nullptr;
  ASSERT_EQ(zn_session_journal_create(settings_, nullptr, nullptr, master_, &session_), 0u);
  EXPECT_EQ(zn_master_journal_get_slot_count(master_), 2u);
  expect_ok(zn_session_journal_destroy(session_, nullptr));
  session_ = nullptr;

  expect_ok(zn_master_journal_destroy(master_, nullptr));
  master_ = nullptr;
  open_master();
  Array left(zn_master_journal_get_cluster_numbers(master_), &array_destroy);
  const u32* first = static_cast<const u32*>(array_get_data(left.get()));
  EXPECT_EQ(std::vector<u32>(first, first + array_get_length(left.get())),
            (std::vector<u32>{4, 8}));
}

// The tables change only after the add is on disk: a failed write leaves
// the call to be made again.
TEST_F(SessionJournal, AFailedJournalWriteLeavesTheTablesUnchanged) {
  start();
  struct Case {
    const char* what;
    std::function<u64()> open;
    u64 opened;  // entries open once the call succeeded
  };
  const std::vector<Case> cases = {
      {"open BLOB", [&] { return open_blob(1); }, 1},
      {"open clusters",
       [&] {
         return open_clusters(numbers({5, 6}));
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u64 before = open_count();
    const hx_seam_plan plan{1, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&plan);
    const u64 es = c.open();
    const bool fired = hx_crash_seam_fired();
    hx_crash_seam_disarm();
    EXPECT_TRUE(fired);
    ASSERT_NE(es, 0u);
    es_free(es);
    EXPECT_EQ(open_count(), before);
    expect_ok(c.open());
    EXPECT_EQ(open_count(), c.opened);
  }
  EXPECT_EQ(on_disk(), (Entries{"+b01", "+c5", "+c6"}));
  expect_ok(close_clusters(numbers({5, 6})));
  expect_ok(close_blob(1));
  // The failed adds were cancelled too: nothing outlives the removes.
  expect_ok(zn_session_journal_flush(session_, nullptr));
  EXPECT_EQ(on_disk(), Entries{});
}

TEST_F(SessionJournal, MisuseAsserts) {
  start();
  expect_ok(open_blob(1));
  expect_ok(open_clusters(numbers({3})));
  Array bytes(array_create(1), &array_destroy);
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"BLOB is already open.", [&] { (void)open_blob(1); }},
      {"BLOB is not open.", [&] { (void)close_blob(2); }},
      {"Cluster is already open.",
       [&] {
         (void)open_clusters(numbers({4, 3}));
       }},
      {"Cluster not open.", [&] { (void)zn_session_journal_close_cluster(session_, nullptr, 4); }},
      {"Not an array of cluster numbers.", [&] { (void)close_clusters(bytes); }},
      {"Open entries in journal.", [&] { (void)zn_session_journal_destroy(session_, nullptr); }},
      {"Session journal is NULL.", [] { zn_session_journal_check(nullptr); }},
  };
  for (const auto& [message, call] : cases) EXPECT_EQ(hx::assertion_message(call), message);
  // A refused open journaled nothing.
  EXPECT_EQ(on_disk(), (Entries{"+b01", "+c3"}));
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 3));
  expect_ok(close_blob(1));
}

}  // namespace zn_session_journal_test
}  // namespace
