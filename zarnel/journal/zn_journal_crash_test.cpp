// The journal file under the crash seam: a sequence of adds, removes, a
// flush and a close, ended (killed, failed, or cut off by a power cut) at
// each of its file operations in turn. On reopen the journal opens, lists
// the state of its last acknowledged write or of the write in flight, and
// so every acknowledged add (the directory entry of the renamed file is
// synced before an add returns); nothing never added appears, and a
// leftover temporary never hides the journal.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/settings/zn_settings.h"

namespace {
namespace zn_journal_crash_test {

std::vector<u8> tag(u8 first) {
  std::vector<u8> t(16, first);
  t[15] = 0x5A;
  return t;
}

// The listed keys as text: "t<first byte>" per tag, "c<number>" per cluster.
std::string state_of(zn_journal* j) {
  std::string out;
  array_t* tags = zn_journal_get_blob_tags(j);
  for (u64 i = 0; i < array_get_length(tags); i++)
    out += "t" + std::to_string(static_cast<const u8*>(array_get_element(tags, i))[0]) + " ";
  array_destroy(tags);
  array_t* clusters = zn_journal_get_cluster_numbers(j);
  for (u64 i = 0; i < array_get_length(clusters); i++)
    out += "c" + std::to_string(*static_cast<const u32*>(array_get_element(clusters, i))) + " ";
  array_destroy(clusters);
  return out;
}

class JournalCrash : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    root_ = dir_ + "/root";
    name_ = root_ + "/0000.dat";
  }
  void TearDown() override {
    zn_statistics_destroy(stats_);
    zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  // A journal listing tag 1, written before the run.
  void setup() {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    zn_journal* j = nullptr;
    ASSERT_EQ(zn_journal_open(name_.c_str(), nullptr, settings_, stats_, false, &j), 0u);
    ASSERT_EQ(zn_journal_add_blob(j, nullptr, tag(1).data()), 0u);
    ASSERT_EQ(zn_journal_close(j, nullptr, false), 0u);
  }

  // The sequence; `acknowledged` (when not NULL) gets the seam's count as
  // each write returns. 0 when it ran to its end, else the failing step.
  int work(std::vector<u64>* acknowledged) {
    zn_journal* j = nullptr;
    u64 es = zn_journal_open(name_.c_str(), nullptr, settings_, stats_, false, &j);
    if (es != 0) return es_free(es), 1;
    array_t* clusters = array_create(4);
    for (u32 n : {5u, 6u}) array_append(clusters, &n);
    int step = 0;
    auto done = [&](u64 e) {
      step++;
      if (e != 0) {
        es_free(e);
        return false;
      }
      if (acknowledged != nullptr) acknowledged->push_back(hx_crash_seam_count());
      return true;
    };
    bool ok = done(zn_journal_add_blob(j, nullptr, tag(2).data())) &&
              done(zn_journal_add_clusters(j, nullptr, clusters));
    if (ok) {
      zn_journal_remove_blob(j, tag(2).data());
      ok = done(zn_journal_add_blob(j, nullptr, tag(3).data()));
    }
    if (ok) {
      zn_journal_remove_cluster(j, 5);
      ok = done(zn_journal_flush(j, nullptr));
    }
    array_destroy(clusters);
    es = zn_journal_close(j, nullptr, !ok);
    if (ok)
      ok = done(es);
    else if (es != 0)
      es_free(es);
    return ok ? 0 : 1 + step;
  }

  std::string root_, name_;
  zn_settings* settings_ = zn_settings_create();
  zn_statistics* stats_ = zn_statistics_create();
};

TEST_F(JournalCrash, AReopenListsTheLastAcknowledgedWriteOrTheOneInFlight) {
  // The state after each write, the setup's first.
  const std::vector<std::string> states = {"t1 ",          "t1 t2 ",    "t1 t2 c5 c6 ",
                                           "t1 t3 c5 c6 ", "t1 t3 c6 ", "t1 t3 c6 "};
  // Where each write of the sequence returns, counted by an unarmed run.
  std::vector<u64> acknowledged;
  setup();
  const hx_seam_plan count_only = {0, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&count_only);
  ASSERT_EQ(work(&acknowledged), 0);
  hx_crash_seam_disarm();
  ASSERT_EQ(acknowledged.size(), states.size() - 1);

  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2, 3, 4, 5, 6};
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return work(nullptr); },
        [&](const hx_crash::Outcome& out) {
          SCOPED_TRACE("k " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
          // Writes returned before operation k.
          u64 done = 0;
          while (done < acknowledged.size() && acknowledged[done] < out.k) done++;
          // The journal's name stands whatever temporary lies beside it.
          EXPECT_TRUE(hx_disk_test::exists_nofollow(name_));
          zn_journal* j = nullptr;
          const u64 es = zn_journal_open(name_.c_str(), nullptr, settings_, stats_, false, &j);
          ASSERT_EQ(es, 0u) << es_message(es, 0);
          const std::string now = state_of(j);
          const std::string& next = states[std::min(done + 1, states.size() - 1)];
          EXPECT_TRUE(now == states[done] || now == next)
              << "listed " << now << " acknowledged " << states[done];
          EXPECT_EQ(zn_journal_close(j, nullptr, true), 0u);
        });
    EXPECT_EQ(ops, acknowledged.back());
  }
}

}  // namespace zn_journal_crash_test
}  // namespace
