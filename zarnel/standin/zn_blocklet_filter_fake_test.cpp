// The recording blocklet filter, as a store on a pool with a filter will
// use it: partial BLOBs linked in order and taken out in any order, the
// blocklets told answered by cluster, and the refusals of a list a store
// would corrupt.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/standin/zn_blocklet_filter_testing.h"

namespace {
namespace zn_blocklet_filter_fake_test {

using zn_blocklet_filter_testing::RecordingFilter;
using Registered = zn::scoped_standin_fake<zn::blocklet_filter_standin_fake>;

zn_blob* const kA = reinterpret_cast<zn_blob*>(0x10);
zn_blob* const kB = reinterpret_cast<zn_blob*>(0x20);

TEST(RecordingFilter, PartialBlobsAndBlockletsAsTold) {
  RecordingFilter filter;
  Registered on(&filter);
  zn_blocklet_filter_add_partial_blob(nullptr, kA);
  zn_blocklet_filter_add_partial_blob(nullptr, kB);
  EXPECT_EQ(filter.partial(), (std::vector<zn_blob*>{kA, kB}));
  zn_blocklet_filter_remove_partial_blob(nullptr, kA);
  EXPECT_EQ(filter.partial(), std::vector<zn_blob*>{kB});

  const u8 hash[4] = {1, 2, 3, 4};
  zn_blocklet_filter_add_blocklet(nullptr, hash, 4, 7);
  zn_blocklet_filter_add_blocklet(nullptr, hash, 4, 7);
  struct Row {
    u64 width;
    u32 cluster;
    bool contained;
  };
  const Row rows[] = {{4, 7, true}, {4, 8, false}, {3, 7, false}};
  for (const Row& r : rows)
    EXPECT_EQ(zn_blocklet_filter_may_contain(nullptr, hash, r.width, r.cluster), r.contained)
        << r.width << " " << r.cluster;
  EXPECT_EQ(filter.blocklet_count(), 1u);
}

TEST(RecordingFilter, AListAStoreWouldCorruptIsRefused) {
  RecordingFilter filter;
  Registered on(&filter);
  zn_blocklet_filter_add_partial_blob(nullptr, kA);
  EXPECT_EQ(hx::assertion_message([] { zn_blocklet_filter_add_partial_blob(nullptr, kA); }),
            "BLOB is already in the partial list.");
  EXPECT_EQ(hx::assertion_message([] { zn_blocklet_filter_remove_partial_blob(nullptr, kB); }),
            "BLOB is not in the partial list.");
}

TEST(RecordingFilter, WithoutAFakeTheStandInsAssert) {
  EXPECT_EQ(hx::assertion_message([] { zn_blocklet_filter_add_partial_blob(nullptr, kA); }),
            "zn_blocklet_filter_add_partial_blob is not supported.");
}

}  // namespace zn_blocklet_filter_fake_test
}  // namespace
