#include "halvex/datapath/hx_lzjb.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using bytes = std::vector<u8>;

bytes encode(const bytes &src, u64 capacity) {
  bytes out(capacity + 1, 0xEE);
  u64 n = 0;
  if (!cf_lzjb_compress(src.data(), src.size(), out.data(), capacity, &n)) return {};
  EXPECT_EQ(out[capacity], 0xEE) << "wrote past the capacity";
  out.resize(n);
  return out;
}

TEST(Lzjb, HundredEqualBytesGiveTheWorkedBody) {
  const bytes src(100, 0x61);
  bytes expected = {0x02, 0x61, 0xFC, 0x01, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61};
  for (int g = 0; g < 3; ++g) {
    expected.push_back(0x00);
    expected.insert(expected.end(), 8, 0x61);
  }
  expected.push_back(0x00);
  expected.insert(expected.end(), 3, 0x61);
  ASSERT_EQ(expected.size(), 41u);

  const bytes body = encode(src, 200);
  EXPECT_EQ(body, expected);
  bytes back(100);
  EXPECT_TRUE(cf_lzjb_decompress(body.data(), body.size(), back.data(), back.size()));
  EXPECT_EQ(back, src);
}

TEST(Lzjb, NoMatchStartsInTheLast65Bytes) {
  // 66 equal bytes: too short for any match, so flag bytes and literals only.
  const bytes src(66, 0x00);
  const u64 n = lzjb_compress(src.data(), bytes(200).data(), src.size(), 200);
  EXPECT_EQ(n, 66u + 9u);  // nine flag bytes
  const bytes longer(67, 0x00);
  bytes out(200);
  EXPECT_LT(lzjb_compress(longer.data(), out.data(), longer.size(), out.size()), 67u);
}

TEST(Lzjb, BodyAsLongAsTheOutputIsTakenAsStoredBytes) {
  const bytes body = {1, 2, 3, 4, 5};
  bytes out(5);
  EXPECT_EQ(lzjb_decompress(body.data(), out.data(), 5, 5), 5u);
  EXPECT_EQ(out, body);
}

TEST(Lzjb, SourceThatDoesNotFitIsRefused) {
  // The classic coder signals "did not fit" by returning the source length,
  // which the registry encoder must not pass on as a body.
  std::mt19937_64 rng(7);
  bytes src(4096);
  for (auto &b : src) b = static_cast<u8>(rng());
  bytes out(8192);
  EXPECT_EQ(lzjb_compress(src.data(), out.data(), src.size(), src.size()), src.size());
  u64 n = 99;
  EXPECT_FALSE(cf_lzjb_compress(src.data(), src.size(), out.data(), src.size() - 1, &n));
  EXPECT_EQ(n, 0u);
  // A tiny capacity must not be overrun (the group check used to wrap).
  EXPECT_TRUE(encode(src, 10).empty());
}

TEST(Lzjb, BodyNoShorterThanItsSourceIsRefused) {
  // Random bytes code to more than their length; such a body would read
  // back as stored bytes.
  std::mt19937_64 rng(9);
  bytes src(1000);
  for (auto &b : src) b = static_cast<u8>(rng());
  EXPECT_TRUE(encode(src, 4000).empty());
}

TEST(Lzjb, HostileBodiesNeverGiveTheFullLength) {
  struct Case {
    const char *what;
    bytes body;
    u64 out_len;
  };
  const Case cases[] = {
      {"match before the output's start", {0x01, 0x00, 0x05}, 10},
      {"match with offset 0", {0x02, 0x41, 0x00, 0x00}, 10},
      {"match cut after one byte", {0x01, 0xFC}, 10},
      {"flag byte alone", {0x00}, 10},
      {"literals run out", {0x00, 'a', 'b'}, 10},
  };
  for (const Case &c : cases) {
    bytes out(c.out_len, 0);
    EXPECT_FALSE(cf_lzjb_decompress(c.body.data(), c.body.size(), out.data(), c.out_len)) << c.what;
    EXPECT_LT(lzjb_decompress(c.body.data(), out.data(), c.body.size(), c.out_len), c.out_len)
        << c.what;
  }
}

TEST(Lzjb, RoundTripsMixedData) {
  std::mt19937_64 rng(11);
  for (u64 size : {300u, 1000u, 70000u}) {
    bytes src(size);
    for (u64 i = 0; i < size; ++i) src[i] = (rng() % 16 == 0) ? static_cast<u8>(rng()) : 'x';
    const bytes body = encode(src, size * 2);
    ASSERT_FALSE(body.empty());
    bytes back(size);
    ASSERT_TRUE(cf_lzjb_decompress(body.data(), body.size(), back.data(), size));
    EXPECT_EQ(back, src);
  }
}

TEST(Lzjb, ChecksumRotatesAndAdds) {
  EXPECT_EQ(lzjb_checksum(nullptr, 0), 0u);
  const u8 two[] = {1, 1};
  // 0 -> 1 -> ror(1) + 1 = 0x80000001
  EXPECT_EQ(lzjb_checksum(two, 2), 0x80000001u);
}

}  // namespace
