// The cluster header log: the entry's bytes from the layout, the sizes, the
// writing of runs (guard, roll-over, states), the open (tail scan, state
// fixes, what a torn or failed run leaves, index rebuilds, body counts),
// loading with its checks and reconstruction, and the iterator.
#include "zarnel/cluster/zn_cluster_header_log.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_header_log_internal.h"
#include "zarnel/cluster/zn_cluster_header_log_testing.h"
#include "zarnel/cluster/zn_cluster_log_record_testing.h"
#include "zarnel/pool/zn_states.h"

namespace {
namespace zn_cluster_header_log_test {

using zn_cluster_header_log_testing::Bytes;
using zn_cluster_header_log_testing::Store;
using zn_cluster_header_log_testing::take_text;
namespace rec = zn_cluster_log_record_testing;

TEST(HeaderLog, FreshStoreOpensEmptyWithoutScan) {
  Store s;
  ASSERT_TRUE(s.ready());
  zn_cluster_header_log* l = s.log();
  EXPECT_EQ(l->count, 0u);
  EXPECT_EQ(l->tail, 0u);
  EXPECT_EQ(l->next_time_stamp, 1u);
  EXPECT_EQ(l->head, ZN_CLUSTER_HEADER_LOG_NO_HEAD);
  EXPECT_EQ(zn_cluster_header_log_get_cluster_count(l), 0u);
  EXPECT_FALSE(s.captured().has(LOG_WARNING, "cluster header log"));
}

// An entry's first 64 bytes, field by field from the layout, with the
// first 8 bytes of OpenSSL's MD5 of bytes 0-55.
TEST(HeaderLog, EntryHeaderGoldenBytes) {
  Store s;
  ASSERT_TRUE(s.ready());
  ASSERT_EQ(take_text(s.write({5, 6})), "");
  ASSERT_EQ(take_text(s.write({6}, 7)), "");
  EXPECT_EQ(s.raw_entry(0), [&] {
    Bytes e = s.entry_of(5);
    const Bytes h = rec::record(0, 1, 5, 0, 0);
    std::copy(h.begin(), h.end(), e.begin());
    return e;
  }());
  const Bytes third = s.raw_entry(2);
  EXPECT_EQ(Bytes(third.begin(), third.begin() + 64), rec::record(2, 3, 6, 7, 0));
  EXPECT_EQ(s.state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 3);
  EXPECT_EQ(s.state(ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 3);
  EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), 6), 2u);
  EXPECT_EQ(zn_cluster_header_log_get_offset(s.log(), 5), 0u);
  EXPECT_EQ(s.log()->head, 0u);
}

}  // namespace zn_cluster_header_log_test
}  // namespace
