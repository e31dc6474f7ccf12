// The BLOB parser: the round trip (the stream rebuilt from the blocklets
// byte for byte, every window too) for tar archives made by the Debian tar,
// unfiltered and filtered (auto and directed), over random write splits; a
// test-only filter answering random locations costs deduplication, never
// data; unfiltered streams cut the same whatever the splits.
#include "zarnel/parse/zn_blob_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/filter/zn_filter_testing.h"
#include "zarnel/parse/zn_blob_reassemble_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "testsupport/scratch_dir.h"

namespace {

using namespace zn_testing;

// A ustar archive of `files` files of random sizes up to `largest` bytes;
// half the files repeat one text so the data deduplicates.
std::string tar_stream(int files, u64 largest, u64 seed) {
  std::string dir = test_scratch::path("zn_blob_XXXXXX");
  // mkdtemp replaces the trailing X's in place, so it needs the writable buffer of dir; root
  // copies the finished name.
  std::string root = mkdtemp(dir.data());
  // The fixed seed makes sizes and contents the same on every run, so a failing split can be
  // repeated.
  std::mt19937_64 rng(seed);
  for (int i = 0; i < files; ++i) {
    // The modulus is largest + 1, so sizes run from 0 to largest inclusive and an archive may hold
    // empty files, whose header is followed directly by the next header.
    std::string c(rng() % (largest + 1), '\0');
    // Files with an odd index draw from the four letters a to d, the others from all byte values.
    for (char& ch : c) ch = static_cast<char>(i % 2 ? 'a' + rng() % 4 : rng());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before tar reads it.
    std::ofstream(root + "/f" + std::to_string(i), std::ios::binary) << c;
  }
  // Sorted names, a fixed time and fixed owners keep directory order, the clock and the current
  // user out of the archive. Working from inside root with "." keeps the random directory name out
  // too.
  std::string out =
      run("tar --format=ustar --sort=name --mtime=@1 --owner=0 --group=0 -cf - -C " + root + " .");
  run("rm -rf " + root);
  return out;
}

// googletest builds a new fixture for each test, so a setting changed in one test does not reach
// the next.
class BlobParser : public ::testing::Test {
 protected:
  BlobParser() : settings_(zn_settings_create()) {}
  ~BlobParser() override { zn_settings_destroy(settings_); }

  // Stores the stream with the filter type and write sizes, checks the
  // sums, and returns what was stored.
  StoredBlob store_with(const std::string& stream, u8 type, const std::vector<u64>& writes) {
    zn_blob_parser* p = nullptr;
    EXPECT_EQ(zn_blob_parser_create(settings_, nullptr, 0, nullptr, type, nullptr, &p), 0u);
    StoredBlob blob = store(p, stream, writes, zn_blob_parser_buffer_size(settings_));
    // Every stream byte has to be accounted for exactly once. The unfiltered lengths cover headers
    // as well as data, so their sum is the stream's size even when the data blocklets alone add up
    // to less.
    EXPECT_EQ(blob.unfiltered, stream.size());
    EXPECT_EQ(blob.input, stream.size());
    EXPECT_EQ(zn_blob_parser_get_highest_position(p), stream.size());
    EXPECT_TRUE(blob.metadata_sound);
    EXPECT_LE(blob.largest_metadata, 32768u);
    zn_blob_parser_destroy(p);
    return blob;
  }

  zn_settings* settings_;
};

TEST_F(BlobParser, TarRoundTripEveryTypeAndSplit) {
  FilterRegistrar registrar;
  std::string stream = tar_stream(40, 150000, 1);
  std::mt19937_64 rng(2);
  // 4096 is a multiple of tar's 512-byte block, while 65536 + 3 moves each write further off that
  // grid. 1048576 is larger than the 98266-byte buffer, so one such write cannot be parsed in one
  // go.
  std::vector<std::vector<u64>> splits = {{stream.size()}, {4096}, {65536 + 3}, {1048576}};
  std::vector<u64> random;
  // Adding 1 keeps out empty writes; the sizes run from 1 to 200000.
  for (int i = 0; i < 200; ++i) random.push_back(1 + rng() % 200000);
  splits.push_back(random);
  for (u8 type : {u8{1}, u8{3}, u8{10}}) {
    for (const auto& writes : splits) {
      SCOPED_TRACE(std::to_string(type) + " " + std::to_string(writes[0]));
      StoredBlob blob = store_with(stream, type, writes);
      // Comparing inside ASSERT_TRUE keeps a failure from printing megabytes of archive, which
      // ASSERT_EQ would do.
      ASSERT_TRUE(blob.window(0, stream.size()) == stream);
      if (type != 1) {
        EXPECT_FALSE(blob.metadata.empty());
        // Headers taken out as meta-data no longer count as data, so the data must be strictly
        // shorter than the stream. Without this check a filter that recognised nothing would still
        // pass the round trip.
        EXPECT_LT(blob.data.size(), stream.size());
      } else {
        EXPECT_TRUE(blob.metadata.empty());
      }
      for (int w = 0; w < 20; ++w) {
        u64 from = rng() % stream.size();
        // from is below the stream's size, so the modulus is at least 1 and the window never runs
        // past the end. With from 10 bytes before the end, n is 1 to 10.
        u64 n = 1 + rng() % std::min<u64>(300000, stream.size() - from);
        ASSERT_TRUE(blob.window(from, n) == stream.substr(from, n)) << from << " " << n;
      }
    }
  }
}

// A tree's archive by the Debian cpio in newc form.
std::string cpio_stream(int files, u64 largest, u64 seed) {
  std::string dir = test_scratch::path("zn_blobc_XXXXXX");
  std::string root = mkdtemp(dir.data());
  std::mt19937_64 rng(seed);
  for (int i = 0; i < files; ++i) {
    std::string c(rng() % (largest + 1), '\0');
    for (char& ch : c) ch = static_cast<char>(rng());
    std::ofstream(root + "/c" + std::to_string(i), std::ios::binary) << c;
  }
  // Sorting in the C locale fixes the member order whatever the user's locale. cpio reports its
  // block count on stderr, which is discarded. File times and inode numbers are not fixed here, so
  // the headers, unlike the contents, can differ between runs.
  std::string out = run("cd " + root + " && find . | LC_ALL=C sort | cpio -o -H newc 2>/dev/null");
  run("rm -rf " + root);
  return out;
}

TEST_F(BlobParser, MixturesNestingGarbageAndDamage) {
  FilterRegistrar registrar;
  std::mt19937_64 rng(12);
  std::string tar = tar_stream(12, 40000, 6);
  std::string cpio = cpio_stream(12, 40000, 7);
  // 5000 is not a multiple of 512, so what follows the garbage lies off the block grid of the
  // first tar: the cpio starts 392 bytes into a block. A filter that looked only at multiples of
  // 512 would miss it.
  std::string garbage(5000, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  // A tar whose members include a tar and a cpio archive.
  std::string dir = test_scratch::path("zn_nest_XXXXXX");
  std::string root = mkdtemp(dir.data());
  std::ofstream(root + "/inner.tar", std::ios::binary) << tar;
  std::ofstream(root + "/inner.cpio", std::ios::binary) << cpio;
  std::string nested = run("tar --format=ustar -cf - -C " + root + " .");
  run("rm -rf " + root);
  // The flips change single bits and never the length, so damaged headers still stand at their old
  // offsets, and damaged size fields can point anywhere.
  std::string flipped = tar;
  for (int i = 0; i < 40; ++i)
    flipped[rng() % flipped.size()] ^= static_cast<char>(1 << (rng() % 8));
  struct Case {
    const char* what;
    std::string stream;
  } cases[] = {
      {"cpio", cpio},
      {"tar, garbage, cpio, garbage, tar", tar + garbage + cpio + garbage + tar},
      {"nested archives", nested},
      {"bit-flipped tar", flipped},
      {"truncated cpio", cpio.substr(0, cpio.size() / 3 + 101)},
  };
  for (const Case& c : cases) {
    for (u8 type : {u8{3}, u8{10}, u8{20}}) {
      for (const std::vector<u64>& writes :
           {std::vector<u64>{c.stream.size()}, std::vector<u64>{4093, 1, 70000}}) {
        SCOPED_TRACE(std::string(c.what) + " type " + std::to_string(type));
        StoredBlob blob = store_with(c.stream, type, writes);
        // Only the round trip and the sums are checked, not how much meta-data was found, because
        // damaged or truncated input need not yield a given amount.
        ASSERT_TRUE(blob.window(0, c.stream.size()) == c.stream);
      }
    }
  }
}

TEST_F(BlobParser, SmallWritesAndTruncatedStreams) {
  FilterRegistrar registrar;
  std::string stream = tar_stream(6, 3000, 3);
  // 700 ends inside a header: the first entry is the directory itself, a 512-byte header without
  // data, so the cut falls 188 bytes into the second header.
  for (u64 cut : {stream.size(), stream.size() / 2 + 17, u64{700}}) {
    std::string s = stream.substr(0, cut);
    // One-byte writes spread a 512-byte header over 512 writes. In the last list 511 stops one
    // byte short of the first header's end and the 2 that follows straddles it.
    for (const std::vector<u64>& writes :
         {std::vector<u64>{1}, std::vector<u64>{7}, std::vector<u64>{511, 2, 513}}) {
      StoredBlob blob = store_with(s, 3, writes);
      ASSERT_TRUE(blob.window(0, s.size()) == s) << cut << " " << writes[0];
    }
  }
}

// A filter answering random headers, boundaries and markers wherever its
// one-byte magic "Q" stands.
std::mt19937_64 g_chaos(5);
// The callbacks are lambdas without captures, as plain function pointers require, so their
// generator has to be global. It is not reseeded between stores: a second store of the same stream
// gets different answers.
void chaos_register(zn_filter_registration* r) {
  zn_filter_fill_registration(r, "chaos", 41, "1", 1, "Q", 1, 64);
  r->create = zn_filter_create_none;
  r->destroy = zn_filter_destroy_none;
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = zn_filter_advance_none;
  r->get_magic_offset = [](void*, log_object*, u64*, u64 at, const u8*, u32) -> i64 {
    // The answer lies between 0 and the smaller of at and 69: for at = 10 it is 0 to 10, for at =
    // 500 it is 0 to 69. The + 1 avoids a modulus of zero when at is 0.
    return static_cast<i64>(g_chaos() % (at + 1) % 70);
  };
  r->process_header = [](void*, log_object*, zn_filter_result* res, u64*, i64 pos, const u8*,
                         u32 available) -> u32 {
    u64 roll = g_chaos();
    // One roll decides the type, and this test comes first: 35 is divisible by 7 and 5 and gives a
    // partial answer, 10 gives a skip, 11 a header. A partial answer leaves the other result
    // fields untouched.
    if (roll % 7 == 0) {
      res->type = MIVO_FILTER_PARTIAL;
      return 0;
    }
    res->type = roll % 5 == 0 ? MIVO_FILTER_SKIP : MIVO_FILTER_HEADER;
    // The length is 1 to 90, or 1 to available when that is smaller. The inner max keeps the
    // modulus from being zero when available is 0.
    res->header_length =
        static_cast<u32>(1 + g_chaos() % std::max<u32>(1, std::min<u32>(available, 90)));
    // The range is pos - 100 to pos + 2899, so the next header may be announced before the current
    // one, inside it, or at a negative offset near the start of the stream.
    res->next_header_offset = pos + static_cast<i64>(g_chaos() % 3000) - 100;
    if (g_chaos() % 3 == 0) {
      res->boundary = 1;
      res->boundary_offset = pos + static_cast<i64>(g_chaos() % 3000);
    }
    // Drawn independently of the boundary, so an answer can carry both, either or neither. The
    // padding may have length 0, overlap the header or reach past the end of the stream.
    if (g_chaos() % 3 == 0) {
      res->marker_type = MIVO_MARKER_PADDING;
      res->marker_offset = pos + static_cast<i64>(g_chaos() % 3000);
      res->marker_length = static_cast<u32>(g_chaos() % 5000);
    }
    return 0;
  };
}

TEST_F(BlobParser, RandomLocationsCostOnlyDeduplication) {
  FilterRegistrar registrar([](zn_filter_register_fn reg) {
    zn_filter_registration r = {};
    chaos_register(&r);
    reg(&r);
  });
  std::mt19937_64 rng(9);
  std::string stream(600000, '\0');
  // The modulus 9 leaves out the literal's terminating zero. Two of the nine characters are Q, so
  // about 133000 of the 600000 bytes look like the start of a header.
  for (char& c : stream) c = "QQxyz0123"[rng() % 9];
  zn_settings_set_integer(settings_, ZN_SETTING_FilterScanWindow, -1);
  for (const std::vector<u64>& writes :
       {std::vector<u64>{stream.size()}, std::vector<u64>{1000, 33333, 7}}) {
    StoredBlob blob = store_with(stream, 3, writes);
    EXPECT_FALSE(blob.metadata.empty());
    ASSERT_TRUE(blob.window(0, stream.size()) == stream);
    for (int w = 0; w < 20; ++w) {
      u64 from = rng() % stream.size();
      u64 n = 1 + rng() % (stream.size() - from);
      ASSERT_TRUE(blob.window(from, n) == stream.substr(from, n));
    }
  }
}

TEST_F(BlobParser, UnfilteredBlockletsDoNotDependOnSplits) {
  FilterRegistrar registrar;
  std::mt19937_64 rng(4);
  std::string stream(900000, '\0');
  for (char& c : stream) c = static_cast<char>(rng());
  // The reference cut: the whole stream in one write. The loops below must reproduce its blocklet
  // lengths in order, which means the same cut points.
  StoredBlob whole = store_with(stream, 1, {stream.size()});
  // The buffer a filtering store is bound to, and the far wider parses an
  // unfiltered store makes (the whole stream in one parse here).
  for (const bool wide : {false, true}) {
    for (const std::vector<u64>& writes :
         {std::vector<u64>{4096}, std::vector<u64>{77777, 3, 100000}}) {
      zn_blob_parser* p = nullptr;
      ASSERT_EQ(zn_blob_parser_create(settings_, nullptr, 0, nullptr, 1, nullptr, &p), 0u);
      // 4 MiB exceeds the 900000-byte stream, so the wide buffer never limits a parse; the narrow
      // one is 98266 bytes.
      const u64 buffer = wide ? u64{4} << 20 : zn_blob_parser_buffer_size(settings_);
      StoredBlob blob = store(p, stream, writes, buffer);
      zn_blob_parser_destroy(p);
      EXPECT_EQ(blob.lengths, whole.lengths) << wide;
    }
  }
}

// A lent strip buffer: a filtered parse writes its data there (so a
// caller can keep the blocklets without copying them), and the blocklets
// are the same as with the parser's own buffer; a buffer shorter than the
// parse's input is passed over.
TEST_F(BlobParser, LentStripBufferHoldsTheDataBlocklets) {
  FilterRegistrar registrar;
  const std::string stream = tar_stream(12, 60000, 9);
  struct Seen {
    std::vector<std::string> hashes;
    u64 data = 0;     // data blocklets
    u64 in_lent = 0;  // of them, in the lent buffer
  };
  auto parse = [&](std::string* lent) {
    zn_blob_parser* p = nullptr;
    EXPECT_EQ(zn_blob_parser_create(settings_, nullptr, 0, nullptr, 3, nullptr, &p), 0u);
    if (lent) {
      // The loan is made before the parse because it serves the parses that follow it.
      zn_blob_parser_lend_strip_buffer(p, reinterpret_cast<u8*>(lent->data()), lent->size());
    }
    EXPECT_EQ(
        zn_blob_parser_parse(p, reinterpret_cast<const u8*>(stream.data()), 0, stream.size(), true),
        0u);
    Seen seen;
    zn_parsed_blocklet b;
    while (zn_blob_parser_next_blocklet(p, &b) == 1) {
      seen.hashes.emplace_back(reinterpret_cast<const char*>(b.hash.bytes), b.hash.width);
      // Meta-data blocklets point into the parser's own metadata blocklets whatever was lent, so
      // only plain, non-empty data blocklets are counted.
      if (b.flags & (ZN_BLOCKLET_META_DATA | ZN_BLOCKLET_PATTERN) || b.length == 0) continue;
      seen.data++;
      const auto* at = reinterpret_cast<const char*>(b.data);
      // Both ends are checked, so a blocklet that only starts in the loan does not count.
      if (lent && at >= lent->data() && at + b.length <= lent->data() + lent->size())
        seen.in_lent++;
    }
    zn_blob_parser_destroy(p);
    return seen;
  };
  const Seen own = parse(nullptr);
  ASSERT_GT(own.data, 0u);
  std::string lent(stream.size(), '\0');
  const Seen with_loan = parse(&lent);
  EXPECT_EQ(with_loan.hashes, own.hashes);
  EXPECT_EQ(with_loan.in_lent, with_loan.data);
  // One byte less than the input is already too short. The loan is measured against the parse's
  // input, not against the smaller amount of data left after stripping.
  std::string short_loan(stream.size() - 1, '\0');
  const Seen passed_over = parse(&short_loan);
  EXPECT_EQ(passed_over.hashes, own.hashes);
  EXPECT_EQ(passed_over.in_lent, 0u);
}

TEST_F(BlobParser, HeaderLongerThanABlockletSpansSeveralMetadataBlocklets) {
  FilterRegistrar registrar;
  // A pax global header of about 120 KiB, longer than the store's buffer:
  // its records split at 32768 - 19 and arrive over several calls.
  std::string dir = test_scratch::path("zn_pax_XXXXXX");
  std::string root = mkdtemp(dir.data());
  std::ofstream(root + "/a", std::ios::binary) << std::string(5000, 'a');
  std::string opts;
  for (int i = 0; i < 4; ++i) {
    // Each round uses another keyword, comment0 to comment3, so no value replaces an earlier one
    // and all 120000 bytes reach the header.
    opts += " --pax-option=comment" + std::to_string(i) + "=" + std::string(30000, 'k');
  }
  std::string pax = run("tar --format=pax" + opts + " -cf - -C " + root + " .");
  run("rm -rf " + root);
  // Makes sure tar really wrote the long records; otherwise the checks below would test an
  // ordinary small archive.
  ASSERT_GT(pax.size(), 120000u);
  for (const std::vector<u64>& writes : {std::vector<u64>{pax.size()}, std::vector<u64>{9000}}) {
    StoredBlob blob = store_with(pax, 3, writes);
    u64 meta = 0;
    for (const std::string& m : blob.metadata) meta += m.size();
    EXPECT_GT(meta, 100000u);             // the long header whole, as several records
    EXPECT_GE(blob.metadata.size(), 3u);  // in successive blocklets of at most 32768
    EXPECT_TRUE(blob.window(0, pax.size()) == pax);
  }
}

TEST_F(BlobParser, ShortLastBlockletWaitsForMoreUnlessFinal) {
  FilterRegistrar registrar;
  std::mt19937_64 rng(13);
  std::string s(200000, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  for (bool final : {false, true}) {
    zn_blob_parser* p = nullptr;
    ASSERT_EQ(zn_blob_parser_create(settings_, nullptr, 0, nullptr, 1, nullptr, &p), 0u);
    zn_blob_parser_parse(p, reinterpret_cast<const u8*>(s.data()), 0, s.size(), final);
    zn_parsed_blocklet b;
    u64 handed = 0;
    while (zn_blob_parser_next_blocklet(p, &b) == 1) {
      EXPECT_EQ(b.flags, u32{ZN_BLOCKLET_SKIPPED_FILTER});
      EXPECT_EQ(b.unfiltered_length, b.length);
      handed += b.length;
    }
    // Read after the loop, when every blocklet has been handed out, so the count must equal the
    // sum of their lengths.
    EXPECT_EQ(zn_blob_parser_get_consumed(p), handed);
    if (final) {
      EXPECT_EQ(handed, s.size());
    } else {
      // Without final the tail is held back, since later bytes could still move its cut. The rest
      // has to fit the store's buffer, which must carry it into the next parse.
      EXPECT_LT(handed, s.size());
      EXPECT_LE(s.size() - handed, zn_blob_parser_buffer_size(settings_));
    }
    zn_blob_parser_destroy(p);
  }
}

TEST_F(BlobParser, FillBlockletsAreFlaggedPatterns) {
  FilterRegistrar registrar;
  zn_pattern_blocklet_matcher* m =
      zn_pattern_blocklet_matcher_create(32768, zn_settings_get_hash_function(settings_));
  // Ten times the maximum blocklet length of one repeated byte, so full-length fill blocklets can
  // occur.
  std::string zeros(10 * 32768, '\0');
  zn_blob_parser* p = nullptr;
  ASSERT_EQ(zn_blob_parser_create(settings_, m, 1, nullptr, 3, nullptr, &p), 0u);
  zn_blob_parser_parse(p, reinterpret_cast<const u8*>(zeros.data()), 0, zeros.size(), true);
  zn_parsed_blocklet b;
  u64 patterns = 0;
  while (zn_blob_parser_next_blocklet(p, &b) == 1) {
    if (b.flags & ZN_BLOCKLET_PATTERN) {
      EXPECT_EQ(b.pattern, 0u);
      ++patterns;
    }
  }
  EXPECT_GT(patterns, 0u);
  // The matcher has to outlive the parser, so the parser goes first.
  zn_blob_parser_destroy(p);
  zn_pattern_blocklet_matcher_destroy(m);
}

TEST_F(BlobParser, PendingBlockletsAssert) {
  FilterRegistrar registrar;
  zn_blob_parser* p = nullptr;
  ASSERT_EQ(zn_blob_parser_create(settings_, nullptr, 0, nullptr, 3, nullptr, &p), 0u);
  std::string s(100000, 'x');
  // No blocklet is taken after this parse, so the next call finds them pending.
  zn_blob_parser_parse(p, reinterpret_cast<const u8*>(s.data()), 0, s.size(), true);
  EXPECT_EQ(hx::assertion_message([&] {
              zn_blob_parser_parse(p, reinterpret_cast<const u8*>(s.data()), 0, s.size(), true);
            }),
            "Not all previous parsed blocklets returned.");
  zn_parsed_blocklet b;
  // Takes the pending blocklets before the parser is destroyed.
  while (zn_blob_parser_next_blocklet(p, &b) == 1) {
  }
  zn_blob_parser_destroy(p);
  // With the default maximum of 32768 this is 98304 - 38 = 98266; a changed default shows up here.
  EXPECT_EQ(zn_blob_parser_buffer_size(settings_), 3u * 32768 - 38);
}

}  // namespace
