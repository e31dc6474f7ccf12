// Threads on one cluster cache of the small profile: each checks clusters
// out, adds blocklets, drops references and compacts, evicts, flushes and
// checks in, on clusters the others use too, while the header log stays in
// low space so that its reader "CHL_read" takes clusters from the same
// cache the whole time. A model of what each cluster held at its last
// check-in is kept beside it; after the threads, the cache is flushed,
// destroyed and started again over the same root, and every cluster must
// load with that content. 8 threads, 4 under a sanitizer.
#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_header_log_internal.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "testsupport/test_size.h"

namespace {
namespace zn_cluster_cache_stress_test {

using zn_cluster_cache_testing::take_text;
using Bytes = std::vector<u8>;

constexpr u32 kStill = 60;   // clusters 1-60: written once, they keep the log's head
constexpr u32 kMoving = 24;  // clusters 61-84: what the threads work on
constexpr u32 kFirstMoving = kStill + 1;

// What a cluster held at its last check-in: its header's mark and the
// blocklets that still count as referenced, by hash.
struct Held {
  u32 mark = 1;
  std::map<Bytes, Bytes> blocklets;
};

// The cache's bench (zn_cluster_cache_testing.h: the small profile with
// the header log's small sizes, a memory-backed root) with the cache index
// on and fewer header slots and bodies than the clusters the threads use,
// so that check-outs evict headers and bodies as they go.
class Rig {
 public:
  Rig() : bench_(48, 6) {
    bench_.set(ZN_SETTING_ClusterCacheIndexMode, 1);
    bench_.set(ZN_SETTING_IndexCacheMode, 0);
  }
  bool ready() const { return bench_.ready(); }
  // A started cache over the bench's root (again after a stop).
  bool start() {
    return bench_.create(true) != nullptr && zn_cluster_cache_is_started(cache()) &&
           zn_cluster_cache_index_is_enabled(bench_.settings());
  }
  void stop() { bench_.destroy(); }
  zn_cluster_cache* cache() const { return bench_.cache(); }
  log_object* log() const { return bench_.log(); }
  zn_statistics* statistics() const { return bench_.statistics(); }
  const zn_settings* settings() const { return bench_.settings(); }
  i64 stat(u32 id) const { return bench_.stat(id); }

  zn_cluster* check_out(u32 c, u32 flags) { return bench_.check_out(c, flags); }
  void check_in(zn_cluster* cluster, u32 flags = 0) {
    EXPECT_EQ(take_text(zn_cluster_cache_check_in(cache(), cluster, flags)), "");
  }

 private:
  zn_cluster_cache_testing::CacheBench bench_;
};

Bytes hash_of(const zn_settings* settings, const Bytes& data) {
  signature* s = sg_create(zn_settings_get_hash_function(settings));
  Bytes out(sg_get_width(s));
  sg_whole(s, data.data(), data.size(), out.data());
  sg_destroy(s);
  return out;
}

// Every blocklet of `held` reads back from the complete cluster with its
// own bytes, and the header carries its mark.
void expect_holds(zn_cluster* cluster, const Held& held, log_object* log) {
  const u32 c = zn_cluster_get_number(cluster);
  EXPECT_EQ(zn_cluster_get_integrity_tag(cluster), held.mark) << "cluster " << c;
  for (const auto& [hash, data] : held.blocklets) {
    const i64 index = zn_cluster_find_blocklet(cluster, hash.data());
    ASSERT_GE(index, 0) << "cluster " << c;
    Bytes read(data.size());
    ASSERT_EQ(take_text(zn_cluster_get_blocklet_data(cluster, log, nullptr, static_cast<u32>(index),
                                                     read.data(), static_cast<u32>(read.size()))),
              "")
        << "cluster " << c;
    EXPECT_EQ(read, data) << "cluster " << c << " blocklet " << index;
  }
}

// One thread's work: `steps` random operations on the moving clusters.
// The model of a cluster changes only while the thread has it checked
// out, so it is what the last check-in left.
void work(Rig& rig, std::vector<Held>& model, std::mutex& model_mutex, u32 seed, u32 steps) {
  std::mt19937 random(seed);
  for (u32 step = 0; step < steps; step++) {
    const u32 c = kFirstMoving + random() % kMoving;
    const u32 op = random() % 10;
    if (op == 5) {
      ASSERT_EQ(take_text(zn_cluster_cache_evict_clean(rig.cache(), rig.log())), "");
      continue;
    }
    if (op == 6) {
      ASSERT_EQ(take_text(zn_cluster_cache_flush_modified(rig.cache(), rig.log())), "");
      continue;
    }
    if (op == 7) {
      // As the reader looks: only a cached cluster nobody holds.
      zn_cluster* cluster = nullptr;
      ASSERT_EQ(take_text(zn_cluster_cache_check_out_unlimited(
                    rig.cache(), rig.log(), c,
                    ZN_CLUSTER_CACHE_CHECK_OUT_TRY | ZN_CLUSTER_CACHE_CHECK_OUT_CACHED_ONLY |
                        ZN_CLUSTER_CACHE_CHECK_OUT_PEEK,
                    &cluster)),
                "");
      if (cluster != nullptr) rig.check_in(cluster);
      continue;
    }
    zn_cluster* cluster = rig.check_out(c, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    Held held;
    {
      std::lock_guard<std::mutex> lock(model_mutex);
      held = model[c - kFirstMoving];
    }
    expect_holds(cluster, held, rig.log());
    if (op < 4) {
      // A blocklet of its own bytes, unless the cluster is full.
      Bytes data(1024 + random() % 3072);
      for (u8& b : data) b = static_cast<u8>(random());
      const Bytes hash = hash_of(rig.settings(), data);
      const u32 length = static_cast<u32>(data.size());
      if (zn_cluster_can_add(cluster, hx_le_get64(hash.data()), length) &&
          zn_cluster_add_blocklet(cluster, rig.statistics(), ZN_CLUSTER_OWN_COMPRESSION,
                                  data.data(), length, length, hash.data(), 0, 1, rig.log()) == 1) {
        held.blocklets[hash] = data;
      }
    } else if (op == 4 && !held.blocklets.empty()) {
      // A blocklet loses its last reference; compaction drops it.
      auto it = held.blocklets.begin();
      std::advance(it, random() % held.blocklets.size());
      const i64 index = zn_cluster_find_blocklet(cluster, it->first.data());
      ASSERT_GE(index, 0);
      zn_cluster_set_reference_count(cluster, rig.statistics(), rig.log(), static_cast<u32>(index),
                                     0);
      held.blocklets.erase(it);
      ASSERT_EQ(
          take_text(zn_cluster_cache_compact(rig.cache(), rig.log(), cluster, nullptr, nullptr)),
          "");
    } else {
      held.mark = 100 + random() % 1000;
      zn_cluster_set_integrity_tag(cluster, held.mark);
      zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
    }
    {
      std::lock_guard<std::mutex> lock(model_mutex);
      model[c - kFirstMoving] = held;
    }
    rig.check_in(cluster, op == 0 ? ZN_CLUSTER_CACHE_CHECK_IN_WRITE : 0);
  }
}

TEST(ClusterCacheStress, ThreadsAndTheReaderLeaveEveryClusterWithItsLastCheckIn) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  ASSERT_TRUE(rig.start());
  // Every cluster made and written with mark 1; the still ones are never
  // touched again. The moving ones are written again until the log is in
  // low space, where the still ones at its head keep it.
  const auto write = [&rig](u32 first, u32 last) {
    array_t* numbers = array_create(sizeof(u32));
    for (u32 c = first; c <= last; c++) {
      zn_cluster* cluster = rig.check_out(c, 0);
      ASSERT_NE(cluster, nullptr);
      zn_cluster_set_integrity_tag(cluster, 1);
      zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
      rig.check_in(cluster);
      array_append(numbers, &c);
    }
    EXPECT_EQ(take_text(zn_cluster_cache_flush_clusters(rig.cache(), rig.log(), numbers)), "");
    array_destroy(numbers);
  };
  write(1, kStill + kMoving);
  zn_cluster_header_log* header_log = nullptr;
  ASSERT_EQ(take_text(zn_cluster_cache_get_header_log(rig.cache(), &header_log)), "");
  const auto low_space = [header_log] {
    hx::MutexLocker lock(header_log->mutex);
    return !zn_cluster_header_log_has_space(header_log, header_log->low);
  };
  while (!low_space()) write(kFirstMoving, kStill + kMoving);

  std::vector<Held> model(kMoving);
  std::mutex model_mutex;
  const u32 threads = static_cast<u32>(test_size::Pick(8, 4));
  const u32 steps = static_cast<u32>(test_size::Pick(60, 30));
  std::vector<std::thread> workers;
  for (u32 t = 0; t < threads; t++)
    workers.emplace_back(
        [&rig, &model, &model_mutex, t, steps] { work(rig, model, model_mutex, 17 + t, steps); });
  for (std::thread& w : workers) w.join();
  // The reader rewrote entries from the cache or the disk all along, and
  // blocklets are left to load.
  EXPECT_GT(rig.stat(ZN_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
  size_t kept = 0;
  for (const Held& held : model) kept += held.blocklets.size();
  EXPECT_GT(kept, 0u);

  // The cache index found every blocklet a checked-out cluster holds under
  // that cluster, whatever the churn of adds, evictions and compactions.
  for (u32 c = kFirstMoving; c <= kStill + kMoving; c++) {
    zn_cluster* cluster = rig.check_out(c, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    for (const auto& blocklet : model[c - kFirstMoving].blocklets) {
      array_t* clusters = array_create(sizeof(u32));
      zn_cluster_cache_find_blocklet(rig.cache(), rig.statistics(),
                                     hx_le_get64(blocklet.first.data()), clusters);
      const u32* found = static_cast<const u32*>(array_get_data(clusters));
      EXPECT_NE(std::find(found, found + array_get_length(clusters), c),
                found + array_get_length(clusters))
          << "cluster " << c;
      array_destroy(clusters);
    }
    rig.check_in(cluster);
  }
  ASSERT_EQ(take_text(zn_cluster_cache_flush_modified(rig.cache(), rig.log())), "");
  ASSERT_EQ(take_text(zn_cluster_cache_drain_queue(rig.cache())), "");
  rig.stop();
  ASSERT_TRUE(rig.start());
  for (u32 c = 1; c <= kStill + kMoving; c++) {
    SCOPED_TRACE(c);
    zn_cluster* cluster = rig.check_out(c, ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    expect_holds(cluster, c <= kStill ? Held{} : model[c - kFirstMoving], rig.log());
    rig.check_in(cluster);
  }
}

}  // namespace zn_cluster_cache_stress_test
}  // namespace
