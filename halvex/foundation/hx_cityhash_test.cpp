// CityHash64 against the published version 1.1 test vectors: the hash of
// `len` bytes at offset len * len of the algorithm's reference test data,
// and the hash of the whole 1 MiB of that data.
#include "halvex/foundation/hx_cityhash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// The reference test data: a fixed pseudo-random byte sequence.
std::vector<u8> reference_data() {
  std::vector<u8> data(1u << 20);
  const u64 k0 = 0xc3a5c85c97cb3127ULL;
  u64 a = 9;
  u64 b = 777;
  for (u64 i = 0; i < data.size(); i++) {
    a += b;
    b += a;
    a = (a ^ (a >> 41)) * k0;
    b = (b ^ (b >> 41)) * k0 + i;
    data[i] = static_cast<u8>(b >> 37);
  }
  return data;
}

struct Vector {
  u64 offset;
  u64 length;
  u64 expected;
};

// Every length class: 0, 1-3, 4-7, 8-16, 17-32, 33-64 and the block loop
// (one, two and many blocks, partial last block or not).
const Vector kVectors[] = {
    {0, 0, 0x9ae16a3b2f90404fULL},           {1, 1, 0x541150e87f415e96ULL},
    {4, 2, 0x0f3786a4b25827c1ULL},           {9, 3, 0xef923a7a1af78eabULL},
    {16, 4, 0x11df592596f41d88ULL},          {25, 5, 0x831f448bdc5600b3ULL},
    {49, 7, 0x1b5a063fb4c7f9f1ULL},          {64, 8, 0xa0f10149a0e538d6ULL},
    {81, 9, 0xfb8d9c70660b910bULL},          {225, 15, 0x44473e03be306c88ULL},
    {256, 16, 0x03ead5f21d344056ULL},        {289, 17, 0x6abbfde37ee03b5bULL},
    {324, 18, 0x0943e7ed63b3c080ULL},        {961, 31, 0x55bdb0e71e3edebdULL},
    {1024, 32, 0x0782fa1b08b475e7ULL},       {1089, 33, 0xc5dc19b876d37a80ULL},
    {1936, 44, 0x159f4d9e0307b111ULL},       {3969, 63, 0x12807833c463737cULL},
    {4096, 64, 0xe88419922b87176fULL},       {4225, 65, 0x105191e0ec8f7f60ULL},
    {4356, 66, 0xa5b88bf7399a9f07ULL},       {297 * 297, 297, 0x70c0637675b94150ULL},
    {298 * 298, 298, 0x74c0b8a6821faafeULL}, {0, 1u << 20, 0x5fb5e48ac7b7fa4fULL},
};

TEST(CityHash64, MatchesPublishedVectors) {
  const std::vector<u8> data = reference_data();
  for (const Vector& v : kVectors) {
    EXPECT_EQ(cityhash64(data.data() + v.offset, v.length), v.expected) << "length " << v.length;
  }
}

TEST(CityHash64, InlineEightBytePathAgrees) {
  const std::vector<u8> data = reference_data();
  EXPECT_EQ(cityhash64_8(data.data() + 64), 0xa0f10149a0e538d6ULL);
  for (u64 offset = 0; offset < 4096; offset += 13) {
    EXPECT_EQ(cityhash64_8(data.data() + offset), cityhash64(data.data() + offset, 8));
  }
}

TEST(CityHash64, EmptyInputMayBeNull) { EXPECT_EQ(cityhash64(nullptr, 0), 0x9ae16a3b2f90404fULL); }

TEST(CityHash64, ReadsUnalignedInput) {
  const std::vector<u8> data = reference_data();
  // The same bytes copied to an odd address hash the same.
  std::vector<u8> shifted(200);
  std::copy(data.begin() + 4225, data.begin() + 4225 + 65, shifted.begin() + 3);
  EXPECT_EQ(cityhash64(shifted.data() + 3, 65), 0x105191e0ec8f7f60ULL);
}

}  // namespace
