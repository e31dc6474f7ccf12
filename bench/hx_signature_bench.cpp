// Blocklet hashing: the batch MD5 (sf_md5_many_*: AVX-512 2 x 16 lanes,
// AVX2 2 x 8 lanes, SSE2 2 x 4 lanes, and the scalar loop) against OpenSSL's single-buffer MD5
// (EVP, one reused context), on Flex5-sized blocklets (512 to 8192 bytes,
// skewed towards the 2 KiB mean) hashed in batches of 64, the blocklets
// object's round on the plug-in's road.
// Bytes/s count blocklet bytes; the peer runs in the same program so the
// ratio is measured on one machine in one run.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

#include "halvex/datapath/hx_md5_many.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_random.h"

namespace {

constexpr u64 kBatch = 64;
constexpr u64 kBatches = 32;  // 2048 blocklets, about 4 MiB: beyond L2, like a stream

struct Blocklets {
  std::vector<u8> data;
  std::vector<sg_many_record> records;
  std::vector<u8> answers;
  u64 bytes = 0;

  Blocklets() {
    hx_random r;
    hx_random_init(&r, 2048);
    std::vector<u64> lengths(kBatch * kBatches);
    for (u64& n : lengths) {
      n = hx_random_skewed(&r, 512, 2048, 8192);
      bytes += n;
    }
    data.resize(bytes);
    hx_random_fill(&r, data.data(), bytes);
    hx_random_finalise(&r);
    answers.resize(16 * lengths.size());
    u64 at = 0;
    for (u64 i = 0; i < lengths.size(); ++i) {
      records.push_back({data.data() + at, lengths[i], answers.data() + 16 * i});
      at += lengths[i];
    }
  }
};

const Blocklets& blocklets() {
  static const Blocklets b;
  return b;
}

void run_batches(benchmark::State& state, sf_md5_many_fn fn) {
  Blocklets b = blocklets();
  for (auto _ : state) {
    for (u64 k = 0; k < kBatches; ++k) fn(b.records.data() + k * kBatch, kBatch);
    benchmark::DoNotOptimize(b.answers.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes));
  state.counters["blocklets/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * b.records.size()), benchmark::Counter::kIsRate);
}

void BM_BatchMd5_Dispatch(benchmark::State& state) {
  state.SetLabel(sf_md5_many_kernel_name());
  run_batches(state, sf_md5_many_isal);
}
BENCHMARK(BM_BatchMd5_Dispatch);

void BM_BatchMd5_Avx512_2x16(benchmark::State& state) {
  if (!sf_md5_many_avx512_usable()) {
    state.SkipWithError("no AVX-512");
    return;
  }
  run_batches(state, sf_md5_many_avx512);
}
BENCHMARK(BM_BatchMd5_Avx512_2x16);

void BM_BatchMd5_Avx2_2x8(benchmark::State& state) {
  if (!sf_md5_many_avx2_usable()) {
    state.SkipWithError("no AVX2");
    return;
  }
  run_batches(state, sf_md5_many_avx2);
}
BENCHMARK(BM_BatchMd5_Avx2_2x8);

void BM_BatchMd5_Sse2_2x4(benchmark::State& state) { run_batches(state, sf_md5_many_sse2); }
BENCHMARK(BM_BatchMd5_Sse2_2x4);

void BM_BatchMd5_Scalar(benchmark::State& state) { run_batches(state, sf_md5_many_scalar); }
BENCHMARK(BM_BatchMd5_Scalar);

// The registry's path as the blocklets object calls it.
void BM_SgManyMd5(benchmark::State& state) {
  run_batches(state, [](sg_many_record* records, u64 count) { sg_many(SG_MD5, records, count); });
}
BENCHMARK(BM_SgManyMd5);

// The peer: OpenSSL's MD5, one blocklet at a time through one reused context.
void BM_OpenSslMd5_SingleBuffer(benchmark::State& state) {
  Blocklets b = blocklets();
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    for (const sg_many_record& r : b.records) {
      EVP_DigestInit_ex2(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, r.data, r.length);
      EVP_DigestFinal_ex(ctx, static_cast<unsigned char*>(r.answer), nullptr);
    }
    benchmark::DoNotOptimize(b.answers.data());
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes));
  state.counters["blocklets/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * b.records.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenSslMd5_SingleBuffer);

}  // namespace
