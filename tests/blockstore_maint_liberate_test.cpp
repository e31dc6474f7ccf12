// The liberate handle on a local session handle over a real pool: the
// handle reaches the store's liberation through the session's maintenance
// port, and a pool that counts references refuses it before anything
// starts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "halvex/foundation/hx_error.h"
#include "zarnel/admin/zn_handle_liberate.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/local/zn_local_engine.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"

namespace {
namespace blockstore_maint_liberate_test {

using zn_pool_testing::text_of;

constexpr u32 kIdle = 0x02F478EB;

// A local handle opened on a fresh pool made with `reference_counting`,
// and a session handle on it.
class LocalLiberation {
 public:
  explicit LocalLiberation(i64 reference_counting) {
    EXPECT_TRUE(zn_pool_testing::start_halvex());
    zn_settings* settings = zn_pool_testing::small_settings([&](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_ReferenceCounting_, reference_counting);
      zn_settings_set_integer(s, ZN_SETTING_VerifyBlockletsThreadCount, 1);
    });
    engine_ = std::make_unique<zn::local_store_engine>(settings, zn::local_engine_options{});
    zn_settings_destroy(settings);
    const std::string root = scratch_.pool_root("pool");
    bool created = false;
    EXPECT_EQ(text_of(engine_->create_on_disk_if_absent(root.c_str(), log_.get(), &created)), "");
    zn_set_store_engine(engine_.get());
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_local(info, root.c_str());
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
    EXPECT_EQ(text_of(zn_handle_connect(handle_, info)), "");
    zn_connect_info_destroy(info);
    EXPECT_EQ(text_of(zn_handle_open(handle_, ZN_RECOVER_FOREGROUND, 0, log_.get())), "");
    EXPECT_EQ(text_of(zn_session_handle_create(handle_, log_.get(), &session_)), "");
  }
  ~LocalLiberation() {
    if (session_) {
      EXPECT_EQ(text_of(zn_session_handle_destroy(session_, log_.get())), "");
    }
    EXPECT_EQ(text_of(zn_handle_close(handle_, true, false, log_.get())), "");
    zn_handle_destroy(handle_);
    zn_set_store_engine(nullptr);
    engine_.reset();
  }
  LocalLiberation(const LocalLiberation&) = delete;
  LocalLiberation& operator=(const LocalLiberation&) = delete;
  zn_session_handle* session() const { return session_; }
  log_object* log() const { return log_.get(); }

 private:
  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::unique_ptr<zn::local_store_engine> engine_;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
};

TEST(BlockstoreMaintLiberate, LocalHandleRunsTheStoresLiberation) {
  LocalLiberation pool(0);
  zn_handle_liberate* liberate = nullptr;
  ASSERT_EQ(text_of(zn_handle_liberate_create(pool.session(), &liberate)), "");
  EXPECT_EQ(text_of(zn_handle_liberate_start(liberate, pool.log(), nullptr, 0, 0)), "");
  zn::liberation_status status;
  EXPECT_EQ(text_of(zn_handle_liberate_status(liberate, &status)), "");
  EXPECT_EQ(text_of(zn_handle_liberate_wait(liberate, pool.log())), "");
  EXPECT_EQ(text_of(zn_handle_liberate_status(liberate, &status)), "");
  EXPECT_EQ(status.state, kIdle);
  EXPECT_GT(status.clusters_per_slice, 0u);  // the pool's LiberateClusterCount

  // Started again and cancelled: the wait answers the cancel, unless the
  // empty pool's liberation was over before the cancel came.
  EXPECT_EQ(text_of(zn_handle_liberate_start(liberate, pool.log(), nullptr, 0, 1)), "");
  EXPECT_EQ(text_of(zn_handle_liberate_cancel(liberate)), "");
  const u64 waited = zn_handle_liberate_wait(liberate, pool.log());
  if (waited) {
    EXPECT_EQ(es_code(waited), 10017u);
    EXPECT_NE(text_of(waited).find("Liberate cancelled by user."), std::string::npos);
  }
  zn_handle_liberate_destroy(liberate);
}

// A liberation left running when the handle goes is cancelled and waited
// for: the session takes a new one at once.
TEST(BlockstoreMaintLiberate, DestroyEndsARunningLiberation) {
  LocalLiberation pool(0);
  zn_handle_liberate* liberate = nullptr;
  ASSERT_EQ(text_of(zn_handle_liberate_create(pool.session(), &liberate)), "");
  EXPECT_EQ(text_of(zn_handle_liberate_start(liberate, pool.log(), nullptr, 0, 0)), "");
  zn_handle_liberate_destroy(liberate);
  ASSERT_EQ(text_of(zn_handle_liberate_create(pool.session(), &liberate)), "");
  EXPECT_EQ(text_of(zn_handle_liberate_start(liberate, pool.log(), nullptr, 0, 0)), "");
  EXPECT_EQ(text_of(zn_handle_liberate_wait(liberate, pool.log())), "");
  zn_handle_liberate_destroy(liberate);
}

TEST(BlockstoreMaintLiberate, CountedReferencesRefuseBeforeAnythingStarts) {
  LocalLiberation pool(1);
  zn_handle_liberate* liberate = nullptr;
  ASSERT_EQ(text_of(zn_handle_liberate_create(pool.session(), &liberate)), "");
  const std::string refused =
      text_of(zn_handle_liberate_start(liberate, pool.log(), nullptr, 0, 0));
  EXPECT_NE(refused.find("Liberate is only supported when reference counts are disabled."),
            std::string::npos)
      << refused;
  zn::liberation_status status;
  EXPECT_EQ(text_of(zn_handle_liberate_status(liberate, &status)), "");
  EXPECT_EQ(status.passes, 0u);
  zn_handle_liberate_destroy(liberate);
}

}  // namespace blockstore_maint_liberate_test
}  // namespace
