// The disk stash under crashes and failing I/O. A test owner keeps a commit
// counter in its user header and runs commits that allocate, free, rewrite,
// create overflow lists and grow the stash. The crash seam ends it, cuts
// power or fails the call at each mutating operation in turn; the owner
// then reopens as the B+ tree does (replaying when the journal's user header
// is ahead of the data file's) and must find exactly the last acknowledged
// commit or the one in flight: every block of the stash equal to a
// reference run's after that commit, never a mix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_stash.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"

namespace {
namespace hx_disk_stash_crash_test {

using Bytes = std::vector<u8>;

// B 128, U 16, F 4: hb 2, main list capacity 11, growth 11, four free
// blocks at first; the commits below overflow and grow it.
constexpr u32 kB = 128;
constexpr u32 kU = 16;
constexpr u64 kCommits = 6;

u64 counter_of(const hx_block& header) {
  u64 v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<const u8*>(header.address)[i];
  return v;
}

Bytes file_of(const std::string& path) {
  std::string text = hx_disk_test::read_text(path);
  return Bytes(text.begin(), text.end());
}

// The first `blocks` blocks of a data file, bytes past its end as zeros.
Bytes logical_blocks(const std::string& path, u64 blocks) {
  Bytes b = file_of(path);
  b.resize(blocks * kB, 0);
  return b;
}

u64 block_count_of(const Bytes& data) {
  u64 v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | data[20 + i];
  return v;
}

// One line of the owner's side file, written with plain system calls the
// seam does not see.
void side_line(const std::string& side, const std::string& line) {
  int fd = open(side.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

// The owner's commits, the same decisions on every run. After each
// acknowledged commit it writes "ack N" to the side file and calls
// after(N); a failed commit writes "fail N state code journal-changed" and
// ends the run with 1.
template <class After>
int run_owner(const std::string& prefix, const std::string& side, After&& after) {
  hx_disk_test::CapturedLog lg;
  hx_disk_stash* st = nullptr;
  hx_block uh{nullptr, 0}, jh{nullptr, 0};
  bool existed = false, used = false;
  u64 es = hx_disk_stash_open(nullptr, prefix.c_str(), true, 1000, 0, "owner", nullptr, lg.get(),
                              &st, &uh, &existed, &used, &jh);
  if (es) {
    es_free(es);
    return 2;
  }
  hx_block_free_data(&uh);
  std::mt19937 rng(7);
  std::vector<u64> live;
  // allocate, free, rewrite per commit: growth, overflow creation, then
  // allocations that drain and refill the chain.
  const u32 plan[kCommits][3] = {{6, 0, 0},  {8, 2, 1}, {0, 12, 1},
                                 {14, 0, 2}, {2, 9, 1}, {5, 3, 2}};
  for (u64 counter = 1; counter <= kCommits; counter++) {
    const u32* p = plan[counter - 1];
    std::vector<u64> staged;
    for (u32 i = 0; i < p[0]; i++) {
      u64 index = 0;
      hx_disk_stash_allocate(st, &index);
      staged.push_back(index);
    }
    for (u32 i = 0; i < p[1] && !live.empty(); i++) {
      size_t at = rng() % live.size();
      hx_disk_stash_free(st, live[at]);
      live.erase(live.begin() + static_cast<long>(at));
    }
    for (u32 i = 0; i < p[2] && !live.empty(); i++) {
      u64 index = live[rng() % live.size()];
      if (std::find(staged.begin(), staged.end(), index) == staged.end()) staged.push_back(index);
    }
    for (u32 i = 0; i < p[0]; i++) live.push_back(staged[i]);
    hx_disk_stash_prepare(st, static_cast<u32>(staged.size()));
    hx_block region;
    hx_disk_stash_get_user_header(st, &region);
    std::fill_n(static_cast<u8*>(region.address), region.length, 0);
    for (int i = 0; i < 8; i++)
      static_cast<u8*>(region.address)[i] = static_cast<u8>(counter >> (8 * i));
    for (u32 slot = 0; slot < staged.size(); slot++) {
      hx_disk_stash_set_modified_block(st, slot, staged[slot], &region);
      for (u64 j = 0; j < region.length; j++)
        static_cast<u8*>(region.address)[j] =
            static_cast<u8>((counter * 31 + staged[slot] * 7 + j) % 251 + 1);
    }
    Bytes journal_before = file_of(prefix + "_journal.dat");
    hx_disk_stash_commit_state state = HX_DISK_STASH_COMMIT_DONE;
    es = hx_disk_stash_commit(st, nullptr, lg.get(), &state);
    if (es) {
      bool changed = file_of(prefix + "_journal.dat") != journal_before;
      side_line(side, "fail " + std::to_string(counter) + " " + std::to_string(state) + " " +
                          std::to_string(es_code(es)) + " " + (changed ? "1" : "0"));
      es_free(es);
      hx_disk_stash_close(st, nullptr, lg.get());
      return 1;
    }
    side_line(side, "ack " + std::to_string(counter));
    after(counter);
  }
  hx_disk_stash_close(st, nullptr, lg.get());
  return 0;
}

// What the side file says: the last acknowledged commit, and the failure.
struct Side {
  u64 acknowledged = 0;
  bool failed = false;
  u64 failed_counter = 0;
  u32 state = 0;
  u32 code = 0;
  bool journal_changed = false;
};

Side read_side(const std::string& path) {
  Side s;
  std::istringstream in(hx_disk_test::read_text(path));
  std::string word;
  while (in >> word) {
    if (word == "ack") {
      in >> s.acknowledged;
    } else if (word == "fail") {
      int changed = 0;
      in >> s.failed_counter >> s.state >> s.code >> changed;
      s.failed = true;
      s.journal_changed = changed != 0;
    }
  }
  return s;
}

class StashCrash : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    root_ = dir_ + "/root";
    prefix_ = root_ + "/st";
    side_ = dir_ + "/side";
    // The base files, and the data file after each commit of a run
    // without faults: the references.
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    hx_disk_test::CapturedLog lg;
    Bytes user(kU, 0);
    hx_block header{user.data(), user.size()};
    u64 size = 0;
    ASSERT_EQ(hx_disk_stash_create(nullptr, nullptr, prefix_.c_str(), &header, kB, 4, 4, nullptr,
                                   &size, lg.get()),
              0u);
    base_data_ = file_of(data());
    base_journal_ = file_of(journal());
    references_.push_back(base_data_);
    ASSERT_EQ(run_owner(prefix_, side_, [&](u64) { references_.push_back(file_of(data())); }), 0);
    ASSERT_EQ(references_.size(), kCommits + 1);
  }

  std::string data() const { return prefix_ + ".dat"; }
  std::string journal() const { return prefix_ + "_journal.dat"; }

  void setup() {
    hx_disk_test::remove_tree(root_);
    unlink(side_.c_str());
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    hx_disk_test::write_text(data(), std::string(base_data_.begin(), base_data_.end()));
    hx_disk_test::write_text(journal(), std::string(base_journal_.begin(), base_journal_.end()));
  }

  // Reopens as the owner would and returns the commit found (the counter),
  // after checking every block against the reference of that commit.
  u64 recover_and_compare(const std::string& what) {
    hx_disk_test::CapturedLog lg;
    hx_disk_stash* st = nullptr;
    hx_block uh{nullptr, 0}, jh{nullptr, 0};
    bool existed = false, used = false;
    u64 es = hx_disk_stash_open(nullptr, prefix_.c_str(), true, 1000, 0, "owner", nullptr, lg.get(),
                                &st, &uh, &existed, &used, &jh);
    if (es) {
      ADD_FAILURE() << what << ": reopen failed: " << es_text(es, ES_LAYOUT_LINE);
      es_free(es);
      return HX_NONE64;
    }
    u64 found = counter_of(uh);
    // Kinds of crash seen: the open itself replayed (a torn header area),
    // or a journal that did not read (torn while being written).
    if (used) opened_by_replay_++;
    if (existed && jh.address == nullptr) torn_journals_++;
    if (jh.address != nullptr && counter_of(jh) > found) {
      es = hx_disk_stash_apply_journal(st, nullptr, lg.get());
      EXPECT_EQ(es, 0u) << what << ": " << (es ? es_text(es, ES_LAYOUT_LINE) : "");
      if (es) es_free(es);
      found = counter_of(jh);
    }
    hx_block_free_data(&uh);
    if (jh.address != nullptr) hx_block_free_data(&jh);
    hx_disk_stash_close(st, nullptr, lg.get());
    if (found > kCommits) {
      ADD_FAILURE() << what << ": counter " << found;
      return HX_NONE64;
    }
    u64 blocks = block_count_of(references_[found]);
    EXPECT_EQ(logical_blocks(data(), blocks), logical_blocks_of(references_[found], blocks))
        << what << ": the stash differs from commit " << found;
    return found;
  }

  static Bytes logical_blocks_of(Bytes b, u64 blocks) {
    b.resize(blocks * kB, 0);
    return b;
  }

  std::string root_;
  std::string prefix_;
  std::string side_;
  Bytes base_data_;
  Bytes base_journal_;
  std::vector<Bytes> references_;
  u32 opened_by_replay_ = 0;
  u32 torn_journals_ = 0;
};

TEST_F(StashCrash, KillOrPowerCutAtEveryOperationLeavesOneCommit) {
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT}) {
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2, 3, 4};
    // The normal tree's one power cut at every operation: the journaled
    // stash is what every durable structure above commits through, and the
    // counts below need every point to be sure of a torn journal.
    if (fault == HX_SEAM_POWER_CUT && !test_size::kSanitized) o.stride = 1;
    u64 in_flight_seen = 0;
    u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return run_owner(prefix_, side_, [](u64) {}); },
        [&](const hx_crash::Outcome& out) {
          std::string what = "fault " + std::to_string(fault) + " at operation " +
                             std::to_string(out.k) + " seed " + std::to_string(out.seed);
          u64 acknowledged = read_side(side_).acknowledged;
          u64 found = recover_and_compare(what);
          if (found == HX_NONE64) return;
          EXPECT_TRUE(found == acknowledged || found == acknowledged + 1)
              << what << ": found commit " << found << ", acknowledged " << acknowledged;
          if (found == acknowledged + 1) in_flight_seen++;
        });
    EXPECT_NE(ops, HX_NONE64);
    EXPECT_GT(ops, kCommits * 4);
    // Some crashes fall after the journal was durable: replay brought the
    // commit in flight back.
    EXPECT_GT(in_flight_seen, 0u) << "fault " << fault;
    if (fault == HX_SEAM_POWER_CUT && hx_crash::stride_of(o) == 1) {
      // The seeds tear journals (the previous commit stood) and header
      // areas (the open replayed): both kinds were checked above. A
      // strided run (the sanitizer trees') may cut at neither.
      EXPECT_GT(torn_journals_, 0u);
      EXPECT_GT(opened_by_replay_, 0u);
    }
    torn_journals_ = opened_by_replay_ = 0;
  }
}

TEST_F(StashCrash, FailedCallAtEveryOperationReportsItsSide) {
  struct {
    hx_seam_fault fault;
    u32 code;
  } faults[] = {{HX_SEAM_FAIL_EIO, HX_DISK_STASH_WRITE},
                {HX_SEAM_FAIL_ENOSPC, HX_DISK_STASH_NO_SPACE},
                {HX_SEAM_FAIL_ENOMEM, HX_DISK_STASH_NO_MEMORY}};
  for (const auto& f : faults) {
    hx_crash::Options o;
    o.root = root_;
    o.fault = f.fault;
    u32 not_written = 0, in_doubt = 0;
    hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return run_owner(prefix_, side_, [](u64) {}); },
        [&](const hx_crash::Outcome& out) {
          std::string what =
              "fault " + std::to_string(f.fault) + " at operation " + std::to_string(out.k);
          Side side = read_side(side_);
          u64 found = recover_and_compare(what);
          if (!out.fired || out.result == 0) return;  // the fault hit the close
          if (out.result == 2) {                      // the open, before any commit
            EXPECT_EQ(found, 0u) << what;
            return;
          }
          ASSERT_TRUE(side.failed) << what;
          EXPECT_EQ(side.failed_counter, side.acknowledged + 1) << what;
          EXPECT_EQ(side.code, f.code) << what;
          if (side.state == HX_DISK_STASH_COMMIT_NOT_WRITTEN) {
            not_written++;
            // Nothing of the commit reached the disk.
            EXPECT_FALSE(side.journal_changed) << what;
            EXPECT_EQ(found, side.acknowledged) << what;
          } else {
            EXPECT_EQ(side.state, HX_DISK_STASH_COMMIT_IN_DOUBT) << what;
            in_doubt++;
            EXPECT_TRUE(found == side.acknowledged || found == side.acknowledged + 1) << what;
          }
        });
    EXPECT_GT(in_doubt, 0u) << f.fault;
  }
}

// Create returns only once its files and their names are durable: a power
// cut after it was acknowledged leaves a stash that opens as created.
class StashCreateCrash : public hx_disk_test::MemoryScratchTest {};

TEST_F(StashCreateCrash, AcknowledgedCreateSurvivesAPowerCut) {
  const std::string root = dir_ + "/root";
  const std::string prefix = root + "/st";
  const std::string side = dir_ + "/side";
  hx_crash::Options o;
  o.root = root;
  o.fault = HX_SEAM_POWER_CUT;
  u32 acknowledged_runs = 0;
  u64 ops = hx_crash::run_each_operation(
      o,
      [&] {
        hx_disk_test::remove_tree(root);
        unlink(side.c_str());
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
      },
      [&] {
        hx_disk_test::CapturedLog lg;
        Bytes user(kU, 0x42);
        hx_block header{user.data(), user.size()};
        u64 size = 0;
        u64 es = hx_disk_stash_create(nullptr, nullptr, prefix.c_str(), &header, kB, 4, 4, nullptr,
                                      &size, lg.get());
        if (es) {
          es_free(es);
          return 1;
        }
        side_line(side, "ack 1");
        return 0;
      },
      [&](const hx_crash::Outcome& out) {
        if (read_side(side).acknowledged == 0) return;
        acknowledged_runs++;
        hx_disk_test::CapturedLog lg;
        hx_disk_stash* st = nullptr;
        hx_block uh{nullptr, 0}, jh{nullptr, 0};
        bool existed = false, used = false;
        u64 es = hx_disk_stash_open(nullptr, prefix.c_str(), false, 1000, 0, "created", nullptr,
                                    lg.get(), &st, &uh, &existed, &used, &jh);
        ASSERT_EQ(es, 0u) << "operation " << out.k << " seed " << out.seed << ": "
                          << es_text(es, ES_LAYOUT_LINE);
        EXPECT_EQ(Bytes(static_cast<u8*>(uh.address), static_cast<u8*>(uh.address) + uh.length),
                  Bytes(kU, 0x42));
        EXPECT_EQ(hx_disk_stash_get_block_count(st), 6u);
        hx_block_free_data(&uh);
        hx_disk_stash_close(st, nullptr, lg.get());
      });
  EXPECT_NE(ops, HX_NONE64);
  EXPECT_GT(acknowledged_runs, 0u);
}

}  // namespace hx_disk_stash_crash_test
}  // namespace
