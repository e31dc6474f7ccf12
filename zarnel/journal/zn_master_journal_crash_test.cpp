// The master journal under the crash seam: a scripted run (acquire, adds,
// a remove and flush, release with keep that parks and then merges, the
// reopen and clear) is ended, failed or cut off by a power cut at each of
// its mutating operations in turn. On reopen the master journal opens,
// complete (every write goes through a synced temporary file and
// directory, so no stop leaves a corrupt file), every add the run was told is
// durable is listed until a clear was acknowledged, nothing the run never
// began to add appears, and no temporary file stands in for a journal or
// outlives its open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"

namespace {
namespace zn_master_journal_crash_test {

// What the run was told, appended outside the rebuilt root by plain
// writes (no seam): "?n" an add of tag n began, "+n" it returned durable,
// "R" the flush of tag 1's remove began, "K" the clear began, "C" it
// returned.
class Acks {
 public:
  explicit Acks(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_APPEND)) {}
  ~Acks() { ::close(fd_); }
  Acks(const Acks&) = delete;
  Acks& operator=(const Acks&) = delete;
  void note(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(84);
  }

 private:
  int fd_;
};

class MasterJournalCrash : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (dir_.empty()) return;
    file_initialise();
    root_ = dir_ + "/store";
    acks_ = dir_ + "/acks";
  }
  void setup() {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/journal").c_str(), 0755), 0);
    hx_disk_test::write_text(acks_, "");
  }
  std::string store() const { return root_ + "/"; }
  std::string states_file() const { return root_ + "/states.dat"; }

  // The scripted run, in the child. Any failure gives up at once: the
  // check holds what was acknowledged until then.
  int work() {
    Acks acks(acks_);
    zn_settings* settings = zn_settings_create();
    zn_statistics* statistics = zn_statistics_create();
    zn_states* states = zn_states_create();
    hx_quarantine* quarantine = nullptr;
    if (hx_quarantine_create(nullptr, 0, (dir_ + "/quarantine").c_str(), 1 << 20,
                             HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine) != 0)
      return 2;
    const u64 width = zn_settings_get_tag_width(settings);
    zn_master_journal* m = nullptr;
    auto open = [&] {
      return zn_master_journal_create(nullptr, store().c_str(), settings, statistics, states,
                                      states_file().c_str(), quarantine, &m) == 0;
    };
    auto add = [&](zn_journal* j, u8 n) {
      std::vector<u8> tag(width, 0x5A);
      tag[0] = n;
      acks.note("?" + std::to_string(n));
      if (zn_journal_add_blob(j, nullptr, tag.data()) != 0) return false;
      acks.note("+" + std::to_string(n));
      return true;
    };
    zn_journal* a = nullptr;
    zn_journal* b = nullptr;
    if (!open()) return 3;
    if (zn_master_journal_acquire(m, nullptr, &a) != 0) return 4;
    if (!add(a, 1) || !add(a, 2)) return 5;
    if (zn_master_journal_acquire(m, nullptr, &b) != 0) return 6;
    if (!add(b, 3)) return 7;
    std::vector<u8> one(width, 0x5A);
    one[0] = 1;
    zn_journal_remove_blob(a, one.data());
    acks.note("R");
    if (zn_journal_flush(a, nullptr) != 0) return 8;
    if (zn_master_journal_release(m, nullptr, a, true) != 0) return 9;  // parked
    if (!add(b, 4)) return 10;
    if (zn_master_journal_release(m, nullptr, b, true) != 0) return 11;  // merged
    if (zn_master_journal_destroy(m, nullptr) != 0) return 15;
    if (!open()) return 16;
    acks.note("K");
    if (zn_master_journal_clear(m, nullptr) != 0) return 17;
    acks.note("C");
    if (zn_master_journal_destroy(m, nullptr) != 0) return 18;
    return 0;
  }

  void check(const hx_crash::Outcome& out) {
    SCOPED_TRACE("k " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
    std::set<u8> begun;
    std::set<u8> durable;
    bool clearing = false;
    bool cleared = false;
    bool removing = false;
    for (const std::string& line : lines(hx_disk_test::read_text(acks_))) {
      if (line == "K") clearing = true;
      if (line == "C") cleared = true;
      if (line == "R") removing = true;
      if (line[0] == '?') begun.insert(static_cast<u8>(std::stoi(line.substr(1))));
      if (line[0] == '+') durable.insert(static_cast<u8>(std::stoi(line.substr(1))));
    }
    if (removing) durable.erase(1);  // its remove may have landed

    zn_settings* settings = zn_settings_create();
    zn_statistics* statistics = zn_statistics_create();
    zn_states* states = zn_states_create();
    if (std::filesystem::exists(states_file())) {
      const u64 es = zn_states_load(states, nullptr, statistics, states_file().c_str(), true);
      EXPECT_EQ(es, 0u) << es_text(es, 3);
      if (es != 0) es_free(es);
    }
    hx_quarantine* quarantine = nullptr;
    ASSERT_EQ(hx_quarantine_create(nullptr, 0, (dir_ + "/check-quarantine").c_str(), 1 << 20,
                                   HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine),
              0u);
    zn_master_journal* m = nullptr;
    const u64 es = zn_master_journal_create(nullptr, store().c_str(), settings, statistics, states,
                                            states_file().c_str(), quarantine, &m);
    ASSERT_EQ(es, 0u) << es_text(es, 3);
    // Every write goes through a synced temporary file and directory: no
    // stop leaves a file that fails recovery or a count above the files.
    EXPECT_FALSE(zn_master_journal_is_incomplete(m));
    std::set<u8> listed;
    array_t* tags = zn_master_journal_get_blob_tags(m);
    for (u64 i = 0; i < array_get_length(tags); i++)
      listed.insert(static_cast<const u8*>(array_get_element(tags, i))[0]);
    array_destroy(tags);
    EXPECT_EQ(zn_master_journal_destroy(m, nullptr), 0u);
    hx_quarantine_destroy(quarantine);
    zn_states_destroy(states);
    zn_statistics_destroy(statistics);
    zn_settings_destroy(settings);

    for (u8 n : listed) EXPECT_TRUE(begun.count(n)) << "tag " << int(n) << " was never added";
    if (cleared) {
      EXPECT_TRUE(listed.empty());
    } else if (!clearing) {
      for (u8 n : durable) EXPECT_TRUE(listed.count(n)) << "acknowledged tag " << int(n) << " lost";
    }
    // The open of a journal deletes its temporary file; one whose journal
    // was never renamed into place stays until that number is used, and
    // is never taken for a journal.
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/journal")) {
      if (e.path().extension() != ".tmp") continue;
      std::filesystem::path journal = e.path();
      journal.replace_extension();
      EXPECT_FALSE(std::filesystem::exists(journal)) << e.path() << " outlived its journal's open";
    }
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type at = 0;
    while (at < text.size()) {
      const std::string::size_type end = text.find('\n', at);
      if (end == std::string::npos) break;
      if (end > at) out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  std::string root_, acks_;
};

TEST_F(MasterJournalCrash, AcknowledgedAddsSurviveEveryStop) {
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2, 3};
    // The tree's strides (hx_crash::stride_of): kills at every operation,
    // the power cuts and failed operations at a share with each kind's
    // first. The failed merge has its own test.
    const u64 operations = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return work(); },
        [&](const hx_crash::Outcome& out) { check(out); });
    EXPECT_NE(operations, HX_NONE64);
    EXPECT_GT(operations, 20u);
  }
}

}  // namespace zn_master_journal_crash_test
}  // namespace
