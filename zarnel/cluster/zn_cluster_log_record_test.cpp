// The 64-byte log record: bytes built from the layout with OpenSSL's MD5
// are what the codec writes and reads, and a change to any byte is caught.
#include "zarnel/cluster/zn_cluster_log_record.h"

#include <gtest/gtest.h>

#include "zarnel/cluster/zn_cluster_log_record_testing.h"

namespace {
namespace zn_cluster_log_record_test {

namespace t = zn_cluster_log_record_testing;

TEST(ClusterLogRecord, GoldenBytesEncodeAndDecode) {
  struct Case {
    zn_cluster_log_record r;
  };
  const Case cases[] = {
      {{0, 1, 1, 0, 0}},
      {{0x0102030405060708ull, 0x1112131415161718ull, 0xA1A2A3A4u, 0xB1B2B3B4u, 1}},
      {{7, ZN_CLUSTER_LOG_DUMMY_TIME_STAMP, 0, 0, 0}},
      {{0xFFFFFFFEull, 0x100000000ull, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r.offset);
    const t::Bytes golden =
        t::record(c.r.offset, c.r.time_stamp, c.r.cluster, c.r.attribute, c.r.flags);
    t::Bytes got(64, 0xEE);
    zn_cluster_log_record_encode(&c.r, got.data());
    EXPECT_EQ(got, golden);
    zn_cluster_log_record back = {};
    ASSERT_TRUE(zn_cluster_log_record_decode(golden.data(), &back));
    EXPECT_EQ(back.offset, c.r.offset);
    EXPECT_EQ(back.time_stamp, c.r.time_stamp);
    EXPECT_EQ(back.cluster, c.r.cluster);
    EXPECT_EQ(back.attribute, c.r.attribute);
    EXPECT_EQ(back.flags, c.r.flags);
    EXPECT_EQ(zn_cluster_log_record_is_dummy(&back), c.r.time_stamp == t::kDummy);
  }
}

TEST(ClusterLogRecord, AnyChangedByteFailsTheDigest) {
  const t::Bytes golden = t::record(3, 9, 5, 2, 0);
  for (u64 at : {0u, 8u, 16u, 20u, 24u, 28u, 55u, 56u, 63u}) {
    SCOPED_TRACE(at);
    t::Bytes b = golden;
    b[at] ^= 0x10;
    zn_cluster_log_record r;
    EXPECT_FALSE(zn_cluster_log_record_decode(b.data(), &r));
  }
  // Flags are the caller's to judge: a resealed record with flags 2 decodes.
  zn_cluster_log_record r;
  EXPECT_TRUE(zn_cluster_log_record_decode(t::forged(golden, 24, 2, 4).data(), &r));
  EXPECT_EQ(r.flags, 2u);
}

}  // namespace zn_cluster_log_record_test
}  // namespace
