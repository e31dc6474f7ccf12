/*
 * Checks the block coders against three kinds of evidence: bodies written out by hand for RLC,
 * streams made by zlib and libbz2 themselves, and round trips that must restore the source.
 * Sources come from seeded generators, so a failing case repeats with the same bytes. Small
 * helpers wrap the RLC and playback encoders so that a test can compare whole bodies. The refusal
 * tests matter as much as the round trips, because callers rely on false for output that does not
 * fit and for bodies that do not decode to the stated length. The zlib tests also cover reuse of
 * cached streams, by one caller and by several threads.
 */
#include "halvex/datapath/hx_codec.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvex/datapath/hx_lzjb.h"
#include "halvex/datapath/hx_mocklet.h"
#include "halvex/foundation/hx_mem.h"

namespace {

using bytes = std::vector<u8>;

// Makes text that compresses well because it repeats twelve words. The standard fixes the output
// of mt19937_64, so a seed names the same block on each run.
bytes codec_text_block(u64 size, u64 seed) {
  static const char* const words[] = {"backup ", "image ",     "blocklet ", "store ",
                                      "the ",    "appliance ", "of ",       "stream ",
                                      "data ",   "cluster ",   "index ",    "\n"};
  std::mt19937_64 rng(seed);
  bytes out;
  while (out.size() < size) {
    // The 12 must follow the number of entries in `words`.
    const char* w = words[rng() % 12];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  // The last word may pass the size and is cut here: for a size of 4, a first word "backup "
  // leaves "back".
  out.resize(size);
  return out;
}

// Noise that a coder cannot shrink, for the cases where the output must not fit.
bytes codec_random_block(u64 size, u64 seed) {
  std::mt19937_64 rng(seed);
  bytes out(size);
  for (auto& b : out) b = static_cast<u8>(rng());
  return out;
}

// ------------------------------------------------------------------- RLC

bytes rlc(const bytes& src, u64 capacity) {
  // The extra byte after the capacity is a guard: a write past the limit would change 0xEE. An
  // empty result stands for a refusal, which is unambiguous because a source with data never has
  // an empty body.
  bytes out(capacity + 1, 0xEE);
  u64 n = 0;
  if (!cf_rlc_compress(src.data(), src.size(), out.data(), capacity, &n)) return {};
  EXPECT_EQ(out[capacity], 0xEE);
  out.resize(n);
  return out;
}

TEST(Rlc, WorkedExamples) {
  struct Case {
    const char* what;
    bytes input;
    bytes body;
  };
  // Each body must match in both directions. A lone 0xFF needs a triple because a plain 0xFF would
  // be read as the start of one. For 300 zeros the runs are 255 and 45, so the counts are 0xFF and
  // 0x2D.
  const Case cases[] = {
      {"run of three", {0x41, 0x41, 0x41, 0x42}, {0xFF, 0x41, 0x03, 0x42}},
      {"run of two stays plain", {0x41, 0x41, 0x42}, {0x41, 0x41, 0x42}},
      {"single 0xFF is escaped", {0xFF}, {0xFF, 0xFF, 0x01}},
      {"300 zeros cut after 255", bytes(300, 0), {0xFF, 0x00, 0xFF, 0xFF, 0x00, 0x2D}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rlc(c.input, 64), c.body) << c.what;
    // Sized to the input because the decoder accepts no other length.
    bytes back(c.input.size());
    EXPECT_TRUE(cf_rlc_decompress(c.body.data(), c.body.size(), back.data(), back.size()))
        << c.what;
    EXPECT_EQ(back, c.input) << c.what;
  }
}

TEST(Rlc, CapacityIsExact) {
  const bytes src = {0x41, 0x41, 0x41, 0x42};
  // The body is FF 41 03 42, so 4 is the smallest capacity that works and 3 must be refused.
  EXPECT_EQ(rlc(src, 4).size(), 4u);
  EXPECT_TRUE(rlc(src, 3).empty());
  // Starts at a value other than 0 to show that the refusal itself clears it. The capacity of 10
  // rules out lack of room as the cause.
  u64 n = 7;
  EXPECT_FALSE(cf_rlc_compress(src.data(), 0, nullptr, 10, &n));
  EXPECT_EQ(n, 0u);
}

TEST(Rlc, DecoderRefusesBadBodies) {
  struct Case {
    const char* what;
    bytes body;
    u64 out_len;
  };
  // Each body breaks one rule for an output of 4 bytes. FF 41 05 would write five, FF 41 02 ends
  // cleanly but yields only two, and an empty body yields none.
  const Case cases[] = {
      {"ends inside a triple", {0xFF, 0x41}, 4},
      {"triple passes the output", {0xFF, 0x41, 0x05}, 4},
      {"plain byte past the output", {1, 2, 3, 4, 5}, 4},
      {"short result", {0xFF, 0x41, 0x02}, 4},
      {"empty body for data", {}, 4},
  };
  for (const Case& c : cases) {
    bytes out(c.out_len);
    EXPECT_FALSE(cf_rlc_decompress(c.body.data(), c.body.size(), out.data(), c.out_len)) << c.what;
  }
  // A count of 0 writes nothing and is accepted.
  const bytes zero_count = {0xFF, 0x41, 0x00, 0x42};
  bytes one(1);
  EXPECT_TRUE(cf_rlc_decompress(zero_count.data(), zero_count.size(), one.data(), 1));
  EXPECT_EQ(one[0], 0x42);
}

// ------------------------------------------------------------------ Null

TEST(Null, CopiesWhenItFitsAndDecodesOnlyExactLengths) {
  const bytes src = {1, 2, 3};
  bytes out(3);
  u64 n = 0;
  // Room for 2 bytes must refuse all 3; there is no partial copy that counts as success.
  EXPECT_FALSE(cf_null_copy(src.data(), 3, out.data(), 2, &n));
  EXPECT_TRUE(cf_null_copy(src.data(), 3, out.data(), 3, &n));
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(cf_null_copy(src.data(), 3, out.data(), 3, nullptr));
  bytes four(4);
  EXPECT_FALSE(cf_null_decompress(src.data(), 3, four.data(), 4));
  EXPECT_TRUE(cf_null_decompress(src.data(), 3, out.data(), 3));
  EXPECT_EQ(out, src);
  EXPECT_STREQ(cf_null_get_description(), "Null compression algorithm");
  EXPECT_STREQ(cf_none_get_name(), "None");
}

// ------------------------------------------------------------------ zlib

TEST(Gzip, BodiesAreCompress2StreamsAndDecodeWithUncompress) {
  for (int level : {-1, 1}) {
    // The source changes with each round, so anything left in a reused stream from the previous
    // block would show as a different body.
    for (u64 seed : {1u, 2u, 3u}) {  // repeated calls reuse the cached stream
      const bytes src = codec_text_block(100000, seed);
      // compressBound gives the worst-case size, so compress2 cannot run out of room here.
      bytes expected(compressBound(src.size()));
      uLongf elen = expected.size();
      ASSERT_EQ(compress2(expected.data(), &elen, src.data(), src.size(), level), Z_OK);
      expected.resize(elen);

      bytes body(src.size());
      u64 n = 0;
      ASSERT_TRUE(cf_gzip_compress(level, src.data(), src.size(), body.data(), body.size(), &n));
      body.resize(n);
      EXPECT_EQ(body, expected) << "level " << level;

      // zlib's own decoder comes first, so an error shared by our encoder and decoder cannot hide.
      bytes back(src.size());
      uLongf blen = back.size();
      ASSERT_EQ(uncompress(back.data(), &blen, body.data(), body.size()), Z_OK);
      EXPECT_EQ(back, src);
      bytes ours(src.size());
      EXPECT_TRUE(cf_gzip_decompress(body.data(), body.size(), ours.data(), ours.size()));
      EXPECT_EQ(ours, src);
    }
  }
  hx_codec_finalise();
}

TEST(Gzip, CachedStreamsServeConcurrentCallers) {
  std::vector<std::thread> threads;
  // One counter for each thread, so the threads share no element and need no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int k = 0; k < 30; ++k) {
        // With k below 30, the seeds 100 * t + k never repeat between threads, so a mixed-up
        // stream would give a wrong block.
        const bytes src = codec_text_block(20000, 100 * t + k);
        bytes body(src.size()), back(src.size());
        u64 n = 0;
        const int level = k % 2 ? 1 : -1;
        // The order of the tests matters: `n` is a usable body length only once the encoder has
        // returned true.
        if (!cf_gzip_compress(level, src.data(), src.size(), body.data(), body.size(), &n) ||
            !cf_gzip_decompress(body.data(), n, back.data(), back.size()) || back != src)
          ++failures[t];
      }
    });
  }
  // The threads must be done before the counters are read and the cached streams are released.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  hx_codec_finalise();
}

TEST(Gzip, OutputThatDoesNotFitIsRefused) {
  // Random bytes do not shrink, and the zlib header and checksum come on top, so the stream needs
  // more than 4096 bytes.
  const bytes src = codec_random_block(4096, 4);
  bytes body(4096);
  u64 n = 5;
  EXPECT_FALSE(cf_gzip_compress(1, src.data(), src.size(), body.data(), body.size(), &n));
  EXPECT_EQ(n, 0u);
  // The stream was left half-written; the next block must still be right.
  const bytes text = codec_text_block(4096, 5);
  EXPECT_TRUE(cf_gzip_compress(1, text.data(), text.size(), body.data(), body.size(), &n));
  bytes back(text.size());
  uLongf blen = back.size();
  ASSERT_EQ(uncompress(back.data(), &blen, body.data(), n), Z_OK);
  EXPECT_EQ(back, text);
}

TEST(Gzip, DecoderWantsExactlyTheStatedLength) {
  const bytes src = codec_text_block(5000, 6);
  bytes body(compressBound(src.size()));
  uLongf len = body.size();
  ASSERT_EQ(compress2(body.data(), &len, src.data(), src.size(), 6), Z_OK);
  body.resize(len);
  // Larger than each stated length below, so a refusal comes from the length and not from the
  // buffer.
  bytes out(6000, 0);
  // A valid but short stream would leave the tail unwritten.
  EXPECT_FALSE(cf_gzip_decompress(body.data(), body.size(), out.data(), 6000));
  EXPECT_FALSE(cf_gzip_decompress(body.data(), body.size(), out.data(), 4999));
  // The missing byte belongs to the Adler-32 checksum that ends a zlib stream; all the data could
  // still be decoded.
  EXPECT_FALSE(cf_gzip_decompress(body.data(), body.size() - 1, out.data(), 5000));
  bytes damaged = body;
  damaged[damaged.size() / 2] ^= 0x10;
  EXPECT_FALSE(cf_gzip_decompress(damaged.data(), damaged.size(), out.data(), 5000));
  EXPECT_TRUE(cf_gzip_decompress(body.data(), body.size(), out.data(), 5000));
  EXPECT_STREQ(cf_gzip_get_description(), zlibVersion());
}

// ----------------------------------------------------------------- BZip2

TEST(Bzip2, BodiesAreBuffToBuffStreamsAndDecodeWithLibbz2) {
  const bytes src = codec_text_block(50000, 7);
  bytes expected(src.size());
  unsigned elen = expected.size();
  // Block size 9, no messages and the library's default work factor; the bodies can only be equal
  // if the coder uses matching settings.
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(expected.data()), &elen,
                                     const_cast<char*>(reinterpret_cast<const char*>(src.data())),
                                     src.size(), 9, 0, 0),
            BZ_OK);
  expected.resize(elen);

  // Taken before the call so that a work buffer still held afterwards shows as a higher count.
  const u64 blocks_before = mb_get_block_count(nullptr);
  bytes body(src.size());
  u64 n = 0;
  ASSERT_TRUE(cf_bzip2_compress(src.data(), src.size(), body.data(), body.size(), &n));
  body.resize(n);
  EXPECT_EQ(body, expected);
  EXPECT_EQ(mb_get_block_count(nullptr), blocks_before) << "work memory went back";

  bytes back(src.size());
  unsigned blen = back.size();
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(back.data()), &blen,
                                       reinterpret_cast<char*>(body.data()), body.size(), 0, 0),
            BZ_OK);
  EXPECT_EQ(back, src);
  bytes ours(src.size());
  EXPECT_TRUE(cf_bzip2_decompress(body.data(), body.size(), ours.data(), ours.size()));
  EXPECT_EQ(ours, src);
}

TEST(Bzip2, DamagedShortAndLongStreamsAreRefused) {
  const bytes src = codec_text_block(20000, 8);
  bytes body(src.size());
  u64 n = 0;
  ASSERT_TRUE(cf_bzip2_compress(src.data(), src.size(), body.data(), body.size(), &n));
  body.resize(n);
  // Room for every length tried below, including 20001, so only the stated length or the damage
  // decides.
  bytes out(30000);
  bytes damaged = body;
  damaged[n / 2] ^= 0x01;
  EXPECT_FALSE(cf_bzip2_decompress(damaged.data(), n, out.data(), 20000));
  // The end of a bzip2 stream is a 48-bit marker and a 32-bit CRC, so losing 10 bytes cuts into it
  // and the end is never reached.
  EXPECT_FALSE(cf_bzip2_decompress(body.data(), n - 10, out.data(), 20000));
  EXPECT_FALSE(cf_bzip2_decompress(body.data(), n, out.data(), 19999));
  EXPECT_FALSE(cf_bzip2_decompress(body.data(), n, out.data(), 20001));
  const bytes noise = codec_random_block(20000, 9);
  EXPECT_FALSE(cf_bzip2_compress(noise.data(), noise.size(), body.data(), 1000, &n));
}

// --------------------------------------------------------- Playback LZJB

// A u32 length followed by one mock blocklet, as the playback parser cuts it.
bytes mock_item(u32 length, u32 compressed_length) {
  // The prefix counts only the blocklet, not its own 4 bytes: a length of 4096 makes an item of
  // 4100 bytes.
  bytes item(4 + length);
  std::memcpy(item.data(), &length, 4);
  const u8 hash[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  hx_mocklet_write(length, compressed_length, 16, hash, item.data() + 4);
  return item;
}

// `ok` tells a refusal from a body. The capacity equals the source's size, so a coding that grows
// is refused.
bytes playback(const bytes& src, bool* ok) {
  bytes out(src.size());
  u64 n = 0;
  *ok = cf_playback_compress(10, src.data(), src.size(), out.data(), out.size(), &n);
  out.resize(*ok ? n : 0);
  return out;
}

TEST(Playback, MockBlockletPacksToItsClaimedSizeAndUnpacksExactly) {
  const bytes item = mock_item(4096, 1000);
  bool ok = false;
  const bytes body = playback(item, &ok);
  ASSERT_TRUE(ok);
  // The size follows the claimed 1000 bytes, not the 4100 bytes of the source.
  EXPECT_EQ(body.size(), hx_mocklet_packed_size(1000));
  bytes back(item.size());
  EXPECT_TRUE(cf_playback_decompress(10, body.data(), body.size(), back.data(), back.size()));
  EXPECT_EQ(back, item);
  bytes longer(item.size() + 1);
  EXPECT_FALSE(cf_playback_decompress(10, body.data(), body.size(), longer.data(), longer.size()));
}

TEST(Playback, AlteredMockBlockletIsNeverPackedLossily) {
  bytes item = mock_item(4096, 1000);
  // The 4 skips the length prefix, so the change lands in byte 2000 of the blocklet.
  item[4 + 2000] ^= 0x20;  // the filler no longer matches the pattern
  bool ok = false;
  const bytes body = playback(item, &ok);
  // A refusal is acceptable here; what must not happen is a body that restores different bytes.
  if (ok) {
    bytes back(item.size());
    ASSERT_TRUE(cf_playback_decompress(10, body.data(), body.size(), back.data(), back.size()));
    EXPECT_EQ(back, item);
  }
}

TEST(Playback, OtherDataIsLzjbCoded) {
  const bytes src = codec_text_block(10000, 10);
  bool ok = false;
  const bytes body = playback(src, &ok);
  ASSERT_TRUE(ok);
  bytes lz(src.size());
  u64 n = 0;
  // Uses the same capacity as the playback helper, so the two bodies are made under equal limits.
  ASSERT_TRUE(cf_lzjb_compress(src.data(), src.size(), lz.data(), lz.size(), &n));
  lz.resize(n);
  EXPECT_EQ(body, lz);
  bytes back(src.size());
  EXPECT_TRUE(cf_playback_decompress(10, body.data(), body.size(), back.data(), back.size()));
  EXPECT_EQ(back, src);
  EXPECT_STREQ(cf_playback_get_name(8), "Playback LZ");
  EXPECT_STREQ(cf_playback_get_description(10), "Playback LZJB");
}

}  // namespace
