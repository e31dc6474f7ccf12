// BLOB deletion on pools on disk (the pool rig, small profile): references
// taken off, a BLOB deleted whole, the copies a deduplication threshold
// made, a cancelled store taken back, and what the pool's statistics say
// afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_store_parsed.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace zn_delete_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::random_bytes;

// What the clusters of a pool hold: the sum of every blocklet's count, the
// blocklets with a count, and the copies (flag 0x10) with their counts.
struct ClusterFigures {
  u64 references = 0;
  u64 referenced = 0;
  u64 copies = 0;
  u64 copy_references = 0;
  bool operator==(const ClusterFigures&) const = default;
};

class DeletePool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
  }
  void TearDown() override {
    for (auto& pool : pools_)
      if (pool->is_open()) code_of(pool->close(true, log_.get()));
  }

  // A new pool on the small profile with `configure` applied, open.
  zn_zarnel* make_pool(const std::string& name,
                       const std::function<void(zn_settings*)>& configure = {}) {
    zn_settings* s = zn_pool_testing::small_settings(configure);
    const std::string root = scratch_.pool_root(name);
    const u64 created = zn_pool_testing::create_pool(root, s, log_.get());
    zn_settings_destroy(s);
    EXPECT_EQ(zn_pool_testing::text_of(created), "");
    pools_.push_back(std::make_unique<zn_pool_testing::Pool>(root));
    EXPECT_EQ(zn_pool_testing::text_of(pools_.back()->open(log_.get())), "");
    return pools_.back()->get();
  }

  Bytes store(zn_zarnel* pool, const Bytes& data) {
    Bytes tag;
    EXPECT_EQ(zn_pool_testing::text_of(zn_pool_testing::store_blob(pool, data, &tag, log_.get())),
              "");
    return tag;
  }

  // Runs `fn` on a transaction of a session of its own, ended (so flushed)
  // after.
  u64 in_session(zn_zarnel* pool, const std::function<u64(zn_transaction*)>& fn) {
    zn_pool_testing::Session s(pool, log_.get());
    u64 es = s.begin();
    if (es == 0) es = fn(s.transaction());
    return es;
  }

  u64 add_references(zn_zarnel* pool, const Bytes& tag, u32 count) {
    return in_session(pool, [&](zn_transaction* t) {
      return zn_store_parsed_increment_reference_count(t, log_.get(), tag.data(), count, false,
                                                       false, false, nullptr);
    });
  }

  u64 delete_blob(zn_zarnel* pool, const Bytes& tag, u32 amount, bool no_compaction = false) {
    return in_session(pool, [&](zn_transaction* t) {
      zn_delete_request request{tag.data(), amount, static_cast<u8>(no_compaction), 1};
      return zn_delete_blob(t, log_.get(), &request, nullptr);
    });
  }

  u64 delete_all(zn_zarnel* pool, const Bytes& tag) {
    return in_session(pool, [&](zn_transaction* t) {
      return zn_delete_blob_all(t, log_.get(), tag.data(), 0, nullptr);
    });
  }

  // The tag's total BLOB reference count; 0 when it is not stored.
  u64 references(zn_zarnel* pool, const Bytes& tag) {
    u8 found = 0;
    u64 total = 0;
    EXPECT_EQ(code_of(zn_blob_tree_query_blob(
                  zn_zarnel_get_blob_tree(pool), tag.data(), ZN_BLOB_LOCK_UNLOCKED, log_.get(),
                  &found, &total, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
              0u);
    return found != 0 ? total : 0;
  }

  // Every cluster the pool handed out, read through a view of its own;
  // `each` may change a checked-out cluster (then it is written back).
  ClusterFigures clusters(zn_zarnel* pool, const std::function<void(zn_cluster*)>& each = {}) {
    ClusterFigures f;
    zn_transaction* t = nullptr;
    EXPECT_EQ(code_of(zn_transaction_create(pool, log_.get(), &t)), 0u);
    if (t == nullptr) return f;
    zn_cluster_view* view = zn_transaction_get_cluster_view(t);
    const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
    for (u32 n = 1; n <= highest; n++) {
      zn_cluster* c = nullptr;
      if (code_of(zn_cluster_view_check_out(view, log_.get(), n, 0, &c)) != 0 || c == nullptr)
        continue;
      if (each) each(c);
      for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++) {
        zn_cluster_blocklet_entry be;
        zn_cluster_get_blocklet_entry(c, i, &be);
        f.references += be.reference_count;
        f.referenced += be.reference_count != 0;
        if ((be.flags & ZN_BLOCKLET_FLAG_DUPLICATE) != 0) {
          f.copies++;
          f.copy_references += be.reference_count;
        }
      }
      EXPECT_EQ(code_of(zn_cluster_view_check_in(view, c, 0)), 0u);
    }
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
    return f;
  }

  i64 statistic(zn_zarnel* pool, u32 id) {
    return zn_statistics_get(zn_zarnel_get_statistics(pool), id);
  }

  bool log_has(const std::string& text) { return log_.text().find(text) != std::string::npos; }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::vector<std::unique_ptr<zn_pool_testing::Pool>> pools_;
};

// The cases on one BLOB of three stored references: what each deletion
// answers, the references left, and whether the clusters lost theirs.
TEST_F(DeletePool, ReferencesTakenOff) {
  struct Case {
    const char* name;
    u32 amount;
    bool all;
    u32 code;
    u64 left;
    bool clusters_empty;
  };
  const Case cases[] = {
      {"two of three", 2, false, 0, 1, false},
      {"all three", 3, false, 0, 0, true},
      {"more than stored", 4, false, ZN_ERROR_INVALID_ARGUMENT, 3, false},
      {"zero", 0, false, ZN_ERROR_INVALID_ARGUMENT, 3, false},
      {"delete all", 0, true, 0, 0, true},
  };
  zn_zarnel* pool = make_pool("p");
  const Bytes data = random_bytes(300 * 1024, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tag = store(pool, data);
    ASSERT_EQ(code_of(add_references(pool, tag, 2)), 0u);
    ASSERT_EQ(references(pool, tag), 3u);
    const ClusterFigures before = clusters(pool);
    ASSERT_GT(before.references, 0u);
    const u64 es = c.all ? delete_all(pool, tag) : delete_blob(pool, tag, c.amount);
    EXPECT_EQ(code_of(es), c.code);
    EXPECT_EQ(references(pool, tag), c.left);
    const ClusterFigures after = clusters(pool);
    if (c.clusters_empty) {
      EXPECT_EQ(after.references, 0u);
      std::vector<Bytes> tags;
      ASSERT_EQ(code_of(zn_pool_testing::list_blobs(pool, log_.get(), &tags)), 0u);
      EXPECT_TRUE(tags.empty());
    } else {
      EXPECT_EQ(after, before);
    }
    if (references(pool, tag) != 0) ASSERT_EQ(code_of(delete_all(pool, tag)), 0u);
  }
}

TEST_F(DeletePool, RefusalsChangeNothing) {
  zn_zarnel* pool = make_pool("p");
  const Bytes tag = store(pool, random_bytes(100 * 1024, 3));
  const ClusterFigures before = clusters(pool);
  Bytes absent = tag;
  absent[0] ^= 0xFF;
  const u64 missing = delete_blob(pool, absent, 1);
  ASSERT_NE(missing, 0u);
  EXPECT_EQ(es_code(missing), ZN_ERROR_BLOB_NOT_FOUND);
  EXPECT_NE(zn_pool_testing::text_of(missing).find("is not in the zarnel."), std::string::npos);

  // With compaction turned off in the pool's states, only a deletion that
  // leaves compaction for later runs.
  zn_states_set(zn_zarnel_get_states(pool), ZN_STATES_COMPACT_DISABLED, 1);
  const u64 refused = delete_blob(pool, tag, 1);
  ASSERT_NE(refused, 0u);
  EXPECT_EQ(es_code(refused), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_NE(
      zn_pool_testing::text_of(refused).find("Compact operations are temporarily unavailable."),
      std::string::npos);
  EXPECT_EQ(references(pool, tag), 1u);
  EXPECT_EQ(clusters(pool), before);
  EXPECT_EQ(code_of(delete_blob(pool, tag, 1, true)), 0u);
  zn_states_set(zn_zarnel_get_states(pool), ZN_STATES_COMPACT_DISABLED, 0);
  EXPECT_EQ(references(pool, tag), 0u);
  EXPECT_EQ(clusters(pool).references, 0u);
}

// A BLOB whose count reached the tenure threshold is never deleted, and
// the deletion still succeeds.
TEST_F(DeletePool, TenuredBlobStays) {
  zn_zarnel* pool = make_pool(
      "p", [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_BLOBTenureThreshold_, 3); });
  const Bytes tag = store(pool, random_bytes(64 * 1024, 5));
  ASSERT_EQ(code_of(add_references(pool, tag, 2)), 0u);
  const ClusterFigures before = clusters(pool);
  EXPECT_EQ(code_of(delete_blob(pool, tag, 1)), 0u);
  EXPECT_EQ(references(pool, tag), 3u);
  EXPECT_EQ(clusters(pool), before);
}

// Without reference counting the BLOB leaves the tree and no cluster
// changes: liberation reclaims the space.
TEST_F(DeletePool, WithoutReferenceCountingClustersStay) {
  zn_zarnel* pool = make_pool(
      "p", [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_ReferenceCounting_, 0); });
  const Bytes tag = store(pool, random_bytes(64 * 1024, 9));
  const ClusterFigures before = clusters(pool);
  EXPECT_EQ(code_of(delete_blob(pool, tag, 1)), 0u);
  EXPECT_EQ(references(pool, tag), 0u);
  EXPECT_EQ(clusters(pool), before);
}

// After deleting a BLOB whole, the pool's statistics are those of a pool
// that never stored it.
TEST_F(DeletePool, StatisticsAsIfNeverStored) {
  zn_zarnel* kept = make_pool("kept");
  zn_zarnel* fresh = make_pool("fresh");
  const Bytes a = random_bytes(200 * 1024, 11);
  Bytes b = random_bytes(150 * 1024, 12);
  // Shares its first part with `a`: some of its blocklets stay referenced.
  b.insert(b.begin(), a.begin(), a.begin() + 64 * 1024);
  store(kept, a);
  const Bytes tag = store(kept, b);
  ASSERT_EQ(code_of(add_references(kept, tag, 1)), 0u);
  ASSERT_EQ(code_of(delete_all(kept, tag)), 0u);
  store(fresh, a);
  const u32 ids[] = {ZN_STAT_INPUT_BYTES,    ZN_STAT_INPUT_BLOCKLETS,    ZN_STAT_INPUT_BLOBS,
                     ZN_STAT_FILTERED_BYTES, ZN_STAT_FILTERED_BLOCKLETS, ZN_STAT_FILTERED_BLOBS,
                     ZN_STAT_DATA_BYTES,     ZN_STAT_DATA_BLOCKLETS,     ZN_STAT_DATA_BLOBS};
  for (u32 id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(statistic(kept, id), statistic(fresh, id));
  }
  EXPECT_EQ(clusters(kept).references, clusters(fresh).references);
}

}  // namespace zn_delete_pool_test
