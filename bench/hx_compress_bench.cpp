// Block compression on 256 KiB blocks of compressible text and of random
// bytes: every registry id through compress_compress_this /
// compress_decompress_this (header, CRCs and the keep-or-store decision
// included), beside zlib at levels 1 and 6 and bzip2 called directly as the
// peers. Counters: bytes_per_second of source data, and ratio = block
// length / source length (1.000122 is a stored block).
//
// BM_BlockletEncode / BM_BlockletDecode time the LZJB coder itself on the
// block store's blocklets (16 KiB, the default mean) of text, of fixed-size
// binary records and (encoding only) of random bytes, beside zlib's deflate
// at level 1 and its inflate on the same blocklets. For figures, take the
// medians of interleaved rounds: --benchmark_filter=Blocklet
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true (the load average heads the run).
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_lzjb.h"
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

// 64-byte records of a table: a fixed tag, a counting id, a few random
// fields and names from a short list, zero padding. Matches are short and
// a record or more apart, with literals between them.
const bytes& record_block() {
  static const bytes block = [] {
    static const char* const names[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
    std::mt19937_64 rng(3);
    bytes out;
    for (u32 id = 0; out.size() < kBlock; ++id) {
      u8 rec[64] = {'R', 'E', 'C', '1'};
      std::memcpy(rec + 4, &id, sizeof id);
      const u64 field = rng();
      std::memcpy(rec + 8, &field, 5);
      rec[16] = static_cast<u8>(rng() % 4);
      const char* name = names[rng() % 6];
      std::memcpy(rec + 24, name, std::strlen(name));
      out.insert(out.end(), rec, rec + sizeof rec);
    }
    out.resize(kBlock);
    return out;
  }();
  return block;
}

const bytes& input(int which) {
  return which == 0 ? text_block() : which == 1 ? random_block() : record_block();
}

const char* input_name(int which) {
  return which == 0 ? "text" : which == 1 ? "random" : "records";
}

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

constexpr u64 kBlocklet = 16 * 1024;

// Codes one blocklet: coder 0 is LZJB into a capacity of the blocklet's
// length (as the registry asks: a longer body is never kept), 1 is zlib at
// level 1. Returns the body's length.
u64 blocklet_encode(int coder, const u8* src, bytes* dst) {
  if (coder == 0) return lzjb_compress(src, dst->data(), kBlocklet, kBlocklet);
  uLongf n = dst->size();
  compress2(dst->data(), &n, src, kBlocklet, 1);
  return n;
}

void BM_BlockletEncode(benchmark::State& state) {
  const int coder = static_cast<int>(state.range(0));
  const bytes& src = input(static_cast<int>(state.range(1)));
  bytes dst(compressBound(kBlocklet) + kBlocklet);
  u64 total = 0;
  for (auto _ : state) {
    total = 0;
    for (u64 at = 0; at < src.size(); at += kBlocklet)
      total += blocklet_encode(coder, src.data() + at, &dst);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["ratio"] = static_cast<double>(total) / src.size();
  state.SetLabel(std::string(coder == 0 ? "LZJB " : "zlib-1 ") + input_name(state.range(1)));
}

void BM_BlockletDecode(benchmark::State& state) {
  const int coder = static_cast<int>(state.range(0));
  const bytes& src = input(static_cast<int>(state.range(1)));
  std::vector<bytes> bodies;
  u64 total = 0;
  bytes scratch(compressBound(kBlocklet) + kBlocklet);
  for (u64 at = 0; at < src.size(); at += kBlocklet) {
    const u64 n = blocklet_encode(coder, src.data() + at, &scratch);
    bodies.emplace_back(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
    total += n;
  }
  bytes out(kBlocklet);
  // Every body must decode to its blocklet, or the figure means nothing.
  for (u64 k = 0; k < bodies.size(); ++k) {
    uLongf len = kBlocklet;
    const bool ok =
        coder == 0 ? cf_lzjb_decompress(bodies[k].data(), bodies[k].size(), out.data(), kBlocklet)
                   : uncompress(out.data(), &len, bodies[k].data(), bodies[k].size()) == Z_OK;
    if (!ok || std::memcmp(out.data(), src.data() + k * kBlocklet, kBlocklet) != 0) {
      state.SkipWithError("a body does not decode to its blocklet");
      return;
    }
  }
  for (auto _ : state) {
    for (const bytes& body : bodies) {
      if (coder == 0) {
        lzjb_decompress(body.data(), out.data(), body.size(), kBlocklet);
      } else {
        uLongf len = kBlocklet;
        uncompress(out.data(), &len, body.data(), body.size());
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["ratio"] = static_cast<double>(total) / src.size();
  state.SetLabel(std::string(coder == 0 ? "LZJB " : "zlib-1 ") + input_name(state.range(1)));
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
// Random blocklets are encoded only: LZJB gives up on them, and the block
// store keeps them stored.
BENCHMARK(BM_BlockletEncode)->ArgNames({"zlib", "data"})->ArgsProduct({{0, 1}, {0, 1, 2}});
BENCHMARK(BM_BlockletDecode)->ArgNames({"zlib", "data"})->ArgsProduct({{0, 1}, {0, 2}});

}  // namespace
