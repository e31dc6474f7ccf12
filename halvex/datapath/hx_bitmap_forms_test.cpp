// Bitmap forms: the golden RLC and Verdel forms derived from their coding
// rules, compression at a range of densities refused only where the rules
// allow it (sizes computed here independently), in-place sets equal to
// compressing afresh, the refusals that keep held forms valid, dispatch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "halvex/datapath/hx_bitmap_compress.h"
#include "halvex/datapath/hx_rlc_bitmap.h"
#include "halvex/datapath/hx_verdel.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"

namespace {

using Bytes = std::vector<u8>;

Bytes with_bits(u64 n, std::initializer_list<u64> bits) {
  Bytes b(n);
  // Bits 10 and 200 become 0x20 in byte 1 and 0x80 in byte 25; n must cover the highest index
  // given.
  for (u64 i : bits) b[i / 8] |= u8(0x80 >> (i % 8));
  return b;
}

bool bit(const Bytes& b, u64 i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

Bytes compress_form(u32 type, const Bytes& plain, u64 capacity, bool* ok) {
  // One byte more than the capacity passed on, so data() points to real storage even for capacity
  // 0, where the dispatcher could otherwise see NULL.
  Bytes out(capacity + 1);
  u64 length = 0;
  *ok = compress_bitmap_compress(type, plain.data(), plain.size(), out.data(), capacity, &length);
  out.resize(length);
  return out;
}

// ------------------------------------------------------------------ RLC

TEST(RlcBitmapTest, GoldenForms) {
  // A form lists the clear bits before each set bit, then those after the last one. So 0x00 0x80
  // is 8 and 7, and 0xFF is nine zero counts for eight set bits. Larger counts follow a lead byte,
  // high byte first: 800 is 0xFE, then 0x0320.
  struct Case {
    Bytes plain;
    Bytes form;
  } cases[] = {
      {{0x00, 0x80}, {0x08, 0x07}},
      {{0x00, 0x00}, {0x10}},
      {{0xFF}, Bytes(9, 0)},
      {Bytes(100), {0xFE, 0x03, 0x20}},                // 800: a 3-byte count
      {Bytes(10000), {0xFF, 0x00, 0x01, 0x38, 0x80}},  // 80000: a 5-byte count
  };
  for (const Case& c : cases) {
    bool ok;
    Bytes form = compress_form(BITMAP_COMPRESS_RLC, c.plain, c.form.size() + 1, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(form, c.form);
    // Exactly the form's size: no room for the spare byte.
    compress_form(BITMAP_COMPRESS_RLC, c.plain, c.form.size(), &ok);
    EXPECT_FALSE(ok);
    Bytes back(c.plain.size());
    EXPECT_TRUE(compress_bitmap_decompress(BITMAP_COMPRESS_RLC, form.data(), form.size(),
                                           back.data(), back.size()));
    EXPECT_EQ(back, c.plain);
  }
  // T here is the sum of the counts plus one per code. The last code stands for no set bit, so
  // whole bytes give 8m + 1: {0x08} gives 9 and passes, {0x07} gives 8 and fails.
  struct Decode {
    Bytes form;
    bool ok;
    Bytes plain;
  } decodes[] = {
      {{0x08}, true, {0x00}},
      {{0x07}, false, {}},                          // T = 8 is not 8m + 1
      {{0xFE, 0x00, 0x05}, false, {}},              // 3-byte count below 254
      {{0xFF, 0x00, 0x00, 0xFF, 0xFE}, false, {}},  // 5-byte count below 65535
      {{0xFE, 0x01}, false, {}},                    // cut short
      {{}, false, {}},
  };
  for (const Decode& d : decodes) {
    // The filler makes a byte the decoder failed to write differ from the expected 0x00.
    Bytes out(16, 0xAA);
    u8 dummy = 0;
    bool ok = cf_rlc_bitmap_decompress(d.form.empty() ? &dummy : d.form.data(), d.form.size(),
                                       out.data(), out.size());
    EXPECT_EQ(ok, d.ok);
    if (ok) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + d.plain.size()), d.plain);
    }
  }
}

TEST(RlcBitmapTest, SettingABitSplitsARunInPlace) {
  // One run of 16 clear bits. Setting bit 3 leaves 3 before it and 12 after, and 3 + 1 + 12 = 16.
  rope* r = rope_create_bytes("\x10", 1);
  EXPECT_FALSE(cf_rlc_bitmap_set_bit(r, 3));
  EXPECT_TRUE(rope_equal_bytes(r, "\x03\x0C", 2));
  EXPECT_TRUE(cf_rlc_bitmap_set_bit(r, 3));
  EXPECT_TRUE(rope_equal_bytes(r, "\x03\x0C", 2));
  EXPECT_TRUE(cf_rlc_bitmap_get_bit(r, 3));
  EXPECT_FALSE(cf_rlc_bitmap_get_bit(r, 4));
  EXPECT_EQ(hx::assertion_message([&] { cf_rlc_bitmap_get_bit(r, 16); }), "Error accessing bit.");
  rope_destroy(r);
}

// ------------------------------------------------------------------ Verdel

TEST(VerdelTest, GoldenForms) {
  // The header is four big-endian words: T = 144 bits in all, N = 256, K = 2 set bits, k = 6. Bit
  // 10 is a gap of 10: quotient 10 >> 6 = 0 as a lone 1, then remainder 10 in six bits, lowest
  // first, 7 bits together. Bit 200 is a gap of 189 counted from bit 11: two zeros, a 1 and
  // remainder 61, 9 bits. 128 + 7 + 9 = 144.
  const Bytes two = {0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x01, 0x00, 0x00,
                     0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0xA8, 0x6F};
  const Bytes three = {0x00, 0x00, 0x00, 0x97, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                       0x00, 0x03, 0x00, 0x00, 0x00, 0x06, 0xA8, 0xCC, 0xE2};
  bool ok;
  Bytes plain = with_bits(32, {10, 200});
  EXPECT_EQ(compress_form(BITMAP_COMPRESS_VERDEL, plain, 32, &ok), two);
  EXPECT_TRUE(ok);
  Bytes back(32);
  EXPECT_TRUE(cf_verdel_decompress(two.data(), two.size(), back.data(), 32));
  EXPECT_EQ(back, plain);

  rope* r = rope_create_bytes(two.data(), two.size());
  // Bit 100 splits the gap of 189 into 89 and 99. Each takes 8 bits where the old code took 9, so
  // T grows by 7 to 151 and K to 3.
  EXPECT_FALSE(cf_verdel_set_bit(r, 100));
  EXPECT_TRUE(rope_equal_bytes(r, three.data(), three.size()));
  EXPECT_EQ(compress_form(BITMAP_COMPRESS_VERDEL, with_bits(32, {10, 100, 200}), 32, &ok), three);
  EXPECT_TRUE(cf_verdel_get_bit(r, 100));
  EXPECT_FALSE(cf_verdel_get_bit(r, 101));
  rope_destroy(r);

  // No set bits: T is the bare header of 128 bits, and k = 7 comes from counting the density as 1
  // in 256.
  const Bytes empty = {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07};
  EXPECT_EQ(compress_form(BITMAP_COMPRESS_VERDEL, Bytes(32), 32, &ok), empty);
  compress_form(BITMAP_COMPRESS_VERDEL, Bytes(16), 16, &ok);
  EXPECT_FALSE(ok);  // T = 128 is not below N = 128

  EXPECT_EQ(cf_verdel_parameter(2, 256), 6);
  EXPECT_EQ(cf_verdel_parameter(128, 256), 0);
  EXPECT_EQ(cf_verdel_parameter(159, 256), VERDEL_NO_PARAMETER);  // 62 %
  EXPECT_EQ(hx::assertion_message([] { cf_verdel_parameter(0, 0); }),
            "Total bits to compress is 0!");

  // T = 144 needs exactly 18 bytes, so a nineteenth is refused even though it is zero.
  Bytes longer = two;
  longer.push_back(0);
  EXPECT_FALSE(cf_verdel_decompress(longer.data(), longer.size(), back.data(), 32));
  Bytes fewer_codes = two;
  fewer_codes[11] = 3;  // K = 3 but two codes
  EXPECT_FALSE(cf_verdel_decompress(fewer_codes.data(), fewer_codes.size(), back.data(), 32));
  Bytes short_t = two;
  short_t[3] = 0x7F;  // T below the header
  // 127 bits also round up to 16 bytes, so the length agrees with T and cannot be the reason for
  // the refusal.
  short_t.resize(16);
  EXPECT_FALSE(cf_verdel_decompress(short_t.data(), short_t.size(), back.data(), 32));
  // The last code's remainder cut by T: T = 143 keeps the length at 18 bytes.
  Bytes cut = two;
  cut[3] = 0x8F;
  EXPECT_FALSE(cf_verdel_decompress(cut.data(), cut.size(), back.data(), 32));
}

// Sizes from the coding rules, computed without the coders.
u64 rlc_length(const Bytes& b) {
  u64 length = 0, run = 0;
  // One byte holds at most 253, because 0xFE and 0xFF lead the 3-byte and 5-byte counts.
  auto code = [](u64 c) { return c <= 253 ? 1u : c <= 65535 ? 3u : 5u; };
  for (u64 i = 0; i < b.size() * 8; ++i) {
    if (!bit(b, i)) {
      ++run;
      continue;
    }
    length += code(run);
    run = 0;
  }
  return length + code(run);
}

// T, or 0 when there is no parameter.
u64 verdel_bits(const Bytes& b) {
  u64 n = b.size() * 8, k_set = 0;
  for (u64 i = 0; i < n; ++i) k_set += bit(b, i);
  // An empty bitmap would give log(1) = 0 as the divisor below, so it counts as one set bit.
  double p = k_set == 0 ? 1.0 / n : double(k_set) / n;
  double k = std::ceil(std::log(-0.48121182505960336 / std::log(1 - p)) / std::log(2.0));
  // Also catches a full bitmap, where p = 1 makes k minus infinity.
  if (!(k >= 0)) return 0;
  u64 t = 128, next = 0;
  for (u64 i = 0; i < n; ++i)
    if (bit(b, i)) {
      // A gap costs its quotient in zeros, a closing 1 and k remainder bits. Clear bits after the
      // last set bit cost nothing, as N is in the header.
      t += ((i - next) >> u64(k)) + 1 + u64(k);
      next = i + 1;
    }
  return t;
}

Bytes random_bitmap(std::mt19937& rng, u64 n, double density) {
  Bytes b(n);
  std::bernoulli_distribution d(density);
  for (u64 i = 0; i < n * 8; ++i)
    if (d(rng)) b[i / 8] |= u8(0x80 >> (i % 8));
  return b;
}

TEST(BitmapFormsTest, DensitiesRoundTripOrRefuseOnlyWhereAllowed) {
  std::mt19937 rng(17);
  for (double density : {0.0, 0.001, 0.01, 0.1, 0.38, 0.5, 0.62}) {
    for (u64 n : {1, 16, 32, 100, 4096}) {
      Bytes plain = random_bitmap(rng, n, density);
      if (density == 0.5) std::fill(plain.begin() + n / 2, plain.end(), 0);  // trailing clear
      for (u32 type : {BITMAP_COMPRESS_RLC, BITMAP_COMPRESS_VERDEL}) {
        bool ok;
        Bytes form = compress_form(type, plain, n, &ok);
        bool allowed;
        if (type == BITMAP_COMPRESS_RLC) {
          allowed = rlc_length(plain) < n;
        } else {
          u64 t = verdel_bits(plain);
          // At n = 1 and n = 16 even an empty bitmap is refused: the 128 header bits are not below
          // 8 or 128.
          allowed = t != 0 && t < n * 8;
        }
        ASSERT_EQ(ok, allowed) << "type " << type << " density " << density << " n " << n;
        if (!ok) continue;
        Bytes back(n);
        ASSERT_TRUE(compress_bitmap_decompress(type, form.data(), form.size(), back.data(), n));
        ASSERT_EQ(back, plain);
      }
    }
  }
}

TEST(BitmapFormsTest, InPlaceSetsEqualFreshCompressionOrAreRefused) {
  std::mt19937 rng(23);
  for (u32 type : {BITMAP_COMPRESS_RLC, BITMAP_COMPRESS_VERDEL}) {
    for (int trial = 0; trial < 40; ++trial) {
      u64 n = 8 + rng() % 120;
      Bytes plain = random_bitmap(rng, n, 0.002 * (rng() % 20));
      bool ok;
      Bytes form = compress_form(type, plain, n, &ok);
      if (!ok) continue;
      rope* r = rope_create_bytes(form.data(), form.size());
      for (int step = 0; step < 200; ++step) {
        u64 i = rng() % (n * 8);
        bool was_set;
        // Passing n as the limit should make the in-place set refuse exactly where compressing
        // into n bytes does.
        bool taken = hx_bitmap_compress_try_set_bit(type, r, i, n, &was_set);
        Bytes next = plain;
        next[i / 8] |= u8(0x80 >> (i % 8));
        bool fresh_ok;
        Bytes fresh = compress_form(type, next, n, &fresh_ok);
        ASSERT_EQ(taken, fresh_ok) << "type " << type << " bit " << i;
        if (!taken) {
          ASSERT_TRUE(rope_equal_bytes(r, form.data(), form.size()));  // unchanged
          break;
        }
        ASSERT_EQ(was_set, bit(plain, i));
        ASSERT_TRUE(rope_equal_bytes(r, fresh.data(), fresh.size())) << "type " << type;
        // A stride of 7 shares no factor with 8, so it reaches all eight places within a byte.
        for (u64 j = 0; j < n * 8; j += 7)
          ASSERT_EQ(hx_bitmap_compress_get_bit(type, r, j), bit(next, j));
        // Moved on only now: the checks above compare with the state before the set.
        plain = next;
        form = fresh;
      }
      rope_destroy(r);
    }
  }
}

TEST(BitmapFormsTest, DispatchAndPlainBits) {
  rope* r = rope_create_bytes("\x00\x00", 2);
  // Bit 9 is 0x40 of byte 1. The first call reports it clear and the second set.
  EXPECT_FALSE(hx_bitmap_compress_set_bit(BITMAP_COMPRESS_NULL, r, 9));
  EXPECT_TRUE(hx_bitmap_compress_set_bit(BITMAP_COMPRESS_NULL, r, 9));
  EXPECT_TRUE(rope_equal_bytes(r, "\x00\x40", 2));
  EXPECT_TRUE(hx_bitmap_compress_get_bit(BITMAP_COMPRESS_NULL, r, 9));
  hx_bitmap_compress_clear_bit(BITMAP_COMPRESS_NULL, r, 9);
  EXPECT_FALSE(hx_bitmap_compress_get_bit(BITMAP_COMPRESS_NULL, r, 9));
  u8 out[2];
  EXPECT_FALSE(compress_bitmap_decompress(BITMAP_COMPRESS_NULL, rope_data(r), 2, out, 2));
  EXPECT_STREQ(hx_bitmap_compress_get_name(2), "Verdel");
  EXPECT_STREQ(hx_bitmap_compress_get_name(4), "None");
  struct {
    const char* message;
    std::function<void()> op;
  } cases[] = {
      {"hx_bitmap_compress_clear_bit: Unknown bitmap compression function.",
       [&] { hx_bitmap_compress_clear_bit(BITMAP_COMPRESS_RLC, r, 0); }},
      {"hx_bitmap_compress_clear_bit: Unknown bitmap compression function.",
       [&] { hx_bitmap_compress_clear_bit(BITMAP_COMPRESS_VERDEL, r, 0); }},
      {"Unknown bitmap compression function.", [&] { hx_bitmap_compress_get_bit(7, r, 0); }},
      {"Bit out of range.", [&] { cf_null_set_bit(r, 16); }},
      {"compress_bitmap_compress: Not a bitmap compression function",
       [&] {
         u64 l;
         // The buffers are valid and apart, so the call gets past both checks to the unknown type.
         compress_bitmap_compress(9, rope_data(r), 2, out, 2, &l);
       }},
      {"compress_bitmap_compress: Compress and decompress buffers overlap.",
       [&] {
         u64 l;
         // Source out[0..1] and destination out[1] share a byte.
         compress_bitmap_compress(1, out, 2, out + 1, 1, &l);
       }},
      {"compress_bitmap_compress: Pointers are NULL.",
       [&] {
         u64 l;
         compress_bitmap_compress(1, nullptr, 2, out, 2, &l);
       }},
  };
  for (auto& c : cases) EXPECT_EQ(hx::assertion_message(c.op), c.message);
  rope_destroy(r);
}

}  // namespace
