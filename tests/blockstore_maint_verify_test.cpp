// The verify operations of a local session handle on a real pool: the
// local store engine registered, a local handle opened on a pool made on
// disk, and each operation reaching the store's verification through the
// session's maintenance port.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zarnel/admin/zn_handle_verify.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/engine/zn_verify_actions.h"
#include "zarnel/local/zn_local_engine.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"

namespace blockstore_maint_verify_test {

using zn_pool_testing::code_of;

class LocalVerify : public ::testing::Test {
 protected:
  // The API's suites of this program initialise Halvex themselves and
  // refuse a library someone else left initialised: finish what this
  // suite started.
  static void SetUpTestSuite() {
    owns_halvex_ = !hxlib_is_initialised();
    zn_pool_testing::start_halvex();
  }
  static void TearDownTestSuite() {
    if (owns_halvex_) {
      EXPECT_TRUE(hxlib_finalise());
    }
    owns_halvex_ = false;
  }
  static inline bool owns_halvex_ = false;
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    settings_ = zn_pool_testing::small_settings();
    root_ = scratch_.pool_root("p");
    engine_ = std::make_unique<zn::local_store_engine>(settings_, zn::local_engine_options{});
    bool created = false;
    ASSERT_EQ(code_of(engine_->create_on_disk_if_absent(root_.c_str(), log_.get(), &created)), 0u);
    registered_ = std::make_unique<zn::scoped_store_engine>(engine_.get());
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_local(info, root_.c_str());
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
    ASSERT_EQ(code_of(zn_handle_connect(handle_, info)), 0u);
    zn_connect_info_destroy(info);
    ASSERT_EQ(code_of(zn_handle_open(handle_, ZN_RECOVER_FOREGROUND, 0, log_.get())), 0u);
    ASSERT_EQ(code_of(zn_session_handle_create(handle_, log_.get(), &session_)), 0u);
  }
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_EQ(code_of(zn_session_handle_destroy(session_, log_.get())), 0u);
    }
    if (handle_ != nullptr) {
      EXPECT_EQ(code_of(zn_handle_close(handle_, true, true, log_.get())), 0u);
      zn_handle_destroy(handle_);
    }
    registered_.reset();
    engine_.reset();
    zn_settings_destroy(settings_);
  }

  // Stores `data` through the session's engine session: its tag.
  std::vector<u8> store(const std::string& data) {
    zn::session_port* s = zn_session_handle_get_transaction(session_);
    std::vector<u8> tag(s->tag_width());
    zn::store_stream_port* stream = nullptr;
    EXPECT_EQ(code_of(s->create_store_stream({}, nullptr, &stream)), 0u);
    if (stream == nullptr) return tag;
    EXPECT_EQ(code_of(stream->write(data.data(), data.size())), 0u);
    EXPECT_EQ(code_of(stream->finish(tag.data())), 0u);
    stream->destroy();
    return tag;
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  zn_settings* settings_ = nullptr;
  std::string root_;
  std::unique_ptr<zn::local_store_engine> engine_;
  std::unique_ptr<zn::scoped_store_engine> registered_;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
};

// A pool holding one BLOB: the full repository verify is OK, the BLOB is
// whole, a tag the pool does not hold is not found, a tag of the wrong
// length is refused before the store reads it, and a cluster beyond the
// highest is not in the pool.
TEST_F(LocalVerify, EachOperationReachesTheStore) {
  const std::vector<u8> tag = store(std::string(300000, 'v') + "distinct tail");
  u32 status = 9;
  EXPECT_EQ(
      code_of(zn_handle_verify_repository(session_, log_.get(), 127, false, nullptr, &status)), 0u);
  EXPECT_EQ(status, ZN_VERIFY_STATUS_OK);

  u32 valid = 9;
  EXPECT_EQ(code_of(zn_handle_verify_blob(session_, log_.get(), tag.data(), tag.size(), &valid)),
            0u);
  EXPECT_EQ(valid, 1u);
  std::vector<u8> other = tag;
  other[0] ^= 0xFF;
  EXPECT_EQ(
      code_of(zn_handle_verify_blob(session_, log_.get(), other.data(), other.size(), &valid)), 5u);
  EXPECT_EQ(valid, 0u);
  EXPECT_EQ(
      code_of(zn_handle_verify_blob(session_, log_.get(), tag.data(), tag.size() - 1, &valid)),
      10018u);
  EXPECT_EQ(valid, 0u);

  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait);
    status = 9;
    EXPECT_EQ(code_of(zn_handle_verify_cluster(session_, log_.get(), ZN_VERIFY_CLUSTER, 1, wait,
                                               &status)),
              0u);
    EXPECT_EQ(status, wait ? ZN_VERIFY_STATUS_OK : ZN_VERIFY_STATUS_REQUESTED);
  }
  status = 9;
  EXPECT_EQ(code_of(zn_handle_verify_cluster(session_, log_.get(), ZN_VERIFY_CLUSTER, 1000000, true,
                                             &status)),
            8u);
  EXPECT_EQ(status, ZN_VERIFY_STATUS_ERROR);
}

}  // namespace blockstore_maint_verify_test
