/*
 * Checks the 32-byte header in front of a compressed body: its exact bytes, its CRCs and the
 * refusal of damaged or inconsistent ones. hello_block builds valid blocks for tests to alter,
 * while forged writes chosen lengths and flags under a matching header CRC, so that the checks
 * behind that CRC are reached. The calls that can fail return 0 or an error stack, which
 * expect_header_error examines and frees.
 */
#include "halvex/datapath/hx_compress_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

namespace {

using bytes = std::vector<u8>;

// A stored block of "hello" under a version.
bytes hello_block(u32 version) {
  const char* text = "hello";
  compress_header h;
  compress_header_init(&h, version, 0, 0);
  // Source and body are the same five bytes and all three flags are off, so both recorded lengths
  // are 5 and the body CRC field stays zero.
  compress_header_set(&h, version, false, false, false, text, 5, text, 5);
  bytes block(32 + 5);
  compress_header_write(&h, block.data());
  compress_header_finalise(&h);
  std::memcpy(block.data() + 32, text, 5);
  return block;
}

// Checks an error stack's code and first message, then frees it.
void expect_header_error(u64 es, u32 code, const char* message, const char* what) {
  ASSERT_NE(es, 0u) << what;
  EXPECT_EQ(es_code(es), code) << what;
  EXPECT_STREQ(es_message(es, 0), message) << what;
  es_free(es);
}

TEST(CompressHeader, StoredHelloHeadersAreTheWorkedBytes) {
  const bytes v2 = {0xfe, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x10, 0x41, 0xff};
  // Only the version byte and the four header CRC bytes differ between the versions; the
  // big-endian lengths at bytes 5 to 8 and 13 to 16 hold 5 in both.
  bytes v3 = v2;
  v3[4] = 0x03;
  v3[28] = 0x2b;
  v3[29] = 0xfc;
  v3[30] = 0x27;
  v3[31] = 0xf4;
  const bytes b2 = hello_block(2), b3 = hello_block(3);
  EXPECT_EQ(bytes(b2.begin(), b2.begin() + 32), v2);
  EXPECT_EQ(bytes(b3.begin(), b3.begin() + 32), v3);
  EXPECT_EQ(compress_header_verify(hello_block(2).data(), 37), 0u);
  EXPECT_EQ(compress_header_verify(hello_block(3).data(), 37), 0u);
}

TEST(CompressHeader, CrcFunctionsOfBothVersions) {
  compress_header h;
  compress_header_init(&h, 2, 0, 0);
  // These nine digits are the customary CRC check input. Version 2 gives the CRC-32 check value,
  // version 3 the bitwise complement of the CRC-32C one, 0xE3069283.
  EXPECT_EQ(compress_header_crc(&h, "123456789", 9), 0xCBF43926u);
  compress_header_init(&h, 3, 0, 0);
  EXPECT_EQ(compress_header_crc(&h, "123456789", 9), 0x1CF96D7Cu);
  compress_header_finalise(&h);
}

TEST(CompressHeader, BlocksWithoutAHeader) {
  const bytes good = hello_block(2);
  struct Case {
    const char* what;
    bytes block;
  };
  bytes v1 = good, v4 = good, ff = good;
  v1[4] = 1;
  v4[4] = 4;
  ff[0] = 0xFF;
  const Case cases[] = {
      {"exactly 32 bytes", bytes(good.begin(), good.begin() + 32)},
      {"version 1", v1},
      {"version 4", v4},
      {"magic 0xFF", ff},
  };
  // A changed version or magic byte also breaks the header CRC, yet the code is BAD_HEADER:
  // recognition comes before the CRC check. The 32-byte case shows that a header needs at least
  // one body byte behind it.
  for (const Case& c : cases) {
    expect_header_error(compress_header_verify(c.block.data(), c.block.size()),
                        COMPRESS_ERROR_BAD_HEADER,
                        "Header is corrupt or of an unrecognized version.", c.what);
    EXPECT_EQ(compress_header_peek_algorithm(c.block.data(), c.block.size()), 11u) << c.what;
  }
}

TEST(CompressHeader, EveryFlippedHeaderBitIsCaught) {
  for (u32 version : {2u, 3u}) {
    const bytes good = hello_block(version);
    // Flips the 224 bits before the CRC field one at a time. Bit 32 turns version 2 into 3, still
    // a known version, which then fails under the other CRC function.
    for (u64 bit = 0; bit < 28 * 8; ++bit) {
      bytes b = good;
      b[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
      const u64 es = compress_header_verify(b.data(), b.size());
      ASSERT_NE(es, 0u) << "bit " << bit;
      // Flips of the magic or version byte may leave no header at all.
      const u32 code = es_code(es);
      EXPECT_TRUE(code == COMPRESS_ERROR_CORRUPT || code == COMPRESS_ERROR_BAD_HEADER);
      if (code == COMPRESS_ERROR_CORRUPT) {
        EXPECT_STREQ(es_message(es, 0), "Header CRC check failed.");
      }
      es_free(es);
    }
  }
}

// Builds a header of our choice with a right header CRC.
bytes forged(u32 clen, u32 ulen, u64 block_length, u8 crc_bits = 0, u8 algorithm = 7) {
  compress_header h;
  compress_header_init(&h, 2, algorithm, 0);
  compress_header_set(&h, 2, algorithm != 0, false, false, nullptr, 0, nullptr, 0);
  // These values replace what set recorded for an empty body, and must do so before write, which
  // computes the header CRC over the final fields.
  h.compressed_length = clen;
  h.uncompressed_length = ulen;
  // Bit 1 of crc_bits sets the compressed-body flag and bit 0 the uncompressed one, so 2 gives 1
  // and 0.
  h.compressed_crc_present = crc_bits >> 1 & 1;
  h.uncompressed_crc_present = crc_bits & 1;
  bytes block(block_length, 0);
  compress_header_write(&h, block.data());
  compress_header_finalise(&h);
  return block;
}

TEST(CompressHeader, InconsistentLengthsPassTheQuickReadButNotVerify) {
  struct Case {
    const char* what;
    u32 clen, ulen;
    u64 block_length;
  };
  // In the first case 32 + 60 = 92 fits the block, so only 60 > 50 is at fault; in the second the
  // lengths agree, but 80 - 32 leaves 48 body bytes for 60.
  const Case cases[] = {
      {"compressed longer than uncompressed", 60, 50, 92},
      {"body shorter than its length", 60, 100, 80},
  };
  for (const Case& c : cases) {
    const bytes b = forged(c.clen, c.ulen, c.block_length);
    u64 ulen = 1, stored = 1;
    EXPECT_EQ(compress_header_get_block_lengths(b.data(), b.size(), &ulen, &stored), 0u) << c.what;
    EXPECT_EQ(ulen, c.ulen);
    EXPECT_EQ(stored, 32u + c.clen);
    expect_header_error(compress_header_verify(b.data(), b.size()), COMPRESS_ERROR_CORRUPT,
                        "Header data corrupt.", c.what);
  }
  // Bytes beyond the body do not count: the stored length is 32 + 60 = 92, not the block's 100.
  const bytes b = forged(60, 100, 100);
  u64 ulen = 0, stored = 0;
  EXPECT_EQ(compress_header_get_block_lengths(b.data(), b.size(), &ulen, &stored), 0u);
  EXPECT_EQ(stored, 92u);
}

TEST(CompressHeader, HighBitsOfTheCrcByteAreIgnored) {
  bytes b = forged(5, 5, 37, 0xFE, 0);  // bits 2..7 set, bit 1: body CRC present
  compress_header h;
  // Version 0 is accepted for a header that read is about to fill; the algorithm given here is
  // replaced by the block's own.
  compress_header_init(&h, 0, 11, 1);
  ASSERT_EQ(compress_header_read(&h, b.data(), b.size(), true), 0u);
  EXPECT_FALSE(compress_header_is_compressed(&h));
  EXPECT_EQ(h.compressed_crc_present, 1u);
  EXPECT_EQ(h.uncompressed_crc_present, 0u);
  compress_header_finalise(&h);
}

TEST(CompressHeader, BodyCrcChecks) {
  const char* data = "some body bytes";
  compress_header h;
  compress_header_init(&h, 3, 7, 0);
  // The body is just the first ten of the fifteen source bytes: set records lengths and CRCs and
  // does not care whether one buffer decodes to the other.
  compress_header_set(&h, 3, true, true, true, data, 15, data, 10);
  bool present = false;
  EXPECT_EQ(compress_header_check_compressed_crc(&h, data, 10, &present), 0u);
  EXPECT_TRUE(present);
  expect_header_error(compress_header_check_compressed_crc(&h, data, 9, &present),
                      COMPRESS_ERROR_CORRUPT, "Compressed body CRC check failed.", "short body");
  EXPECT_EQ(compress_header_check_uncompressed_crc(&h, data, 15), 0u);
  expect_header_error(compress_header_check_uncompressed_crc(&h, "Some body bytes", 15),
                      COMPRESS_ERROR_CORRUPT, "Uncompressed body CRC check failed.",
                      "changed data");
  compress_header_finalise(&h);
}

TEST(CompressHeader, MisuseAsserts) {
  compress_header h;
  compress_header_init(&h, 2, 0, 0);
  compress_header_finalise(&h);
  EXPECT_EQ(hx::assertion_message([&] { compress_header_get_version(&h); }), "Mag1.");
  EXPECT_EQ(hx::assertion_message([&] { compress_header_init(&h, 1, 0, 0); }),
            "Invalid version passed.");
  // The header was finalised above; without a new init the next call would meet a dead header
  // instead of reaching the length check.
  compress_header_init(&h, 2, 0, 0);
  // The format holds 32-bit lengths; cutting a longer one would be silent
  // corruption.
  EXPECT_EQ(hx::assertion_message([&] {
              compress_header_set(&h, 2, false, false, false, nullptr, u64{1} << 32, nullptr, 0);
            }),
            "Length too large for a compressed-block header.");
  EXPECT_EQ(hx::assertion_message([] { compress_header_size(4); }), "Switch defaulted.");
  EXPECT_TRUE(compress_header_version_is_valid(0, true));
  EXPECT_FALSE(compress_header_version_is_valid(0, false));
}

}  // namespace
