// The seam's registration and the default engine the deliverables get.
#include "zarnel/engine/zn_engine.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// Checks which store engine zn_get_store_engine hands out before, during and after a registration,
// and how the default engine's pools answer. The registration is state shared by the tests, so an
// engine is registered through scoped_store_engine, whose destructor takes it back; one left
// behind would break the first check of the default engine. Suite setup initialises the halvex
// library, and skips that when it is already initialised.
class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!hxlib_is_initialised()) {
      ASSERT_TRUE(hxlib_initialise());
    }
  }
};

TEST_F(Engine, TheDefaultEngineCreatesPoolsThatNeverOpen) {
  ASSERT_EQ(zn_get_store_engine(), zn_default_store_engine());
  zn::pool_port* pool = nullptr;
  ASSERT_EQ(zn_get_store_engine()->create_pool("/stores/a", nullptr, &pool), 0u);
  EXPECT_STREQ(pool->root_directory(), "/stores/a");
  // A fresh settings object supplies the expected value, so the check holds whatever the default
  // length is.
  zn_settings* defaults = zn_settings_create();
  EXPECT_EQ(zn_settings_get_integer(pool->settings(), ZN_SETTING_MeanBlockletLength),
            zn_settings_get_integer(defaults, ZN_SETTING_MeanBlockletLength));
  zn_settings_destroy(defaults);
  EXPECT_EQ(pool->attach_observe(nullptr), 0u);
  const u64 es = pool->open(0x3a972922, 8, nullptr);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), u32{ZN_ERROR_NOT_SUPPORTED});
  // An ASSERT, because message 0 can be read only if the error holds one.
  ASSERT_EQ(es_count(es), 1u);
  EXPECT_STREQ(es_message(es, 0), "Zarnel feature is not supported.");
  es_free(es);
  EXPECT_EQ(pool->detach_observe(), 0u);
  pool->destroy();  // a failed open leaves it destroyable
}

TEST_F(Engine, ARegisteredEngineIsUsedUntilTakenBack) {
  zn::fake_store_engine fake;
  {
    // Declared after the fake and inside its own block, so the registration ends while the fake
    // still exists and the check after the block sees the default engine.
    zn::scoped_store_engine scoped(&fake);
    EXPECT_EQ(zn_get_store_engine(), &fake);
    EXPECT_STREQ(zn_get_store_engine()->name(), "fake");
  }
  EXPECT_EQ(zn_get_store_engine(), zn_default_store_engine());
}

TEST_F(Engine, ASecondRegistrationIsRefused) {
  zn::fake_store_engine one, two;
  zn::scoped_store_engine scoped(&one);
  // The lambda makes the second call while scoped still holds the first registration, which must
  // survive the refusal.
  const std::string text = hx::assertion_message([&] { zn_set_store_engine(&two); });
  EXPECT_NE(text.find("A store engine is already registered."), std::string::npos);
  EXPECT_EQ(zn_get_store_engine(), &one);
}

// An engine that implements none of the session and stream ports answers
// code 7 for each, so a caller can tell "not here" from a failure.
TEST_F(Engine, DefaultPoolHasNoSessions) {
  zn::pool_port* pool = nullptr;
  ASSERT_EQ(zn_default_store_engine()->create_pool("/x", nullptr, &pool), 0u);
  zn::session_port* session = nullptr;
  u64 es = pool->begin_session(nullptr, &session);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), u32{ZN_ERROR_NOT_SUPPORTED});
  // With no session handed out, there is none to end before the pool is destroyed.
  EXPECT_EQ(session, nullptr);
  es_free(es);
  pool->destroy();
}

}  // namespace
