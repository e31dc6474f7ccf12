// The netappdump filter: records from a test-only writer with valid word
// sums; a file's data end and padding across its records; a checksum off by
// one is refused and the counted bytes start again; hostile records.
#include "zarnel/filter/zn_filter_netappdump.h"

#include <gtest/gtest.h>

#include <string>

#include "zarnel/filter/zn_filter_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_filter_netappdump_test {

using namespace zn_testing;

void put_be32(std::string* s, u64 at, u32 v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A record of `type` with `count` following records and a file size; the
// word at 28 makes the sum 84446. off_by adds to the sum.
std::string record(u32 type, u32 count, u64 size = 0, u32 off_by = 0) {
  std::string r(1024, '\0');
  put_be32(&r, 0, type);
  put_be32(&r, 24, 0xEA6C);
  put_be32(&r, 160, count);
  put_be32(&r, 40, static_cast<u32>(size >> 32));
  put_be32(&r, 44, static_cast<u32>(size));
  u32 sum = 0;
  for (u64 i = 0; i < 1024; i += 4) sum += zn_filter_be32(reinterpret_cast<const u8*>(&r[i]));
  put_be32(&r, 28, 84446u - sum + off_by);
  return r;
}

void netapp_only(zn_filter_register_fn reg) {
  zn_filter_registration r = {};
  mivo_filter_netappdump_register(&r);
  reg(&r);
}

TEST(Netappdump, FileDataEndAndPadding) {
  FilterRegistrar registrar(netapp_only);
  // A header record with one meta-data record, then a 1500-byte file in two
  // data records, then a 2049-byte file split over two inode records.
  std::string s = record(1, 0) + record(3, 1) + record(0, 0).replace(0, 4, "meta") +
                  record(2, 2, 1500) + std::string(2048, 'a') + record(2, 2, 2049) +
                  std::string(2048, 'b') + record(4, 1, 2049) + std::string(1024, 'c') +
                  record(7, 0);
  std::vector<zn_filter_location> got = run_filter(s, ZN_FILTER_TYPE_NETAPPDUMP, s.size());
  std::vector<zn_filter_location> bounds = of_kind(got, 0);
  ASSERT_EQ(bounds.size(), 3u);
  EXPECT_EQ(bounds[0].offset, 3072);                    // after the meta-data record
  EXPECT_EQ(bounds[1].offset, 4096 + 1500);             // first file's data end
  EXPECT_EQ(bounds[2].offset, 7168 + 2048 + 1024 + 1);  // 2049 bytes over two records
  std::vector<zn_filter_location> meta = of_kind(got, 1);
  bool padding_found = false;
  // The padding runs into the next file's record: one merged location.
  for (const auto& l : meta) padding_found |= l.offset == 4096 + 1500 && l.length == 548 + 1024;
  EXPECT_TRUE(padding_found);
}

TEST(Netappdump, ChecksumOffByOneRefusedAndCountRestarts) {
  Examined good = examine_once(mivo_filter_netappdump_register, record(2, 1, 100));
  EXPECT_EQ(good.result.type, MIVO_FILTER_HEADER);
  EXPECT_EQ(examine_once(mivo_filter_netappdump_register, record(2, 1, 100, 1)).result.type,
            MIVO_FILTER_NONE);
  EXPECT_EQ(examine_once(mivo_filter_netappdump_register, record(8, 0)).result.type,
            MIVO_FILTER_NONE);
  EXPECT_EQ(examine_once(mivo_filter_netappdump_register, record(3, 0x80000000u)).result.type,
            MIVO_FILTER_NONE);  // negative count
}

TEST(Netappdump, CountedBytesAtTheirLimits) {
  // The excess over the file size must fit 32 bits: a 0-byte file followed
  // by 2^22 + 1 records (4 GiB + 1 KiB) is refused, 2^22 - 1 are taken.
  Examined big = examine_once(mivo_filter_netappdump_register, record(2, (1u << 22) + 1, 0));
  EXPECT_EQ(big.result.type, MIVO_FILTER_NONE);
  Examined fits = examine_once(mivo_filter_netappdump_register, record(2, (1u << 22) - 1, 0));
  EXPECT_EQ(fits.result.type, MIVO_FILTER_HEADER);
  EXPECT_EQ(fits.result.marker_length, ((1u << 22) - 1) * 1024u);
}

TEST(Netappdump, HostileRecords) {
  examine_mutations(mivo_filter_netappdump_register, record(2, 3, 2000), 150);
}

}  // namespace zn_filter_netappdump_test
}  // namespace
