// Signature function registry, signature objects, batches and self-tests.
// See hx_signature.h.
#include "halvex/datapath/hx_signature.h"

#include <cstring>

#include "halvex/datapath/hx_sf_checksum.h"
#include "halvex/datapath/hx_sf_md.h"
#include "halvex/datapath/hx_sf_sha.h"
#include "halvex/datapath/hx_sf_snefru.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_lowlevel.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"

namespace {

// The guard words sit in the first and last fields of the object, so a write that runs in from
// either end changes one of them. hx_guard_set stores the pair, and sg_check tests it at the start
// of the operations below.
constexpr u32 SG_MAG1 = 2943;
constexpr u32 SG_MAG2 = 9938;

}  // namespace

// The answer buffers are separate so that one accessor does not disturb another's result:
// sg_get_hex and sg_get_u32 retrieve into scratch, which leaves the bytes behind an earlier
// sg_get_answer pointer as they were. All three are sized from the entry's width, so they have to
// be replaced whenever the function changes.
struct signature {
  u32 mag1;               // SG_MAG1; its complement once destroyed
  u32 id;                 // function id, 0 .. 23
  const sg_entry* entry;  // the id's entry
  void* state;            // entry->state_size bytes, owned
  u64 byte_count;         // bytes fed since the last reset
  u8* scratch;            // width bytes: target of the hex and u32 answers
  u8* answer;             // width bytes: target of sg_get_answer
  char* hex;              // 2 x width + 1 bytes: target of sg_get_hex_answer
  u32 mag2;               // SG_MAG2; its complement once destroyed
};

namespace {

// ------------------------------------------------------------------ lookup

// crc32 and crc32c each have a processor-specific and a portable entry with
// equal answers. The choice depends on the processor only, so it is made
// once; the entries themselves stay read-only.
struct crc_choice {
  const sg_entry* crc32;
  const sg_entry* crc32c;
};

crc_choice choose_crc_entries() {
  const hx_cpu_feature_mask features = hx_cpu_features();
  crc_choice choice;
  // The accelerated crc32 needs both feature bits; a processor reporting SSE without PCLMULQDQ
  // gets the zlib entry.
  choice.crc32 = (features & HX_CPU_SSE) != 0 && (features & HX_CPU_PCLMULQDQ) != 0
                     ? &sf_crc32_isal_entry
                     : &sf_crc32_zlib_entry;
  choice.crc32c = (features & HX_CPU_SSE42) != 0 ? &sf_crc32c_sse42_entry : &sf_crc32c_table_entry;
  return choice;
}

const crc_choice& crc_entries() {
  // A function-local static is initialised once, on first use, and the language makes concurrent
  // first calls wait for it. Later calls return the same choice, so an object and its copy resolve
  // to the same crc entry and agree on the state layout.
  static const crc_choice choice = choose_crc_entries();
  return choice;
}

// The position in this array is the function id, so the order must follow the SG_ enumeration
// exactly; md5, for example, is SG_MD5 = 9 and stands at index 9. The two null slots are filled by
// crc_entries(), which readers of the table must consult first. A new id needs its entry here as
// well as a larger SG_FUNCTION_COUNT.
const sg_entry* const kEntries[SG_FUNCTION_COUNT] = {
    &sf_adler_entry,
    nullptr,  // crc32: crc_entries()
    nullptr,  // crc32c: crc_entries()
    &sf_collision_entry,
    &sf_fle_entry,
    &sf_ipc_entry,
    &sf_len_entry,
    &sf_md2_entry,
    &sf_md4_entry,
    &sf_md5_entry,
    &sf_partial_collision_entry,
    &sf_playback_md5_entry,
    &sf_random_entry,
    &sf_chkqd1_entry,
    &sf_sha0_entry,
    &sf_sha1_entry,
    &sf_snefru44_entry,
    &sf_snefru48_entry,
    &sf_snefru84_entry,
    &sf_snefru88_entry,
    &sf_sum1_entry,
    &sf_sum2_entry,
    &sf_sum4_entry,
    &sf_sha256_entry,
};

// ------------------------------------------------------------------ helpers

// Upper-case digits and a NUL: text holds 2n + 1 characters.
void to_hex(const u8* bytes, u64 n, char* text) {
  // The converter is given room for exactly 2n characters, so the terminator is written
  // separately. With n = 16 the digits take text[0] to text[31] and the NUL goes to text[32].
  misc_bintohex_buffer(bytes, n, text, 2 * n);
  text[2 * n] = '\0';
}

// Allocates the state and the three answer buffers for the object's id and
// sets the state for zero bytes.
void attach_function(signature* s, u32 id) {
  // Works on an object that has no state or buffers: a newly zeroed one from sg_create, or one
  // just emptied by detach_function. Anything still attached would be leaked.
  const sg_entry* e = hx_signature_lookup(id);
  sg_table_check(e);
  s->id = id;
  s->entry = e;
  s->state = mb_allocate(e->state_size);
  // The state is cleared before init because entries are promised zeroed memory on the first call.
  // sg_reset and sg_whole call init again on a used state without finalise in between, so an init
  // that acquires something outside the state must cope with already holding it.
  std::memset(s->state, 0, e->state_size);
  s->scratch = static_cast<u8*>(mb_allocate(e->width));
  s->answer = static_cast<u8*>(mb_allocate(e->width));
  s->hex = static_cast<char*>(mb_allocate(2 * e->width + 1));
  std::memset(s->scratch, 0, e->width);
  std::memset(s->answer, 0, e->width);
  std::memset(s->hex, 0, 2 * e->width + 1);
  s->byte_count = 0;
  e->init(s->state);
}

void detach_function(signature* s) {
  // finalise reads the state to find what it must release, so it runs before the state is freed.
  // The entry pointer and the guard words are left in place; the caller then either attaches
  // another function or destroys the object.
  if (s->entry->finalise != nullptr) s->entry->finalise(s->state);
  mb_free(s->state);
  mb_free(s->scratch);
  mb_free(s->answer);
  mb_free(s->hex);
  s->state = nullptr;
  s->scratch = s->answer = nullptr;
  s->hex = nullptr;
}

// Checks the object and its entry, as every operation does first.
bool object_ok(const signature* s) {
  sg_check(s);
  // sg_check has already reported a bad object. This second test gives callers a false result to
  // leave on, so that they do not follow the object's pointers if the assertion returns.
  if (!hx_guard_valid(s, SG_MAG1, SG_MAG2)) return false;
  sg_table_check(s->entry);
  return true;
}

// ------------------------------------------------------------------ standard tests

struct standard_test {
  u64 number;
  const char* text;  // NULL: built below
  u64 times;
  const char* label;  // NULL: the text itself
};

// The row order is relied on elsewhere: standard_test_index maps a test number to a row, and the
// answer tables read by sg_answer_from_table use the same order. Test 16 feeds 80 bytes in total,
// test 100 feeds 256 x 4096 = 1,048,576 and test 101 feeds 1,000,000.
constexpr standard_test kStandardTests[SG_STANDARD_TEST_COUNT] = {
    {0, "", 1, nullptr},
    {1, "1", 1, nullptr},
    {2, "12", 1, nullptr},
    {3, "123", 1, nullptr},
    {4, "1234", 1, nullptr},
    {5, "12345", 1, nullptr},
    {6, "123456", 1, nullptr},
    {7, "1234567", 1, nullptr},
    {8, "12345678", 1, nullptr},
    {9, "123456789", 1, nullptr},
    {10, "a", 1, nullptr},
    {11, "abc", 1, nullptr},
    {12, "abcdefghijklmnopqrstuvwxyz", 1, nullptr},
    {13, "message digest", 1, nullptr},
    {14, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, nullptr},
    {15, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1, nullptr},
    {16, "1234567890", 8, "1234567890..."},
    {100, nullptr, 4096, "<Test 100>"},
    {101, nullptr, 1000, "<Test 101>"},
};

struct long_inputs {
  u8 pattern[256];  // test 100: byte i = 59 i mod 256
  u8 as[1000];      // test 101: 'a' x 1000
  constexpr long_inputs() : pattern(), as() {
    // 59 is odd, so the 256 products are all different mod 256 and the pattern holds every byte
    // value once. For example, byte 5 is 295 - 256 = 39.
    for (u32 i = 0; i < 256; ++i) pattern[i] = static_cast<u8>((59 * i) & 0xFF);
    for (u32 i = 0; i < 1000; ++i) as[i] = 'a';
  }
};

constexpr long_inputs kLongInputs;

// Index of test n in kStandardTests, or SG_STANDARD_TEST_COUNT.
u64 standard_test_index(u64 n) {
  // Tests 0 to 16 are their own row index; 100 and 101 follow directly at rows 17 and 18.
  if (n <= 16) return n;
  if (n == 100) return 17;
  if (n == 101) return 18;
  return SG_STANDARD_TEST_COUNT;
}

// A function without a fixed answer (random) answers "NOTHING".
bool has_fixed_answer(const char* answer) { return std::strcmp(answer, "NOTHING") != 0; }

// Feeds standard test n into a reset object: the short tests a byte at a
// time, the long ones a repetition at a time.
void feed_standard_test(signature* s, u64 n) {
  // The two ways of feeding exercise different paths in a block function: single bytes make it
  // gather partial input, long runs make it take much input per call. Test 0 has length 0, so its
  // block function is not called at all and the answer comes from init alone.
  const u8* data;
  u64 length, times;
  const char* label;
  sg_standard_test_input(n, &data, &length, &times, &label);
  for (u64 t = 0; t < times; ++t) {
    if (n <= 16) {
      for (u64 i = 0; i < length; ++i) sg_add_byte(s, data[i]);
    } else {
      sg_add_block(s, data, length);
    }
  }
}

void run_standard_test(signature* s, u64 n) {
  const u8* data;
  u64 length, times;
  const char* label;
  sg_standard_test_input(n, &data, &length, &times, &label);
  const char* correct = s->entry->answer(n);
  // sg_test uses one object for all its tests, so the bytes of the previous test must be dropped
  // first.
  sg_reset(s);
  feed_standard_test(s, n);
  const char* result = sg_get_hex_answer(s);
  // This check comes after feeding and retrieving, so a function without fixed answers still has
  // those paths run.
  if (!has_fixed_answer(correct)) return;
  if (!hx_string_equal(result, correct, HX_CASE_INSENSITIVE)) {
    HX_FAIL(
        "A standard test of a signature function failed.\n"
        "The name of the signature function was sg_\"%s\".\n"
        "The test number, input, signature, and correct signature were:\n"
        "  Test    : \"%lu\".\n"
        "  Input   : \"%s\".\n"
        "  Result  : \"%s\".\n"
        "  Correct : \"%s\".\n"
        "Bombing the program after standard sig function test failed.",
        s->entry->nickname, n, label, result, correct);
  }
}

}  // namespace

// ------------------------------------------------------------------ lookup

bool sg_id_is_valid(u64 id) { return id < SG_FUNCTION_COUNT; }

const sg_entry* hx_signature_lookup(u32 id) {
  // After a failed assertion the md5 entry is returned instead of null, so callers can read width
  // or nickname from the result without a check of their own.
  if (id >= SG_FUNCTION_COUNT) {
    HX_FAIL("Invalid signature function %d.", static_cast<int>(id));
    return &sf_md5_entry;
  }
  // The crc ids are resolved before the table is read, because their slots there are null and
  // would be reported as unimplemented.
  if (id == SG_CRC32) return crc_entries().crc32;
  if (id == SG_CRC32C) return crc_entries().crc32c;
  const sg_entry* e = kEntries[id];
  if (e == nullptr) {
    HX_FAIL("No implementation for signature function %d.", static_cast<int>(id));
    return &sf_md5_entry;
  }
  return e;
}

u64 sg_width_of(u32 id) { return hx_signature_lookup(id)->width; }

const char* sg_nickname_of(u32 id) { return hx_signature_lookup(id)->nickname; }

u32 sg_id_of_nickname(const char* nickname) {
  if (nickname == nullptr) return HX_NONE32;
  for (u32 id = 0; id < SG_FUNCTION_COUNT; ++id) {
    // Reads the table directly instead of calling hx_signature_lookup, which would assert on an
    // empty slot; here such a slot is just skipped. If two entries shared a nickname, the lower id
    // would be returned.
    const sg_entry* e = id == SG_CRC32    ? crc_entries().crc32
                        : id == SG_CRC32C ? crc_entries().crc32c
                                          : kEntries[id];
    if (e != nullptr && hx_string_equal(e->nickname, nickname, HX_CASE_INSENSITIVE)) return id;
  }
  return HX_NONE32;
}

void sg_table_check(const sg_entry* e) {
  // The first guard word is tested before the other fields are looked at, since a null or foreign
  // pointer makes them meaningless. mag2 is the last field, so an initialiser with a missing or
  // extra value ahead of it is likely to show there. copy, self_check, batch and finalise are
  // optional and are not tested.
  if (e == nullptr || e->mag1 != SG_ENTRY_MAG1) {
    HX_FAIL("Signature implementation mag1.");
    return;
  }
  HX_ASSERT(e->width != 0, "Signature width is zero.");
  HX_ASSERT(e->nickname != nullptr, "Signature nickname is NULL.");
  HX_ASSERT(e->name != nullptr, "Signature name is NULL.");
  HX_ASSERT(e->init != nullptr, "Signature initializer function is NULL.");
  HX_ASSERT(e->block != nullptr, "Signature block function is NULL.");
  HX_ASSERT(e->retrieve != nullptr, "Signature retrieval function is NULL.");
  HX_ASSERT(e->answer != nullptr, "Signature answer function is NULL.");
  HX_ASSERT(e->mag2 == SG_ENTRY_MAG2, "Signature implementation mag2.");
}

// ------------------------------------------------------------------ objects

signature* sg_create(u32 id) {
  hx_signature_lookup(id);  // a bad id asserts before anything is allocated
  signature* s = static_cast<signature*>(mb_allocate(sizeof(signature)));
  std::memset(s, 0, sizeof *s);
  attach_function(s, id);
  // The guard words are set last, so the object passes sg_check only once its state and buffers
  // exist. attach_function therefore must not call the checked operations on it.
  hx_guard_set(s, SG_MAG1, SG_MAG2);
  return s;
}

void sg_check(const signature* s) {
  HX_GUARD_CHECK(s, SG_MAG1, SG_MAG2, "Argument pointer is NULL.", "sgf_mag1 is bad.",
                 "sgf_mag2 is bad.");
}

void sg_destroy(signature* s) {
  if (!object_ok(s)) return;
  // The order matters: detaching needs the entry and state, and the guard words are inverted
  // before the memory goes back, so a stale pointer fails sg_check for as long as that memory is
  // not reused.
  detach_function(s);
  hx_guard_clear(s, SG_MAG1, SG_MAG2);
  mb_free(s);
}

void sg_change_function(signature* s, u32 id) {
  if (!object_ok(s)) return;
  hx_signature_lookup(id);  // a bad id asserts before anything is released
  // The object keeps its address, but its state and buffers are replaced even when the id is
  // unchanged. Pointers obtained earlier from sg_get_answer or sg_get_hex_answer point to freed
  // memory afterwards.
  detach_function(s);
  attach_function(s, id);
}

void sg_reset(signature* s) {
  if (!object_ok(s)) return;
  // Only the running state goes back to zero bytes; the answer buffers keep their last contents
  // until the next retrieve into them.
  s->entry->init(s->state);
  s->byte_count = 0;
}

void sg_add_byte(signature* s, u8 byte) {
  if (!object_ok(s)) return;
  s->entry->block(s->state, &byte, 1);
  s->byte_count += 1;
}

void sg_add_u32(signature* s, u32 value) {
  // Shifting makes the order independent of the host: 0x01020304 is added as 01, 02, 03, 04. The
  // byte count grows by 4.
  for (int shift = 24; shift >= 0; shift -= 8) sg_add_byte(s, static_cast<u8>(value >> shift));
}

void sg_add_block(signature* s, const void* data, u64 length) {
  if (!object_ok(s)) return;
  s->entry->block(s->state, data, length);
  s->byte_count += length;
}

void sg_retrieve(signature* s, void* answer) {
  if (!object_ok(s)) return;
  // The entry writes its full width, and the size of the caller's buffer cannot be checked here. A
  // buffer of SG_MAX_WIDTH bytes fits any entry that passes sg_test.
  s->entry->retrieve(s->state, answer);
}

const u8* sg_get_answer(signature* s) {
  if (!object_ok(s)) return nullptr;
  s->entry->retrieve(s->state, s->answer);
  return s->answer;
}

void sg_get_hex(signature* s, char* text) {
  if (!object_ok(s)) return;
  // `text` must have room for 2 x width + 1 characters, which is 33 for a 16-byte answer.
  s->entry->retrieve(s->state, s->scratch);
  to_hex(s->scratch, s->entry->width, text);
}

const char* sg_get_hex_answer(signature* s) {
  sg_get_hex(s, s->hex);
  return s->hex;
}

u32 sg_get_u32(signature* s) {
  if (!object_ok(s)) return 0;
  s->entry->retrieve(s->state, s->scratch);
  u32 value = 0;
  // The loop makes four shifts whatever the width, so a narrow answer ends up in the high bytes: a
  // 2-byte answer 12 34 gives 0x12340000. A wider answer contributes its first four bytes and the
  // rest is ignored.
  for (u64 i = 0; i < 4; ++i) {
    value <<= 8;
    if (i < s->entry->width) value |= s->scratch[i];
  }
  return value;
}

void sg_whole(signature* s, const void* data, u64 length, void* answer) {
  if (!object_ok(s)) return;
  // Anything added earlier is discarded. Afterwards the object stands as if it had been reset and
  // given just this data, so further bytes may be added to continue from it, unless the function's
  // retrieve ends the object.
  s->entry->init(s->state);
  s->byte_count = 0;
  s->entry->block(s->state, data, length);
  s->byte_count = length;
  s->entry->retrieve(s->state, answer);
}

signature* sg_copy(const signature* s) {
  if (!object_ok(s)) return nullptr;
  // sg_create runs init on the new state, which an entry's copy function requires of its
  // destination.
  signature* c = sg_create(s->id);
  // A state that refers to resources outside itself needs its own copy function. A plain byte copy
  // would leave both objects holding the same resource, and destroying both would release it
  // twice.
  if (s->entry->copy != nullptr) {
    s->entry->copy(s->state, c->state);
  } else {
    std::memcpy(c->state, s->state, s->entry->state_size);
  }
  c->byte_count = s->byte_count;
  std::memcpy(c->scratch, s->scratch, s->entry->width);
  std::memcpy(c->answer, s->answer, s->entry->width);
  std::memcpy(c->hex, s->hex, 2 * s->entry->width + 1);
  return c;
}

u32 sg_get_id(const signature* s) { return object_ok(s) ? s->id : 0; }
u64 sg_get_width(const signature* s) { return object_ok(s) ? s->entry->width : 0; }
const char* sg_get_nickname(const signature* s) { return object_ok(s) ? s->entry->nickname : ""; }
const char* sg_get_name(const signature* s) { return object_ok(s) ? s->entry->name : ""; }
u64 sg_get_byte_count(const signature* s) { return object_ok(s) ? s->byte_count : 0; }

// ------------------------------------------------------------------ batches

void sg_many(u32 id, sg_many_record* records, u64 count) {
  // The id and the entry are checked before the count, so a bad id asserts even for an empty
  // batch.
  const sg_entry* e = hx_signature_lookup(id);
  sg_table_check(e);
  if (count == 0) return;
  HX_ASSERT(records != nullptr, "Argument pointer is NULL.");
  if (e->batch != nullptr) {
    e->batch(records, count);
    return;
  }
  // Without a batch function, one object serves all the records. sg_whole starts each from zero
  // bytes, so nothing carries over and the state is allocated once.
  signature* s = sg_create(id);
  for (u64 i = 0; i < count; ++i) {
    sg_whole(s, records[i].data, records[i].length, records[i].answer);
  }
  sg_destroy(s);
}

// ------------------------------------------------------------------ helpers

rope* sg_double_hex(u32 id, const rope* data) {
  HX_ASSERT(data != nullptr, "Argument pointer is NULL.");
  signature* s = sg_create(id);
  u8 inner[SG_MAX_WIDTH];
  sg_whole(s, data != nullptr ? rope_data(data) : nullptr, data != nullptr ? rope_length(data) : 0,
           inner);
  sg_reset(s);
  // The outer hash takes the raw answer bytes, not their hexadecimal text: for md5 that is 16
  // bytes and not 32 characters.
  sg_add_block(s, inner, sg_get_width(s));
  // The hexadecimal text lies in the object's own buffer, which sg_destroy frees, so the rope has
  // to be made first.
  rope* text = rope_create(sg_get_hex_answer(s));
  sg_destroy(s);
  return text;
}

// ------------------------------------------------------------------ self-tests

u64 sg_standard_test_number(u64 k) {
  HX_ASSERT(k < SG_STANDARD_TEST_COUNT, "Bad test number %lu.", k);
  // Turns a row position into a test number: 16 gives 16, 17 gives 100 and 18 gives 101. It is the
  // inverse of standard_test_index.
  return k < SG_STANDARD_TEST_COUNT ? kStandardTests[k].number : 0;
}

void sg_standard_test_input(u64 n, const u8** data, u64* length, u64* times, const char** label) {
  const u64 k = standard_test_index(n);
  // For an unknown test all four outputs are still set, with zero length and zero repetitions, so
  // a caller that goes on feeds nothing.
  if (k >= SG_STANDARD_TEST_COUNT) {
    HX_FAIL("Bad test number %lu.", n);
    *data = nullptr;
    *length = 0;
    *times = 0;
    *label = "";
    return;
  }
  const standard_test& t = kStandardTests[k];
  // Tests 100 and 101 have a null text in the table, so they must be handled before the branch
  // that calls strlen.
  if (n == 100) {
    *data = kLongInputs.pattern;
    *length = sizeof kLongInputs.pattern;
  } else if (n == 101) {
    *data = kLongInputs.as;
    *length = sizeof kLongInputs.as;
  } else {
    *data = reinterpret_cast<const u8*>(t.text);
    *length = std::strlen(t.text);
  }
  *times = t.times;
  *label = t.label != nullptr ? t.label : t.text;
}

const char* sg_answer_from_table(const char* const table[SG_STANDARD_TEST_COUNT], u64 test) {
  const u64 k = standard_test_index(test);
  if (k >= SG_STANDARD_TEST_COUNT) {
    HX_FAIL("Unknown standard test %lu.", test);
    return "";
  }
  // `test` is a test number and not a row: test 100 reads table[17].
  return table[k];
}

void sg_test(u32 id, bool thorough) {
  const sg_entry* e = hx_signature_lookup(id);
  sg_table_check(e);
  HX_ASSERT(std::strlen(e->nickname) <= SG_MAX_NAME, "Nickname is too long.");
  HX_ASSERT(std::strlen(e->name) <= SG_MAX_NAME, "Name is too long.");
  HX_ASSERT(e->width <= SG_MAX_WIDTH, "Width is too large.");
  // The function's own tables are checked before any hashing, so a damaged table is reported as
  // such and not as a wrong digest.
  if (e->self_check != nullptr) e->self_check();
  signature* s = sg_create(id);
  for (u64 n = 0; n <= 16; ++n) run_standard_test(s, n);
  if (thorough) {
    run_standard_test(s, 100);
    run_standard_test(s, 101);
    test_sg_many(id);
  }
  sg_destroy(s);
}

void test_sg_many(u32 id) {
  const sg_entry* e = hx_signature_lookup(id);
  sg_table_check(e);
  sg_many_record records[SG_STANDARD_TEST_COUNT];
  // Rows have the maximum width whatever the function; an answer fills the first e->width bytes of
  // its row.
  u8 answers[SG_STANDARD_TEST_COUNT][SG_MAX_WIDTH];
  u64 filled = 0;
  for (u64 k = 0; k < SG_STANDARD_TEST_COUNT; ++k) {
    const u8* data;
    u64 length, times;
    const char* label;
    sg_standard_test_input(sg_standard_test_number(k), &data, &length, &times, &label);
    // All repetitions are laid out in one buffer because a record is a single run of bytes. The
    // extra byte keeps the request above zero for test 0, whose input is empty.
    u8* buffer = static_cast<u8*>(mb_allocate(length * times + 1));
    for (u64 t = 0; t < times; ++t) std::memcpy(buffer + t * length, data, length);
    records[k] = sg_many_record{buffer, length * times, answers[k]};
    ++filled;
  }
  HX_ASSERT(filled == SG_STANDARD_TEST_COUNT, "Didn't completely fill record array.");
  sg_many(id, records, filled);
  // The inputs can be released before the comparison, as the answers are in the local array. The
  // cast is needed because a record holds its data as const, although these buffers were allocated
  // here.
  for (u64 k = 0; k < filled; ++k) mb_free(const_cast<void*>(records[k].data));
  for (u64 k = 0; k < filled; ++k) {
    const u64 n = sg_standard_test_number(k);
    char hex[2 * SG_MAX_WIDTH + 1];
    to_hex(answers[k], e->width, hex);
    const char* correct = e->answer(n);
    if (has_fixed_answer(correct) && !hx_string_equal(hex, correct, HX_CASE_INSENSITIVE)) {
      HX_FAIL("Incorrect hash result for %s:%lu in test_sg_many().", e->nickname, n);
      // Stops at the first mismatch, so one broken function gives one report.
      break;
    }
  }
}

void sg_sanity_check(u32 id, const char* text, const char* expected_hex) {
  HX_ASSERT(text != nullptr && expected_hex != nullptr, "Argument pointer is NULL.");
  if (text == nullptr || expected_hex == nullptr) return;
  signature* s = sg_create(id);
  // The text ends at its first NUL, so inputs containing a zero byte cannot be checked this way.
  for (const char* p = text; *p != '\0'; ++p) sg_add_byte(s, static_cast<u8>(*p));
  char result[2 * SG_MAX_WIDTH + 1];
  sg_get_hex(s, result);
  // The result has been copied to a local array, so the object can go before the comparison. The
  // report then takes the nickname from the id.
  sg_destroy(s);
  if (!hx_string_equal(result, expected_hex, HX_CASE_INSENSITIVE)) {
    HX_FAIL(
        "A sanity check of a signature function failed.\n"
        "The name of the signature function was sg_\"%s\"\n"
        "The input, signature, and correct signature were:\n"
        "   Inp : \"%s\".\n"
        "   Sig : \"%s\".\n"
        "   Ans : \"%s\".\n"
        "%s\n",
        sg_nickname_of(id), text, result, expected_hex,
        "Bombing the program after signature sanity check failed.");
  }
}

u64 sg_table_checksum_check(const void* table, u64 unit_size, u64 unit_count, u64 expected,
                            const char* description) {
  // This value stands when the unit size is bad. It is then compared with `expected` like a
  // computed one, so a second assertion follows unless 65535 was expected.
  u64 checksum = 65535;
  if (unit_size != 1 && unit_size != 2 && unit_size != 4) {
    HX_FAIL("Bad unit size.");
  } else {
    const u8* p = static_cast<const u8*>(table);
    u32 s1 = 0, s2 = 0;
    for (u64 i = 0; i < unit_count; ++i, p += unit_size) {
      u32 unit;
      if (unit_size == 1) {
        unit = *p;
      } else if (unit_size == 2) {
        u16 v;
        // Copying through memcpy avoids an unaligned read, as `table` may be any address. The unit
        // is then handled as a number, so equal values give equal checksums on hosts of either
        // byte order.
        std::memcpy(&v, p, 2);
        unit = v;
      } else {
        std::memcpy(&unit, p, 4);
      }
      // Counts b from unit_size - 1 down to 0 without the unsigned index wrapping inside the body.
      // The 2-byte unit 0x0102 feeds 01 and then 02.
      for (u64 b = unit_size; b-- > 0;) {
        s1 = (s1 + ((unit >> (8 * b)) & 0xFF)) % 255;
        s2 = (s2 + s1) % 255;
      }
    }
    // The check bytes are chosen so that feeding c0 and then c1 after the table would bring both
    // sums to 0 mod 255. For a single byte 1, s1 = s2 = 1, so c0 = 255 - 2 = 253, c1 = 255 - 254 =
    // 1 and the checksum is 256 + 253 = 509. Both lie in 1 .. 255; an empty table gives 255 for
    // each, hence 65535.
    const u32 c0 = 255 - ((s1 + s2) % 255);
    const u32 c1 = 255 - ((s1 + c0) % 255);
    checksum = u64{c1} * 256 + c0;
  }
  if (checksum != expected) {
    HX_FAIL(
        "Checksum failure in signature function table.\n%s\nComputed checksum is : %lu\n"
        "Correct  checksum is : %lu\n%s\n",
        description != nullptr ? description : "", checksum, expected,
        "Aborting program after table checksum failure.");
  }
  return checksum;
}
