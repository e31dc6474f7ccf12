#include "halvex/datapath/hx_pf_flex5.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_sf_checksum.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_lowlevel.h"

namespace {

constexpr u64 TABLE_SIZE = 65536;
constexpr u64 WINDOW = 16;  // bytes behind a position that make its rolling value

struct flex5_context {
  u64 min;                        // minimum blocklet length
  u64 mean;                       // target mean
  u64 max;                        // maximum
  u64 d1;                         // stage-1 divisor, prime (or the cap 4095)
  u8* table;                      // 65536 entries, 1 where i mod d1 = 1; owned
  u64 reserved;                   // keeps the lanes 16-byte aligned
  alignas(16) u16 multiplier[8];  // inverse of d1 modulo 65536
  alignas(16) u16 addend[8];      // (-32768 - m - k) mod 65536
  alignas(16) u16 threshold[8];   // 32767 - m
  u64 s2;                         // stage-2 divisor, >= 1
  u8 prepared;                    // the fields above match the lengths
};
static_assert(sizeof(flex5_context) <= PF_FLEX5_CONTEXT_SIZE,
              "Flex5 context outgrew its declared size");

enum class variant { bytes, words, sse2, cross_check };

const char* versioned_name(variant v) {
  switch (v) {
    case variant::bytes:
      return "Flex5-01";
    case variant::words:
      return "Flex5-02";
    case variant::sse2:
      return "Flex5-03";
    case variant::cross_check:
      return "Flex5-CK";
  }
  return "Flex5";
}

bool have_sse2() { return (hx_cpu_features() & HX_CPU_SSE2) != 0; }

// h of the position `p` points at: the 16 bytes before it.
inline u16 seed(const u8* p) {
  u32 h = 0;
  for (const u8* s = p - WINDOW; s < p; ++s) h = (h << 1) + *s;
  return static_cast<u16>(h);
}

// ------------------------------------------------------------ stage-1 scans
// Each takes the first position `start` (>= 16) and the number of positions
// `count`, and returns the offset from start of the first candidate, or
// count when there is none.

u64 scan_bytes(const flex5_context* c, const u8* data, u64 start, u64 count) {
  const u8* table = c->table;
  const u8* p = data + start;
  u16 h = seed(p);
  u64 i = 0;
  for (; i < count; ++i) {
    if (table[h]) break;
    h = static_cast<u16>((h << 1) + p[i]);
  }
  if (i > count) HX_FAIL("Result is too high.");
  return i;
}

u64 scan_words(const flex5_context* c, const u8* data, u64 start, u64 count) {
  const u8* table = c->table;
  const u8* p = data + start;
  u16 h = seed(p);
  u64 i = 0;
  for (; i < count && (reinterpret_cast<std::uintptr_t>(p + i) & 3) != 0; ++i) {
    if (table[h]) return i;
    h = static_cast<u16>((h << 1) + p[i]);
  }
  for (; count - i >= 4; i += 4) {
    u32 w;
    std::memcpy(&w, p + i, 4);  // aligned: one load
    if (table[h]) return i;
    h = static_cast<u16>((h << 1) + (w & 0xFF));
    if (table[h]) return i + 1;
    h = static_cast<u16>((h << 1) + ((w >> 8) & 0xFF));
    if (table[h]) return i + 2;
    h = static_cast<u16>((h << 1) + ((w >> 16) & 0xFF));
    if (table[h]) return i + 3;
    h = static_cast<u16>((h << 1) + (w >> 24));
  }
  for (; i < count; ++i) {
    if (table[h]) return i;
    h = static_cast<u16>((h << 1) + p[i]);
  }
  return count;
}

// h(q+8 .. q+15) from v = h(q .. q+7) and the sixteen bytes at q.
inline __m128i step8(__m128i v, const u8* q) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i lo = _mm_unpacklo_epi8(bytes, zero);  // d0 .. d7
  const __m128i hi = _mm_unpackhi_epi8(bytes, zero);  // d8 .. d15
  // Pairs 2d[k] + d[k+1], fours 8d[k] + ... + d[k+3], eights 128d[k] + ... + d[k+7].
  const __m128i lo1 = _mm_or_si128(_mm_srli_si128(lo, 2), _mm_slli_si128(hi, 14));
  const __m128i hi1 = _mm_srli_si128(hi, 2);
  const __m128i t2lo = _mm_add_epi16(_mm_slli_epi16(lo, 1), lo1);
  const __m128i t2hi = _mm_add_epi16(_mm_slli_epi16(hi, 1), hi1);
  const __m128i t2lo2 = _mm_or_si128(_mm_srli_si128(t2lo, 4), _mm_slli_si128(t2hi, 12));
  const __m128i t2hi2 = _mm_srli_si128(t2hi, 4);
  const __m128i t4lo = _mm_add_epi16(_mm_slli_epi16(t2lo, 2), t2lo2);
  const __m128i t4hi = _mm_add_epi16(_mm_slli_epi16(t2hi, 2), t2hi2);
  const __m128i t4lo4 = _mm_or_si128(_mm_srli_si128(t4lo, 8), _mm_slli_si128(t4hi, 8));
  const __m128i t8 = _mm_add_epi16(_mm_slli_epi16(t4lo, 4), t4lo4);
  return _mm_add_epi16(_mm_slli_epi16(v, 8), t8);
}

// The rolling values of eight consecutive positions sit in 16-bit lanes.
// Eight positions on, h(q+8+k) = 2^8 h(q+k) + sum_{i<8} d[q+k+i] 2^(7-i):
// the weighted sum of eight bytes is built by doubling (pairs, fours,
// eights) from the sixteen bytes at q, so a step costs a handful of vector
// operations and no table look-up. Two steps are tested per branch.
u64 scan_sse2(const flex5_context* c, const u8* data, u64 start, u64 count) {
  const u8* p = data + start;
  const u16 k = c->multiplier[0];
  const u16 add = c->addend[0];
  const u16 thr = c->threshold[0];
  u64 i = 0;
  if (count >= 9) {
    const __m128i mul = _mm_load_si128(reinterpret_cast<const __m128i*>(c->multiplier));
    const __m128i addv = _mm_load_si128(reinterpret_cast<const __m128i*>(c->addend));
    const __m128i thrv = _mm_load_si128(reinterpret_cast<const __m128i*>(c->threshold));
    auto candidates = [&](__m128i v) {
      return _mm_cmpgt_epi16(_mm_add_epi16(_mm_mullo_epi16(v, mul), addv), thrv);
    };
    alignas(16) u16 first[8];
    u16 h = seed(p);
    for (int lane = 0; lane < 8; ++lane) {
      first[lane] = h;
      h = static_cast<u16>((h << 1) + p[lane]);
    }
    __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(first));
    // Here v holds positions i .. i+7, all below count.
    while (count - i >= 25) {
      const __m128i v1 = step8(v, p + i);  // i+8 .. i+15
      const int mask = _mm_movemask_epi8(_mm_packs_epi16(candidates(v), candidates(v1)));
      if (mask != 0) return i + static_cast<u64>(__builtin_ctz(static_cast<unsigned>(mask)));
      v = step8(v1, p + i + 8);  // i+16 .. i+23: reads up to i+23
      i += 16;
    }
    for (;;) {
      const int mask = _mm_movemask_epi8(candidates(v));
      if (mask != 0) return i + static_cast<u64>(__builtin_ctz(static_cast<unsigned>(mask)) / 2);
      if (count - i < 17) {
        i += 8;
        break;
      }
      v = step8(v, p + i);
      i += 8;
    }
  }
  // Fewer than nine positions left: the same test one position at a time.
  u16 h = seed(p + i);
  for (; i < count; ++i) {
    if (pf_flex5_lane_test(h, k, add, thr)) return i;
    h = static_cast<u16>((h << 1) + p[i]);
  }
  return count;
}

// 32 bytes from q, one per 16-bit lane.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i widen32(const u8* q) {
  return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
}

// The rolling values of the 32 positions q .. q+31, from the bytes q-16 ..
// q+30. A value depends only on the 16 bytes behind its position (2^16 is 0
// modulo 65536), so each vector is made afresh by doubling, as in step8:
// pairs 2d[k] + d[k+1], fours, eights, and h = 256 x eight(q-16) + eight(q-8).
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i values32(const u8* q) {
  __m512i pairs[8];
  for (int j = 0; j < 8; ++j) {
    const u8* at = q - 16 + 2 * j;
    pairs[j] = _mm512_add_epi16(_mm512_slli_epi16(widen32(at), 1), widen32(at + 1));
  }
  __m512i fours[4];
  for (int j = 0; j < 4; ++j) {
    fours[j] = _mm512_add_epi16(_mm512_slli_epi16(pairs[2 * j], 2), pairs[2 * j + 1]);
  }
  const __m512i eight_lo = _mm512_add_epi16(_mm512_slli_epi16(fours[0], 4), fours[1]);
  const __m512i eight_hi = _mm512_add_epi16(_mm512_slli_epi16(fours[2], 4), fours[3]);
  return _mm512_add_epi16(_mm512_slli_epi16(eight_lo, 8), eight_hi);
}

// Thirty-two positions per vector with AVX-512BW, the same lane test as
// scan_sse2; the last positions, fewer than a vector, go to scan_sse2, so
// no load reaches past the last byte the positions need.
__attribute__((target("avx512f,avx512bw"))) u64 scan_avx512(const flex5_context* c, const u8* data,
                                                            u64 start, u64 count) {
  const u8* p = data + start;
  const __m512i mul = _mm512_set1_epi16(static_cast<short>(c->multiplier[0]));
  const __m512i add = _mm512_set1_epi16(static_cast<short>(c->addend[0]));
  const __m512i thr = _mm512_set1_epi16(static_cast<short>(c->threshold[0]));
  u64 i = 0;
  for (; count - i >= 32; i += 32) {
    const __m512i v = values32(p + i);
    const __mmask32 mask =
        _mm512_cmpgt_epi16_mask(_mm512_add_epi16(_mm512_mullo_epi16(v, mul), add), thr);
    if (mask != 0) return i + static_cast<u64>(__builtin_ctz(mask));
  }
  return i + scan_sse2(c, data, start + i, count - i);
}

bool have_avx512bw() {
  static const bool usable = [] {
    const hx_cpu_feature_mask need = HX_CPU_AVX512F | HX_CPU_AVX512BW;
    return (hx_cpu_features() & need) == need && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw");
  }();
  return usable;
}

// Flex5-03's scan: the widest the processor and the system support.
u64 scan_vector(const flex5_context* c, const u8* data, u64 start, u64 count) {
  return have_avx512bw() ? scan_avx512(c, data, start, count) : scan_sse2(c, data, start, count);
}

u64 scan(variant v, const flex5_context* c, const u8* data, u64 start, u64 count) {
  switch (v) {
    case variant::bytes:
      return scan_bytes(c, data, start, count);
    case variant::words:
      return scan_words(c, data, start, count);
    case variant::sse2:
      return scan_vector(c, data, start, count);
    case variant::cross_check: {
      const u64 opt = scan_words(c, data, start, count);
      const u64 unopt = scan_bytes(c, data, start, count);
      if (opt != unopt) {
        HX_FAIL("Optimised and non-optimised differ: unopt %lu, opt %lu",
                static_cast<unsigned long>(unopt), static_cast<unsigned long>(opt));
      }
      if (have_sse2()) {
        const u64 sse = scan_sse2(c, data, start, count);
        if (sse != unopt) {
          HX_FAIL("SSE parser and non-optimised parser differ: SSE %lu, unopt %lu",
                  static_cast<unsigned long>(sse), static_cast<unsigned long>(unopt));
        }
      }
      if (have_avx512bw()) {
        const u64 wide = scan_avx512(c, data, start, count);
        if (wide != unopt) {
          HX_FAIL("AVX-512 parser and non-optimised parser differ: AVX-512 %lu, unopt %lu",
                  static_cast<unsigned long>(wide), static_cast<unsigned long>(unopt));
        }
      }
      return opt;
    }
  }
  return count;
}

// ------------------------------------------------------------ preparation

bool prepare(flex5_context* c) {
  if (c->min <= 63) {
    HX_FAIL("Min.");
    if (c->min <= 16) HX_FAIL("Min2.");
    return false;
  }
  if (c->max > PF_FLEX5_MAX_LENGTH) {
    HX_FAIL("Max.");
    return false;
  }
  if (c->min >= c->max) {
    HX_FAIL("MM.");
    return false;
  }
  const u64 lengths[3] = {c->min, c->mean, c->max};
  if (pf_flex5_lengths_refusal(lengths) != nullptr) {
    HX_FAIL("Mean.");
    return false;
  }
  const u64 d = blocklet_parser_mean_distance(c->min, c->mean, c->max);
  u64 s1 = 0, d1 = 0, s2 = 0;
  pf_flex5_split(d, &s1, &d1, &s2);
  if (s1 > 0xFFFFFFFFu) {
    HX_FAIL("Stage 1 mean.");
    return false;
  }
  if (s2 > 0xFFFFFFFFu) {
    HX_FAIL("Stage 2 mean.");
    return false;
  }
  c->d1 = d1;
  c->s2 = s2;
  for (u64 i = 0; i < TABLE_SIZE; ++i) c->table[i] = i % d1 == 1 ? 1 : 0;
  u16 k = 0, add = 0, thr = 0;
  pf_flex5_lanes(d1, &k, &add, &thr);
  for (int lane = 0; lane < 8; ++lane) {
    c->multiplier[lane] = k;
    c->addend[lane] = add;
    c->threshold[lane] = thr;
  }
  c->prepared = 1;
  return true;
}

u64 parse(variant v, flex5_context* c, const u8* data, u64 n) {
  if (!c->prepared && !prepare(c)) return n;
  if (n <= c->min) return n;
  const u64 lim = c->max < n ? c->max : n;
  u64 q = c->min;
  u64 r = lim;
  while (q < lim) {
    q += scan(v, c, data, q, lim - q);
    if (q >= lim) break;
    if (c->s2 <= 1 || sf_crc32_buffer(data + q - WINDOW, WINDOW) % c->s2 == 1) {
      r = q;
      break;
    }
    ++q;
  }
  if (r == 0) HX_FAIL("p <= p_block.");
  if (r > lim) HX_FAIL("p > p_post.");
  if (r < c->min) HX_FAIL("Min.");
  return r;
}

u64 text(const char* s) { return reinterpret_cast<u64>(s); }

bool needs_context(u32 op) {
  switch (op) {
    case PARSER_OP_IDENTITY:
    case PARSER_OP_NAME:
    case PARSER_OP_VERSIONED_NAME:
    case PARSER_OP_DESCRIPTION:
    case PARSER_OP_SUPPORTED:
    case PARSER_OP_CONTEXT_SIZE:
    case PARSER_OP_CHECK_LENGTHS:
      return false;
    default:
      return true;
  }
}

u64 entry(variant v, u32 op, void* context, u64 a, u64 b) {
  auto* c = static_cast<flex5_context*>(context);
  if (c == nullptr && needs_context(op)) {
    HX_FAIL("p_context can not be NULL for operation %d", static_cast<int>(op));
    return 0;
  }
  switch (op) {
    case PARSER_OP_IDENTITY:
      return PARSER_IDENTITY;
    case PARSER_OP_NAME:
      return text("Flex5");
    case PARSER_OP_VERSIONED_NAME:
      return text(versioned_name(v));
    case PARSER_OP_DESCRIPTION:
      return text("High-speed parser with settable blocklet lengths");
    case PARSER_OP_SUPPORTED:
      return v == variant::sse2 ? (have_sse2() ? 1 : 0) : 1;
    case PARSER_OP_CONTEXT_SIZE:
      return PF_FLEX5_CONTEXT_SIZE;
    case PARSER_OP_INIT:
      if (v == variant::sse2 && !have_sse2()) {
        HX_FAIL("%s: Runtime support for this parser isn't available.", versioned_name(v));
        return 0;
      }
      c->min = 512;
      c->mean = 2048;
      c->max = 8192;
      c->prepared = 0;
      c->table = static_cast<u8*>(mb_aligned_allocate(TABLE_SIZE, TABLE_SIZE));
      return 0;
    case PARSER_OP_FINALISE:
      mb_aligned_free(c->table);
      c->table = nullptr;
      return 0;
    case PARSER_OP_GET_MIN:
      return c->min;
    case PARSER_OP_GET_MEAN:
      return c->mean;
    case PARSER_OP_GET_MAX:
      return c->max;
    case PARSER_OP_PARSE:
      return parse(v, c, reinterpret_cast<const u8*>(a), b);
    case PARSER_OP_SET_MIN:
      c->min = b;
      c->prepared = 0;
      return 0;
    case PARSER_OP_SET_MEAN:
      c->mean = b;
      c->prepared = 0;
      return 0;
    case PARSER_OP_SET_MAX:
      c->max = b;
      c->prepared = 0;
      return 0;
    case PARSER_OP_CHECK_LENGTHS:
      return text(pf_flex5_lengths_refusal(reinterpret_cast<const u64*>(a)));
    case PARSER_OP_SET_LENGTHS: {
      const u64* lengths = reinterpret_cast<const u64*>(a);
      const char* reason = pf_flex5_lengths_refusal(lengths);
      if (reason == nullptr) {
        c->min = lengths[0];
        c->mean = lengths[1];
        c->max = lengths[2];
        c->prepared = 0;
      }
      return text(reason);
    }
    default:
      HX_FAIL("%s: Unknown operation argument.", versioned_name(v));
      return 0;
  }
}

}  // namespace

u64 pf_flex5_01(u32 op, void* context, u64 a, u64 b) {
  return entry(variant::bytes, op, context, a, b);
}
u64 pf_flex5_02(u32 op, void* context, u64 a, u64 b) {
  return entry(variant::words, op, context, a, b);
}
u64 pf_flex5_03(u32 op, void* context, u64 a, u64 b) {
  return entry(variant::sse2, op, context, a, b);
}
u64 pf_flex5_ck(u32 op, void* context, u64 a, u64 b) {
  return entry(variant::cross_check, op, context, a, b);
}

const char* pf_flex5_lengths_refusal(const u64 lengths[3]) {
  const u64 min = lengths[0], mean = lengths[1], max = lengths[2];
  if (min < 64) return "The minimum blocklet length must be at least 64 bytes.";
  if (max > PF_FLEX5_MAX_LENGTH) return "The maximum blocklet length must not exceed 20 MiB.";
  if (min >= max) return "The minimum blocklet length must be below the maximum.";
  // Below min + 10 the solver starts at or above b = 1 and can only settle
  // on the trivial root, so no boundary probability gives this mean.
  if (mean < min + 10)
    return "The mean blocklet length must exceed the minimum by at least 10 bytes.";
  if (mean >= max) return "The mean blocklet length must be below the maximum.";
  if (blocklet_parser_mean_distance(min, mean, max) < 5) {
    return "The blocklet lengths give a mean boundary distance below 5.";
  }
  return nullptr;
}

void pf_flex5_split(u64 d, u64* s1, u64* d1, u64* s2) {
  const u64 c = 1000 * d;
  const u64 stage2 = (c / 4095 + 999) / 1000;
  const u64 stage1 = stage2 == 0 ? 0 : (c / stage2 + 500) / 1000;
  *s1 = stage1;
  *s2 = stage2;
  // The prime search is only worth running on a stage-1 mean that fits.
  u64 prime = stage1 > 0xFFFFFFFFu ? PF_FLEX5_MAX_D1 : misc_find_nearest_prime(stage1);
  if (prime > PF_FLEX5_MAX_D1) prime = PF_FLEX5_MAX_D1;
  *d1 = prime;
}

void pf_flex5_lanes(u64 d1, u16* multiplier, u16* addend, u16* threshold) {
  const u64 k = misc_inverse_mod_65536(static_cast<u16>(d1));
  const u64 m = (d1 + 65534 - (d1 + 65535) / d1) / (d1 - 1);
  *multiplier = static_cast<u16>(k);
  *addend = static_cast<u16>((65536 * 2 - 32768 - m - k) & 0xFFFF);
  *threshold = static_cast<u16>(32767 - m);
}

const char* pf_flex5_03_scan_name() { return have_avx512bw() ? "avx512bw" : "sse2"; }

bool pf_flex5_prepared(const void* context, u64* d1, u64* s2, const u8** table) {
  const auto* c = static_cast<const flex5_context*>(context);
  if (!c->prepared) return false;
  *d1 = c->d1;
  *s2 = c->s2;
  *table = c->table;
  return true;
}
