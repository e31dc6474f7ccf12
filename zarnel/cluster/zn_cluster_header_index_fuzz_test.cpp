// The header index's open over arbitrary files: records of random time
// stamps, clusters (some above the tree's bound of 64), flags, offsets and
// dummies, some with damaged digests, against random log states. Digests
// are recomputed unless the round damages them on purpose. Oracle: the
// open answers success (a bad file is emptied, never fatal), never
// asserts, and what it loaded is self-consistent; a second open of what
// the first left does the same.
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "testsupport/test_size.h"
#include "zarnel/cluster/zn_cluster_header_index_testing.h"

namespace {
namespace zn_cluster_header_index_fuzz_test {

namespace t = zn_cluster_log_record_testing;

class HeaderIndexFuzz : public zn_cluster_header_index_testing::Scratch {
 protected:
  // Opens, checks the maps against each other and the bound, closes.
  void open_and_check(u64 entries, u64 log_time_stamp) {
    const u64 es = open(entries);
    ASSERT_EQ(es, 0u) << es_message(es, 0);
    const u64 next = zn_cluster_header_index_get_next_time_stamp(index_);
    EXPECT_LE(next, log_time_stamp + 1);
    u32 mapped = 0;
    for (u64 p = 0; p < entries; p++) {
      const u32 c = zn_cluster_header_index_get_cluster(index_, p);
      if (c == 0) continue;
      mapped++;
      EXPECT_LE(c, 64u);
      EXPECT_EQ(zn_cluster_header_index_lookup(index_, c), p);
    }
    EXPECT_EQ(zn_cluster_header_index_get_mapped_count(index_), mapped);
    close();
  }
};

TEST_F(HeaderIndexFuzz, OpenAnswersArbitraryRecordsWithALoadOrAnEmptyIndex) {
  zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTreeFurcation, 4);
  zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTreeDepth, 3);
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  const u64 rounds = test_size::Rounds<u64>(160);
  for (u64 seed = 1; seed <= rounds; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    auto pick = [&](u64 n) { return std::uniform_int_distribution<u64>(0, n - 1)(rng); };
    hx_disk_test::remove_tree(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    // A believable file: a log of E entries that wrote W entries (time
    // stamp i + 1 at offset i mod E), the index lagging it by a few; then
    // up to three disturbances, each a field of one record (resealed) or
    // damage the digest catches.
    const u64 entries = 1 + pick(40);
    const u64 written = pick(3 * entries + 1);
    const u64 records = std::min(written, entries);
    std::vector<t::Bytes> file(records);
    for (u64 i = written >= entries ? written - entries : 0; i < written; i++)
      file[i % entries] = t::record(i % entries, i + 1, static_cast<u32>(1 + pick(60)));
    for (u64 n = pick(4); n > 0 && records > 0; n--) {
      t::Bytes& r = file[pick(records)];
      switch (pick(8)) {
        case 0:
          r[pick(64)] ^= static_cast<u8>(1 + pick(255));
          break;
        case 1:
          r = t::forged(r, 24, 1 + pick(3), 4);
          break;  // flags
        case 2:
          r = t::forged(r, 16, 1 + pick(80), 4);
          break;  // cluster
        case 3:
          r = t::forged(r, 0, pick(entries + 4), 8);
          break;  // offset
        case 4:
          r = t::forged(r, 8, pick(4 * entries + 4), 8);
          break;  // time stamp
        case 5:
          r = t::forged(t::forged(r, 8, t::kDummy, 8), 16, 0, 4);
          break;
        case 6:
          r.assign(64, 0);
          break;
        default:
          r = t::forged(r, 20, pick(1u << 31), 4);
          break;  // attribute
      }
    }
    t::Bytes bytes;
    for (const t::Bytes& r : file) bytes.insert(bytes.end(), r.begin(), r.end());
    if (records > 0 || pick(2) == 0) t::write_file(this->file(), bytes);
    const u64 tail = written == 0 ? 0 : (written - 1) % entries + 1;
    const u64 lag = pick(3) == 0 ? pick(3) : 0;
    const u64 L = pick(6) == 0 ? pick(4 * entries) : written + lag;
    const u64 T = pick(6) == 0 ? pick(entries + 2) : (tail + lag) % (entries + 1);
    const u64 recorded = pick(3) == 0 ? pick(entries + 10) : tail;
    set_states(pick(50) == 0 ? -1 : static_cast<i64>(L), static_cast<i64>(T),
               static_cast<i64>(recorded));
    try {
      open_and_check(entries, L);
      open_and_check(entries, L);
    } catch (const hx::AssertionError& e) {
      index_ = nullptr;
      ADD_FAILURE() << "assertion: " << e.message();
    }
  }
}

}  // namespace zn_cluster_header_index_fuzz_test
}  // namespace
