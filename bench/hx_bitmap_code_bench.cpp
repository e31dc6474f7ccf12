// Bitmap forms beside zlib on the same bytes: compress and decompress of
// 64 KiB bitmaps at 0.1, 1, 10 and 30 % density (bits set at random), and
// in-place bit reads of a held form beside the word bitmap.
//
//   BM_Compress/<form>/<density x 10>    MB/s of plain bytes; form_bytes
//   BM_Decompress/<form>/<density x 10>  MB/s of plain bytes produced
//     forms: 1 RLC, 2 Verdel, 0 zlib level 1 (compress2 / uncompress)
//   BM_TestBit/<form>/<density x 10>     bitmap_test_bit of random bits in a
//     compressible bitmap held in that form (3 = plain), items per second
//   BM_WordBitmapTestBit/<density x 10>  hx_bitmap_test_bit, the peer
// A form that does not fit the plain size shows form_bytes 0 (RLC at 30 %
// for instance) and is skipped in the other benchmarks.
//
// Targets, stated before measuring: at 0.1 % and 1 % both forms compress
// and decompress at least as fast as zlib level 1, with forms no larger
// than zlib's; at 10 % Verdel's form no larger than zlib's. 30 % is
// informative (the forms were made for sparse bitmaps). In-place reads of
// the plain form within 3x of hx_bitmap_test_bit; in-place reads of a
// compressed form walk it from its start, so they are informative only:
// they show what reading a held form costs against decompressing it.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "halvex/datapath/hx_bitmap_compress.h"
#include "halvex/datapath/hx_compressible_bitmap.h"
#include "halvex/foundation/hx_bitmap.h"

namespace {

constexpr u64 BYTES = 65536;

std::vector<u8> plain_bitmap(i64 tenths_of_percent) {
  std::mt19937_64 rng{static_cast<u64>(tenths_of_percent)};
  std::vector<u8> b(BYTES);
  for (u64 i = 0; i < BYTES * 8; ++i)
    if (rng() % 1000 < u64(tenths_of_percent)) b[i / 8] |= u8(0x80 >> (i % 8));
  return b;
}

bool encode(u32 form, const std::vector<u8>& plain, std::vector<u8>& out, u64* length) {
  out.resize(BYTES + 64);
  if (form == 0) {
    uLongf n = out.size();
    bool ok = compress2(out.data(), &n, plain.data(), plain.size(), 1) == Z_OK;
    *length = n;
    return ok;
  }
  return compress_bitmap_compress(form, plain.data(), BYTES, out.data(), BYTES, length);
}

bool decode(u32 form, const std::vector<u8>& in, u64 length, std::vector<u8>& out) {
  if (form == 0) {
    uLongf n = out.size();
    return uncompress(out.data(), &n, in.data(), length) == Z_OK;
  }
  return compress_bitmap_decompress(form, in.data(), length, out.data(), out.size());
}

void BM_Compress(benchmark::State& state) {
  u32 form = u32(state.range(0));
  auto plain = plain_bitmap(state.range(1));
  std::vector<u8> out;
  u64 length = 0;
  bool ok = true;
  for (auto _ : state) ok = encode(form, plain, out, &length);
  state.counters["form_bytes"] = ok ? double(length) : 0;
  state.SetBytesProcessed(state.iterations() * BYTES);
}

void BM_Decompress(benchmark::State& state) {
  u32 form = u32(state.range(0));
  auto plain = plain_bitmap(state.range(1));
  std::vector<u8> in, out(BYTES);
  u64 length = 0;
  if (!encode(form, plain, in, &length)) {
    state.SkipWithError("the form does not fit");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(decode(form, in, length, out));
  if (out != plain) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(state.iterations() * BYTES);
}

void BM_TestBit(benchmark::State& state) {
  u32 form = u32(state.range(0));
  auto plain = plain_bitmap(state.range(1));
  bitmap* b = bitmap_create(BYTES * 8);
  rope* bytes = rope_create_bytes(plain.data(), plain.size());
  bitmap_set_bytes(b, bytes);
  rope_destroy(bytes);
  if (form != BITMAP_COMPRESS_NULL && !bitmap_compress(b, form)) {
    bitmap_destroy(b);
    state.SkipWithError("the form does not fit");
    return;
  }
  std::mt19937_64 rng(3);
  for (auto _ : state) benchmark::DoNotOptimize(bitmap_test_bit(b, rng() % (BYTES * 8)));
  state.SetItemsProcessed(state.iterations());
  bitmap_destroy(b);
}

void BM_WordBitmapTestBit(benchmark::State& state) {
  auto plain = plain_bitmap(state.range(0));
  hx_bitmap_t* b = hx_bitmap_create(BYTES * 8);
  hx_bitmap_import_bytes(b, plain.data(), plain.size());
  std::mt19937_64 rng(3);
  for (auto _ : state) benchmark::DoNotOptimize(hx_bitmap_test_bit(b, rng() % (BYTES * 8)));
  state.SetItemsProcessed(state.iterations());
  hx_bitmap_destroy(b);
}

}  // namespace

BENCHMARK(BM_Compress)->ArgsProduct({{1, 2, 0}, {1, 10, 100, 300}});
BENCHMARK(BM_Decompress)->ArgsProduct({{1, 2, 0}, {1, 10, 100, 300}});
BENCHMARK(BM_TestBit)->ArgsProduct({{3, 1, 2}, {1, 10, 100, 300}});
BENCHMARK(BM_WordBitmapTestBit)->Arg(1)->Arg(10)->Arg(100)->Arg(300);
