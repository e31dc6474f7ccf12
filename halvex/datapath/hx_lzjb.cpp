// LZJB coder. See hx_lzjb.h for the body format.
#include "halvex/datapath/hx_lzjb.h"

#include <bit>
#include <cstring>

namespace {

constexpr u64 kMatchBits = 6;
constexpr u64 kMatchMin = 3;
constexpr u64 kMatchMax = (1u << kMatchBits) + (kMatchMin - 1);  // 66
constexpr u64 kOffsetMask = (1u << (16 - kMatchBits)) - 1;       // 0x3FF
constexpr u64 kLempelSize = 1024;
// A group (flag byte and eight two-byte matches) never takes more.
constexpr u64 kGroupMax = 1 + 2 * 8;

// match_length finds the first differing byte from the low end of a word.
static_assert(std::endian::native == std::endian::little);

inline u32 load32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline u64 load64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store64(u8* p, u64 v) { std::memcpy(p, &v, sizeof v); }

inline void copy8(u8* dst, const u8* src) { std::memcpy(dst, src, 8); }

inline void copy16(u8* dst, const u8* src) { std::memcpy(dst, src, 16); }

// A match copy writes up to this many bytes past the match's end.
constexpr u64 kOverCopy = 16;
// The decoder's whole-group path needs this much body (a group, and the
// word of literals read after its last item) and this much output room.
constexpr u64 kFastBody = kGroupMax + 8;
constexpr u64 kFastRoom = 8 * kMatchMax + kOverCopy;

// For offsets 1..7: the multiplier that repeats an `off`-byte pattern
// across a word (copies of it every 8 * off bits, which never overlap), and
// how far the pattern's phase moves from one word to the next (8 mod off).
constexpr u64 kRepeat[8] = {0,
                            0x0101010101010101ull,
                            0x0001000100010001ull,
                            0x0001000001000001ull,
                            0x0000000100000001ull,
                            0x0000010000000001ull,
                            0x0001000000000001ull,
                            0x0100000000000001ull};
constexpr u8 kPhaseStep[8] = {0, 0, 0, 2, 0, 3, 2, 1};

// Copies a match of `len` (3..66) bytes from `off` (1..1023) bytes back,
// with the result of the format's byte-at-a-time copy, in whole words.
// Each word's source lies wholly behind its destination, so it reads only
// bytes already final; short offsets repeat their pattern in a register.
// Most matches are short: two 8-byte steps take them without a branch on
// the length.
// REQUIRES: `off` bytes before `out` are the output's, and len + kOverCopy
// bytes from `out` may be written (those past the match are scratch).
inline void copy_match(u8* out, u64 off, u64 len) {
  const u8* from = out - off;
  if (off >= 8) {
    copy8(out, from);
    copy8(out + 8, from + 8);
    if (len > 16) {
      if (off >= 16) {
        for (u64 k = 16; k < len; k += 16) copy16(out + k, from + k);
      } else {
        for (u64 k = 16; k < len; k += 8) copy8(out + k, from + k);
      }
    }
    return;
  }
  // The first `off` bytes of the word read are the pattern; the rest lie
  // at or after `out`, not yet written, and are masked off.
  u64 v = (load64(from) & (~0ull >> (64 - 8 * off))) * kRepeat[off];
  const u64 right = 8 * kPhaseStep[off];
  const u64 left = 8 * off - right;
  for (u64 k = 0; k < len; k += 8) {
    store64(out + k, v);
    v = (v >> right) | (v << left);
  }
}

// Length of the match of `cur` against `cand` (whose first three bytes are
// known equal), at most 66, compared eight bytes at a time.
// REQUIRES: 66 readable bytes at both (cand lies before cur).
inline u64 match_length(const u8* cur, const u8* cand) {
  u64 len = kMatchMin;
  while (len + 8 <= kMatchMax) {
    const u64 diff = load64(cur + len) ^ load64(cand + len);
    if (diff != 0) return len + (static_cast<u64>(__builtin_ctzll(diff)) >> 3);
    len += 8;
  }
  while (len < kMatchMax && cur[len] == cand[len]) ++len;
  return len;
}

// The encoder proper. Returns false when the body would not fit in
// `dst_len` bytes; `*written` is the body's length on success.
bool lzjb_encode(const u8* src, u8* dst, u64 n, u64 d, u64* written) {
  u16 lempel[kLempelSize];
  std::memset(lempel, 0, sizeof lempel);
  u64 i = 0;
  u64 o = 0;
  u64 flag_at = 0;
  unsigned mask = 0x80;
  while (i < n) {
    mask <<= 1;
    if (mask == 0x100) {
      // A whole group must fit before it is started: o >= d - 17 with the
      // subtraction kept from wrapping for tiny buffers.
      if (o + kGroupMax >= d) return false;
      mask = 1;
      flag_at = o;
      dst[o++] = 0;
    }
    // No match may start in the last 65 bytes, so the extension loop never
    // reads past the source.
    if (n - i < kMatchMax) {
      dst[o++] = src[i++];
      continue;
    }
    const u8* cur = src + i;
    const int b0 = cur[0];
    const int b1 = cur[1];
    const int b2 = cur[2];
    const u64 h = static_cast<u64>(((b1 - 13) ^ (b0 + 13) ^ b2)) & 0x3FF;
    const u64 off = (i - lempel[h]) & kOffsetMask;
    lempel[h] = static_cast<u16>(i);
    if (off != 0 && off <= i) {
      const u8* cand = cur - off;
      // At least 66 bytes remain here, so the word reads stay in the source.
      if (((load32(cand) ^ load32(cur)) & 0x00FFFFFF) == 0) {
        dst[flag_at] |= static_cast<u8>(mask);
        const u64 len = match_length(cur, cand);
        dst[o++] = static_cast<u8>(((len - kMatchMin) << (8 - kMatchBits)) | (off >> 8));
        dst[o++] = static_cast<u8>(off);
        i += len;
        continue;
      }
    }
    dst[o++] = src[i++];
  }
  *written = o;
  return true;
}

}  // namespace

u64 lzjb_compress(const void* src, void* dst, u64 src_len, u64 dst_len) {
  u64 written = 0;
  if (!lzjb_encode(static_cast<const u8*>(src), static_cast<u8*>(dst), src_len, dst_len, &written))
    return src_len;
  return written;
}

u64 lzjb_decompress(const void* src_v, void* dst_v, u64 n, u64 d) {
  const u8* src = static_cast<const u8*>(src_v);
  u8* dst = static_cast<u8*>(dst_v);
  if (n >= d) {
    std::memcpy(dst, src, d);
    return d;
  }
  if (n == 0) return 0;
  u64 i = 0;
  u64 o = 0;
  // Whole groups, with no check on either side but the match's offset,
  // while the body holds the largest group and the output eight of the
  // longest matches with their over-copy: no item can be cut short or
  // reach the output's end here, so only a bad offset stops early.
  while (n - i >= kFastBody && d - o >= kFastRoom) {
    u32 flags = src[i++] | 0x100u;  // bit 8 marks the group's end
    for (;;) {
      // The literals before the next match (or the group's end), none to
      // eight of them, in one word: a match copies over the rest.
      const u32 run = static_cast<u32>(__builtin_ctz(flags));
      copy8(dst + o, src + i);
      o += run;
      i += run;
      flags >>= run;
      if (flags == 1) break;
      const u64 b0 = src[i];
      const u64 b1 = src[i + 1];
      i += 2;
      flags >>= 1;
      const u64 len = (b0 >> (8 - kMatchBits)) + kMatchMin;
      const u64 off = ((b0 << 8) | b1) & kOffsetMask;
      if (off == 0 || off > o) return o;
      copy_match(dst + o, off, len);
      o += len;
    }
  }
  // The last groups one item at a time, as the format defines them; a
  // match still takes the fast copy while its over-copy stays inside.
  unsigned mask = 0x80;
  unsigned flags = 0;
  while (i < n && o < d) {
    mask <<= 1;
    if (mask == 0x100) {
      flags = src[i++];
      mask = 1;
    }
    if (flags & mask) {
      if (n - i < 2) break;
      const u64 b0 = src[i];
      const u64 b1 = src[i + 1];
      i += 2;
      const u64 len = (b0 >> (8 - kMatchBits)) + kMatchMin;
      const u64 off = ((b0 << 8) | b1) & kOffsetMask;
      // Offset 0 would copy output bytes not yet written; neither it nor an
      // offset before the output's start comes from the encoder.
      if (off == 0 || off > o) break;
      u8* out = dst + o;
      if (d - o >= len + kOverCopy) {
        copy_match(out, off, len);
        o += len;
        continue;
      }
      const u64 todo = len < d - o ? len : d - o;
      const u8* from = out - off;
      for (u64 k = 0; k < todo; ++k) out[k] = from[k];
      o += todo;
    } else {
      if (i >= n) break;
      dst[o++] = src[i++];
    }
  }
  return o;
}

u32 lzjb_checksum(const void* data, u64 length) {
  const u8* p = static_cast<const u8*>(data);
  u32 sum = 0;
  for (u64 k = 0; k < length; ++k) sum = ((sum >> 1) | (sum << 31)) + p[k];
  return sum;
}

bool cf_lzjb_compress(const void* src, u64 length, void* dst, u64 capacity, u64* out_length) {
  *out_length = 0;
  u64 written = 0;
  if (!lzjb_encode(static_cast<const u8*>(src), static_cast<u8*>(dst), length, capacity, &written))
    return false;
  // The decoder takes a body at least as long as its output for stored
  // bytes, so such a body would not decode back to the source.
  if (written >= capacity || written >= length) return false;
  *out_length = written;
  return true;
}

bool cf_lzjb_decompress(const void* body, u64 length, void* dst, u64 uncompressed_length) {
  return lzjb_decompress(body, dst, length, uncompressed_length) == uncompressed_length;
}

const char* cf_lzjb_get_name() { return "LZJB"; }
const char* cf_lzjb_get_description() { return "LZJB"; }
