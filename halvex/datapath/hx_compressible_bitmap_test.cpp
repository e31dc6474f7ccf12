// Compressible bitmaps: plain content bytes, every form read and set in
// place, a bitmap filled until its form gives way and it goes on plain with
// every bit kept, searches, sizes, byte stores and the dump.
#include "halvex/datapath/hx_compressible_bitmap.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "halvex/datapath/hx_bitmap_compress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_stream.h"

namespace {

class BitmapTest : public ::testing::Test {
 protected:
  // Counts the allocator's blocks before each test so that TearDown can compare. A bitmap, rope or
  // stream a test leaves undestroyed fails that test, and so does an ASSERT that returns before
  // the destroy calls.
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

TEST_F(BitmapTest, PlainContentAndCompressedRoundTrip) {
  bitmap* b = bitmap_create(10);
  bitmap_set_bit(b, 0);
  // Ten bits take ceil(10 / 8) = 2 bytes, and bit 0 has weight 2^7 of byte 0, hence 0x80.
  EXPECT_TRUE(rope_equal_bytes(bitmap_get_rope(b), "\x80\x00", 2));
  EXPECT_EQ(sizeof(bitmap), 56u);
  bitmap_destroy(b);

  for (u32 f : {BITMAP_COMPRESS_RLC, BITMAP_COMPRESS_VERDEL}) {
    bitmap* c = bitmap_create(4096);
    for (u64 i : {3, 700, 701, 4095}) bitmap_set_bit(c, i);
    rope* before = bitmap_get_bytes(c);
    ASSERT_TRUE(bitmap_compress(c, f));
    EXPECT_TRUE(bitmap_is_compressed(c));
    // 4096 bits are 512 plain bytes, so a total below 512 plus the object shows that the stored
    // content really shrank.
    EXPECT_LT(bitmap_get_memory_size(c), 512u + sizeof(bitmap));
    for (u64 i = 0; i < 4096; ++i)
      ASSERT_EQ(bitmap_test_bit(c, i), i == 3 || i == 700 || i == 701 || i == 4095);
    // Bit 2000 starts clear, so the first call returns false and sets it, and the second sees it
    // set. The form must take it in place, which brings the count from 4 to 5.
    EXPECT_FALSE(bitmap_test_and_set_bit(c, 2000));
    EXPECT_TRUE(bitmap_test_and_set_bit(c, 2000));
    EXPECT_TRUE(bitmap_is_compressed(c));
    EXPECT_EQ(bitmap_count(c), 5u);
    u32 lo, hi;
    EXPECT_TRUE(bitmap_find_set_extent(c, &lo, &hi));
    EXPECT_EQ(lo, 3u);
    EXPECT_EQ(hi, 4095u);
    bitmap_decompress(c);
    cf_null_clear_bit(before, 2000);  // compare after undoing the extra bit
    // Clearing works on the plain form only, so this has to follow bitmap_decompress.
    bitmap_clear_bit(c, 2000);
    EXPECT_TRUE(rope_equal(bitmap_get_rope(c), before, false));
    rope_destroy(before);
    bitmap_destroy(c);
  }
  bitmap* dense = bitmap_create(64);
  // 60 of 64 bits set leave no form that fits in the 8 plain bytes. The refused compression must
  // keep the bitmap plain with all 60 bits.
  bitmap_set_range(dense, 0, 60);
  EXPECT_FALSE(bitmap_compress(dense, BITMAP_COMPRESS_VERDEL));
  EXPECT_FALSE(bitmap_is_compressed(dense));
  EXPECT_EQ(bitmap_count(dense), 60u);
  bitmap_destroy(dense);
}

TEST_F(BitmapTest, FilledBitByBitUntilPlainKeepsEveryBit) {
  // The fixed seed gives the same sequence of bits on every run.
  std::mt19937 rng(31);
  for (u32 f : {BITMAP_COMPRESS_RLC, BITMAP_COMPRESS_VERDEL}) {
    bitmap* b = bitmap_create(1024);
    bitmap_set_bit(b, 5);
    ASSERT_TRUE(bitmap_compress(b, f));
    std::vector<bool> model(1024);
    model[5] = true;
    int steps_compressed = 0;
    // Ends with the set that turns the bitmap plain, and that set is checked against the model
    // like the others. Random indices repeat, so both old values, clear and set, come up. The
    // limit of 5000 ends the test if the form never gives way.
    while (bitmap_is_compressed(b)) {
      u64 i = rng() % 1024;
      EXPECT_EQ(bitmap_test_and_set_bit(b, i), model[i]);
      model[i] = true;
      ++steps_compressed;
      ASSERT_LT(steps_compressed, 5000);
    }
    // More than ten sets before the change show that bits went into the compressed form, not that
    // the first set expanded it.
    EXPECT_GT(steps_compressed, 10);
    for (u64 i = 0; i < 1024; ++i)
      ASSERT_EQ(bitmap_test_bit(b, i), model[i]) << "form " << f << " bit " << i;
    // Plain from here on, and fully usable.
    bitmap_clear_bit(b, 5);
    EXPECT_FALSE(bitmap_test_bit(b, 5));
    bitmap_destroy(b);
  }
}

TEST_F(BitmapTest, SearchesAndSizes) {
  bitmap* b = bitmap_create(100);
  // 77 is a marker no search here can produce, as the bitmap is still all clear.
  u64 bit = 77;
  bitmap_find_value(b, true, &bit);
  EXPECT_EQ(bit, 77u);  // unchanged when none
  bitmap_find_value_in_range(b, true, 10, 20, &bit);
  EXPECT_EQ(bit, 77u);
  u64 first = 0;
  EXPECT_FALSE(bitmap_find_run(b, true, 0, &first));
  bitmap_set_range(b, 40, 5);
  bitmap_set_range(b, 60, 12);
  // Bits 40 to 44 are a run of only 5, so a search for 6 has to pass it and stop at 60.
  EXPECT_TRUE(bitmap_find_run(b, true, 6, &first));
  EXPECT_EQ(first, 60u);
  // Bits 0 to 39 are exactly 40 clear bits, so the run that just fits must be accepted.
  EXPECT_TRUE(bitmap_find_run(b, false, 40, &first));
  EXPECT_EQ(first, 0u);
  bitmap_find_value_in_range(b, true, 41, 99, &bit);
  EXPECT_EQ(bit, 41u);
  bitmap_find_value(b, false, &bit);
  EXPECT_EQ(bit, 0u);
  // Both ends are inclusive: 42, 43 and 44 from the first run, 60 and 61 from the second.
  EXPECT_EQ(bitmap_count_range(b, 42, 61), 5u);
  EXPECT_EQ(bitmap_count_range(b, 61, 42), 0u);

  // Shrinking and growing again shows clear bits.
  bitmap_set_size(b, 43);
  bitmap_set_size(b, 100);
  // Only bits 40, 41 and 42 lie below 43. Bits 43 and 44 share byte 5 with them, so growing has to
  // clear inside a byte that was kept, not just add zero bytes.
  EXPECT_EQ(bitmap_count(b), 3u);
  EXPECT_EQ(bitmap_get_byte_length(b), 13u);

  // Stores through a compressed form.
  ASSERT_TRUE(bitmap_compress(b, BITMAP_COMPRESS_RLC));
  rope* ff = rope_create_bytes("\xFF", 1);
  // Bit 80 is the start of byte 10, so bits 80 to 87 become set and the count goes from 3 to 11.
  bitmap_store_bytes(b, 80, ff);
  EXPECT_TRUE(bitmap_is_compressed(b));
  EXPECT_EQ(bitmap_count(b), 11u);
  bitmap_set_bytes(b, ff);  // byte 0 only, the rest clear
  EXPECT_EQ(bitmap_count(b), 8u);
  rope_destroy(ff);

  bitmap* copy = bitmap_duplicate(b);
  EXPECT_TRUE(bitmap_equal(copy, b));
  bitmap_decompress(copy);
  EXPECT_FALSE(bitmap_equal(copy, b));  // stored forms differ
  bitmap_copy(copy, b);
  EXPECT_TRUE(bitmap_equal(copy, b));

  // The cases rely on b having 100 bits, which makes index 100 the first one out of range, and on
  // its still being in RLC form after bitmap_set_bytes. The operations run only in the loop below,
  // so b must not change before it.
  struct {
    const char* message;
    std::function<void()> op;
  } cases[] = {
      {"Bit out of range.", [&] { bitmap_test_bit(b, 100); }},
      {"Bit out of range. Attempt to set bit 100 of 100.", [&] { bitmap_set_bit(b, 100); }},
      {"Bit out of range. First: 5 Last: 4 Length: 100.",
       [&] { bitmap_find_value_in_range(b, true, 5, 4, &bit); }},
      {"Not supported on compressed bitmaps.", [&] { bitmap_set_size(b, 10); }},
      {"Not supported on compressed bitmaps.", [&] { bitmap_clear_all(b); }},
      {"Bitmap is already compressed.", [&] { bitmap_compress(b, BITMAP_COMPRESS_RLC); }},
      {"Bitmap is compressed.", [&] { bitmap_get_rope(b); }},
      {"Bitmap OR needs uncompressed bitmaps.", [&] { bitmap_or(b, b); }},
      {"hx_bitmap_compress_clear_bit: Unknown bitmap compression function.",
       [&] { bitmap_clear_bit(b, 1); }},
      {"Bitmap is NULL.", [] { bitmap_check(nullptr); }},
  };
  for (auto& c : cases) EXPECT_EQ(hx::assertion_message(c.op), c.message);
  bitmap_destroy(copy);
  bitmap_destroy(b);
}

TEST_F(BitmapTest, DumpLayout) {
  bitmap* b = bitmap_create(75);
  bitmap_set_bit(b, 0);
  // Bit 69 is the last digit of the first row, as 69 mod 70 = 69, so the line break comes right
  // after it. Bits 70 to 74 make the second row, 00001.
  bitmap_set_bit(b, 69);
  bitmap_set_bit(b, 74);
  rope* text = rope_create("");
  o_stream* s = os_create();
  os_attach_rope(s, text);
  bitmap_dump(b, s, "flags");
  os_flush(s);
  std::string expected =
      "Bitmap Dump, first=0 last=74 size=75\nflags\n1" + std::string(68, '0') + "1\n00001\n";
  EXPECT_EQ(std::string(rope_cstr(text), rope_length(text)), expected);
  os_destroy(s);
  rope_destroy(text);
  bitmap_destroy(b);
}

}  // namespace
