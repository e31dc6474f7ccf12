// Toofast coder. See hx_toofast.h for the body format.
//
// The encoder is written so that every byte's literal slot is stored
// unconditionally and the literal pointer advances by the flag bit; that
// keeps the inner loop free of unpredictable branches. Such stores need one
// byte of room, so the fast paths run only while a whole step's worth of
// room remains before the buffer's end, and the byte-at-a-time path with its
// exact checks handles the rest. Because the literal pointer only grows, the
// outcome (the body is kept only when strictly shorter than the buffer) is
// the same whichever path coded which bytes.
#include "halvex/datapath/hx_toofast.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"

namespace {

inline u16 next_context(u16 context, u8 value) {
  return static_cast<u16>(((context & 0x7F) << 8) | value);
}

// The encoder's working registers, loaded from and stored back to the state
// around each call so that a block may be fed in pieces.
struct encoder {
  u16 ctx;
  unsigned bits;  // bits used in *fp
  unsigned flag;  // the flag byte being built
  u8* fp;
  u8* lp;
  u8* end;
  u8* table;

  void load(toofast_state* s) {
    ctx = s->context;
    bits = s->bits;
    fp = s->flag_pos;
    lp = s->lit_pos;
    end = s->end;
    table = s->table;
    flag = bits ? *fp : 0;
  }

  void store(toofast_state* s, u64 coded) {
    if (bits) *fp = static_cast<u8>(flag);
    s->context = ctx;
    s->bits = static_cast<u8>(bits);
    s->flag_pos = fp;
    s->lit_pos = lp;
    s->remaining -= coded;
  }

  // One byte with the exact checks; false when the body reached the end.
  bool byte(u8 c) {
    if (lp >= end) return false;
    const u8 g = table[ctx];
    table[ctx] = c;
    const unsigned lit = c != g;
    *lp = c;
    lp += lit;
    flag |= lit << bits;
    ctx = next_context(ctx, c);
    if (++bits == 8) {
      *fp++ = static_cast<u8>(flag);
      flag = 0;
      bits = 0;
    }
    return lp < end;
  }

  // Eight bytes filling one whole flag byte. REQUIRES: bits == 0 and at
  // least 8 bytes of room before end.
  void eight(const u8* p) {
    unsigned f = 0;
    u8* l = lp;
    u16 x = ctx;
    for (unsigned k = 0; k < 8; ++k) {
      const u8 c = p[k];
      const u8 g = table[x];
      table[x] = c;
      const unsigned lit = c != g;
      *l = c;
      l += lit;
      f |= lit << k;
      x = next_context(x, c);
    }
    ctx = x;
    lp = l;
    *fp++ = static_cast<u8>(f);
  }
};

bool encode_plain(toofast_state* s, const u8* src, u64 k) {
  if (!s->flag_area_fits) return false;
  encoder e;
  e.load(s);
  u64 i = 0;
  while (i < k && e.bits != 0) {
    if (!e.byte(src[i++])) return false;
  }
  while (k - i >= 8 && e.end - e.lp > 8) {
    e.eight(src + i);
    i += 8;
  }
  while (i < k) {
    if (!e.byte(src[i++])) return false;
  }
  e.store(s, k);
  return e.lp < e.end;
}

}  // namespace

void toofast_init(toofast_state* state, void* buffer, u64 buffer_length, u64 n) {
  u8* start = static_cast<u8*>(buffer);
  const u64 flag_bytes = n / 8 + (n % 8 != 0);
  state->context = 0;
  state->bits = 0;
  state->remaining = n;
  state->start = start;
  state->end = start + buffer_length;
  state->flag_pos = start;
  state->flag_area_fits = flag_bytes <= buffer_length;
  // A flag area longer than the buffer is refused on first use; the literal
  // pointer is parked at the end so that no pointer leaves the buffer.
  state->lit_pos = state->flag_area_fits ? start + flag_bytes : state->end;
  std::memset(state->table, 0, sizeof state->table);
}

bool toofast_encode(toofast_state* state, const void* src, u64 length) {
  const u64 k = length < state->remaining ? length : state->remaining;
  return encode_plain(state, static_cast<const u8*>(src), k);
}

bool toofast_decode(toofast_state* s, void* dst_v, u64 length) {
  if (!s->flag_area_fits) return false;
  const u64 k = length < s->remaining ? length : s->remaining;
  u8* dst = static_cast<u8*>(dst_v);
  u16 ctx = s->context;
  unsigned bits = s->bits;
  const u8* fp = s->flag_pos;
  const u8* lp = s->lit_pos;
  const u8* end = s->end;
  u8* table = s->table;
  u64 i = 0;
  while (i < k) {
    const unsigned f = *fp;
    if (bits == 0 && k - i >= 8 && f == 0) {
      // A whole flag byte of right guesses.
      for (unsigned j = 0; j < 8; ++j) {
        const u8 v = table[ctx];
        dst[i + j] = v;
        ctx = next_context(ctx, v);
      }
      i += 8;
      ++fp;
      continue;
    }
    if (bits == 0 && k - i >= 8 && f == 0xFF && end - lp >= 8) {
      // A whole flag byte of literals.
      for (unsigned j = 0; j < 8; ++j) {
        const u8 v = lp[j];
        table[ctx] = v;
        dst[i + j] = v;
        ctx = next_context(ctx, v);
      }
      lp += 8;
      i += 8;
      ++fp;
      continue;
    }
    u8 v;
    if ((f >> bits) & 1) {
      if (lp >= end) return false;
      v = *lp++;
      table[ctx] = v;
    } else {
      v = table[ctx];
    }
    dst[i++] = v;
    ctx = next_context(ctx, v);
    if (++bits == 8) {
      bits = 0;
      ++fp;
    }
  }
  s->context = ctx;
  s->bits = static_cast<u8>(bits);
  s->flag_pos = const_cast<u8*>(fp);
  s->lit_pos = const_cast<u8*>(lp);
  s->remaining -= k;
  return true;
}

u64 toofast_output_length(const toofast_state* state) {
  return static_cast<u64>(state->lit_pos - state->start);
}

u64 toofast_max_compressed_size(u64 n) { return n + n / 8 + (n % 8 != 0); }

bool cf_toofast_compress(const void* src, u64 length, void* dst, u64 capacity, u64* out_length) {
  *out_length = 0;
  toofast_state state;
  toofast_init(&state, dst, capacity, length);
  if (!toofast_encode(&state, src, length)) return false;
  const u64 n = toofast_output_length(&state);
  HX_ASSERT(n <= capacity, "Overflowed output buffer.");
  *out_length = n;
  return true;
}

bool cf_toofast_decompress(const void* body, u64 length, void* dst, u64 uncompressed_length) {
  toofast_state state;
  toofast_init(&state, const_cast<void*>(body), length, uncompressed_length);
  return toofast_decode(&state, dst, uncompressed_length);
}

const char* cf_toofast_get_name() { return "Toofast"; }
const char* cf_toofast_get_description() { return "Toofast"; }
