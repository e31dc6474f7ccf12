// The cluster queue over the real header log and body tree: what a flush
// has returned for is read back after the log is closed and opened again.
#include <gtest/gtest.h>

#include <vector>

#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_header_log_testing.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "zarnel/cluster/zn_cluster_queue.h"
#include "zarnel/cluster/zn_cluster_testing.h"

namespace cluster_queue_disk_test {

using zn_cluster_body_tree_testing::take_text;
using zn_cluster_header_log_testing::Bytes;
using zn_cluster_header_log_testing::Store;

// A complete cluster of `blocklets` text blocklets with its body padded,
// its directories prepared; nothing of it stored yet.
zn_cluster* filled_cluster(Store& s, u32 c, u32 blocklets) {
  zn_cluster* cluster = zn_cluster_pool_get(s.pool(), c, true);
  for (u32 i = 0; i < blocklets; i++) {
    // The seed c * 100 + i keeps the texts apart while a cluster has at most 100 blocklets:
    // cluster 5 with three blocklets uses 500, 501 and 502.
    const Bytes data = zn_cluster_testing::text_data(3000, c * 100 + i);
    signature* sg = sg_create(zn_settings_get_hash_function(s.settings()));
    // The hash buffer takes its width from the configured hash function, so the helper works with
    // whichever one the settings choose.
    Bytes hash(sg_get_width(sg));
    sg_whole(sg, data.data(), data.size(), hash.data());
    sg_destroy(sg);
    EXPECT_EQ(zn_cluster_add_blocklet(cluster, nullptr, ZN_CLUSTER_OWN_COMPRESSION, data.data(),
                                      static_cast<u32>(data.size()), static_cast<u32>(data.size()),
                                      hash.data(), 0, 1, nullptr),
              1u);
  }
  // Padding must come before the body is queued, because zn_cluster_queue_write_body needs a
  // length that is a multiple of the transfer size.
  zn_cluster_pad_body(cluster);
  EXPECT_EQ(take_text(zn_cluster_body_tree_prepare(s.bench().tree(), s.logger(), c)), "");
  return cluster;
}

zn_cluster_queue* queue_of(Store& s) {
  zn_cluster_queue* q = nullptr;
  EXPECT_EQ(take_text(zn_cluster_queue_create(&q, s.logger(), s.bench().tree(), s.log(),
                                              s.bench().statistics(), s.settings(), s.states())),
            "");
  // EXPECT_EQ does not stop a failed creation, so q can still be NULL here and callers must check
  // it.
  return q;
}

TEST(ClusterQueueOnDisk, WhatAFlushReturnedForReadsBackAfterAReopen) {
  Store s;
  ASSERT_TRUE(s.ready());
  constexpr u32 kClusters = 12;  // a batch of 8 and one of 4
  std::vector<Bytes> bodies;
  zn_cluster_queue* q = queue_of(s);
  ASSERT_NE(q, nullptr);
  for (u32 c = 1; c <= kClusters; c++) {
    zn_cluster* cluster = filled_cluster(s, c, 1 + c % 3);
    const zn_cluster_body* body = zn_cluster_get_body(cluster);
    const u8* data = zn_cluster_body_get_data(body);
    // The expected bytes, padding included, are copied now because the cluster goes back to the
    // pool at the end of this pass.
    bodies.emplace_back(data, data + zn_cluster_body_get_size(body));
    zn_cluster_body* copy = nullptr;
    // A successful write hands the body to the queue, so it gets a duplicate and the cluster keeps
    // its own.
    ASSERT_EQ(take_text(zn_cluster_body_duplicate(body, s.logger(), "00000000", &copy)), "");
    ASSERT_EQ(
        take_text(zn_cluster_queue_write_body(q, s.logger(), cluster, copy, false, false, true)),
        "");
    // The header is serialised during this call, so the cluster can be returned to the pool while
    // the write still waits.
    ASSERT_EQ(take_text(zn_cluster_queue_write_header(q, cluster, true, s.logger())), "");
    zn_cluster_pool_put(s.pool(), cluster);
  }
  // The flush must come before the destroy, which would drop failed writes with only a warning
  // instead of answering their error.
  ASSERT_EQ(take_text(zn_cluster_queue_flush(q)), "");
  ASSERT_EQ(take_text(zn_cluster_queue_destroy(q, s.logger())), "");

  s.reopen();
  // A new queue holds no waiting writes, so the reads below cannot be answered from memory and
  // must reach the disk.
  q = queue_of(s);
  ASSERT_NE(q, nullptr);
  for (u32 c = 1; c <= kClusters; c++) {
    SCOPED_TRACE(c);
    zn_cluster* header = nullptr;
    ASSERT_EQ(take_text(zn_cluster_queue_read_header(q, s.logger(), c, &header)), "");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(zn_cluster_get_blocklet_count(header), 1 + c % 3);
    // The read needs an empty body, which stays the caller's to destroy.
    zn_cluster_body* body = zn_cluster_body_create();
    ASSERT_EQ(take_text(zn_cluster_queue_read_body(q, s.logger(), header, body)), "");
    const u8* data = zn_cluster_body_get_data(body);
    // Clusters count from 1 and the vector from 0, so cluster 12 is compared with bodies[11].
    EXPECT_EQ(Bytes(data, data + zn_cluster_body_get_size(body)), bodies[c - 1]);
    zn_cluster_body_destroy(body);
    zn_cluster_pool_put(s.pool(), header);
  }
  EXPECT_EQ(take_text(zn_cluster_queue_destroy(q, s.logger())), "");
}

}  // namespace cluster_queue_disk_test
