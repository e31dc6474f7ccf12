// In-memory bitmaps: bits and ranges across word boundaries, searches, the
// exported byte form, dumps and the failure texts.
#include "halvex/foundation/hx_bitmap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {

// Each test builds small bitmaps, applies one group of operations and compares the results with
// expectations worked out by hand or bit by bit. The fixture stores the allocator's block count
// before a test and demands the same count afterwards, so a test has to destroy each bitmap,
// stream and rope it makes. Texts of '0' and '1' serve as readable bitmaps: from_bits turns them
// into bitmaps, to_bits turns results back, and dump_of captures what a dump writes to a stream.
// Sizes above 64 bits are chosen so that operations have to cross word boundaries.
class BitmapTest : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

// A bitmap from a text of '0'/'1', bit 0 first.
hx_bitmap_t* from_bits(const std::string& bits) {
  // Only '1' sets a bit, so this relies on create having cleared the rest. The padding is clear
  // too, which matters to tests that compare with hx_bitmap_equal.
  hx_bitmap_t* b = hx_bitmap_create(bits.size());
  for (u64 i = 0; i < bits.size(); i++) {
    if (bits[i] == '1') hx_bitmap_set_bit(b, i);
  }
  return b;
}

// Reads through hx_bitmap_test_bit up to the count, so stray padding bits never show up in the
// text.
std::string to_bits(const hx_bitmap_t* b) {
  std::string s;
  for (u64 i = 0; i < hx_bitmap_get_size(b); i++) s += hx_bitmap_test_bit(b, i) ? '1' : '0';
  return s;
}

std::string dump_of(const std::function<void(o_stream*)>& dump) {
  o_stream* s = os_create();
  rope* r = rope_create("");
  os_attach_rope(s, r);
  dump(s);
  // The text is copied out with its explicit length before the rope goes away, and the stream is
  // destroyed while the rope it writes to still exists.
  std::string text(rope_cstr(r), rope_length(r));
  os_destroy(s);
  rope_destroy(r);
  return text;
}

TEST_F(BitmapTest, SingleBits) {
  // 130 bits fill two words and two bits of a third, and need 17 exported bytes (16 bytes hold
  // only 128 bits).
  hx_bitmap_t* b = hx_bitmap_create(130);
  EXPECT_EQ(hx_bitmap_get_size(b), 130u);
  EXPECT_EQ(hx_bitmap_get_byte_length(b), 17u);
  EXPECT_EQ(hx_bitmap_count(b), 0u);
  hx_bitmap_set_bit(b, 0);
  hx_bitmap_set_bit(b, 64);
  hx_bitmap_set_bit(b, 129);
  EXPECT_TRUE(hx_bitmap_test_bit(b, 64));
  EXPECT_FALSE(hx_bitmap_test_bit(b, 63));
  EXPECT_FALSE(hx_bitmap_test_and_set_bit(b, 5));
  EXPECT_TRUE(hx_bitmap_test_and_set_bit(b, 5));
  EXPECT_TRUE(hx_bitmap_test_and_clear_bit(b, 5));
  EXPECT_FALSE(hx_bitmap_test_and_clear_bit(b, 5));
  EXPECT_FALSE(hx_bitmap_toggle_bit(b, 7));
  EXPECT_TRUE(hx_bitmap_toggle_bit(b, 7));
  EXPECT_FALSE(hx_bitmap_test_bit(b, 7));
  hx_bitmap_clear_bit(b, 64);
  // Bits 0 and 129 are left: 5, 7 and 64 were all set and cleared again above.
  EXPECT_EQ(hx_bitmap_count(b), 2u);
  hx_bitmap_set_all(b);
  // The last word has 62 padding bits, so a count that included them after set_all would give up
  // to 192.
  EXPECT_EQ(hx_bitmap_count(b), 130u);
  hx_bitmap_clear_all(b);
  EXPECT_EQ(hx_bitmap_count(b), 0u);
  hx_bitmap_destroy(b);
}

TEST_F(BitmapTest, RangesAcrossWordBoundaries) {
  // Range 60..69 takes four bits of word 0 and six of word 1. Range 3..192 starts inside word 0,
  // covers words 1 and 2 whole and ends with the lowest bit of word 3.
  const struct {
    u64 size;
    u64 first;
    u64 n;
  } cases[] = {
      {128, 60, 10},  // across one boundary
      {200, 3, 190},  // whole words between partial ends
      {64, 0, 64},    // exactly one word
      {70, 10, 5},    // inside one word
      {130, 129, 1},  // the last bit
      {10, 4, 0},     // empty range
  };
  for (const auto& c : cases) {
    hx_bitmap_t* b = hx_bitmap_create(c.size);
    hx_bitmap_set_range(b, c.first, c.n);
    // Checking each bit singly catches a range that has the right number of bits in the wrong
    // place, which the counts below would miss.
    for (u64 i = 0; i < c.size; i++) {
      EXPECT_EQ(hx_bitmap_test_bit(b, i), i >= c.first && i < c.first + c.n)
          << c.size << "/" << c.first << "/" << c.n << " bit " << i;
    }
    EXPECT_EQ(hx_bitmap_count(b), c.n);
    // For the empty range this is a legal call that returns 0, because first = 4 is still below
    // the count of 10.
    EXPECT_EQ(hx_bitmap_count_range(b, c.first, c.n), c.n);
    EXPECT_EQ(hx_bitmap_count_value_range(b, false, 0, c.size), c.size - c.n);
    // The same range is now punched out of a full bitmap, so clearing is tested for touching
    // neighbours as setting was above.
    hx_bitmap_set_all(b);
    hx_bitmap_clear_range(b, c.first, c.n);
    EXPECT_EQ(hx_bitmap_count(b), c.size - c.n);
    EXPECT_EQ(hx_bitmap_count_value_range(b, false, c.first, c.n), c.n);
    hx_bitmap_destroy(b);
  }
}

// `at` counts from bit 0 of the bitmap, not from `first`, and has meaning only when `found` is
// true.
struct BitFindCase {
  std::string bits;
  bool value;
  u64 first;
  u64 n;
  bool found;
  u64 at;
};

TEST_F(BitmapTest, FindValueInRange) {
  // 132 bits with only 70 and 131 set, so the hits lie in the second and third words. A range of
  // 59 bits from 71 ends at bit 129, two short of the second hit.
  const std::string wide = std::string(70, '0') + "1" + std::string(60, '0') + "1";
  const BitFindCase cases[] = {
      {"0001000", true, 0, 7, true, 3},       {"0001000", true, 4, 3, false, 0},
      {"1110111", false, 0, 7, true, 3},      {"1110111", false, 1, 2, false, 0},
      {"1111111", true, 2, 0, false, 0},  // n = 0
      {wide, true, 0, wide.size(), true, 70}, {wide, true, 71, wide.size() - 71, true, 131},
      {wide, true, 71, 59, false, 0},  // the hit lies past the range
      {wide, false, 70, 2, true, 71},
  };
  for (const BitFindCase& c : cases) {
    hx_bitmap_t* b = from_bits(c.bits);
    // The start value is no valid index in these bitmaps, so a search that reports success without
    // storing a result is noticed.
    u64 at = 12345;
    EXPECT_EQ(hx_bitmap_find_value_in_range(b, c.value, c.first, c.n, &at), c.found)
        << c.bits.size() << " from " << c.first;
    if (c.found) {
      EXPECT_EQ(at, c.at);
    }
    hx_bitmap_destroy(b);
  }
}

TEST_F(BitmapTest, FindFirstLastAndExtent) {
  // The second case puts its only clear bit at 64, the lowest bit of word 1, and its last set bit
  // at 128, the lowest bit of word 2.
  const struct {
    std::string bits;
    bool has_set;
    u64 first_set, last_set, first_clear, last_clear;
  } cases[] = {
      {"0010010000", true, 2, 5, 0, 9},
      {std::string(64, '1') + "0" + std::string(64, '1'), true, 0, 128, 64, 64},
      {std::string(100, '0'), false, 0, 0, 0, 99},
  };
  for (const auto& c : cases) {
    hx_bitmap_t* b = from_bits(c.bits);
    u64 v = 0;
    u64 span = 0;
    EXPECT_EQ(hx_bitmap_find_value(b, true, &v), c.has_set);
    if (c.has_set) {
      EXPECT_EQ(v, c.first_set);
    }
    EXPECT_EQ(hx_bitmap_find_last_value(b, true, &v), c.has_set);
    if (c.has_set) {
      EXPECT_EQ(v, c.last_set);
    }
    // Each case has at least one clear bit, so this search has to succeed. ASSERT stops the test
    // on failure, since v would otherwise still hold the result of an earlier search.
    ASSERT_TRUE(hx_bitmap_find_value(b, false, &v));
    EXPECT_EQ(v, c.first_clear);
    ASSERT_TRUE(hx_bitmap_find_last_value(b, false, &v));
    EXPECT_EQ(v, c.last_clear);
    EXPECT_EQ(hx_bitmap_find_set_extent(b, &v, &span), c.has_set);
    if (c.has_set) {
      EXPECT_EQ(v, c.first_set);
      // For "0010010000" the extent runs from 2 to 5, a span of 5 + 1 - 2 = 4, with the clear bits
      // in between counted.
      EXPECT_EQ(span, c.last_set + 1 - c.first_set);
    }
    hx_bitmap_destroy(b);
  }
}

TEST_F(BitmapTest, FindRun) {
  // In "01101110" the run at 1 is only two long and has to be passed over for the one at 4. The
  // last case has a run from bit 64 to 143, so its length must carry across the word boundary at
  // 128.
  const struct {
    std::string bits;
    bool value;
    u64 n;
    bool found;
    u64 at;
  } cases[] = {
      {"11100011", false, 3, true, 3},
      {"11100011", false, 4, false, 0},
      {"11100011", true, 3, true, 0},
      {"01101110", true, 3, true, 4},
      {"00011", true, 2, true, 3},  // a run reaching the end
      {"00011", true, 3, false, 0},
      {std::string(64, '0') + std::string(80, '1'), true, 80, true, 64},
  };
  for (const auto& c : cases) {
    hx_bitmap_t* b = from_bits(c.bits);
    u64 at = 999;
    EXPECT_EQ(hx_bitmap_find_run(b, c.value, c.n, &at), c.found) << c.bits << " n=" << c.n;
    if (c.found) {
      EXPECT_EQ(at, c.at) << c.bits;
    }
    hx_bitmap_destroy(b);
  }
}

TEST_F(BitmapTest, EmptyBitmap) {
  hx_bitmap_t* b = hx_bitmap_create(0);
  EXPECT_EQ(hx_bitmap_get_byte_length(b), 0u);
  EXPECT_EQ(hx_bitmap_count(b), 0u);
  u64 v = 0;
  // The whole-bitmap searches have to answer false here by themselves: a range call would assert,
  // because no `first` can be below a count of 0.
  EXPECT_FALSE(hx_bitmap_find_value(b, false, &v));
  EXPECT_FALSE(hx_bitmap_find_last_value(b, true, &v));
  EXPECT_FALSE(hx_bitmap_find_run(b, false, 1, &v));
  // The title is passed to show that it is not printed for an empty bitmap.
  EXPECT_EQ(dump_of([&](o_stream* s) { hx_bitmap_dump(b, s, "ignored"); }),
            "Bitmap Dump, size=0\n");
  hx_bitmap_destroy(b);
}

TEST_F(BitmapTest, ExportedFormPutsTheFirstBitHigh) {
  hx_bitmap_t* b = from_bits("1000000001");  // bits 0 and 9
  u8 out[2] = {0, 0};
  hx_bitmap_export_bytes(b, out, 2);
  // Bit 0 has weight 2^7 = 0x80 in byte 0. Bit 9 is bit 1 of byte 1, with weight 2^6 = 0x40.
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 0x40);
  hx_bitmap_destroy(b);

  // Import is the inverse over several words, and zeroes the rest of the
  // last word.
  std::vector<u8> bytes(19);
  // The values differ from byte to byte and wrap at 256 (i = 7 gives 270, stored as 14), so
  // swapped bytes or unreversed bits change the result.
  for (u64 i = 0; i < bytes.size(); i++) bytes[i] = static_cast<u8>(i * 37 + 11);
  // 152 bits are two words and three bytes. This bitmap starts with unset contents while d below
  // starts clear, so they can compare equal only if import also writes the five bytes past the
  // input.
  hx_bitmap_t* c = hx_bitmap_create_uninitialised(152);
  hx_bitmap_import_bytes(c, bytes.data(), bytes.size());
  for (u64 i = 0; i < 152; i++) {
    EXPECT_EQ(hx_bitmap_test_bit(c, i), ((bytes[i / 8] >> (7 - i % 8)) & 1) != 0) << i;
  }
  std::vector<u8> back(19);
  hx_bitmap_export_bytes(c, back.data(), back.size());
  EXPECT_EQ(back, bytes);
  hx_bitmap_t* d = hx_bitmap_create(152);
  hx_bitmap_import_bytes(d, bytes.data(), bytes.size());
  EXPECT_TRUE(hx_bitmap_equal(c, d));  // padding bytes zeroed in both
  hx_bitmap_destroy(c);
  hx_bitmap_destroy(d);
}

TEST_F(BitmapTest, InsertBitShiftsTheRestUp) {
  // In the first case the old bits 1 to 3 (0, 1, 1) move up and the last one leaves the count,
  // which gives 1, 1, 0, 1. The length of the text stays the same.
  const struct {
    std::string bits;
    u64 at;
    bool value;
    std::string expected;
  } cases[] = {
      {"1011", 1, true, "1101"},
      {"1011", 0, false, "0101"},
      {"1011", 3, false, "1010"},
      // Across words: bit 63 moves to 64, the top bit falls off.
      {std::string(63, '0') + "1" + std::string(5, '0') + "1", 10, true,
       std::string(10, '0') + "1" + std::string(53, '0') + "1" + std::string(5, '0')},
  };
  for (const auto& c : cases) {
    hx_bitmap_t* b = from_bits(c.bits);
    hx_bitmap_insert_bit(b, c.at, c.value);
    EXPECT_EQ(to_bits(b), c.expected) << c.bits << " at " << c.at;
    hx_bitmap_destroy(b);
  }
}

TEST_F(BitmapTest, WholeBitmapOperations) {
  hx_bitmap_t* a = from_bits("1100110011001100110011001100110011001100110011001100110011001100110");
  hx_bitmap_t* d = hx_bitmap_duplicate(a);
  EXPECT_TRUE(hx_bitmap_equal(a, d));
  // Bit 66 lies in the second word, so equality has to look beyond the first word to see the
  // change.
  hx_bitmap_toggle_bit(d, 66);
  EXPECT_FALSE(hx_bitmap_equal(a, d));

  // Resizing keeps the leading bits and clears the new ones.
  hx_bitmap_t* smaller = hx_bitmap_create_resized(a, 5);
  EXPECT_EQ(to_bits(smaller), "11001");
  hx_bitmap_t* larger = hx_bitmap_create_resized(smaller, 70);
  EXPECT_EQ(to_bits(larger), "11001" + std::string(65, '0'));

  // Copy needs the same byte length of words: 65 and 128 bits both use 16.
  hx_bitmap_t* b65 = hx_bitmap_create(65);
  hx_bitmap_set_bit(b65, 64);
  hx_bitmap_t* b128 = hx_bitmap_create(128);
  EXPECT_TRUE(hx_bitmap_copy(b128, b65));
  // The count is copied along with the words, so a bitmap made for 128 bits now accepts only
  // indexes below 65.
  EXPECT_EQ(hx_bitmap_get_size(b128), 65u);
  EXPECT_TRUE(hx_bitmap_test_bit(b128, 64));
  // Five bits take one word and 65 bits take two, so the copy is refused and the destination keeps
  // its count.
  EXPECT_FALSE(hx_bitmap_copy(smaller, b65));
  EXPECT_EQ(hx_bitmap_get_size(smaller), 5u);

  // OR over the shorter word array; b's surplus bits stay out of a's padding.
  hx_bitmap_t* x = from_bits("1000");
  hx_bitmap_t* y = from_bits("0100111");
  hx_bitmap_or(x, y);
  // y has bits 1, 4, 5 and 6 set, but only bit 1 lies inside the four bits of x.
  EXPECT_EQ(to_bits(x), "1100");
  hx_bitmap_t* x2 = from_bits("1000");
  EXPECT_FALSE(hx_bitmap_equal(x, x2));
  hx_bitmap_set_bit(x2, 1);
  // Equality compares padding as well, so this would fail if bits 4 to 6 of y had stayed in the
  // last word of x.
  EXPECT_TRUE(hx_bitmap_equal(x, x2));

  // The pattern repeats every four bits: shifted by 4 it matches itself, shifted by 1 it does not.
  EXPECT_TRUE(hx_bitmap_range_equal(a, a, 0, 4, 60));
  EXPECT_FALSE(hx_bitmap_range_equal(a, a, 0, 1, 60));
  EXPECT_TRUE(hx_bitmap_range_equal(a, larger, 0, 0, 5));
  EXPECT_GT(hx_bitmap_get_memory_size(a), 8u);

  for (hx_bitmap_t* z : {a, d, smaller, larger, b65, b128, x, y, x2}) hx_bitmap_destroy(z);
}

TEST_F(BitmapTest, DumpBreaksLinesOnBitNumbers) {
  hx_bitmap_t* b = hx_bitmap_create(150);
  hx_bitmap_set_range(b, 0, 3);
  const std::string all = dump_of([&](o_stream* s) { hx_bitmap_dump(b, s, "title"); });
  // Breaks follow bits 69 and 139, which splits 150 bits into lines of 70, 70 and 10.
  EXPECT_EQ(all, "Bitmap Dump, first=0 size=150\ntitle\n111" + std::string(67, '0') + "\n" +
                     std::string(70, '0') + "\n" + std::string(10, '0') + "\n");
  const std::string part =
      dump_of([&](o_stream* s) { hx_bitmap_dump_range(b, s, nullptr, 68, 4); });
  // The range covers bits 68 to 71 and the break follows bit 69, so lines depend on bit numbers
  // and not on how many digits were written.
  EXPECT_EQ(part, "Bitmap Dump, first=68 size=4\n00\n00\n");
  hx_bitmap_destroy(b);
}

TEST_F(BitmapTest, PreconditionsAssertWithTheirTexts) {
  hx_bitmap_t* b = hx_bitmap_create(10);
  hx_bitmap_t* other = hx_bitmap_create(10);
  // Ten bits export to two bytes, so the lengths 3 and 1 used below are wrong on either side.
  u8 bytes[3] = {};
  // The lambdas hold b, other and bytes by reference and run only in the loop at the end, so the
  // bitmaps must stay alive until it has finished.
  const struct {
    std::function<void()> op;
    std::string message;
  } cases[] = {
      {[&] { hx_bitmap_test_bit(b, 10); }, "Tested bit not in bitmap."},
      {[&] { hx_bitmap_set_bit(b, 10); }, "Set bit not in bitmap."},
      {[&] { hx_bitmap_clear_bit(b, 10); }, "Cleared bit not in bitmap."},
      {[&] { hx_bitmap_test_and_set_bit(b, 10); }, "Tested bit not in bitmap."},
      {[&] { hx_bitmap_toggle_bit(b, 99); }, "Tested bit not in bitmap."},
      {[&] { hx_bitmap_insert_bit(b, 10, true); }, "Insert bit outside bitmap."},
      {[&] { hx_bitmap_set_range(b, 10, 0); }, "First bit not in bitmap."},
      {[&] { hx_bitmap_clear_range(b, 5, 6); }, "Last bit not in bitmap."},
      {[&] { hx_bitmap_count_range(b, 9, 2); }, "Last bit not in bitmap."},
      {[&] { hx_bitmap_find_value_in_range(b, true, 0, 5, nullptr); }, "p_bit is NULL."},
      {[&] { hx_bitmap_find_last_value(b, true, nullptr); }, "p_bit is NULL."},
      {[&] { hx_bitmap_find_run(b, true, 1, nullptr); }, "p_first_bit is NULL."},
      {[&] { hx_bitmap_range_equal(b, other, 10, 0, 1); }, "First bit not in bitmap1."},
      {[&] { hx_bitmap_range_equal(b, other, 0, 5, 6); }, "Last bit not in bitmap2."},
      {[&] { hx_bitmap_export_bytes(b, bytes, 3); }, "Bitmap size mismatch."},
      {[&] { hx_bitmap_import_bytes(b, bytes, 1); }, "Bitmap size mismatch."},
      {[&] { hx_bitmap_copy(nullptr, b); }, "Dest bitmap cannot be NULL."},
      {[&] { hx_bitmap_copy(b, nullptr); }, "Source bitmap cannot be NULL."},
      {[&] { hx_bitmap_get_size(nullptr); }, "Bitmap is NULL."},
  };
  for (const auto& c : cases) EXPECT_EQ(hx::assertion_message(c.op), c.message);
  hx_bitmap_destroy(b);
  hx_bitmap_destroy(other);
}

}  // namespace
