/*
 * Converts integers between host and fixed byte order by swapping bytes only when the two differ.
 * The four static helpers make that choice for each value, and both the single-value functions and
 * convert_array are built on them.
 */
#include "halvex/foundation/hx_endian.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"

bool en_host_is_big_endian() {
  const u32 probe = 1;
  u8 first;
  // The lowest-addressed byte of 1 is 1 on a little-endian host and 0 on a big-endian one.
  std::memcpy(&first, &probe, 1);
  return first == 0;
}

namespace {

u32 to_be4(u32 v) { return en_host_is_big_endian() ? v : __builtin_bswap32(v); }
u64 to_be8(u64 v) { return en_host_is_big_endian() ? v : __builtin_bswap64(v); }
u32 to_le4(u32 v) { return en_host_is_big_endian() ? __builtin_bswap32(v) : v; }
u64 to_le8(u64 v) { return en_host_is_big_endian() ? __builtin_bswap64(v) : v; }

// Goes through memcpy because the bytes may be unaligned. When the assertion returns, the loop
// bound still keeps to whole elements: with 4-byte elements and length 6 only offset 0 is
// converted, as 4 + 4 exceeds 6.
template <class T, T (*Swap)(T)>
void convert_array(void* bytes, u64 length, const char* message) {
  HX_ASSERT(length % sizeof(T) == 0, "%s", message);
  u8* p = static_cast<u8*>(bytes);
  for (u64 i = 0; i + sizeof(T) <= length; i += sizeof(T)) {
    T v;
    std::memcpy(&v, p + i, sizeof(T));
    v = Swap(v);
    std::memcpy(p + i, &v, sizeof(T));
  }
}

}  // namespace

// Swapping is its own inverse, so each pair shares one conversion.
void en_nat4_to_be4(u32* v) { *v = to_be4(*v); }
void en_be4_to_nat4(u32* v) { *v = to_be4(*v); }
void en_nat8_to_be8(u64* v) { *v = to_be8(*v); }
void en_be8_to_nat8(u64* v) { *v = to_be8(*v); }
void en_nat4_to_le4(u32* v) { *v = to_le4(*v); }
void en_le4_to_nat4(u32* v) { *v = to_le4(*v); }
void en_nat8_to_le8(u64* v) { *v = to_le8(*v); }
void en_le8_to_nat8(u64* v) { *v = to_le8(*v); }

void en_array_nat4_to_be4(void* bytes, u64 length) {
  convert_array<u32, to_be4>(bytes, length, "en_array_nat4_to_be4: Length.");
}
void en_array_be4_to_nat4(void* bytes, u64 length) {
  convert_array<u32, to_be4>(bytes, length, "en_array_be4_to_nat4: Length.");
}
void en_array_nat8_to_be8(void* bytes, u64 length) {
  convert_array<u64, to_be8>(bytes, length, "en_array_nat8_to_be8: Length.");
}
void en_array_be8_to_nat8(void* bytes, u64 length) {
  convert_array<u64, to_be8>(bytes, length, "en_array_be8_to_nat8: Length.");
}

// Multiplies once per exponent step, so the time grows with the exponent.
u32 hx_power_u32(u32 base, u32 exponent) {
  u32 result = 1;
  for (u32 i = 0; i < exponent; i++) result *= base;
  return result;
}
