/*
 * Runs whole blocks through the compression registry: source bytes go in with an algorithm id and
 * a header version, and a 32-byte header plus a body comes out, which must decode to the same
 * bytes. Further tests pin down when a block is stored instead of coded, which error code and
 * message each damaged block gives, and which misuse asserts instead of returning an error. The
 * last group covers algorithm names and the bit sets of algorithms. The helper compress makes the
 * blocks, reseal renews the header CRC after an edit, and expect_error consumes the error stack.
 */
#include "halvex/datapath/hx_compress.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_mocklet.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"

namespace {

using bytes = std::vector<u8>;

// The ids that can both code and decode. The retired LZ and Playback LZ ids are left out because
// asking to compress with them asserts.
constexpr u32 kUsable[] = {COMPRESS_RLC,       COMPRESS_GZIP,          COMPRESS_BZIP2,
                           COMPRESS_FAST_GZIP, COMPRESS_NULL,          COMPRESS_LZ_JB,
                           COMPRESS_TOOFAST,   COMPRESS_PLAYBACK_LZ_JB};

// Repeats a small vocabulary so that the coders have something to save. The generator's output is
// fixed by the C++ standard, so a seed names the same block on every platform.
bytes text_block(u64 size, u64 seed) {
  static const char* const words[] = {"backup ",    "image ", "blocklet ", "store ", "the ",
                                      "appliance ", "of ",    "stream ",   "data ",  "\n"};
  std::mt19937_64 rng(seed);
  bytes out;
  while (out.size() < size) {
    const char* w = words[rng() % 10];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  // The loop may overshoot by part of a word; the cut gives exactly the size asked for.
  out.resize(size);
  return out;
}

bytes random_block(u64 size, u64 seed) {
  std::mt19937_64 rng(seed);
  bytes out(size);
  for (auto& b : out) b = static_cast<u8>(rng());
  return out;
}

bytes compress(u32 algorithm, u32 version, const bytes& src) {
  // Source plus header is the largest result, since data that does not shrink is stored as it is.
  // A failed call leaves n at 0, so the caller then gets an empty block.
  bytes block(src.size() + 32);
  u64 n = 0;
  const u64 es = compress_compress_this(algorithm, version, src.data(), src.size(), block.data(),
                                        block.size(), &n);
  EXPECT_EQ(es, 0u);
  if (es != 0) es_free(es);
  block.resize(n);
  return block;
}

// Checks the code and the message at `index` of an error stack, then frees it.
void expect_error(u64 es, u32 code, u64 index, const std::string& message,
                  const std::string& what = "") {
  ASSERT_NE(es, 0u) << what;
  EXPECT_EQ(es_code(es), code) << what;
  // A stack can hold several messages; the index must be known to exist before es_message is asked
  // for it.
  ASSERT_GT(es_count(es), index) << what;
  EXPECT_EQ(std::string(es_message(es, index)), message) << what;
  es_free(es);
}

// Recomputes the header CRC after a test changed the header's fields.
void reseal(bytes* block) {
  compress_header h;
  // Version 0 and algorithm 11 are placeholders that the read replaces with the block's own
  // fields. The body CRC field is written back unchanged, so an edit to the body is still caught
  // by it.
  compress_header_init(&h, 0, 11, 1);
  u32 ignored;
  hx_compress_header_v2plus_read(&h, block->data(), block->size(), &ignored);
  compress_header_write(&h, block->data());
  compress_header_finalise(&h);
}

// ------------------------------------------------------------ round trips

TEST(Compress, EveryIdAndVersionRoundTrips) {
  // The inputs cover text, noise, one long run, a short block and a single byte. One byte can
  // never save the 32 bytes of a header, which exercises the stored path as well.
  const bytes inputs[] = {text_block(70000, 1), random_block(70000, 2), bytes(5000, 0),
                          text_block(100, 3), bytes(1, 0x7F)};
  for (u32 version : {2u, 3u}) {
    for (u32 id : kUsable) {
      for (const bytes& src : inputs) {
        const std::string what = "id " + std::to_string(id) + " v" + std::to_string(version) +
                                 " size " + std::to_string(src.size());
        const bytes block = compress(id, version, src);
        ASSERT_FALSE(block.empty()) << what;
        EXPECT_EQ(block[4], version) << what;
        EXPECT_EQ(compress_check_block(block.data(), block.size(), src.size()), 0u) << what;
        // The output buffer has exactly the source's size, so the decoder must work without slack.
        bytes back(src.size());
        u64 n = 0;
        ASSERT_EQ(
            compress_decompress_this(block.data(), block.size(), back.data(), back.size(), &n), 0u)
            << what;
        EXPECT_EQ(n, src.size()) << what;
        EXPECT_EQ(back, src) << what;
      }
    }
  }
}

TEST(Compress, CompressibleDataIsCodedAndIncompressibleDataStored) {
  const bytes text = text_block(70000, 4);
  const bytes noise = random_block(70000, 5);
  // RLC and Null are checked apart below: RLC sets a second CRC flag, and Null keeps its own id
  // although it saves nothing.
  for (u32 id : {COMPRESS_GZIP, COMPRESS_BZIP2, COMPRESS_FAST_GZIP, COMPRESS_LZ_JB,
                 COMPRESS_TOOFAST, COMPRESS_PLAYBACK_LZ_JB}) {
    const bytes coded = compress(id, 2, text);
    EXPECT_EQ(coded[1], id);
    EXPECT_EQ(coded[3], 0x02) << "only the compressed-body CRC";
    EXPECT_LT(coded.size(), text.size());
    const bytes stored = compress(id, 2, noise);
    EXPECT_EQ(stored[1], 0u);
    EXPECT_EQ(stored[3], 0x00) << "no CRC on a stored block";
    EXPECT_EQ(stored.size(), noise.size() + 32);
  }
  const bytes rlc = compress(COMPRESS_RLC, 2, bytes(5000, 0));
  EXPECT_EQ(rlc[1], COMPRESS_RLC);
  EXPECT_EQ(rlc[3], 0x03) << "RLC carries both CRCs";
  // Null is not turned into a stored block: noise of 70000 bytes gives 70032 with id 6 kept and a
  // body CRC, where the other coders fall back to id 0 without one.
  const bytes null = compress(COMPRESS_NULL, 3, noise);
  EXPECT_EQ(null[1], COMPRESS_NULL);
  EXPECT_EQ(null[3], 0x02);
  EXPECT_EQ(null.size(), noise.size() + 32);
}

TEST(Compress, GzipAndBzip2BodiesDecodeWithThePlainLibraries) {
  const bytes src = text_block(60000, 6);
  for (u32 id : {COMPRESS_GZIP, COMPRESS_FAST_GZIP}) {
    const bytes block = compress(id, 2, src);
    bytes back(src.size());
    // For uncompress, len goes in as the room available and comes back as the bytes produced.
    uLongf len = back.size();
    // The body starts right after the header and must be a complete zlib stream, with no framing
    // of its own in between.
    ASSERT_EQ(uncompress(back.data(), &len, block.data() + 32, block.size() - 32), Z_OK);
    EXPECT_EQ(back, src);
  }
  const bytes block = compress(COMPRESS_BZIP2, 3, src);
  bytes back(src.size());
  unsigned len = back.size();
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(back.data()), &len,
                                       reinterpret_cast<char*>(const_cast<u8*>(block.data() + 32)),
                                       block.size() - 32, 0, 0),
            BZ_OK);
  EXPECT_EQ(back, src);
}

TEST(Compress, PlaybackMockBlockletThroughTheRegistry) {
  // A playback item is a 4-byte length in the machine's own byte order, followed by that many
  // bytes.
  bytes item(4 + 4096);
  const u32 length = 4096;
  std::memcpy(item.data(), &length, 4);
  const u8 hash[16] = {9};
  hx_mocklet_write(4096, 1000, 16, hash, item.data() + 4);
  const bytes block = compress(COMPRESS_PLAYBACK_LZ_JB, 2, item);
  // The coded size follows from the 1000 given to hx_mocklet_write, not from the 4096 bytes of the
  // blocklet.
  EXPECT_EQ(block.size(), 32 + hx_mocklet_packed_size(1000));
  bytes back(item.size());
  u64 n = 0;
  ASSERT_EQ(compress_decompress_this(block.data(), block.size(), back.data(), back.size(), &n), 0u);
  EXPECT_EQ(back, item);
}

// ------------------------------------------------------------- edge cases

TEST(Compress, EmptySourceGivesAStoredHeaderThatDoesNotDecode) {
  for (u32 id : kUsable) {
    bytes block(32);
    u64 n = 0;
    // A zero length is accepted and needs room for the header alone. Decoding then refuses the
    // result, because a block must be longer than 32 bytes to count as having a header.
    ASSERT_EQ(compress_compress_this(id, 2, "x", 0, block.data(), 32, &n), 0u);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(block[1], 0u);
    bytes out(8);
    expect_error(compress_decompress_this(block.data(), 32, out.data(), 8, &n),
                 COMPRESS_ERROR_BAD_HEADER, 0, "Header is corrupt or of an unrecognized version.");
  }
}

TEST(Compress, OutputOfExactlySourceMinusHeaderIsStored) {
  // RLC codes a run of 35 zeros as one 3-byte triple (32 bytes saved) and
  // alternating bytes as themselves: the body is exactly source - 32.
  bytes edge(35, 0);
  for (u64 i = 0; i < 100; ++i) edge.push_back(static_cast<u8>(1 + i % 2));
  // The source has 35 + 100 = 135 bytes and the RLC body 3 + 100 = 103, so body and header
  // together make 135 again. Coding must gain at least one byte over the source to be kept, so the
  // block is stored in 167.
  const bytes stored = compress(COMPRESS_RLC, 2, edge);
  EXPECT_EQ(stored[1], 0u) << "not kept";
  EXPECT_EQ(stored.size(), edge.size() + 32);
  // Now 136 source bytes still give a 103-byte body, and 103 + 32 = 135 is smaller than the
  // source.
  edge.insert(edge.begin(), 0);  // one byte more saved: kept
  const bytes coded = compress(COMPRESS_RLC, 2, edge);
  EXPECT_EQ(coded[1], COMPRESS_RLC);
  EXPECT_EQ(coded.size(), edge.size() - 1);
}

TEST(Compress, DestinationTooSmall) {
  const bytes src = random_block(100, 7);
  bytes dst(200);
  // A nonzero start shows that a failed call resets the length to 0.
  u64 n = 9;
  // 31 bytes cannot hold even a header and are refused with a message naming the source size. With
  // 131 the message names the size needed: 100 random bytes are stored, taking 132.
  expect_error(compress_compress_this(COMPRESS_GZIP, 2, src.data(), 100, dst.data(), 31, &n),
               COMPRESS_ERROR_DESTINATION_TOO_SMALL, 1,
               "Destination buffer is too small: 100 vs 31.");
  EXPECT_EQ(n, 0u);
  expect_error(compress_compress_this(COMPRESS_GZIP, 2, src.data(), 100, dst.data(), 131, &n),
               COMPRESS_ERROR_DESTINATION_TOO_SMALL, 1,
               "Destination buffer size 131 is insufficient for compressed output size 132.");
  // Exactly 132 bytes suffice. The block and n are kept for the decoding check that follows.
  ASSERT_EQ(compress_compress_this(COMPRESS_GZIP, 2, src.data(), 100, dst.data(), 132, &n), 0u);

  bytes out(99);
  // n is passed by value as the block's length and by address for the result, so the stored
  // block's length is lost after this call.
  expect_error(compress_decompress_this(dst.data(), n, out.data(), 99, &n),
               COMPRESS_ERROR_DESTINATION_TOO_SMALL, 1, "Destination buffer is too small.");
  // A coded block reports the short buffer with a different message, at index 0 of the stack, than
  // the stored block above.
  const bytes coded = compress(COMPRESS_LZ_JB, 2, text_block(1000, 8));
  expect_error(compress_decompress_this(coded.data(), coded.size(), out.data(), 99, &n),
               COMPRESS_ERROR_DESTINATION_TOO_SMALL, 0, "Internal reference #1624F11B.");
}

TEST(Compress, SourcesOf4GiBAreRefusedNotTruncated) {
  // Nothing is read before the length is refused, so a small buffer stands
  // in for the huge source (placed above the destination: no overlap).
  static u8 area[256];
  // With the source below the destination, its claimed 4 GiB range would cover the destination and
  // the overlap assertion could fire first.
  u8* dst = area;
  u8* src = area + 128;
  u64 n = 1;
  // Cut to 32 bits this length would be 0, which is a valid empty source and would succeed with a
  // bare header.
  const u64 es = compress_compress_this(COMPRESS_NULL, 2, src, u64{1} << 32, dst, 128, &n);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_INVALID_ARGUMENT);
  es_free(es);
  EXPECT_EQ(n, 0u);
}

TEST(Compress, UnknownIdsAreStoredAndRetiredIdsAssert) {
  const bytes src = text_block(1000, 9);
  // Ids above 11 count as supported and lead to a stored block, whereas a retired id is a caller's
  // mistake and asserts.
  EXPECT_TRUE(compress_is_supported(12));
  EXPECT_EQ(compress(12, 2, src)[1], 0u);
  EXPECT_EQ(compress(COMPRESS_NONE, 2, src)[1], 0u);
  bytes dst(src.size() + 32);
  u64 n = 0;
  EXPECT_EQ(hx::assertion_message([&] {
              compress_compress_this(COMPRESS_LZ, 2, src.data(), src.size(), dst.data(), dst.size(),
                                     &n);
            }),
            "Unsupported compression function \"LZ Compression Algorithm\".");
  EXPECT_EQ(hx::assertion_message([&] {
              compress_compress_this(COMPRESS_RLC, 4, src.data(), src.size(), dst.data(),
                                     dst.size(), &n);
            }),
            "Invalid compress header version specified.");
  // Source bytes 8 to 23 and destination bytes 0 to 15 share 8 to 15. The destination is also too
  // small for a stored block, so the message shows that overlap is tested first.
  EXPECT_EQ(hx::assertion_message([&] {
              compress_compress_this(COMPRESS_RLC, 2, dst.data() + 8, 16, dst.data(), 16, &n);
            }),
            "Compress and decompress buffers overlap.");
  EXPECT_EQ(
      hx::assertion_message([&] { compress_decompress_this(dst.data(), 40, dst.data(), 40, &n); }),
      "Compress and decompress buffers overlap.");
}

TEST(Compress, HostileHeadersGiveTheirCodes) {
  const bytes src = text_block(4000, 10);
  const bytes good = compress(COMPRESS_LZ_JB, 2, src);
  bytes out(src.size());
  u64 n = 0;
  struct Case {
    const char* what;
    bytes block;
    u32 code;
    std::string message;
  };
  std::vector<Case> cases;
  {
    // The header allows a block longer than it records, but the body CRC runs over everything
    // after the header, so the extra byte shows up there.
    bytes b = good;
    b.push_back(0);
    cases.push_back({"trailing byte", b, 1, "Compressed body CRC check failed."});
  }
  {
    bytes b = good;
    b[40] ^= 1;
    cases.push_back({"body bit flipped", b, 1, "Compressed body CRC check failed."});
  }
  {
    // The body is now one byte shorter than its recorded length, which is found before the body
    // CRC is computed.
    bytes b(good.begin(), good.end() - 1);
    cases.push_back({"truncated block", b, 1, "Header data corrupt."});
  }
  for (u8 algorithm : {u8{11}, u8{200}}) {
    bytes b = good;
    b[1] = algorithm;
    // Without a new header CRC the edit would stop at the CRC check and never reach the lookup of
    // the algorithm.
    reseal(&b);
    cases.push_back(
        {"unknown id", b, 5, "Unknown compression algorithm (" + std::to_string(algorithm) + ")."});
  }
  {
    bytes b = good;
    // A retired id found in a block comes back as an error code, unlike the same kind of id passed
    // by a caller to compress, which asserts.
    b[1] = COMPRESS_PLAYBACK_LZ;
    reseal(&b);
    cases.push_back({"retired id", b, 5, "Cannot decompress Playback LZ compressed blocks."});
  }
  {
    // A coded block whose body decodes to fewer bytes than it states; the
    // body CRC matches, so the fault is the body's decoding.
    bytes b = good;
    // Bytes 13 to 16 hold the uncompressed length big-endian: 0x00001000 is 4096, 96 more than the
    // body yields.
    b[13] = 0;
    b[14] = 0;
    b[15] = 0x10;
    b[16] = 0x00;  // uncompressed length 4096 > 4000
    reseal(&b);
    cases.push_back({"longer stated length", b, 2, "Decompression failed."});
  }
  {
    bytes b = compress(COMPRESS_NONE, 2, src);
    // 0x00002000 is 8192. A stored body is its own plain text, so its two lengths must be equal.
    b[13] = 0;
    b[14] = 0;
    b[15] = 0x20;
    b[16] = 0x00;  // stored, uncompressed length 8192 != 4000
    reseal(&b);
    cases.push_back({"stored lengths differ", b, 1, "Header data corrupt."});
  }
  for (const Case& c : cases) {
    // Has room for the largest stated length, 8192, so no case can fail merely for a small
    // destination.
    bytes dst(8192);
    expect_error(
        compress_decompress_this(c.block.data(), c.block.size(), dst.data(), dst.size(), &n),
        c.code, 0, c.message, c.what);
    EXPECT_EQ(n, 0u) << c.what;
  }
  // Each case edited a copy, so the original must still decode.
  ASSERT_EQ(compress_decompress_this(good.data(), good.size(), out.data(), out.size(), &n), 0u);
  EXPECT_EQ(out, src);
}

TEST(Compress, RlcBodyThatDecodesWronglyWithoutBodyCrcIsCorrupt) {
  // RLC blocks carry an uncompressed-body CRC too. Drop the body CRC and
  // change a body byte: the decode succeeds, the uncompressed CRC fails,
  // and without a body CRC the fault is plain corruption (code 1).
  bytes src(300, 'a');
  bytes b = compress(COMPRESS_RLC, 3, src);
  ASSERT_EQ(b[1], COMPRESS_RLC);
  // RLC starts with both flags, 0x03; 0x01 leaves only the CRC of the uncompressed data.
  b[3] = 0x01;
  b[9] = b[10] = b[11] = b[12] = 0;
  b[33] = 'b';  // the run's value
  // The header CRC covers the flags and the CRC field just changed, so it is renewed after those
  // edits.
  reseal(&b);
  bytes out(300);
  u64 n = 0;
  expect_error(compress_decompress_this(b.data(), b.size(), out.data(), out.size(), &n), 1, 0,
               "Uncompressed body CRC check failed.");
}

TEST(Compress, CheckBlockComparesTheRecordedLengths) {
  const bytes src = text_block(2000, 11);
  bytes block = compress(COMPRESS_TOOFAST, 2, src);
  EXPECT_EQ(compress_check_block(block.data(), block.size(), 2000), 0u);
  expect_error(compress_check_block(block.data(), block.size(), 1999), 1, 0,
               "Unexpected uncompressed length.");
  block.push_back(0);
  // Unlike the header check, which accepts the same lengthened block below, this one wants the
  // recorded length to match the block exactly.
  expect_error(compress_check_block(block.data(), block.size(), 2000), 1, 0,
               "Unexpected compressed length.");
  EXPECT_EQ(compress_check_header(block.data(), block.size()), 0u);
}

// --------------------------------------------------------- names and sets

TEST(CompressNames, TableOfIds) {
  struct Row {
    u32 id;
    const char* name;
    const char* description;
  };
  // A null name marks an id that cannot be chosen. The retired ids 5 and 8 still have
  // descriptions, 11 stands for unknown, and 12 is past the table. EXPECT_STREQ treats two null
  // pointers as equal.
  const Row rows[] = {
      {0, "None", "No compression algorithm"},
      {1, "RLC", "RLC"},
      {2, "GZip", zlibVersion()},
      {3, "BZip2", BZ2_bzlibVersion()},
      {4, "FastGZip", zlibVersion()},
      {5, nullptr, "LZ Compression Algorithm"},
      {6, "Null", "Null compression algorithm"},
      {7, "LZJB", "LZJB"},
      {8, nullptr, "Playback LZ"},
      {9, "Toofast", "Toofast"},
      {10, "Playback LZJB", "Playback LZJB"},
      {11, nullptr, "Unknown"},
      {12, nullptr, nullptr},
  };
  for (const Row& r : rows) {
    const char* name = compress_get_name(r.id);
    EXPECT_STREQ(name, r.name) << r.id;
    EXPECT_STREQ(compress_algorithm_name(r.id), r.name) << r.id;
    EXPECT_STREQ(compress_get_description(r.id), r.description) << r.id;
    EXPECT_EQ(compress_is_unsupported(r.id), r.id == 5 || r.id == 8 || r.id == 11) << r.id;
    if (name != nullptr) {
      EXPECT_EQ(compress_name_to_id(name), r.id);
    }
  }
  // Lookup ignores case and also finds the retired ids, although compress_get_name gives no name
  // for them. Anything not found becomes 11.
  EXPECT_EQ(compress_name_to_id("gzip"), 2u);
  EXPECT_EQ(compress_name_to_id("lz"), 5u);
  EXPECT_EQ(compress_name_to_id("PLAYBACK LZ"), 8u);
  EXPECT_EQ(compress_name_to_id(""), 11u);
  EXPECT_EQ(compress_name_to_id("zstd"), 11u);
}

std::string set_text(hx_compress_set set) {
  rope* r = hx_compress_set_to_text(set);
  // The text is copied into the string before the rope that holds it is destroyed.
  std::string s = rope_cstr(r);
  rope_destroy(r);
  return s;
}

TEST(CompressSets, OperationsAndText) {
  // Id i is bit i - 1, so 0x16F holds ids 1 to 4, 6, 7 and 9; adding id 10 sets 0x200 and gives
  // 0x36F.
  EXPECT_EQ(hx_compress_set_all_supported(), 0x16Fu) << "no Playback LZJB outside tests";
  EXPECT_FALSE(hx_compress_set_contains(hx_compress_set_all_supported(), COMPRESS_PLAYBACK_LZ_JB));
  EXPECT_EQ(hx_compress_set_add(hx_compress_set_all_supported(), 10), HX_COMPRESS_SET_ALL_CODERS);
  EXPECT_EQ(hx_compress_set_union(0x1, 0x4), 0x5u);
  EXPECT_EQ(hx_compress_set_remove(0x36F, 0x300), 0x6Fu);
  // Id 9 is bit 8, value 0x100: 0x36F - 0x100 = 0x26F.
  EXPECT_EQ(hx_compress_set_remove_id(0x36F, 9), 0x26Fu);
  EXPECT_TRUE(hx_compress_set_contains(0x100, 9));
  EXPECT_EQ(set_text(0), "COMPRESS_NONE");
  EXPECT_EQ(set_text(0x36F),
            "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_GZIP,COMPRESS_BZIP2,COMPRESS_FAST_GZIP,"
            "COMPRESS_NULL,COMPRESS_LZ_JB,COMPRESS_TOOFAST,COMPRESS_PLAYBACK_LZ_JB");
  // UNKNOWN shows the bit number, not the id: 0x10 is bit 4, which belongs to the retired id 5.
  // COMPRESS_NONE has no bit and is printed even for an empty set.
  EXPECT_EQ(set_text(0x10), "COMPRESS_NONE,UNKNOWN(4)");
  EXPECT_EQ(set_text(u64{1} << 63), "COMPRESS_NONE,UNKNOWN(63)");
}

TEST(CompressSets, BadIdsAssert) {
  struct Case {
    u32 id;
    const char* message;
  };
  // Id 0 has no bit, and 65 would need bit 64 of a 64-bit set. Id 64 would fit in bit 63 but names
  // no algorithm.
  const Case cases[] = {
      {0, "Not a compression algorithm."},
      {65, "Compress set too small for algorithm."},
      {11, "Not a known compression algorithm."},
      {64, "Not a known compression algorithm."},
      {0xFFFFFFFF, "Not a known compression algorithm."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hx::assertion_message([&] { hx_compress_set_add(0, c.id); }), c.message) << c.id;
  }
}

TEST(CompressPackage, InitialiseAndFinalise) {
  EXPECT_TRUE(compress_initialise());
  compress(COMPRESS_GZIP, 2, text_block(1000, 12));
  compress_finalise();
  // Usable again afterwards.
  const bytes src = text_block(1000, 13);
  // No second compress_initialise comes first: compressing and decompressing must work without it.
  const bytes block = compress(COMPRESS_GZIP, 2, src);
  bytes back(src.size());
  u64 n = 0;
  ASSERT_EQ(compress_decompress_this(block.data(), block.size(), back.data(), back.size(), &n), 0u);
  EXPECT_EQ(back, src);
  compress_finalise();
}

}  // namespace
