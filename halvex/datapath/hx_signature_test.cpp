// Signature registry, objects and batches: every id against its answer
// table, the object operations, sg_many against one-at-a-time hashing, and
// the checks that guard misuse.
#include "halvex/datapath/hx_signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvex/datapath/hx_mocklet.h"
#include "halvex/datapath/hx_sf_checksum.h"
#include "halvex/datapath/hx_sf_md.h"
#include "halvex/datapath/hx_sf_sha.h"
#include "halvex/datapath/hx_sf_snefru.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_lowlevel.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// Emits the high nibble first in upper case, so 0xD4 becomes "D4" and the text compares directly
// with what sg_get_hex_answer returns.
std::string hex_of(const u8* bytes, u64 n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (u64 i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0xF];
  }
  return s;
}

// The reference the other tests compare against: a fresh object fed in a single block. The text is
// copied into a std::string before sg_destroy, so the result does not depend on the object's
// lifetime.
std::string whole_hex(u32 id, const void* data, u64 length) {
  signature* s = sg_create(id);
  sg_add_block(s, data, length);
  std::string hex = sg_get_hex_answer(s);
  sg_destroy(s);
  return hex;
}

// The same n and seed give the same bytes on each run, which keeps a failure repeatable. Each byte
// is the low 8 bits of one 64-bit draw.
std::vector<u8> signature_random_bytes(u64 n, u64 seed) {
  std::vector<u8> v(n);
  std::mt19937_64 rng(seed);
  for (auto& b : v) b = static_cast<u8>(rng());
  return v;
}

// ------------------------------------------------------------ answer tables

// The answer functions hold the published digests (or the values that follow
// from each function's rule); sg_test feeds every standard input byte by
// byte and, thoroughly, the two long inputs block by block and sg_many.
class EveryFunction : public ::testing::TestWithParam<u32> {};

TEST_P(EveryFunction, PassesItsThoroughSelfTest) {
  // Turns a failed assertion inside sg_test into an exception, which EXPECT_NO_THROW then reports
  // against this id.
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  EXPECT_NO_THROW(sg_test(GetParam(), true));
}

// The functions with a fixed answer (all but random).
class EveryFixedFunction : public ::testing::TestWithParam<u32> {};

TEST_P(EveryFixedFunction, SplitFeedingGivesTheWholeAnswer) {
  const u32 id = GetParam();
  const auto data = signature_random_bytes(1000, id);
  const std::string whole = whole_hex(id, data.data(), data.size());
  signature* s = sg_create(id);
  // Splits that cross every block size of the families (16, 32, 48, 64).
  u64 at = 0;
  // Pieces grow by one byte: sizes 1 to 44 cover 990 bytes and the next is cut to the 10 that
  // remain. Piece ends therefore drift across block boundaries instead of settling on them, which
  // exercises the carry of partial blocks between calls.
  for (u64 step = 1; at < data.size(); step = step % 67 + 1) {
    const u64 n = std::min<u64>(step, data.size() - at);
    sg_add_block(s, data.data() + at, n);
    sg_add_block(s, nullptr, 0);  // an empty block changes nothing
    at += n;
  }
  EXPECT_EQ(whole, sg_get_hex_answer(s));
  EXPECT_EQ(sg_get_byte_count(s), data.size());
  sg_destroy(s);
}

// Reading an answer must finish the hash without padding the running state. 100 is no multiple of
// 16, 32, 48 or 64, so a partial block is pending at the first read; if that read disturbed it,
// the 300-byte answer would differ.
TEST_P(EveryFixedFunction, RetrieveLeavesTheObjectRunning) {
  const u32 id = GetParam();
  const auto data = signature_random_bytes(300, 7 + id);
  signature* s = sg_create(id);
  sg_add_block(s, data.data(), 100);
  EXPECT_EQ(whole_hex(id, data.data(), 100), sg_get_hex_answer(s));
  sg_add_block(s, data.data() + 100, 200);
  EXPECT_EQ(whole_hex(id, data.data(), 300), sg_get_hex_answer(s));
  sg_destroy(s);
}

// The copy is fed on before the original is read, so any state shared between the two would spoil
// the original's 77-byte answer. The split at 77 falls inside a block, and the copy's count must
// include the inherited bytes: 77 + 123 = 200.
TEST_P(EveryFixedFunction, CopyCarriesTheStateOn) {
  const u32 id = GetParam();
  const auto data = signature_random_bytes(200, 11 + id);
  signature* s = sg_create(id);
  sg_add_block(s, data.data(), 77);
  signature* c = sg_copy(s);
  sg_add_block(c, data.data() + 77, 123);
  EXPECT_EQ(whole_hex(id, data.data(), 200), sg_get_hex_answer(c));
  EXPECT_EQ(whole_hex(id, data.data(), 77), sg_get_hex_answer(s));
  EXPECT_EQ(sg_get_byte_count(c), 200u);
  sg_destroy(c);
  sg_destroy(s);
}

TEST_P(EveryFunction, WidthAndNamesFollowTheEntry) {
  const u32 id = GetParam();
  signature* s = sg_create(id);
  EXPECT_EQ(sg_get_id(s), id);
  EXPECT_EQ(sg_get_width(s), sg_width_of(id));
  EXPECT_STREQ(sg_get_nickname(s), sg_nickname_of(id));
  // rfind with position 0 can match only at the start, so this checks that the full name begins
  // with the nickname.
  EXPECT_EQ(std::string(sg_get_name(s)).rfind(sg_nickname_of(id), 0), 0u);
  // The round trip also demands distinct nicknames: if two ids shared one, the lookup would return
  // the wrong id for one of them.
  EXPECT_EQ(sg_id_of_nickname(sg_nickname_of(id)), id);
  sg_destroy(s);
}

// Supplies the suffix of each parameterized test's name. GoogleTest requires these to be unique
// and made of letters, digits and underscores, so nicknames are bound by that too.
std::string nickname(const ::testing::TestParamInfo<u32>& info) {
  return sg_nickname_of(info.param);
}

// SG_RANDOM is left out because its answer differs from one retrieval to the next, so there is
// nothing to compare it with.
std::vector<u32> fixed_ids() {
  std::vector<u32> ids;
  for (u32 id = 0; id < SG_FUNCTION_COUNT; ++id) {
    if (id != SG_RANDOM) ids.push_back(id);
  }
  return ids;
}

// The end of Range is exclusive, so this covers ids 0 to SG_FUNCTION_COUNT - 1.
INSTANTIATE_TEST_SUITE_P(AllIds, EveryFunction, ::testing::Range<u32>(0, SG_FUNCTION_COUNT),
                         nickname);
INSTANTIATE_TEST_SUITE_P(FixedIds, EveryFixedFunction, ::testing::ValuesIn(fixed_ids()), nickname);

TEST(SignatureTable, WidthsOfTheIds) {
  // Indexed by id, in bytes, so the order matters: SG_MD5 is 9 and finds 16, SG_SUM1 is 20 and
  // finds 1. If the count grows without a new width here, the extra element is 0 and the
  // comparison fails for any function with a real answer.
  static const u64 kWidths[SG_FUNCTION_COUNT] = {4,  4, 4,  16, 2,  2,  8,  16, 16, 16, 16, 16,
                                                 16, 2, 20, 20, 16, 32, 16, 32, 1,  2,  4,  32};
  for (u32 id = 0; id < SG_FUNCTION_COUNT; ++id) EXPECT_EQ(sg_width_of(id), kWidths[id]) << id;
}

// Values the system's documents state outright, independent of the tables.
TEST(SignatureTable, StatedValues) {
  // The input is measured with strlen, so it cannot hold a zero byte. The answer is compared as
  // text and must be in upper case.
  struct Case {
    u32 id;
    const char* input;
    const char* answer;
  };
  static const Case kCases[] = {
      {SG_ADLER, "", "00000001"},
      {SG_CRC32, "", "00000000"},
      {SG_CRC32, "123456789", "CBF43926"},
      {SG_CRC32C, "", "FFFFFFFF"},
      {SG_CRC32C, "123456789", "1CF96D7C"},
      {SG_IPC, "", "FFFF"},
      {SG_FLE, "", "FFFF"},
      {SG_LEN, "abc", "0000000000000003"},
      {SG_CHKQD1, "12345", "17DC"},
      {SG_COLLISION, "", "D41D0000000000000000000000000000"},
      {SG_PARTIAL_COLLISION, "", "E9E9E9E9E9E9E9E9E9800998ECF8427E"},
      {SG_SNEFRU88, "abc", "7D033205647A2AF3DC8339F6CB25643C33EBC622D32979C4B612B02C4903031B"},
      // The empty message is a whole number of blocks: the system's framing
      // compresses an extra zero block, so this is not the common value.
      {SG_SNEFRU88, "", "A4DF4C0A4AF3DAD3B7E9F4200144F74D6F44F875AB32715F5664119D676F8D19"},
      {SG_SHA0, "abc", "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880"},
      {SG_MD2, "abc", "DA853B0D3F88D99B30283A69E6DED6BB"},
      {SG_MD4, "abc", "A448017AAF21D8525FC10AE87AA6729D"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(whole_hex(c.id, c.input, std::strlen(c.input)), c.answer)
        << sg_nickname_of(c.id) << " of \"" << c.input << "\"";
    hx::ScopedAssertionHandler handler(as_throwing_handler);
    EXPECT_NO_THROW(sg_sanity_check(c.id, c.input, c.answer));
  }
}

TEST(SignatureTable, SumsOfTheLongPattern) {
  const u8* data;
  u64 length, times;
  const char* label;
  // The long input is described as one block plus a repeat count, so it has to be fed `times`
  // times. The shorter expected texts are the tail of the longest: 07F80000 ends in 0000 and in
  // 00.
  sg_standard_test_input(100, &data, &length, &times, &label);
  for (auto [id, answer] :
       {std::pair<u32, const char*>{SG_SUM1, "00"}, {SG_SUM2, "0000"}, {SG_SUM4, "07F80000"}}) {
    signature* s = sg_create(id);
    for (u64 t = 0; t < times; ++t) sg_add_block(s, data, length);
    EXPECT_STREQ(sg_get_hex_answer(s), answer);
    sg_destroy(s);
  }
}

// ------------------------------------------------------------ crc variants

TEST(CrcVariants, BothImplementationsAgree) {
  const auto data = signature_random_bytes(70000, 5);
  // The lengths sit on and around multiples of 4, 8 and 32, where code working in wide steps hands
  // over to its tail handling; offsets 1 and 3 shift the start of the data.
  for (u64 n : {0ul, 1ul, 3ul, 4ul, 7ul, 8ul, 9ul, 31ul, 32ul, 33ul, 255ul, 4096ul, 70000ul}) {
    for (u64 offset : {0ul, 1ul, 3ul}) {
      // The longest length fits only at offset 0; 70000 + 1 would run past the data.
      if (offset + n > data.size()) continue;
      u8 a[4], b[4];
      u64 sa = 0, sb = 0;
      // An implementation is called only if the processor has its instructions. Without them the
      // portable one still runs, but nothing is compared.
      const bool isal_ok = (hx_cpu_features() & HX_CPU_PCLMULQDQ) != 0;
      sf_crc32_zlib_entry.init(&sa);
      sf_crc32_zlib_entry.block(&sa, data.data() + offset, n);
      sf_crc32_zlib_entry.retrieve(&sa, a);
      if (isal_ok) {
        sf_crc32_isal_entry.init(&sb);
        sf_crc32_isal_entry.block(&sb, data.data() + offset, n);
        sf_crc32_isal_entry.retrieve(&sb, b);
        EXPECT_EQ(0, std::memcmp(a, b, 4)) << "crc32 n=" << n;
      }
      // The same two state words now serve the CRC-32C pair, which has its own init calls.
      sa = sb = 0;
      sf_crc32c_table_entry.init(&sa);
      sf_crc32c_table_entry.block(&sa, data.data() + offset, n);
      sf_crc32c_table_entry.retrieve(&sa, a);
      if ((hx_cpu_features() & HX_CPU_SSE42) != 0) {
        sf_crc32c_sse42_entry.init(&sb);
        sf_crc32c_sse42_entry.block(&sb, data.data() + offset, n);
        sf_crc32c_sse42_entry.retrieve(&sb, b);
        EXPECT_EQ(0, std::memcmp(a, b, 4)) << "crc32c n=" << n;
      }
    }
  }
}

TEST(CrcVariants, BufferHelpersAndU32Answer) {
  EXPECT_EQ(sf_crc32_buffer("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(sf_crc32c_buffer("123456789", 9), 0x1CF96D7Cu);
  EXPECT_EQ(sf_crc32c_buffer("", 0), 0xFFFFFFFFu);
  // The signature leaves out the final inversion of the usual CRC-32C: 1CF96D7C is the complement
  // of E3069283. That is also why empty input gives FFFFFFFF and not 0.
  EXPECT_EQ(~sf_crc32c_buffer("123456789", 9), hx_crc32c("123456789", 9, 0));
  signature* s = sg_create(SG_CRC32);
  sg_add_block(s, "123456789", 9);
  EXPECT_EQ(sg_get_u32(s), 0xCBF43926u);
  sg_destroy(s);
}

// ------------------------------------------------------------ objects

TEST(SignatureObject, ByteBlockAndWholeAgree) {
  u8 whole[16], bytes[16], block[16];
  signature* s = sg_create(SG_MD5);
  sg_whole(s, "abc", 3, whole);
  sg_reset(s);
  for (char c : std::string("abc")) sg_add_byte(s, static_cast<u8>(c));
  sg_retrieve(s, bytes);
  // Retrieval leaves the object running, so without this reset the next block would continue the
  // message as "abcabc".
  sg_reset(s);
  sg_add_block(s, "abc", 3);
  std::memcpy(block, sg_get_answer(s), 16);
  EXPECT_EQ(hex_of(whole, 16), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(0, std::memcmp(whole, bytes, 16));
  EXPECT_EQ(0, std::memcmp(whole, block, 16));
  sg_destroy(s);
}

// 0x01020304 must be hashed as the bytes 1, 2, 3, 4 whatever the machine's byte order, and must
// count as four bytes.
TEST(SignatureObject, AddU32IsBigEndian) {
  signature* a = sg_create(SG_SHA1);
  signature* b = sg_create(SG_SHA1);
  sg_add_u32(a, 0x01020304u);
  const u8 bytes[4] = {1, 2, 3, 4};
  sg_add_block(b, bytes, 4);
  EXPECT_STREQ(sg_get_hex_answer(a), sg_get_hex_answer(b));
  EXPECT_EQ(sg_get_byte_count(a), 4u);
  sg_destroy(a);
  sg_destroy(b);
}

// Changing the function drops the three bytes already fed: the count returns to 0 and the CRC is
// that of "123456789" alone. The width follows the new function, from 32 bytes to 4.
TEST(SignatureObject, ChangeFunctionStartsAfresh) {
  signature* s = sg_create(SG_SHA256);
  sg_add_block(s, "abc", 3);
  sg_change_function(s, SG_CRC32);
  EXPECT_EQ(sg_get_width(s), 4u);
  EXPECT_EQ(sg_get_byte_count(s), 0u);
  sg_add_block(s, "123456789", 9);
  EXPECT_STREQ(sg_get_hex_answer(s), "CBF43926");
  sg_destroy(s);
}

// Compares the count of live memory blocks before and after. The modulus wraps the last id to 0,
// so across the loop each function is both left and entered by a change on a copied object.
TEST(SignatureObject, ReleasesEverythingItAllocates) {
  const u64 before = mb_get_block_count(nullptr);
  for (u32 id = 0; id < SG_FUNCTION_COUNT; ++id) {
    signature* s = sg_create(id);
    sg_add_block(s, "abc", 3);
    signature* c = sg_copy(s);
    sg_change_function(c, (id + 1) % SG_FUNCTION_COUNT);
    sg_destroy(c);
    sg_destroy(s);
  }
  EXPECT_EQ(mb_get_block_count(nullptr), before);
}

TEST(SignatureObject, RandomAnswersChange) {
  signature* s = sg_create(SG_RANDOM);
  // Both answers are copied into strings, so the second retrieval cannot alter the first before
  // they are compared. 16 bytes give 32 digits.
  const std::string a = sg_get_hex_answer(s);
  const std::string b = sg_get_hex_answer(s);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  sg_destroy(s);
}

// The second hash runs over the 16 raw bytes of the first digest, not over its 32 hex digits. The
// returned rope belongs to the caller, who destroys it.
TEST(SignatureObject, DoubleHex) {
  rope* data = rope_create("abc");
  rope* text = sg_double_hex(SG_MD5, data);
  u8 inner[16];
  sf_md5_buffer("abc", 3, inner);
  u8 outer[16];
  sf_md5_buffer(inner, 16, outer);
  EXPECT_EQ(std::string(rope_cstr(text)), hex_of(outer, 16));
  rope_destroy(text);
  rope_destroy(data);
}

// ------------------------------------------------------------ misuse

TEST(SignatureMisuse, Assertions) {
  // Valid ids run from 0 to 23, so 24 is the first one refused. assertion_message runs the
  // callable and yields the text of the assertion it raised.
  EXPECT_EQ(hx::assertion_message([] { sg_create(24); }), "Invalid signature function 24.");
  EXPECT_EQ(hx::assertion_message([] { sg_check(nullptr); }), "Argument pointer is NULL.");
  signature* s = sg_create(SG_MD5);
  // Overwrites the object's first 32-bit word, which holds the mark that sg_add_byte verifies. It
  // is put back before sg_destroy so that the object is whole again when released.
  u32* words = reinterpret_cast<u32*>(s);
  const u32 saved = words[0];
  words[0] = 0;
  EXPECT_EQ(hx::assertion_message([&] { sg_add_byte(s, 1); }), "sgf_mag1 is bad.");
  words[0] = saved;
  sg_destroy(s);
  const u8* data;
  u64 length, times;
  const char* label;
  EXPECT_EQ(
      hx::assertion_message([&] { sg_standard_test_input(17, &data, &length, &times, &label); }),
      "Bad test number 17.");
  EXPECT_EQ(hx::assertion_message([] { sf_md5_entry.answer(99); }), "Unknown standard test 99.");
  // The numbers in these messages are the ids passed in: SG_MD5 is 9, and SG_SUM1 - 1 is 19, just
  // below the sum family.
  EXPECT_EQ(hx::assertion_message([] { sf_snefru_entry_of(SG_MD5); }), "Invalid case 9.");
  EXPECT_EQ(hx::assertion_message([] { sf_sum_entry_of(SG_SUM1 - 1); }), "Invalid case 19.");
  EXPECT_EQ(hx::assertion_message([] { sf_sha_entry_of(SG_MD5); }),
            "Signature 9 is not a SHA variant.");
  EXPECT_EQ(hx::assertion_message([] { sg_sanity_check(SG_MD5, "abc", "00"); }),
            "A sanity check of a signature function failed.");
  // Unlike the calls above, these two queries report an unknown id or nickname through their
  // result and raise no assertion.
  EXPECT_FALSE(sg_id_is_valid(24));
  EXPECT_EQ(sg_id_of_nickname("nonesuch"), HX_NONE32);
}

TEST(SignatureMisuse, BrokenEntryIsRefused) {
  // Works on a copy, because sf_md5_entry is shared by the registry. The copy is renewed before
  // the second defect, so each message can come from one defect only.
  sg_entry broken = sf_md5_entry;
  broken.block = nullptr;
  EXPECT_EQ(hx::assertion_message([&] { sg_table_check(&broken); }),
            "Signature block function is NULL.");
  broken = sf_md5_entry;
  broken.mag2 = 0;
  EXPECT_EQ(hx::assertion_message([&] { sg_table_check(&broken); }),
            "Signature implementation mag2.");
}

TEST(TableChecksum, EmptyBadSizeAndMismatch) {
  // A table of no units may have a null pointer; its checksum is 65535.
  EXPECT_EQ(sg_table_checksum_check(nullptr, 1, 0, 65535, "empty"), 65535u);
  const u32 words[2] = {0x01020304u, 0x05060708u};
  const u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Units are read natively and fed most significant byte first, so both
  // tables checksum the bytes 1..8.
  EXPECT_EQ(sg_table_checksum_check(bytes, 1, 8, 30819, "bytes"), 30819u);
  EXPECT_EQ(sg_table_checksum_check(words, 4, 2, 30819, "words"), 30819u);
  EXPECT_EQ(hx::assertion_message([&] { sg_table_checksum_check(bytes, 3, 1, 65535, "x"); }),
            "Bad unit size.");
  EXPECT_EQ(hx::assertion_message([&] { sg_table_checksum_check(bytes, 1, 8, 1, "x"); }),
            "Checksum failure in signature function table.");
}

// ------------------------------------------------------------ batches

// Record lengths around the MD5 padding boundaries and beyond one block.
TEST(SgMany, BatchEqualsOneAtATime) {
  const auto data = signature_random_bytes(1 << 20, 9);
  std::mt19937_64 rng(4);
  // MD5 padding needs one marker byte and eight length bytes, so 55 is the longest message that
  // fits one 64-byte block (55 + 1 + 8 = 64) and 56 spills into a second. 119 and 120 are the same
  // edge one block later.
  std::vector<u64> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 4096, 300000};
  for (int i = 0; i < 60; ++i) lengths.push_back(rng() % 20000);
  for (u32 id : {SG_MD5, SG_PLAYBACK_MD5, SG_SHA1, SG_SHA256, SG_CRC32, SG_MD4, SG_SNEFRU84}) {
    const u64 width = sg_width_of(id);
    // Sized in full before the records take pointers into it; growing it later would leave them
    // dangling. Slots are packed width bytes apart, so an answer written too long would damage its
    // neighbour.
    std::vector<u8> answers(lengths.size() * width);
    std::vector<sg_many_record> records;
    u64 offset = 0;
    for (u64 k = 0; k < lengths.size(); ++k) {
      records.push_back({data.data() + offset, lengths[k], answers.data() + k * width});
      // Starts stay below 1048576 - 300000 = 748576, so even the longest record ends inside the
      // data. The odd step varies the alignment, and records may overlap because they are only
      // read.
      offset = (offset + 4099) % (data.size() - 300000);
    }
    sg_many(id, records.data(), records.size());
    for (u64 k = 0; k < records.size(); ++k) {
      EXPECT_EQ(hex_of(answers.data() + k * width, width),
                whole_hex(id, records[k].data, records[k].length))
          << sg_nickname_of(id) << " record " << k << " length " << lengths[k];
    }
  }
}

TEST(SgMany, ZeroRecordsAndEmptyRecords) {
  // A null array is accepted when the count is 0.
  sg_many(SG_MD5, nullptr, 0);
  u8 a[16], b[20];
  sg_many_record records[2] = {{nullptr, 0, a}, {nullptr, 0, a}};
  sg_many(SG_MD5, records, 1);
  EXPECT_EQ(hex_of(a, 16), "D41D8CD98F00B204E9800998ECF8427E");
  // The count of 1 limits each batch to records[0]. Its answer moves to b because a SHA-1 digest
  // is 20 bytes and would overrun the 16 of a.
  records[0].answer = b;
  sg_many(SG_SHA1, records, 1);
  EXPECT_EQ(hex_of(b, 20), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

// Lookups (with the one-time CRC choice), batches and objects of every id,
// random's shared generator included, from several threads at once.
TEST(SgMany, ThreadsShareTheRegistry) {
  const auto data = signature_random_bytes(64 * 1024, 21);
  std::vector<std::string> expected;
  for (u32 id = 0; id < SG_FUNCTION_COUNT; ++id) {
    // The empty string keeps the vector indexed by id; it is never compared.
    expected.push_back(id == SG_RANDOM ? "" : whole_hex(id, data.data(), data.size()));
  }
  // One slot per thread, so the counters need no lock. They are read only after the joins.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives them through the joins.
    threads.emplace_back([&, t] {
      for (u32 id = 0; id < SG_FUNCTION_COUNT; ++id) {
        u8 answer[SG_MAX_WIDTH];
        sg_many_record records[16];
        // All 16 records share one input and one answer buffer, so the final bytes are the same
        // whichever record is written last.
        for (auto& r : records) r = {data.data(), data.size(), answer};
        sg_many(id, records, 16);
        // The random batch still runs, to put its generator under load; only the comparison is
        // skipped.
        if (id != SG_RANDOM && hex_of(answer, sg_width_of(id)) != expected[id]) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// ------------------------------------------------------------ playback

TEST(PlaybackMd5, HeaderHashOrMd5) {
  u8 hash[16];
  for (int i = 0; i < 16; ++i) hash[i] = static_cast<u8>(0xA0 + i);
  std::vector<u8> mock(4096);
  // The mocklet carries the recognizable hash A0..AF. At the full 4096 bytes the function returns
  // that hash; one byte short, it falls back to the plain MD5 of the data.
  hx_mocklet_write(4096, HX_MOCKLET_NO_COMPRESSION, 16, hash, mock.data());
  EXPECT_EQ(whole_hex(SG_PLAYBACK_MD5, mock.data(), 4096), hex_of(hash, 16));
  EXPECT_EQ(whole_hex(SG_PLAYBACK_MD5, mock.data(), 4095), whole_hex(SG_MD5, mock.data(), 4095));
  u8 a[16], b[16];
  // One batch mixes a record answered from its header with one that has to be hashed.
  sg_many_record records[2] = {{mock.data(), 4096, a}, {mock.data(), 4000, b}};
  sg_many(SG_PLAYBACK_MD5, records, 2);
  EXPECT_EQ(hex_of(a, 16), hex_of(hash, 16));
  EXPECT_EQ(hex_of(b, 16), whole_hex(SG_MD5, mock.data(), 4000));
}

// ------------------------------------------------------------ md5 helpers

TEST(Md5Helpers, TrailerRoundTrip) {
  std::vector<u8> bytes = signature_random_bytes(100, 12);
  hx_block block{bytes.data(), bytes.size()};
  // The last 16 of the 100 bytes receive the MD5 of the first 84, which is what the direct
  // comparison below confirms.
  sf_md5_set_trailer(&block);
  EXPECT_TRUE(sf_md5_check_trailer(&block));
  EXPECT_TRUE(sf_md5_matches(bytes.data(), 84, bytes.data() + 84));
  bytes[3] ^= 1;
  EXPECT_FALSE(sf_md5_check_trailer(&block));
  // 15 bytes cannot hold a 16-byte digest: checking such a block just returns false, while setting
  // a trailer on it asserts.
  hx_block small{bytes.data(), 15};
  EXPECT_FALSE(sf_md5_check_trailer(&small));
  EXPECT_EQ(hx::assertion_message([&] { sf_md5_set_trailer(&small); }),
            "Block too short for an MD5 trailer.");
}

}  // namespace
