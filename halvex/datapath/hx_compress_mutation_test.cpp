// Bounded random-mutation test of the decoding side: damaged blocks and
// bodies must come back as error codes (or, when the damage happens to
// decode, as exactly the stated length), never as a crash, an assertion or
// a write outside the destination. Mutated blocks are mostly resealed (body
// and header CRCs recomputed) so that the damage reaches the decoders
// instead of stopping at the CRC checks. Seeds are fixed: a failure repeats.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_codec.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_lzjb.h"
#include "halvex/datapath/hx_mocklet.h"
#include "halvex/datapath/hx_toofast.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

namespace {

using bytes = std::vector<u8>;

constexpr u32 kUsableAlgorithms[] = {COMPRESS_RLC,       COMPRESS_GZIP,          COMPRESS_BZIP2,
                                     COMPRESS_FAST_GZIP, COMPRESS_NULL,          COMPRESS_LZ_JB,
                                     COMPRESS_TOOFAST,   COMPRESS_PLAYBACK_LZ_JB};
constexpr u64 kGuard = 64;
constexpr u8 kCanary = 0xA5;

std::vector<bytes> sources() {
  std::mt19937_64 rng(42);
  std::vector<bytes> out;
  bytes text;
  const char* words[] = {"store ", "blocklet ", "image ", "the ", "cluster "};
  while (text.size() < 3000) {
    const char* w = words[rng() % 5];
    text.insert(text.end(), w, w + std::strlen(w));
  }
  out.push_back(text);
  bytes runs;
  while (runs.size() < 2000) runs.insert(runs.end(), 1 + rng() % 40, static_cast<u8>(rng() % 3));
  out.push_back(runs);
  bytes item(4 + 1500);
  const u32 len = 1500;
  std::memcpy(item.data(), &len, 4);
  const u8 hash[20] = {3};
  hx_mocklet_write(1500, 200, 20, hash, item.data() + 4);
  out.push_back(item);
  return out;
}

void put_be32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

// Recomputes the body CRC (when present) over everything after the header,
// the compressed length, and the header CRC.
void reseal_mutated(bytes* block) {
  if (block->size() < 33) return;
  compress_header h;
  compress_header_init(&h, 0, 11, 1);
  u32 ignored;
  hx_compress_header_v2plus_read(&h, block->data(), block->size(), &ignored);
  h.compressed_length = static_cast<u32>(block->size() - 32);
  if (h.compressed_crc_present)
    h.compressed_crc = compress_header_crc(&h, block->data() + 32, block->size() - 32);
  compress_header_write(&h, block->data());
  compress_header_finalise(&h);
}

void mutate(bytes* b, std::mt19937_64& rng) {
  const u64 body = b->size() - 32;
  switch (rng() % 7) {
    case 0:  // a few flipped bits in the body
      for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
        (*b)[32 + rng() % body] ^= static_cast<u8>(1u << (rng() % 8));
      break;
    case 1:  // a run of random bytes
    {
      const u64 at = 32 + rng() % body;
      const u64 n = std::min<u64>(1 + rng() % 16, b->size() - at);
      for (u64 k = 0; k < n; ++k) (*b)[at + k] = static_cast<u8>(rng());
      break;
    }
    case 2:  // truncated body
      b->resize(33 + rng() % body);
      break;
    case 3:  // extra bytes
      for (int k = 0; k < 1 + static_cast<int>(rng() % 32); ++k)
        b->push_back(static_cast<u8>(rng()));
      break;
    case 4:  // another stated length
      put_be32(b->data() + 13, static_cast<u32>(rng() % (3 * body + 64)));
      break;
    case 5:  // another algorithm's decoder on this body
      (*b)[1] = static_cast<u8>(rng() % 12);
      break;
    default:  // CRC bits and flags
      (*b)[3] = static_cast<u8>(rng());
      (*b)[2] = static_cast<u8>(rng());
      break;
  }
}

TEST(CompressMutation, DamagedBlocksNeverCrashAssertOrOverrun) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  std::mt19937_64 rng(20240611);
  u64 decoded = 0, refused = 0;
  const u64 slots_before = es_slots_used();
  for (const bytes& src : sources()) {
    for (u32 version : {2u, 3u}) {
      for (u32 id : kUsableAlgorithms) {
        bytes block(src.size() + 32);
        u64 n = 0;
        ASSERT_EQ(compress_compress_this(id, version, src.data(), src.size(), block.data(),
                                         block.size(), &n),
                  0u);
        block.resize(n);
        const int rounds = id == COMPRESS_BZIP2 ? 100 : 500;
        for (int r = 0; r < rounds; ++r) {
          bytes b = block;
          for (int m = 0; m < 1 + static_cast<int>(rng() % 3); ++m) mutate(&b, rng);
          if (rng() % 10 < 7) reseal_mutated(&b);
          const u64 cap = src.size() + 200;
          bytes dst(cap + 2 * kGuard, kCanary);
          u64 out = 0;
          u64 es = 0;
          ASSERT_NO_THROW(
              es = compress_decompress_this(b.data(), b.size(), dst.data() + kGuard, cap, &out))
              << "id " << id << " round " << r;
          for (u64 k = 0; k < kGuard; ++k) {
            ASSERT_EQ(dst[k], kCanary) << "wrote before the destination";
            ASSERT_EQ(dst[kGuard + cap + k], kCanary) << "wrote past the destination";
          }
          if (es == 0) {
            ++decoded;
            u64 ulen = 0, stored = 0;
            const u64 e2 = compress_header_get_block_lengths(b.data(), b.size(), &ulen, &stored);
            ASSERT_EQ(e2, 0u);
            EXPECT_EQ(out, ulen) << "success must give the stated length";
          } else {
            ++refused;
            EXPECT_GE(es_code(es), 1u);
            EXPECT_LE(es_code(es), 5u);
            EXPECT_EQ(out, 0u);
            es_free(es);
          }
          u64 e3 = 0;
          ASSERT_NO_THROW(e3 = compress_check_block(b.data(), b.size(), src.size()));
          if (e3 != 0) es_free(e3);
        }
      }
    }
  }
  EXPECT_EQ(es_slots_used(), slots_before) << "every error stack was handed back";
  EXPECT_GT(refused, 0u);
  EXPECT_GT(decoded, 0u) << "some damage (extra flags, CRC bits) still decodes";
}

// The raw decoders on random bodies with random stated lengths.
TEST(CompressMutation, RawDecodersStayInsideTheirBuffers) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  std::mt19937_64 rng(777);
  using decoder = bool (*)(const void*, u64, void*, u64);
  const std::pair<const char*, decoder> decoders[] = {
      {"rlc", cf_rlc_decompress},
      {"null", cf_null_decompress},
      {"gzip", cf_gzip_decompress},
      {"bzip2", cf_bzip2_decompress},
      {"lzjb", cf_lzjb_decompress},
      {"toofast", cf_toofast_decompress},
      {"playback",
       [](const void* b, u64 n, void* d, u64 u) { return cf_playback_decompress(10, b, n, d, u); }},
  };
  for (const auto& [name, decode] : decoders) {
    for (int r = 0; r < 300; ++r) {
      bytes body(rng() % 300);
      for (auto& c : body) c = static_cast<u8>(rng() % 4 == 0 ? 0xFF : rng());
      const u64 ulen = rng() % 1000;
      bytes dst(ulen + 2 * kGuard, kCanary);
      bool ok = false;
      ASSERT_NO_THROW(ok = decode(body.data(), body.size(), dst.data() + kGuard, ulen)) << name;
      (void)ok;
      for (u64 k = 0; k < kGuard; ++k) {
        ASSERT_EQ(dst[k], kCanary) << name;
        ASSERT_EQ(dst[kGuard + ulen + k], kCanary) << name;
      }
    }
  }
}

}  // namespace
