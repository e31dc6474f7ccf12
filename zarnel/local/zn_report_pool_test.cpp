// Reports generated from a whole pool: what each kind fills and leaves
// alone, the two distributions on a pool of known reference counts, the
// index walk against the index's own counts and a termination during it,
// and the kinds that are refused. Only the figures whose meaning is fixed
// are asserted; the groups whose order is the store's own are not.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_miscsys.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/engine/zn_access_mode.h"
#include "zarnel/engine/zn_report.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_report.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {
namespace zn_report_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::has;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

struct ReportDeleter {
  void operator()(zn_report* r) const { zn_report_destroy(r); }
};
using Report = std::unique_ptr<zn_report, ReportDeleter>;

// Fields whose meaning does not depend on the store's own order.
const u32 kSettingsFields[] = {0, 8, 9, 16, 17, 82, 91};
const u32 kClusterFields[] = {21, 87, 97, 100};

// A pool on the small profile, opened with operation logging, and a
// session whose transaction the reports run on.
class ReportPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    const std::string root = scratch_.pool_root("p");
    zn_settings* s = zn_pool_testing::small_settings();
    ASSERT_EQ(text_of(zn_pool_testing::create_pool(root, s, log_.get())), "");
    zn_settings_destroy(s);
    pool_ = std::make_unique<zn_pool_testing::Pool>(root);
    ASSERT_EQ(text_of(pool_->open(log_.get(), true)), "");
    session_ = std::make_unique<zn_pool_testing::Session>(pool(), log_.get());
    ASSERT_EQ(text_of(session_->begin()), "");
  }
  void TearDown() override {
    ms_set_thread_terminate_flag(nullptr);
    session_.reset();
    if (pool_) {
      EXPECT_EQ(text_of(pool_->close(true, log_.get())), "");
    }
  }

  zn_zarnel* pool() { return pool_->get(); }
  zn_transaction* t() { return session_->transaction(); }
  zn_cluster_view* view() { return zn_transaction_get_cluster_view(t()); }
  zn_statistics* stats() { return zn_zarnel_get_statistics(pool()); }
  const zn_settings* settings() { return zn_zarnel_get_settings(pool()); }

  // `times` stores of the same bytes; their tag.
  Bytes store(u64 seed, u32 times) {
    const Bytes data = random_bytes(40 * 1024, seed);
    Bytes tag;
    for (u32 i = 0; i < times; ++i) EXPECT_EQ(text_of(session_->store(data, &tag)), "");
    return tag;
  }
  Report generate(u32 kind, u64* es) {
    Report r(zn_report_create());
    *es = zn_report_generate_for_transaction(r.get(), log_.get(), t(), kind);
    return r;
  }
  Report generate_ok(u32 kind) {
    u64 es = 0;
    Report r = generate(kind, &es);
    EXPECT_EQ(text_of(es), "") << zn_report_kind_name(kind);
    EXPECT_FALSE(zn_transaction_in_operation(t()));
    return r;
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
  std::unique_ptr<zn_pool_testing::Session> session_;
};

// The two summary kinds carry the same figures (the statistic counting
// reports excepted, which each adds to before reading); the fixed fields
// hold what the pool's own objects say; each report counts itself and
// says so in the log when the pool logs operations.
TEST_F(ReportPool, QuickEqualsSummaryAndHoldsTheFixedFigures) {
  store(1, 1);
  const i64 reports_before = zn_statistics_get(stats(), ZN_STAT_OP_REPORT_COUNT);
  Report quick = generate_ok(ZN_REPORT_KIND_QUICK);
  Report summary = generate_ok(ZN_REPORT_KIND_SUMMARY);
  EXPECT_EQ(zn_statistics_get(stats(), ZN_STAT_OP_REPORT_COUNT), reports_before + 2);
  EXPECT_TRUE(has(log_.text(), "Generating quick report."));
  EXPECT_TRUE(has(log_.text(), "Generating summary report."));

  for (u32 f : kSettingsFields) EXPECT_EQ(quick->fields[f], summary->fields[f]) << f;
  for (u32 f : kClusterFields) EXPECT_EQ(quick->fields[f], summary->fields[f]) << f;
  for (u32 f : {53u, 59u, 121u}) EXPECT_EQ(quick->fields[f], summary->fields[f]) << f;
  for (u32 id = 0; id < ZN_REPORT_STATISTIC_COUNT; ++id) {
    if (id != ZN_STAT_OP_REPORT_COUNT) {
      EXPECT_EQ(quick->statistics[id], summary->statistics[id]) << id;
    }
  }
  EXPECT_EQ(summary->statistics[ZN_STAT_OP_REPORT_COUNT],
            quick->statistics[ZN_STAT_OP_REPORT_COUNT] + 1);
  EXPECT_EQ(0, std::memcmp(quick->states, summary->states, sizeof quick->states));
  EXPECT_EQ(quick->root_directory, summary->root_directory);
  for (u32 i = ZN_REPORT_TIME_CREATED; i <= ZN_REPORT_TIME_SERVER_START; ++i)
    EXPECT_EQ(quick->times[i], summary->times[i]) << i;

  const u64* f = summary->fields;
  EXPECT_EQ(f[0], zn_settings_get_version(settings()));
  EXPECT_EQ(f[8], zn_cycle_bucket_count(settings()));
  EXPECT_EQ(f[9], 42u);
  EXPECT_EQ(f[16], 512u);
  EXPECT_EQ(f[17], zn_zarnel_get_tag_width(pool()));
  EXPECT_EQ(f[21], zn_cluster_view_get_created_count(view()));
  EXPECT_EQ(f[53], zn_index_get_disk_usage(zn_zarnel_get_index(pool())));
  EXPECT_EQ(f[59], zn_index_get_cache_mode(zn_zarnel_get_index(pool())));
  EXPECT_EQ(f[82], zn_settings_get_repository_id(settings()));
  EXPECT_NE(f[82], 0u);
  EXPECT_EQ(f[87], static_cast<u64>(zn_zarnel_get_setting(pool(), ZN_SETTING_ClusterBodySize)));
  EXPECT_EQ(f[91], zn_settings_get_upgrade_date(settings()));
  EXPECT_EQ(f[97], zn_cluster_view_get_highest_cluster_number(view()));
  EXPECT_GE(f[97], 1u);
  EXPECT_EQ(f[100], 64u);
  EXPECT_EQ(summary->times[ZN_REPORT_TIME_CREATED], zn_settings_get_creation_date(settings()));
  EXPECT_EQ(summary->times[ZN_REPORT_TIME_OPENED], zn_zarnel_get_open_time(pool()));
  EXPECT_NE(summary->times[ZN_REPORT_TIME_REPORT], 0u);
  EXPECT_EQ(summary->times[ZN_REPORT_TIME_SERVER_START], 0u);
  EXPECT_EQ(summary->root_directory, pool_->root());
  // The summary leaves the walks' figures to Full and Index.
  for (u32 i = 23; i <= 48; ++i) EXPECT_EQ(f[i], 0u) << i;
}

// A statistic below 0: Stats gives it as the store holds it and nothing
// else; the summary kinds and Index give 0.
TEST_F(ReportPool, StatsKeepsANegativeStatisticWhereSummariesClipIt) {
  const u32 id = ZN_STAT_OP_COMPACT_COUNT;
  const i64 before = zn_statistics_get(stats(), id);
  zn_statistics_add(stats(), nullptr, id, -before - 5);
  ASSERT_EQ(zn_statistics_get(stats(), id), -5);
  Report as_stored = generate_ok(ZN_REPORT_KIND_STATS);
  Report summary = generate_ok(ZN_REPORT_KIND_SUMMARY);
  Report index = generate_ok(ZN_REPORT_KIND_INDEX);
  zn_statistics_add(stats(), nullptr, id, before + 5);

  EXPECT_EQ(as_stored->statistics[id], static_cast<u64>(-5));
  EXPECT_EQ(summary->statistics[id], 0u);
  EXPECT_EQ(index->statistics[id], 0u);
  // Stats is the statistics only.
  for (u32 i = 0; i < ZN_REPORT_FIELD_COUNT; ++i) EXPECT_EQ(as_stored->fields[i], 0u) << i;
  for (u32 i = 0; i < ZN_REPORT_STATE_COUNT; ++i) EXPECT_EQ(as_stored->states[i], 0u) << i;
  EXPECT_EQ(as_stored->root_directory, "");
  EXPECT_EQ(zn_settings_array_size(as_stored->settings), 0u);
}

// Settings fills the root, the settings array and the settings figures
// and nothing of the statistics, states, cluster or index figures.
TEST_F(ReportPool, SettingsFillsOnlyTheSettingsFigures) {
  store(2, 1);
  Report r = generate_ok(ZN_REPORT_KIND_SETTINGS);
  EXPECT_EQ(r->root_directory, pool_->root());
  EXPECT_EQ(zn_report_get_setting_integer(r.get(), ZN_SETTING_ClusterBodySize),
            zn_zarnel_get_setting(pool(), ZN_SETTING_ClusterBodySize));
  EXPECT_EQ(r->fields[0], zn_settings_get_version(settings()));
  EXPECT_EQ(r->fields[9], 42u);
  EXPECT_EQ(r->fields[17], zn_zarnel_get_tag_width(pool()));
  EXPECT_EQ(r->fields[82], zn_settings_get_repository_id(settings()));
  for (u32 i = 0; i < ZN_REPORT_FIELD_COUNT; ++i) {
    const bool settings_figure = i <= 17 || i == 82 || (i >= 88 && i <= 91);
    if (!settings_figure) {
      EXPECT_EQ(r->fields[i], 0u) << i;
    }
  }
  for (u32 i = 0; i < ZN_REPORT_STATISTIC_COUNT; ++i) EXPECT_EQ(r->statistics[i], 0u) << i;
  for (u32 i = 0; i < ZN_REPORT_STATE_COUNT; ++i) EXPECT_EQ(r->states[i], 0u) << i;
}

// BLOBs stored 1, 2 and 15 times, and one deleted without compaction: the
// BLOB distribution has two in the first decade and one in the second;
// the blocklet distribution counts every blocklet once, the deleted
// BLOB's at 0 and the 15-times BLOB's in the second decade. Full carries
// the summary and the index figures as well.
TEST_F(ReportPool, FullCountsBothDistributions) {
  store(10, 1);
  store(11, 2);
  store(12, 15);
  const Bytes gone = store(13, 1);
  zn_delete_request request{gone.data(), 1, 1, 1};
  ASSERT_EQ(text_of(zn_delete_blob(t(), log_.get(), &request, nullptr)), "");
  Report r = generate_ok(ZN_REPORT_KIND_FULL);
  const u64* f = r->fields;
  EXPECT_EQ(f[39], 2u);
  EXPECT_EQ(f[40], 1u);
  for (u32 i = 41; i <= 48; ++i) EXPECT_EQ(f[i], 0u) << i;
  EXPECT_GT(f[27], 0u);
  EXPECT_GT(f[28], 0u);
  EXPECT_GT(f[29], 0u);
  u64 blocklets = 0;
  for (u32 i = 27; i <= 37; ++i) blocklets += f[i];
  EXPECT_EQ(blocklets, f[27] + f[28] + f[29]);
  EXPECT_EQ(f[26], zn_index_get_entry_count(zn_zarnel_get_index(pool())));
  EXPECT_EQ(f[23], zn_index_get_cycle_count(zn_zarnel_get_index(pool())));
  EXPECT_EQ(f[9], 42u);
  EXPECT_EQ(f[100], 64u);
  EXPECT_EQ(f[97], zn_cluster_view_get_highest_cluster_number(view()));
  EXPECT_TRUE(has(log_.text(), "Generating full report."));
}

// The index walk's figures against the index's own counts.
TEST_F(ReportPool, IndexWalkCountsTheCycles) {
  store(20, 1);
  store(21, 1);
  zn_index* index = zn_zarnel_get_index(pool());
  Report r = generate_ok(ZN_REPORT_KIND_INDEX);
  const u64* f = r->fields;
  EXPECT_EQ(f[23], zn_index_get_cycle_count(index));
  EXPECT_GE(f[23], 1u);
  EXPECT_EQ(f[24], zn_index_get_capacity(index));
  EXPECT_EQ(f[24], f[23] * f[8]);
  EXPECT_EQ(f[26], zn_index_get_entry_count(index));
  EXPECT_GT(f[26], 0u);
  EXPECT_LE(f[25] * 42, f[26]);
  EXPECT_EQ(f[17], zn_zarnel_get_tag_width(pool()));
  // The walks of Full only.
  for (u32 i = 27; i <= 48; ++i) EXPECT_EQ(f[i], 0u) << i;
}

// A used slot is told by its bucket's count, not by its key: an entry
// whose key has a low word of 0 is counted like any other.
TEST_F(ReportPool, IndexWalkCountsAKeyWithALowWordOfZero) {
  store(22, 1);
  zn_index* index = zn_zarnel_get_index(pool());
  Report before = generate_ok(ZN_REPORT_KIND_INDEX);
  u8 hash[64] = {};
  for (u32 i = 4; i < sizeof hash; ++i) hash[i] = static_cast<u8>(0xA0 + i);
  ASSERT_FALSE(zn_index_skips_hash(index, hash));
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(index, log_.get(), hash, &lock);
  ASSERT_EQ(text_of(zn_index_add_entry(index, log_.get(), &lock, 1, hash)), "");
  zn_index_delete_stale_entries(index, log_.get(), &lock);
  Report after = generate_ok(ZN_REPORT_KIND_INDEX);
  EXPECT_EQ(after->fields[26], before->fields[26] + 1);
  EXPECT_EQ(after->fields[26], zn_index_get_entry_count(index));
}

// A termination met by a walk: 10017 with the report's line on top; the
// index walk still reports the index's shape. The operation is taken
// before the flag is raised, since taking it also answers a termination.
TEST_F(ReportPool, TerminationStopsTheWalks) {
  store(30, 1);
  zn_index* index = zn_zarnel_get_index(pool());
  const struct {
    u32 kind;
    const char* line;
  } cases[] = {
      {ZN_REPORT_KIND_INDEX, "Error generating index report."},
      {ZN_REPORT_KIND_FULL, "Error generating full report."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(text_of(zn_transaction_start_operation(t(), log_.get(), ZN_ACCESS_SHARED_READ,
                                                     ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
              "");
    Report r(zn_report_create());
    volatile u8 terminate = 1;
    ms_set_thread_terminate_flag(&terminate);
    const u64 es = zn_report_generate(r.get(), log_.get(), pool(), view(), c.kind);
    ms_set_thread_terminate_flag(nullptr);
    zn_transaction_finish_operation(t());
    ASSERT_NE(es, 0u) << c.line;
    EXPECT_EQ(es_code(es), ZN_ERROR_CANCELLED) << c.line;
    EXPECT_TRUE(has(text_of(es), c.line)) << c.line;
    if (c.kind == ZN_REPORT_KIND_INDEX) {
      EXPECT_EQ(r->fields[23], zn_index_get_cycle_count(index));
      EXPECT_EQ(r->fields[24], zn_index_get_capacity(index));
      EXPECT_EQ(r->fields[26], 0u);
    }
  }
}

// BLOBs (5) and numbers of no kind are refused before anything is counted
// or filled.
TEST_F(ReportPool, UnknownKindsAreRefused) {
  const i64 reports_before = zn_statistics_get(stats(), ZN_STAT_OP_REPORT_COUNT);
  for (u32 kind : {u32{ZN_REPORT_KIND_BLOBS}, 3u, 4u, 9u, 0xFFFFFFFFu}) {
    u64 es = 0;
    Report r = generate(kind, &es);
    EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED) << kind;
    EXPECT_EQ(text_of(es), "Unknown report type.") << kind;
    EXPECT_EQ(r->times[ZN_REPORT_TIME_REPORT], 0u) << kind;
    EXPECT_FALSE(zn_transaction_in_operation(t()));
  }
  EXPECT_EQ(zn_statistics_get(stats(), ZN_STAT_OP_REPORT_COUNT), reports_before);
}

}  // namespace zn_report_pool_test
}  // namespace
