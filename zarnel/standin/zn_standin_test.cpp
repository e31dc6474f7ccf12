#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/standin/zn_blob_standin.h"
#include "zarnel/standin/zn_cluster_standin.h"
#include "zarnel/standin/zn_index_standin.h"
#include "zarnel/standin/zn_maint_standin.h"

namespace {

struct Call {
  const char* name;
  std::function<u64()> run;
};

TEST(ZnStandin, ErrorStackServicesAnswerNotSupportedNamingThemselves) {
  zn_blob* blob = reinterpret_cast<zn_blob*>(0x1);
  zn_store_stream* stream = nullptr;
  zn_cluster_view* view = reinterpret_cast<zn_cluster_view*>(0x1);
  zn_session_journal* journal = reinterpret_cast<zn_session_journal*>(0x1);
  const std::vector<Call> calls = {
      {"zn_blob_tree_flush", [] { return zn_blob_tree_flush(nullptr, nullptr, true); }},
      {"zn_blob_tree_find_blob",
       [&] { return zn_blob_tree_find_blob(nullptr, nullptr, 0, 0, 0, nullptr, nullptr, &blob); }},
      {"zn_store_stream_create",
       [&] {
         stream = reinterpret_cast<zn_store_stream*>(0x1);
         return zn_store_stream_create(nullptr, nullptr, nullptr, nullptr, nullptr, &stream);
       }},
      {"zn_store_parsed_finish", [] { return zn_store_parsed_finish(nullptr, nullptr, nullptr); }},
      {"zn_retrieve_stream_read",
       [] { return zn_retrieve_stream_read(nullptr, nullptr, nullptr, 0, nullptr); }},
      {"zn_index_flush", [] { return zn_index_flush(nullptr, nullptr); }},
      {"zn_blocklet_matcher_match",
       [] {
         return zn_blocklet_matcher_match(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                          15, 1, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {"zn_cluster_cache_close", [] { return zn_cluster_cache_close(nullptr, nullptr); }},
      {"zn_cluster_view_create",
       [&] {
         return zn_cluster_view_create(&view, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {"zn_cluster_header_log_check_settings",
       [] { return zn_cluster_header_log_check_settings(nullptr); }},
      {"zn_master_journal_clear", [] { return zn_master_journal_clear(nullptr, nullptr); }},
      {"zn_session_journal_create",
       [&] { return zn_session_journal_create(nullptr, nullptr, nullptr, nullptr, &journal); }},
      {"zn_progress_update_check_cancel",
       [] { return zn_progress_update_check_cancel(nullptr, 0, false, nullptr); }},
      {"zn_trans_report_server", [] { return zn_trans_report_server(nullptr, nullptr); }},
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
  EXPECT_EQ(blob, nullptr);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(journal, nullptr);
}

TEST(ZnStandin, OtherServicesAreAssertions) {
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"zn_blob_get_length", [] { zn_blob_get_length(nullptr); }},
      {"zn_blob_destroy", [] { zn_blob_destroy(nullptr); }},
      {"zn_index_release_memory", [] { zn_index_release_memory(nullptr); }},
      {"zn_cluster_cache_queue_draining", [] { zn_cluster_cache_queue_draining(nullptr); }},
      {"zn_verify_scrub_destroy", [] { zn_verify_scrub_destroy(nullptr); }},
  };
  for (const auto& [name, call] : calls)
    EXPECT_EQ(hx::assertion_message(call), std::string(name) + " is not supported.");
}

TEST(ZnStandin, StagingBufferSizesAreReal) {
  const u64 mib = u64{1} << 20;
  struct Row {
    u64 write_size, block_size;
    u32 filter_type;
    u64 size;
  };
  const Row stores[] = {
      {12 * mib, 4096, 1, 6 * mib},  // halved: already whole 2 MiB pages
      {12 * mib, 4096, 3, 4 * mib},  // a third for any other filter type
      {10000000, 512, 0, 4 * mib},   // 3333333 -> 3333120 in blocks -> two pages
      {3 * mib + 6, 1, 2, 2 * mib},  // 1048578 -> one page and a bit -> one page up
      {1000, 512, 1, 0},             // no whole block: nothing
  };
  for (const Row& r : stores)
    EXPECT_EQ(zn_store_stream_buffer_size(r.write_size, r.block_size, r.filter_type), r.size)
        << r.write_size;
  EXPECT_EQ(zn_retrieve_stream_buffer_size(mib, 4096), 2 * mib);
  EXPECT_EQ(zn_retrieve_stream_buffer_size(8 * mib + 1000, 4096), 4 * mib);
  EXPECT_EQ(zn_retrieve_stream_buffer_size(1000, 4096), 0u);
}

}  // namespace
