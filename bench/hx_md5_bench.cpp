// The MD5 block transform against OpenSSL's MD5 (EVP) on 8 KiB blocks.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <random>
#include <vector>

#include "halvex/foundation/hx_lowlevel.h"

namespace {

// Must stay a multiple of 64, because the transform is given a count of whole 64-byte blocks: 8192
// / 64 = 128, with no tail left over.
constexpr size_t kBlock = 8192;

// The fixed seed gives both benchmarks the same bytes on every run.
std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> v(n);
  std::mt19937_64 rng(2);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

void BM_Md5Transform8KiB(benchmark::State& state) {
  const auto data = random_bytes(kBlock);
  for (auto _ : state) {
    // MD5's standard starting state, set afresh in each iteration because the transform updates it
    // in place. No padding or length block follows, so the result is not the finished digest of
    // the data.
    u32 s[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    hx_md5_transform(s, data.data(), kBlock / 64);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_Md5Transform8KiB);

// A whole digest (one more padding block) through a reused context.
void BM_OpenSslMd5Evp8KiB(benchmark::State& state) {
  const auto data = random_bytes(kBlock);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[16];
  for (auto _ : state) {
    // Final ends the digest, so the reused context needs a new Init before each pass.
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_OpenSslMd5Evp8KiB);

}  // namespace
