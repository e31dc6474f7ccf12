// MD5 of a buffer and through a running state: the RFC 1321 test suite, and
// a stream cut into pieces at every awkward place gives the one-buffer digest.
#include "halvex/foundation/hx_md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string digest_hex(const u8 digest[16]) {
  std::string out;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

// RFC 1321, appendix A.5.
TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    u8 digest[16];
    sf_md5_buffer(c.text, std::strlen(c.text), digest);
    EXPECT_EQ(digest_hex(digest), c.digest) << '"' << c.text << '"';
  }
}

// Pieces that end inside the buffered block, exactly on a block boundary and
// across several blocks, with a digest taken half-way (it must not disturb
// the state): always the one-buffer digest.
TEST(Md5, PiecesGiveTheOneBufferDigest) {
  std::vector<u8> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7 + 3);
  u8 whole[16];
  sf_md5_buffer(data.data(), data.size(), whole);
  for (u64 first : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 999u}) {
    sf_md5_state state;
    sf_md5_init(&state);
    sf_md5_update(&state, data.data(), first);
    u8 midway[16];
    sf_md5_final(&state, midway);
    u8 prefix[16];
    sf_md5_buffer(data.data(), first, prefix);
    EXPECT_EQ(digest_hex(midway), digest_hex(prefix)) << first;
    sf_md5_update(&state, data.data() + first, data.size() - first);
    u8 digest[16];
    sf_md5_final(&state, digest);
    EXPECT_EQ(digest_hex(digest), digest_hex(whole)) << first;
  }
}

}  // namespace
