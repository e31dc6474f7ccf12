// The store path end to end: a synthetic backup stream of two generations
// stored blocklet by blocklet through the matcher, the cluster view and the
// index of a real pool (the store-path rig), with the index in Memory and
// in Hybrid mode. What a backup store promises about deduplication, and
// what survives a close:
//   - every distinct hash is stored once, in one cluster: a blocklet met
//     again, in the same generation or a later one, is a reference;
//   - a blocklet's reference count is the number of times it occurred;
//   - the second generation (about 1% of its bytes changed) adds exactly
//     the blocklets it does not share with the first;
//   - after the pool is closed and opened again, the index finds every
//     hash and the blocklet read back has its bytes and its hash.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/test_size.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/view/zn_backup_stream_testing.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/view/zn_store_rig_testing.h"

namespace {
namespace zn_store_path_test {

using zn_view_testing::BackupGeneration;
using zn_view_testing::hash_key;
using zn_view_testing::StorePool;
using zn_view_testing::StoreStream;
using zn_view_testing::take_text;

// About 130 blocklets a generation in the normal tree (some 10 clusters of
// the small profile, several allocator batches and full clusters
// released), half that under a sanitizer.
zn_view_testing::BackupStreamOptions stream_options() {
  zn_view_testing::BackupStreamOptions o;
  o.seed = 61;
  o.files = static_cast<u32>(test_size::Pick(16, 8));
  o.mean_file_bytes = 32768;
  o.repeat_every = 4;
  return o;
}

// One stored blocklet as the store's cluster tables hold it.
struct Entry {
  u32 cluster;
  u32 references;
};

// Every blocklet entry of every cluster the pool has handed out, by hash
// (a hash stored twice shows as a second entry), read through the view.
std::map<std::string, std::vector<Entry>> stored_entries(StorePool& pool, zn_cluster_view* view) {
  std::map<std::string, std::vector<Entry>> out;
  const u32 highest = zn_cluster_cache_get_highest_cluster(pool.cache());
  for (u32 c = 1; c <= highest; ++c) {
    zn_cluster* cluster = nullptr;
    const std::string text = take_text(zn_cluster_view_check_out(view, pool.log(), c, 0, &cluster));
    EXPECT_EQ(text, "") << "cluster " << c;
    if (cluster == nullptr) continue;
    for (u32 i = 0; i < zn_cluster_get_blocklet_count(cluster); ++i) {
      zn_cluster_blocklet_entry e{};
      zn_cluster_get_blocklet_entry(cluster, i, &e);
      EXPECT_EQ(e.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER, 0u) << "cluster " << c << " entry " << i;
      out[hash_key(e.hash)].push_back(Entry{c, e.reference_count});
    }
    EXPECT_EQ(take_text(zn_cluster_view_check_in(view, cluster, 0)), "");
  }
  return out;
}

// What the stream has stored so far: each hash's occurrences and where the
// first store put it.
struct Model {
  std::map<std::string, u32> occurrences;
  std::map<std::string, u32> cluster;
  std::map<std::string, const zn_parsed_blocklet*> first;
};

// Stores a generation through `stream`; every blocklet seen before is a
// reference to where it went first, every new one a blocklet of its own.
// Returns how many were new.
u64 store_generation(StoreStream& stream, const BackupGeneration& g, Model* model) {
  u64 added = 0;
  for (u64 i = 0; i < g.blocklets.size(); ++i) {
    const zn_parsed_blocklet* b = &g.blocklets[i];
    const std::string key = hash_key(b->hash);
    StoreStream::Stored s;
    const std::string text = take_text(stream.store(b, &s));
    EXPECT_EQ(text, "") << "blocklet " << i;
    if (!text.empty()) return added;
    EXPECT_FALSE(s.collision) << "blocklet " << i;
    EXPECT_FALSE(s.unavailable) << "blocklet " << i;
    EXPECT_NE(s.cluster, 0u) << "blocklet " << i;
    const bool seen = model->occurrences.count(key) != 0;
    EXPECT_EQ(s.deduplicated, seen) << "blocklet " << i;
    if (seen) {
      EXPECT_EQ(s.cluster, model->cluster[key]) << "blocklet " << i << " found elsewhere";
    } else {
      model->cluster[key] = s.cluster;
      model->first[key] = b;
      ++added;
    }
    ++model->occurrences[key];
  }
  return added;
}

// The index and the cluster tables hold exactly the model: an index entry
// a hash, and each hash once, in the cluster its first store named, with
// its occurrences as references.
void expect_stored_as(StorePool& pool, zn_cluster_view* view, const Model& model) {
  EXPECT_EQ(zn_index_get_entry_count(pool.index()), model.occurrences.size()) << "index entries";
  const auto entries = stored_entries(pool, view);
  EXPECT_EQ(entries.size(), model.occurrences.size());
  u64 extra = 0;
  for (const auto& [key, list] : entries) {
    const auto occurrences = model.occurrences.find(key);
    if (occurrences == model.occurrences.end()) {
      ++extra;
      continue;
    }
    ASSERT_EQ(list.size(), 1u) << "a hash stored " << list.size() << " times";
    EXPECT_EQ(list[0].cluster, model.cluster.at(key));
    EXPECT_EQ(list[0].references, occurrences->second) << "cluster " << list[0].cluster;
  }
  EXPECT_EQ(extra, 0u) << "hashes no blocklet of the stream has";
}

struct Mode {
  const char* name;
  u32 index_mode;
};

class StorePath : public ::testing::TestWithParam<Mode> {};

TEST_P(StorePath, TwoGenerationsStoreEachBlockletOnceAndReadBackAfterAReopen) {
  StorePool pool;
  zn_view_testing::StoreRigOptions options;
  options.index_mode = GetParam().index_mode;
  ASSERT_EQ(pool.open(options), "");
  const auto so = stream_options();
  const BackupGeneration first = zn_view_testing::make_generation(pool.settings(), so);
  const BackupGeneration second = zn_view_testing::next_generation(pool.settings(), first, so);
  // The stream dedupes within a generation, and the second shares most of
  // the first.
  ASSERT_LT(first.distinct(), first.blocklets.size());
  const std::set<std::string> changed = second.added_since(first);
  ASSERT_FALSE(changed.empty());
  ASSERT_LT(changed.size() * 4, second.distinct());

  Model model;
  {
    StoreStream stream(pool);
    ASSERT_EQ(stream.open_error(), "");
    EXPECT_EQ(store_generation(stream, first, &model), first.distinct());
    ASSERT_EQ(take_text(stream.flush()), "");
    ASSERT_NO_FATAL_FAILURE(expect_stored_as(pool, stream.view(), model));

    EXPECT_EQ(store_generation(stream, second, &model), changed.size())
        << "the second generation adds only its changed blocklets";
    ASSERT_EQ(take_text(stream.flush()), "");
    ASSERT_NO_FATAL_FAILURE(expect_stored_as(pool, stream.view(), model));
  }
  ASSERT_EQ(pool.close(), "");

  options.root = pool.root();
  ASSERT_EQ(pool.open(options), "");
  {
    StoreStream stream(pool);
    ASSERT_EQ(stream.open_error(), "");
    u64 confirmed = 0;
    for (const auto& [key, blocklet] : model.first) {
      StoreStream::Found f;
      ASSERT_EQ(take_text(stream.find(blocklet->hash.bytes, &f)), "");
      ASSERT_TRUE(f.found) << "a stored hash the index does not lead to";
      EXPECT_EQ(f.cluster, model.cluster.at(key));
      EXPECT_EQ(f.references, model.occurrences.at(key));
      ASSERT_EQ(f.data.size(), blocklet->length);
      EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), blocklet->data));
      const zn_blocklet_hash h = pool.hash(f.data.data(), f.data.size());
      EXPECT_TRUE(zn_blocklet_hash_is_equal(&h, &blocklet->hash)) << "the bytes read back";
      confirmed += f.found ? 1 : 0;
    }
    EXPECT_EQ(confirmed, first.distinct() + changed.size());
    ASSERT_NO_FATAL_FAILURE(expect_stored_as(pool, stream.view(), model));
  }
  EXPECT_EQ(pool.close(), "");
}

const Mode kModes[] = {{"Memory", ZN_CACHE_MODE_MEMORY}, {"Hybrid", ZN_CACHE_MODE_HYBRID}};

INSTANTIATE_TEST_SUITE_P(IndexModes, StorePath, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace zn_store_path_test
}  // namespace
