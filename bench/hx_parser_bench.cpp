// Blocklet parsing speed: Flex5 (all three scans, the vector one with
// AVX-512BW where the machine has it, else SSE2) against FastCDC (Gear
// hash with normalised chunking, written here from its published
// description) at the same minimum / mean / maximum, on random data; and
// parse + hash of 256 MiB through the blocklets object in mode 0 (the
// plug-in's road), MD5 in batches of 64.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_blocklets.h"
#include "halvex/datapath/hx_pf_flex5.h"
#include "halvex/datapath/hx_signature.h"

namespace {

constexpr u64 kMin = 512, kMean = 2048, kMax = 8192;

const std::vector<u8>& random_data(u64 n) {
  static std::vector<u8> data;
  if (data.size() < n) {
    data.resize(n);
    std::mt19937_64 rng(20260101);
    for (u64 i = 0; i + 8 <= n; i += 8) {
      const u64 v = rng();
      for (int k = 0; k < 8; ++k) data[i + k] = static_cast<u8>(v >> (8 * k));
    }
  }
  return data;
}

// FastCDC: a Gear rolling hash (fp = (fp << 1) + G[byte]), the minimum
// skipped, a harder mask (2 more bits than log2 of the mean) before the
// mean and an easier one (2 fewer) after it, cut where fp & mask is zero.
class FastCdc {
 public:
  FastCdc(u64 min, u64 mean, u64 max) : min_(min), mean_(mean), max_(max) {
    std::mt19937_64 rng(0x6EA12);
    for (u64& g : gear_) g = rng();
    u32 bits = 0;
    while ((u64{1} << (bits + 1)) <= mean) ++bits;
    mask_s_ = spread(bits + 2);
    mask_l_ = spread(bits - 2);
  }
  u64 cut(const u8* src, u64 n) const {
    if (n <= min_) return n;
    if (n > max_) n = max_;
    const u64 normal = n < mean_ ? n : mean_;
    u64 fp = 0;
    u64 i = min_;
    for (; i < normal; ++i) {
      fp = (fp << 1) + gear_[src[i]];
      if ((fp & mask_s_) == 0) return i;
    }
    for (; i < n; ++i) {
      fp = (fp << 1) + gear_[src[i]];
      if ((fp & mask_l_) == 0) return i;
    }
    return n;
  }

 private:
  // `count` one-bits spread over the upper 48 bits, as the published masks
  // are (the low bits of a Gear hash have seen too few bytes).
  static u64 spread(u32 count) {
    u64 mask = 0;
    for (u32 k = 0; k < count; ++k) mask |= u64{1} << (63 - (k * 48) / count);
    return mask;
  }
  u64 min_, mean_, max_;
  u64 gear_[256];
  u64 mask_s_ = 0, mask_l_ = 0;
};

constexpr u64 kParseBytes = 64ull << 20;

void report(benchmark::State& state, u64 bytes, u64 cuts) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["mean_length"] =
      cuts == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(cuts);
}

void flex5(benchmark::State& state, blocklet_parser_fn fn) {
  const std::vector<u8>& data = random_data(kParseBytes);
  blocklet_parser* p = blocklet_parser_create(fn);
  u64 bytes = 0, cuts = 0;
  for (auto _ : state) {
    for (u64 pos = 0; pos < kParseBytes; ++cuts)
      pos += blocklet_parser_parse(p, data.data() + pos, kParseBytes - pos);
    bytes += kParseBytes;
  }
  report(state, bytes, cuts);
  blocklet_parser_destroy(p);
}

// Flex5-03 runs the widest scan the machine supports; the label names it.
void BM_Flex5_03_Vector(benchmark::State& state) {
  state.SetLabel(pf_flex5_03_scan_name());
  flex5(state, pf_flex5_03);
}
void BM_Flex5_02_Words(benchmark::State& state) { flex5(state, pf_flex5_02); }
void BM_Flex5_01_Bytes(benchmark::State& state) { flex5(state, pf_flex5_01); }
BENCHMARK(BM_Flex5_03_Vector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flex5_02_Words)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flex5_01_Bytes)->Unit(benchmark::kMillisecond);

void BM_FastCdcGearNormalised(benchmark::State& state) {
  const std::vector<u8>& data = random_data(kParseBytes);
  const FastCdc cdc(kMin, kMean, kMax);
  u64 bytes = 0, cuts = 0;
  for (auto _ : state) {
    for (u64 pos = 0; pos < kParseBytes; ++cuts)
      pos += cdc.cut(data.data() + pos, kParseBytes - pos);
    bytes += kParseBytes;
  }
  report(state, bytes, cuts);
}
BENCHMARK(BM_FastCdcGearNormalised)->Unit(benchmark::kMillisecond);

// The plug-in's road: reset, submit one buffer, read every blocklet with
// its hash, in mode 0 with batches of 64.
void blocklets_mode0(benchmark::State& state, u32 id) {
  constexpr u64 kBytes = 256ull << 20;
  const std::vector<u8>& data = random_data(kBytes);
  blocklet_parser* p = blocklet_parser_create(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5));
  blocklets* b = nullptr;
  if (blocklets_create(nullptr, p, id, BLOCKLETS_MODE_CALLER, 64, 0, &b) != 0) {
    state.SkipWithError("blocklets_create failed");
    return;
  }
  u8 hash[SG_MAX_WIDTH];
  u64 bytes = 0, cuts = 0;
  for (auto _ : state) {
    blocklets_reset(b);
    blocklets_submit(b, data.data(), kBytes, nullptr, 0);
    u64 length = 0;
    for (u64 i = 0; blocklets_wait_blocklet(b, i); ++i, ++cuts)
      blocklets_get_blocklet(b, i, &length, hash);
    benchmark::DoNotOptimize(hash);
    bytes += kBytes;
  }
  report(state, bytes, cuts);
  blocklets_destroy(b);
  blocklet_parser_destroy(p);
}

void BM_BlockletsMode0Md5_256MiB(benchmark::State& state) { blocklets_mode0(state, SG_MD5); }
void BM_BlockletsMode0Sha1_256MiB(benchmark::State& state) { blocklets_mode0(state, SG_SHA1); }
BENCHMARK(BM_BlockletsMode0Md5_256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BlockletsMode0Sha1_256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
