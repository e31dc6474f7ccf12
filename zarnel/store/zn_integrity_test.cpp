// Integrity tracking: which clusters an unclean stop leaves suspect, over a
// real master journal in a scratch root (journal files a previous run
// left, or no journal directory at all for an incomplete journal).
#include "zarnel/store/zn_integrity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace {
namespace zn_integrity_test {

// Stores start from 41, so a run that checks uses 42. The type is signed to match what
// zn_states_get returns.
constexpr i64 kTag = 41;  // the integrity tag the previous run left

// A store root with the objects the integrity object borrows.
class Store {
 public:
  // The root must end in a slash, because the paths below are made by plain appending. The members
  // with initialisers already exist when this body runs, so the states can take the old tag here.
  // The expectations are non-fatal because a constructor cannot use the ASSERT macros.
  explicit Store(std::string root) : root_(std::move(root)) {
    zn_settings_small_testing::apply(settings_);
    zn_states_set(states_, ZN_STATES_INTEGRITY_TAG, kTag);
    EXPECT_EQ(mkdir(root_.c_str(), 0755), 0);
    EXPECT_EQ(hx_quarantine_create(nullptr, 0, (root_ + "quarantine").c_str(), 1 << 30,
                                   HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine_),
              0u);
  }
  // Teardown runs against the order of borrowing: the integrity object uses the journal and the
  // states, and the clusters and the journal were made with the settings and states, so those go
  // last. A test that never called create is fine for the integrity object, whose destroy accepts
  // NULL.
  ~Store() {
    zn_integrity_destroy(integrity_);
    for (zn_cluster* c : clusters_) zn_cluster_destroy(c);
    const u64 es = zn_master_journal_destroy(master_, nullptr);
    if (es != 0) es_free(es);
    hx_quarantine_destroy(quarantine_);
    zn_states_destroy(states_);
    zn_statistics_destroy(statistics_);
    zn_settings_destroy(settings_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string journals() const { return root_ + "journal/"; }
  std::string states_file() const { return root_ + "states.dat"; }
  // The journal directory as a previous run left it: journal file 0000
  // listing `listed`. No directory at all makes the journal incomplete.
  void leave_journal(const std::vector<u32>& listed) {
    ASSERT_EQ(mkdir(journals().c_str(), 0755), 0);
    // An empty list leaves the directory without a journal file, which gives a complete but empty
    // journal. That is a different case from not calling this method at all.
    if (listed.empty()) return;
    zn_journal* j = nullptr;
    ASSERT_EQ(zn_journal_open((journals() + "0000.dat").c_str(), nullptr, settings_, statistics_,
                              false, &j),
              0u);
    array_t* numbers = array_create(sizeof(u32));
    for (u32 c : listed) array_append(numbers, &c);
    ASSERT_EQ(zn_journal_add_clusters(j, nullptr, numbers), 0u);
    array_destroy(numbers);
    ASSERT_EQ(zn_journal_close(j, nullptr, false), 0u);
    // The count in the states has to match the one file written above. This method therefore runs
    // before create, which hands these states to the master journal.
    zn_states_set(states_, ZN_STATES_MASTER_JOURNAL_COUNT, 1);
  }
  // Everything a previous run is meant to have left, both files and states, must be in place
  // before this call, since the mode is settled here. The master journal comes first because the
  // integrity object borrows it.
  void create(bool unclean) {
    ASSERT_EQ(zn_master_journal_create(nullptr, root_.c_str(), settings_, statistics_, states_,
                                       states_file().c_str(), quarantine_, &master_),
              0u);
    ASSERT_EQ(zn_integrity_create(master_, log_.get(), statistics_, states_, unclean, &integrity_),
              0u);
  }
  // A cluster whose header carries `tag`.
  zn_cluster* cluster(u32 number, i64 tag) {
    zn_cluster* c = zn_cluster_create(number, false, settings_, states_);
    zn_cluster_set_integrity_tag(c, static_cast<u32>(tag));
    // The fixture keeps ownership, so tests may use the pointer until the store is destroyed and
    // must not free it.
    clusters_.push_back(c);
    return c;
  }
  // Each call builds a new cluster object with exactly the given tag, so a stamp made through
  // zn_integrity_mark_checked on another object is not seen here.
  bool needs_check(u32 number, i64 tag) {
    return zn_integrity_cluster_needs_check(integrity_, cluster(number, tag));
  }
  i64 state(u32 id) const { return zn_states_get(states_, id); }
  i64 unclean_count() const {
    return zn_statistics_get(statistics_, ZN_STAT_UNCLEAN_SHUTDOWN_COUNT);
  }
  // Filtering by level keeps other log output from upsetting the exact comparisons in the tests.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines())
      if (line.first == LOG_WARNING) out.push_back(line.second);
    return out;
  }

  std::string root_;
  zn_settings* settings_ = zn_settings_create();
  zn_statistics* statistics_ = zn_statistics_create();
  zn_states* states_ = zn_states_create();
  hx_quarantine* quarantine_ = nullptr;
  hx_disk_test::CapturedLog log_;
  zn_master_journal* master_ = nullptr;
  zn_integrity* integrity_ = nullptr;
  std::vector<zn_cluster*> clusters_;
};

class ZnIntegrity : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::MemoryScratchTest::SetUp();
    if (dir_.empty()) return;
    file_initialise();
  }
  // A new store root of its own (a table's row each).
  std::unique_ptr<Store> store() {
    // The counter gives store1, store2 and so on, so one test can build several stores without the
    // constructor's mkdir meeting an existing directory. The final slash is the one Store relies
    // on.
    return std::make_unique<Store>(dir_ + "/store" + std::to_string(++made_) + "/");
  }
  int made_ = 0;
};

TEST_F(ZnIntegrity, CleanPoolWithAnEmptyJournalChecksNothingAndKeepsItsTag) {
  auto s = store();
  s->leave_journal({});
  s->create(false);
  EXPECT_FALSE(zn_integrity_is_checking(s->integrity_));
  EXPECT_EQ(s->state(ZN_STATES_INTEGRITY_TAG), kTag);
  EXPECT_EQ(s->state(ZN_STATES_UNCLEAN_SHUTDOWN), 0);
  EXPECT_EQ(s->unclean_count(), 0);
  EXPECT_TRUE(s->warnings().empty());
  // Tag 34 differs from the saved 41, yet the answer is false, because with checking off the tags
  // are not compared at all.
  EXPECT_FALSE(s->needs_check(3, kTag - 7));
}

// The decision at check-out, by what the last run left and the cluster's
// header tag (the new tag is kTag + 1 whenever checking starts).
TEST_F(ZnIntegrity, DecisionTable) {
  // The two flags describe what the last run left, and the cluster fields describe the one being
  // checked out. Every row leads to checking, so the loop can expect the new tag 42 throughout.
  struct Case {
    const char* name;
    bool journal_directory;  // false: incomplete journal, every cluster suspect
    bool unclean;
    u32 cluster;
    i64 cluster_tag;
    bool needs_check;
  };
  const std::vector<u32> listed = {40, 7, 12};  // the journal sorts them
  // The rows cover both ends and the middle of the sorted list 7, 12, 40, where a faulty search
  // would show. Cluster 8 falls in a gap and 41 lies just past the end, so neither is suspect
  // despite a stale tag. The rows with tag 42 show that a stamp from this run is enough in both
  // modes.
  const Case cases[] = {
      {"check all, stale tag", false, false, 99, kTag, true},
      {"check all, unstamped", false, true, 5, 0, true},
      {"check all, equal tag", false, false, 99, kTag + 1, false},
      {"listed, stale tag", true, false, 12, kTag, true},
      {"listed, highest", true, true, 40, 3, true},
      {"listed, lowest", true, false, 7, 0, true},
      {"listed, equal tag", true, false, 7, kTag + 1, false},
      {"unlisted, stale tag", true, false, 8, kTag, false},
      {"unlisted, above the list", true, true, 41, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each row keeps the tag at 41 beforehand; reusing one would raise it again
    // with every create.
    auto s = store();
    if (c.journal_directory) s->leave_journal(listed);
    s->create(c.unclean);
    EXPECT_TRUE(zn_integrity_is_checking(s->integrity_));
    EXPECT_EQ(s->state(ZN_STATES_INTEGRITY_TAG), kTag + 1);
    EXPECT_EQ(s->needs_check(c.cluster, c.cluster_tag), c.needs_check);
  }
}

TEST_F(ZnIntegrity, UncleanStopIsCountedMarkedAndWarned) {
  auto s = store();
  s->leave_journal({});
  s->create(true);
  EXPECT_EQ(s->unclean_count(), 1);
  EXPECT_EQ(s->state(ZN_STATES_UNCLEAN_SHUTDOWN), 1);
  EXPECT_EQ(s->warnings(), std::vector<std::string>{"The Zarnel was uncleanly shut down."});
  // Checking with nothing listed: no cluster waits for a check, yet the
  // mark stays until the checks complete.
  EXPECT_TRUE(zn_integrity_is_checking(s->integrity_));
  EXPECT_EQ(s->state(ZN_STATES_INTEGRITY_TAG), kTag + 1);
  // Tag 0 is stale against 42, so the empty list alone makes this false.
  EXPECT_FALSE(s->needs_check(3, 0));
}

TEST_F(ZnIntegrity, AnEarlierUncleanStopNotYetVerifiedKeepsChecking) {
  auto s = store();
  // The mark has to be set before create, which reads it to choose the second warning.
  zn_states_set(s->states_, ZN_STATES_UNCLEAN_SHUTDOWN, 1);
  s->leave_journal({});
  s->create(false);
  // The count stays at zero because the earlier stop is not counted a second time.
  EXPECT_EQ(s->unclean_count(), 0);
  EXPECT_EQ(s->warnings(), std::vector<std::string>{"The Zarnel has been shut down uncleanly in "
                                                    "the past and verify has not yet\ncompleted."});
  EXPECT_TRUE(zn_integrity_is_checking(s->integrity_));
  EXPECT_EQ(s->state(ZN_STATES_INTEGRITY_TAG), kTag + 1);
}

TEST_F(ZnIntegrity, UncleanWithAnIncompleteJournalChecksEveryClusterWhoseTagDiffers) {
  auto s = store();
  s->create(true);  // no journal directory: incomplete
  ASSERT_TRUE(zn_master_journal_is_incomplete(s->master_));
  // No list exists in this mode, so numbers far apart, up to 16777215, must all give the same
  // answer, decided by the tag.
  for (u32 number : {1u, 2u, 1000u, 0xFFFFFFu}) {
    SCOPED_TRACE(number);
    EXPECT_TRUE(s->needs_check(number, kTag));
    EXPECT_TRUE(s->needs_check(number, 0));
    EXPECT_FALSE(s->needs_check(number, kTag + 1));
  }
}

TEST_F(ZnIntegrity, MarkCheckedStampsTheCurrentTag) {
  auto s = store();
  s->leave_journal({9});
  s->create(true);
  // The same object is kept for both questions, since the needs_check helper would make a new
  // cluster without the stamp. Its tag goes from 41 to 42 between them.
  zn_cluster* c = s->cluster(9, kTag);
  ASSERT_TRUE(zn_integrity_cluster_needs_check(s->integrity_, c));
  zn_integrity_mark_checked(s->integrity_, c);
  EXPECT_EQ(zn_cluster_get_integrity_tag(c), static_cast<u32>(kTag + 1));
  EXPECT_FALSE(zn_integrity_cluster_needs_check(s->integrity_, c));
}

TEST_F(ZnIntegrity, DropListEndsTheChecksButNotCheckingItself) {
  // Both modes must end in the same state, with checking on, no list and check_all off.
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "check all" : "listed");
    auto s = store();
    if (!all) s->leave_journal({9});
    s->create(false);
    zn_integrity_drop_list(s->integrity_);
    // The normal strength is needed here, as the light check stops before the rules about
    // check_all and the list.
    zn_integrity_check(s->integrity_, HX_CHECK_NORMAL);
    EXPECT_TRUE(zn_integrity_is_checking(s->integrity_));
    // Tag 0 would still be stale in the check-all pass if the drop had left check_all set.
    EXPECT_FALSE(s->needs_check(9, 0));
  }
}

TEST_F(ZnIntegrity, CompleteEmptiesTheJournalAndEndsChecking) {
  auto s = store();
  s->leave_journal({9, 12});
  s->create(true);
  ASSERT_EQ(zn_integrity_complete(s->integrity_, s->log_.get()), 0u);
  EXPECT_TRUE(zn_master_journal_is_empty(s->master_));
  // The returned array is the caller's to free, even when it is empty.
  array_t* left = zn_master_journal_get_cluster_numbers(s->master_);
  EXPECT_EQ(array_get_length(left), 0u);
  array_destroy(left);
  EXPECT_FALSE(zn_integrity_is_checking(s->integrity_));
  EXPECT_EQ(s->state(ZN_STATES_UNCLEAN_SHUTDOWN), 0);
  // Completing does not take the tag back. The next run that checks would go on to 43, so stamps
  // made with 42 become stale then.
  EXPECT_EQ(s->state(ZN_STATES_INTEGRITY_TAG), kTag + 1);
  EXPECT_FALSE(s->needs_check(9, 0));
}

TEST_F(ZnIntegrity, CompleteWhoseJournalFailsChangesNothing) {
  auto s = store();
  s->leave_journal({9});
  s->create(true);
  // The journal saves its count into the states file: a directory there
  // makes that save, and so the emptying, fail.
  ASSERT_EQ(mkdir(s->states_file().c_str(), 0755), 0);
  // The failure has to come back before the mark, the list or the checking flag is touched. The
  // three expectations after it look at one of these each, the last proving that cluster 9 is
  // still listed.
  const u64 es = zn_integrity_complete(s->integrity_, s->log_.get());
  ASSERT_NE(es, 0u);
  es_free(es);
  EXPECT_TRUE(zn_integrity_is_checking(s->integrity_));
  EXPECT_EQ(s->state(ZN_STATES_UNCLEAN_SHUTDOWN), 1);
  EXPECT_TRUE(s->needs_check(9, 0));
}

TEST_F(ZnIntegrity, CheckOfNullAsserts) {
  // The light strength is enough, because the guard test comes before the strength is looked at.
  EXPECT_EQ(hx::assertion_message([] { zn_integrity_check(nullptr, HX_CHECK_LIGHT); }),
            "zn_integrity_check: Integrity is NULL.");
}

}  // namespace zn_integrity_test
}  // namespace
