/*
 * Checks the mock blocklet layout, the header queries and the pack and unpack round trip,
 * including the inputs that must be refused. The helpers build a blocklet with the library's
 * writer, wrap it as a length-prefixed item and run the conversion into a buffer of chosen
 * capacity. Most cases use a 16-byte hash, so the header takes 30 bytes and filler starts at
 * offset 30. The last test clears the process-wide playback flag and leaves it cleared, so a test
 * that needs it set has to run earlier.
 */
#include "halvex/datapath/hx_mocklet.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"

namespace {

using Bytes = std::vector<u8>;

const u8 kHash[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// A width above 16 would read past kHash once the writer accepts it, so larger widths need a
// longer source array.
Bytes mocklet(u32 length, u32 compressed, u32 width = 16) {
  Bytes b(length);
  hx_mocklet_write(length, compressed, width, kHash, b.data());
  return b;
}

// One pack-input item: a u32 length (little-endian) and the bytes.
Bytes item(const Bytes& body) {
  const u32 n = static_cast<u32>(body.size());
  Bytes out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<u8>(n >> (8 * i));
  if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

// The buffer is prefilled with 0xEE, so a byte the conversion forgot to write shows up in a
// comparison. On success it is cut to the reported length; on failure it keeps its full capacity
// and its contents mean nothing.
bool convert(const Bytes& in, Bytes* out, hx_mocklet_direction direction, u64 capacity = 1 << 20) {
  out->assign(capacity, 0xEE);
  u64 length = 0;
  if (!hx_mocklet_convert(in.data(), in.size(), out->data(), capacity, direction, &length))
    return false;
  out->resize(length);
  return true;
}

TEST(MockletTest, WriteLaysOutHeaderAndFiller) {
  Bytes b = mocklet(4096, HX_MOCKLET_NO_COMPRESSION);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x44, 0xD4, 0x47, 0xE5}));
  hx_mocklet_header h;
  ASSERT_TRUE(hx_mocklet_parse_header(&h, b.data(), b.size()));
  EXPECT_EQ(h.length, 4096u);
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.compressed_length, 0u);
  // Eleven characters cover one whole copy of the pattern and the start of the next, which shows
  // that it repeats from the end of the header.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()) + 30, 11), "DEDIROZADED");
  // Filler index 4065 is 1 modulo 8, so the last byte is 'E' and the final copy is cut short.
  EXPECT_EQ(b.back(), static_cast<u8>("DEDIROZA"[(4096 - 30 - 1) % 8]));
  EXPECT_EQ(hx_mocklet_header_size(16), 30u);
}

TEST(MockletTest, WriteRefusesWhatDoesNotFit) {
  Bytes b(64);
  // With width 16 the header needs 30 bytes, so 29 is the largest size that must fail, both as the
  // length here and as the compressed length below.
  EXPECT_EQ(hx::assertion_message(
                [&] { hx_mocklet_write(29, HX_MOCKLET_NO_COMPRESSION, 16, kHash, b.data()); }),
            "Playback blocklet is too small.");
  EXPECT_EQ(hx::assertion_message([&] { hx_mocklet_write(64, 29, 16, kHash, b.data()); }),
            "Compressed playback blocklet is too small.");
  // A width of 33 needs 47 bytes, which fit in 64, so the width limit alone causes this refusal.
  EXPECT_EQ(hx::assertion_message(
                [&] { hx_mocklet_write(64, HX_MOCKLET_NO_COMPRESSION, 33, kHash, b.data()); }),
            "Failed to write playback header.");
}

TEST(MockletTest, HashOnlyFromExactlyOneCompleteMocklet) {
  Bytes b = mocklet(4096, HX_MOCKLET_NO_COMPRESSION);
  u8 hash[16] = {};
  EXPECT_TRUE(hx_mocklet_get_hash(b.data(), 4096, hash, 16));
  EXPECT_EQ(std::memcmp(hash, kHash, 16), 0);
  // One byte less still parses as a header, but the length field no longer equals the data size.
  EXPECT_FALSE(hx_mocklet_get_hash(b.data(), 4095, hash, 16));
  EXPECT_FALSE(hx_mocklet_get_hash(b.data(), 4096, hash, 20));
}

TEST(MockletTest, HeaderRecognition) {
  Bytes b = mocklet(100, HX_MOCKLET_NO_COMPRESSION);
  struct Case {
    u64 length;
    u8 width;
    // Expected answer. Length 30 passes because the whole header is there, although the field says
    // 100; 29 cuts the hash and 13 cuts the fixed part. Width 32 needs 46 bytes and fits, while 33
    // breaks the width limit.
    bool header;
  } cases[] = {{100, 16, true}, {30, 16, true},  {29, 16, false},
               {13, 16, false}, {100, 32, true}, {100, 33, false}};
  for (const Case& c : cases) {
    Bytes copy = b;
    copy[13] = c.width;
    EXPECT_EQ(hx_mocklet_is_header(copy.data(), c.length), c.header)
        << c.length << " " << int(c.width);
  }
  Bytes wrong = b;
  wrong[0] ^= 1;
  EXPECT_FALSE(hx_mocklet_is_header(wrong.data(), wrong.size()));
}

TEST(MockletTest, LengthOfPartialAndWholeMocklets) {
  Bytes b = mocklet(4096, HX_MOCKLET_NO_COMPRESSION);
  bool found = false;
  // Three matching bytes count as found, but the length field is not there yet, so the given
  // length comes back.
  EXPECT_EQ(hx_mocklet_length(b.data(), 3, &found), 3u);
  EXPECT_TRUE(found);
  // The two calls show both sides of the minimum: the field wins when more data follows, and the
  // data size wins when the blocklet is incomplete.
  EXPECT_EQ(hx_mocklet_length(b.data(), 5000, &found), 4096u);
  EXPECT_EQ(hx_mocklet_length(b.data(), 100, &found), 100u);
  Bytes other(10, 'x');
  hx_mocklet_length(other.data(), other.size(), &found);
  EXPECT_FALSE(found);
}

TEST(MockletTest, PackShrinksToClaimedSizeAndUnpackRestores) {
  // The packed size is 12 for the packed header, 4 for the prefix and then the claimed size.
  // Without a compressed length the claim is the full 4096, so packing adds 12 bytes to the input.
  // The 30/30 case is a bare header with no filler in either direction.
  struct Case {
    u32 length;
    u32 compressed;
    u64 packed;
  } cases[] = {
      {4096, 1000, 12 + 4 + 1000},
      {4096, HX_MOCKLET_NO_COMPRESSION, 12 + 4 + 4096},
      {30, 30, 12 + 4 + 30},
      {5000, 4999, 12 + 4 + 4999},
  };
  for (const Case& c : cases) {
    const Bytes input = item(mocklet(c.length, c.compressed));
    Bytes packed, unpacked;
    ASSERT_TRUE(convert(input, &packed, HX_MOCKLET_PACK)) << c.length;
    EXPECT_EQ(packed.size(), c.packed);
    if (c.compressed != HX_MOCKLET_NO_COMPRESSION) {
      EXPECT_EQ(packed.size(), hx_mocklet_packed_size(c.compressed));
    }
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), (Bytes{0xDB, 0x18, 0x71, 0x8F}));
    ASSERT_TRUE(convert(packed, &unpacked, HX_MOCKLET_UNPACK));
    // Comparing with the whole input also covers the rebuilt length prefix.
    EXPECT_EQ(unpacked, input);
  }
}

TEST(MockletTest, RawItemsAreCopiedAndMalformedInputFails) {
  const Bytes raw = item(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'c', 'k'});
  Bytes packed, unpacked;
  ASSERT_TRUE(convert(raw, &packed, HX_MOCKLET_PACK));
  EXPECT_EQ(packed.size(), 12 + raw.size());
  ASSERT_TRUE(convert(packed, &unpacked, HX_MOCKLET_UNPACK));
  EXPECT_EQ(unpacked, raw);

  // Empty input holds no item, not an item of length 0, so the packed form is the 12-byte header
  // alone.
  Bytes empty;
  ASSERT_TRUE(convert(empty, &packed, HX_MOCKLET_PACK));
  EXPECT_EQ(packed.size(), 12u);
  ASSERT_TRUE(convert(packed, &unpacked, HX_MOCKLET_UNPACK));
  EXPECT_TRUE(unpacked.empty());

  // The prefix says 10 while 11 bytes follow here, and 9 in the truncated copy.
  Bytes trailing = raw;
  trailing.push_back(0);
  EXPECT_FALSE(convert(trailing, &packed, HX_MOCKLET_PACK));
  Bytes truncated(raw.begin(), raw.end() - 1);
  EXPECT_FALSE(convert(truncated, &packed, HX_MOCKLET_PACK));
  // Capacity 11 cannot hold even the packed header. The next call has 25 bytes, which take the
  // header and the prefix but leave 9 for a 10-byte body.
  EXPECT_FALSE(convert(raw, &packed, HX_MOCKLET_PACK, 11));
  EXPECT_FALSE(convert(raw, &packed, HX_MOCKLET_PACK, 12 + raw.size() - 1));

  ASSERT_TRUE(convert(raw, &packed, HX_MOCKLET_PACK));
  Bytes bad_magic = packed;
  bad_magic[0] ^= 1;
  EXPECT_FALSE(convert(bad_magic, &unpacked, HX_MOCKLET_UNPACK));
  Bytes bad_total = packed;
  // The low byte of the total changes from 26 to 27, which no longer matches the input size.
  bad_total[4] ^= 1;
  EXPECT_FALSE(convert(bad_total, &unpacked, HX_MOCKLET_UNPACK));
  EXPECT_FALSE(convert(packed, &unpacked, HX_MOCKLET_UNPACK, raw.size() - 1));
}

// Packing must never store what unpack cannot rebuild byte for byte.
TEST(MockletTest, PackRefusesItemsUnpackCouldNotRestore) {
  Bytes odd_filler = mocklet(200, HX_MOCKLET_NO_COMPRESSION);
  // Offset 150 lies in the filler. Copying the item raw is no way out, because unpack would see a
  // length field equal to the item size and regenerate the filler, losing the 'x'.
  odd_filler[150] = 'x';
  Bytes packed;
  EXPECT_FALSE(convert(item(odd_filler), &packed, HX_MOCKLET_PACK));

  // A cut-off mock blocklet whose compressed length equals its cut length
  // would read back as a packed one.
  Bytes cut = mocklet(4096, 100);
  cut.resize(100);
  EXPECT_FALSE(convert(item(cut), &packed, HX_MOCKLET_PACK));

  // A cut-off one that cannot be mistaken is copied.
  Bytes cut2 = mocklet(4096, 1000);
  // Neither 4096 nor 1000 equals the cut size of 100, so pack and unpack both treat the item as
  // raw bytes.
  cut2.resize(100);
  Bytes unpacked;
  ASSERT_TRUE(convert(item(cut2), &packed, HX_MOCKLET_PACK));
  ASSERT_TRUE(convert(packed, &unpacked, HX_MOCKLET_UNPACK));
  EXPECT_EQ(unpacked, item(cut2));
}

TEST(MockletTest, PlaybackFlagStartsSet) {
  EXPECT_TRUE(hx_mocklet_playback_flag());
  hx_mocklet_clear_playback_flag();
  EXPECT_FALSE(hx_mocklet_playback_flag());
}

}  // namespace
