// Block coders: RLC, Null, GZip/FastGZip (zlib), BZip2 (libbz2) and
// Playback LZJB. See hx_codec.h for the contracts.
#include "halvex/datapath/hx_codec.h"

#include <bzlib.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "halvex/datapath/hx_lzjb.h"
#include "halvex/datapath/hx_mocklet.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

// ------------------------------------------------------------------- RLC

namespace {

constexpr u8 kRlcEscape = 0xFF;
constexpr u64 kRlcMaxRun = 255;

// Appends one run as plain bytes or as a triple; false when it does not fit.
inline bool rlc_put_run(u8* dst, u64 capacity, u64* o, u8 value, u64 run) {
  if (run <= 2 && value != kRlcEscape) {
    if (*o + run > capacity) return false;
    dst[(*o)++] = value;
    if (run == 2) dst[(*o)++] = value;
    return true;
  }
  if (*o + 3 > capacity) return false;
  dst[(*o)++] = kRlcEscape;
  dst[(*o)++] = value;
  dst[(*o)++] = static_cast<u8>(run);
  return true;
}

}  // namespace

bool cf_rlc_compress(const void* src_v, u64 length, void* dst_v, u64 capacity, u64* out_length) {
  *out_length = 0;
  if (length == 0) return false;
  const u8* src = static_cast<const u8*>(src_v);
  u8* dst = static_cast<u8*>(dst_v);
  u64 o = 0;
  u8 value = src[0];
  u64 run = 1;
  for (u64 i = 1; i < length; ++i) {
    const u8 c = src[i];
    if (c == value && run < kRlcMaxRun) {
      ++run;
      continue;
    }
    if (!rlc_put_run(dst, capacity, &o, value, run)) return false;
    value = c;
    run = 1;
  }
  if (!rlc_put_run(dst, capacity, &o, value, run)) return false;
  *out_length = o;
  return true;
}

bool cf_rlc_decompress(const void* body_v, u64 length, void* dst_v, u64 uncompressed_length) {
  const u8* body = static_cast<const u8*>(body_v);
  u8* dst = static_cast<u8*>(dst_v);
  u64 i = 0;
  u64 o = 0;
  while (i < length) {
    const u8 c = body[i];
    if (c != kRlcEscape) {
      if (o >= uncompressed_length) return false;
      dst[o++] = c;
      ++i;
      continue;
    }
    if (length - i < 3) return false;
    const u8 value = body[i + 1];
    const u64 count = body[i + 2];
    if (count > uncompressed_length - o) return false;
    std::memset(dst + o, value, count);
    o += count;
    i += 3;
  }
  return o == uncompressed_length;
}

const char* cf_rlc_get_name() { return "RLC"; }
const char* cf_rlc_get_description() { return "RLC"; }

// ------------------------------------------------------------------ Null

bool cf_null_copy(const void* src, u64 length, void* dst, u64 capacity, u64* out_length) {
  if (capacity < length) return false;
  if (length != 0) std::memmove(dst, src, length);
  if (out_length != nullptr) *out_length = length;
  return true;
}

bool cf_null_decompress(const void* body, u64 length, void* dst, u64 uncompressed_length) {
  if (length != uncompressed_length) return false;
  return cf_null_copy(body, length, dst, uncompressed_length, nullptr);
}

const char* cf_null_get_name() { return "Null"; }
const char* cf_null_get_description() { return "Null compression algorithm"; }
const char* cf_none_get_name() { return "None"; }
const char* cf_none_get_description() { return "No compression algorithm"; }

// ------------------------------------------------------------------ zlib

namespace {

// zlib's work memory comes from our allocator (libbz2's through
// mb_bz_allocate). A refusal is reported to the library, which fails the
// call.
void* z_alloc(void*, uInt items, uInt size) {
  return mb_try_allocate(static_cast<u64>(items) * size);
}
void z_free(void*, void* block) { mb_free(block); }

// A handful of initialised streams kept between calls: building a deflate
// stream costs some 270 KiB of allocations, resetting one costs nothing.
// Slots are taken and returned by atomic exchange, so threads never wait;
// when all slots are busy a caller builds a stream of its own and ends it
// afterwards.
constexpr unsigned kStreamSlots = 8;

struct stream_cache {
  std::atomic<z_stream*> slot[kStreamSlots];
};

// Index 0: deflate at level -1, 1: deflate at level 1, 2: inflate.
stream_cache g_streams[3];

z_stream* cache_take(stream_cache* cache) {
  for (auto& s : cache->slot) {
    if (s.load(std::memory_order_relaxed) == nullptr) continue;
    z_stream* z = s.exchange(nullptr, std::memory_order_acquire);
    if (z != nullptr) return z;
  }
  return nullptr;
}

void stream_end(z_stream* z, bool inflating) {
  if (inflating)
    inflateEnd(z);
  else
    deflateEnd(z);
  mb_free(z);
}

void cache_give(stream_cache* cache, z_stream* z, bool inflating) {
  for (auto& s : cache->slot) {
    z_stream* expected = nullptr;
    if (s.compare_exchange_strong(expected, z, std::memory_order_release,
                                  std::memory_order_relaxed))
      return;
  }
  stream_end(z, inflating);
}

z_stream* stream_new() {
  z_stream* z = static_cast<z_stream*>(mb_try_allocate(sizeof(z_stream)));
  if (z == nullptr) return nullptr;
  std::memset(z, 0, sizeof *z);
  z->zalloc = z_alloc;
  z->zfree = z_free;
  z->opaque = nullptr;
  return z;
}

// A deflate stream at `level` ready for a new block: the parameters are
// those of compress2 (deflateInit: 15-bit window, memory level 8, default
// strategy), so the bytes are the same as compress2's.
z_stream* deflate_stream(int level, stream_cache* cache) {
  z_stream* z = cache_take(cache);
  if (z != nullptr) {
    if (deflateReset(z) == Z_OK) return z;
    stream_end(z, false);
  }
  z = stream_new();
  if (z == nullptr) return nullptr;
  if (deflateInit2(z, level, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    mb_free(z);
    return nullptr;
  }
  return z;
}

z_stream* inflate_stream(stream_cache* cache) {
  z_stream* z = cache_take(cache);
  if (z != nullptr) {
    if (inflateReset(z) == Z_OK) return z;
    stream_end(z, true);
  }
  z = stream_new();
  if (z == nullptr) return nullptr;
  if (inflateInit(z) != Z_OK) {
    mb_free(z);
    return nullptr;
  }
  return z;
}

}  // namespace

bool cf_gzip_compress(int level, const void* src, u64 length, void* dst, u64 capacity,
                      u64* out_length) {
  *out_length = 0;
  HX_ASSERT(level == -1 || level == 1, "Invalid compression level.");
  if (length > UINT_MAX) return false;
  stream_cache* cache = &g_streams[level == 1 ? 1 : 0];
  z_stream* z = deflate_stream(level, cache);
  if (z == nullptr) return false;
  z->next_in = static_cast<Bytef*>(const_cast<void*>(src));
  z->avail_in = static_cast<uInt>(length);
  z->next_out = static_cast<Bytef*>(dst);
  z->avail_out = capacity > UINT_MAX ? UINT_MAX : static_cast<uInt>(capacity);
  const int r = deflate(z, Z_FINISH);
  const u64 produced = z->total_out;
  cache_give(cache, z, false);
  if (r != Z_STREAM_END) return false;
  HX_ASSERT(produced <= capacity, "Compressed data overflowed buffer.");
  *out_length = produced;
  return true;
}

bool cf_gzip_decompress(const void* body, u64 length, void* dst, u64 uncompressed_length) {
  if (length > UINT_MAX || uncompressed_length > UINT_MAX) return false;
  stream_cache* cache = &g_streams[2];
  z_stream* z = inflate_stream(cache);
  if (z == nullptr) return false;
  // zlib wants room to write even for an empty result (as uncompress does).
  Bytef spare;
  z->next_in = static_cast<Bytef*>(const_cast<void*>(body));
  z->avail_in = static_cast<uInt>(length);
  z->next_out = uncompressed_length != 0 ? static_cast<Bytef*>(dst) : &spare;
  z->avail_out = uncompressed_length != 0 ? static_cast<uInt>(uncompressed_length) : 1;
  const int r = inflate(z, Z_FINISH);
  const u64 produced = z->total_out;
  cache_give(cache, z, true);
  // A stream that ends early would leave the tail of the destination
  // unwritten: only a complete stream of exactly the stated length counts.
  return r == Z_STREAM_END && produced == uncompressed_length;
}

const char* cf_gzip_get_name() { return "GZip"; }
const char* cf_fast_gzip_get_name() { return "FastGZip"; }
const char* cf_gzip_get_description() { return zlibVersion(); }

void hx_codec_finalise() {
  for (unsigned k = 0; k < 3; ++k) {
    for (auto& s : g_streams[k].slot) {
      z_stream* z = s.exchange(nullptr, std::memory_order_acquire);
      if (z != nullptr) stream_end(z, k == 2);
    }
  }
}

// ----------------------------------------------------------------- BZip2

namespace {
constexpr int kBzBlockSize = 9;
constexpr int kBzVerbosity = 0;
constexpr int kBzWorkFactor = 0;
constexpr int kBzSmall = 0;
}  // namespace

// The stream calls below are what BZ2_bzBuffToBuffCompress and
// BZ2_bzBuffToBuffDecompress do inside; only they accept our allocator.
bool cf_bzip2_compress(const void* src, u64 length, void* dst, u64 capacity, u64* out_length) {
  *out_length = 0;
  if (length > UINT_MAX) return false;
  bz_stream st;
  std::memset(&st, 0, sizeof st);
  st.bzalloc = mb_bz_allocate;
  st.bzfree = mb_bz_free;
  if (BZ2_bzCompressInit(&st, kBzBlockSize, kBzVerbosity, kBzWorkFactor) != BZ_OK) return false;
  st.next_in = static_cast<char*>(const_cast<void*>(src));
  st.avail_in = static_cast<unsigned>(length);
  st.next_out = static_cast<char*>(dst);
  st.avail_out = capacity > UINT_MAX ? UINT_MAX : static_cast<unsigned>(capacity);
  const int r = BZ2_bzCompress(&st, BZ_FINISH);
  const u64 produced = (static_cast<u64>(st.total_out_hi32) << 32) | st.total_out_lo32;
  BZ2_bzCompressEnd(&st);
  if (r != BZ_STREAM_END) return false;
  HX_ASSERT(produced <= capacity, "Compressed data overflowed buffer.");
  *out_length = produced;
  return true;
}

bool cf_bzip2_decompress(const void* body, u64 length, void* dst, u64 uncompressed_length) {
  if (length > UINT_MAX || uncompressed_length > UINT_MAX) return false;
  bz_stream st;
  std::memset(&st, 0, sizeof st);
  st.bzalloc = mb_bz_allocate;
  st.bzfree = mb_bz_free;
  if (BZ2_bzDecompressInit(&st, kBzVerbosity, kBzSmall) != BZ_OK) return false;
  st.next_in = static_cast<char*>(const_cast<void*>(body));
  st.avail_in = static_cast<unsigned>(length);
  st.next_out = static_cast<char*>(dst);
  st.avail_out = static_cast<unsigned>(uncompressed_length);
  const int r = BZ2_bzDecompress(&st);
  const u64 produced = (static_cast<u64>(st.total_out_hi32) << 32) | st.total_out_lo32;
  BZ2_bzDecompressEnd(&st);
  // A damaged or truncated stream, or one that decodes to another length,
  // is a bad body, not an impossible state.
  return r == BZ_STREAM_END && produced == uncompressed_length;
}

const char* cf_bzip2_get_name() { return "BZip2"; }
const char* cf_bzip2_get_description() { return BZ2_bzlibVersion(); }

// --------------------------------------------------------- Playback LZJB

namespace {
constexpr u32 kPlaybackLz = 8;
constexpr u32 kPlaybackLzjb = 10;
}  // namespace

bool cf_playback_compress(u32 type, const void* src, u64 length, void* dst, u64 capacity,
                          u64* out_length) {
  *out_length = 0;
  if (type != kPlaybackLzjb) {
    HX_FAIL("Unknown playback compression type specified.");
    return false;
  }
  // The real work first, so that a simulated run costs what a real one
  // would; its output is overwritten below when the source packs.
  if (hx_mocklet_playback_flag()) {
    u64 ignored = 0;
    (void)cf_lzjb_compress(src, length, dst, capacity, &ignored);
  }
  // hx_mocklet_convert packs only what its unpack direction rebuilds byte
  // for byte; everything else is coded for real below.
  u64 packed = 0;
  if (hx_mocklet_convert(src, length, dst, capacity, HX_MOCKLET_PACK, &packed)) {
    *out_length = packed;
    return true;
  }
  // A mock blocklet that could not be packed is stored as it is.
  if (length > 12 && hx_mocklet_is_header(static_cast<const u8*>(src) + 4, length - 4))
    return false;
  return cf_lzjb_compress(src, length, dst, capacity, out_length);
}

bool cf_playback_decompress(u32 type, const void* body, u64 length, void* dst,
                            u64 uncompressed_length) {
  if (type != kPlaybackLzjb) {
    HX_FAIL("Unknown playback compression type specified.");
    return false;
  }
  u64 unpacked = 0;
  if (hx_mocklet_convert(body, length, dst, uncompressed_length, HX_MOCKLET_UNPACK, &unpacked))
    return unpacked == uncompressed_length;
  return cf_lzjb_decompress(body, length, dst, uncompressed_length);
}

const char* cf_playback_get_name(u32 type) {
  if (type == kPlaybackLz) return "Playback LZ";
  if (type == kPlaybackLzjb) return "Playback LZJB";
  HX_FAIL("Unknown playback compression type specified.");
  return nullptr;
}

const char* cf_playback_get_description(u32 type) { return cf_playback_get_name(type); }
