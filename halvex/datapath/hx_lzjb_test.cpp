#include "halvex/datapath/hx_lzjb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using bytes = std::vector<u8>;

bytes lzjb_encode(const bytes& src, u64 capacity) {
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

  const bytes body = lzjb_encode(src, 200);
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
  for (auto& b : src) b = static_cast<u8>(rng());
  bytes out(8192);
  EXPECT_EQ(lzjb_compress(src.data(), out.data(), src.size(), src.size()), src.size());
  u64 n = 99;
  EXPECT_FALSE(cf_lzjb_compress(src.data(), src.size(), out.data(), src.size() - 1, &n));
  EXPECT_EQ(n, 0u);
  // A tiny capacity must not be overrun (the group check used to wrap).
  EXPECT_TRUE(lzjb_encode(src, 10).empty());
}

TEST(Lzjb, BodyNoShorterThanItsSourceIsRefused) {
  // Random bytes code to more than their length; such a body would read
  // back as stored bytes.
  std::mt19937_64 rng(9);
  bytes src(1000);
  for (auto& b : src) b = static_cast<u8>(rng());
  EXPECT_TRUE(lzjb_encode(src, 4000).empty());
}

TEST(Lzjb, HostileBodiesNeverGiveTheFullLength) {
  struct Case {
    const char* what;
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
  for (const Case& c : cases) {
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
    const bytes body = lzjb_encode(src, size * 2);
    ASSERT_FALSE(body.empty());
    bytes back(size);
    ASSERT_TRUE(cf_lzjb_decompress(body.data(), body.size(), back.data(), size));
    EXPECT_EQ(back, src);
  }
}

// The encoder transcribed from its definition, one step per byte, with no
// code of the library: a table of 1024 16-bit positions indexed by
// ((b1 - 13) XOR (b0 + 13) XOR b2) AND 0x3FF on 32-bit integers; the slot's
// old position gives the candidate offset, the slot takes the new one.
// Which earlier triple a slot remembers decides which matches are found,
// so any change to the hash formula changes the bodies of ordinary data
// (round trips alone would not see it).
bytes transcribed_encode(const bytes& src, u64 d) {
  const u64 n = src.size();
  bytes dst(d, 0);
  uint16_t table[1024] = {};
  u64 i = 0, o = 0, flag_at = 0;
  unsigned mask = 0x80;
  while (i < n) {
    mask <<= 1;
    if (mask == 0x100) {
      if (o >= d - 17) return {};  // would not fit
      dst[o] = 0;
      flag_at = o++;
      mask = 1;
    }
    if (n - i < 66) {
      dst[o++] = src[i++];
      continue;
    }
    const int32_t b0 = src[i], b1 = src[i + 1], b2 = src[i + 2];
    const int32_t h = ((b1 - 13) ^ (b0 + 13) ^ b2) & 0x3FF;
    const u64 off = (i - table[h]) & 0x3FF;
    table[h] = static_cast<uint16_t>(i);
    const int64_t c = static_cast<int64_t>(i) - static_cast<int64_t>(off);
    if (c >= 0 && off != 0 && src[c] == b0 && src[c + 1] == b1 && src[c + 2] == b2) {
      dst[flag_at] |= static_cast<u8>(mask);
      u64 len = 3;
      while (len < 66 && src[i + len] == src[c + len]) ++len;
      dst[o++] = static_cast<u8>(((len - 3) << 2) | (off >> 8));
      dst[o++] = static_cast<u8>(off & 0xFF);
      i += len;
    } else {
      dst[o++] = src[i++];
    }
  }
  dst.resize(o);
  return dst;
}

TEST(Lzjb, BodiesMatchTheTranscribedEncoder) {
  // Data with many repeated triples at many distances, so that slots are
  // shared by different triples and overwritten: words from a small
  // vocabulary, a few-symbol alphabet, and bytes where every triple is new.
  std::mt19937_64 rng(162);
  static const char* kWords[] = {"block", "store", "let", "parcel", "a", "the", "of", "cluster "};
  bytes words, few, noise;
  while (words.size() < 20000) {
    const char* w = kWords[rng() % 8];
    words.insert(words.end(), w, w + std::strlen(w));
  }
  for (int k = 0; k < 20000; ++k) few.push_back(static_cast<u8>('a' + rng() % 4));
  for (int k = 0; k < 5000; ++k) noise.push_back(static_cast<u8>(rng()));
  for (const bytes* src : {&words, &few, &noise}) {
    const u64 capacity = src->size() * 2 + 64;
    const bytes expected = transcribed_encode(*src, capacity);
    ASSERT_FALSE(expected.empty());
    bytes body(capacity);
    const u64 n = lzjb_compress(src->data(), body.data(), src->size(), capacity);
    body.resize(n);
    EXPECT_EQ(body, expected) << src->size() << " bytes";
  }
}

TEST(Lzjb, ChecksumRotatesAndAdds) {
  EXPECT_EQ(lzjb_checksum(nullptr, 0), 0u);
  const u8 two[] = {1, 1};
  // 0 -> 1 -> ror(1) + 1 = 0x80000001
  EXPECT_EQ(lzjb_checksum(two, 2), 0x80000001u);
}

}  // namespace
