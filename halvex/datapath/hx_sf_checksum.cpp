// The checksum family of signature functions. See hx_sf_checksum.h.
#include "halvex/datapath/hx_sf_checksum.h"

#include <isa-l/crc.h>
#include <x86intrin.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_lowlevel.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_random.h"

namespace {

// Implements a family of checksums, each as an init, block and retrieve function tied together by
// one constant signature entry. The caller owns the state: init sets it, block may be called
// repeatedly on successive pieces of a stream, and retrieve writes the answer without changing the
// state. Most answers go through put_be, which writes the low bytes of a value, highest first, and
// so also truncates: 0x0B1F in 1 byte gives 1F. The random signature is the exception, ignoring
// its input and drawing from one generator shared by the process. The CRC buffer helpers run the
// same three steps through the signature table.
void put_be(u8* out, u64 value, u64 bytes) {
  for (u64 i = 0; i < bytes; ++i) out[i] = static_cast<u8>(value >> (8 * (bytes - 1 - i)));
}

// zlib and ISA-L take size_t-sized lengths; the byte count never exceeds
// what fits in memory, so u64 passes through unchanged on this platform.
static_assert(sizeof(z_size_t) == sizeof(u64), "64-bit lengths expected");

// ------------------------------------------------------------------ answers
// Expected answers of the standard tests 0-16, 100 and 101 (hx_signature.h).

constexpr const char* kAdlerAnswers[SG_STANDARD_TEST_COUNT] = {
    "00000001", "00320032", "00960064", "012D0097", "01F800CB", "02F80100", "042E0136",
    "059B016D", "074001A5", "091E01DE", "00620062", "024D0127", "90860B20", "29750586",
    "807416F9", "8ADB150C", "97B61069", "486F7789", "15D870F9",
};

// Test 9 is the usual CRC-32 check value, CBF43926 for "123456789". Test 14 is the value
// crc32_self_check expects. Both CRC32 entries use this table, so their implementations must
// agree.
constexpr const char* kCrc32Answers[SG_STANDARD_TEST_COUNT] = {
    "00000000", "83DCEFB7", "4F5344CD", "884863D2", "9BE3E0A3", "CBF53A1C", "0972D361",
    "5003699F", "9AE0DAAF", "CBF43926", "E8B7BE43", "352441C2", "4C2750BD", "20159D7F",
    "171A3F5F", "1FC2E6D2", "7CA94A72", "87FAFB7A", "DC25BFBC",
};

// These are complements of the usual CRC-32C values: test 9 is 1CF96D7C where the standard check
// value is E3069283, and no input gives FFFFFFFF instead of 0.
constexpr const char* kCrc32cAnswers[SG_STANDARD_TEST_COUNT] = {
    "FFFFFFFF", "6F0A661C", "8CAA3B9F", "EF84D04D", "09C50B11", "E72EDCCA", "BECA8E79",
    "EDBD6815", "9F787F65", "1CF96D7C", "3E2FBCCF", "C9B4C048", "611910DA", "FD42862F",
    "F8ECDA0A", "5DBA2A82", "B885987E", "83B29979", "BC901DBF",
};

constexpr const char* kFleAnswers[SG_STANDARD_TEST_COUNT] = {
    "FFFF", "319D", "9408", "2B3E", "F53F", "F50A", "2C9D", "99F8", "3F1B", "1E03",
    "613D", "4C8C", "FCD8", "90E4", "A050", "0CD3", "E1A5", "2DD2", "7364",
};

constexpr const char* kIpcAnswers[SG_STANDARD_TEST_COUNT] = {
    "FFFF", "CEFF", "CECD", "9BCD", "9B99", "6699", "6663", "2F63", "2F2B", "F62A",
    "9EFF", "3B9D", "7164", "195C", "866A", "7F60", "AFD7", "03FC", "EBEB",
};

// The answers are the input lengths in hexadecimal, so this table also shows the size of each
// standard test: 0x38 is 56 bytes for test 14, 0xF4240 is 1000000 bytes for test 18.
constexpr const char* kLenAnswers[SG_STANDARD_TEST_COUNT] = {
    "0000000000000000", "0000000000000001", "0000000000000002", "0000000000000003",
    "0000000000000004", "0000000000000005", "0000000000000006", "0000000000000007",
    "0000000000000008", "0000000000000009", "0000000000000001", "0000000000000003",
    "000000000000001A", "000000000000000E", "0000000000000038", "000000000000003E",
    "0000000000000050", "0000000000100000", "00000000000F4240",
};

constexpr const char* kChkqd1Answers[SG_STANDARD_TEST_COUNT] = {
    "0000", "0032", "00C9", "028F", "07E2", "17DC", "47CB", "D799", "8704", "9546",
    "0062", "04FF", "1B55", "6871", "7E74", "FDBB", "5D38", "0000", "9500",
};

constexpr const char* kSum1Answers[SG_STANDARD_TEST_COUNT] = {
    "00", "31", "63", "96", "CA", "FF", "35", "6C", "A4", "DD",
    "61", "26", "1F", "85", "F8", "0B", "68", "00", "40",
};

constexpr const char* kSum2Answers[SG_STANDARD_TEST_COUNT] = {
    "0000", "0031", "0063", "0096", "00CA", "00FF", "0135", "016C", "01A4", "01DD",
    "0061", "0126", "0B1F", "0585", "16F8", "150B", "1068", "0000", "1A40",
};

// The 1-byte and 2-byte tables hold the low bytes of these sums: test 18 is 05C81A40 here, 1A40 in
// kSum2Answers and 40 in kSum1Answers.
constexpr const char* kSum4Answers[SG_STANDARD_TEST_COUNT] = {
    "00000000", "00000031", "00000063", "00000096", "000000CA", "000000FF", "00000135",
    "0000016C", "000001A4", "000001DD", "00000061", "00000126", "00000B1F", "00000585",
    "000016F8", "0000150B", "00001068", "07F80000", "05C81A40",
};

// The answer comes from a generator, so no test has a fixed value to list.
constexpr const char* kRandomAnswers[SG_STANDARD_TEST_COUNT] = {
    "NOTHING", "NOTHING", "NOTHING", "NOTHING", "NOTHING", "NOTHING", "NOTHING",
    "NOTHING", "NOTHING", "NOTHING", "NOTHING", "NOTHING", "NOTHING", "NOTHING",
    "NOTHING", "NOTHING", "NOTHING", "NOTHING", "NOTHING",
};

// An entry holds a plain function that takes only the test number, hence one small wrapper for
// each table.
const char* adler_answer(u64 test) { return sg_answer_from_table(kAdlerAnswers, test); }
const char* crc32_answer(u64 test) { return sg_answer_from_table(kCrc32Answers, test); }
const char* crc32c_answer(u64 test) { return sg_answer_from_table(kCrc32cAnswers, test); }
const char* fle_answer(u64 test) { return sg_answer_from_table(kFleAnswers, test); }
const char* ipc_answer(u64 test) { return sg_answer_from_table(kIpcAnswers, test); }
const char* len_answer(u64 test) { return sg_answer_from_table(kLenAnswers, test); }
const char* chkqd1_answer(u64 test) { return sg_answer_from_table(kChkqd1Answers, test); }
const char* sum1_answer(u64 test) { return sg_answer_from_table(kSum1Answers, test); }
const char* sum2_answer(u64 test) { return sg_answer_from_table(kSum2Answers, test); }
const char* sum4_answer(u64 test) { return sg_answer_from_table(kSum4Answers, test); }
const char* random_answer(u64 test) { return sg_answer_from_table(kRandomAnswers, test); }

// ------------------------------------------------------------------ adler

void adler_init(void* state) {
  *static_cast<u32*>(state) = static_cast<u32>(adler32_z(0, Z_NULL, 0));
}

void adler_block(void* state, const void* data, u64 length) {
  if (length == 0) return;  // zlib answers its start value for a NULL buffer
  u32* a = static_cast<u32*>(state);
  *a = static_cast<u32>(adler32_z(*a, static_cast<const Bytef*>(data), length));
}

// The upper half is Adler's second sum, the lower half its first, which starts at 1. For the
// single byte 0x31 both are 0x32, giving 00320032.
void adler_retrieve(const void* state, void* answer) {
  put_be(static_cast<u8*>(answer), *static_cast<const u32*>(state), 4);
}

// ------------------------------------------------------------------ crc32
// The state is the running CRC as zlib reports it (0 for no bytes); both
// variants continue from it, so they may even be mixed on one state.

void crc32_init(void* state) { *static_cast<u64*>(state) = 0; }

// With a null buffer zlib returns its start value, 0, the same state crc32_init sets.
void crc32_zlib_init(void* state) { *static_cast<u64*>(state) = crc32_z(0, Z_NULL, 0); }

void crc32_zlib_block(void* state, const void* data, u64 length) {
  if (length == 0) return;
  u64* crc = static_cast<u64*>(state);
  *crc = crc32_z(static_cast<uLong>(*crc), static_cast<const Bytef*>(data), length);
}

// ISA-L's gzip CRC takes and returns the value in zlib's form, with the bit inversions done
// inside, so the result can be stored and passed back for the next block unchanged.
void crc32_isal_block(void* state, const void* data, u64 length) {
  if (length == 0) return;
  u64* crc = static_cast<u64*>(state);
  *crc = crc32_gzip_refl(static_cast<u32>(*crc), static_cast<const unsigned char*>(data), length);
}

void crc32_retrieve(const void* state, void* answer) {
  put_be(static_cast<u8*>(answer), static_cast<u32>(*static_cast<const u64*>(state)), 4);
}

// Goes through sf_crc32_buffer, so it tests whichever implementation the signature table returns
// for SG_CRC32, not necessarily the one whose entry names this check. It needs a table that can
// already answer that lookup.
void crc32_self_check() {
  static const char kText[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The terminating zero is not part of the test text, hence the - 1.
  const u32 crc = sf_crc32_buffer(kText, sizeof kText - 1);
  char hex[9];
  static const char kDigits[] = "0123456789ABCDEF";
  // Takes the highest four bits first: shift 28 for i = 0, down to shift 0 for i = 7.
  for (int i = 0; i < 8; ++i) hex[i] = kDigits[(crc >> (28 - 4 * i)) & 0xF];
  hex[8] = '\0';
  HX_ASSERT(std::strcmp(hex, "171A3F5F") == 0, "CRC %s does not match expected %s.", hex,
            "171A3F5F");
}

// ------------------------------------------------------------------ crc32c
// The state is the standard CRC-32C of the bytes so far (0 for none); the
// answer is its complement, as the system has always written it.

void crc32c_init(void* state) { *static_cast<u64*>(state) = 0; }

void crc32c_sse42_block(void* state, const void* data, u64 length) {
  if (length == 0) return;
  u64* crc = static_cast<u64*>(state);
  *crc = hx_crc32c_sse42(data, length, static_cast<u32>(*crc));
}

// Takes over and leaves the same form of state as crc32c_sse42_block, and its entry is held to the
// same answers.
void crc32c_table_block(void* state, const void* data, u64 length) {
  if (length == 0) return;
  u64* crc = static_cast<u64*>(state);
  *crc = hx_crc32c_table(data, length, static_cast<u32>(*crc));
}

// The complement is taken here and not in the block functions, because they must continue from the
// plain CRC. It is formed in 32 bits, so a state of 0 gives FFFFFFFF.
void crc32c_retrieve(const void* state, void* answer) {
  put_be(static_cast<u8*>(answer), ~static_cast<u32>(*static_cast<const u64*>(state)), 4);
}

// ------------------------------------------------------------------ fle

struct fle_state {
  u32 s1;  // sum of bytes mod 255
  u32 s2;  // sum of s1 mod 255
};

void fle_init(void* state) { *static_cast<fle_state*>(state) = fle_state{0, 0}; }

void fle_block(void* state, const void* data, u64 length) {
  fle_state* f = static_cast<fle_state*>(state);
  const u8* p = static_cast<const u8*>(data);
  u64 s1 = f->s1, s2 = f->s2;
  // Reducing every 4096 bytes keeps both sums far below 2^64.
  while (length > 0) {
    // Both sums start a chunk below 255, so even 4096 bytes of 0xFF leave s2 at about 2.1 thousand
    // million. Reducing once per chunk gives the same remainders as reducing after each byte.
    const u64 n = length < 4096 ? length : 4096;
    for (u64 i = 0; i < n; ++i) {
      // s1 must be updated before s2, since s2 adds up the new values of s1; this is what makes
      // the result depend on byte order. For "12", s1 goes 49, 99 and s2 goes 49, 148.
      s1 += p[i];
      s2 += s1;
    }
    s1 %= 255;
    s2 %= 255;
    p += n;
    length -= n;
  }
  f->s1 = static_cast<u32>(s1);
  f->s2 = static_cast<u32>(s2);
}

// Computes two check bytes, each in 1..255: appending c0 and then c1 to the data would bring both
// sums back to 0 mod 255. The answer stores them the other way round, c1 first. For the byte 0x31
// both sums are 49, so c0 = 255 - 98 = 0x9D, c1 = 255 - 206 = 0x31, and the answer is 319D. No
// input gives FFFF.
void fle_retrieve(const void* state, void* answer) {
  const fle_state* f = static_cast<const fle_state*>(state);
  const u32 c0 = 255 - ((f->s1 + f->s2) % 255);
  const u32 c1 = 255 - ((f->s1 + c0) % 255);
  u8* out = static_cast<u8*>(answer);
  out[0] = static_cast<u8>(c1);
  out[1] = static_cast<u8>(c0);
}

// ------------------------------------------------------------------ ipc

struct ipc_state {
  u64 count;  // bytes so far: decides whether the next byte is high or low
  u32 sum;    // 16-bit one's-complement sum
};

void ipc_init(void* state) { *static_cast<ipc_state*>(state) = ipc_state{0, 0}; }

// Adds the stream as big-endian 16-bit words. The parity of the count carries over between calls,
// so a block of odd length may be followed by another without shifting the words. An odd last byte
// counts as the high half of a word whose low half is 0.
void ipc_block(void* state, const void* data, u64 length) {
  ipc_state* s = static_cast<ipc_state*>(state);
  const u8* p = static_cast<const u8*>(data);
  u32 sum = s->sum;
  u64 count = s->count;
  for (u64 i = 0; i < length; ++i, ++count) {
    sum += (count & 1) == 0 ? static_cast<u32>(p[i]) << 8 : p[i];
    // Adds the carry back at once, which keeps the sum within 16 bits. For "123456789" the last
    // byte takes 0xD0D4 + 0x3900 = 0x109D4, which folds to 0x09D5; its complement F62A is the
    // answer to test 9.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  s->sum = sum;
  s->count = count;
}

void ipc_retrieve(const void* state, void* answer) {
  put_be(static_cast<u8*>(answer), ~static_cast<const ipc_state*>(state)->sum & 0xFFFF, 2);
}

// ------------------------------------------------------------------ len

void len_init(void* state) { *static_cast<u64*>(state) = 0; }

void len_block(void* state, const void* data, u64 length) {
  (void)data;
  u64* count = static_cast<u64*>(state);
  // Unsigned addition wraps, so a total smaller than the old count means the 64-bit length
  // overflowed.
  HX_ASSERT(*count + length >= *count, "Data stream is too long.");
  *count += length;
}

void len_retrieve(const void* state, void* answer) {
  put_be(static_cast<u8*>(answer), *static_cast<const u64*>(state), 8);
}

// ------------------------------------------------------------------ chkqd1

void chkqd1_init(void* state) { *static_cast<u64*>(state) = 0; }

void chkqd1_block(void* state, const void* data, u64 length) {
  const u8* p = static_cast<const u8*>(data);
  u32 s = static_cast<u32>(*static_cast<u64*>(state));
  // Largest step is 3 * 65535 + 255 + 1 = 196861, well inside 32 bits. The + 1 makes leading zero
  // bytes count: one gives 1, two give 4. For "12" the state goes 50, then 150 + 50 + 1 = 201, or
  // 00C9.
  for (u64 i = 0; i < length; ++i) s = (3 * s + p[i] + 1) & 0xFFFF;
  *static_cast<u64*>(state) = s;
}

void chkqd1_retrieve(const void* state, void* answer) {
  put_be(static_cast<u8*>(answer), *static_cast<const u64*>(state), 2);
}

// ------------------------------------------------------------------ sums

void sum_init(void* state) { *static_cast<u64*>(state) = 0; }

// Shared by the three sum signatures, which differ only in how many low bytes their retrieve
// functions keep. A wrap at 2^64 would not alter those bytes. The order of the input bytes does
// not matter.
void sum_block(void* state, const void* data, u64 length) {
  const u8* p = static_cast<const u8*>(data);
  u64 sum = 0;
  for (u64 i = 0; i < length; ++i) sum += p[i];
  *static_cast<u64*>(state) += sum;
}

void sum1_retrieve(const void* state, void* answer) {
  put_be(static_cast<u8*>(answer), *static_cast<const u64*>(state), 1);
}
void sum2_retrieve(const void* state, void* answer) {
  put_be(static_cast<u8*>(answer), *static_cast<const u64*>(state), 2);
}
void sum4_retrieve(const void* state, void* answer) {
  put_be(static_cast<u8*>(answer), *static_cast<const u64*>(state), 4);
}

// ------------------------------------------------------------------ random

struct random_generator {
  std::mutex setup;  // orders initialise and finalise
  // Set last when the mutex and generator are set up; the release store pairs with the acquire
  // load in random_retrieve, so a thread that sees true also sees both of them initialised.
  std::atomic<bool> ready{false};
  hx_mutex mutex;  // "sf_random": serialises draws
  hx_random generator;
};

// The static is constructed on first use, which C++ makes safe between threads. Construction
// leaves ready false; the inner mutex and generator are set up by sf_random_initialise.
random_generator& random_shared() {
  static random_generator shared;
  return shared;
}

void random_init(void* state) { (void)state; }

void random_block(void* state, const void* data, u64 length) {
  (void)state;
  (void)data;
  (void)length;
}

// Initialises the generator on first use, so calling sf_random_initialise beforehand is optional.
// Each call draws anew, so two calls on the same state do not repeat an answer by design.
void random_retrieve(const void* state, void* answer) {
  (void)state;
  random_generator& g = random_shared();
  if (!g.ready.load(std::memory_order_acquire)) sf_random_initialise();
  u8* out = static_cast<u8*>(answer);
  // Held over all four draws, so one answer is made of consecutive generator values, and other
  // callers cannot draw in between.
  hx_mutex_lock(&g.mutex);
  for (int i = 0; i < 4; ++i) {
    const u32 v = hx_random_u32(&g.generator);
    // The words keep the machine's byte order, as no order matters for random bytes; memcpy also
    // asks no alignment of the answer buffer.
    std::memcpy(out + 4 * i, &v, 4);
  }
  hx_mutex_unlock(&g.mutex);
}

}  // namespace

// ------------------------------------------------------------------ entries

#define SF_ENTRY(width, state, nick, name, init, copy, block, retrieve, answer, check, batch)   \
  {                                                                                             \
    SG_ENTRY_MAG1, width, state, nick, name, init, copy, block, retrieve, answer, check, batch, \
        nullptr, SG_ENTRY_MAG2                                                                  \
  }

// The first two numbers are the answer and state sizes in bytes. They must match what the entry's
// functions write: adler_retrieve stores 4 bytes and the state is one u32.
const sg_entry sf_adler_entry =
    SF_ENTRY(4, 4, "adler", "adler: Adler checksum (32-bits)", adler_init, nullptr, adler_block,
             adler_retrieve, adler_answer, nullptr, nullptr);
const sg_entry sf_crc32_isal_entry =
    SF_ENTRY(4, 8, "crc32", "crc32: CRC32 algorithm.", crc32_init, nullptr, crc32_isal_block,
             crc32_retrieve, crc32_answer, crc32_self_check, nullptr);
// Same nick, sizes, state form and answers as the ISA-L entry; only the init and block functions
// differ, so either can stand for SG_CRC32.
const sg_entry sf_crc32_zlib_entry =
    SF_ENTRY(4, 8, "crc32", "crc32: CRC32 algorithm.", crc32_zlib_init, nullptr, crc32_zlib_block,
             crc32_retrieve, crc32_answer, crc32_self_check, nullptr);
const sg_entry sf_crc32c_sse42_entry =
    SF_ENTRY(4, 8, "crc32c", "crc32c: CRC32 Castagnoli algorithm.", crc32c_init, nullptr,
             crc32c_sse42_block, crc32c_retrieve, crc32c_answer, nullptr, nullptr);
const sg_entry sf_crc32c_table_entry =
    SF_ENTRY(4, 8, "crc32c", "crc32c: CRC32 Castagnoli algorithm.", crc32c_init, nullptr,
             crc32c_table_block, crc32c_retrieve, crc32c_answer, nullptr, nullptr);
const sg_entry sf_fle_entry =
    SF_ENTRY(2, sizeof(fle_state), "fle", "fle: Fletcher checksum (16-bits)", fle_init, nullptr,
             fle_block, fle_retrieve, fle_answer, nullptr, nullptr);
const sg_entry sf_ipc_entry =
    SF_ENTRY(2, sizeof(ipc_state), "ipc", "ipc: Internet Protocol Checksum algorithm.", ipc_init,
             nullptr, ipc_block, ipc_retrieve, ipc_answer, nullptr, nullptr);
const sg_entry sf_len_entry =
    SF_ENTRY(8, 8, "len", "len: Length signature (number of bytes).", len_init, nullptr, len_block,
             len_retrieve, len_answer, nullptr, nullptr);
// The width is the four 32-bit draws of random_retrieve. The state of 8 bytes is never read or
// written.
const sg_entry sf_random_entry =
    SF_ENTRY(16, 8, "random", "random: Random signature.", random_init, nullptr, random_block,
             random_retrieve, random_answer, nullptr, nullptr);
const sg_entry sf_chkqd1_entry =
    SF_ENTRY(2, 8, "chkqd1", "chkqd1: Quick checksum, s = 3s + byte + 1 (16-bits).", chkqd1_init,
             nullptr, chkqd1_block, chkqd1_retrieve, chkqd1_answer, nullptr, nullptr);
const sg_entry sf_sum1_entry =
    SF_ENTRY(1, 8, "sum1", "sum1: Sum of bytes mod 2^8.", sum_init, nullptr, sum_block,
             sum1_retrieve, sum1_answer, nullptr, nullptr);
const sg_entry sf_sum2_entry =
    SF_ENTRY(2, 8, "sum2", "sum2: Sum of bytes mod 2^16.", sum_init, nullptr, sum_block,
             sum2_retrieve, sum2_answer, nullptr, nullptr);
const sg_entry sf_sum4_entry =
    SF_ENTRY(4, 8, "sum4", "sum4: Sum of bytes mod 2^32.", sum_init, nullptr, sum_block,
             sum4_retrieve, sum4_answer, nullptr, nullptr);

const sg_entry* sf_sum_entry_of(u32 id) {
  switch (id) {
    case SG_SUM1:
      return &sf_sum1_entry;
    case SG_SUM2:
      return &sf_sum2_entry;
    case SG_SUM4:
      return &sf_sum4_entry;
    default:
      // An unknown id asserts; the return after it still gives the caller a valid entry rather
      // than a null pointer.
      HX_FAIL("Invalid case %d.", static_cast<int>(id));
      return &sf_sum4_entry;
  }
}

// ------------------------------------------------------------------ conveniences

// Through the signature table, so that a buffer's CRC comes from the same
// implementation the table selected for streams.
static u32 crc_buffer(u32 id, const void* data, u64 length) {
  // Works only for signatures whose state fits one u64 and whose answer is 4 bytes, as with the
  // CRC entries here. The result is put together highest byte first, undoing put_be.
  const sg_entry* e = hx_signature_lookup(id);
  u64 state = 0;
  u8 answer[4];
  e->init(&state);
  e->block(&state, data, length);
  e->retrieve(&state, answer);
  return (u32{answer[0]} << 24) | (u32{answer[1]} << 16) | (u32{answer[2]} << 8) | answer[3];
}

u32 sf_crc32_buffer(const void* data, u64 length) { return crc_buffer(SG_CRC32, data, length); }

// Returns the answer form, that is the complement of the standard CRC-32C: FFFFFFFF for an empty
// buffer.
u32 sf_crc32c_buffer(const void* data, u64 length) { return crc_buffer(SG_CRC32C, data, length); }

void sf_random_initialise() {
  random_generator& g = random_shared();
  std::lock_guard<std::mutex> guard(g.setup);
  // A relaxed load is enough because the setup mutex already orders this against other calls.
  // Threads that race here from random_retrieve initialise once; the later ones return.
  if (g.ready.load(std::memory_order_relaxed)) return;
  hx_mutex_init(&g.mutex, "sf_random", HX_MUTEX_NO_LEVEL);
  // Seeded from the processor's time stamp counter, so the sequence differs from one
  // initialisation to the next.
  hx_random_init(&g.generator, __rdtsc());
  g.ready.store(true, std::memory_order_release);
}

// Does nothing when the generator is not set up, so repeated calls are harmless. Clearing ready
// first makes a later random_retrieve initialise again, with a new seed.
void sf_random_finalise() {
  random_generator& g = random_shared();
  std::lock_guard<std::mutex> guard(g.setup);
  if (!g.ready.load(std::memory_order_relaxed)) return;
  g.ready.store(false, std::memory_order_release);
  hx_random_finalise(&g.generator);
  hx_mutex_finalise(&g.mutex);
}
