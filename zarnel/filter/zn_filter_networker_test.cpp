// The networker filter over a record from a test-only writer: the magic
// found behind its run of spaces, a data sub-record whose header is
// meta-data, a meta-data sub-record with a boundary, and the unused space A
// as padding at the record end; hostile records.
#include "zarnel/filter/zn_filter_networker.h"

#include <gtest/gtest.h>

#include <string>

#include "zarnel/filter/zn_filter_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_filter_networker_test {

using namespace zn_testing;

void put32(std::string* s, u64 at, u32 v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

std::string sub_record(u32 type, u32 payload) {
  std::string h(32, '\0');
  put32(&h, 0, type);
  put32(&h, 28, payload);
  return h + std::string(payload, 'p');
}

// A record of two sub-records (type 6 with 100 bytes, type 9 with 20):
// 348 bytes used of space A = 500, B = 348.
std::string record() {
  std::string h(164, 'h');
  std::memset(&h[10], ' ', 20);
  std::memcpy(&h[30], "NETWORKER", 9);
  put32(&h, 120, 6);
  put32(&h, 124, 500);
  put32(&h, 156, 348);
  put32(&h, 160, 2);
  return h + sub_record(6, 100) + sub_record(9, 20);
}

void networker_only(zn_filter_register_fn reg) {
  zn_filter_registration r = {};
  mivo_filter_networker_register(&r);
  reg(&r);
}

TEST(Networker, RecordSubRecordsAndPadding) {
  FilterRegistrar registrar(networker_only);
  std::string s = "garbage!" + record() + std::string(152, '\0') + std::string(100, 'x');
  for (u64 piece : {u64{s.size()}, u64{100}}) {
    std::vector<zn_filter_location> got = run_filter(s, ZN_FILTER_TYPE_UNKNOWN, piece);
    std::vector<std::pair<i64, i64>> runs;
    for (const auto& l : of_kind(got, 1)) {
      i64 end = l.offset + static_cast<i64>(l.length);
      if (!runs.empty() && runs.back().second == l.offset) {
        runs.back().second = end;
      } else {
        runs.push_back({l.offset, end});
      }
    }
    std::vector<std::pair<i64, i64>> want = {{8, 8 + 196}, {8 + 296, 8 + 500}};
    EXPECT_EQ(runs, want) << piece;
    std::vector<zn_filter_location> bounds = of_kind(got, 0);
    ASSERT_EQ(bounds.size(), 1u) << piece;
    EXPECT_EQ(bounds[0].offset, 8 + 348);
  }
}

TEST(Networker, MagicOffsetCountsTheSpaces) {
  zn_filter_registration r = {};
  mivo_filter_networker_register(&r);
  void* context = nullptr;
  u64 word = 0;
  r.create(nullptr, nullptr, &word, &context);
  std::string s = std::string(10, 'h') + "   NETWORKER";
  const u8* d = reinterpret_cast<const u8*>(s.data());
  EXPECT_EQ(r.get_magic_offset(context, nullptr, &word, 13, d, s.size()), 13);
  EXPECT_EQ(r.get_magic_offset(context, nullptr, &word, 9, d + 4, s.size()), -1);  // before start
  r.destroy(context, nullptr, &word);
}

TEST(Networker, HostileRecords) {
  // The examine function reads the magic at the shift the magic search
  // found; a fresh context has shift 0, so the mutations run on a record
  // whose magic stands at 0.
  std::string r = record();
  std::memcpy(&r[0], "NETWORKER", 9);
  examine_mutations(mivo_filter_networker_register, r, 200);
}

}  // namespace zn_filter_networker_test
}  // namespace
