#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/standin/zn_blob_standin.h"
#include "zarnel/standin/zn_maint_standin.h"

namespace {

struct Call {
  const char* name;
  std::function<u64()> run;
};

TEST(ZnStandin, ErrorStackServicesAnswerNotSupportedNamingThemselves) {
  zn_store_stream* stream = nullptr;
  const std::vector<Call> calls = {
      {"zn_store_stream_create",
       [&] {
         stream = reinterpret_cast<zn_store_stream*>(0x1);
         return zn_store_stream_create(nullptr, nullptr, nullptr, nullptr, nullptr, &stream);
       }},
      {"zn_store_parsed_finish", [] { return zn_store_parsed_finish(nullptr, nullptr, nullptr); }},
      {"zn_trans_report_server", [] { return zn_trans_report_server(nullptr, nullptr); }},
      {"zn_blocklet_quarantine_create",
       [] {
         zn_blocklet_quarantine* q = reinterpret_cast<zn_blocklet_quarantine*>(0x1);
         const u64 es = zn_blocklet_quarantine_create(nullptr, nullptr, nullptr, &q);
         EXPECT_EQ(q, nullptr);
         return es;
       }},
      {"zn_repair_cluster_blocklets",
       [] { return zn_repair_cluster_blocklets(nullptr, nullptr, 3, nullptr, nullptr); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    u64 es = c.run();
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(es_count(es), 3u);
    EXPECT_STREQ(es_message(es, 0), "Internal reference #5741D1E0.");
    EXPECT_STREQ(es_message(es, 1), c.name);
    EXPECT_STREQ(es_message(es, 2), "This operation is not supported.");
    es_free(es);
  }
  // Creators leave nothing behind.
  EXPECT_EQ(stream, nullptr);
}

TEST(ZnStandin, OtherServicesAreAssertions) {
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"zn_store_stream_tell", [] { zn_store_stream_tell(nullptr); }},
      {"zn_verify_scrub_destroy", [] { zn_verify_scrub_destroy(nullptr); }},
  };
  for (const auto& [name, call] : calls)
    EXPECT_EQ(hx::assertion_message(call), std::string(name) + " is not supported.");
}

// A fake that answers one service and leaves the rest to the stand-in.
class RepairOnlyFake final : public zn::maint_standin_fake {
 public:
  u64 repair_cluster_blocklets(zn_zarnel*, zn_cluster_view*, u32 cluster, u32* status,
                               log_object*) override {
    *status = cluster + 1;
    return 0;
  }
};

TEST(ZnStandin, RegisteredFakeAnswersWhatItOverridesForOneScope) {
  {
    RepairOnlyFake fake;
    zn::scoped_standin_fake<zn::maint_standin_fake> registered(&fake);
    u32 status = 0;
    EXPECT_EQ(zn_repair_cluster_blocklets(nullptr, nullptr, 4, &status, nullptr), 0u);
    EXPECT_EQ(status, 5u);
    // Not overridden: the stand-in's own answer, under the service's name.
    const u64 es = zn_blocklet_quarantine_report_low_references(nullptr);
    EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
    EXPECT_STREQ(es_message(es, 1), "zn_blocklet_quarantine_report_low_references");
    es_free(es);
    RepairOnlyFake second;
    EXPECT_EQ(hx::assertion_message(
                  [&] { zn::scoped_standin_fake<zn::maint_standin_fake> again(&second); }),
              "A stand-in fake is already registered.");
  }
  const u64 es = zn_repair_cluster_blocklets(nullptr, nullptr, 4, nullptr, nullptr);
  EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
  es_free(es);
}

}  // namespace
