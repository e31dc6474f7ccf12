// Batch MD5. See hx_md5_many.h.
#include "halvex/datapath/hx_md5_many.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "halvex/datapath/hx_sf_md.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_lowlevel.h"
#include "halvex/foundation/hx_random.h"

namespace {

// Upper-case digits and a NUL: text holds 2n + 1 characters.
void to_hex(const u8* bytes, u64 n, char* text) {
  misc_bintohex_buffer(bytes, n, text, 2 * n);
  text[2 * n] = '\0';
}

// ------------------------------------------------------------------ lanes
//
// Every lane hashes one record as two segments: the record's whole 64-byte
// blocks straight from the caller's buffer, then one or two padding blocks
// built in the lane. A round runs all lanes for as many blocks as the
// shortest segment has left; lanes whose segment ends move on (to their
// padding, or to the next record), so lanes rarely idle. Idle lanes read a
// zero block that they never advance past, and their results are ignored.

struct md5_lane {
  const u8* ptr;    // next block of the current segment
  u64 blocks;       // blocks left in the current segment
  u64 record;       // index of the record it hashes
  bool busy;        // holds a record
  bool in_tail;     // the current segment is the padding
  u32 tail_blocks;  // 1 or 2
  u8 tail[128];     // the record's last partial block, padding and bit length
};

const u8 kZeroBlock[64] = {};

constexpr u32 kInitial[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

typedef void (*md5_kernel)(u32* state, const u8* const* ptrs, const u64* strides, u64 blocks);

void put_le32(u8* out, u32 v) {
  out[0] = static_cast<u8>(v);
  out[1] = static_cast<u8>(v >> 8);
  out[2] = static_cast<u8>(v >> 16);
  out[3] = static_cast<u8>(v >> 24);
}

template <int N>
void lane_start(md5_lane* lane, u32 (&state)[4][N], int i, const sg_many_record& r, u64 index) {
  for (int w = 0; w < 4; ++w) state[w][i] = kInitial[w];
  const u8* data = static_cast<const u8*>(r.data);
  const u64 body = r.length / 64;
  const u64 rest = r.length % 64;
  if (rest != 0) std::memcpy(lane->tail, data + 64 * body, rest);
  lane->tail[rest] = 0x80;
  lane->tail_blocks = rest < 56 ? 1 : 2;
  const u64 end = 64 * u64{lane->tail_blocks};
  std::memset(lane->tail + rest + 1, 0, end - 8 - (rest + 1));
  const u64 bits = r.length << 3;
  for (int k = 0; k < 8; ++k) lane->tail[end - 8 + k] = static_cast<u8>(bits >> (8 * k));
  lane->record = index;
  lane->busy = true;
  if (body != 0) {
    lane->ptr = data;
    lane->blocks = body;
    lane->in_tail = false;
  } else {
    lane->ptr = lane->tail;
    lane->blocks = lane->tail_blocks;
    lane->in_tail = true;
  }
}

template <int N>
void lane_finish(const md5_lane& lane, u32 (&state)[4][N], int i, sg_many_record* records) {
  u8* out = static_cast<u8*>(records[lane.record].answer);
  for (int w = 0; w < 4; ++w) put_le32(out + 4 * w, state[w][i]);
}

// Ends a lane's record on the scalar transform (the last lanes of a batch,
// where a vector round would carry mostly idle lanes).
template <int N>
void lane_drain(md5_lane* lane, u32 (&state)[4][N], int i, sg_many_record* records) {
  u32 words[4] = {state[0][i], state[1][i], state[2][i], state[3][i]};
  hx_md5_transform(words, lane->ptr, lane->blocks);
  if (!lane->in_tail) hx_md5_transform(words, lane->tail, lane->tail_blocks);
  for (int w = 0; w < 4; ++w) state[w][i] = words[w];
  lane_finish(*lane, state, i, records);
  lane->busy = false;
}

// The order in which lanes take records: the longest first, a window of up
// to 256 records at a time. The batch ends when its last lane ends, so
// records taken longest first leave short ones to even out the lanes'
// ends (a batch of 64 Flex5 blocklets on 32 lanes: about 70% of the lane
// rounds busy instead of 60%). Which lane hashes a record never changes its
// digest.
class record_order {
 public:
  record_order(const sg_many_record* records, u64 count) : records_(records), count_(count) {}
  bool more() const { return taken_ < count_; }
  // REQUIRES: more().
  u64 take() {
    if (taken_ == window_end_) fill();
    return window_[taken_++ - window_start_];
  }

 private:
  void fill() {
    window_start_ = taken_;
    window_end_ = count_ - taken_ < kWindow ? count_ : taken_ + kWindow;
    const u64 n = window_end_ - window_start_;
    for (u64 i = 0; i < n; ++i) window_[i] = window_start_ + i;
    const sg_many_record* r = records_;
    std::sort(window_, window_ + n, [r](u64 x, u64 y) {
      return r[x].length != r[y].length ? r[x].length > r[y].length : x < y;
    });
  }
  static constexpr u64 kWindow = 256;
  const sg_many_record* records_;  // the batch
  u64 count_;                      // records in the batch
  u64 taken_ = 0;                  // records handed to lanes
  u64 window_start_ = 0;           // first record of the window
  u64 window_end_ = 0;             // one past the window's last record
  u64 window_[kWindow];            // the window's records, longest first
};

template <int N, md5_kernel Kernel>
void run_lanes(sg_many_record* records, u64 count) {
  alignas(64) u32 state[4][N];
  md5_lane lanes[N];
  const u8* ptrs[N];
  u64 strides[N];
  record_order order(records, count);
  for (int i = 0; i < N; ++i) {
    lanes[i].busy = false;
    if (order.more()) {
      const u64 next = order.take();
      lane_start(&lanes[i], state, i, records[next], next);
    }
  }
  for (;;) {
    int active = 0;
    u64 round = ~u64{0};
    for (int i = 0; i < N; ++i) {
      if (!lanes[i].busy) continue;
      ++active;
      if (lanes[i].blocks < round) round = lanes[i].blocks;
    }
    if (active == 0) return;
    // A block on the scalar transform costs less than half a vector round
    // of any kernel here, so the last two lanes end on it.
    if (!order.more() && active <= 2) {
      for (int i = 0; i < N; ++i) {
        if (lanes[i].busy) lane_drain(&lanes[i], state, i, records);
      }
      return;
    }
    for (int i = 0; i < N; ++i) {
      ptrs[i] = lanes[i].busy ? lanes[i].ptr : kZeroBlock;
      strides[i] = lanes[i].busy ? 64 : 0;
    }
    Kernel(&state[0][0], ptrs, strides, round);
    for (int i = 0; i < N; ++i) {
      md5_lane& lane = lanes[i];
      if (!lane.busy) continue;
      lane.ptr += 64 * round;
      lane.blocks -= round;
      if (lane.blocks != 0) continue;
      if (!lane.in_tail) {
        lane.ptr = lane.tail;
        lane.blocks = lane.tail_blocks;
        lane.in_tail = true;
        continue;
      }
      lane_finish(lane, state, i, records);
      lane.busy = false;
      if (order.more()) {
        const u64 next = order.take();
        lane_start(&lane, state, i, records[next], next);
      }
    }
  }
}

// The sine-derived constants of RFC 1321, each repeated across the lanes so
// that a step adds it straight from memory.
constexpr u32 kSine[64] = {
    0xD76AA478u, 0xE8C7B756u, 0x242070DBu, 0xC1BDCEEEu, 0xF57C0FAFu, 0x4787C62Au, 0xA8304613u,
    0xFD469501u, 0x698098D8u, 0x8B44F7AFu, 0xFFFF5BB1u, 0x895CD7BEu, 0x6B901122u, 0xFD987193u,
    0xA679438Eu, 0x49B40821u, 0xF61E2562u, 0xC040B340u, 0x265E5A51u, 0xE9B6C7AAu, 0xD62F105Du,
    0x02441453u, 0xD8A1E681u, 0xE7D3FBC8u, 0x21E1CDE6u, 0xC33707D6u, 0xF4D50D87u, 0x455A14EDu,
    0xA9E3E905u, 0xFCEFA3F8u, 0x676F02D9u, 0x8D2A4C8Au, 0xFFFA3942u, 0x8771F681u, 0x6D9D6122u,
    0xFDE5380Cu, 0xA4BEEA44u, 0x4BDECFA9u, 0xF6BB4B60u, 0xBEBFBC70u, 0x289B7EC6u, 0xEAA127FAu,
    0xD4EF3085u, 0x04881D05u, 0xD9D4D039u, 0xE6DB99E5u, 0x1FA27CF8u, 0xC4AC5665u, 0xF4292244u,
    0x432AFF97u, 0xAB9423A7u, 0xFC93A039u, 0x655B59C3u, 0x8F0CCC92u, 0xFFEFF47Du, 0x85845DD1u,
    0x6FA87E4Fu, 0xFE2CE6E0u, 0xA3014314u, 0x4E0811A1u, 0xF7537E82u, 0xBD3AF235u, 0x2AD7D2BBu,
    0xEB86D391u,
};

template <int N>
struct lane_constants {
  alignas(32) u32 words[64][N];
  constexpr lane_constants() : words() {
    for (int i = 0; i < 64; ++i) {
      for (int j = 0; j < N; ++j) words[i][j] = kSine[i];
    }
  }
};
constexpr lane_constants<4> kSine4;
constexpr lane_constants<8> kSine8;

// ------------------------------------------------------------------ the MD5 rounds
// One step: a = b + ((a + f(b, c, d) + m + K[k]) <<< s), on whole vectors
// of lanes; the vector operations V_* are defined per kernel below. Each step
// feeds the next through b, so the sums are ordered to keep as little as
// possible behind b: a + m + k, and the parts of f that do not involve b,
// are computed while the previous step still runs.

#define MD5_ROTATE_ADD(a, b, t, s) a = V_ADD(b, V_OR(V_SLLI(t, s), V_SRLI(t, 32 - (s))))
// The compiler would otherwise re-associate the sums and put m + K[k] back
// behind b; the empty asm makes the early part opaque.
#define MD5_EARLY(x) __asm__("" : "+x"(x))
// f = d ^ (b & (c ^ d))
#define MD5_STEP_F(a, b, c, d, m, k, s)                         \
  do {                                                          \
    auto u_ = V_ADD(a, V_ADD(m, V_KEY(k)));                     \
    MD5_EARLY(u_);                                              \
    const auto t_ = V_ADD(u_, V_XOR(d, V_AND(b, V_XOR(c, d)))); \
    MD5_ROTATE_ADD(a, b, t_, s);                                \
  } while (0)
// g = (b & d) | (c & ~d): the halves never share a bit, so they add
#define MD5_STEP_G(a, b, c, d, m, k, s)                            \
  do {                                                             \
    auto u_ = V_ADD(V_ADD(a, V_ADD(m, V_KEY(k))), V_ANDNOT(d, c)); \
    MD5_EARLY(u_);                                                 \
    const auto t_ = V_ADD(u_, V_AND(b, d));                        \
    MD5_ROTATE_ADD(a, b, t_, s);                                   \
  } while (0)
// h = b ^ c ^ d
#define MD5_STEP_H(a, b, c, d, m, k, s)               \
  do {                                                \
    auto u_ = V_ADD(a, V_ADD(m, V_KEY(k)));           \
    MD5_EARLY(u_);                                    \
    const auto t_ = V_ADD(u_, V_XOR(b, V_XOR(c, d))); \
    MD5_ROTATE_ADD(a, b, t_, s);                      \
  } while (0)
// i = c ^ (b | ~d)
#define MD5_STEP_I(a, b, c, d, m, k, s)                           \
  do {                                                            \
    auto u_ = V_ADD(a, V_ADD(m, V_KEY(k)));                       \
    MD5_EARLY(u_);                                                \
    const auto t_ = V_ADD(u_, V_XOR(c, V_OR(b, V_XOR(d, ones)))); \
    MD5_ROTATE_ADD(a, b, t_, s);                                  \
  } while (0)
// The 64 steps of one block on two independent groups of lanes, so that
// one group's chain runs while the other's waits.
#define MD5_64_STEPS_X2                       \
  MD5_STEP_F(a0, b0, c0, d0, m0[0], 0, 7);    \
  MD5_STEP_F(a1, b1, c1, d1, m1[0], 0, 7);    \
  MD5_STEP_F(d0, a0, b0, c0, m0[1], 1, 12);   \
  MD5_STEP_F(d1, a1, b1, c1, m1[1], 1, 12);   \
  MD5_STEP_F(c0, d0, a0, b0, m0[2], 2, 17);   \
  MD5_STEP_F(c1, d1, a1, b1, m1[2], 2, 17);   \
  MD5_STEP_F(b0, c0, d0, a0, m0[3], 3, 22);   \
  MD5_STEP_F(b1, c1, d1, a1, m1[3], 3, 22);   \
  MD5_STEP_F(a0, b0, c0, d0, m0[4], 4, 7);    \
  MD5_STEP_F(a1, b1, c1, d1, m1[4], 4, 7);    \
  MD5_STEP_F(d0, a0, b0, c0, m0[5], 5, 12);   \
  MD5_STEP_F(d1, a1, b1, c1, m1[5], 5, 12);   \
  MD5_STEP_F(c0, d0, a0, b0, m0[6], 6, 17);   \
  MD5_STEP_F(c1, d1, a1, b1, m1[6], 6, 17);   \
  MD5_STEP_F(b0, c0, d0, a0, m0[7], 7, 22);   \
  MD5_STEP_F(b1, c1, d1, a1, m1[7], 7, 22);   \
  MD5_STEP_F(a0, b0, c0, d0, m0[8], 8, 7);    \
  MD5_STEP_F(a1, b1, c1, d1, m1[8], 8, 7);    \
  MD5_STEP_F(d0, a0, b0, c0, m0[9], 9, 12);   \
  MD5_STEP_F(d1, a1, b1, c1, m1[9], 9, 12);   \
  MD5_STEP_F(c0, d0, a0, b0, m0[10], 10, 17); \
  MD5_STEP_F(c1, d1, a1, b1, m1[10], 10, 17); \
  MD5_STEP_F(b0, c0, d0, a0, m0[11], 11, 22); \
  MD5_STEP_F(b1, c1, d1, a1, m1[11], 11, 22); \
  MD5_STEP_F(a0, b0, c0, d0, m0[12], 12, 7);  \
  MD5_STEP_F(a1, b1, c1, d1, m1[12], 12, 7);  \
  MD5_STEP_F(d0, a0, b0, c0, m0[13], 13, 12); \
  MD5_STEP_F(d1, a1, b1, c1, m1[13], 13, 12); \
  MD5_STEP_F(c0, d0, a0, b0, m0[14], 14, 17); \
  MD5_STEP_F(c1, d1, a1, b1, m1[14], 14, 17); \
  MD5_STEP_F(b0, c0, d0, a0, m0[15], 15, 22); \
  MD5_STEP_F(b1, c1, d1, a1, m1[15], 15, 22); \
  MD5_STEP_G(a0, b0, c0, d0, m0[1], 16, 5);   \
  MD5_STEP_G(a1, b1, c1, d1, m1[1], 16, 5);   \
  MD5_STEP_G(d0, a0, b0, c0, m0[6], 17, 9);   \
  MD5_STEP_G(d1, a1, b1, c1, m1[6], 17, 9);   \
  MD5_STEP_G(c0, d0, a0, b0, m0[11], 18, 14); \
  MD5_STEP_G(c1, d1, a1, b1, m1[11], 18, 14); \
  MD5_STEP_G(b0, c0, d0, a0, m0[0], 19, 20);  \
  MD5_STEP_G(b1, c1, d1, a1, m1[0], 19, 20);  \
  MD5_STEP_G(a0, b0, c0, d0, m0[5], 20, 5);   \
  MD5_STEP_G(a1, b1, c1, d1, m1[5], 20, 5);   \
  MD5_STEP_G(d0, a0, b0, c0, m0[10], 21, 9);  \
  MD5_STEP_G(d1, a1, b1, c1, m1[10], 21, 9);  \
  MD5_STEP_G(c0, d0, a0, b0, m0[15], 22, 14); \
  MD5_STEP_G(c1, d1, a1, b1, m1[15], 22, 14); \
  MD5_STEP_G(b0, c0, d0, a0, m0[4], 23, 20);  \
  MD5_STEP_G(b1, c1, d1, a1, m1[4], 23, 20);  \
  MD5_STEP_G(a0, b0, c0, d0, m0[9], 24, 5);   \
  MD5_STEP_G(a1, b1, c1, d1, m1[9], 24, 5);   \
  MD5_STEP_G(d0, a0, b0, c0, m0[14], 25, 9);  \
  MD5_STEP_G(d1, a1, b1, c1, m1[14], 25, 9);  \
  MD5_STEP_G(c0, d0, a0, b0, m0[3], 26, 14);  \
  MD5_STEP_G(c1, d1, a1, b1, m1[3], 26, 14);  \
  MD5_STEP_G(b0, c0, d0, a0, m0[8], 27, 20);  \
  MD5_STEP_G(b1, c1, d1, a1, m1[8], 27, 20);  \
  MD5_STEP_G(a0, b0, c0, d0, m0[13], 28, 5);  \
  MD5_STEP_G(a1, b1, c1, d1, m1[13], 28, 5);  \
  MD5_STEP_G(d0, a0, b0, c0, m0[2], 29, 9);   \
  MD5_STEP_G(d1, a1, b1, c1, m1[2], 29, 9);   \
  MD5_STEP_G(c0, d0, a0, b0, m0[7], 30, 14);  \
  MD5_STEP_G(c1, d1, a1, b1, m1[7], 30, 14);  \
  MD5_STEP_G(b0, c0, d0, a0, m0[12], 31, 20); \
  MD5_STEP_G(b1, c1, d1, a1, m1[12], 31, 20); \
  MD5_STEP_H(a0, b0, c0, d0, m0[5], 32, 4);   \
  MD5_STEP_H(a1, b1, c1, d1, m1[5], 32, 4);   \
  MD5_STEP_H(d0, a0, b0, c0, m0[8], 33, 11);  \
  MD5_STEP_H(d1, a1, b1, c1, m1[8], 33, 11);  \
  MD5_STEP_H(c0, d0, a0, b0, m0[11], 34, 16); \
  MD5_STEP_H(c1, d1, a1, b1, m1[11], 34, 16); \
  MD5_STEP_H(b0, c0, d0, a0, m0[14], 35, 23); \
  MD5_STEP_H(b1, c1, d1, a1, m1[14], 35, 23); \
  MD5_STEP_H(a0, b0, c0, d0, m0[1], 36, 4);   \
  MD5_STEP_H(a1, b1, c1, d1, m1[1], 36, 4);   \
  MD5_STEP_H(d0, a0, b0, c0, m0[4], 37, 11);  \
  MD5_STEP_H(d1, a1, b1, c1, m1[4], 37, 11);  \
  MD5_STEP_H(c0, d0, a0, b0, m0[7], 38, 16);  \
  MD5_STEP_H(c1, d1, a1, b1, m1[7], 38, 16);  \
  MD5_STEP_H(b0, c0, d0, a0, m0[10], 39, 23); \
  MD5_STEP_H(b1, c1, d1, a1, m1[10], 39, 23); \
  MD5_STEP_H(a0, b0, c0, d0, m0[13], 40, 4);  \
  MD5_STEP_H(a1, b1, c1, d1, m1[13], 40, 4);  \
  MD5_STEP_H(d0, a0, b0, c0, m0[0], 41, 11);  \
  MD5_STEP_H(d1, a1, b1, c1, m1[0], 41, 11);  \
  MD5_STEP_H(c0, d0, a0, b0, m0[3], 42, 16);  \
  MD5_STEP_H(c1, d1, a1, b1, m1[3], 42, 16);  \
  MD5_STEP_H(b0, c0, d0, a0, m0[6], 43, 23);  \
  MD5_STEP_H(b1, c1, d1, a1, m1[6], 43, 23);  \
  MD5_STEP_H(a0, b0, c0, d0, m0[9], 44, 4);   \
  MD5_STEP_H(a1, b1, c1, d1, m1[9], 44, 4);   \
  MD5_STEP_H(d0, a0, b0, c0, m0[12], 45, 11); \
  MD5_STEP_H(d1, a1, b1, c1, m1[12], 45, 11); \
  MD5_STEP_H(c0, d0, a0, b0, m0[15], 46, 16); \
  MD5_STEP_H(c1, d1, a1, b1, m1[15], 46, 16); \
  MD5_STEP_H(b0, c0, d0, a0, m0[2], 47, 23);  \
  MD5_STEP_H(b1, c1, d1, a1, m1[2], 47, 23);  \
  MD5_STEP_I(a0, b0, c0, d0, m0[0], 48, 6);   \
  MD5_STEP_I(a1, b1, c1, d1, m1[0], 48, 6);   \
  MD5_STEP_I(d0, a0, b0, c0, m0[7], 49, 10);  \
  MD5_STEP_I(d1, a1, b1, c1, m1[7], 49, 10);  \
  MD5_STEP_I(c0, d0, a0, b0, m0[14], 50, 15); \
  MD5_STEP_I(c1, d1, a1, b1, m1[14], 50, 15); \
  MD5_STEP_I(b0, c0, d0, a0, m0[5], 51, 21);  \
  MD5_STEP_I(b1, c1, d1, a1, m1[5], 51, 21);  \
  MD5_STEP_I(a0, b0, c0, d0, m0[12], 52, 6);  \
  MD5_STEP_I(a1, b1, c1, d1, m1[12], 52, 6);  \
  MD5_STEP_I(d0, a0, b0, c0, m0[3], 53, 10);  \
  MD5_STEP_I(d1, a1, b1, c1, m1[3], 53, 10);  \
  MD5_STEP_I(c0, d0, a0, b0, m0[10], 54, 15); \
  MD5_STEP_I(c1, d1, a1, b1, m1[10], 54, 15); \
  MD5_STEP_I(b0, c0, d0, a0, m0[1], 55, 21);  \
  MD5_STEP_I(b1, c1, d1, a1, m1[1], 55, 21);  \
  MD5_STEP_I(a0, b0, c0, d0, m0[8], 56, 6);   \
  MD5_STEP_I(a1, b1, c1, d1, m1[8], 56, 6);   \
  MD5_STEP_I(d0, a0, b0, c0, m0[15], 57, 10); \
  MD5_STEP_I(d1, a1, b1, c1, m1[15], 57, 10); \
  MD5_STEP_I(c0, d0, a0, b0, m0[6], 58, 15);  \
  MD5_STEP_I(c1, d1, a1, b1, m1[6], 58, 15);  \
  MD5_STEP_I(b0, c0, d0, a0, m0[13], 59, 21); \
  MD5_STEP_I(b1, c1, d1, a1, m1[13], 59, 21); \
  MD5_STEP_I(a0, b0, c0, d0, m0[4], 60, 6);   \
  MD5_STEP_I(a1, b1, c1, d1, m1[4], 60, 6);   \
  MD5_STEP_I(d0, a0, b0, c0, m0[11], 61, 10); \
  MD5_STEP_I(d1, a1, b1, c1, m1[11], 61, 10); \
  MD5_STEP_I(c0, d0, a0, b0, m0[2], 62, 15);  \
  MD5_STEP_I(c1, d1, a1, b1, m1[2], 62, 15);  \
  MD5_STEP_I(b0, c0, d0, a0, m0[9], 63, 21);  \
  MD5_STEP_I(b1, c1, d1, a1, m1[9], 63, 21);
// One block on both groups: the 64 steps from the state, then the state
// before them added back.
#define MD5_BLOCK_X2                                   \
  do {                                                 \
    const auto aa0 = a0, bb0 = b0, cc0 = c0, dd0 = d0; \
    const auto aa1 = a1, bb1 = b1, cc1 = c1, dd1 = d1; \
    MD5_64_STEPS_X2                                    \
    a0 = V_ADD(a0, aa0);                               \
    b0 = V_ADD(b0, bb0);                               \
    c0 = V_ADD(c0, cc0);                               \
    d0 = V_ADD(d0, dd0);                               \
    a1 = V_ADD(a1, aa1);                               \
    b1 = V_ADD(b1, bb1);                               \
    c1 = V_ADD(c1, cc1);                               \
    d1 = V_ADD(d1, dd1);                               \
  } while (0)

// ------------------------------------------------------------------ SSE2, 2 x 4 lanes

#define V_ADD _mm_add_epi32
#define V_XOR _mm_xor_si128
#define V_AND _mm_and_si128
#define V_OR _mm_or_si128
#define V_ANDNOT _mm_andnot_si128
#define V_SLLI _mm_slli_epi32
#define V_SRLI _mm_srli_epi32
#define V_KEY(k) _mm_load_si128(reinterpret_cast<const __m128i*>(keys + 4 * (k)))

inline void load_transposed_x4(const u8* const p[4], u64 offset, __m128i m[4]) {
  const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0] + offset));
  const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[1] + offset));
  const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[2] + offset));
  const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[3] + offset));
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
  const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
  const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
  m[0] = _mm_unpacklo_epi64(t0, t1);
  m[1] = _mm_unpackhi_epi64(t0, t1);
  m[2] = _mm_unpacklo_epi64(t2, t3);
  m[3] = _mm_unpackhi_epi64(t2, t3);
}

// Two groups of four lanes in one loop: MD5's chain of dependent steps,
// not the vector units, limits one group, so a second group nearly doubles
// the work done per cycle.
void md5_x4x2_kernel(u32* state, const u8* const* ptrs, const u64* strides, u64 blocks) {
  __m128i a0 = _mm_load_si128(reinterpret_cast<const __m128i*>(state));
  __m128i a1 = _mm_load_si128(reinterpret_cast<const __m128i*>(state + 4));
  __m128i b0 = _mm_load_si128(reinterpret_cast<const __m128i*>(state + 8));
  __m128i b1 = _mm_load_si128(reinterpret_cast<const __m128i*>(state + 12));
  __m128i c0 = _mm_load_si128(reinterpret_cast<const __m128i*>(state + 16));
  __m128i c1 = _mm_load_si128(reinterpret_cast<const __m128i*>(state + 20));
  __m128i d0 = _mm_load_si128(reinterpret_cast<const __m128i*>(state + 24));
  __m128i d1 = _mm_load_si128(reinterpret_cast<const __m128i*>(state + 28));
  const __m128i ones = _mm_set1_epi32(-1);
  const u32* keys = &kSine4.words[0][0];
  __asm__("" : "+r"(keys));  // an operand from memory beats rebuilding each constant
  const u8* p[8];
  for (int i = 0; i < 8; ++i) p[i] = ptrs[i];
  for (u64 n = 0; n < blocks; ++n) {
    __m128i m0[16], m1[16];
    for (u64 q = 0; q < 4; ++q) {
      load_transposed_x4(p, 16 * q, m0 + 4 * q);
      load_transposed_x4(p + 4, 16 * q, m1 + 4 * q);
    }
    for (int i = 0; i < 8; ++i) p[i] += strides[i];
    MD5_BLOCK_X2;
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(state), a0);
  _mm_store_si128(reinterpret_cast<__m128i*>(state + 4), a1);
  _mm_store_si128(reinterpret_cast<__m128i*>(state + 8), b0);
  _mm_store_si128(reinterpret_cast<__m128i*>(state + 12), b1);
  _mm_store_si128(reinterpret_cast<__m128i*>(state + 16), c0);
  _mm_store_si128(reinterpret_cast<__m128i*>(state + 20), c1);
  _mm_store_si128(reinterpret_cast<__m128i*>(state + 24), d0);
  _mm_store_si128(reinterpret_cast<__m128i*>(state + 28), d1);
}

#undef V_ADD
#undef V_XOR
#undef V_AND
#undef V_OR
#undef V_ANDNOT
#undef V_SLLI
#undef V_SRLI
#undef V_KEY

// ------------------------------------------------------------------ AVX2, 2 x 8 lanes
// Compiled for AVX2 whatever the build's baseline; run only when the
// processor and the system support it.

#define V_ADD _mm256_add_epi32
#define V_XOR _mm256_xor_si256
#define V_AND _mm256_and_si256
#define V_OR _mm256_or_si256
#define V_ANDNOT _mm256_andnot_si256
#define V_SLLI _mm256_slli_epi32
#define V_SRLI _mm256_srli_epi32
#define V_KEY(k) _mm256_load_si256(reinterpret_cast<const __m256i*>(keys + 8 * (k)))

// Words offset/4 .. offset/4 + 7 of the eight lanes' blocks, one vector per
// word (an 8 x 8 transpose of 32-bit elements).
__attribute__((target("avx2"), always_inline)) inline void load_transposed_x8(const u8* const p[8],
                                                                              u64 offset,
                                                                              __m256i m[8]) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i] + offset));
  }
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  m[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  m[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  m[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  m[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  m[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  m[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  m[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  m[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Two groups of eight lanes in one loop: MD5's chain of dependent steps,
// not the vector units, limits one group, so a second group nearly doubles
// the work done per cycle.
__attribute__((target("avx2"))) void md5_x16_kernel(u32* state, const u8* const* ptrs,
                                                    const u64* strides, u64 blocks) {
  __m256i a0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state));
  __m256i a1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state + 8));
  __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state + 16));
  __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state + 24));
  __m256i c0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state + 32));
  __m256i c1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state + 40));
  __m256i d0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state + 48));
  __m256i d1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state + 56));
  const __m256i ones = _mm256_set1_epi32(-1);
  const u32* keys = &kSine8.words[0][0];
  __asm__("" : "+r"(keys));  // an operand from memory beats rebuilding each constant
  const u8* p[16];
  for (int i = 0; i < 16; ++i) p[i] = ptrs[i];
  for (u64 n = 0; n < blocks; ++n) {
    __m256i m0[16], m1[16];
    load_transposed_x8(p, 0, m0);
    load_transposed_x8(p, 32, m0 + 8);
    load_transposed_x8(p + 8, 0, m1);
    load_transposed_x8(p + 8, 32, m1 + 8);
    for (int i = 0; i < 16; ++i) p[i] += strides[i];
    MD5_BLOCK_X2;
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(state), a0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state + 8), a1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state + 16), b0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state + 24), b1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state + 32), c0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state + 40), c1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state + 48), d0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state + 56), d1);
}

#undef V_ADD
#undef V_XOR
#undef V_AND
#undef V_OR
#undef V_ANDNOT
#undef V_SLLI
#undef V_SRLI
#undef V_KEY

// ------------------------------------------------------------------ AVX-512, 2 x 16 lanes
// Compiled for AVX-512 whatever the build's baseline; run only when the
// processor and the system support it. Each round function is one
// three-input logic instruction and each rotate one instruction, so a step's
// chain behind b is four single-cycle operations (f, add, rotate, add)
// instead of eight.

#define V_ADD _mm512_add_epi32
#define V_KEY(k) _mm512_set1_epi32(static_cast<int>(keys[k]))
#define MD5_EARLY_V(x) __asm__("" : "+v"(x))
// f is the truth table of the round function on (b, c, d) as
// _mm512_ternarylogic_epi32 takes it: F 0xCA (b ? c : d), G 0xE4 (d ? b : c),
// H 0x96 (b ^ c ^ d), I 0x39 (c ^ (b | ~d)).
#define MD5_STEP_512(a, b, c, d, m, k, s, f)                          \
  do {                                                                \
    auto u_ = V_ADD(a, V_ADD(m, V_KEY(k)));                           \
    MD5_EARLY_V(u_);                                                  \
    const auto t_ = V_ADD(u_, _mm512_ternarylogic_epi32(b, c, d, f)); \
    a = V_ADD(b, _mm512_maskz_rol_epi32(0xFFFF, t_, s));              \
  } while (0)
#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I
#define MD5_STEP_F(a, b, c, d, m, k, s) MD5_STEP_512(a, b, c, d, m, k, s, 0xCA)
#define MD5_STEP_G(a, b, c, d, m, k, s) MD5_STEP_512(a, b, c, d, m, k, s, 0xE4)
#define MD5_STEP_H(a, b, c, d, m, k, s) MD5_STEP_512(a, b, c, d, m, k, s, 0x96)
#define MD5_STEP_I(a, b, c, d, m, k, s) MD5_STEP_512(a, b, c, d, m, k, s, 0x39)

// The shuffles (and the rotate above) in their zero-masking form with every
// lane kept: the same instruction, but GCC 12 warns that the plain forms'
// undefined source may be used uninitialised.
#define U32LO(x, y) _mm512_maskz_unpacklo_epi32(0xFFFF, x, y)
#define U32HI(x, y) _mm512_maskz_unpackhi_epi32(0xFFFF, x, y)
#define U64LO(x, y) _mm512_maskz_unpacklo_epi64(0xFF, x, y)
#define U64HI(x, y) _mm512_maskz_unpackhi_epi64(0xFF, x, y)
#define SHUF128(x, y, imm) _mm512_maskz_shuffle_i32x4(0xFFFF, x, y, imm)

// Word w of the sixteen lanes' blocks in m[w] (a 16 x 16 transpose of
// 32-bit elements): 4 x 4 transposes inside each 128-bit lane, then a 4 x 4
// transpose of the 128-bit lanes.
__attribute__((target("avx512f"), always_inline)) inline void load_transposed_x16(
    const u8* const p[16], __m512i m[16]) {
  __m512i r[16], t[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(p[i]);
  for (int g = 0; g < 16; g += 4) {
    const __m512i x0 = U32LO(r[g], r[g + 1]);
    const __m512i x1 = U32HI(r[g], r[g + 1]);
    const __m512i x2 = U32LO(r[g + 2], r[g + 3]);
    const __m512i x3 = U32HI(r[g + 2], r[g + 3]);
    // t[g + j]: word 4L + j of rows g .. g+3, in 128-bit lane L
    t[g] = U64LO(x0, x2);
    t[g + 1] = U64HI(x0, x2);
    t[g + 2] = U64LO(x1, x3);
    t[g + 3] = U64HI(x1, x3);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i y0 = SHUF128(t[j], t[4 + j], 0x44);       // 0L0 0L1 1L0 1L1
    const __m512i y1 = SHUF128(t[j], t[4 + j], 0xEE);       // 0L2 0L3 1L2 1L3
    const __m512i y2 = SHUF128(t[8 + j], t[12 + j], 0x44);  // 2L0 2L1 3L0 3L1
    const __m512i y3 = SHUF128(t[8 + j], t[12 + j], 0xEE);  // 2L2 2L3 3L2 3L3
    m[j] = SHUF128(y0, y2, 0x88);
    m[4 + j] = SHUF128(y0, y2, 0xDD);
    m[8 + j] = SHUF128(y1, y3, 0x88);
    m[12 + j] = SHUF128(y1, y3, 0xDD);
  }
}

// Two groups of sixteen lanes in one loop, for the same reason as the
// narrower kernels.
__attribute__((target("avx512f"))) void md5_x32_kernel(u32* state, const u8* const* ptrs,
                                                       const u64* strides, u64 blocks) {
  __m512i a0 = _mm512_load_si512(state);
  __m512i a1 = _mm512_load_si512(state + 16);
  __m512i b0 = _mm512_load_si512(state + 32);
  __m512i b1 = _mm512_load_si512(state + 48);
  __m512i c0 = _mm512_load_si512(state + 64);
  __m512i c1 = _mm512_load_si512(state + 80);
  __m512i d0 = _mm512_load_si512(state + 96);
  __m512i d1 = _mm512_load_si512(state + 112);
  // The constants are broadcast from kSine's 256 bytes: a table of whole
  // vectors, as the narrower kernels use, would be 4 KiB for 16 lanes.
  const u32* keys = kSine;
  __asm__("" : "+r"(keys));
  const u8* p[32];
  for (int i = 0; i < 32; ++i) p[i] = ptrs[i];
  for (u64 n = 0; n < blocks; ++n) {
    __m512i m0[16], m1[16];
    load_transposed_x16(p, m0);
    load_transposed_x16(p + 16, m1);
    for (int i = 0; i < 32; ++i) p[i] += strides[i];
    MD5_BLOCK_X2;
  }
  _mm512_store_si512(state, a0);
  _mm512_store_si512(state + 16, a1);
  _mm512_store_si512(state + 32, b0);
  _mm512_store_si512(state + 48, b1);
  _mm512_store_si512(state + 64, c0);
  _mm512_store_si512(state + 80, c1);
  _mm512_store_si512(state + 96, d0);
  _mm512_store_si512(state + 112, d1);
}

#undef V_ADD
#undef V_KEY
#undef MD5_EARLY_V
#undef MD5_STEP_512
#undef U32LO
#undef U32HI
#undef U64LO
#undef U64HI
#undef SHUF128

}  // namespace

void sf_md5_many_scalar(sg_many_record* records, u64 count) {
  for (u64 i = 0; i < count; ++i) {
    sf_md5_buffer(records[i].data, records[i].length, static_cast<u8*>(records[i].answer));
  }
}

void sf_md5_many_sse2(sg_many_record* records, u64 count) {
  run_lanes<8, md5_x4x2_kernel>(records, count);
}

void sf_md5_many_avx2(sg_many_record* records, u64 count) {
  run_lanes<16, md5_x16_kernel>(records, count);
}

void sf_md5_many_avx512(sg_many_record* records, u64 count) {
  run_lanes<32, md5_x32_kernel>(records, count);
}

bool sf_md5_many_avx2_usable() {
  return (hx_cpu_features() & HX_CPU_AVX2) != 0 && __builtin_cpu_supports("avx2");
}

bool sf_md5_many_avx512_usable() {
  const hx_cpu_feature_mask need = HX_CPU_AVX512F;
  return (hx_cpu_features() & need) == need && __builtin_cpu_supports("avx512f");
}

const char* sf_md5_many_kernel_name() {
  if (sf_md5_many_avx512_usable()) return "avx512";
  return sf_md5_many_avx2_usable() ? "avx2" : "sse2";
}

void sf_md5_many_isal(sg_many_record* records, u64 count) {
  static const sf_md5_many_fn kernel = sf_md5_many_avx512_usable() ? sf_md5_many_avx512
                                       : sf_md5_many_avx2_usable() ? sf_md5_many_avx2
                                                                   : sf_md5_many_sse2;
  kernel(records, count);
}

void sf_md5_vector_test(sf_md5_many_fn batch) {
  static const u64 kLengths[16] = {21,  447, 449, 448, 512, 513, 512, 513,
                                   513, 518, 512, 513, 512, 513, 513, 523};
  u64 total = 0;
  for (u64 length : kLengths) total += length;
  u8 data[8192];
  HX_ASSERT(total <= sizeof data, "Vector test data does not fit.");
  hx_random generator;
  hx_random_init(&generator, 1182);
  hx_random_fill(&generator, data, total);
  hx_random_finalise(&generator);

  u8 serial[16][16];
  u8 vector[16][16];
  sg_many_record records[16];
  u64 offset = 0;
  for (u64 i = 0; i < 16; ++i) {
    sf_md5_buffer(data + offset, kLengths[i], serial[i]);
    records[i] = sg_many_record{data + offset, kLengths[i], vector[i]};
    offset += kLengths[i];
  }
  for (u64 count = 1; count <= 16; ++count) {
    std::memset(vector, 0, sizeof vector);
    batch(records, count);
    for (u64 i = 0; i < count; ++i) {
      if (std::memcmp(vector[i], serial[i], 16) != 0) {
        char got[33], want[33];
        to_hex(vector[i], 16, got);
        to_hex(serial[i], 16, want);
        HX_FAIL("Vector hash %lu (%s) does not match serial hash (%s).", i, got, want);
        return;
      }
    }
  }
}
