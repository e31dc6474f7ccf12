// Block encryption: known AES answers, the CBC chain, failures.
#include "halvex/foundation/hx_encrypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Gives two lower-case digits for each byte, high half first, so the byte 0x0a becomes "0a" and n
// bytes give a string of 2n characters.
std::string hex(const u8* p, u64 n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (u64 i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Wraps each test in a check of the memory block count, so a cipher object or buffer that a test
// fails to give back shows up as a difference in TearDown.
class EncryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The error pool allocates blocks of its own that stay after es_free. Forcing it into being
    // before the count is read keeps a test's first error from looking like a leak.
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
    blocks_ = mb_get_block_count(nullptr);
  }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

// AES of the zero block under the all-zero key (published test values).
TEST_F(EncryptTest, ZeroBlockUnderZeroKeyAndRoundTrip) {
  struct {
    u32 id;
    u64 key_length;
    const char* first_block;
  } cases[] = {
      {ENCRYPT_AES128_CBC, 16, "66e94bd4ef8a2c3b884cfa59ca342b2e"},
      {ENCRYPT_AES256_CBC, 32, "dc95c078a2408989ad48a21492842087"},
  };
  for (auto& c : cases) {
    const u8 key[32] = {};
    // Two zero blocks. The first is XORed with the zero vector and so equals the plain AES value
    // of the table; the second is chained to the first block's output, which is why only 16 bytes
    // are compared.
    u8 buf[32] = {};
    ASSERT_EQ(encrypt_buffer(c.id, ENCRYPT_DIRECTION_ENCRYPT, key, c.key_length, buf, 32), 0u);
    EXPECT_EQ(hex(buf, 16), c.first_block);
    ASSERT_EQ(encrypt_buffer(c.id, ENCRYPT_DIRECTION_DECRYPT, key, c.key_length, buf, 32), 0u);
    // Both blocks must come back: 32 zero bytes are 64 zero digits.
    EXPECT_EQ(hex(buf, 32), std::string(64, '0'));
    EXPECT_EQ(encrypt_key_length(c.id), c.key_length);
  }
}

TEST_F(EncryptTest, ChainCarriesAcrossCallsUntilReset) {
  u8 key[16];
  for (int i = 0; i < 16; i++) key[i] = static_cast<u8>(i);
  u8 plain[48];
  for (int i = 0; i < 48; i++) plain[i] = static_cast<u8>(i * 7);

  u8 whole[48];
  u64 n = 0;
  encryption* one = encrypt_create(ENCRYPT_AES128_CBC, ENCRYPT_DIRECTION_ENCRYPT, key, 16);
  ASSERT_EQ(encrypt_process(one, plain, 48, whole, 48, &n), 0u);
  EXPECT_EQ(n, 48u);
  EXPECT_TRUE(encrypt_is_encrypting(one));
  EXPECT_EQ(encrypt_block_length(one), 16u);

  encryption* pieces = encrypt_create(ENCRYPT_AES128_CBC, ENCRYPT_DIRECTION_ENCRYPT, key, 16);
  u8 split[48];
  ASSERT_EQ(encrypt_process(pieces, plain, 16, split, 16, &n), 0u);
  // The first block of this call must be chained to the ciphertext in split[0..15]. If each call
  // began from the zero vector, the comparison with the 48 bytes encrypted in one go would differ
  // from byte 16 on.
  ASSERT_EQ(encrypt_process(pieces, plain + 16, 32, split + 16, 32, &n), 0u);
  EXPECT_EQ(0, std::memcmp(whole, split, 48));

  // Without the reset the next block would be chained to the third ciphertext block and could not
  // match the start of whole.
  encrypt_reset(pieces);
  u8 again[16];
  ASSERT_EQ(encrypt_process(pieces, plain, 16, again, 16, &n), 0u);
  EXPECT_EQ(0, std::memcmp(whole, again, 16));

  encryption* back = encrypt_create(ENCRYPT_AES128_CBC, ENCRYPT_DIRECTION_DECRYPT, key, 16);
  EXPECT_FALSE(encrypt_is_encrypting(back));
  u8 out[48];
  ASSERT_EQ(encrypt_process(back, whole, 48, out, 48, &n), 0u);
  EXPECT_EQ(0, std::memcmp(out, plain, 48));
  encrypt_destroy(one);
  encrypt_destroy(pieces);
  encrypt_destroy(back);
}

// A ragged length is input the caller may not have checked: it comes back as
// an error, never a crash, and the buffer is left alone.
TEST_F(EncryptTest, RaggedLengthAndShortOutputAreErrors) {
  for (u32 id : {ENCRYPT_AES128_CBC, ENCRYPT_AES256_CBC}) {
    const u8 key[32] = {};
    u8 buf[17] = {5};
    // A 32-byte key is accepted for both ciphers, since AES-128 uses the first 16 bytes of it. The
    // length 17 leaves a remainder of 1 after one block.
    u64 es = encrypt_buffer(id, ENCRYPT_DIRECTION_ENCRYPT, key, 32, buf, 17);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ES_INVALID_ARGUMENT);
    EXPECT_STREQ(es_message(es, 0), "Input length (17) is not a multiple of block length (16).");
    es_free(es);
    EXPECT_EQ(buf[0], 5);
  }
  const u8 key[16] = {};
  encryption* enc = encrypt_create(ENCRYPT_AES128_CBC, ENCRYPT_DIRECTION_ENCRYPT, key, 16);
  u8 in[32] = {}, out[16];
  // Starts at a value other than zero, so the zero checked below must have been stored by the
  // failing call.
  u64 n = 99;
  u64 es = encrypt_process(enc, in, 32, out, 16, &n);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, 0), "Output buffer too small.");
  EXPECT_EQ(n, 0u);
  es_free(es);
  encrypt_destroy(enc);
}

TEST_F(EncryptTest, MisuseAsserts) {
  const u8 key[32] = {};
  // The id asks for a 32-byte key and only 16 bytes are announced.
  EXPECT_EQ(hx::assertion_message(
                [&] { encrypt_create(ENCRYPT_AES256_CBC, ENCRYPT_DIRECTION_ENCRYPT, key, 16); }),
            "Key is too short.");
  EXPECT_EQ(hx::assertion_message([&] { encrypt_key_length(1234); }), "Failed switch statement.");
  EXPECT_EQ(hx::assertion_message([&] { encrypt_block_length(nullptr); }), "NULL.");
}

TEST_F(EncryptTest, RandomBytesDiffer) {
  // Both buffers start out equal, so a generator that wrote nothing would fail the comparison.
  u8 a[32] = {}, b[32] = {};
  encrypt_random_bytes(a, 32);
  encrypt_random_bytes(b, 32);
  EXPECT_NE(0, std::memcmp(a, b, 32));
  // A length of zero must pass without an assertion.
  encrypt_random_bytes(a, 0);
}

}  // namespace
