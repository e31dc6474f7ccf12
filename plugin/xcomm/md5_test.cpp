/*
 * Checks the one-shot digest against published values, then the streaming calls against the
 * one-shot digest, and last the null checks of the hex form.
 */
#include "plugin/xcomm/md5.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// Gives digests a form that compares and prints well. It uses EXPECT because gtest's ASSERT macros
// need a function that returns void.
std::string hex(const unsigned char d[16]) {
  char out[MD5_HEX_SIZE];
  EXPECT_EQ(0, md5_to_hex(d, out));
  return out;
}

}  // namespace

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, ReproducesTheRfcSuite) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    unsigned char d[16];
    // strlen leaves the terminating NUL out of the digest.
    ASSERT_EQ(0, md5_digest(reinterpret_cast<const unsigned char*>(c.in),
                            static_cast<unsigned>(strlen(c.in)), d));
    EXPECT_EQ(c.want, hex(d)) << c.in;
  }
}

TEST(Md5, StreamingInPiecesEqualsOneShot) {
  std::string data(1000, '\0');
  // The bytes repeat only every 256 positions, so a piece taken one 64-byte block off would change
  // the digest.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  unsigned char whole[16];
  ASSERT_EQ(0, md5_digest(reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<unsigned>(data.size()), whole));
  md5_ctx_t ctx;
  ASSERT_EQ(0, md5_init(&ctx));
  size_t pos = 0;
  // The sizes probe MD5's 64-byte block: 1 and 63 fill one together, 64 is a whole one, and 65
  // runs one byte over. 0 and -5 must add nothing.
  for (int piece : {1, 63, 64, 65, 0, -5, 300}) {
    // Keeps pos still for the pieces that add nothing.
    int n = piece > 0 ? piece : 0;
    EXPECT_EQ(0, md5_update(&ctx, data.data() + pos, piece));
    pos += static_cast<size_t>(n);
  }
  // The pieces add up to 493 bytes, so this adds the remaining 507.
  EXPECT_EQ(0, md5_update(&ctx, data.data() + pos, static_cast<int>(data.size() - pos)));
  unsigned char streamed[16];
  ASSERT_EQ(0, md5_final(&ctx, streamed));
  EXPECT_EQ(hex(whole), hex(streamed));
}

TEST(Md5, HexRefusesNullPointers) {
  unsigned char d[16] = {0};
  char out[MD5_HEX_SIZE];
  // Each call has one valid pointer, so each null check is tested alone.
  EXPECT_EQ(-1, md5_to_hex(nullptr, out));
  EXPECT_EQ(-1, md5_to_hex(d, nullptr));
}
