/*
 * Pins the exact bytes, size limits and refusals of the Toofast coder. A body starts with one flag
 * bit per input byte, lowest bit first, rounded up to whole bytes; the literals follow, one for
 * each set flag, while a byte with a clear flag needs none. The helpers run the streaming calls
 * and the one-call compressor, and the tests compare their bodies or decode them back. Random data
 * comes from fixed seeds, so a failure repeats.
 */
#include "halvex/datapath/hx_toofast.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<u8>;

bytes from_text(const std::string& s) { return bytes(s.begin(), s.end()); }

// An empty result means the encoder refused. That is clear only for non-empty input, whose body
// has at least one flag byte.
bytes encode_with(const bytes& src, u64 capacity) {
  auto state = std::make_unique<toofast_state>();
  bytes out(capacity);
  toofast_init(state.get(), out.data(), out.size(), src.size());
  if (!toofast_encode(state.get(), src.data(), src.size())) return {};
  out.resize(toofast_output_length(state.get()));
  return out;
}

bytes encode(const bytes& src) {
  // The extra byte is needed because a body must be strictly shorter than its buffer.
  bytes out(toofast_max_compressed_size(src.size()) + 1);
  u64 n = 0;
  EXPECT_TRUE(cf_toofast_compress(src.data(), src.size(), out.data(), out.size(), &n));
  out.resize(n);
  return out;
}

TEST(Toofast, WorkedExamples) {
  bytes pairs;
  for (int k = 0; k < 16; ++k) pairs.insert(pairs.end(), {0x12, 0x34});
  struct Case {
    const char* what;
    bytes input;
    bytes body;
  };
  // For four 0x41, flags 0x07 ask for three literals and the fourth byte costs nothing. The 23
  // characters of hello need three flag bytes, and just the first eight are literals.
  const Case cases[] = {
      {"eight zero bytes", bytes(8, 0), {0x00}},
      {"four 0x41", {0x41, 0x41, 0x41, 0x41}, {0x07, 0x41, 0x41, 0x41}},
      {"hello x4",
       from_text("hello hello hello hello"),
       {0xFF, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o', ' ', 'h', 'e'}},
      {"sixteen 12 34 pairs", pairs, {0x0F, 0x00, 0x00, 0x00, 0x12, 0x34, 0x12, 0x34}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.input), c.body) << c.what;
    bytes back(c.input.size());
    // The decoder gets the expected bytes rather than the encoder's output, so matching mistakes
    // in both cannot cancel out.
    EXPECT_TRUE(cf_toofast_decompress(c.body.data(), c.body.size(), back.data(), back.size()))
        << c.what;
    EXPECT_EQ(back, c.input) << c.what;
  }
}

TEST(Toofast, BodyIsKeptOnlyWhenStrictlyShorterThanItsBuffer) {
  const bytes src = {0x41, 0x41, 0x41, 0x41};  // body of 4 bytes
  u64 n = 0;
  bytes out(16);
  EXPECT_FALSE(cf_toofast_compress(src.data(), 4, out.data(), 4, &n));
  EXPECT_TRUE(cf_toofast_compress(src.data(), 4, out.data(), 5, &n));
  EXPECT_EQ(n, 4u);
  // A buffer that cannot hold the flag area is refused before any write.
  const bytes zeros(64, 0);
  EXPECT_FALSE(cf_toofast_compress(zeros.data(), 64, out.data(), 7, &n));
  EXPECT_TRUE(cf_toofast_compress(zeros.data(), 64, out.data(), 9, &n));
  EXPECT_EQ(n, 8u);
}

TEST(Toofast, DecoderRefusesMissingLiteralsButNotSpareOnes) {
  bytes out(8);
  const bytes asks_two = {0x03, 0x41};  // two literals flagged, one present
  EXPECT_FALSE(cf_toofast_decompress(asks_two.data(), asks_two.size(), out.data(), 8));
  const bytes spare = {0x01, 0x41, 0x42, 0x43};
  EXPECT_TRUE(cf_toofast_decompress(spare.data(), spare.size(), out.data(), 8));
  // Shorter than its flag area (9 bytes need 2 flag bytes).
  const bytes short_flags = {0x00};
  bytes nine(9);
  EXPECT_FALSE(cf_toofast_decompress(short_flags.data(), 1, nine.data(), 9));
  const bytes all_literals(8, 0xFF);  // flag 0xFF and only seven literals
  EXPECT_FALSE(cf_toofast_decompress(all_literals.data(), all_literals.size(), out.data(), 8));
}

TEST(Toofast, PiecewiseFeedingGivesTheSameBody) {
  std::mt19937_64 rng(3);
  bytes src(1000);
  for (auto& b : src) b = (rng() % 3 == 0) ? static_cast<u8>(rng()) : 'a';
  const bytes whole = encode(src);

  auto state = std::make_unique<toofast_state>();
  bytes out(toofast_max_compressed_size(src.size()) + 1);
  toofast_init(state.get(), out.data(), out.size(), src.size());
  u64 at = 0;
  // The pieces add up to 1000, and the first two end after 1 and 3 input bytes, so the state must
  // carry a part-filled flag byte between calls.
  for (u64 piece : {1u, 2u, 5u, 8u, 13u, 300u, 671u}) {
    ASSERT_TRUE(toofast_encode(state.get(), src.data() + at, piece));
    at += piece;
  }
  ASSERT_EQ(at, src.size());
  out.resize(toofast_output_length(state.get()));
  EXPECT_EQ(out, whole);

  auto dstate = std::make_unique<toofast_state>();
  bytes back(src.size());
  // For decoding, the body is the buffer and the plain size is the total, which fixes where the
  // flags end.
  toofast_init(dstate.get(), out.data(), out.size(), src.size());
  u64 got = 0;
  for (u64 piece : {3u, 7u, 990u}) {
    ASSERT_TRUE(toofast_decode(dstate.get(), back.data() + got, piece));
    got += piece;
  }
  EXPECT_EQ(back, src);
}

TEST(Toofast, RoundTripsAndKeepsOnlyBodiesShorterThanTheBuffer) {
  // Sizes around the 8-byte steps of the fast path and the buffer's end.
  std::mt19937_64 rng(5);
  for (u64 size : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 4095u, 65536u}) {
    bytes random(size), text(size);
    for (u64 i = 0; i < size; ++i) {
      random[i] = static_cast<u8>(rng());
      text[i] = "the quick brown fox jumps "[rng() % 26];
    }
    for (const bytes& in : {random, text}) {
      const bytes body = encode_with(in, toofast_max_compressed_size(size) + 1);
      ASSERT_FALSE(body.empty());
      EXPECT_GE(body.size(), (size + 7) / 8);
      // The limit must be exact: the body's own size fails and one byte more succeeds.
      EXPECT_TRUE(encode_with(in, body.size()).empty()) << size;
      EXPECT_EQ(encode_with(in, body.size() + 1), body) << size;
      bytes back(size);
      EXPECT_TRUE(cf_toofast_decompress(body.data(), body.size(), back.data(), back.size()));
      EXPECT_EQ(back, in);
    }
  }
}

TEST(Toofast, Names) {
  EXPECT_STREQ(cf_toofast_get_name(), "Toofast");
  EXPECT_STREQ(cf_toofast_get_description(), "Toofast");
  // At worst, nine bytes take 9 literals and 2 flag bytes.
  EXPECT_EQ(toofast_max_compressed_size(9), 11u);
}

}  // namespace
