// The master journal over a scratch store root: what it takes in at open
// (journals, foreign names, corrupt files into the quarantine), how it lends
// and takes back journals (free, parked, merged; a failed merge loses
// nothing), its lists and clear, and the count state it keeps.
#include "zarnel/journal/zn_master_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

namespace {
namespace zn_master_journal_test {

typedef std::vector<u8> Bytes;

// A store root with the objects the master journal borrows, and helpers
// that write the journal files a previous run would have left.
class MasterJournal : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (dir_.empty()) return;
    file_initialise();
    root_ = dir_ + "/store/";
    journals_ = root_ + "journal/";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(journals_.c_str(), 0755), 0);
    ASSERT_EQ(hx_quarantine_create(nullptr, 0, p("quarantine").c_str(), 1 << 30,
                                   HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine_),
              0u);
    width_ = zn_settings_get_tag_width(settings_);
  }
  void TearDown() override {
    if (master_ != nullptr) {
      EXPECT_EQ(zn_master_journal_destroy(master_, log_.get()), 0u);
    }
    hx_quarantine_destroy(quarantine_);
    zn_states_destroy(states_);
    zn_statistics_destroy(statistics_);
    zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  u64 open() {
    return zn_master_journal_create(log_.get(), root_.c_str(), settings_, statistics_, states_,
                                    states_file().c_str(), quarantine_, &master_);
  }
  void reopen() {
    ASSERT_EQ(zn_master_journal_destroy(master_, log_.get()), 0u);
    master_ = nullptr;
    ASSERT_EQ(open(), 0u);
  }
  std::string states_file() const { return root_ + "states.dat"; }
  std::string file(u64 number) const {
    char name[16];
    std::snprintf(name, sizeof name, "%04lu.dat", static_cast<unsigned long>(number));
    return journals_ + name;
  }

  Bytes tag(u8 first) const {
    Bytes t(width_, 0x11);
    t[0] = first;
    return t;
  }
  // Journal file `number` as a previous run left it: these tags and
  // cluster numbers added.
  void leave(u64 number, std::vector<u8> tags, std::vector<u32> clusters = {}) {
    zn_journal* j = nullptr;
    ASSERT_EQ(zn_journal_open(file(number).c_str(), nullptr, settings_, statistics_, false, &j),
              0u);
    for (u8 t : tags) ASSERT_EQ(zn_journal_add_blob(j, nullptr, tag(t).data()), 0u);
    array_t* numbers = array_create(sizeof(u32));
    for (u32 c : clusters) array_append(numbers, &c);
    ASSERT_EQ(zn_journal_add_clusters(j, nullptr, numbers), 0u);
    array_destroy(numbers);
    ASSERT_EQ(zn_journal_close(j, nullptr, false), 0u);
  }
  void add(zn_journal* j, std::vector<u8> tags) {
    for (u8 t : tags) ASSERT_EQ(zn_journal_add_blob(j, nullptr, tag(t).data()), 0u);
  }
  // The first bytes of the tags the master journal lists.
  std::vector<u8> listed() {
    array_t* tags = zn_master_journal_get_blob_tags(master_);
    std::vector<u8> firsts;
    for (u64 i = 0; i < array_get_length(tags); i++)
      firsts.push_back(static_cast<const u8*>(array_get_element(tags, i))[0]);
    array_destroy(tags);
    return firsts;
  }
  std::vector<u32> clusters() {
    array_t* numbers = zn_master_journal_get_cluster_numbers(master_);
    std::vector<u32> out;
    for (u64 i = 0; i < array_get_length(numbers); i++)
      out.push_back(*static_cast<const u32*>(array_get_element(numbers, i)));
    array_destroy(numbers);
    return out;
  }
  i64 count_state() const { return zn_states_get(states_, ZN_STATES_MASTER_JOURNAL_COUNT); }

  std::string root_, journals_;
  zn_settings* settings_ = zn_settings_create();
  zn_statistics* statistics_ = zn_statistics_create();
  zn_states* states_ = zn_states_create();
  hx_quarantine* quarantine_ = nullptr;
  hx_disk_test::CapturedLog log_;
  zn_master_journal* master_ = nullptr;
  u64 width_ = 0;
};

std::string text_of(u64 es) {
  std::string all;
  for (u64 i = 0; i < es_count(es); i++) all += std::string(es_message(es, i)) + "\n";
  return all;
}

TEST_F(MasterJournal, MissingDirectoryIsRecreatedAndTheJournalIncomplete) {
  hx_disk_test::remove_tree(journals_);
  settings_->version = 100;
  ASSERT_EQ(open(), 0u);
  EXPECT_TRUE(log_.has(LOG_WARNING, "Journal directory is missing. Recreating..."));
  EXPECT_TRUE(zn_master_journal_is_incomplete(master_));
  EXPECT_TRUE(std::filesystem::is_directory(journals_));
  EXPECT_EQ(zn_master_journal_get_slot_count(master_), 0u);
  EXPECT_EQ(zn_settings_get_version(settings_), 116u) << "raised to what reads a master journal";
  // A store already past it keeps its version.
  settings_->version = 125;
  reopen();
  EXPECT_EQ(zn_settings_get_version(settings_), 125u);
  EXPECT_FALSE(zn_master_journal_is_incomplete(master_));
}

// Only a whole name of four digits and ".dat" is a journal: "a0005.dat" or
// "10005.dat" taken in as journal 5 would give two slots the number 5 and
// send clear and acquire to "0005.dat", another file.
TEST_F(MasterJournal, OnlyAWholeFourDigitNameIsAJournal) {
  const char* foreign[] = {"0005.dat.bak", "a0005.dat", "10005.dat", "005.dat", "0005.DAT"};
  for (const char* name : foreign) hx_disk_test::write_text(journals_ + name, "not a journal");
  ASSERT_EQ(mkdir((journals_ + "0007.dat").c_str(), 0755), 0);
  leave(5, {1});
  ASSERT_EQ(open(), 0u);
  for (const char* name : foreign) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(
        log_.has(LOG_WARNING, "Repository contains foreign file \"" + journals_ + name + "\"."));
    EXPECT_EQ(hx_disk_test::read_text(journals_ + name), "not a journal") << "left alone";
  }
  EXPECT_TRUE(log_.has(LOG_WARNING, "foreign file \"" + journals_ + "0007.dat\"."));
  EXPECT_EQ(zn_master_journal_get_slot_count(master_), 1u);
  EXPECT_FALSE(zn_master_journal_is_incomplete(master_));
  EXPECT_EQ(hx_quarantine_get_event_count(quarantine_), 0);
  EXPECT_EQ(listed(), std::vector<u8>{1});
}

TEST_F(MasterJournal, AcquireTakesTheLowestFreeNumberAndCountsIt) {
  for (u64 n : {0, 1, 3}) leave(n, {});
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(count_state(), 3) << "an unset count takes the files found";
  EXPECT_TRUE(log_.has(LOG_NOTICE, "Master journal count has been set to 3."));
  std::vector<zn_journal*> lent(4);
  for (zn_journal*& j : lent) ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &j), 0u);
  EXPECT_TRUE(std::filesystem::exists(file(2)));
  EXPECT_EQ(count_state(), 4);
  EXPECT_EQ(zn_master_journal_get_slot_count(master_), 4u);
  EXPECT_EQ(zn_master_journal_get_size(master_), 4u * 512);
  // Saved, not only set: a fresh states object reads 4 back.
  zn_states* saved = zn_states_create();
  ASSERT_EQ(zn_states_load(saved, nullptr, nullptr, states_file().c_str(), true), 0u);
  EXPECT_EQ(zn_states_get(saved, ZN_STATES_MASTER_JOURNAL_COUNT), 4);
  zn_states_destroy(saved);
  EXPECT_EQ(hx::assertion_message([&] { zn_master_journal_destroy(master_, nullptr); }),
            "Still active.");
  for (zn_journal* j : lent) ASSERT_EQ(zn_master_journal_release(master_, nullptr, j, true), 0u);
}

TEST_F(MasterJournal, EveryNumberInUseRefusesTheAcquire) {
  ASSERT_EQ(open(), 0u);
  zn_master_journal_set_file_limit(master_, 2);
  zn_journal* a = nullptr;
  zn_journal* b = nullptr;
  zn_journal* c = reinterpret_cast<zn_journal*>(0x1);
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &a), 0u);
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &b), 0u);
  const u64 es = zn_master_journal_acquire(master_, nullptr, &c);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
  EXPECT_EQ(text_of(es), "Every journal file number is in use.\n");
  es_free(es);
  EXPECT_EQ(c, nullptr);
  // A release makes room again.
  ASSERT_EQ(zn_master_journal_release(master_, nullptr, a, true), 0u);
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &c), 0u);
  EXPECT_EQ(c, a);
  for (zn_journal* j : {b, c}) ASSERT_EQ(zn_master_journal_release(master_, nullptr, j, true), 0u);
}

// The count state is what tells a later open that a file went missing:
// an acquire or a clear that cannot save it fails.
TEST_F(MasterJournal, UnsavedCountFailsAcquireAndClear) {
  hx_disk_test::remove_tree(journals_);
  const std::string nowhere = root_ + "missing/states.dat";
  ASSERT_EQ(zn_master_journal_create(nullptr, root_.c_str(), settings_, statistics_, states_,
                                     nowhere.c_str(), quarantine_, &master_),
            0u);
  zn_journal* j = reinterpret_cast<zn_journal*>(0x1);
  u64 es = zn_master_journal_acquire(master_, nullptr, &j);
  EXPECT_NE(es, 0u);
  EXPECT_NE(text_of(es).find("Error setting master journal count."), std::string::npos)
      << text_of(es);
  es_free(es);
  EXPECT_EQ(j, nullptr);
  EXPECT_EQ(zn_master_journal_get_slot_count(master_), 0u);
  es = zn_master_journal_clear(master_, nullptr);
  EXPECT_NE(es, 0u);
  es_free(es);
  EXPECT_TRUE(zn_master_journal_is_incomplete(master_)) << "still incomplete: nothing was saved";
}

TEST_F(MasterJournal, CountStateAgainstTheFilesFound) {
  struct Case {
    i64 state;
    bool warned;
    bool incomplete;
    i64 after;
  } cases[] = {
      {5, true, true, 5},    // files missing: their entries are lost
      {2, true, false, 2},   // more files than counted: all are read
      {3, false, false, 3},  // as counted
      {0, false, false, 3},  // never counted: takes what is there
  };
  for (u64 n : {0, 1, 2}) leave(n, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    zn_states_set(states_, ZN_STATES_MASTER_JOURNAL_COUNT, c.state);
    hx_disk_test::CapturedLog log;
    ASSERT_EQ(zn_master_journal_create(log.get(), root_.c_str(), settings_, statistics_, states_,
                                       states_file().c_str(), quarantine_, &master_),
              0u);
    const std::string warning = "Expected master journal count was " + std::to_string(c.state) +
                                ", but there are 3 journal files.";
    EXPECT_EQ(log.has(LOG_WARNING, warning), c.warned);
    EXPECT_EQ(zn_master_journal_is_incomplete(master_), c.incomplete);
    EXPECT_EQ(count_state(), c.after);
    ASSERT_EQ(zn_master_journal_destroy(master_, nullptr), 0u);
    master_ = nullptr;
  }
}

// A corrupt file never fails the open: it is preserved with the settings
// in one quarantine event, counted, and the lists say they are incomplete;
// clear rewrites it empty and makes its slot free.
TEST_F(MasterJournal, CorruptFileIsQuarantinedOnceAndClearedEmpty) {
  leave(0, {1});
  leave(1, {2, 3});
  std::string bytes = hx_disk_test::read_text(file(1));
  bytes[512 + 20] ^= 0x40;  // a log's entry byte: its digest no longer matches
  hx_disk_test::write_text(file(1), bytes);
  ASSERT_EQ(open(), 0u);
  EXPECT_TRUE(zn_master_journal_is_incomplete(master_));
  EXPECT_TRUE(log_.has(
      LOG_WARNING, "Journal file \"" + file(1) + "\" is corrupt. Internal reference #27E3DAEE."));
  EXPECT_EQ(hx_quarantine_get_event_count(quarantine_), 1);
  const i64 quarantined = zn_statistics_get(statistics_, ZN_STAT_QUARANTINE_DISK);
  EXPECT_GE(quarantined, static_cast<i64>(bytes.size()));
  EXPECT_GE(zn_statistics_get(statistics_, ZN_STAT_DISK), quarantined);
  std::string captured;
  for (const auto& e : std::filesystem::recursive_directory_iterator(p("quarantine")))
    if (e.path().extension() == ".txt")
      captured += hx_disk_test::read_text(e.path().string()) + "|";
  EXPECT_NE(captured.find("journal file"), std::string::npos) << captured;
  EXPECT_NE(captured.find("serialized settings"), std::string::npos) << captured;
  EXPECT_EQ(zn_master_journal_get_slot_count(master_), 2u);
  EXPECT_EQ(listed(), std::vector<u8>{1}) << "the corrupt file lists nothing";
  EXPECT_EQ(zn_master_journal_get_size(master_), 2u * 512) << "journal 0 alone";

  // Until cleared the number stays taken: acquire does not hand out 1.
  zn_journal* j = nullptr;
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &j), 0u);
  EXPECT_TRUE(std::filesystem::exists(file(2)));
  ASSERT_EQ(zn_master_journal_release(master_, nullptr, j, true), 0u);

  ASSERT_EQ(zn_master_journal_clear(master_, nullptr), 0u);
  EXPECT_FALSE(zn_master_journal_is_incomplete(master_));
  EXPECT_TRUE(zn_master_journal_is_empty(master_));
  EXPECT_EQ(hx_disk_test::read_text(file(1)).size(), 512u) << "rewritten as an empty journal";
  EXPECT_EQ(count_state(), 3);
  reopen();
  EXPECT_EQ(hx_quarantine_get_event_count(quarantine_), 1) << "quarantined once";
  EXPECT_FALSE(zn_master_journal_is_incomplete(master_));
  EXPECT_EQ(zn_master_journal_get_slot_count(master_), 3u);
}

TEST_F(MasterJournal, ListsComeFromLeftoverFilesOnlyAndClearEmptiesThem) {
  leave(0, {3, 1}, {0, 5});
  leave(1, {1, 2}, {3, 5});
  leave(2, {});
  ASSERT_EQ(open(), 0u);
  EXPECT_TRUE(log_.has(LOG_WARNING, "Journal is not empty."));
  EXPECT_FALSE(zn_master_journal_is_empty(master_));
  EXPECT_EQ(listed(), (std::vector<u8>{1, 2, 3}));
  EXPECT_EQ(clusters(), (std::vector<u32>{3, 5})) << "cluster 0 is never listed";
  // What this run lends and parks is not an earlier run's.
  zn_journal* j = nullptr;
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &j), 0u);
  add(j, {9});
  ASSERT_EQ(zn_master_journal_release(master_, nullptr, j, true), 0u);
  EXPECT_EQ(listed(), (std::vector<u8>{1, 2, 3}));

  ASSERT_EQ(zn_master_journal_clear(master_, nullptr), 0u);
  EXPECT_TRUE(zn_master_journal_is_empty(master_));
  EXPECT_EQ(listed(), std::vector<u8>{});
  EXPECT_EQ(clusters(), std::vector<u32>{});
  EXPECT_EQ(hx_disk_test::read_text(file(0)).size(), 512u);
  reopen();
  EXPECT_EQ(listed(), std::vector<u8>{9}) << "the parked journal is the next run's leftover";
}

TEST_F(MasterJournal, ReleaseFreesParksOrMerges) {
  ASSERT_EQ(open(), 0u);
  zn_journal* a = nullptr;
  zn_journal* b = nullptr;
  zn_journal* again = nullptr;
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &a), 0u);
  // Empty, or not kept: free, and lent again first.
  ASSERT_EQ(zn_master_journal_release(master_, nullptr, a, true), 0u);
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &again), 0u);
  EXPECT_EQ(again, a);
  add(a, {1});
  ASSERT_EQ(zn_master_journal_release(master_, nullptr, a, false), 0u);
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &again), 0u);
  EXPECT_EQ(again, a);
  ASSERT_EQ(zn_journal_clear(a, nullptr), 0u);

  // Live and kept with no parked journal: parked, not lent again.
  add(a, {1, 2});
  ASSERT_EQ(zn_master_journal_release(master_, nullptr, a, true), 0u);
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &b), 0u);
  EXPECT_NE(b, a);

  // Live and kept with a parked journal: merged in one write of the parked
  // file, and this journal emptied and free.
  add(b, {2, 3, 4});
  const std::string record = p("record");
  const int fd = ::open(record.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  hx_seam_plan plan{0, HX_SEAM_EXIT, fd};
  hx_crash_seam_arm(&plan);
  const u64 es = zn_master_journal_release(master_, nullptr, b, true);
  hx_crash_seam_disarm();
  close(fd);
  ASSERT_EQ(es, 0u);
  int replaced_parked = 0;
  for (const hx_crash::Record& r : hx_crash::read_records(record))
    if (r.op == HX_SEAM_RENAME && r.path2 == file(0)) replaced_parked++;
  EXPECT_EQ(replaced_parked, 1);
  EXPECT_TRUE(zn_journal_is_empty(b));
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &again), 0u);
  EXPECT_EQ(again, b) << "free again";
  ASSERT_EQ(zn_master_journal_release(master_, nullptr, b, true), 0u);
  reopen();
  EXPECT_EQ(listed(), (std::vector<u8>{1, 2, 3, 4}));
}

// A merge whose write of the parked file fails must not lose the entries:
// the released journal keeps them and is parked too.
TEST_F(MasterJournal, FailedMergeLeavesBothParked) {
  ASSERT_EQ(open(), 0u);
  zn_journal* a = nullptr;
  zn_journal* b = nullptr;
  zn_journal* c = nullptr;
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &a), 0u);
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &b), 0u);
  add(a, {1});
  ASSERT_EQ(zn_master_journal_release(master_, nullptr, a, true), 0u);
  add(b, {2, 3});
  hx_seam_plan plan{1, HX_SEAM_FAIL_EIO, -1};  // the parked file's first write step
  hx_crash_seam_arm(&plan);
  const u64 es = zn_master_journal_release(master_, nullptr, b, true);
  hx_crash_seam_disarm();
  EXPECT_NE(es, 0u);
  es_free(es);
  EXPECT_FALSE(zn_journal_is_empty(b)) << "the entries stay where they are durable";
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &c), 0u);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b) << "parked, not lent";
  ASSERT_EQ(zn_master_journal_release(master_, nullptr, c, true), 0u);
  reopen();
  EXPECT_EQ(listed(), (std::vector<u8>{1, 2, 3}));
}

// Sessions on several threads borrow, write and give back at once; the
// lock keeps the slots whole and every kept entry ends up listed.
TEST_F(MasterJournal, ConcurrentSessionsKeepEveryEntry) {
  ASSERT_EQ(open(), 0u);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        zn_journal* j = nullptr;
        if (zn_master_journal_acquire(master_, nullptr, &j) != 0) {
          failures[t]++;
          return;
        }
        const Bytes t_tag = tag(static_cast<u8>(1 + t * kRounds + r));
        u64 es = zn_journal_add_blob(j, nullptr, t_tag.data());
        (void)zn_master_journal_get_size(master_);
        es = es_merge(es, zn_master_journal_release(master_, nullptr, j, true));
        if (es != 0) {
          es_free(es);
          failures[t]++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // At most one journal per thread lent at once, and the parked one.
  EXPECT_LE(zn_master_journal_get_slot_count(master_), static_cast<u64>(kThreads + 1));
  reopen();
  std::vector<u8> all;
  for (int n = 1; n <= kThreads * kRounds; n++) all.push_back(static_cast<u8>(n));
  EXPECT_EQ(listed(), all);
}

TEST_F(MasterJournal, MisuseAsserts) {
  ASSERT_EQ(open(), 0u);
  zn_journal* j = nullptr;
  ASSERT_EQ(zn_master_journal_acquire(master_, nullptr, &j), 0u);
  ASSERT_EQ(zn_master_journal_release(master_, nullptr, j, true), 0u);
  EXPECT_EQ(hx::assertion_message([&] { zn_master_journal_release(master_, nullptr, j, true); }),
            "Journal is not currently active.");
  zn_journal* stranger = reinterpret_cast<zn_journal*>(0x10);
  EXPECT_EQ(
      hx::assertion_message([&] { zn_master_journal_release(master_, nullptr, stranger, true); }),
      "Unknown journal.");
  rope* name = zn_master_journal_file_name(master_, 7);
  EXPECT_EQ(std::string(rope_cstr(name)), journals_ + "0007.dat");
  rope_destroy(name);
  EXPECT_EQ(hx::assertion_message([&] { zn_master_journal_file_name(master_, 10000); }),
            "Number too high.");
  EXPECT_EQ(hx::assertion_message([&] { zn_master_journal_check(nullptr); }),
            "Master journal is NULL.");
}

}  // namespace zn_master_journal_test
}  // namespace
