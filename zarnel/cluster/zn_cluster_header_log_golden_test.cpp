// A three-entry log and its index file, byte for byte: the expected bytes
// come from the layouts (entry header and index record field by field,
// the first 8 bytes of MD5 over bytes 0-55 by OpenSSL; the header records
// from the record layout), never from the log's own code.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarnel/cluster/zn_cluster_header_log_crash_testing.h"
#include "zarnel/cluster/zn_cluster_log_record_testing.h"

namespace {
namespace zn_cluster_header_log_golden_test {

namespace t = zn_cluster_log_record_testing;
using zn_cluster_header_log_crash_testing::Bytes;
using zn_cluster_header_log_crash_testing::Store;
using zn_cluster_header_log_crash_testing::text_of;

TEST(HeaderLogGolden, AThreeEntryLogAndItsIndexFile) {
  Store s;
  ASSERT_FALSE(s.directory().empty());
  ASSERT_EQ(text_of(s.make(64)), "");
  ASSERT_EQ(text_of(s.open()), "");
  const u32 clusters[] = {5, 9, 2};
  std::vector<Bytes> entries;
  std::vector<zn_cluster_header_log_element> elements;
  for (u32 i = 0; i < 3; i++) entries.push_back(s.entry(clusters[i], 100 + i));
  for (u32 i = 0; i < 3; i++) elements.push_back({clusters[i], 0, entries[i].data(), 0, 0});
  const u64 E = zn_cluster_header_log_get_entry_size(s.header_log());
  ASSERT_EQ(E, entries[0].size());
  ASSERT_EQ(text_of(zn_cluster_header_log_append(s.header_log(), s.log(), elements.data(), 3)), "");
  ASSERT_EQ(text_of(zn_cluster_header_log_flush(s.header_log(), s.log(), true)), "");
  ASSERT_EQ(text_of(s.close()), "");

  // Entry p: the header {p, time stamp p + 1, cluster, rewrite count 0,
  // flags 0} over the record as the caller gave it; all three in the
  // first file (runs of 32 blocks), the other three files empty.
  Bytes log, index;
  for (u32 p = 0; p < 3; p++) {
    const Bytes header = t::record(p, p + 1, clusters[p]);
    Bytes entry = s.entry(clusters[p], 100 + p);
    std::copy(header.begin(), header.end(), entry.begin());
    log.insert(log.end(), entry.begin(), entry.end());
    index.insert(index.end(), header.begin(), header.end());
  }
  EXPECT_TRUE(t::read_file(s.root() + "cluster_headers/0000.dat") == log);
  for (const char* other : {"0001.dat", "0002.dat", "0003.dat"})
    EXPECT_EQ(t::read_file(s.root() + "cluster_headers/" + other).size(), 0u) << other;
  EXPECT_TRUE(t::read_file(s.root() + "cluster_header_index.dat") == index);
  EXPECT_EQ(s.state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 3);
  EXPECT_EQ(s.state(ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 3);
}

}  // namespace zn_cluster_header_log_golden_test
}  // namespace
