// The blocklet filter on pools on disk (the pool rig, small profile): the
// open makes one, sized for a liberation slice, exactly when the pool keeps
// no reference counts, and the close frees it; a store that runs while the
// filter covers its clusters adds every blocklet it places in them.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_blocklet_filter.h"

namespace zn_blocklet_filter_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::text_of;

constexpr i64 kSlice = 64;  // LiberateClusterCount

class BlockletFilterPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
  }
  void TearDown() override {
    for (auto& pool : pools_)
      if (pool->is_open()) code_of(pool->close(true, log_.get()));
  }

  zn_zarnel* make_pool(const std::string& name, i64 reference_counting) {
    const auto configure_pool = [&](zn_settings* settings) {
      zn_settings_set_integer(settings, ZN_SETTING_ReferenceCounting_, reference_counting);
      zn_settings_set_integer(settings, ZN_SETTING_LiberateClusterCount, kSlice);
    };
    std::unique_ptr<zn_pool_testing::Pool> pool;
    EXPECT_EQ(zn_pool_testing::create_and_open(scratch_.pool_root(name), log_.get(), configure_pool,
                                               &pool),
              "");
    pools_.push_back(std::move(pool));
    return pools_.back()->get();
  }

  // Every {hash, cluster} of the stored BLOB of `tag` that lies in a cluster.
  std::vector<std::pair<Bytes, u32>> blocklets_of(zn_zarnel* pool, const Bytes& tag) {
    std::vector<std::pair<Bytes, u32>> out;
    zn_blob* blob = nullptr;
    EXPECT_EQ(
        code_of(zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(pool), tag.data(), 0, 0,
                                       ZN_BLOB_TREE_FAIL_UNAVAILABLE, log_.get(), nullptr, &blob)),
        0u);
    if (blob == nullptr) return out;
    zn_blob_blocklet_list* list = nullptr;
    EXPECT_EQ(code_of(zn_blob_get_blocklet_list(blob, log_.get(), &list)), 0u);
    const u64 width = zn_blob_blocklet_list_get_hash_width(list);
    for (u64 i = 0; i < zn_blob_blocklet_list_get_count(list); ++i) {
      Bytes hash(width);
      zn_blob_blocklet_list_get_hash(list, i, hash.data(), width);
      zn_blob_blocklet* b = zn_blob_blocklet_list_create_blocklet(list);
      zn_blob_blocklet_list_get(list, i, b);
      const u32 cluster = zn_blob_blocklet_get_cluster_number(b);
      zn_blob_blocklet_destroy(b);
      if (cluster != 0) out.emplace_back(hash, cluster);
    }
    zn_blob_blocklet_list_destroy(list);
    zn_blob_destroy(blob);
    return out;
  }

  // Rebuilds `f` for clusters 1 to kSlice.
  u32 cover_slice(zn_blocklet_filter* f) {
    array_t* clusters = array_create(sizeof(u32));
    for (u32 c = 1; c <= kSlice; ++c) array_append(clusters, &c);
    const u32 code = code_of(zn_blocklet_filter_add_clusters(f, clusters, log_.get()));
    array_destroy(clusters);
    return code;
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::vector<std::unique_ptr<zn_pool_testing::Pool>> pools_;
};

TEST_F(BlockletFilterPool, OnlyAPoolWithoutReferenceCountsHasAFilterSizedForASlice) {
  zn_zarnel* counting = make_pool("counting", 1);
  zn_zarnel* liberating = make_pool("liberating", 0);
  EXPECT_EQ(zn_zarnel_get_blocklet_filter(counting), nullptr);
  zn_blocklet_filter* f = zn_zarnel_get_blocklet_filter(liberating);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zn_blocklet_filter_get_cluster_count(f), 0u);
  // A rebuild without a list covers one slice of clusters, each with the
  // bits of a full blocklet table (7 per blocklet).
  ASSERT_EQ(code_of(zn_blocklet_filter_add_clusters(f, nullptr, log_.get())), 0u);
  EXPECT_EQ(zn_blocklet_filter_get_cluster_count(f), static_cast<u64>(kSlice));
  const u64 table = zn_cluster_blocklets_get_maximum_count(zn_zarnel_get_settings(liberating),
                                                           zn_zarnel_get_states(liberating));
  EXPECT_EQ(zn_blocklet_filter_get_entry_bits(f), 7 * table);
  // The close frees it (the sanitizer trees see a leak otherwise) and a
  // reopen makes a new one.
  ASSERT_EQ(code_of(pools_[1]->close(true, log_.get())), 0u);
  ASSERT_EQ(code_of(pools_[1]->open(log_.get())), 0u);
  ASSERT_NE(zn_zarnel_get_blocklet_filter(liberating), nullptr);
  EXPECT_EQ(zn_blocklet_filter_get_cluster_count(zn_zarnel_get_blocklet_filter(liberating)), 0u);
}

TEST_F(BlockletFilterPool, AStoreDuringAFilledFilterAddsEveryBlockletItPlaces) {
  zn_zarnel* pool = make_pool("store", 0);
  zn_blocklet_filter* f = zn_zarnel_get_blocklet_filter(pool);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(cover_slice(f), 0u);

  Bytes tag;
  ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool, zn_pool_testing::random_bytes(256 * 1024, 5),
                                                &tag, log_.get())),
            "");
  EXPECT_EQ(zn_blocklet_filter_get_partial_blob_count(f), 0u);  // listed while storing only
  const auto stored = blocklets_of(pool, tag);
  ASSERT_GT(stored.size(), 20u);
  std::set<u32> used;
  for (const auto& [hash, cluster] : stored) {
    ASSERT_LE(cluster, static_cast<u32>(kSlice)) << "a cluster the filter does not cover";
    used.insert(cluster);
    EXPECT_TRUE(zn_blocklet_filter_may_contain(f, hash.data(), hash.size(), cluster));
  }
  // The answers came from the store's additions: after a rebuild, which
  // adds no finished BLOB, the same clusters refuse them.
  ASSERT_EQ(cover_slice(f), 0u);
  u64 still = 0;
  for (const auto& [hash, cluster] : stored)
    still += zn_blocklet_filter_may_contain(f, hash.data(), hash.size(), cluster) ? 1 : 0;
  EXPECT_EQ(still, 0u) << used.size() << " clusters";
}

}  // namespace zn_blocklet_filter_pool_test
