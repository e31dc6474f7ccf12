// Byte order: values and arrays against bytes written out by hand.
#include "halvex/foundation/hx_endian.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "halvex/foundation/hx_assert.h"

namespace {

// Copies the value as it lies in memory, so the tests compare byte order and not the number.
std::vector<u8> bytes_of(const void* p, u64 n) {
  const u8* b = static_cast<const u8*>(p);
  return std::vector<u8>(b, b + n);
}

// The array tests below write their input as little-endian bytes, so their expected results hold
// only while this one passes.
TEST(Endian, HostIsLittleEndianHere) { EXPECT_FALSE(en_host_is_big_endian()); }

// Each conversion is checked by its bytes and then undone, which shows that the pair of functions
// restores the value.
TEST(Endian, SingleValuesGiveTheirBytes) {
  u32 v4 = 0x01020304;
  en_nat4_to_be4(&v4);
  EXPECT_EQ(bytes_of(&v4, 4), (std::vector<u8>{1, 2, 3, 4}));
  en_be4_to_nat4(&v4);
  EXPECT_EQ(v4, 0x01020304u);

  u64 v8 = 0x0102030405060708;
  en_nat8_to_be8(&v8);
  EXPECT_EQ(bytes_of(&v8, 8), (std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8}));
  en_be8_to_nat8(&v8);
  EXPECT_EQ(v8, 0x0102030405060708u);

  u32 l4 = 0x01020304;
  en_nat4_to_le4(&l4);
  EXPECT_EQ(bytes_of(&l4, 4), (std::vector<u8>{4, 3, 2, 1}));
  en_le4_to_nat4(&l4);
  EXPECT_EQ(l4, 0x01020304u);
  u64 l8 = 0x0102030405060708;
  en_nat8_to_le8(&l8);
  EXPECT_EQ(bytes_of(&l8, 8), (std::vector<u8>{8, 7, 6, 5, 4, 3, 2, 1}));
  en_le8_to_nat8(&l8);
  EXPECT_EQ(l8, 0x0102030405060708u);
}

TEST(Endian, ArraysConvertEveryElement) {
  u8 four[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  en_array_nat4_to_be4(four, 8);
  EXPECT_EQ(bytes_of(four, 8), (std::vector<u8>{0, 0, 0, 1, 0, 0, 0, 2}));
  en_array_be4_to_nat4(four, 8);
  EXPECT_EQ(bytes_of(four, 8), (std::vector<u8>{1, 0, 0, 0, 2, 0, 0, 0}));

  // The initialiser sets bytes 0 and 8 and leaves the others zero, giving the little-endian values
  // 1 and 2. After conversion they sit in the last byte of each element, at 7 and 15.
  u8 eight[16] = {1, 0, 0, 0, 0, 0, 0, 0, 2};
  en_array_nat8_to_be8(eight, 16);
  EXPECT_EQ(eight[7], 1);
  EXPECT_EQ(eight[15], 2);
  en_array_be8_to_nat8(eight, 16);
  EXPECT_EQ(eight[0], 1);
  EXPECT_EQ(eight[8], 2);
}

TEST(Endian, RaggedLengthAssertsAndConvertsWholeElementsOnly) {
  struct Case {
    // The four functions share one signature, so one loop can drive them. The lengths 6 and 12 are
    // each one and a half elements.
    void (*fn)(void*, u64);
    u64 length;
    const char* message;
  } cases[] = {
      {en_array_nat4_to_be4, 6, "en_array_nat4_to_be4: Length."},
      {en_array_be4_to_nat4, 6, "en_array_be4_to_nat4: Length."},
      {en_array_nat8_to_be8, 12, "en_array_nat8_to_be8: Length."},
      {en_array_be8_to_nat8, 12, "en_array_be8_to_nat8: Length."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hx::assertion_message([&] {
                u8 b[16] = {};
                c.fn(b, c.length);
              }),
              c.message);
  }
  // With a returning handler, the first element is converted and the tail kept.
  as_set_handler([](const char*) -> u64 { return 0; });
  // One whole element followed by two bytes that must stay as they are.
  u8 b[6] = {1, 0, 0, 0, 9, 9};
  en_array_nat4_to_be4(b, 6);
  // Taken off before the check, so that the handler that lets assertions return does not outlive
  // this case.
  as_set_handler(nullptr);
  EXPECT_EQ(bytes_of(b, 6), (std::vector<u8>{0, 0, 0, 1, 9, 9}));
}

TEST(Endian, Power) {
  struct {
    // The rows include wrapping results: 2 to the power 32 leaves 0, and 3 to the power 21 is
    // 10460353203, which less twice 4294967296 is 1870418611.
    u32 base, exponent, result;
  } cases[] = {{2, 10, 1024}, {0, 0, 1}, {7, 0, 1}, {0, 3, 0}, {2, 32, 0}, {3, 21, 1870418611u}};
  for (auto& c : cases)
    EXPECT_EQ(hx_power_u32(c.base, c.exponent), c.result) << c.base << "^" << c.exponent;
}

}  // namespace
