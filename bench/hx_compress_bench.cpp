// Block compression on 256 KiB blocks of compressible text and of random
// bytes: every registry id through compress_compress_this /
// compress_decompress_this (header, CRCs and the keep-or-store decision
// included), beside zlib at levels 1 and 6 and bzip2 called directly as the
// peers. Counters: bytes_per_second of source data, and ratio = block
// length / source length (1.000122 is a stored block).
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_error.h"

namespace {

constexpr u64 kBlock = 256 * 1024;

using bytes = std::vector<u8>;

const bytes& text_block() {
  static const bytes block = [] {
    static const char* const words[] = {
        "backup ",    "image ",   "blocklet ", "store ",   "the ",        "appliance ",
        "of ",        "stream ",  "data ",     "cluster ", "index ",      "retention ",
        "policy ",    "server ",  "journal ",  "\n",       "2024-06-11 ", "INFO ",
        "host-0042 ", "written ", "bytes ",    "offset ",  "12345 ",      "to "};
    std::mt19937_64 rng(1);
    bytes out;
    while (out.size() < kBlock) {
      const char* w = words[rng() % 24];
      out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(kBlock);
    return out;
  }();
  return block;
}

const bytes& random_block() {
  static const bytes block = [] {
    std::mt19937_64 rng(2);
    bytes out(kBlock);
    for (auto& b : out) b = static_cast<u8>(rng());
    return out;
  }();
  return block;
}

const bytes& input(int which) { return which == 0 ? text_block() : random_block(); }

void BM_RegistryCompress(benchmark::State& state) {
  const u32 id = static_cast<u32>(state.range(0));
  const bytes& src = input(static_cast<int>(state.range(1)));
  bytes dst(src.size() + 32);
  u64 n = 0;
  for (auto _ : state) {
    const u64 es =
        compress_compress_this(id, 2, src.data(), src.size(), dst.data(), dst.size(), &n);
    if (es != 0) {
      es_free(es);
      state.SkipWithError("compress failed");
      break;
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["ratio"] = static_cast<double>(n) / src.size();
  state.SetLabel(compress_get_name(id) != nullptr ? compress_get_name(id) : "?");
}

void BM_RegistryDecompress(benchmark::State& state) {
  const u32 id = static_cast<u32>(state.range(0));
  const bytes& src = input(static_cast<int>(state.range(1)));
  bytes block(src.size() + 32);
  u64 n = 0;
  u64 es = compress_compress_this(id, 2, src.data(), src.size(), block.data(), block.size(), &n);
  if (es != 0) {
    es_free(es);
    state.SkipWithError("compress failed");
    return;
  }
  block.resize(n);
  bytes out(src.size());
  u64 got = 0;
  for (auto _ : state) {
    es = compress_decompress_this(block.data(), block.size(), out.data(), out.size(), &got);
    if (es != 0) {
      es_free(es);
      state.SkipWithError("decompress failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["ratio"] = static_cast<double>(n) / src.size();
  state.SetLabel(compress_get_name(id) != nullptr ? compress_get_name(id) : "?");
}

// Peers: zlib's compress2 at levels 1 and 6, libbz2's buffer-to-buffer call.
void BM_ZlibDirect(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const bytes& src = input(static_cast<int>(state.range(1)));
  bytes dst(compressBound(src.size()));
  uLongf n = 0;
  for (auto _ : state) {
    n = dst.size();
    compress2(dst.data(), &n, src.data(), src.size(), level);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["ratio"] = static_cast<double>(n) / src.size();
}

void BM_Bzip2Direct(benchmark::State& state) {
  const bytes& src = input(static_cast<int>(state.range(0)));
  bytes dst(src.size() + src.size() / 100 + 600);
  unsigned n = 0;
  for (auto _ : state) {
    n = dst.size();
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(dst.data()), &n,
                             const_cast<char*>(reinterpret_cast<const char*>(src.data())),
                             src.size(), 9, 0, 0);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["ratio"] = static_cast<double>(n) / src.size();
}

void registry_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"id", "random"});
  for (int data : {0, 1})
    for (int id : {1, 2, 3, 4, 6, 7, 9, 10}) b->Args({id, data});
}

BENCHMARK(BM_RegistryCompress)->Apply(registry_args);
BENCHMARK(BM_RegistryDecompress)->Apply(registry_args);
BENCHMARK(BM_ZlibDirect)
    ->ArgNames({"level", "random"})
    ->Args({1, 0})
    ->Args({6, 0})
    ->Args({1, 1})
    ->Args({6, 1});
BENCHMARK(BM_Bzip2Direct)->ArgNames({"random"})->Arg(0)->Arg(1);

}  // namespace
