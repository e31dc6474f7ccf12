// Blocklet-list records: the bytes derived from the layout (OpenSSL's MD5,
// not ours), a table of damaged records with the code and text each gives,
// and seeded fuzzing of the parser over random and mutated bytes.
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_record.h"

namespace {
namespace zn_blob_record_test {

using Bytes = std::vector<u8>;

Bytes openssl_md5(const u8* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data, length, digest, &n, EVP_md5(), nullptr);
  return Bytes(digest, digest + n);
}

// Elements of 25 bytes (hash width 8, no lengths): element i filled with
// bytes 0x10 * (i + 1) + position, enough to see each land in its place.
Bytes elements_of(u32 count, u32 size) {
  Bytes e;
  for (u32 i = 0; i < count; i++)
    for (u32 b = 0; b < size; b++) e.push_back(static_cast<u8>(0x10 * (i + 1) + b));
  return e;
}

std::string text_of(u64 es) {
  std::string t = es ? es_message(es, 0) : "";
  return t;
}

TEST(BlobRecord, BytesFollowTheLayout) {
  const Bytes e = elements_of(3, 25);
  Bytes record;
  zn_blob_record_encode(e.data(), 3, 25, &record);
  Bytes want = {0x03, 0x00, 0x00, 0x00};  // the count, little-endian
  want.insert(want.end(), e.begin(), e.end());
  const Bytes digest = openssl_md5(e.data(), e.size());  // the elements alone
  want.insert(want.end(), digest.begin(), digest.end());
  EXPECT_EQ(record, want);
  EXPECT_EQ(zn_blob_record_length(3, 25), 95u);
  EXPECT_EQ(record.size(), 95u);

  u64 count = 0;
  const u8* at = nullptr;
  ASSERT_EQ(zn_blob_record_parse(record.data(), record.size(), 25, &count, &at), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Bytes(at, at + 75), e);
}

TEST(BlobRecord, AnEmptyRecordIsTwentyBytes) {
  Bytes record;
  zn_blob_record_encode(nullptr, 0, 41, &record);
  Bytes want = {0, 0, 0, 0};
  const Bytes digest = openssl_md5(nullptr, 0);
  want.insert(want.end(), digest.begin(), digest.end());
  EXPECT_EQ(record, want);
  u64 count = 7;
  const u8* at = nullptr;
  ASSERT_EQ(zn_blob_record_parse(record.data(), record.size(), 41, &count, &at), 0u);
  EXPECT_EQ(count, 0u);
}

TEST(BlobRecord, EncodeAppendsBehindWhatIsThere) {
  const Bytes e = elements_of(2, 41);
  Bytes out = {0xAA, 0xBB};
  zn_blob_record_encode(e.data(), 2, 41, &out);
  ASSERT_EQ(out.size(), 2u + 20 + 82);
  u64 count = 0;
  const u8* at = nullptr;
  EXPECT_EQ(zn_blob_record_parse(out.data() + 2, out.size() - 2, 41, &count, &at), 0u);
  EXPECT_EQ(count, 2u);
}

// One damage each; every one is code 6 with its text and leaves the
// outputs as they were.
TEST(BlobRecord, DamagedRecordsGiveCorruption) {
  const Bytes e = elements_of(3, 25);
  Bytes good;
  zn_blob_record_encode(e.data(), 3, 25, &good);
  struct Case {
    const char* what;
    Bytes bytes;
    u64 element_size;
    const char* text;
  };
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  const char* kSmall = "BLOB blocklet list too small.";
  const char* kSum = "BLOB blocklet list checksum failed.";
  const std::vector<Case> cases = {
      {"no bytes", Bytes(), 25, kSmall},
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), 25, kSmall},
      {"one byte short", Bytes(good.begin(), good.end() - 1), 25, kSum},
      {"one byte long", with([](Bytes& b) { b.push_back(0); }), 25, kSum},
      {"count one more", with([](Bytes& b) { b[0] = 4; }), 25, kSum},
      {"count one fewer", with([](Bytes& b) { b[0] = 2; }), 25, kSum},
      {"count all ones", with([](Bytes& b) { b[0] = b[1] = b[2] = b[3] = 0xFF; }), 25, kSum},
      {"count high byte", with([](Bytes& b) { b[3] = 0x80; }), 25, kSum},
      {"other element size", good, 21, kSum},
      {"bit in an element", with([](Bytes& b) { b[40] ^= 0x04; }), 25, kSum},
      {"bit in the digest", with([](Bytes& b) { b.back() ^= 0x80; }), 25, kSum},
      {"digest zeroed", with([](Bytes& b) { std::fill(b.end() - 16, b.end(), 0); }), 25, kSum},
  };
  for (const Case& c : cases) {
    u64 count = 99;
    const u8* at = nullptr;
    const u64 es =
        zn_blob_record_parse(c.bytes.data(), c.bytes.size(), c.element_size, &count, &at);
    ASSERT_NE(es, 0u) << c.what;
    EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION) << c.what;
    EXPECT_EQ(text_of(es), c.text) << c.what;
    EXPECT_EQ(count, 99u) << c.what;
    EXPECT_EQ(at, nullptr) << c.what;
    es_free(es);
  }
}

// A count and a digest that agree with each other but not with the
// length never pass: the length rule is checked first, in 64 bits.
TEST(BlobRecord, ACountThatWouldWrapIn32BitsIsRefused) {
  // 0x0A3D70A4 elements of 25 bytes = 0x1_0000_0004 bytes: 4 in 32 bits.
  Bytes b = {0xA4, 0x70, 0x3D, 0x0A, 1, 2, 3, 4};
  const Bytes digest = openssl_md5(b.data() + 4, 4);
  b.insert(b.end(), digest.begin(), digest.end());
  u64 count = 0;
  const u8* at = nullptr;
  const u64 es = zn_blob_record_parse(b.data(), b.size(), 25, &count, &at);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
  es_free(es);
}

// Random bytes, and good records mutated (count, length, bytes) with the
// digest recomputed over what the count then covers: the parser answers
// 0 or 6 and never reads outside what it was given (the block is copied
// to an exact-size buffer, so AddressSanitizer sees any overrun).
TEST(BlobRecord, FuzzedBytesGiveOnlyCodes) {
  std::mt19937_64 rng(51);
  u64 accepted = 0;
  for (int round = 0; round < 20000; round++) {
    const u64 element_size = (rng() & 1) ? 25 : 41;
    Bytes block;
    if (round % 2 == 0) {
      block.resize(rng() % 201);
      for (u8& x : block) x = static_cast<u8>(rng());
    } else {
      const u32 n = static_cast<u32>(rng() % 5);
      const Bytes e = elements_of(n, static_cast<u32>(element_size));
      zn_blob_record_encode(e.data(), n, element_size, &block);
      switch (rng() % 4) {
        case 0:
          block[rng() % 4] = static_cast<u8>(rng());
          break;
        case 1:
          block.resize(rng() % (block.size() + 1));
          break;
        case 2:
          block[rng() % block.size()] ^= static_cast<u8>(1u << (rng() % 8));
          break;
        default:
          break;
      }
      if (block.size() >= 20 && rng() % 2 == 0) {
        // Re-digest the bytes between the count and the last 16.
        const Bytes d = openssl_md5(block.data() + 4, block.size() - 20);
        std::copy(d.begin(), d.end(), block.end() - 16);
      }
    }
    u64 count = 0;
    const u8* at = nullptr;
    const u64 es = zn_blob_record_parse(block.data(), block.size(), element_size, &count, &at);
    if (es == 0) {
      accepted++;
      EXPECT_EQ(block.size(), 20 + count * element_size);
      EXPECT_EQ(at, block.data() + 4);
    } else {
      EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
      es_free(es);
    }
  }
  EXPECT_GT(accepted, 0u);  // the mutations left some records whole
}

}  // namespace zn_blob_record_test
}  // namespace
