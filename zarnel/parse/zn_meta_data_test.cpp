// Meta-data records and arrays: the serialised form as golden bytes, the
// replace rule of deserialise, strip and reinsert as inverse operations over
// random records and ranges, and damaged or hostile metadata answering code
// 6 instead of asserting.
#include "zarnel/parse/zn_meta_data.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

namespace {

// Builds one record in its serialised form. The fixed part takes 19 bytes: 4 of magic, 3
// single-byte fields, 8 of offset and 4 of length, so "abc" gives 22 bytes. The const_cast is
// there because zn_meta_data_initialise takes a non-const pointer.
std::vector<u8> serialise(u8 type, u8 format, u8 repeat, u64 offset, const std::string& bytes) {
  zn_meta_data r;
  zn_meta_data_initialise(&r, type, format, repeat, offset,
                          reinterpret_cast<u8*>(const_cast<char*>(bytes.data())), bytes.size());
  std::vector<u8> out(bytes.size() + 19);
  zn_meta_data_serialise(&r, out.data(), out.size());
  return out;
}

std::vector<u8> concat(std::initializer_list<std::vector<u8>> parts) {
  std::vector<u8> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MetaData, GoldenBytes) {
  // Little-endian: magic 0x91391AE9, type 10, format 1, repeat 1, offset
  // 0x0102030405060708, length 3, "abc".
  std::vector<u8> want = {0xE9, 0x1A, 0x39, 0x91, 10,   1,    1,    0x08, 0x07, 0x06, 0x05,
                          0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 'a',  'b',  'c'};
  EXPECT_EQ(serialise(10, 1, 1, 0x0102030405060708ull, "abc"), want);
  std::vector<u8> empty = serialise(13, 2, 0, 7, "");
  ASSERT_EQ(empty.size(), 19u);
  zn_meta_data r;
  ASSERT_TRUE(zn_meta_data_deserialise(&r, empty.data(), empty.size()));
  EXPECT_EQ(r.filter_type, 13);
  EXPECT_EQ(r.metadata_format, 2);
  EXPECT_EQ(r.offset, 7u);
  EXPECT_EQ(r.length, 0u);
  // The record points into the input instead of holding a copy, so the input must outlive it. With
  // no data bytes the pointer is one past the end and must not be read.
  EXPECT_EQ(r.data, empty.data() + 19);
}

TEST(MetaData, DeserialiseRefuses) {
  std::vector<u8> good = serialise(10, 1, 0, 5, "xyz");
  zn_meta_data r;
  // 18 bytes is one short of the fixed part, so even the length field is incomplete.
  EXPECT_FALSE(zn_meta_data_deserialise(&r, good.data(), 18));
  EXPECT_FALSE(zn_meta_data_deserialise(&r, good.data(), good.size() - 1));  // length past end
  good[0] ^= 1;
  EXPECT_FALSE(zn_meta_data_deserialise(&r, good.data(), good.size()));
  EXPECT_EQ(hx::assertion_message([] {
              // 0x100000000 is one more than the largest value the 4-byte length field can hold.
              zn_meta_data big = {0, 1, 1, 0, 0x100000000ull, nullptr};
              u8 room[32];
              zn_meta_data_serialise(&big, room, sizeof room);
            }),
            "Meta data length too large.");
}

// Records must fill the buffer exactly and their offsets must not decrease. Equal offsets pass, so
// two 2-byte records at 100 are accepted although they overlap; acceptance here does not mean the
// records are disjoint.
TEST(MetaData, CheckBuffer) {
  auto a = serialise(10, 1, 0, 100, "aa");
  auto b = serialise(10, 1, 0, 200, "bbb");
  auto back = serialise(10, 1, 0, 50, "c");
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    bool ok;
  } cases[] = {
      {"one record", a, true},
      {"two in order", concat({a, b}), true},
      {"same offset twice", concat({a, a}), true},
      {"empty", {}, false},
      {"trailing partial record", concat({a, std::vector<u8>(b.begin(), b.begin() + 10)}), false},
      {"offsets go backwards", concat({b, back}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zn_meta_data_array_check_buffer(c.bytes.data(), c.bytes.size()), c.ok) << c.what;
  }
}

// The first offset of the new blocklet, 10, is the cut: the stored records at 10 and 20 go, then
// 10 and 30 are added. h2 is gone although the second blocklet has no record at 20.
TEST(MetaDataArray, LaterBlockletReplacesFromItsFirstOffset) {
  zn_meta_data_array* a = zn_meta_data_array_create();
  auto one = concat(
      {serialise(10, 1, 0, 0, "h0"), serialise(10, 1, 0, 10, "h1"), serialise(10, 1, 0, 20, "h2")});
  auto two = concat({serialise(10, 1, 1, 10, "H1"), serialise(10, 1, 0, 30, "H3")});
  ASSERT_EQ(zn_meta_data_array_deserialise(a, one.data(), one.size()), 0u);
  ASSERT_EQ(zn_meta_data_array_deserialise(a, two.data(), two.size()), 0u);
  std::vector<std::string> got;
  for (u64 i = 0; i < zn_meta_data_array_get_count(a); ++i) {
    const zn_meta_data* r = zn_meta_data_array_get(a, i);
    got.push_back(std::to_string(r->offset) + ":" +
                  std::string(reinterpret_cast<char*>(r->data), r->length));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0:h0", "10:H1", "30:H3"}));
  // Used counts data bytes only: three records of 2 bytes, without their 19-byte fixed parts.
  EXPECT_EQ(zn_meta_data_array_get_used(a), 6u);
  // The record at 10 covers bytes 10 and 11, so it ends exactly at 12 and is dropped along with
  // the one at 0.
  zn_meta_data_array_drop_before(a, 12);
  ASSERT_EQ(zn_meta_data_array_get_count(a), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(zn_meta_data_array_get(a, 0)->data), 2), "H3");
  zn_meta_data_array_destroy(a);
}

TEST(MetaDataArray, DamagedBlockletsAnswerCodeSix) {
  zn_meta_data_array* a = zn_meta_data_array_create();
  // The offset is 2^64 - 2, so adding the length 3 gives 1.
  auto overflow = serialise(10, 1, 0, ~0ull - 1, "abc");  // offset + length wraps
  auto truncated = serialise(10, 1, 0, 0, "abcdef");
  // The length field still says 6 while 4 data bytes remain.
  truncated.resize(truncated.size() - 2);
  for (const auto& bad : {overflow, truncated}) {
    u64 es = zn_meta_data_array_deserialise(a, bad.data(), bad.size());
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
    EXPECT_STREQ(es_message(es, 0), "Failed to deserialise metadata blocklet.");
    es_free(es);
  }
  EXPECT_EQ(zn_meta_data_array_get_count(a), 0u);
  // Overlapping records (a client may store anything) do not fit the BLOB.
  auto overlap = concat({serialise(10, 1, 0, 10, "abcdef"), serialise(10, 1, 0, 12, "xy")});
  ASSERT_EQ(zn_meta_data_array_deserialise(a, overlap.data(), overlap.size()), 0u);
  std::vector<u8> buffer(64, 0);
  u64 es = zn_meta_data_array_reinsert(a, 0, buffer.data(), 0, 64);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
  EXPECT_STREQ(es_message(es, 0), "Meta-data does not fit the BLOB.");
  es_free(es);
  zn_meta_data_array_destroy(a);
}

// One array is reused across rounds, so reinsert also runs on records that earlier blocklets left
// behind. The fixed seed lets a failing round be repeated with the same build.
TEST(MetaDataArray, RandomBytesNeverAssert) {
  std::mt19937_64 rng(11);
  zn_meta_data_array* a = zn_meta_data_array_create();
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  for (int round = 0; round < 3000; ++round) {
    // A valid blocklet with a few bytes changed, or plain noise.
    std::vector<u8> b = concat({serialise(10, 1, 0, rng() % 100, std::string(rng() % 40, 'm')),
                                serialise(10, 1, 0, rng() % 200, std::string(rng() % 40, 'n'))});
    // With no flips the blocklet can still be refused, since the second random offset may lie
    // below the first.
    int flips = round % 4;
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<u8>(rng());
    if (round % 5 == 0) {
      for (u8& c : b) c = static_cast<u8>(rng());
    }
    std::vector<u8> exact(b);  // exactly sized: an over-read trips the sanitizer
    zn_meta_data_array_check_buffer(exact.data(), exact.size());
    u64 es = zn_meta_data_array_deserialise(a, exact.data(), exact.size());
    if (es != 0) {
      EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
      es_free(es);
    }
    std::vector<u8> buffer(300, 0);
    u64 from = rng() % 250;
    es = zn_meta_data_array_reinsert(a, 0, buffer.data(), from, 50);
    if (es != 0) {
      EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
      es_free(es);
    }
    if (round % 50 == 0) zn_meta_data_array_clear(a);
  }
  zn_meta_data_array_destroy(a);
}

// is_meta marks each stream byte covered by a record and serves as an independent model: the
// expected results of strip and reinsert are built from it byte by byte.
TEST(MetaDataArray, StripThenReinsertGivesTheRangeBack) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 200; ++round) {
    // A stream at BLOB offset d with random disjoint headers.
    u64 d = rng() % 1000;
    std::string stream(2000 + rng() % 2000, '\0');
    for (char& c : stream) c = static_cast<char>('a' + rng() % 26);
    zn_meta_data_array* a = zn_meta_data_array_create();
    std::vector<bool> is_meta(stream.size(), false);
    for (u64 at = rng() % 50; at < stream.size();) {
      u64 len = 1 + rng() % 300;
      if (at + len > stream.size()) break;
      zn_meta_data r;
      zn_meta_data_initialise(&r, 10, 1, 0, d + at, reinterpret_cast<u8*>(&stream[at]), len);
      zn_meta_data_array_add(a, &r);
      for (u64 i = at; i < at + len; ++i) is_meta[i] = true;
      // A gap of 0 makes the next record touch this one, but records do not overlap, which
      // reinsert requires.
      at += len + (rng() % 3 == 0 ? 0 : rng() % 400);  // some touch
    }
    std::vector<u8> stripped(stream.size());
    u64 stripped_length = 0;
    zn_meta_data_array_strip(a, reinterpret_cast<const u8*>(stream.data()), d, stream.size(),
                             stripped.data(), stripped.size(), &stripped_length);
    std::string want_stripped;
    for (u64 i = 0; i < stream.size(); ++i) {
      if (!is_meta[i]) want_stripped += stream[i];
    }
    ASSERT_EQ(std::string(reinterpret_cast<char*>(stripped.data()), stripped_length),
              want_stripped);
    for (int w = 0; w < 10; ++w) {
      u64 from = rng() % stream.size();
      // n is at least 1 and the window ends within the stream. Its ends are random, so it can
      // start or stop in the middle of a record.
      u64 n = 1 + rng() % (stream.size() - from);
      std::string buffer;
      for (u64 i = from; i < from + n; ++i) {
        if (!is_meta[i]) buffer += stream[i];
      }
      // Reinsert works in place: the plain bytes are packed at the front and the buffer is padded
      // to the full window. With records over c and d, a window "abcdefgh" goes in as "abefgh"
      // plus two zero bytes and must come out whole.
      buffer.resize(n);
      ASSERT_EQ(
          zn_meta_data_array_reinsert(a, 0, reinterpret_cast<u8*>(buffer.data()), d + from, n), 0u);
      ASSERT_EQ(buffer, stream.substr(from, n)) << round << " " << from << " " << n;
    }
    zn_meta_data_array_destroy(a);
  }
}

TEST(MetaDataArray, Checks) {
  EXPECT_EQ(hx::assertion_message([] { zn_meta_data_array_check(nullptr, HX_CHECK_LIGHT); }),
            "Meta data array is NULL.");
  EXPECT_EQ(hx::assertion_message([] { zn_meta_data_initialise(nullptr, 0, 0, 0, 0, nullptr, 0); }),
            "zn_meta_data_initialise: NULL.");
}

}  // namespace
