// The cluster cache's services over a real cache on the small profile
// (64 KiB bodies, 512-byte transfers, a gap limit of 8 KiB unless a case
// sets another), with fake calls into the store above and the queue's disk
// seam wrapped so that every body read is seen and one can be failed.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_body_tree_testing.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_calls.h"
#include "zarnel/cluster/zn_cluster_cache_internal.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_queue.h"
#include "zarnel/cluster/zn_cluster_queue_testing.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace {
namespace zn_cluster_cache_services_test {

using zn_cluster_body_tree_testing::Bench;
using zn_cluster_body_tree_testing::Shape;
using zn_cluster_body_tree_testing::take_text;
using zn_cluster_testing::Bytes;

constexpr u64 kMiB = 1048576;

// ------------------------------------------------------------ runs

// The gap rule: a blocklet joins a run when the bytes between them are at
// most the gap limit, on either side; the run then covers both.
TEST(CacheServiceRuns, GapRule) {
  struct Case {
    u64 start, length;          // the run
    u64 offset, size;           // the blocklet
    u64 gap;                    // RetrieveMaxGapSize
    bool joins;                 // expected
    u64 new_start, new_length;  // the run afterwards (when it joins)
  };
  const Case cases[] = {
      // After the run.
      {0, 100, 100, 50, 0, true, 0, 150},    // adjacent
      {0, 100, 101, 50, 0, false, 0, 0},     // one byte apart, no gap allowed
      {0, 100, 300, 50, 200, true, 0, 350},  // exactly the gap
      {0, 100, 301, 50, 200, false, 0, 0},   // one past the gap
      {0, 100, 40, 20, 0, true, 0, 100},     // inside the run
      {0, 100, 90, 50, 0, true, 0, 140},     // overlapping its end
      // Before the run.
      {1000, 100, 900, 100, 0, true, 900, 200},    // adjacent
      {1000, 100, 800, 100, 100, true, 800, 300},  // exactly the gap
      {1000, 100, 799, 100, 100, false, 0, 0},     // one short of it
      {1000, 100, 950, 200, 0, true, 950, 200},    // covering the run
      // The default limit of 2 MiB: 1 MiB apart joins, 3 MiB apart does not.
      {0, 4096, 4096 + kMiB, 4096, 2 * kMiB, true, 0, 2 * 4096 + kMiB},
      {0, 4096, 4096 + 3 * kMiB, 4096, 2 * kMiB, false, 0, 0},
      {3 * kMiB + 4096, 4096, 0, 4096, 2 * kMiB, false, 0, 0},
      {kMiB + 4096, 4096, 0, 4096, 2 * kMiB, true, 0, kMiB + 2 * 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "run " << c.start << "+" << c.length << ", blocklet "
                                    << c.offset << "+" << c.size << ", gap " << c.gap);
    zn_cluster_cache_run run{c.start, c.length, 3, 1};
    EXPECT_EQ(zn_cluster_cache_run_join(&run, c.offset, c.size, c.gap), c.joins);
    if (c.joins) {
      EXPECT_EQ(run.start, c.new_start);
      EXPECT_EQ(run.length, c.new_length);
    } else {
      EXPECT_EQ(run.start, c.start);
      EXPECT_EQ(run.length, c.length);
    }
    EXPECT_EQ(run.first, 3u);
    EXPECT_EQ(run.count, 1u);
  }
}

// A run is read in whole transfer units, never past the body's end.
TEST(CacheServiceRuns, AlignmentAndClipping) {
  struct Case {
    u64 start, length, transfer, body;
    u64 read_start, read_length;
  };
  const Case cases[] = {
      {0, 512, 512, 65536, 0, 512},          // already aligned
      {100, 10, 512, 65536, 0, 512},         // inside one unit
      {500, 24, 512, 65536, 0, 1024},        // across a unit boundary
      {1024, 1, 512, 65536, 1024, 512},      // one byte at a unit's start
      {65000, 400, 512, 65400, 64512, 888},  // the last unit cut at the body's end
      {4096, 100, 4096, 4196, 4096, 100},    // a body ending inside its last unit
      {0, 65536, 512, 65536, 0, 65536},      // the whole body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.start << "+" << c.length << " transfer " << c.transfer << " body " << c.body);
    u64 start = 0;
    u64 length = 0;
    zn_cluster_cache_run_align(zn_cluster_cache_run{c.start, c.length, 0, 1}, c.transfer, c.body,
                               &start, &length);
    EXPECT_EQ(start, c.read_start);
    EXPECT_EQ(length, c.read_length);
  }
  EXPECT_EQ(hx::assertion_message([] {
              u64 start = 0;
              u64 length = 0;
              zn_cluster_cache_run_align(zn_cluster_cache_run{1000, 100, 0, 1}, 512, 1050, &start,
                                         &length);
            }),
            "Attempt to read past end of cluster body.");
}

TEST(CacheServiceForensics, Description) {
  EXPECT_EQ(zn_cluster_cache_forensics_description(12, 3, 3),
            "Corruption detection flag is set on cluster 12 with a corrupt blocklet count of 3");
  EXPECT_EQ(zn_cluster_cache_forensics_description(12, 2, 0),
            "Corrupt blocklet count in cluster 12 changed from 2 to 0");
  EXPECT_EQ(zn_cluster_cache_forensics_description(7, 0, 1),
            "Corrupt blocklet count in cluster 7 changed from 0 to 1");
}

}  // namespace zn_cluster_cache_services_test
}  // namespace
