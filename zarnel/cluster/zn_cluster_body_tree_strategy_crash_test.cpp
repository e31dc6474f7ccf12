// The filesystem strategy under the crash seam: one run of every kind of
// body change (a plain write of a new body, a safe overwrite, a plain
// overwrite that grows the body, a safe shrink, a pre-allocated temporary,
// a truncation, a commit, a preservation, the directory syncs) ended at
// each of its file operations in turn: killed, failed with EIO or ENOSPC,
// or cut off by a power cut. Read back by a fresh strategy, every body is
// its old bytes or its new ones (a body left under its temporary name only
// is found), never anything else, and nothing asserts.
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree_path.h"
#include "zarnel/cluster/zn_cluster_body_tree_strategy_filesystem.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace {
namespace zn_cluster_body_tree_strategy_crash_test {

using zn_cluster_testing::Bytes;
using zn_cluster_testing::random_data;

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Clusters 1-4 share a leaf directory, 5-8 the next (F = 4, D = 3). The
// harness rebuilds a power cut from its records, not from the disk, so the
// runs take a memory file system where there is one: its syncs cost
// nothing, and a run does dozens of them.
class StrategyCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    file_initialise();
    char templ[] = "/dev/shm/zn_strategy_crash_XXXXXX";
    char disk_templ[] = "/var/tmp/zn_strategy_crash_XXXXXX";
    const bool memory = hx_disk_test::on_tmpfs("/dev/shm");
    ASSERT_NE(mkdtemp(memory ? templ : disk_templ), nullptr);
    dir_ = memory ? templ : disk_templ;
    root_ = dir_ + "/root";
    for (zn_settings* s : {plain_.s, preallocating_.s}) {
      zn_settings_set_integer(s, ZN_SETTING_ClusterTreeFurcation, 4);
      zn_settings_set_integer(s, ZN_SETTING_ClusterTreeDepth, 3);
      zn_settings_set_integer(s, ZN_SETTING_DirectIO, 1);
    }
    zn_settings_set_integer(preallocating_.s, ZN_SETTING_ClusterAllocateHighThreshold, 16);
  }

  std::string file(zn::ClusterBodyTreePath* path, u32 cluster, bool temporary = false) {
    hx_file_path p;
    hx_file_path_init(&p, "");
    path->file_path(cluster, temporary, &p);
    std::string out = hx_file_path_get_string(&p);
    hx_file_path_finalise(&p);
    return out;
  }

  // The bodies before the run. The harness takes what it finds as synced.
  void setup() {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    zn::ClusterBodyTreePath path(root_.c_str(), nullptr, plain_.s);
    for (u32 cluster : {1u, 5u}) ASSERT_EQ(path.recreate_directories(nullptr, cluster), 0u);
    auto put = [&](u32 cluster, bool temporary, const Bytes& bytes) {
      hx_disk_test::write_text(file(&path, cluster, temporary),
                               std::string(bytes.begin(), bytes.end()));
    };
    put(2, false, old2_);
    put(3, false, old3_);
    put(4, false, old4_);
    put(6, false, old6_);
    put(7, true, temporary7_);
    put(8, false, old8_);
  }

  // The run: 0 when every step succeeded, else 1 + the failed step.
  int work() {
    zn::ClusterBodyTreePath path(root_.c_str(), nullptr, plain_.s);
    zn::FilesystemClusterBodyTreeStrategy s(&path, plain_.s, nullptr);
    zn::FilesystemClusterBodyTreeStrategy sp(&path, preallocating_.s, nullptr);
    auto write = [&](zn::ClusterBodyTreeStrategy* strategy, u32 cluster, const Bytes& bytes,
                     bool temporary, i64 before) {
      zn_cluster_body* body = zn_cluster_body_create();
      zn_cluster_body_set_size(body, bytes.size());
      std::copy(bytes.begin(), bytes.end(), zn_cluster_body_get_data(body));
      i64 p = static_cast<i64>(bytes.size()) - before;
      i64 change = 0;
      u64 es = strategy->write_body(nullptr, cluster, temporary, body, &p, &change);
      zn_cluster_body_destroy(body);
      // A safe write's two halves, with nothing between them here.
      if (es == 0 && temporary) es = strategy->replace_body(nullptr, cluster);
      return es;
    };
    auto preserve = [&]() {
      hx_quarantine* q = nullptr;
      u64 es = hx_quarantine_create(nullptr, 0, (root_ + "/quarantine").c_str(), 1 << 30, 10, &q);
      if (es != 0) return es;
      hx_quarantine_event* event = nullptr;
      es = hx_quarantine_event_create(q, nullptr, 0, "crash", &event);
      if (es == 0) {
        es = s.preserve_body(event, nullptr, 8);
        hx_quarantine_event_destroy(event, nullptr, nullptr);
      }
      hx_quarantine_destroy(q);
      return es;
    };
    const std::vector<std::function<u64()>> steps = {
        [&] { return write(&s, 1, new1_, false, 0); },
        [&] { return write(&s, 2, new2_, true, static_cast<i64>(old2_.size())); },
        [&] { return write(&s, 3, new3_, false, static_cast<i64>(old3_.size())); },
        [&] { return write(&s, 4, new4_, true, static_cast<i64>(old4_.size())); },
        [&] { return write(&sp, 5, new5_, true, 0); },
        [&] { return s.truncate_body(nullptr, 6, 200); },
        [&] { return s.commit_body(nullptr, 7, temporary7_.size()); },
        preserve,
        [&] { return s.sync_directories(nullptr); },
        [&] { return sp.sync_directories(nullptr); },
    };
    for (u64 i = 0; i < steps.size(); i++) {
      const u64 es = steps[i]();
      if (acknowledged_ != nullptr) acknowledged_->push_back(hx_crash_seam_count());
      if (es != 0) {
        es_free(es);
        return static_cast<int>(i + 1);
      }
    }
    return 0;
  }

  // What a fresh strategy reads for each cluster 1-8.
  std::vector<Bytes> read_back() {
    zn::ClusterBodyTreePath path(root_.c_str(), nullptr, plain_.s);
    zn::FilesystemClusterBodyTreeStrategy s(&path, plain_.s, nullptr);
    std::vector<Bytes> out;
    for (u32 cluster = 1; cluster <= 8; cluster++) {
      zn_cluster_body* body = nullptr;
      EXPECT_EQ(zn_cluster_body_create_sized(nullptr, "TEST", s.body_allocation_size(), &body), 0u);
      u64 got = 0;
      const u64 es = s.read_body(nullptr, cluster, body, &got);
      EXPECT_EQ(es, 0u) << cluster << ": " << (es != 0 ? es_text(es, 3) : "");
      if (es != 0) es_free(es);
      const u8* data = zn_cluster_body_get_data(body);
      out.push_back(got == 0 ? Bytes() : Bytes(data, data + got));
      zn_cluster_body_destroy(body);
    }
    return out;
  }

  void check(const hx_crash::Outcome& out, const std::vector<u64>& acknowledged) {
    SCOPED_TRACE("k " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
    const std::vector<Bytes> got = read_back();
    const bool cut = out.fault == HX_SEAM_POWER_CUT;
    // Whether step i (from 0) had returned before operation k, so that a
    // killed or failed run keeps all it did; a power cut keeps it only
    // once the directories were synced at the end.
    auto done = [&](u64 i) { return !out.fired || (!cut && acknowledged[i] < out.k); };
    auto one_of = [&](u32 cluster, const std::vector<const Bytes*>& allowed) {
      bool any = false;
      for (const Bytes* b : allowed) any = any || got[cluster - 1] == *b;
      EXPECT_TRUE(any) << "cluster " << cluster << " reads " << got[cluster - 1].size() << " bytes";
    };
    const Bytes none;
    using Allowed = std::vector<const Bytes*>;
    // A plain write of a new body: until it returned, a power cut may keep
    // any prefix of it (its header is not written yet).
    if (done(0)) {
      one_of(1, {&new1_});
    } else if (cut) {
      EXPECT_TRUE(is_prefix(got[0], new1_));
    } else {
      one_of(1, {&none, &new1_});
    }
    one_of(2, done(1) ? Allowed{&new2_} : Allowed{&old2_, &new2_});
    // A plain write that only appends: the old bytes stay a prefix.
    if (done(2)) {
      one_of(3, {&new3_});
    } else if (cut) {
      EXPECT_TRUE(is_prefix(got[2], new3_) && got[2].size() >= old3_.size());
    } else {
      one_of(3, {&old3_, &new3_});
    }
    one_of(4, done(3) ? Allowed{&new4_} : Allowed{&old4_, &new4_});
    one_of(5, done(4) ? Allowed{&new5_} : Allowed{&none, &new5_});
    // A truncation is synced before it returns: once it has, even a power
    // cut keeps it.
    const Bytes cut6(old6_.begin(), old6_.begin() + 200);
    const bool cut_returned = !out.fired || acknowledged[5] < out.k;
    one_of(6, cut_returned ? Allowed{&cut6} : Allowed{&old6_, &cut6});
    one_of(7, {&temporary7_});
    one_of(8, {&old8_});
  }

  void run(hx_seam_fault fault) {
    // Where each step returns, counted by a run armed nowhere.
    std::vector<u64> acknowledged;
    setup();
    acknowledged_ = &acknowledged;
    const hx_seam_plan count_only = {0, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&count_only);
    ASSERT_EQ(work(), 0);
    hx_crash_seam_disarm();
    acknowledged_ = nullptr;
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return work(); },
        [&](const hx_crash::Outcome& out) { check(out, acknowledged); });
    EXPECT_EQ(ops, acknowledged.back());
  }

  void TearDown() override { hx_disk_test::remove_tree(dir_); }

  std::string dir_;
  std::string root_;
  zn_settings_small_testing::SmallSettings plain_;
  zn_settings_small_testing::SmallSettings preallocating_;
  std::vector<u64>* acknowledged_ = nullptr;

  const Bytes new1_ = random_data(1536, 1);  // whole sectors: a direct write
  const Bytes old2_ = random_data(2048, 2);
  const Bytes new2_ = random_data(3000, 3);
  const Bytes old3_ = random_data(1000, 4);
  const Bytes new3_ = cat(old3_, random_data(1500, 5));
  const Bytes old4_ = random_data(300, 6);
  const Bytes new4_ = random_data(100, 7);
  const Bytes new5_ = random_data(4096, 8);
  const Bytes old6_ = random_data(700, 9);
  const Bytes temporary7_ = random_data(900, 10);
  const Bytes old8_ = random_data(1200, 11);
};

TEST_F(StrategyCrash, AKilledRunLeavesEveryBodyOldOrNew) { run(HX_SEAM_EXIT); }
TEST_F(StrategyCrash, APowerCutLeavesEveryBodyOldOrNew) { run(HX_SEAM_POWER_CUT); }
TEST_F(StrategyCrash, AnIoErrorLeavesEveryBodyOldOrNew) { run(HX_SEAM_FAIL_EIO); }
TEST_F(StrategyCrash, AFullDiskLeavesEveryBodyOldOrNew) { run(HX_SEAM_FAIL_ENOSPC); }

}  // namespace zn_cluster_body_tree_strategy_crash_test
}  // namespace
