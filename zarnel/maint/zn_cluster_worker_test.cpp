// The cluster worker's hand-over without a pool: which failure it keeps and
// until when, the active count it leaves, and the
// busy hand-over it refuses. The compaction and tree-verify workers built
// on it run on pools in local/.
#include "zarnel/maint/zn_cluster_worker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/session/zn_session_testing.h"

namespace zn_cluster_worker_test {

using zn_session_testing::text_of;

// Fails the clusters above 10; records every cluster it was given; with a
// gate, works only once the gate is 1.
struct Owner {
  std::vector<u32> seen;
  mutex_variable* gate = nullptr;
};

u64 work(void* owner, u32 cluster) {
  auto* o = static_cast<Owner*>(owner);
  if (o->gate != nullptr) mutex_variable_wait_equal(o->gate, 1);
  o->seen.push_back(cluster);
  if (cluster <= 10) return 0;
  return es_create(ZN_ERROR_INTERNAL, "Cluster %u failed.", cluster);
}

class ClusterWorkerThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hxlib_is_initialised() || hxlib_initialise());
    ASSERT_EQ(text_of(zn_wrap_mutex_variable_create(0, "test active variable", &active_)), "");
  }
  void TearDown() override { mutex_variable_destroy(active_); }

  // Hands `cluster` over and waits until the worker is idle and counted out.
  void run(zn_cluster_worker* w, u32 cluster) {
    zn_cluster_worker_start(w, cluster, "Busy.");
    zn_cluster_worker_wait_idle(w);
    mutex_variable_wait_equal(active_, 0);  // the decrement follows the idle state
  }

  mutex_variable* active_ = nullptr;
};

TEST_F(ClusterWorkerThreads, TheFirstFailureIsKeptUntilTaken) {
  Owner owner;
  zn_cluster_worker w;
  ASSERT_EQ(text_of(zn_cluster_worker_launch(&w, "test_worker", "test worker variable", active_,
                                             work, &owner)),
            "");
  bool idle = false;
  EXPECT_EQ(text_of(zn_cluster_worker_poll(&w, &idle)), "");
  EXPECT_TRUE(idle);
  for (u32 cluster : {11u, 3u, 12u}) run(&w, cluster);
  const std::string kept = text_of(zn_cluster_worker_poll(&w, &idle));
  EXPECT_TRUE(idle);
  EXPECT_NE(kept.find("Cluster 11 failed."), std::string::npos) << kept;
  EXPECT_EQ(kept.find("Cluster 12"), std::string::npos) << kept;
  EXPECT_EQ(text_of(zn_cluster_worker_poll(&w, &idle)), "");  // taken once

  // A failure nobody polled comes back from stop, which finishes the
  // cluster in hand first.
  zn_cluster_worker_start(&w, 13, "Busy.");
  EXPECT_NE(text_of(zn_cluster_worker_stop(&w)).find("Cluster 13 failed."), std::string::npos);
  EXPECT_EQ(owner.seen, (std::vector<u32>{11, 3, 12, 13}));
  EXPECT_EQ(mutex_variable_get(active_), 0u);
}

TEST_F(ClusterWorkerThreads, AHandOverToABusyWorkerAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Owner owner;
        if (zn_wrap_mutex_variable_create(0, "test gate variable", &owner.gate) != 0) return;
        zn_cluster_worker w;
        if (zn_cluster_worker_launch(&w, "test_worker", "test worker variable", active_, work,
                                     &owner) != 0)
          return;
        // The gate is never opened: the first cluster stays in hand.
        zn_cluster_worker_start(&w, 1, "Attempt to work when busy.");
        zn_cluster_worker_start(&w, 2, "Attempt to work when busy.");
      },
      "Attempt to work when busy.");
}

}  // namespace zn_cluster_worker_test
