// Signature functions: the registry of the library's hash and checksum
// functions, the signature object that drives one of them, and batches.
//
// Every hash and checksum of the library is a "signature function" known by
// a small id (SG_ADLER .. SG_SHA256, 0 to 23). Each id has one read-only
// entry (sg_entry) with its answer width, the size of its running state and
// the functions that drive it. Callers never call the functions directly:
//
//   signature *s = sg_create(SG_MD5);         // state set for zero bytes
//   sg_add_block(s, data, n);                  // any number of times, any split
//   u8 digest[16];
//   sg_retrieve(s, digest);                    // answer of everything added
//   sg_reset(s);                               // start again (or sg_whole)
//   sg_destroy(s);
//
// or hash many buffers in one call with sg_many (blocklet hashing): for md5
// this runs the multi-lane batch MD5 (hx_md5_many.h); other ids reuse one
// object for every record.
//
// Answers are byte strings of the entry's width; numeric answers (CRCs,
// sums, lengths) are written most significant byte first. Unless the
// function says otherwise (random), a retrieve does not end the object: more
// bytes may follow and a later retrieve covers everything since the reset.
//
// Ownership: an object is owned by its creator; the object, its state and
// its three answer buffers come from the library allocator (hx_mem.h) and
// are released by sg_destroy. Pointers returned by sg_get_answer,
// sg_get_hex_answer, sg_get_nickname and sg_get_name stay valid until the
// next operation on the object (the names: for the process).
//
// Thread safety: an object is used by one thread at a time. Entries, the
// lookup and sg_many may be used from any number of threads at once.
//
// Errors: every misuse (bad id, NULL or stale object, corrupt entry, failed
// self-test) is a fatal assertion (hx_assert.h); nothing here returns an
// error stack. Ids that come from outside (settings, a server's reply) must
// be validated by the caller with sg_id_is_valid first.
#ifndef HALVEX_DATAPATH_HX_SIGNATURE_H
#define HALVEX_DATAPATH_HX_SIGNATURE_H

#include "halvex/foundation/hx_types.h"

struct rope;

// ------------------------------------------------------------ ids

enum : u32 {
  SG_ADLER = 0,               // Adler-32, 4 bytes
  SG_CRC32 = 1,               // CRC-32 (zlib's, ISO-HDLC), 4 bytes
  SG_CRC32C = 2,              // complement of CRC-32C (Castagnoli), 4 bytes
  SG_COLLISION = 3,           // test only: MD5 with 16 significant bits
  SG_FLE = 4,                 // Fletcher check bytes, 2 bytes
  SG_IPC = 5,                 // Internet checksum (RFC 1071), 2 bytes
  SG_LEN = 6,                 // byte count, 8 bytes
  SG_MD2 = 7,                 // 16 bytes
  SG_MD4 = 8,                 // 16 bytes
  SG_MD5 = 9,                 // 16 bytes; batch: multi-lane MD5
  SG_PARTIAL_COLLISION = 10,  // test only: MD5 with bytes 0-7 = byte 8
  SG_PLAYBACK_MD5 = 11,       // test only: hash from mock blocklet headers
  SG_RANDOM = 12,             // test only: 16 fresh random bytes per retrieve
  SG_CHKQD1 = 13,             // s = 3s + c + 1 mod 2^16, 2 bytes
  SG_SHA0 = 14,               // 20 bytes
  SG_SHA1 = 15,               // 20 bytes
  SG_SNEFRU44 = 16,           // 4 passes, 16 bytes
  SG_SNEFRU48 = 17,           // 4 passes, 32 bytes
  SG_SNEFRU84 = 18,           // 8 passes, 16 bytes
  SG_SNEFRU88 = 19,           // 8 passes, 32 bytes
  SG_SUM1 = 20,               // sum of bytes mod 2^8
  SG_SUM2 = 21,               // sum of bytes mod 2^16
  SG_SUM4 = 22,               // sum of bytes mod 2^32
  SG_SHA256 = 23,             // 32 bytes
};
inline constexpr u32 SG_FUNCTION_COUNT = 24;
inline constexpr u64 SG_MAX_WIDTH = 32;  // widest answer (snefru48/88, sha256)
inline constexpr u64 SG_MAX_NAME = 80;   // longest nickname and name

// True for 0 .. 23. Use it on ids that come from outside before any other
// call: every other function asserts on a bad id.
bool sg_id_is_valid(u64 id);

// ------------------------------------------------------------ entries

// One record of a batch: `length` bytes at `data` (may be NULL when length
// is 0) are hashed into `answer`, the caller's buffer of the function's
// width.
struct sg_many_record {
  const void* data;
  u64 length;
  void* answer;
};

inline constexpr u32 SG_ENTRY_MAG1 = 0xA82D69E6;
inline constexpr u32 SG_ENTRY_MAG2 = 0x6E32C3B3;

// A signature function's table entry (object-table kind "signature table").
// Entries are static and read-only. The state functions receive
// `state_size` bytes that the object owns (zeroed before the first init).
struct sg_entry {
  u32 mag1;              // SG_ENTRY_MAG1
  u64 width;             // answer bytes, 1 .. 32
  u64 state_size;        // running-state bytes
  const char* nickname;  // short name (settings, messages), <= 80 chars
  const char* name;      // one-line description, <= 80 chars
  // Sets the state to the value for zero bytes.
  void (*init)(void* state);
  // Optional: copies a state into another initialised state of the same
  // function (NULL: a byte copy of state_size bytes).
  void (*copy)(const void* source, void* destination);
  // Adds bytes to the state.
  void (*block)(void* state, const void* data, u64 length);
  // Writes the width-byte answer of the bytes added since init.
  void (*retrieve)(const void* state, void* answer);
  // Expected answer, as hexadecimal text, of standard test n (0-16, 100,
  // 101); asserts "Unknown standard test %lu." for others.
  const char* (*answer)(u64 test);
  // Optional: extra check of the function's own tables or variants.
  void (*self_check)();
  // Optional: hashes many records at once, each answer as the
  // one-at-a-time path gives it.
  void (*batch)(sg_many_record* records, u64 count);
  // Optional: releases what init acquired outside the state (NULL: nothing).
  void (*finalise)(void* state);
  u32 mag2;  // SG_ENTRY_MAG2
};

// The entry of an id (asserts "Invalid signature function %d." above 23).
// crc32 and crc32c resolve to their processor-specific variant, chosen once
// from the processor's features; both variants of each give equal answers.
const sg_entry* hx_signature_lookup(u32 id);
u64 sg_width_of(u32 id);
const char* sg_nickname_of(u32 id);
// The id whose nickname equals `nickname` (case-insensitively), or
// HX_NONE32 when there is none. Never asserts.
u32 sg_id_of_nickname(const char* nickname);

// Asserts that the entry is present and whole ("Signature implementation
// mag1.", "Signature width is zero.", ... "Signature implementation mag2.").
void sg_table_check(const sg_entry* entry);

// ------------------------------------------------------------ objects

// Opaque; object-table kind "signature" (guard words 2943 / 9938).
struct signature;

// A new object for `id` with the state for zero bytes.
signature* sg_create(u32 id);
// Asserts "Argument pointer is NULL.", "sgf_mag1 is bad." or
// "sgf_mag2 is bad.".
void sg_check(const signature* s);
void sg_destroy(signature* s);

// Switches the object to another function (state for zero bytes).
void sg_change_function(signature* s, u32 id);
// Back to the state for zero bytes, byte count 0.
void sg_reset(signature* s);

void sg_add_byte(signature* s, u8 byte);
// The four bytes of the value, most significant first.
void sg_add_u32(signature* s, u32 value);
void sg_add_block(signature* s, const void* data, u64 length);

// The answer into the caller's buffer of sg_get_width bytes.
void sg_retrieve(signature* s, void* answer);
// The answer in the object's own buffer (valid until the next call).
const u8* sg_get_answer(signature* s);
// 2 x width upper-case hexadecimal digits and a NUL into `text`.
void sg_get_hex(signature* s, char* text);
// The same in the object's own buffer (valid until the next call).
const char* sg_get_hex_answer(signature* s);
// The first four answer bytes read big-endian (the CRC of crc32; the
// complemented CRC-32C of crc32c).
u32 sg_get_u32(signature* s);
// Reset, add `length` bytes, retrieve into `answer`.
void sg_whole(signature* s, const void* data, u64 length, void* answer);

// A new object of the same function with the same state, byte count and
// answer buffers.
signature* sg_copy(const signature* s);

u32 sg_get_id(const signature* s);
u64 sg_get_width(const signature* s);
const char* sg_get_nickname(const signature* s);
const char* sg_get_name(const signature* s);
u64 sg_get_byte_count(const signature* s);

// ------------------------------------------------------------ batches

// Hashes every record with function `id`, each answer equal to what an
// object would give for the record's bytes. count 0 does nothing. Runs on
// the caller's thread; records must not overlap their answers.
void sg_many(u32 id, sg_many_record* records, u64 count);

// ------------------------------------------------------------ helpers

// New rope (the caller destroys it) with the upper-case hexadecimal text of
// H(H(data)), where the inner answer is fed to the outer hash as width bytes.
rope* sg_double_hex(u32 id, const rope* data);

// ------------------------------------------------------------ self-tests

// Self-test of one function: entry sanity, the entry's own self-check, the
// standard tests 0-16 (and with `thorough` tests 100 and 101 and
// test_sg_many). A failure asserts with the standard-test report. The
// random function (SG_RANDOM) has no fixed answers: its standard tests are
// skipped, its entry and object paths are still exercised.
void sg_test(u32 id, bool thorough);
// sg_many over the 19 standard inputs against the answer texts.
void test_sg_many(u32 id);
// Feeds `text` one byte at a time to a new object and asserts unless the
// hexadecimal answer equals `expected_hex` (case-insensitively).
void sg_sanity_check(u32 id, const char* text, const char* expected_hex);

// Fletcher check-byte checksum of a constant table of `unit_count` units of
// `unit_size` bytes (1, 2 or 4; each native unit fed most significant byte
// first); asserts with `description` when it differs from `expected`
// ("Bad unit size." for other sizes, counted as 65535). Returns the
// computed checksum (65535 for an empty table).
u64 sg_table_checksum_check(const void* table, u64 unit_size, u64 unit_count, u64 expected,
                            const char* description);

// The standard tests: 0-16, 100 and 101 (SG_STANDARD_TEST_COUNT in all).
inline constexpr u64 SG_STANDARD_TEST_COUNT = 19;
// Test number of the k-th standard test (k < 19): 0..16, 100, 101.
u64 sg_standard_test_number(u64 k);
// The input of test n: its bytes once, how many times it is fed, its label.
// Asserts "Bad test number %lu." for unknown n.
void sg_standard_test_input(u64 n, const u8** data, u64* length, u64* times, const char** label);

// For the functions' answer functions: the text of test n from a table in
// standard-test order (0..16, 100, 101); asserts "Unknown standard test
// %lu." for other n and then answers "".
const char* sg_answer_from_table(const char* const table[SG_STANDARD_TEST_COUNT], u64 test);

#endif
