/*
 * Tests the BLOB tag through its public functions: round trips through the serialised form,
 * refused input, replacement, comparison, misuse, error texts and recryption. A shared fixture
 * starts the foundation library and installs an assertion handler that throws, so a test can catch
 * a failed assertion and compare its message. Tags from create or duplicate are destroyed by the
 * test, and error stacks are freed once their messages are read.
 */
#include "zarnel/client/zn_blob_tag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_client_testing.h"
#include "zarnel/settings/zn_settings_testing.h"

namespace {

using zn_settings_testing::messages;

// Holds the handler as a member, so it is in place for the whole of each test and is released with
// the fixture.
class BlobTag : public ::testing::Test {
 protected:
  void SetUp() override { zn_client_testing::start_halvex(); }
  hx::ScopedAssertionHandler throwing_{as_throwing_handler};
};

// Builds n consecutive byte values, wrapping after 0xFF: 20 bytes from 0xF0 run to 0xFF and then
// 0x00 to 0x03. Neighbouring bytes differ, so a shifted or reordered copy shows up.
std::vector<u8> counting(u64 n, u8 first = 1) {
  std::vector<u8> v(n);
  for (u64 i = 0; i < n; i++) v[i] = static_cast<u8>(first + i);
  return v;
}

// Serialised form and hex text, derived from the layout: one width byte,
// then the bytes; two upper-case digits per byte.
TEST_F(BlobTag, SerialisedFormAndHexText) {
  // The empty tag pins the smallest form, a lone zero width byte and empty text. The 20-byte row
  // has 0x14 as its width byte and 40 hex digits.
  const struct {
    std::vector<u8> bytes;
    std::vector<u8> wire;
    std::string hex;
  } cases[] = {
      {{}, {0x00}, ""},
      {{0xAB, 0x01}, {0x02, 0xAB, 0x01}, "AB01"},
      {counting(20, 0xF0),
       {0x14, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,
        0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0x00, 0x01, 0x02, 0x03},
       "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF00010203"},
  };
  for (const auto& c : cases) {
    zn_blob_tag* tag = zn_blob_tag_create(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(zn_blob_tag_get_serialised_length(tag), c.wire.size());
    // Sized exactly, because serialise asserts that the buffer length equals width + 1 and does
    // not accept a larger one.
    std::vector<u8> out(c.wire.size());
    u64 written = 0;
    zn_blob_tag_serialise(tag, out.data(), out.size(), &written);
    EXPECT_EQ(written, c.wire.size());
    EXPECT_EQ(out, c.wire);
    char hex[ZN_BLOB_TAG_HEX_SIZE];
    zn_blob_tag_to_hex(tag, hex);
    EXPECT_EQ(std::string(hex), c.hex);

    // Left uninitialised on purpose: deserialise must set the guard words itself, or the equality
    // check below would assert.
    zn_blob_tag back;
    u64 consumed = 0;
    EXPECT_EQ(zn_blob_tag_deserialise(&back, c.wire.data(), c.wire.size(), &consumed), 0u);
    EXPECT_EQ(consumed, c.wire.size());
    EXPECT_TRUE(zn_blob_tag_equal(tag, &back));
    // This tag lives on the stack, so it is finalised only; destroy would also try to free it.
    zn_blob_tag_finalise(&back);
    zn_blob_tag_destroy(tag);
  }
}

// Each row passes its available count apart from the vector's size, so a buffer can be declared
// shorter than the bytes behind it.
TEST_F(BlobTag, DeserialiseRefusals) {
  std::vector<u8> wide(40, 0x11);
  const struct {
    std::vector<u8> wire;
    u64 available;
    u32 code;
    std::vector<std::string> texts;
  } cases[] = {
      // Available equal to the width byte: one byte short.
      {{0x03, 1, 2, 3},
       3,
       ZN_ERROR_NO_CODE,
       {"Internal reference #0BF1BD20", "Buffer length is too small."}},
      {{0x03},
       0,
       ZN_ERROR_NO_CODE,
       {"Internal reference #0BF1BD20", "Buffer length is too small."}},
      // A width the record cannot hold, though the bytes are there.
      {[&] {
         // A width of 33 needs 34 bytes and 40 are available, so the length check passes and the
         // width check is the one that refuses.
         std::vector<u8> w = wide;
         w[0] = 33;
         return w;
       }(),
       40,
       ZN_ERROR_INVALID_TAG,
       {"The serialised BLOB tag width 33 is larger than the maximum of 32."}},
  };
  for (const auto& c : cases) {
    zn_blob_tag tag;
    // Width 4 and the consumed value 99 are markers: the first must survive the refusal, and the
    // second must be overwritten with 0.
    zn_blob_tag_initialise(&tag, nullptr, 4);
    u64 consumed = 99;
    const u64 es = zn_blob_tag_deserialise(&tag, c.wire.data(), c.available, &consumed);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), c.code);
    EXPECT_EQ(messages(es), c.texts);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(zn_blob_tag_get_width(&tag), 4u) << "the tag is untouched";
    es_free(es);
  }
}

// The old bytes 16 to 19 held 17 to 20, so zeros there prove that shortening cleared them. The new
// bytes start at 0x80 to differ from the old ones.
TEST_F(BlobTag, SetShorterZeroesTheOldTail) {
  const std::vector<u8> long_bytes = counting(20);
  const std::vector<u8> short_bytes = counting(16, 0x80);
  zn_blob_tag* tag = zn_blob_tag_create(long_bytes.data(), 20);
  zn_blob_tag_set(tag, short_bytes.data(), 16);
  EXPECT_EQ(zn_blob_tag_get_width(tag), 16u);
  const u8* b = zn_blob_tag_get_bytes(tag);
  EXPECT_EQ(std::memcmp(b, short_bytes.data(), 16), 0);
  for (u64 i = 16; i < 20; i++) EXPECT_EQ(b[i], 0) << i;
  // The pointer b is still valid here because the bytes are embedded in the tag and set never
  // reallocates.
  zn_blob_tag_set(tag, nullptr, 3);
  // The OR is zero only if all three bytes are zero.
  EXPECT_EQ(b[0] | b[1] | b[2], 0);
  zn_blob_tag_destroy(tag);
}

TEST_F(BlobTag, EqualityAndOrder) {
  const std::vector<u8> a = counting(20);
  zn_blob_tag* t20 = zn_blob_tag_create(a.data(), 20);
  // Shares its 16 bytes with the start of the 20-byte tag, so only the width can tell them apart.
  zn_blob_tag* t16 = zn_blob_tag_create(a.data(), 16);
  zn_blob_tag* copy = zn_blob_tag_duplicate(t20);
  EXPECT_FALSE(zn_blob_tag_equal(t20, t16)) << "equal first bytes, different widths";
  EXPECT_TRUE(zn_blob_tag_equal(t20, copy));
  const u8 x[] = {1, 2, 3};
  // 0xFF against 3 checks that bytes compare as unsigned; as signed chars it would be -1 and sort
  // first.
  const u8 y[] = {1, 2, 0xFF};
  EXPECT_LT(zn_blob_tag_compare_bytes(x, y, 3), 0);
  EXPECT_GT(zn_blob_tag_compare_bytes(y, x, 3), 0);
  // Over width 2 the differing third byte lies outside the comparison.
  EXPECT_TRUE(zn_blob_tag_bytes_equal(x, y, 2));
  EXPECT_FALSE(zn_blob_tag_bytes_equal(x, y, 3));
  zn_blob_tag_destroy(copy);
  zn_blob_tag_destroy(t16);
  zn_blob_tag_destroy(t20);
}

// Every call is a lambda without captures, so it fits a plain function pointer and must build its
// own tag. The finalised and altered rows damage different guard words to reach the two separate
// messages.
TEST_F(BlobTag, MisuseAsserts) {
  const struct {
    void (*call)();
    const char* text;
  } cases[] = {
      {[] { zn_blob_tag_create(nullptr, 33); }, "BLOB tag larger than maximum BLOB tag width."},
      {[] { zn_blob_tag_get_width(nullptr); }, "Tag is NULL."},
      {[] {
         zn_blob_tag t;
         zn_blob_tag_initialise(&t, nullptr, 1);
         zn_blob_tag_set(&t, nullptr, 40);
       },
       "BLOB tag width larger than the maximum tag width."},
      {[] {
         zn_blob_tag t;
         zn_blob_tag_initialise(&t, nullptr, 1);
         zn_blob_tag_finalise(&t);
         zn_blob_tag_get_width(&t);
       },
       "Incorrect starting magic number."},
      {[] {
         zn_blob_tag t;
         zn_blob_tag_initialise(&t, nullptr, 1);
         t.mag2 = 0;
         zn_blob_tag_get_width(&t);
       },
       "Incorrect end magic number."},
      {[] {
         zn_blob_tag t;
         zn_blob_tag_initialise(&t, nullptr, 2);
         // Two bytes is one short of the 3 that a width of 2 needs. The assertion comes before the
         // first write, so the buffer is not overrun.
         u8 out[2];
         u64 written;
         zn_blob_tag_serialise(&t, out, 2, &written);
       },
       "Unexpected serialised length."},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only if the call returned without throwing. ADD_FAILURE does not stop the test, so
      // the remaining rows still run.
      ADD_FAILURE() << "no assertion: " << c.text;
    } catch (const hx::AssertionError& e) {
      EXPECT_EQ(e.message(), c.text);
    }
  }
}

TEST_F(BlobTag, TextLengthAgainstSettings) {
  zn_settings_testing::Settings settings;  // default tag width 20
  const u64 width = zn_settings_get_tag_width(settings);
  // Null bytes suffice, as the length check looks only at the width.
  zn_blob_tag* right = zn_blob_tag_create(nullptr, width);
  // With the default width of 20 this tag has 16 bytes, so it must be refused.
  zn_blob_tag* wrong = zn_blob_tag_create(nullptr, width - 4);
  EXPECT_EQ(zn_blob_tag_check_text_length(right, settings), 0u);
  const u64 es = zn_blob_tag_check_text_length(wrong, settings);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 10000u);
  // Only the last message is compared; the earlier one with the two lengths is not checked here.
  EXPECT_EQ(messages(es).back(), "The tag argument contained an error.");
  es_free(es);
  zn_blob_tag_destroy(wrong);
  zn_blob_tag_destroy(right);
}

TEST_F(BlobTag, BlobNotFoundNamesTheTag) {
  // The first byte is below 0x10 to show that its leading zero is kept: the text is 0ABC, not ABC.
  const u8 b[] = {0x0A, 0xBC};
  zn_blob_tag* tag = zn_blob_tag_create(b, 2);
  const u64 es = es_create(ZN_ERROR_BLOB_NOT_FOUND, "Retrieve failed.");
  zn_error_add_blob_not_found(es, tag);
  EXPECT_EQ(messages(es),
            (std::vector<std::string>{"Retrieve failed.", "BLOB 0ABC is not in the zarnel."}));
  es_free(es);
  zn_blob_tag_destroy(tag);
}

// Re-encryption through two keys in one direction equals encrypting twice,
// and decrypting through the same keys in reverse gives the input back.
TEST_F(BlobTag, RecryptThroughTwoKeys) {
  const std::vector<u8> k1(32, 0x11), k2(32, 0x22);
  // Fills the 32-byte intermediate exactly: two AES blocks, the longest input recrypt can take.
  const std::vector<u8> input = counting(32);
  encryption* e1 = encrypt_create(ENCRYPT_AES256_CBC, ENCRYPT_DIRECTION_ENCRYPT, k1.data(), 32);
  encryption* e2 = encrypt_create(ENCRYPT_AES256_CBC, ENCRYPT_DIRECTION_ENCRYPT, k2.data(), 32);
  encryption* d1 = encrypt_create(ENCRYPT_AES256_CBC, ENCRYPT_DIRECTION_DECRYPT, k1.data(), 32);
  encryption* d2 = encrypt_create(ENCRYPT_AES256_CBC, ENCRYPT_DIRECTION_DECRYPT, k2.data(), 32);
  u8 sealed[32];
  u8 back[32];
  u64 n = 0;
  ASSERT_EQ(zn_blob_tag_recrypt(input.data(), 32, e1, e2, sealed, sizeof sealed, &n), 0u);
  EXPECT_EQ(n, 32u);
  // The second key's object goes first, since its layer was put on last; the layers come off in
  // reverse order.
  ASSERT_EQ(zn_blob_tag_recrypt(sealed, 32, d2, d1, back, sizeof back, &n), 0u);
  EXPECT_EQ(std::vector<u8>(back, back + 32), input);
  try {
    // One encrypting and one decrypting object must trip the assertion at the top of recrypt,
    // before any bytes are processed.
    zn_blob_tag_recrypt(input.data(), 32, e1, d2, sealed, sizeof sealed, &n);
    ADD_FAILURE() << "mixed directions accepted";
  } catch (const hx::AssertionError& e) {
    EXPECT_EQ(e.message(), "Encrypt objects are in different crypt action.");
  }
  for (encryption* e : {e1, e2, d1, d2}) encrypt_destroy(e);
}

}  // namespace
