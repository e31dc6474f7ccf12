// What a repository verify decides without a pool: the masks it refuses
// before running anything, the statistics fix (which ids, in which order,
// what it writes and logs, and how a store that ran meanwhile keeps its
// counts), and when a reference verification may be limited to a cluster
// list. The stages themselves run on pools in local/zn_verify_pool_test.cpp.
#include "zarnel/maint/zn_verify.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "halvex/disk/hx_log_testing.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/maint/zn_verify_blobs.h"
#include "zarnel/pool/zn_states.h"

namespace zn_verify_test {

class VerifyRepository : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hxlib_is_initialised() || hxlib_initialise()); }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A client's mask that names both ways of starting the online reference
// verification, or a resume that carries a cluster list, is refused as an
// argument before any stage (so no transaction is touched); a mask with a
// bit that is no action is a programming error.
TEST_F(VerifyRepository, MasksRefusedBeforeAnythingRuns) {
  array_t* list = reinterpret_cast<array_t*>(this);  // never read
  struct Case {
    u32 mask;
    bool with_list;
    const char* text;
  };
  const Case cases[] = {
      {0x4000 | 0x10000, false, "RCVOL resume and normal actions should not both be set."},
      {0x4000 | 0x10000 | 0x7F, false, "RCVOL resume and normal actions should not both be set."},
      {0x10000, true, "Cluster list not allowed when resuming RCVOL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mask);
    u32 status = 0;
    const u64 es = zn_verify_repository(nullptr, nullptr, c.mask, false,
                                        c.with_list ? list : nullptr, &status);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_INVALID_ARGUMENT);
    const std::string text = es_text(es, 3);
    EXPECT_TRUE(has(text, c.text)) << text;
    EXPECT_TRUE(has(text, "Error verifying the repository.")) << text;
    EXPECT_EQ(status, ZN_VERIFY_STATUS_ERROR);
    es_free(es);
  }
  for (u32 mask : {0x8000u, 0x20000u, 0x8001u}) {
    u32 status = 0;
    const std::string message = hx::assertion_message(
        [&] { (void)zn_verify_repository(nullptr, nullptr, mask, false, nullptr, &status); });
    EXPECT_TRUE(has(message, "Unknown verify actions.")) << std::hex << mask << ": " << message;
  }
}

// The 333 compared ids: the 33 counters in the fix's order, then the
// histograms element by element; none twice.
TEST_F(VerifyRepository, CheckedStatisticsInOrder) {
  const u32* ids = zn_verify_checked_statistics();
  const u32 head[] = {0,  1,  2,   3,   4,   5,  137, 6,   7,   8,   67,
                      68, 69, 9,   10,  84,  85, 446, 431, 432, 433, 87,
                      88, 89, 141, 142, 162, 57, 434, 435, 408, 437, 436};
  for (u32 i = 0; i < 33; i++) EXPECT_EQ(ids[i], head[i]) << i;
  struct Run {
    u32 at;     // position in the table
    u32 first;  // first id
    u32 count;
  };
  const Run runs[] = {{33, 178, 220}, {253, 398, 10}, {263, 409, 22},
                      {285, 530, 16}, {301, 547, 16}, {317, 564, 16}};
  for (const Run& r : runs)
    for (u32 k = 0; k < r.count; k++) EXPECT_EQ(ids[r.at + k], r.first + k) << r.at + k;
  EXPECT_EQ(std::set<u32>(ids, ids + ZN_VERIFY_CHECKED_STATISTICS).size(),
            ZN_VERIFY_CHECKED_STATISTICS);
}

// The fix on three sets: the snapshot taken when the verify began, the
// store's set as it is now, and what the walks computed. Each case sets
// one id; every other id is 0 in all three.
TEST_F(VerifyRepository, StatisticsFix) {
  struct Case {
    const char* what;
    u32 id;
    i64 snapshot, store, computed;
    i64 after;         // the store's value after the fix
    bool written;      // the store was written (its changed flag)
    const char* line;  // a line the fix logs; NULL: it logs nothing
  };
  const Case cases[] = {
      {"matching", ZN_STAT_DATA_BYTES, 500, 500, 500, 500, false, nullptr},
      {"wrong", ZN_STAT_DATA_BYTES, 500, 500, 300, 300, true,
       "Statistic ZN_STAT_DATA_BYTES was 500 should be 300. Fixed."},
      {"a store during the walk", ZN_STAT_INPUT_BYTES, 500, 800, 500, 800, false, nullptr},
      {"a store during the walk, and wrong", ZN_STAT_INPUT_BYTES, 500, 800, 450, 750, true,
       "Statistic ZN_STAT_INPUT_BYTES was 800 should be 750. Fixed."},
      {"a negative store reads as 0", ZN_STAT_DISK, 0, -5, 0, 0, false, nullptr},
      {"a histogram element", ZN_STAT_CLUSTER_USAGE_SERIALSED + 15, 2, 2, 7, 7, true,
       "was 2 should be 7. Fixed."},
      {"an id not compared", ZN_STAT_OP_VERIFY_COUNT, 0, 3, 0, 3, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hx_log_testing::RopeLog log;
    zn_statistics* snapshot = zn_statistics_create();
    zn_statistics* store = zn_statistics_create();
    zn_statistics* computed = zn_statistics_create();
    zn_statistics_set(snapshot, nullptr, c.id, c.snapshot);
    zn_statistics_set(computed, nullptr, c.id, c.computed);
    // set clips below 0: a negative count is reached by a subtraction.
    if (c.store < 0)
      zn_statistics_subtract(store, nullptr, c.id, -c.store);
    else
      zn_statistics_set(store, nullptr, c.id, c.store);
    // As after the store's last save: only the fix may change it now.
    store->changed = 0;

    zn_verify_fix_statistics(log.get(), snapshot, store, computed);
    EXPECT_EQ(zn_statistics_get(store, c.id) < 0 ? 0 : zn_statistics_get(store, c.id), c.after);
    EXPECT_EQ(zn_statistics_is_changed(store), c.written);
    const std::string text = log.text();
    if (c.line == nullptr) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_TRUE(has(text, c.line)) << text;
      EXPECT_TRUE(has(text, "1 statistics were incorrect. Fixed.")) << text;
    }
    zn_statistics_destroy(computed);
    zn_statistics_destroy(store);
    zn_statistics_destroy(snapshot);
  }
}

// A reference verification limited to some clusters would leave the
// others' counts as they are: refused while counts are in doubt or
// compaction is disabled.
TEST_F(VerifyRepository, ClusterListAllowed) {
  struct Case {
    u32 state;  // set to 1; ZN_STATES_COUNT: none
    bool allowed;
    const char* text;
  };
  const Case cases[] = {
      {ZN_STATES_COUNT, true, ""},
      {ZN_STATES_COMPACT_DISABLED, false, "because the compact disabled state is active."},
      {ZN_STATES_REFERENCE_COUNTS_SUSPECT, false,
       "because blocklet reference counts are in doubt."},
      {ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, false,
       "because blocklet reference counts are in doubt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    zn_states* states = zn_states_create();
    if (c.state != ZN_STATES_COUNT) zn_states_set(states, c.state, 1);
    const u64 es = zn_verify_check_cluster_list_allowed(states);
    EXPECT_EQ(es == 0, c.allowed);
    if (es != 0) {
      EXPECT_EQ(es_code(es), ZN_ERROR_INVALID_ARGUMENT);
      EXPECT_TRUE(has(es_text(es, 3), c.text)) << es_text(es, 3);
      EXPECT_TRUE(has(es_text(es, 3), "It must be performed on all clusters."));
      es_free(es);
    }
    zn_states_destroy(states);
  }
}

}  // namespace zn_verify_test
