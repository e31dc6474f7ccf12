// The local transaction over the store-path rig's real pool: grants taken
// and given back through the pool's access object, what a flush writes for
// a transaction that only read and for one that wrote, and a destroy that
// meets a held grant or a failed view flush. The view's flush is watched,
// and failed where a case needs it, through the cluster view's test seam.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster_view_seam_testing.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/view/zn_store_rig_testing.h"

namespace zn_transaction_test {

using zn_view_testing::take_text;

// Counts the view flushes and, when told, fails them without writing
// (the clusters the view holds stay allocated, as after a failed write).
class WatchedFlush final : public zn::cluster_view_fake {
 public:
  u64 flush(zn_cluster_view* view, log_object* log) override {
    flushes++;
    if (fail) return es_create(ZN_ERROR_STORE_IO, "Injected view flush failure.");
    return cluster_view_fake::flush(view, log);
  }
  int flushes = 0;
  bool fail = false;
};

class ZnTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    zn_session_testing::start_halvex();
    ASSERT_EQ(pool_.open({}), "");
  }
  void TearDown() override { EXPECT_EQ(pool_.close(), ""); }

  zn_transaction* make() {
    zn_transaction* t = nullptr;
    EXPECT_EQ(take_text(zn_transaction_create(pool_.pool(), pool_.log(), &t)), "");
    return t;
  }
  u32 start(zn_transaction* t, u32 mode, u32 wait_style = ZN_ACCESS_WAIT) {
    const u64 es =
        zn_transaction_start_operation(t, pool_.log(), mode, ZN_OPERATION_NONE, wait_style);
    const u32 code = es == 0 ? 0 : es_code(es);
    if (es != 0) es_free(es);
    return code;
  }
  bool has_line(u32 level, const std::string& text) { return pool_.captured().has(level, text); }

  zn_view_testing::StorePool pool_;
  WatchedFlush watched_;
  zn::scoped_seam_fake<zn::cluster_view_fake> on_{&watched_};
};

// A transaction flushes its view only when an operation that may write ran;
// the pool's statistics are saved by every one, also one that only read.
TEST_F(ZnTransaction, OnlyATransactionThatMayHaveWrittenFlushesItsView) {
  const std::string statistics = pool_.root() + "admin/statistics.dat";
  ASSERT_FALSE(std::filesystem::exists(statistics));
  struct Row {
    u32 mode;
    bool read_only;
    int view_flushes;
  };
  const Row rows[] = {
      {ZN_ACCESS_SHARED_READ, true, 0},
      {ZN_ACCESS_SHARED_WRITE, false, 1},
      {ZN_ACCESS_EXCLUSIVE_WRITE, false, 1},
      {ZN_ACCESS_EXCLUSIVE, false, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    watched_.flushes = 0;
    zn_transaction* t = make();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(zn_transaction_is_read_only(t));
    ASSERT_EQ(start(t, r.mode), 0u);
    zn_transaction_finish_operation(t);
    EXPECT_EQ(zn_transaction_is_read_only(t), r.read_only);
    EXPECT_EQ(take_text(zn_transaction_destroy(t, pool_.log())), "");
    EXPECT_EQ(watched_.flushes, r.view_flushes);
    EXPECT_TRUE(std::filesystem::exists(statistics));
  }
}

// A second start is refused and the first grant stays in force: another
// transaction trying once is refused until it is given back.
TEST_F(ZnTransaction, ASecondStartIsRefusedAndTheFirstGrantStaysHeld) {
  zn_transaction* t = make();
  zn_transaction* other = make();
  ASSERT_EQ(start(t, ZN_ACCESS_EXCLUSIVE), 0u);
  const u64 es =
      zn_transaction_start_operation(t, nullptr, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE, 0);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_CALL_ORDER);
  EXPECT_STREQ(es_message(es, 0), "Already in operation.");
  es_free(es);
  EXPECT_TRUE(zn_transaction_in_operation(t));
  EXPECT_EQ(hx::assertion_message([&] { zn_transaction_wait_for_running(t, nullptr); }),
            "Cannot wait for access while in operation.");
  // Trying once against the exclusive grant: the access object's refusal,
  // nothing held, and the refused transaction is still one that only read.
  EXPECT_EQ(start(other, ZN_ACCESS_SHARED_READ, ZN_ACCESS_TRY_ONCE), ZN_ERROR_BUSY);
  EXPECT_EQ(start(other, ZN_ACCESS_SHARED_WRITE, ZN_ACCESS_TRY_ONCE), ZN_ERROR_BUSY);
  EXPECT_FALSE(zn_transaction_in_operation(other));
  EXPECT_TRUE(zn_transaction_is_read_only(other));
  zn_transaction_finish_operation(t);
  EXPECT_EQ(start(other, ZN_ACCESS_SHARED_READ, ZN_ACCESS_TRY_ONCE), 0u);
  zn_transaction_finish_operation(other);
  EXPECT_EQ(hx::assertion_message([&] { zn_transaction_finish_operation(other); }),
            "Not in operation.");
  EXPECT_EQ(take_text(zn_transaction_destroy(other, pool_.log())), "");
  EXPECT_EQ(take_text(zn_transaction_destroy(t, pool_.log())), "");
}

TEST_F(ZnTransaction, DestroyInsideAnOperationLogsAtAssertAndGivesTheGrantBack) {
  zn_transaction* t = make();
  ASSERT_EQ(start(t, ZN_ACCESS_EXCLUSIVE), 0u);
  EXPECT_EQ(take_text(zn_transaction_destroy(t, pool_.log())), "");
  EXPECT_TRUE(has_line(LOG_ASSERT, "Transaction destroyed while still in operation."));
  zn_transaction* next = make();
  EXPECT_EQ(start(next, ZN_ACCESS_EXCLUSIVE, ZN_ACCESS_TRY_ONCE), 0u);
  zn_transaction_finish_operation(next);
  EXPECT_EQ(take_text(zn_transaction_destroy(next, pool_.log())), "");
}

// A view flush that fails leaves store clusters allocated to the view; the
// transaction still goes, its clusters given back, with the view's error.
TEST_F(ZnTransaction, AFailedViewFlushIsReportedAndTheTransactionStillGoes) {
  zn_transaction* t = make();
  ASSERT_EQ(start(t, ZN_ACCESS_SHARED_WRITE), 0u);
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  const char data[] = "one blocklet";
  const zn_blocklet_hash hash = pool_.hash(data, sizeof data);
  zn_cluster* cluster = nullptr;
  bool matched = false;
  ASSERT_EQ(take_text(zn_cluster_view_get_store_cluster(view, pool_.log(), &hash, true, &cluster,
                                                        &matched)),
            "");
  ASSERT_EQ(take_text(zn_cluster_view_check_in(view, cluster, 0)), "");
  zn_transaction_finish_operation(t);
  watched_.fail = true;
  const u64 es = zn_transaction_flush(t, pool_.log());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_count(es), 1u);
  EXPECT_STREQ(es_message(es, 0), "Injected view flush failure.");
  es_free(es);
  const std::string destroyed = take_text(zn_transaction_destroy(t, pool_.log()));
  EXPECT_NE(destroyed.find("Injected view flush failure."), std::string::npos) << destroyed;
  EXPECT_NE(destroyed.find("Error finishing transaction."), std::string::npos) << destroyed;
  EXPECT_EQ(watched_.flushes, 2);
}

TEST_F(ZnTransaction, AccessorsAnswerForTheTransaction) {
  zn_transaction* t = make();
  EXPECT_EQ(zn_transaction_get_zarnel(t), pool_.pool());
  EXPECT_NE(zn_transaction_get_cluster_view(t), nullptr);
  EXPECT_NE(zn_transaction_get_session_journal(t), nullptr);
  EXPECT_EQ(zn_transaction_get_observe(t), nullptr);
  auto* observe = reinterpret_cast<hx_observe_t*>(0x10);
  zn_transaction_set_observe(t, observe);
  EXPECT_EQ(zn_transaction_get_observe(t), observe);
  EXPECT_FALSE(zn_transaction_in_operation(t));
  EXPECT_EQ(take_text(zn_transaction_wait_for_running(t, pool_.log())), "");
  EXPECT_EQ(take_text(zn_transaction_destroy(t, pool_.log())), "");
  EXPECT_EQ(hx::assertion_message([] { zn_transaction_check(nullptr); }), "NULL.");
}

}  // namespace zn_transaction_test
