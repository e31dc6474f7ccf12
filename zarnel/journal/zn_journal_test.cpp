// The journal file: golden bytes built from the format, compaction and the
// getters as one table, and recovery of damaged files as another.
#include "zarnel/journal/zn_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/journal/zn_journal_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {
namespace zn_journal_test {

using zn_journal_testing::Bytes;
using zn_journal_testing::Entry;
namespace jt = zn_journal_testing;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes tag_of(u8 first, u64 width) {
  Bytes t(width, 0);
  t[0] = first;
  t[width - 1] = static_cast<u8>(0xA0 + first);
  return t;
}

// A journal in a scratch directory over settings of a given tag width.
class Journal : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    file_initialise();
    name_ = p("0000.dat");
  }
  void TearDown() override {
    if (journal_ != nullptr) {
      EXPECT_EQ(zn_journal_close(journal_, nullptr, true), 0u);
    }
    zn_statistics_destroy(stats_);
    zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }
  // Width 32 (SHA-256 hashes) or 16 (MD5, the default).
  void width(u64 w) {
    zn_settings_set_integer(settings_, ZN_SETTING_HashFunction, w == 32 ? 11 : 0);
  }
  u64 open(bool no_read = false) {
    return zn_journal_open(name_.c_str(), nullptr, settings_, stats_, no_read, &journal_);
  }
  void reopen_compacted() {
    ASSERT_EQ(zn_journal_close(journal_, nullptr, true), 0u);
    journal_ = nullptr;
    ASSERT_EQ(
        zn_journal_open_compacted(name_.c_str(), nullptr, settings_, stats_, false, &journal_), 0u);
  }
  std::vector<Bytes> tags() {
    array_t* a = zn_journal_get_blob_tags(journal_);
    std::vector<Bytes> out;
    for (u64 i = 0; i < array_get_length(a); i++) {
      const u8* t = static_cast<const u8*>(array_get_element(a, i));
      out.emplace_back(t, t + array_get_element_size(a));
    }
    array_destroy(a);
    return out;
  }
  std::vector<u32> clusters() {
    array_t* a = zn_journal_get_cluster_numbers(journal_);
    std::vector<u32> out;
    for (u64 i = 0; i < array_get_length(a); i++)
      out.push_back(*static_cast<const u32*>(array_get_element(a, i)));
    array_destroy(a);
    return out;
  }
  array_t* numbers(const std::vector<u32>& v) {
    array_t* a = array_create(4);
    for (u32 n : v) array_append(a, &n);
    return a;
  }

  std::string name_;
  zn_settings* settings_ = zn_settings_create();
  zn_statistics* stats_ = zn_statistics_create();
  zn_journal* journal_ = nullptr;
};

// ------------------------------------------------------------ golden bytes

TEST_F(Journal, AMissingFileIsCreatedAsTheHeaderAlone) {
  ASSERT_EQ(open(), 0u);
  // No logs: the chain digest is the MD5 of nothing.
  EXPECT_EQ(read_file(name_), jt::journal_file({}));
  EXPECT_EQ(zn_journal_get_size(journal_), 512u);
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 512);
  EXPECT_TRUE(zn_journal_is_empty(journal_));
}

TEST_F(Journal, TwelveTagsAtWidth32FillOneLogAndStartAnother) {
  width(32);
  ASSERT_EQ(open(), 0u);
  std::vector<Entry> first, second;
  for (u8 i = 0; i < 12; i++) {
    const Bytes t = tag_of(static_cast<u8>(12 - i), 32);
    ASSERT_EQ(zn_journal_add_blob(journal_, nullptr, t.data()), 0u);
    // 42-byte entries: 11 fill 462 of a log's 495 bytes.
    (i < 11 ? first : second).push_back(jt::add_tag(i, t));
  }
  const std::vector<Bytes> logs = {jt::log_block(first), jt::log_block(second)};
  EXPECT_EQ(read_file(name_), jt::journal_file(logs));
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 3 * 512);
  EXPECT_FALSE(zn_journal_entry_at(journal_, 0).written);
}

TEST_F(Journal, ThirtySixClustersAreThirtyFiveAndOneInOneWrite) {
  ASSERT_EQ(open(), 0u);
  std::vector<u32> v;
  std::vector<Entry> first, second;
  for (u32 i = 0; i < 36; i++) {
    v.push_back(1000 + i);
    (i < 35 ? first : second).push_back(jt::add_cluster(i, 1000 + i));
  }
  array_t* a = numbers(v);
  ASSERT_EQ(zn_journal_add_clusters(journal_, nullptr, a), 0u);
  array_destroy(a);
  EXPECT_EQ(read_file(name_), jt::journal_file({jt::log_block(first), jt::log_block(second)}));
}

TEST_F(Journal, AVersionOneHeaderIsReadBack) {
  const Bytes t = tag_of(7, 16);
  write_file(name_, jt::journal_file({jt::log_block({jt::add_cluster(4, 9), jt::add_tag(3, t)})},
                                     /*version=*/1));
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(zn_journal_entry_count(journal_), 2u);
  EXPECT_EQ(zn_journal_entry_at(journal_, 0).cluster, 9u);
  EXPECT_EQ(zn_journal_entry_at(journal_, 0).sequence, 4u);
  EXPECT_EQ(tags(), std::vector<Bytes>{t});
  EXPECT_EQ(zn_journal_next_sequence(journal_), 5u);
}

TEST_F(Journal, AClearCutsTheFileBackToItsHeader) {
  ASSERT_EQ(open(), 0u);
  array_t* a = numbers(std::vector<u32>(80, 5));
  ASSERT_EQ(zn_journal_add_clusters(journal_, nullptr, a), 0u);
  array_destroy(a);
  EXPECT_EQ(read_file(name_).size(), 4u * 512);
  ASSERT_EQ(zn_journal_clear(journal_, nullptr), 0u);
  EXPECT_EQ(read_file(name_), jt::journal_file({}));
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 512);
}

TEST_F(Journal, IsFullOnceTheFileReachesItsLimit) {
  zn_settings_set_integer(settings_, ZN_SETTING_JournalFileSize_, 1536);
  ASSERT_EQ(open(), 0u);
  array_t* a = numbers(std::vector<u32>(35, 5));
  ASSERT_EQ(zn_journal_add_clusters(journal_, nullptr, a), 0u);  // 2 blocks
  EXPECT_FALSE(zn_journal_is_full(journal_));
  ASSERT_EQ(zn_journal_add_clusters(journal_, nullptr, a), 0u);  // 3 blocks
  array_destroy(a);
  EXPECT_TRUE(zn_journal_is_full(journal_));
}

TEST_F(Journal, EveryWriteIsTimedAsJournalWrite) {
  const bool own_registry = !hx_metrics_is_initialised();
  if (own_registry) hx_metrics_initialise();
  hx::metrics::Metric before, after;
  hx_metrics_get("journal write", &before);
  ASSERT_EQ(open(), 0u);  // the create is a write
  ASSERT_EQ(zn_journal_add_blob(journal_, nullptr, tag_of(1, 16).data()), 0u);
  ASSERT_EQ(zn_journal_flush(journal_, nullptr), 0u);  // nothing pending: no write
  hx_metrics_get("journal write", &after);
  if (own_registry) hx_metrics_finalise();
  EXPECT_EQ(after.count - before.count, 2u);
}

// ------------------------------------------------------------ compaction and the getters

struct Op {
  char what;  // 'a' add tag, 'r' remove tag, 'A' add clusters, 'R' remove cluster
  u8 key;     // tag's first byte, or cluster number
};

struct CompactionCase {
  const char* name;
  std::vector<Op> ops;
  std::vector<u8> tags;       // first bytes of the tags left, sorted
  std::vector<u32> clusters;  // cluster numbers left
  u64 next_sequence;          // after the ops, on the list as made
};

TEST_F(Journal, CompactionAndTheGettersAgreeBeforeAndAfterAReopen) {
  const std::vector<CompactionCase> cases = {
      {"add and remove cancel", {{'a', 1}, {'r', 1}}, {}, {}, 2},
      {"an add twice, one remove", {{'a', 1}, {'a', 1}, {'r', 1}}, {1}, {}, 3},
      {"a lone remove is dropped", {{'r', 1}}, {}, {}, 1},
      {"a remove first in the list cancels nothing", {{'r', 2}, {'a', 2}}, {2}, {}, 2},
      {"removes beyond the adds", {{'a', 3}, {'r', 3}, {'r', 3}, {'a', 3}}, {3}, {}, 4},
      {"mixed kinds, sorted by kind then key",
       {{'A', 9}, {'a', 5}, {'A', 2}, {'a', 1}, {'R', 9}},
       {1, 5},
       {2},
       5},
      {"cluster 0 first is skipped", {{'A', 0}, {'A', 3}, {'A', 3}}, {}, {3}, 3},
      {"a tag added twice is listed once", {{'a', 4}, {'a', 4}}, {4}, {}, 2},
  };
  for (const CompactionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(zn_journal_reset(name_.c_str(), nullptr, settings_, stats_), 0u);
    ASSERT_EQ(open(), 0u);
    for (const Op& op : c.ops) {
      const Bytes t = tag_of(op.key, 16);
      array_t* n = numbers({op.key});
      u64 es = 0;
      if (op.what == 'a') es = zn_journal_add_blob(journal_, nullptr, t.data());
      if (op.what == 'r') zn_journal_remove_blob(journal_, t.data());
      if (op.what == 'A') es = zn_journal_add_clusters(journal_, nullptr, n);
      if (op.what == 'R') zn_journal_remove_clusters(journal_, n);
      array_destroy(n);
      ASSERT_EQ(es, 0u);
    }
    std::vector<Bytes> want_tags;
    for (u8 k : c.tags) want_tags.push_back(tag_of(k, 16));
    const u64 count = zn_journal_entry_count(journal_);
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round == 0 ? "as made" : "written and reopened");
      EXPECT_EQ(tags(), want_tags);
      EXPECT_EQ(clusters(), c.clusters);
      EXPECT_EQ(zn_journal_is_empty(journal_), want_tags.empty() && c.clusters.empty());
      for (u8 k : c.tags) EXPECT_TRUE(zn_journal_has_blob(journal_, tag_of(k, 16).data()));
      if (round == 0) {
        // The getters compacted a copy: the list is as made.
        EXPECT_EQ(zn_journal_entry_count(journal_), count);
        EXPECT_EQ(zn_journal_next_sequence(journal_), c.next_sequence);
        ASSERT_EQ(zn_journal_flush(journal_, nullptr), 0u);
        reopen_compacted();
      }
    }
    ASSERT_EQ(zn_journal_close(journal_, nullptr, true), 0u);
    journal_ = nullptr;
  }
}

// After a reopen the entry that sorts last (a cluster) is older than a
// tag's add: numbering from it would put the next remove of the tag before
// the add it cancels, and the tag would stay listed for ever.
TEST_F(Journal, NewEntriesNumberAboveEveryEntryReadBack) {
  ASSERT_EQ(open(), 0u);
  array_t* n = numbers({9});
  ASSERT_EQ(zn_journal_add_clusters(journal_, nullptr, n), 0u);  // sequence 0
  array_destroy(n);
  for (u8 k = 1; k <= 4; k++)
    ASSERT_EQ(zn_journal_add_blob(journal_, nullptr, tag_of(k, 16).data()), 0u);  // 1..4
  reopen_compacted();
  EXPECT_EQ(zn_journal_next_sequence(journal_), 5u);

  zn_journal_remove_blob(journal_, tag_of(4, 16).data());
  ASSERT_EQ(zn_journal_add_blob(journal_, nullptr, tag_of(6, 16).data()), 0u);
  zn_journal_remove_blob(journal_, tag_of(6, 16).data());
  ASSERT_EQ(zn_journal_flush(journal_, nullptr), 0u);
  reopen_compacted();
  EXPECT_EQ(tags(), (std::vector<Bytes>{tag_of(1, 16), tag_of(2, 16), tag_of(3, 16)}));
  EXPECT_EQ(clusters(), std::vector<u32>{9});
}

TEST_F(Journal, RemovesWaitForTheNextWrite) {
  ASSERT_EQ(open(), 0u);
  const Bytes t = tag_of(1, 16);
  ASSERT_EQ(zn_journal_add_blob(journal_, nullptr, t.data()), 0u);
  const Bytes with_add = read_file(name_);
  zn_journal_remove_blob(journal_, t.data());
  EXPECT_EQ(read_file(name_), with_add);
  ASSERT_EQ(zn_journal_close(journal_, nullptr, false), 0u);
  journal_ = nullptr;
  // Add and remove cancelled: the file holds no log.
  EXPECT_EQ(read_file(name_), jt::journal_file({}));
}

// ------------------------------------------------------------ recovery

struct RecoveryCase {
  const char* name;
  void (*damage)(Bytes& file);
  u32 code;
  const char* line;
};

TEST_F(Journal, ADamagedFileAnswersWithItsCodeAndSiteLine) {
  width(32);
  std::vector<Entry> a, b;
  for (u8 i = 0; i < 11; i++) a.push_back(jt::add_tag(i, tag_of(i, 32)));
  b.push_back(jt::add_cluster(11, 77));
  const Bytes good = jt::journal_file({jt::log_block(a), jt::log_block(b)});
  const std::vector<RecoveryCase> cases = {
      {"an empty file has no header", [](Bytes& f) { f.clear(); }, ZN_ERROR_CORRUPTION,
       "#59FDD5CA."},
      {"a flipped header byte", [](Bytes& f) { f[100] ^= 1; }, ZN_ERROR_CORRUPTION, "#F7447DB1."},
      {"a sealed header with another magic",
       [](Bytes& f) {
         f[0] = 0x12;
         jt::reseal(f.data());
       },
       ZN_ERROR_CORRUPTION, "#EB3CEDAB."},
      {"a flipped log byte", [](Bytes& f) { f[512 + 30] ^= 0x40; }, ZN_ERROR_CORRUPTION,
       "#DB5BB5A5."},
      {"the last log removed", [](Bytes& f) { f.resize(1024); }, ZN_ERROR_CORRUPTION, "#1A1B1430."},
      {"two logs swapped",
       [](Bytes& f) { std::swap_ranges(f.begin() + 512, f.begin() + 1024, f.begin() + 1024); },
       ZN_ERROR_CORRUPTION, "#1A1B1430."},
      {"version 3",
       [](Bytes& f) {
         f[4] = 3;
         jt::reseal(f.data());
       },
       ZN_ERROR_VERSION_TOO_NEW, "You need a newer version of this program to read this Zarnel."},
      {"an unknown kind, sealed",
       [](Bytes& f) {
         f[512 + 1 + 42 + 1] = 2;
         jt::reseal_file(f);
       },
       ZN_ERROR_CORRUPTION, "#4E6A0B17."},
      {"an unknown action, sealed",
       [](Bytes& f) {
         f[512 + 1] = 9;
         jt::reseal_file(f);
       },
       ZN_ERROR_CORRUPTION, "#4E6A0B17."},
      {"a count running past the digest, sealed",
       [](Bytes& f) {
         // A twelfth entry head in the filler: its tag would run to 505.
         f[512] = 12;
         f[512 + 1 + 11 * 42] = 0;
         f[512 + 2 + 11 * 42] = 0;
         jt::reseal_file(f);
       },
       ZN_ERROR_CORRUPTION, "#C2D05E39."},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = good;
    c.damage(file);
    write_file(name_, file);
    const u64 es = open();
    ASSERT_NE(es, 0u);
    EXPECT_EQ(journal_, nullptr);
    EXPECT_EQ(es_code(es), c.code);
    EXPECT_TRUE(jt::has_line(es, c.line)) << es_message(es, es_count(es) - 1);
    EXPECT_TRUE(jt::has_line(es, c.code == ZN_ERROR_CORRUPTION ? "The journal file is corrupt."
                                                               : "Unknown journal file format."));
    es_free(es);
    // A failed open writes nothing: the master journal quarantines the file
    // as it was found.
    EXPECT_EQ(read_file(name_), file);
  }
  write_file(name_, good);
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(zn_journal_entry_count(journal_), 12u);
}

// A file cut inside a log: the disk-array layer pads it back to whole
// blocks as it opens, the journal warns that it reads a partial journal,
// and the padded log fails its digest.
TEST_F(Journal, AFileCutInsideALogWarnsAndIsCorrupt) {
  std::vector<Entry> a;
  for (u8 i = 0; i < 3; i++) a.push_back(jt::add_cluster(i, 10 + i));
  Bytes file = jt::journal_file({jt::log_block(a), jt::log_block(a)});
  file.resize(1024 + 300);
  write_file(name_, file);
  hx_disk_test::CapturedLog log;
  const u64 es = zn_journal_open(name_.c_str(), log.get(), settings_, stats_, false, &journal_);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
  EXPECT_TRUE(jt::has_line(es, "#DB5BB5A5.")) << es_message(es, es_count(es) - 1);
  es_free(es);
  EXPECT_TRUE(log.has(LOG_WARNING, "The journal file is incomplete, using partial journal."));
}

TEST_F(Journal, ALeftoverTemporaryIsDeletedAndTheJournalKept) {
  const Bytes good = jt::journal_file({jt::log_block({jt::add_cluster(0, 3)})});
  write_file(name_, good);
  write_file(name_ + ".tmp", Bytes(1536, 0x55));
  ASSERT_EQ(open(), 0u);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(name_ + ".tmp"));
  EXPECT_EQ(read_file(name_), good);
  EXPECT_EQ(clusters(), std::vector<u32>{3});
}

TEST_F(Journal, WithoutReadingTheListStartsEmptyAndTheFileIsKept) {
  const Bytes good = jt::journal_file({jt::log_block({jt::add_cluster(0, 3)})});
  write_file(name_, good);
  ASSERT_EQ(open(/*no_read=*/true), 0u);
  EXPECT_TRUE(zn_journal_is_empty(journal_));
  EXPECT_EQ(zn_journal_get_size(journal_), 1024u);
  EXPECT_EQ(read_file(name_), good);
}

// Creating a missing journal failed at each of its operations in turn:
// the open fails, and no file and no disk use are left behind (or, past
// the last operation, the empty journal is there and counted).
TEST_F(Journal, ACreateFailingAtAnyOperationLeavesNothing) {
  for (u64 k = 1;; k++) {
    SCOPED_TRACE(k);
    const hx_seam_plan plan = {k, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&plan);
    const u64 es = open();
    hx_crash_seam_disarm();
    if (!hx_crash_seam_fired()) {
      ASSERT_EQ(es, 0u);
      EXPECT_EQ(read_file(name_), jt::journal_file({}));
      EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 512);
      break;
    }
    ASSERT_NE(es, 0u);
    es_free(es);
    EXPECT_EQ(journal_, nullptr);
    EXPECT_FALSE(hx_disk_test::exists_nofollow(name_));
    EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 0);
  }
}

// Every operation of an add failed in turn: the add reports the failure
// naming the temporary file, the journal on disk is the previous one or the
// new one whole, and the entry stays in the list for the next write.
TEST_F(Journal, AnAddFailingAtAnyOperationLeavesAWholeJournal) {
  ASSERT_EQ(open(), 0u);
  ASSERT_EQ(zn_journal_add_blob(journal_, nullptr, tag_of(1, 16).data()), 0u);
  Bytes before = read_file(name_);
  u64 k = 1;
  for (;; k++) {
    SCOPED_TRACE(k);
    const hx_seam_plan plan = {k, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&plan);
    const u64 es = zn_journal_add_blob(journal_, nullptr, tag_of(2, 16).data());
    hx_crash_seam_disarm();
    if (!hx_crash_seam_fired()) {
      ASSERT_EQ(es, 0u);
      break;
    }
    ASSERT_NE(es, 0u);
    EXPECT_TRUE(jt::has_line(
        es, "An error was encountered while writing to the journal file \"" + name_ + ".tmp\"."));
    es_free(es);
    {
      zn_journal* seen = nullptr;
      ASSERT_EQ(zn_journal_open(name_.c_str(), nullptr, settings_, stats_, false, &seen), 0u);
      const u64 n = zn_journal_entry_count(seen);
      EXPECT_TRUE(n == 1 || n == 2) << n;
      if (n == 1) {
        EXPECT_EQ(read_file(name_), before);
      }
      ASSERT_EQ(zn_journal_close(seen, nullptr, true), 0u);
    }
    // The failed add is still listed and goes out with the next write.
    ASSERT_EQ(zn_journal_write(journal_, nullptr), 0u);
    reopen_compacted();
    EXPECT_EQ(tags(), (std::vector<Bytes>{tag_of(1, 16), tag_of(2, 16)}));
    ASSERT_EQ(zn_journal_clear(journal_, nullptr), 0u);
    ASSERT_EQ(zn_journal_add_blob(journal_, nullptr, tag_of(1, 16).data()), 0u);
    before = read_file(name_);
  }
  // Open of the temporary, its log and header writes, the file sync, the
  // rename and the directory sync at least.
  EXPECT_GE(k, 6u);
}

}  // namespace zn_journal_test
}  // namespace
