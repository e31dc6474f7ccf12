// The conversions are checked at the host's byte offsets, not through the
// same structure declarations, so a shared layout mistake cannot hide.
#include "plugin/stspi/pgn_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

template <typename T>
const unsigned char* Bytes(const T& t) {
  return reinterpret_cast<const unsigned char*>(&t);
}

// Copying with memcpy avoids alignment and aliasing trouble when reading at an arbitrary offset.
uint64_t U64At(const unsigned char* p, size_t off) {
  uint64_t v;
  memcpy(&v, p + off, 8);
  return v;
}

uint32_t U32At(const unsigned char* p, size_t off) {
  uint32_t v;
  memcpy(&v, p + off, 4);
  return v;
}

TEST(Convert, ImageDefinitionVersion10RoundTrip) {
  // The 0xEE filler leaves fields that are not set below without a terminator, as a careless host
  // might.
  std::vector<unsigned char> host(6352, 0xEE);
  memcpy(host.data() + 8, "img", 4);
  memcpy(host.data() + 1032, "20240101", 9);
  memset(host.data() + 1096, 'T', 1024);  // unterminated text fills its field
  uint32_t flags = 0x401;
  memcpy(host.data() + 2124, &flags, 4);
  memcpy(host.data() + 2128, "sixteen", 8);
  sts_image_def_v9_t def;
  pgn_image_def_from_v10(reinterpret_cast<const sts_image_def_v10_t*>(host.data()), &def);
  EXPECT_STREQ(def.img_basename, "img");
  EXPECT_STREQ(def.img_date, "20240101");
  EXPECT_EQ(strlen(def.img_text1024), 1023u);
  EXPECT_EQ(def.img_flags, 0x401u);
  EXPECT_STREQ(def.img_text16, "sixteen");

  sts_image_def_v10_t out;
  // Filled with non-zero bytes so that zeros found later must come from the conversion.
  memset(&out, 0xEE, sizeof(out));
  pgn_image_def_to_v10(&def, &out);
  const unsigned char* p = Bytes(out);
  EXPECT_EQ(U64At(p, 0), 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 8), "img");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 1032), "20240101");
  EXPECT_EQ(U32At(p, 2124), 0x401u);
  // The last field starts at 2128 and is 16 bytes long, so everything from 2144 to the end of the
  // record must be zero.
  for (size_t i = 2144; i < 6352; ++i) ASSERT_EQ(p[i], 0) << i;
}

// The definition sits at offset 8 and takes 6352 bytes, which puts imo_text512 at 6360. Adding 512
// and 1024 for the two texts gives imo_size at 7896.
TEST(Convert, ImageInformationVersion10) {
  sts_image_info_v9_t in{};
  strcpy(in.imo_def.img_basename, "b");
  strcpy(in.imo_text512, "five");
  in.imo_size = 123456789;
  in.imo_flags = 0x4;
  in.imo_blocks[3][1031] = 'z';
  sts_image_info_v10_t out;
  pgn_image_info_to_v10(&in, &out);
  const unsigned char* p = Bytes(out);
  EXPECT_EQ(U64At(p, 8), 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 16), "b");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 6360), "five");
  EXPECT_EQ(U64At(p, 7896), 123456789u);
  // The last byte of the fourth 1032-byte block, at 12039; imo_flags follows directly at 12040.
  EXPECT_EQ(p[7912 + 4 * 1032 - 1], 'z');
  EXPECT_EQ(U64At(p, 12040), 0x4u);
}

// Takes one definition from version 11 through the plug-in's fields to version 9 and back, with
// values placed at raw offsets on the way in and read at the same offsets on the way out.
TEST(Convert, LsuDefinitionsOfBothVersions) {
  std::vector<unsigned char> v11(4216, 0);
  memcpy(v11.data() + 8, "lsu1", 5);
  uint32_t w = 77;
  memcpy(v11.data() + 1036, &w, 4);
  uint64_t value = 99;
  memcpy(v11.data() + 4136, &value, 8);
  sts_lsu_def_fields_t def;
  pgn_lsu_def_from_v11(reinterpret_cast<const sts_lsu_def_v11_t*>(v11.data()), &def);
  EXPECT_STREQ(def.lsu_name, "lsu1");
  EXPECT_EQ(def.lsu_word2, 77u);
  EXPECT_EQ(def.lsu_value3, 99u);

  sts_lsu_def_v9_t v9;
  pgn_lsu_def_to_v9(&def, &v9);
  const unsigned char* p = Bytes(v9);
  EXPECT_EQ(U64At(p, 0), 9u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 8), "lsu1");
  EXPECT_EQ(U32At(p, 1036), 77u);
  EXPECT_EQ(U64At(p, 4136), 99u);
  // lsu_text64 ends at 4208, and the trailing word there completes the 4216-byte record.
  EXPECT_EQ(U64At(p, 4208), 0u);

  sts_lsu_def_fields_t back;
  pgn_lsu_def_from_v9(&v9, &back);
  // Comparing whole records, any padding included, is possible because both conversions zero their
  // target first.
  EXPECT_EQ(memcmp(&back, &def, sizeof(def)), 0);
}

// Two version words are expected: the record's own at 0 and the nested definition's at 520, after
// the 8-byte word and the 512-byte server name. The definition takes 4216 bytes, so the counters
// start at 520 + 4216 = 4736.
TEST(Convert, LsuInformationForTheVersion11Entry) {
  sts_lsu_info_v9_t in{};
  strcpy(in.lsu_server, "Korvane:srv");
  strcpy(in.lsu_def.lsu_name, "lsu2");
  for (int i = 0; i < 5; ++i) in.lsu_counters[i] = 1000 + i;
  sts_lsu_info_v11_t out;
  memset(&out, 0xEE, sizeof(out));
  pgn_lsu_info_to_v9(&in, &out);
  const unsigned char* p = Bytes(out);
  EXPECT_EQ(U64At(p, 0), 9u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 8), "Korvane:srv");
  EXPECT_EQ(U64At(p, 520), 9u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 528), "lsu2");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(U64At(p, 4736 + 8 * i), 1000u + i);
}

}  // namespace
