// The index object under the crash seam: creating an index, saving it and
// splitting cycles, killed, failed or cut off by a power cut at each
// operation in turn. Reopening always succeeds with every entry filed under
// the cycle that owns it; after a kill or a failure every entry present at
// the last save is found, and a workload that finished loses nothing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "halvex/disk/hx_crash_testing.h"
#include "zarnel/index/zn_index_object_testing.h"

namespace zn_index_crash_test {

using namespace zn_index_object_testing;

u32 cluster_of(u64 i) { return static_cast<u32>(i) + 100; }

class IndexCrash : public IndexTest {
 public:
  void SetUp() override {
    IndexTest::SetUp();
    if (IsSkipped()) return;
    root_ = dir_ + "/root";
    bounds(1);
  }
  std::string root_index() const { return root_ + "/index/"; }

  // The index the workload starts from: `saved` entries, closed.
  void setup(u64 saved) {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    if (saved == 0) return;
    zn_index* x = nullptr;
    ASSERT_TRUE(ok(zn_index_create(nullptr, stats_, states_, root_index().c_str(), settings_,
                                   ZN_CACHE_MODE_MEMORY, &x)));
    bool created = false;
    ASSERT_TRUE(ok(zn_index_open(x, nullptr, kCycleBytes, &created, nullptr)));
    for (u64 i = 0; i < saved; ++i) ASSERT_TRUE(ok(add(x, spread_key(i), cluster_of(i))));
    ASSERT_TRUE(ok(zn_index_close(x, nullptr)));
  }

  // In the child: open in `mode`, add keys [from, to), flush after every
  // `flush_every` (0: never), close. Its exit value says where it stopped.
  int work(u64 from, u64 to, u64 flush_every, u32 mode) {
    zn_index* x = nullptr;
    if (!ok(zn_index_create(nullptr, stats_, states_, root_index().c_str(), settings_, mode, &x)))
      return 2;
    bool created = false;
    int r = ok(zn_index_open(x, nullptr, kCycleBytes, &created, nullptr)) ? 0 : 3;
    for (u64 i = from; r == 0 && i < to; ++i) {
      if (!ok(add(x, spread_key(i), cluster_of(i)))) r = 4;
      if (r == 0 && flush_every != 0 && (i + 1 - from) % flush_every == 0 &&
          !ok(zn_index_flush(x, nullptr)))
        r = 5;
    }
    if (!ok(zn_index_close(x, nullptr)) && r == 0) r = 6;
    return r;
  }

  // In the parent: reopens and checks the contract; `kept` entries from key
  // 0 must be found.
  void check(const hx_crash::Outcome& out, u64 kept) {
    const std::string at = "k " + std::to_string(out.k) + " seed " + std::to_string(out.seed);
    zn_index* x = nullptr;
    ASSERT_TRUE(ok(zn_index_create(nullptr, stats_, states_, root_index().c_str(), settings_,
                                   ZN_CACHE_MODE_MEMORY, &x)))
        << at;
    bool created = false;
    const u64 es = zn_index_open(x, nullptr, kCycleBytes, &created, nullptr);
    EXPECT_TRUE(ok(es)) << at;
    if (es == 0) {
      EXPECT_TRUE(every_entry_owned(x)) << at;
      u64 missing = 0;
      for (u64 i = 0; i < kept; ++i) missing += has(x, spread_key(i), cluster_of(i)) ? 0 : 1;
      EXPECT_EQ(missing, 0u) << at;
    }
    EXPECT_TRUE(ok(zn_index_close(x, nullptr))) << at;
  }

  std::string root_;
};

struct Case {
  const char* name;
  u64 saved;        // entries of the index the workload starts from
  u64 added;        // entries the workload adds
  u64 flush_every;  // a flush after this many (0: only the close saves)
  u32 mode;         // the workload's cache mode
};

const Case kCases[] = {
    {"Create", 0, 0, 0, ZN_CACHE_MODE_MEMORY},
    {"SaveAfterAdds", 200, 40, 20, ZN_CACHE_MODE_MEMORY},
    {"Splits", 200, 700, 0, ZN_CACHE_MODE_MEMORY},
    // Full write caches written back in the background, beside the
    // storing thread's own writes, the flushes and the close.
    {"HybridWriteBacks", 200, 400, 150, ZN_CACHE_MODE_HYBRID},
};

class IndexCrashCases : public IndexCrash, public ::testing::WithParamInterface<Case> {};

TEST_P(IndexCrashCases, ReopenKeepsWhatWasSaved) {
  const Case& c = GetParam();
  for (hx_seam_fault fault :
       {HX_SEAM_EXIT, HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC, HX_SEAM_POWER_CUT}) {
    SCOPED_TRACE(std::string(c.name) + " fault " + std::to_string(fault));
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2};
    const u64 operations = hx_crash::run_each_operation(
        o, [&] { setup(c.saved); },
        [&] { return work(c.saved, c.saved + c.added, c.flush_every, c.mode); },
        [&](const hx_crash::Outcome& out) {
          // A power cut may drop unsynced writes: only the filing is
          // promised. A finished workload saved everything at its close.
          u64 kept = fault == HX_SEAM_POWER_CUT ? 0 : c.saved;
          if (out.completed && out.result == 0) kept = c.saved + c.added;
          check(out, kept);
        });
    EXPECT_NE(operations, HX_NONE64);
  }
}

INSTANTIATE_TEST_SUITE_P(Workloads, IndexCrashCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace zn_index_crash_test
