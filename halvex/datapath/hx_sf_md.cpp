// The message-digest family of signature functions. See hx_sf_md.h.
#include "halvex/datapath/hx_sf_md.h"

#include <cstring>

#include "halvex/datapath/hx_md5_many.h"
#include "halvex/datapath/hx_mocklet.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_lowlevel.h"
#include "halvex/foundation/hx_md5.h"

namespace {

// Computes 16-byte digests behind a table of entries, each a set of plain functions over a state
// passed in by pointer: init, then block for each piece of data, then retrieve, which works on a
// const state so that more data can follow. MD2 and MD4 have their compression here, MD2 with its
// own buffering and MD4 inside the framing it shares with MD5. The test functions run on the MD5
// state and alter what retrieve hands out or, for playback, also what enters the digest. The
// trailer helpers at the end bypass the entries and hash a block in one call.
u32 get_le32(const u8* p) {
  return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}

// s must lie in 1..31: at 0 the right shift would be by 32, which is undefined for a 32-bit value.
// MD4 uses amounts from 3 to 19.
u32 rotl(u32 x, int s) { return (x << s) | (x >> (32 - s)); }

// ------------------------------------------------------------------ answers
// Expected answers of the standard tests 0-16, 100 and 101 (hx_signature.h).

constexpr const char* kMd2Answers[SG_STANDARD_TEST_COUNT] = {
    "8350E5A3E24C153DF2275C9F80692773", "C92C0BABDC764D8674BCEA14A55D867D",
    "D818FDDA9B607DE69729F9E602ED56EF", "EF1FEDF5D32EAD6B7AAF687DE4ED1B71",
    "45337AB528AB456381FD0FE311633A6B", "2FE3CB9E21922819E79A2781AF74E36D",
    "D4541250B586296FCCE5DEA4463AE17F", "A9F6DDD4144344EDFDD5A50EFB814119",
    "DB5D888A0480461F4FB978746D1BAF34", "12BD4EFDD922B5C8C7B773F26EF4E35F",
    "32EC01EC4A6DAC72C0AB96FB34C0B5D1", "DA853B0D3F88D99B30283A69E6DED6BB",
    "4E8DDFF3650292AB5A4108C3AA47940B", "AB4F496BFB2A530B219FF33031FE06B0",
    "0DFF6B398AD5A62AC8D97566B80C3A7F", "DA33DEF2A42DF13975352846C30338CD",
    "D5976F79D83D3A0DC9806C3C66F3EFD8", "20D00D104D761C8B1226AC6C767715BB",
    "8C0A09FF1216ECAF95C8130953C62EFD",
};

// The position of a string is part of the data: 17 answers for tests 0-16, then those for 100 and
// 101, 19 in all. Each has two digits for each of the 16 digest bytes.
constexpr const char* kMd4Answers[SG_STANDARD_TEST_COUNT] = {
    "31D6CFE0D16AE931B73C59D7E0C089C0", "8BE1EC697B14AD3A53B371436120641D",
    "114C5A33B8D4127FBE492BD6583AEB4D", "C58CDA49F00748A3BC0FCFA511D516CB",
    "F375F401DDC698AF533F16F8AC1E91C1", "23580E2A459F7EA40F9EFA148B63CAFB",
    "585028AA0F794AF812EE3BE8804EB14A", "BF75555CA19051F694224F2F5E0B219D",
    "012D73E0FAB8D26E0F4D65E36077511E", "2AE523785D0CAF4D2FB557C12016185C",
    "BDE52CB31DE33E46245E05FBDBD6FB24", "A448017AAF21D8525FC10AE87AA6729D",
    "D79E1C308AA5BBCDEEA8ED63DF412DA9", "D9130A8164549FE818874806E1C7014B",
    "4691A9EC81B1A6BD1AB8557240B245C5", "043F8582F241DB351CE627E153E7F0E4",
    "E33B4DDC9C38F2199C3E7B164FCC0536", "AE00070E22457FF67CCF3E69EEAB3E9C",
    "BBCE80CC6BB65E5C6745E30D4EECA9A4",
};

// Serves both the md5 and the Playback_MD5 entry, and the two tables below are derived from it, so
// a change here concerns all four test functions.
constexpr const char* kMd5Answers[SG_STANDARD_TEST_COUNT] = {
    "D41D8CD98F00B204E9800998ECF8427E", "C4CA4238A0B923820DCC509A6F75849B",
    "C20AD4D76FE97759AA27A0C99BFF6710", "202CB962AC59075B964B07152D234B70",
    "81DC9BDB52D04DC20036DBD8313ED055", "827CCB0EEA8A706C4C34A16891F84E7B",
    "E10ADC3949BA59ABBE56E057F20F883E", "FCEA920F7412B5DA7BE0CF42B8C93759",
    "25D55AD283AA400AF464C76D713C07AD", "25F9E794323B453885F5181F1B624D0B",
    "0CC175B9C0F1B6A831C399E269772661", "900150983CD24FB0D6963F7D28E17F72",
    "C3FCD3D76192E4007DFB496CCA67E13B", "F96B697D7CB7938D525A2F31AAF161D0",
    "8215EF0796A20BCAAAE116D3876C664A", "D174AB98D277D9F5A5611C2C9F419D9F",
    "57EDF4A22BE3C955AC49DA2E2107B67A", "55EB08C5BC15E124C68A8063C75AC475",
    "7707D6AE4E027C70EEA2A935C2296F21",
};

// Each string is the MD5 answer of the same test with everything after its first 2 bytes zeroed,
// as collision_retrieve does: 202CB962... becomes 202C and 28 zeros.
constexpr const char* kCollisionAnswers[SG_STANDARD_TEST_COUNT] = {
    "D41D0000000000000000000000000000", "C4CA0000000000000000000000000000",
    "C20A0000000000000000000000000000", "202C0000000000000000000000000000",
    "81DC0000000000000000000000000000", "827C0000000000000000000000000000",
    "E10A0000000000000000000000000000", "FCEA0000000000000000000000000000",
    "25D50000000000000000000000000000", "25F90000000000000000000000000000",
    "0CC10000000000000000000000000000", "90010000000000000000000000000000",
    "C3FC0000000000000000000000000000", "F96B0000000000000000000000000000",
    "82150000000000000000000000000000", "D1740000000000000000000000000000",
    "57ED0000000000000000000000000000", "55EB0000000000000000000000000000",
    "77070000000000000000000000000000",
};

// Each string is the MD5 answer of the same test with bytes 0-7 replaced by byte 8. In
// 202CB962AC59075B964B07... byte 8 is 96, so the string starts with eight times 96 and goes on
// with 964B07.
constexpr const char* kPartialCollisionAnswers[SG_STANDARD_TEST_COUNT] = {
    "E9E9E9E9E9E9E9E9E9800998ECF8427E", "0D0D0D0D0D0D0D0D0DCC509A6F75849B",
    "AAAAAAAAAAAAAAAAAA27A0C99BFF6710", "9696969696969696964B07152D234B70",
    "00000000000000000036DBD8313ED055", "4C4C4C4C4C4C4C4C4C34A16891F84E7B",
    "BEBEBEBEBEBEBEBEBE56E057F20F883E", "7B7B7B7B7B7B7B7B7BE0CF42B8C93759",
    "F4F4F4F4F4F4F4F4F464C76D713C07AD", "858585858585858585F5181F1B624D0B",
    "313131313131313131C399E269772661", "D6D6D6D6D6D6D6D6D6963F7D28E17F72",
    "7D7D7D7D7D7D7D7D7DFB496CCA67E13B", "5252525252525252525A2F31AAF161D0",
    "AAAAAAAAAAAAAAAAAAE116D3876C664A", "A5A5A5A5A5A5A5A5A5611C2C9F419D9F",
    "ACACACACACACACACAC49DA2E2107B67A", "C6C6C6C6C6C6C6C6C68A8063C75AC475",
    "EEEEEEEEEEEEEEEEEEA2A935C2296F21",
};

const char* md2_answer(u64 test) { return sg_answer_from_table(kMd2Answers, test); }
const char* md4_answer(u64 test) { return sg_answer_from_table(kMd4Answers, test); }
const char* md5_answer(u64 test) { return sg_answer_from_table(kMd5Answers, test); }
const char* collision_answer(u64 test) { return sg_answer_from_table(kCollisionAnswers, test); }
const char* partial_collision_answer(u64 test) {
  return sg_answer_from_table(kPartialCollisionAnswers, test);
}

// ------------------------------------------------------------------ md2 (RFC 1319)

// The permutation of 0..255 built from the digits of pi.
const u8 kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,
    243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212,
    224, 22,  103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160,
    251, 245, 142, 187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137,
    11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151,
    3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184,
    56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100,
    113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246,
    28,  70,  97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249,
    206, 186, 197, 234, 38,  44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129,
    77,  82,  106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120,
    136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,  242, 239, 183, 14,
    102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,  80,  180, 143, 237, 31,
    26,  219, 153, 141, 51,  159, 17,  131, 20,
};
// Belongs to kPiSubst: md2_self_check hands both to sg_table_checksum_check, so an edit of the
// table needs a new value here.
constexpr u64 kPiSubstChecksum = 56100;

// Padding string i: i bytes of value i, then a NUL.
struct md2_padding_table {
  // Seventeen rows for the lengths 0 to 16, and seventeen columns so that row 16 still has room
  // for its NUL. md2_retrieve uses rows 1 to 16; row 0 keeps the row number equal to the length.
  u8 strings[17][17];
  constexpr md2_padding_table() : strings() {
    for (u32 i = 0; i < 17; ++i) {
      for (u32 j = 0; j < i; ++j) strings[i][j] = static_cast<u8>(i);
      strings[i][i] = 0;
    }
  }
};
// The constexpr constructor lets this be filled before any run-time initialisation, so a digest
// taken during start-up finds the table ready.
const md2_padding_table kMd2Padding;

// Must stay free of pointers, because md2_init zeroes it and md2_retrieve duplicates it as raw
// bytes.
struct md2_state {
  u8 state[16];     // the digest so far
  u8 checksum[16];  // running checksum of the blocks
  u8 buffer[16];    // the incomplete block
  u8 buffered;      // bytes in `buffer` (< 16)
};

// x holds three 16-byte parts: the old state, the block, and the XOR of the two. Only the first
// part goes back into state; the others are scratch through which the rounds mix in the block.
void md2_transform(u8 state[16], u8 checksum[16], const u8 block[16]) {
  u8 x[48];
  std::memcpy(x, state, 16);
  std::memcpy(x + 16, block, 16);
  for (int i = 0; i < 16; ++i) x[32 + i] = static_cast<u8>(state[i] ^ block[i]);
  u32 t = 0;
  for (u32 round = 0; round < 18; ++round) {
    // t carries each byte just written into the substitution of the next one, and on into the next
    // round, so the bytes must be taken in this order. At the start t is 0, so x[0] is XORed with
    // kPiSubst[0], which is 41, and the result picks the entry for x[1].
    for (int j = 0; j < 48; ++j) t = x[j] ^= kPiSubst[t];
    // The mask keeps t a valid index into the 256 entries: 250 in round 17 gives 267, which
    // becomes 11.
    t = (t + round) & 0xFF;
  }
  std::memcpy(state, x, 16);
  // The chain starts from the last checksum byte the previous block left, which makes the checksum
  // depend on the order of the blocks.
  t = checksum[15];
  for (int i = 0; i < 16; ++i) t = checksum[i] ^= kPiSubst[block[i] ^ t];
}

// MD2 starts from an all-zero state and checksum, and buffered at 0 means an empty buffer, so
// clearing the bytes is the whole initialisation.
void md2_init(void* state) { std::memset(state, 0, sizeof(md2_state)); }

// Cuts the data so that md2_transform sees whole 16-byte blocks only. With 10 bytes buffered and
// 25 arriving, 6 complete the buffer, 16 are transformed straight from the input and 3 are kept
// for the next call.
void md2_update(md2_state* m, const u8* p, u64 length) {
  // An empty piece changes nothing, and returning here keeps a null pointer that may come with it
  // away from memcpy.
  if (length == 0) return;
  if (m->buffered != 0) {
    const u64 take = length < 16u - m->buffered ? length : 16u - m->buffered;
    std::memcpy(m->buffer + m->buffered, p, take);
    m->buffered = static_cast<u8>(m->buffered + take);
    p += take;
    length -= take;
    // Still short of a block: transforming now would mix in stale bytes from the rest of the
    // buffer.
    if (m->buffered < 16) return;
    md2_transform(m->state, m->checksum, m->buffer);
    m->buffered = 0;
  }
  for (; length >= 16; p += 16, length -= 16) md2_transform(m->state, m->checksum, p);
  // At most 15 bytes are left, perhaps none. The buffer is empty at this point, so they go to its
  // start.
  std::memcpy(m->buffer, p, length);
  m->buffered = static_cast<u8>(length);
}

void md2_block(void* state, const void* data, u64 length) {
  md2_update(static_cast<md2_state*>(state), static_cast<const u8*>(data), length);
}

void md2_retrieve(const void* state, void* answer) {
  md2_state m;
  std::memcpy(&m, state, sizeof m);
  // MD2 pads even a message that ends on a block boundary. 13 buffered bytes get three bytes of
  // value 3, and an empty buffer gets a whole block of 16s; either way the buffer is empty
  // afterwards.
  const u32 pad = 16u - m.buffered;
  md2_update(&m, kMd2Padding.strings[pad], pad);
  // The checksum, which by now covers the padding too, goes in as the last block. A copy is passed
  // because md2_update changes m.checksum while it reads its input.
  u8 checksum[16];
  std::memcpy(checksum, m.checksum, 16);
  md2_update(&m, checksum, 16);
  std::memcpy(answer, m.state, 16);
}

void md2_self_check() {
  bool padding_ok = true;
  for (u32 i = 0; i < 17; ++i) {
    for (u32 j = 0; j < i; ++j) padding_ok = padding_ok && kMd2Padding.strings[i][j] == i;
    padding_ok = padding_ok && kMd2Padding.strings[i][i] == 0;
  }
  HX_ASSERT(padding_ok, "Padding string array is bogus.");
  sg_table_checksum_check(kPiSubst, 1, sizeof kPiSubst, kPiSubstChecksum,
                          "pi_perm has been corrupted.");
}

// ------------------------------------------------------------------ md4 (RFC 1320)

using md4_state = sf_md5_state;  // framed as MD5 is (hx_md5.h)

// Each step computes one new word and moves the others along, where the usual description names a
// different target word in each step. A round has 16 steps, four full turns, so the names a to d
// fit again at its end.
void md4_transform(u32 h[4], const u8* block) {
  u32 x[16];
  for (int i = 0; i < 16; ++i) x[i] = get_le32(block + 4 * i);
  u32 a = h[0], b = h[1], c = h[2], d = h[3];
  static const int kR1[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    // The expression takes, bit by bit, c where b has a 1 and d where b has a 0. This round adds
    // no constant, unlike the next two.
    const u32 t = rotl(a + ((b & c) | (~b & d)) + x[i], kR1[i & 3]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  static const int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static const int kR2[4] = {3, 5, 9, 13};
  for (int i = 0; i < 16; ++i) {
    // The three ANDs give the majority: a result bit is 1 when at least two of b, c and d have a 1
    // there.
    const u32 t = rotl(a + ((b & c) | (b & d) | (c & d)) + x[kOrder2[i]] + 0x5A827999u, kR2[i & 3]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  // Round 3 takes the words in bit-reversed order: step 1 (0001) reads word 8 (1000), step 3
  // (0011) reads word 12 (1100).
  static const int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static const int kR3[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    const u32 t = rotl(a + (b ^ c ^ d) + x[kOrder3[i]] + 0x6ED9EBA1u, kR3[i & 3]);
    a = d;
    d = c;
    c = b;
    b = t;
  }
  // The steps alone could be run backwards from their result; adding the old chaining words,
  // modulo 2^32, prevents that.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

// The form in which hx_md_framing takes a compression as template argument: count whole 64-byte
// blocks, each starting from the words the one before left. A count of 0 leaves words unchanged.
void md4_compress(u32 words[4], const void* blocks, u64 count) {
  const u8* p = static_cast<const u8*>(blocks);
  for (u64 i = 0; i < count; ++i) md4_transform(words, p + 64 * i);
}

// MD4 and MD5 begin with the same four chaining words, so the shared start serves both.
void md4_init(void* state) { hx_md_framing::start(static_cast<md4_state*>(state)); }

void md4_block(void* state, const void* data, u64 length) {
  hx_md_framing::update<md4_compress>(static_cast<md4_state*>(state), data, length);
}

void md4_retrieve(const void* state, void* answer) {
  hx_md_framing::final<md4_compress>(static_cast<const md4_state*>(state),
                                     static_cast<u8*>(answer));
}

// ------------------------------------------------------------------ md5

void md5_init(void* state) { sf_md5_init(static_cast<sf_md5_state*>(state)); }

void md5_block(void* state, const void* data, u64 length) {
  sf_md5_update(static_cast<sf_md5_state*>(state), data, length);
}

void md5_retrieve(const void* state, void* answer) {
  sf_md5_final(static_cast<const sf_md5_state*>(state), static_cast<u8*>(answer));
}

// Tests the function that sf_md5_entry registers for batches, a path that md5_block and
// md5_retrieve do not go through.
void md5_self_check() { sf_md5_vector_test(sf_md5_many_isal); }

// ------------------------------------------------------------------ collision
// Test functions that make the block store meet equal hashes of different
// blocklets: collision keeps 16 bits of the digest, partial_collision makes
// the first half depend on one byte only.

void collision_retrieve(const void* state, void* answer) {
  u8* out = static_cast<u8*>(answer);
  sf_md5_final(static_cast<const sf_md5_state*>(state), out);
  // Two bytes survive, so at most 65536 different answers exist. The clearing has to follow
  // sf_md5_final, which writes the digest to out.
  std::memset(out + 2, 0, 14);
}

void partial_collision_retrieve(const void* state, void* answer) {
  u8* out = static_cast<u8*>(answer);
  sf_md5_final(static_cast<const sf_md5_state*>(state), out);
  // The fill value is read before memset writes and lies just past the 8 bytes filled. The first
  // half can thus take 256 values, while bytes 8-15 stay those of the MD5.
  std::memset(out, out[8], 8);
}

// ------------------------------------------------------------------ Playback_MD5
// Streams of mock blocklets (hx_mocklet.h) carry in each header the hash the
// blocklet stands for; a block that is exactly one such blocklet answers
// that hash. While the playback simulation flag is set the MD5 is computed
// anyway, so that a test run costs what a real one would.

struct playback_state {
  u8 stored[SG_MAX_WIDTH];  // hash from the last block's header
  u8 from_header;           // 1: the last block was one complete mock blocklet
  sf_md5_state md5;         // MD5 of every byte added
};

// With from_header at 0, a retrieve before the first block gives the MD5 of no bytes and not the
// zeroed stored hash.
void playback_init(void* state) {
  playback_state* p = static_cast<playback_state*>(state);
  std::memset(p->stored, 0, sizeof p->stored);
  p->from_header = 0;
  sf_md5_init(&p->md5);
}

void playback_copy(const void* source, void* destination) {
  std::memcpy(destination, source, sizeof(playback_state));
}

void playback_block(void* state, const void* data, u64 length) {
  playback_state* p = static_cast<playback_state*>(state);
  // Decided anew by each call, so the last piece alone counts: an ordinary piece after a mock
  // blocklet switches the answer back to the MD5, and a blocklet split over two calls is looked at
  // as two pieces.
  p->from_header = hx_mocklet_get_hash(data, length, p->stored, 16) ? 1 : 0;
  // While the flag is clear, md5 takes in only the pieces that were not recognised, which saves
  // the hashing that playback_retrieve would not use for a mock blocklet.
  if (p->from_header == 0 || hx_mocklet_playback_flag()) sf_md5_update(&p->md5, data, length);
}

void playback_retrieve(const void* state, void* answer) {
  const playback_state* p = static_cast<const playback_state*>(state);
  if (p->from_header != 0) {
    std::memcpy(answer, p->stored, 16);
  } else {
    sf_md5_final(&p->md5, static_cast<u8*>(answer));
  }
}

// The MD5s come first, whatever the playback flag says; the loop then puts the header's hash over
// the answer of a record that is a mock blocklet. In the other order the MD5 would replace that
// hash.
void playback_batch(sg_many_record* records, u64 count) {
  sg_many(SG_MD5, records, count);
  for (u64 i = 0; i < count; ++i) {
    hx_mocklet_get_hash(records[i].data, records[i].length, records[i].answer, 16);
  }
}

}  // namespace

// ------------------------------------------------------------------ conveniences

bool sf_md5_matches(const void* data, u64 length, const u8 digest[16]) {
  u8 computed[16];
  sf_md5_buffer(data, length, computed);
  return std::memcmp(computed, digest, 16) == 0;
}

void sf_md5_set_trailer(const hx_block* block) {
  HX_ASSERT(block != nullptr, "Argument pointer is NULL.");
  // Tested again after the assertion so that a null block is not dereferenced should HX_ASSERT
  // return.
  if (block == nullptr) return;
  HX_ASSERT(block->length >= 16, "Block too short for an MD5 trailer.");
  if (block->length < 16) return;
  u8* bytes = static_cast<u8*>(block->address);
  // The digest lands right behind the bytes it covers, so input and output do not overlap. Of a
  // 4096-byte block 4080 bytes are hashed and the digest starts at offset 4080; a block of exactly
  // 16 bytes gets the digest of no data.
  sf_md5_buffer(bytes, block->length - 16, bytes + block->length - 16);
}

// A null or short block is an answer of false here, where sf_md5_set_trailer asserts. The length
// test must come first, as it keeps length - 16 from going below zero.
bool sf_md5_check_trailer(const hx_block* block) {
  if (block == nullptr || block->length < 16) return false;
  const u8* bytes = static_cast<const u8*>(block->address);
  return sf_md5_matches(bytes, block->length - 16, bytes + block->length - 16);
}

// ------------------------------------------------------------------ entries

#define SF_ENTRY(width, state, nick, name, init, copy, block, retrieve, answer, check, batch)   \
  {                                                                                             \
    SG_ENTRY_MAG1, width, state, nick, name, init, copy, block, retrieve, answer, check, batch, \
        nullptr, SG_ENTRY_MAG2                                                                  \
  }

// The arguments are positional and must follow the order of sg_entry's fields. The macro puts null
// into the slot where an entry with owned resources has its finaliser; md2_state has nothing to
// release.
const sg_entry sf_md2_entry = SF_ENTRY(
    16, sizeof(md2_state), "md2", "md2: RSA Data Security, Inc. MD2 Message Digest Algorithm",
    md2_init, nullptr, md2_block, md2_retrieve, md2_answer, md2_self_check, nullptr);
const sg_entry sf_md4_entry = SF_ENTRY(
    16, sizeof(md4_state), "md4", "md4: RSA Data Security, Inc. MD4 Message Digest Algorithm",
    md4_init, nullptr, md4_block, md4_retrieve, md4_answer, nullptr, nullptr);
// The batch function named here is the one md5_self_check tests, so the two have to be changed
// together.
const sg_entry sf_md5_entry = SF_ENTRY(
    16, sizeof(sf_md5_state), "md5", "md5: RSA Data Security, Inc. MD5 Message Digest Algorithm",
    md5_init, nullptr, md5_block, md5_retrieve, md5_answer, md5_self_check, sf_md5_many_isal);
// Has no batch function: the MD5 one would return whole digests and not those cut by
// collision_retrieve.
const sg_entry sf_collision_entry =
    SF_ENTRY(16, sizeof(sf_md5_state), "collision", "collision: Collision Prone Test Hash.",
             md5_init, nullptr, md5_block, collision_retrieve, collision_answer, nullptr, nullptr);
const sg_entry sf_partial_collision_entry =
    SF_ENTRY(16, sizeof(sf_md5_state), "partial_collision",
             "partial_collision: Partial Hash Collision Prone Test.", md5_init, nullptr, md5_block,
             partial_collision_retrieve, partial_collision_answer, nullptr, nullptr);
// Plain MD5 answers are expected, since a test message that is not a mock blocklet goes through
// sf_md5_update like any other data.
const sg_entry sf_playback_md5_entry =
    SF_ENTRY(16, sizeof(playback_state), "Playback_MD5", "Playback_MD5", playback_init,
             playback_copy, playback_block, playback_retrieve, md5_answer, nullptr, playback_batch);
