// Several sessions storing one stream at once through their store-stream
// ports, and adding references to its tag while others still store: the
// same bytes give the same blocklets and the same tag, so the sessions
// meet on the index, the open clusters, the BLOB tree's tag and the
// reference counts. They store through the pool's real cluster cache, one
// view each, the real index and matcher. Run under ThreadSanitizer too
// (scripts/sanitize), which is where a lost update or an unguarded count
// shows; here the counts after are what is pinned.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/store/zn_parsed_store_testing.h"
#include "zarnel/store/zn_retrieve_parsed.h"
#include "zarnel/store/zn_store_parsed.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {
namespace zn_store_stream_concurrent_test {

using zn_parsed_store_testing::Bytes;
using zn_parsed_store_testing::code_of;
using zn_parsed_store_testing::text_of;

class StoreStreamConcurrent : public zn_parsed_store_testing::Rig {
 protected:
  bool real_store() const override { return true; }
  void configure(zn_settings* s) override {
    zn_settings_set_integer(s, ZN_SETTING_MinimumBlockletLength, 1024);
    zn_settings_set_integer(s, ZN_SETTING_MeanBlockletLength, 2048);
    zn_settings_set_integer(s, ZN_SETTING_MaximumBlockletLength, 8192);
  }

  // Stores `data` through the port in random writes; the tag, or empty
  // with the error's text in *error.
  Bytes store(zn::session_port* port, const Bytes& data, u64 seed, std::string* error) {
    zn::store_stream_port* s = nullptr;
    *error = text_of(port->create_store_stream(zn::store_stream_options{}, nullptr, &s));
    if (s == nullptr) return {};
    std::mt19937_64 rng(seed);
    for (u64 at = 0; at < data.size() && error->empty();) {
      const u64 n = std::min<u64>(data.size() - at, 1 + rng() % 30000);
      *error = text_of(s->write(data.data() + at, n));
      at += n;
    }
    Bytes tag(zn_zarnel_get_tag_width(pool_));
    if (error->empty()) *error = text_of(s->finish(tag.data()));
    s->destroy();
    return error->empty() ? tag : Bytes();
  }

  // The stored BLOB's blocklets: (hash bytes, cluster) in BLOB order.
  std::vector<std::pair<Bytes, u32>> blocklets_of(const Bytes& tag) {
    zn_retrieve_parsed* r = nullptr;
    EXPECT_EQ(text_of(zn_retrieve_parsed_open(session_, tag.data(), tag.size(), ~hx_compress_set{0},
                                              false, &r, nullptr)),
              "");
    std::vector<std::pair<Bytes, u32>> out;
    if (r == nullptr) return out;
    array_t* parsed = array_create(sizeof(zn_parsed_blocklet));
    EXPECT_EQ(text_of(zn_retrieve_parsed_get_blocklets(r, zn_retrieve_parsed_get_blocklet_count(r),
                                                       parsed, nullptr)),
              "");
    for (u64 i = 0; i < array_get_length(parsed); i++) {
      const auto* b = static_cast<const zn_parsed_blocklet*>(array_get_element(parsed, i));
      out.emplace_back(Bytes(b->hash.bytes, b->hash.bytes + b->hash.width), b->cluster);
    }
    array_destroy(parsed);
    zn_retrieve_parsed_destroy(r);
    return out;
  }

  // The reference count of the blocklet of `hash` summed over every
  // cluster (copies two stores added at once each count), read through the
  // rig's session's view while no store runs.
  u32 references_of(const Bytes& hash) {
    zn_cluster_view* view = zn_transaction_get_cluster_view(transaction_);
    u32 total = 0;
    for (u32 c = 1; c <= zn_cluster_view_get_highest_cluster_number(view); c++) {
      zn_cluster* cluster = nullptr;
      const u64 es = zn_cluster_view_check_out(view, nullptr, c, 0, &cluster);
      if (es != 0) {  // a number handed out and never written holds nothing
        es_free(es);
        continue;
      }
      const i64 at = zn_cluster_find_blocklet(cluster, hash.data());
      if (at >= 0) {
        zn_cluster_blocklet_entry e;
        zn_cluster_get_blocklet_entry(cluster, static_cast<u32>(at), &e);
        total += e.reference_count;
      }
      EXPECT_EQ(text_of(zn_cluster_view_check_in(view, cluster, 0)), "");
    }
    return total;
  }
};

// Four sessions store the same stream at once, each in its own split of
// writes, and each then adds references to the tag while the others may
// still be storing. Over the tag's instances, the BLOB reference counts
// add up to every store and every increment, the blocklet reference counts
// to every store (a store that finds its tag held hands its blocklet
// references to the held instance; an increment adds none), and each
// blocklet's count in the clusters is that sum for each time the BLOB
// refers to it.
TEST_F(StoreStreamConcurrent, StoresAndIncrementsOfOneStreamKeepEveryCount) {
  constexpr u32 kSessions = 4;
  constexpr u32 kIncrements = 10;
  const Bytes data = zn_cluster_testing::text_data(200000, 9);
  std::vector<zn_session_handle*> sessions(kSessions, nullptr);
  for (zn_session_handle*& s : sessions)
    ASSERT_EQ(code_of(zn_session_handle_create(handle_, nullptr, &s)), 0u);
  std::vector<Bytes> tags(kSessions);
  std::vector<std::string> errors(kSessions);
  std::vector<u32> failed_increments(kSessions, 0);
  std::vector<std::thread> threads;
  for (u32 i = 0; i < kSessions; i++) {
    threads.emplace_back([&, i] {
      zn::session_port* port = zn_session_handle_get_transaction(sessions[i]);
      tags[i] = store(port, data, 100 + i, &errors[i]);
      if (!errors[i].empty()) return;
      for (u32 k = 0; k < kIncrements; k++)
        if (code_of(port->increment_reference_count(tags[i].data(), 1, false, false, false,
                                                    nullptr)) != 0)
          failed_increments[i]++;
    });
  }
  for (std::thread& t : threads) t.join();
  for (u32 i = 0; i < kSessions; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(failed_increments[i], 0u);
    EXPECT_TRUE(tags[i] == tags[0]);
    EXPECT_EQ(code_of(zn_session_handle_destroy(sessions[i], nullptr)), 0u);
  }

  // Stores that finish at once may each find no instance of the tag yet
  // and save their own: the counts are then spread over the instances.
  u32 blob_references = 0;
  u32 per_use = 0;  // the instances' blocklet references, summed
  u32 instances = 0;
  zn_blob_iterator* it = zn_blob_iterator_create_for_tag(
      zn_zarnel_get_blob_tree(pool_), tags[0].data(), 0, ZN_BLOB_ITERATOR_FORWARD);
  for (;;) {
    zn_blob_header* h = nullptr;
    ASSERT_EQ(text_of(zn_blob_iterator_next_header(it, nullptr, &h, nullptr)), "");
    if (h == nullptr) break;
    instances++;
    blob_references += zn_blob_header_get_blob_reference_count(h);
    per_use += zn_blob_header_get_blocklet_reference_count(h);
    zn_blob_header_destroy(h);
  }
  zn_blob_iterator_destroy(it);
  RecordProperty("instances", static_cast<int>(instances));
  EXPECT_EQ(blob_references, kSessions * (1 + kIncrements));
  EXPECT_EQ(per_use, kSessions);
  const auto blocklets = blocklets_of(tags[0]);
  ASSERT_GT(blocklets.size(), 10u);
  std::map<Bytes, u32> uses;  // how often the BLOB refers to each blocklet
  for (const auto& [hash, cluster] : blocklets) uses[hash]++;
  for (const auto& [hash, n] : uses) EXPECT_EQ(references_of(hash), n * per_use);
}

}  // namespace zn_store_stream_concurrent_test
}  // namespace
