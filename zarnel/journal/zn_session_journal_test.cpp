// The session journal over a real master journal in a temporary store
// root, without a cluster cache (the cases that need one are disabled until
// they run on the real cache). What was journaled is read back from the journal
// file on disk.
#include "zarnel/journal/zn_session_journal.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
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
#include "zarnel/journal/zn_journal.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/standin/zn_cluster_standin.h"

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

// A started cache (or not, by `started`) that has the clusters of
// `in_flight` checked out or dirty, and records every flush it is asked
// for; `fail` makes the next flush fail.
class CacheFake final : public zn::cluster_standin_fake {
 public:
  bool started = true;
  std::set<u32> in_flight;
  bool fail = false;
  std::vector<std::vector<u32>> flushed;

  bool cache_is_started(zn_cluster_cache*) { return started; }
  bool cache_is_cluster_settled(zn_cluster_cache*, u32 number) {
    return in_flight.count(number) == 0;
  }
  u64 cache_flush_clusters(zn_cluster_cache*, log_object*, const array_t* list) {
    const u32* first = static_cast<const u32*>(array_get_data(list));
    flushed.emplace_back(first, first + array_get_length(list));
    if (!fail) return 0;
    fail = false;
    return zn_error_create_not_supported("0BADCAFE", "cache flush failed");
  }
};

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
    ASSERT_EQ(zn_session_journal_create(settings_, nullptr, nullptr, master_, &session_), 0u);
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

// Disabled: its cache answers came from the stand-in fake, which no longer
// has them; it goes onto the real cluster cache.
TEST_F(SessionJournal, DISABLED_SequenceNumbersRestartOnlyWhenBothTablesEmpty) {
  CacheFake cache;
  cache.in_flight = {5};
  zn::scoped_standin_fake<zn::cluster_standin_fake> registered(&cache);
  start();
  expect_ok(open_blob(1));
  EXPECT_EQ(zn_session_journal_get_next_sequence(session_), 1u);
  expect_ok(close_blob(1));  // retired: nothing is left
  EXPECT_EQ(zn_session_journal_get_next_sequence(session_), 0u);

  // Cluster 5 is still in the cache's hands: it stays, and so does the BLOB
  // closed after it.
  expect_ok(open_clusters(numbers({5})));
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 5));
  expect_ok(open_blob(2));
  expect_ok(close_blob(2));
  EXPECT_EQ(zn_session_journal_get_next_sequence(session_), 3u);
  cache.in_flight.clear();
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

// Disabled: its cache answers came from the stand-in fake, which no longer
// has them; it goes onto the real cluster cache.
TEST_F(SessionJournal, DISABLED_FlushHandsTheCacheExactlyTheClosedClustersOnce) {
  CacheFake cache;
  zn::scoped_standin_fake<zn::cluster_standin_fake> registered(&cache);
  start();
  expect_ok(open_clusters(numbers({3, 1, 2})));
  expect_ok(close_clusters(numbers({3, 1})));
  expect_ok(zn_session_journal_flush(session_, nullptr));
  EXPECT_EQ(cache.flushed, (std::vector<std::vector<u32>>{{1, 3}}));
  EXPECT_EQ(on_disk(), (Entries{"+c2"}));
  expect_ok(zn_session_journal_flush(session_, nullptr));
  EXPECT_EQ(cache.flushed.size(), 1u);
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 2));
}

// The journal forgets a cluster only once the cache wrote it.
// Disabled: its cache answers came from the stand-in fake, which no longer
// has them; it goes onto the real cluster cache.
TEST_F(SessionJournal, DISABLED_AFailedCacheFlushKeepsEveryEntry) {
  CacheFake cache;
  cache.fail = true;
  zn::scoped_standin_fake<zn::cluster_standin_fake> registered(&cache);
  start();
  expect_ok(open_clusters(numbers({4, 6})));
  expect_ok(close_clusters(numbers({4, 6})));
  const u64 es = zn_session_journal_flush(session_, nullptr);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 1), "cache flush failed");
  es_free(es);
  EXPECT_EQ(on_disk(), (Entries{"+c4", "+c6"}));
  expect_ok(zn_session_journal_flush(session_, nullptr));
  EXPECT_EQ(cache.flushed, (std::vector<std::vector<u32>>{{4, 6}, {4, 6}}));
  EXPECT_EQ(on_disk(), Entries{});
}

// Disabled: its cache answers came from the stand-in fake, which no longer
// has them; it goes onto the real cluster cache.
TEST_F(SessionJournal, DISABLED_ClosingABlobDropsOnlyTheClustersTheCacheSettled) {
  CacheFake cache;
  cache.in_flight = {9};
  zn::scoped_standin_fake<zn::cluster_standin_fake> registered(&cache);
  start();
  expect_ok(open_blob(1));
  expect_ok(open_clusters(numbers({8, 9})));
  expect_ok(close_clusters(numbers({8, 9})));
  expect_ok(close_blob(1));
  expect_ok(zn_session_journal_flush(session_, nullptr));
  EXPECT_EQ(cache.flushed, (std::vector<std::vector<u32>>{{9}}));
}

// Disabled: its cache answers came from the stand-in fake, which no longer
// has them; it goes onto the real cluster cache.
TEST_F(SessionJournal, DISABLED_DiscardDropsOnlyClosedClusters) {
  CacheFake cache;
  zn::scoped_standin_fake<zn::cluster_standin_fake> registered(&cache);
  start();
  expect_ok(open_clusters(numbers({1, 2})));
  expect_ok(zn_session_journal_close_cluster(session_, nullptr, 1));
  zn_session_journal_discard_clusters(session_, numbers({1, 2, 3}).get());
  EXPECT_EQ(open_count(), 1u);
  expect_ok(zn_session_journal_flush(session_, nullptr));
  EXPECT_TRUE(cache.flushed.empty());  // 1 went with the discard, 2 is open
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
