// Repeated digests and file digests.
#include "halvex/datapath/hx_cryptmisc.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_sf_md.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/scratch_dir.h"

namespace {

TEST(CryptmiscRepeated, OneTwoAndManyRounds) {
  const char kData[] = "password";
  u8 once[20], twice[20], expect[20];
  cryptmisc_sha1_repeated(kData, 8, 1, once);
  SHA1(reinterpret_cast<const unsigned char*>(kData), 8, expect);
  EXPECT_EQ(0, std::memcmp(once, expect, 20));
  cryptmisc_sha1_repeated(kData, 8, 2, twice);
  // The second round hashes the 20 raw digest bytes, not the text again.
  SHA1(once, 20, expect);
  EXPECT_EQ(0, std::memcmp(twice, expect, 20));

  u8 many[32], chain[32];
  cryptmisc_sha256_repeated(kData, 8, 1000, many);
  SHA256(reinterpret_cast<const unsigned char*>(kData), 8, chain);
  // Starts at 1 since the first digest is already in chain: 1 + 999 rounds match times = 1000.
  for (int i = 1; i < 1000; ++i) SHA256(chain, 32, chain);
  EXPECT_EQ(0, std::memcmp(many, chain, 32));
}

TEST(CryptmiscRepeated, ZeroTimesAsserts) {
  u8 out[20];
  EXPECT_EQ(hx::assertion_message([&] { cryptmisc_sha1_repeated("x", 1, 0, out); }),
            "\"times\" parameter must be greater than 0.");
}

// Gives each test an empty file of its own, created by mkstemp and closed at once, so that only
// its path is kept. TearDown removes it, whether or not the test wrote to it.
class CryptmiscFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable string, since mkstemp replaces the six X characters in place.
    std::string name = test_scratch::path("hx_cryptmisc_XXXXXX");
    const int fd = mkstemp(name.data());
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

// More than one 2 MiB chunk, and a length that is no multiple of it.
TEST_F(CryptmiscFile, DigestOfAWholeFile) {
  // 5243003 bytes: two full chunks of 2097152 and a last read of up to 1048699, so the digest has
  // to carry over from chunk to chunk.
  std::vector<u8> data((5u << 20) + 123);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<u8>(rng());
  FILE* f = std::fopen(path_.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  // Writes out what stdio still buffers; without it the function could read a shorter file.
  std::fclose(f);
  u8 digest[16], expect[16];
  ASSERT_EQ(cryptmisc_hash_file(path_.c_str(), SG_MD5, digest), 0u);
  sf_md5_buffer(data.data(), data.size(), expect);
  EXPECT_EQ(0, std::memcmp(digest, expect, 16));
}

// The suffix names a path next to the fixture's file that was not created, so the open fails. The
// returned error stack belongs to the caller, who frees it.
TEST_F(CryptmiscFile, MissingFileIsAnError) {
  u8 digest[16] = {};
  const u64 es = cryptmisc_hash_file((path_ + ".missing").c_str(), SG_MD5, digest);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), static_cast<u32>(ES_NOT_FOUND));
  es_free(es);
}

}  // namespace
