// The tsm filter over frames from a test-only writer: ZMNP and SEFR frame
// headers and the verbs inside them are meta-data, the object data between
// verbs is data; the SEFR header in either byte order; hostile frames.
#include "zarnel/filter/zn_filter_tsm.h"

#include <gtest/gtest.h>

#include <string>

#include "zarnel/filter/zn_filter_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_filter_tsm_test {

using namespace zn_testing;

void put32(std::string* s, u64 at, u32 v, bool little = false) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (little ? 8 * i : 24 - 8 * i));
}

std::string long_verb(u16 length) {
  std::string v(length + 11, 'v');
  v[0] = static_cast<char>(length >> 8);
  v[1] = static_cast<char>(length);
  v[2] = static_cast<char>(0xC5);
  v[3] = static_cast<char>(0xA5);
  const char end[9] = {0, 0, 9, 0, 0, 0, 0, 0, 4};
  std::memcpy(&v[length + 2], end, 9);
  return v;
}

std::string continuation(u32 data, char fill) {
  std::string v(9, '\0');
  v[0] = 0x20;
  put32(&v, 5, data);
  return v + std::string(data, fill);
}

// One frame of 200 payload bytes: a long verb (31), a continuation with 100
// data bytes, a long verb (28).
std::string frame(u32 sequence, bool little) {
  std::string z(48, '\0');
  const u8 magic[8] = {0x5A, 0x4D, 0x4E, 0x50, 0, 0, 0, 5};
  std::memcpy(&z[0], magic, 8);
  put32(&z, 12, sequence);
  put32(&z, 16, 200);
  std::string s(32, '\0');
  std::memcpy(&s[0], little ? "RFES\x02\x00\x20\x00" : "SEFR\x00\x02\x00\x20", 8);
  put32(&s, 8, sequence, little);
  put32(&s, 12, 168, little);
  put32(&s, 20, 7, little);
  return z + s + long_verb(20) + continuation(100, 'D') + long_verb(17);
}

void tsm_only(zn_filter_register_fn reg) {
  zn_filter_registration r = {};
  mivo_filter_tsm_register(&r);
  reg(&r);
}

TEST(Tsm, FramesAndVerbsAreMetaData) {
  FilterRegistrar registrar(tsm_only);
  for (bool little : {false, true}) {
    std::string s = frame(1, little) + frame(2, little) + frame(3, little);
    for (u64 piece : {u64{s.size()}, u64{64}}) {
      std::vector<zn_filter_location> got = run_filter(s, ZN_FILTER_TYPE_UNKNOWN, piece);
      // What is left as data: exactly the continuation's 100 bytes per frame
      // (the last frame's trailing verb ends the stream).
      std::string left;
      std::vector<bool> meta(s.size(), false);
      for (const auto& l : of_kind(got, 1)) {
        EXPECT_EQ(l.metadata_format, 2);
        for (i64 i = l.offset; i < l.offset + static_cast<i64>(l.length) && i < (i64)s.size();
             ++i) {
          if (i >= 0) meta[i] = true;
        }
      }
      for (u64 i = 0; i < s.size(); ++i) {
        if (!meta[i]) left += s[i];
      }
      EXPECT_EQ(left, std::string(300, 'D')) << little << " " << piece;
    }
  }
}

TEST(Tsm, HostileFrames) {
  examine_mutations(mivo_filter_tsm_register, frame(1, false), 400);
  examine_mutations(mivo_filter_tsm_register, frame(1, true), 200, 3);
}

}  // namespace zn_filter_tsm_test
}  // namespace
