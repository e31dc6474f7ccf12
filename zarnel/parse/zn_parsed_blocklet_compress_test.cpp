// Parsed blocklets compressed, verified, decompressed and damaged: what
// stays plain, what each verification catches, and the check of a
// received blocklet before it is stored.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

namespace {

class ParsedBlockletCompression : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The library is process-wide, so it is
  // initialised only when nothing earlier did it, and it must be up before SetUp creates the
  // hasher.
  static void SetUpTestSuite() {
    if (!hxlib_is_initialised()) {
      ASSERT_TRUE(hxlib_initialise());
    }
  }
  void SetUp() override { hasher_ = sg_create(SG_MD5); }
  void TearDown() override { sg_destroy(hasher_); }

  // A plain data blocklet over `bytes`, hashed with MD5.
  zn_parsed_blocklet plain(const std::string& bytes, u32 flags = 0) {
    // An MD5 digest is 16 bytes, the hash length handed to the initialiser below.
    u8 digest[16];
    sg_whole(hasher_, bytes.data(), bytes.size(), digest);
    // A meta-data blocklet must have an unfiltered length of 0, while a data blocklet here gets
    // its full length. Without this distinction the checked initialiser would refuse the record.
    const bool meta = (flags & ZN_BLOCKLET_META_DATA) != 0;
    // The record points into `bytes` and does not copy them, so the string passed in has to
    // outlive the returned record.
    zn_parsed_blocklet b;
    zn_parsed_blocklet_initialise_checked(&b, reinterpret_cast<const u8*>(bytes.data()),
                                          bytes.size(), 0, bytes.size(), meta ? 0 : bytes.size(),
                                          flags, 0, 0, digest, 16);
    return b;
  }
  // `b` compressed with LZJB at header version 2, into this fixture's buffers.
  zn_parsed_blocklet compressed(zn_parsed_blocklet b, u32 version = 2) {
    // The working buffer needs 4 bytes more than the blocklet, and the output buffer another 32
    // for the block header. For 8192 bytes that makes 8196 and 8228.
    work_.resize(b.length + 4);
    out_.resize(b.length + 4 + 32);
    // `b` is this method's own copy and is updated in place, so the caller's record goes on
    // describing the plain bytes. Data that does not shrink is no error: the call still returns 0.
    const u64 es = zn_parsed_blocklet_compress(&b, COMPRESS_LZ_JB, version, work_.data(),
                                               work_.size(), out_.data(), out_.size());
    EXPECT_EQ(es, 0u);
    return b;
  }
  // Turns an error into its bare code and frees it, so the message cannot be read afterwards.
  // Tests that compare texts keep the error and free it themselves.
  static u32 code_of(u64 es) {
    if (es == 0) return 0;
    const u32 code = es_code(es);
    es_free(es);
    return code;
  }

  signature* hasher_ = nullptr;
  // A compressed record points into out_. The next call of compressed() overwrites or moves that
  // buffer, so only the latest compressed record can be used.
  std::vector<u8> work_, out_;
};

// Appends whole 29-byte phrases and cuts the surplus: for n = 100, four phrases give 116 bytes,
// which are trimmed to 100.
std::string repeating(u64 n) {
  std::string s;
  while (s.size() < n) s += "the same words over and over ";
  s.resize(n);
  return s;
}

// Takes the low byte of each state of a xorshift generator. The fixed seed gives the same bytes on
// every run, and it must not be zero, because xorshift never leaves zero.
std::string noise(u64 n) {
  std::string s(n, '\0');
  u64 x = 0x9E3779B97F4A7C15ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

TEST_F(ParsedBlockletCompression, WhatCompressesAndWhatStaysPlain) {
  struct Case {
    const char* name;
    std::string bytes;
    u32 version;
    bool compresses;
  } cases[] = {
      {"repeating text, version 2", repeating(8192), 2, true},
      {"repeating text, version 3", repeating(8192), 3, true},
      {"noise", noise(8192), 2, false},
      // A block never fits in fewer bytes than its 32-byte header.
      {"shorter than a header", std::string(20, 'a'), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept as the plain reference: its data pointer supplies the expected bytes for the
    // decompression below and shows whether an incompressible blocklet was left in place.
    const zn_parsed_blocklet before = plain(c.bytes);
    const zn_parsed_blocklet b = compressed(before, c.version);
    EXPECT_EQ(zn_parsed_blocklet_validate(&b), 0u);
    if (c.compresses) {
      // Compared as a whole and not as a single bit, so a stray second flag would fail the test
      // too.
      EXPECT_EQ(b.flags, u32{ZN_BLOCKLET_COMPRESSED});
      EXPECT_EQ(b.data, out_.data());
      EXPECT_GT(b.compressed_length, 32u);
      EXPECT_LT(b.compressed_length, b.length);
      EXPECT_EQ(compress_header_peek_algorithm(b.data, b.compressed_length), u32{COMPRESS_LZ_JB});
    } else {
      EXPECT_EQ(b.flags, u32{ZN_BLOCKLET_INCOMPRESSIBLE});
      // An incompressible blocklet still points at the caller's bytes and not at the output
      // buffer. The flag alone records that compression was tried.
      EXPECT_EQ(b.data, before.data);
      EXPECT_EQ(b.compressed_length, 0u);
    }
    // With false only the CRCs of a compressed block are checked; with true the contents are
    // hashed as well. Plain blocklets have to pass both forms too.
    EXPECT_TRUE(zn_parsed_blocklet_verify(&b, hasher_, false));
    EXPECT_TRUE(zn_parsed_blocklet_verify(&b, hasher_, true));
    bool equal = false;
    // Decompression compares its result with the bytes passed in and reports through `equal`. It
    // works for plain blocklets too, so the caller need not look at the flags.
    EXPECT_EQ(zn_parsed_blocklet_decompress(&b, before.data, &equal), 0u);
    EXPECT_TRUE(equal);
    std::string other = c.bytes;
    // Flipping one bit of the last byte forces the comparison to run to the end. A difference is a
    // result and not a failure, so the call still returns 0.
    other.back() ^= 1;
    EXPECT_EQ(zn_parsed_blocklet_decompress(&b, reinterpret_cast<const u8*>(other.data()), &equal),
              0u);
    EXPECT_FALSE(equal);
  }
}

TEST_F(ParsedBlockletCompression, BufferSizesAreTheCallersToGetRight) {
  zn_parsed_blocklet b = plain(repeating(100));
  // For 100 bytes the working buffer needs 104 and the output 136. Here only the working buffer is
  // short, by one byte, so the first assertion can have no other cause.
  std::vector<u8> small(103), out(136);
  EXPECT_EQ(hx::assertion_message([&] {
              zn_parsed_blocklet_compress(&b, COMPRESS_LZ_JB, 2, small.data(), small.size(),
                                          out.data(), out.size());
            }),
            "Insufficient working buffer.");
  std::vector<u8> work(104);
  EXPECT_EQ(hx::assertion_message([&] {
              // Now the working buffer is exact and the output is one byte short, 135 instead of
              // 136.
              zn_parsed_blocklet_compress(&b, COMPRESS_LZ_JB, 2, work.data(), work.size(),
                                          out.data(), out.size() - 1);
            }),
            "Insufficient compressed buffer.");
}

TEST_F(ParsedBlockletCompression, ABlockOfAnotherLengthIsAMismatch) {
  const std::string bytes = repeating(4096);
  zn_parsed_blocklet b = compressed(plain(bytes));
  ASSERT_TRUE(b.flags & ZN_BLOCKLET_COMPRESSED);
  // All three lengths change together because a data blocklet's input length must equal its
  // length. The record stays consistent, and only decompression can notice the mismatch.
  b.length = b.input_length = b.unfiltered_length = 4000;  // the block holds 4096 + 4
  // Starts as true, so the check below proves that a failing call also clears it.
  bool equal = true;
  const u64 es =
      zn_parsed_blocklet_decompress(&b, reinterpret_cast<const u8*>(bytes.data()), &equal);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), u32{ZN_ERROR_CORRUPTION});
  EXPECT_STREQ(es_message(es, 0),
               "Blocklet length mismatch after decompression. Expected 4004, got 4100.");
  es_free(es);
  EXPECT_FALSE(equal);
  // The length mismatch is found even without hashing.
  EXPECT_FALSE(zn_parsed_blocklet_verify(&b, hasher_, false));
}

// Each damaged copy fails full verification; only a block broken in its
// bytes also fails the CRC-only check, since a recompressed one is a sound
// block of the wrong bytes.
TEST_F(ParsedBlockletCompression, CorruptCopiesFailFullVerification) {
  const std::string bytes = repeating(8192);
  const zn_parsed_blocklet p = plain(bytes);
  // `c` stays usable throughout the loop because compressed() is not called again in this test.
  const zn_parsed_blocklet c = compressed(p);
  struct Case {
    const char* name;
    bool compressed;
    bool recompress;
    bool passes_crc_only;
  } cases[] = {
      {"compressed, recompressed", true, true, true},
      {"compressed, bytes changed", true, false, false},
      {"plain", false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    zn_parsed_blocklet copy;
    u8* buffer = nullptr;
    if (k.compressed) {
      // The damaged copy gets a newly allocated buffer, which the caller has to free with mb_free.
      // The source record and its bytes stay intact for the next case.
      ASSERT_EQ(zn_parsed_blocklet_corrupt_compressed(&c, k.recompress, &copy, &buffer), 0u);
      EXPECT_TRUE(copy.flags & ZN_BLOCKLET_COMPRESSED);
    } else {
      zn_parsed_blocklet_corrupt_plain(&p, &copy, &buffer);
    }
    EXPECT_EQ(copy.data, buffer);
    // A plain blocklet has no block CRC to fall back on, so its damage is found with either
    // setting. The recompressed copy is the only one that passes here.
    EXPECT_EQ(zn_parsed_blocklet_verify(&copy, hasher_, false), k.passes_crc_only);
    EXPECT_FALSE(zn_parsed_blocklet_verify(&copy, hasher_, true));
    bool equal = true;
    const u64 es = zn_parsed_blocklet_decompress(&copy, p.data, &equal);
    // Where there is no broken block, decompression succeeds and the damage shows only in the
    // comparison. Changed bytes inside a block make the decompression itself fail.
    if (k.recompress || !k.compressed) {
      EXPECT_EQ(es, 0u);
      EXPECT_FALSE(equal);
    } else {
      EXPECT_NE(code_of(es), 0u);
    }
    // What a receiver does with it: refused, the record left alone.
    std::vector<u8> room(bytes.size() + 4);
    zn_parsed_blocklet received = copy;
    // Expanding includes the hash check, so even the recompressed copy with valid CRCs is refused.
    const u64 expand = zn_parsed_blocklet_expand(&received, hasher_, room.data(), room.size());
    ASSERT_NE(expand, 0u);
    EXPECT_EQ(es_code(expand), u32{ZN_ERROR_NETWORK});
    EXPECT_STREQ(es_message(expand, 0), "Blocklet hash or CRC does not match contents.");
    es_free(expand);
    EXPECT_EQ(received.data, copy.data);
    EXPECT_EQ(received.flags, copy.flags);
    mb_free(buffer);
  }
  // `p` is plain, so asking for a compressed corruption is a caller's mistake and ends in an
  // assertion, not in an error code.
  EXPECT_EQ(hx::assertion_message([&] {
              zn_parsed_blocklet copy;
              u8* buffer = nullptr;
              zn_parsed_blocklet_corrupt_compressed(&p, true, &copy, &buffer);
            }),
            "Blocklet is not compressed.");
}

TEST_F(ParsedBlockletCompression, AReceivedBlockletIsDecodedAndChecked) {
  const std::string bytes = repeating(8192);
  // The decoded block carries 4 bytes ahead of the contents, so the room must be that much larger.
  // The same 4 bytes explain the data pointer expected below.
  std::vector<u8> room(bytes.size() + 4);

  // Compressed and sound: the record now describes the plain bytes.
  zn_parsed_blocklet b = compressed(plain(bytes));
  // On success the record points into `room` and no longer into out_, so `room` must live as long
  // as the record is used.
  ASSERT_EQ(zn_parsed_blocklet_expand(&b, hasher_, room.data(), room.size()), 0u);
  EXPECT_EQ(b.flags, 0u);
  EXPECT_EQ(b.compressed_length, 0u);
  EXPECT_EQ(b.data, room.data() + 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.length), bytes);
  EXPECT_EQ(zn_parsed_blocklet_validate(&b), 0u);

  // Plain and sound: left where it is.
  zn_parsed_blocklet p = plain(bytes);
  ASSERT_EQ(zn_parsed_blocklet_expand(&p, hasher_, room.data(), room.size()), 0u);
  EXPECT_EQ(p.data, reinterpret_cast<const u8*>(bytes.data()));

  // Each spoiler edits the record after compression, so the block itself stays sound. A length of
  // 9000 needs 9004 bytes but the room has 8196, and this gets a protocol error where the others
  // get a network error.
  struct Case {
    const char* name;
    std::function<void(zn_parsed_blocklet*)> spoil;
    u32 code;
  } cases[] = {
      // The menu said another length: the block's CRCs hold, its length
      // does not.
      {"menu length shorter",
       [](zn_parsed_blocklet* r) { r->length = r->input_length = r->unfiltered_length -= 1; },
       ZN_ERROR_NETWORK},
      {"menu hash other", [](zn_parsed_blocklet* r) { r->hash.bytes[3] ^= 1; }, ZN_ERROR_NETWORK},
      {"no data", [](zn_parsed_blocklet* r) { r->data = nullptr; }, ZN_ERROR_NETWORK},
      {"longer than the buffer",
       [](zn_parsed_blocklet* r) { r->length = r->input_length = r->unfiltered_length = 9000; },
       ZN_ERROR_ZNP4_PROTOCOL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, since the previous spoiler changed its record.
    zn_parsed_blocklet r = compressed(plain(bytes));
    c.spoil(&r);
    // Taken after the spoiling, so the checks below show that a refused expand leaves the record
    // as it was handed in.
    const zn_parsed_blocklet before = r;
    EXPECT_EQ(code_of(zn_parsed_blocklet_expand(&r, hasher_, room.data(), room.size())), c.code);
    EXPECT_EQ(r.data, before.data);
    EXPECT_EQ(r.flags, before.flags);
  }
}

TEST_F(ParsedBlockletCompression, AReceivedMetaDataBlockletMustHoldSoundRecords) {
  std::vector<u8> header(40, 'h');
  zn_meta_data record;
  zn_meta_data_initialise(&record, 3, 1, 0, 512, header.data(), header.size());
  // Sized for exactly one record, its fixed part plus the 40 header bytes, so nothing trails
  // behind it.
  std::string serialised(header.size() + ZN_META_DATA_HEADER_SIZE, '\0');
  zn_meta_data_serialise(&record, reinterpret_cast<u8*>(serialised.data()), serialised.size());
  std::vector<u8> room(serialised.size() + 4);

  zn_parsed_blocklet sound = plain(serialised, ZN_BLOCKLET_META_DATA);
  EXPECT_EQ(zn_parsed_blocklet_expand(&sound, hasher_, room.data(), room.size()), 0u);

  // Bytes that hash right but are no records.
  const std::string junk(serialised.size(), 'j');
  // The junk has the length of the sound blocklet and a digest of its own, so length and hash
  // checks pass and only the reading of the records can refuse it.
  zn_parsed_blocklet bad = plain(junk, ZN_BLOCKLET_META_DATA);
  EXPECT_EQ(code_of(zn_parsed_blocklet_expand(&bad, hasher_, room.data(), room.size())),
            u32{ZN_ERROR_NETWORK});
}

}  // namespace
