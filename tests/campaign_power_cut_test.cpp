// Power cuts during the local store's own work: each workload runs once in
// a child with every file operation recorded, and for a power cut before
// each chosen operation the crash harness's builder makes the image the
// disk would hold (unsynced writes kept or lost by a seed, one of them
// torn, directory entries whose directory was not synced undone). Each
// image then opens with recovery and must keep the store's promises
// (tests/support/campaign_pool_check.h): every acknowledged BLOB byte for
// byte, a BLOB in flight whole or missing, never other bytes, a deleted
// one gone; a Full verify and a statistics verify clean, or corrupt only
// through BLOBs in flight, and a second pair repairing nothing; no
// unclean-shutdown state and an empty master journal left behind.
//
// The workloads: one small BLOB stored into an empty pool (the open, the
// store, the session's end and the close cut); stores (one of them of
// bytes the pool holds already), a deletion and a compaction batch on a
// pool holding BLOBs; a liberation pass on a pool without reference
// counts, after deletions. Each checks a sample of its operations drawn by
// a fixed seed (14 for the first, 12 for the others past the open; 2 under
// a sanitizer) and the run's end, one image a point, the seeds in turn.
// By hand: KORVANE_CRASH_EVERY_POINT=1 cuts before every operation with
// every seed; ZN_POWER_CUT_SEEDS=n takes seeds 1 to n (default 2),
// ZN_POWER_CUT_POINTS=n samples n points, ZN_POWER_CUT_SAMPLE_SEED=s
// draws them with seed s (default 1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/foundation/hx_md5.h"
#include "testsupport/test_size.h"
#include "tests/support/campaign_pool_check.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_compact.h"
#include "zarnel/maint/zn_liberate.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_transaction.h"

namespace {
namespace campaign_power_cut_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::text_of;

// The seeds each point's image is rebuilt with: 1 to ZN_POWER_CUT_SEEDS,
// else 1 and 2.
std::vector<u64> seeds() {
  u64 n = 2;
  if (const char* text = getenv("ZN_POWER_CUT_SEEDS"); text != nullptr && *text != '\0')
    n = std::max<u64>(1, strtoull(text, nullptr, 10));
  std::vector<u64> out;
  for (u64 s = 1; s <= n; s++) out.push_back(s);
  return out;
}

// The seed of the points a larger workload samples: ZN_POWER_CUT_SAMPLE_SEED,
// else 1 (the same points every run).
u64 sample_seed() {
  const char* text = getenv("ZN_POWER_CUT_SAMPLE_SEED");
  return text != nullptr && *text != '\0' ? strtoull(text, nullptr, 10) : 1;
}

// The points a workload samples besides its end: ZN_POWER_CUT_POINTS, else
// `normal` (2 under a sanitizer, where every image goes through the same
// recovery code and one more image adds little).
u64 sample_count(u64 normal) {
  if (const char* text = getenv("ZN_POWER_CUT_POINTS"); text != nullptr && *text != '\0')
    return std::max<u64>(1, strtoull(text, nullptr, 10));
  return test_size::Pick(normal, 2);
}

// The bytes of BLOB i of every workload: distinct, a few blocklets each.
Bytes data_of(u32 i) { return zn_pool_testing::random_bytes(40 * 1024 + 8 * 1024 * i, 1000 + i); }

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    crash_root_ = scratch_.path() + "crash";
    ASSERT_TRUE(std::filesystem::create_directory(crash_root_));
    pool_root_ = crash_root_ + "/pool/";
    template_ = scratch_.pool_root("template");
    for (u32 i = 0; i < 8; i++) datas_.push_back(data_of(i));
  }

  // The pool every run starts from: made with `configure`, holding BLOBs
  // 0 to stored - 1, the first `deleted` of them deleted again, closed.
  void make_template(u32 stored, u32 deleted, const std::function<void(zn_settings*)>& configure) {
    std::unique_ptr<zn_pool_testing::Pool> pool;
    ASSERT_EQ(zn_pool_testing::create_and_open(template_, log_.get(), configure, &pool), "");
    for (u32 i = 0; i < stored; i++) {
      Bytes tag;
      ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool->get(), datas_[i], &tag, log_.get())), "");
      tags_.push_back(tag);
    }
    for (u32 i = 0; i < deleted; i++) ASSERT_EQ(remove(pool->get(), log_.get(), tags_[i]), 0u);
    ASSERT_EQ(text_of(pool->close(true, log_.get())), "");
    deleted_before_ = deleted;
  }

  // The liberation workload on a pool without reference counts whose
  // BLOBs 0 and 1 were deleted: one pass over every cluster.
  void liberation_pass(u64 samples) {
    ASSERT_NO_FATAL_FAILURE(make_template(4, 2, [](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_ReferenceCounting_, 0);
      zn_settings_set_integer(s, ZN_SETTING_VerifyBlockletsThreadCount, 1);
    }));
    campaign(samples, true, [](zn_zarnel* pool, log_object* log) {
      zn_pool_testing::Session s(pool, log);
      if (code_of(s.begin()) != 0) return 3;
      if (code_of(zn_liberate_run(s.transaction(), log, nullptr, nullptr, false)) != 0) return 4;
      return code_of(s.end()) == 0 ? 0 : 5;
    });
  }

  // The pool root as the template, and the ledger of what it holds.
  void setup() {
    std::error_code ec;
    std::filesystem::remove_all(pool_root_, ec);
    std::filesystem::copy(template_, pool_root_, std::filesystem::copy_options::recursive, ec);
    ledger_.reset();
    for (u32 i = 0; i < tags_.size(); i++) {
      ledger_.stored(i, tags_[i]);
      ledger_.acknowledged(i);
      if (i < deleted_before_) {
        ledger_.deleting(i);
        ledger_.deleted(i);
      }
    }
  }

  // Deletes the last reference of `tag` in a session of its own: the code.
  static u32 remove(zn_zarnel* pool, log_object* log, const Bytes& tag) {
    zn_pool_testing::Session s(pool, log);
    if (code_of(s.begin()) != 0) return 1;
    zn_delete_request request{tag.data(), 1, 0, 0};
    const u32 code = code_of(zn_delete_blob(s.transaction(), log, &request, nullptr));
    return code != 0 ? code : code_of(s.end());
  }

  // Workload steps, each noted in the ledger as the pool answers.
  // Stores BLOB i in a session of its own: the finish gives its tag, the
  // session's end acknowledges it.
  bool store(zn_zarnel* pool, log_object* log, u32 i, const Bytes& data) {
    zn_pool_testing::Session s(pool, log);
    Bytes tag;
    if (code_of(s.begin()) != 0 || code_of(s.store(data, &tag)) != 0) return false;
    ledger_.stored(i, tag);
    if (code_of(s.end()) != 0) return false;
    ledger_.acknowledged(i);
    return true;
  }
  bool erase(zn_zarnel* pool, log_object* log, u32 i) {
    ledger_.deleting(i);
    if (remove(pool, log, tags_[i]) != 0) return false;
    ledger_.deleted(i);
    return true;
  }

  // Runs `work` on the open pool (0 when it did what it wanted; the child
  // opens the pool before and closes it after) once, recording every file
  // operation, and checks the image of a power cut before each chosen
  // operation k: the tree before the run plus the first k - 1 records,
  // with the ledger as it stood then. (A child cut at k would have left
  // the same records: the harness's seam ends it before operation k. One
  // run serves every point, where a run per point cost more than the
  // check.) The points: `samples` operations drawn by a fixed seed, with
  // `past_open` from those after the pool's open (a workload of its own
  // cuts there), and the end of the run; every operation when
  // KORVANE_CRASH_EVERY_POINT=1. Each point's image is rebuilt with every
  // seed when every point is armed, else with one seed in turn; an image
  // met before with the same ledger and recovery mode is not checked again
  // (the check is a function of the three). The images checked.
  u64 campaign(u64 samples, bool past_open,
               const std::function<int(zn_zarnel*, log_object*)>& work) {
    hx_crash::Options o;
    o.root = crash_root_;
    o.fault = HX_SEAM_POWER_CUT;
    const bool every = hx_crash::stride_of(o) == 1;
    std::vector<hx_crash::Record> records;
    u64 first = 1;
    if (past_open) {
      setup();
      // Ends at once after the open (no close): the operations recorded
      // are the open's.
      std::function<int()> open_only = [&] {
        zn_pool_testing::Log log;
        zn_pool_testing::Pool pool(pool_root_);
        _exit(code_of(pool.open(log.get())) == 0 ? 0 : 1);
        return 1;
      };
      hx_crash::run_once(o, 0, open_only, &records);
      first = records.size() + 1;
    }
    std::function<int()> child = [&] {
      zn_pool_testing::Log log;
      zn_pool_testing::Pool pool(pool_root_);
      if (code_of(pool.open(log.get())) != 0) return 1;
      const int result = work(pool.get(), log.get());
      if (result != 0) return result;
      return code_of(pool.close(true, log.get())) == 0 ? 0 : 2;
    };
    setup();
    const hx_crash::Snapshot before = hx_crash::take_snapshot(crash_root_);
    const hx_crash::Outcome run = hx_crash::run_once(o, 0, child, &records);
    EXPECT_TRUE(run.completed && run.result == 0) << "the workload failed: " << run.result;
    EXPECT_EQ(records.size(), run.operations) << "an operation went unrecorded";
    const u64 end = records.size() + 1;  // the cut after the last operation
    std::vector<u64> points;
    if (every || samples >= end - first) {
      for (u64 k = first; k < end; k++) points.push_back(k);
    } else {
      std::mt19937_64 rng(sample_seed());
      std::set<u64> drawn;
      while (drawn.size() < std::min(samples, end - first))
        drawn.insert(first + rng() % (end - first));
      points.assign(drawn.begin(), drawn.end());
    }
    points.push_back(end);
    const std::vector<u64> all_seeds = seeds();
    std::set<std::string> seen;  // images checked, with their ledgers and modes
    u64 checks = 0;
    u64 failures = 0;
    for (u64 i = 0; i < points.size(); i++) {
      const u64 k = points[i];
      const std::vector<hx_crash::Record> done(records.begin(),
                                               records.begin() + static_cast<long>(k - 1));
      const campaign::Ledger ledger = ledger_.read(datas_, k - 1);
      for (u64 s = 0; s < all_seeds.size(); s++) {
        if (!every && s != i % all_seeds.size()) continue;
        const u64 seed = all_seeds[s];
        const u32 mode = static_cast<u32>(seed % 2);  // both recovery modes, by the seed
        const hx_crash::Snapshot image = hx_crash::power_cut_image(crash_root_, before, done, seed);
        if (!seen.insert(key_of(image, ledger, mode)).second) continue;
        hx_crash::write_image(crash_root_, image);
        checks++;
        const std::string broken = campaign::check_pool(pool_root_, ledger, mode);
        if (!broken.empty() && ++failures <= 3)
          ADD_FAILURE() << "power cut before operation " << k << " of " << records.size()
                        << ", seed " << seed << ": " << broken;
      }
    }
    EXPECT_EQ(failures, 0u) << "of " << checks << " images";
    return checks;
  }

  // An image, a ledger and a recovery mode as one text: their digest.
  static std::string key_of(const hx_crash::Snapshot& image, const campaign::Ledger& ledger,
                            u32 mode) {
    sf_md5_state md5;
    sf_md5_init(&md5);
    auto add = [&](const void* p, u64 n) { sf_md5_update(&md5, p, n); };
    add(&mode, sizeof mode);
    for (const auto& f : image.files) {
      add(f.first.data(), f.first.size() + 1);
      const u64 n = f.second.size();
      add(&n, sizeof n);
      add(f.second.data(), n);
    }
    for (const auto& d : image.directories) add(d.data(), d.size() + 1);
    for (const auto* list : {&ledger.acknowledged, &ledger.in_flight}) {
      for (const campaign::Blob& b : *list) add(b.tag.data(), b.tag.size());
      add("|", 1);
    }
    for (const Bytes& tag : ledger.gone) add(tag.data(), tag.size());
    u8 digest[16];
    sf_md5_final(&md5, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::string crash_root_;
  std::string pool_root_;
  std::string template_;
  std::vector<Bytes> datas_;  // BLOB i's bytes
  std::vector<Bytes> tags_;   // the template's BLOBs' tags
  u32 deleted_before_ = 0;    // the template's first BLOBs deleted
  campaign::LedgerFile ledger_{scratch_.path() + "ledger"};
};

// The smallest workload that acknowledges something, cut among all of its
// operations (the pool's open, the store, the session's end, the close).
TEST_F(PowerCut, OneBlobStoredIntoAnEmptyPool) {
  ASSERT_NO_FATAL_FAILURE(make_template(0, 0, {}));
  const u64 checks = campaign(sample_count(14), false, [&](zn_zarnel* pool, log_object* log) {
    return store(pool, log, 0, datas_[0]) ? 0 : 3;
  });
  EXPECT_GT(checks, 0u);
}

// Stores (BLOB 4 of BLOB 0's bytes: every blocklet a duplicate), the
// deletion of BLOB 1 and one compaction batch over what it freed: its
// compactions both move blocklets (a safe rewrite) and cut bodies.
TEST_F(PowerCut, StoresADeletionAndACompactionBatch) {
  ASSERT_NO_FATAL_FAILURE(make_template(3, 0, {}));
  datas_[4] = datas_[0];
  campaign(sample_count(12), true, [&](zn_zarnel* pool, log_object* log) {
    if (!store(pool, log, 3, datas_[3])) return 3;
    if (!store(pool, log, 4, datas_[4])) return 4;
    if (!erase(pool, log, 1)) return 5;
    zn_pool_testing::Session s(pool, log);
    if (code_of(s.begin()) != 0) return 6;
    zn_compact_context* c = nullptr;
    if (code_of(zn_compact_start(s.transaction(), 0, &c, log)) != 0) return 7;
    bool finished = false;
    const u32 ran = code_of(zn_compact_run(c, 4, &finished));
    if (code_of(zn_compact_stop(c)) != 0 || ran != 0) return 8;
    return code_of(s.end()) == 0 ? 0 : 9;
  });
}

// A liberation pass on a pool without reference counts, after BLOBs 0 and
// 1 were deleted: what the kept BLOBs reference stays. The pass compacts
// the clusters it released blocklets of, moving the blocklets they keep
// or cutting the tail they dropped. The pass's operations vary by a few
// from run to run, so a sample meets a given window in some runs and not
// others; KORVANE_CRASH_EVERY_POINT=1 meets them all.
TEST_F(PowerCut, ALiberationPassWithoutReferenceCounts) { liberation_pass(sample_count(12)); }

}  // namespace campaign_power_cut_test
}  // namespace
