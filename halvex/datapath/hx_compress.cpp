// The compression registry. See hx_compress.h.
#include "halvex/datapath/hx_compress.h"

#include <cstdint>
#include <cstring>

#include "halvex/datapath/hx_codec.h"
#include "halvex/datapath/hx_lzjb.h"
#include "halvex/datapath/hx_toofast.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"

namespace {

// Sizes `kMemberText`, and bounds the ids that compress_compress_this tries to code.
constexpr u32 kLastId = COMPRESS_UNKNOWN;
// The highest id that may be in a set or be named by a block that is to be decoded.
constexpr u32 kLastSetId = COMPRESS_PLAYBACK_LZ_JB;

// Member texts of the set, indexed by id; NULL where an id has none.
const char* const kMemberText[kLastId + 1] = {
    "COMPRESS_NONE",
    "COMPRESS_RLC",
    "COMPRESS_GZIP",
    "COMPRESS_BZIP2",
    "COMPRESS_FAST_GZIP",
    nullptr,
    "COMPRESS_NULL",
    "COMPRESS_LZ_JB",
    nullptr,
    "COMPRESS_TOOFAST",
    "COMPRESS_PLAYBACK_LZ_JB",
    nullptr,
};

// Names for lookup by name, retired ids included.
struct named_id {
  const char* name;
  u32 id;
};
// Searched by compress_name_to_id without regard to case. The retired names resolve to their ids,
// which compress_is_unsupported then reports; the other direction, compress_get_name, gives NULL
// for them.
const named_id kNames[] = {
    {"None", COMPRESS_NONE},
    {"Null", COMPRESS_NULL},
    {"RLC", COMPRESS_RLC},
    {"GZip", COMPRESS_GZIP},
    {"BZip2", COMPRESS_BZIP2},
    {"FastGZip", COMPRESS_FAST_GZIP},
    {"LZ", COMPRESS_LZ},
    {"LZJB", COMPRESS_LZ_JB},
    {"Playback LZ", COMPRESS_PLAYBACK_LZ},
    {"Playback LZJB", COMPRESS_PLAYBACK_LZ_JB},
    {"Toofast", COMPRESS_TOOFAST},
};

// Both buffers exist and do not overlap; equal starts always overlap.
void check_buffers(const void* src, u64 src_length, const void* dst, u64 dst_length) {
  HX_ASSERT(src != nullptr && dst != nullptr, "Buffer is NULL.");
  // Compared as integers because C++ leaves the order of pointers into unrelated buffers
  // unspecified.
  const uintptr_t s = reinterpret_cast<uintptr_t>(src);
  const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
  bool apart;
  // Only the length of the lower buffer matters. Buffers that touch are apart: a source of 24
  // bytes at 1000 and a destination at 1024 give 24 <= 24. Subtracting the starts avoids a start
  // plus length that could wrap.
  if (s < d)
    apart = src_length <= d - s;
  else if (s > d)
    apart = dst_length <= s - d;
  else
    apart = false;
  HX_ASSERT(apart, "Compress and decompress buffers overlap.");
}

// Codes the source with a usable id's encoder; false when the coder failed
// or its output did not fit `capacity`.
bool encode_with(u32 algorithm, const void* src, u64 length, void* dst, u64 capacity, u64* out) {
  switch (algorithm) {
    case COMPRESS_RLC:
      return cf_rlc_compress(src, length, dst, capacity, out);
    case COMPRESS_GZIP:
      return cf_gzip_compress(-1, src, length, dst, capacity, out);
    case COMPRESS_BZIP2:
      return cf_bzip2_compress(src, length, dst, capacity, out);
    case COMPRESS_FAST_GZIP:
      return cf_gzip_compress(1, src, length, dst, capacity, out);
    case COMPRESS_NULL:
      return cf_null_copy(src, length, dst, capacity, out);
    case COMPRESS_LZ_JB:
      return cf_lzjb_compress(src, length, dst, capacity, out);
    case COMPRESS_TOOFAST:
      return cf_toofast_compress(src, length, dst, capacity, out);
    case COMPRESS_PLAYBACK_LZ_JB:
      return cf_playback_compress(COMPRESS_PLAYBACK_LZ_JB, src, length, dst, capacity, out);
    // COMPRESS_NONE and the retired ids end here, with the same result as a coder that failed.
    default:
      *out = 0;
      return false;
  }
}

// Decodes exactly `uncompressed` bytes; false for any bad body.
bool decode_with(u32 algorithm, const void* body, u64 length, void* dst, u64 uncompressed) {
  switch (algorithm) {
    case COMPRESS_RLC:
      return cf_rlc_decompress(body, length, dst, uncompressed);
    case COMPRESS_GZIP:
    // The level only affects how zlib encodes, so one decoder serves both ids.
    case COMPRESS_FAST_GZIP:
      return cf_gzip_decompress(body, length, dst, uncompressed);
    case COMPRESS_BZIP2:
      return cf_bzip2_decompress(body, length, dst, uncompressed);
    case COMPRESS_NULL:
      return cf_null_decompress(body, length, dst, uncompressed);
    case COMPRESS_LZ_JB:
      return cf_lzjb_decompress(body, length, dst, uncompressed);
    case COMPRESS_TOOFAST:
      return cf_toofast_decompress(body, length, dst, uncompressed);
    case COMPRESS_PLAYBACK_LZ_JB:
      return cf_playback_decompress(COMPRESS_PLAYBACK_LZ_JB, body, length, dst, uncompressed);
    default:
      return false;
  }
}

// Stores the source behind a header. REQUIRES: the destination holds the
// header and the source.
void store_block(u32 version, const void* src, u64 src_length, void* dst, u64* block_length) {
  const u64 h = COMPRESS_HEADER_V2PLUS_SIZE;
  u8* out = static_cast<u8*>(dst);
  // The body goes in before compress_header_set is given a pointer to it. An empty source makes a
  // block that is only a header.
  if (src_length != 0) std::memcpy(out + h, src, src_length);
  compress_header header;
  compress_header_init(&header, version, COMPRESS_NONE, 0);
  // Both lengths are the source's, which compress_decompress_this demands of a stored block.
  compress_header_set(&header, version, false, false, false, src, src_length, out + h, src_length);
  compress_header_write(&header, out);
  compress_header_finalise(&header);
  *block_length = h + src_length;
}

// Maps an id to bit id - 1, because id 0 means no compression and is never a member: id 1 gives
// 0x1 and id 10 gives 0x200. Retired ids are not rejected here, so id 8 gets bit 7.
hx_compress_set set_bit(u32 id) {
  if (id == 0)
    HX_FAIL("Not a compression algorithm.");
  else if (static_cast<i32>(id) > 64)
    HX_FAIL("Compress set too small for algorithm.");
  else if (id > kLastSetId)
    HX_FAIL("Not a known compression algorithm.");
  // The remainder keeps the shift below 64 even if HX_FAIL returns: for id 0 the subtraction wraps
  // to 4294967295, which gives 63.
  return hx_compress_set{1} << ((id - 1) % 64);
}

}  // namespace

// ------------------------------------------------------------- package

bool compress_initialise() { return true; }

void compress_finalise() { hx_codec_finalise(); }

// -------------------------------------------------------- names and ids

const char* compress_get_name(u32 id) {
  // Retired ids and COMPRESS_UNKNOWN fall to the default and give NULL, although
  // compress_get_description has a text for them.
  switch (id) {
    case COMPRESS_NONE:
      return cf_none_get_name();
    case COMPRESS_RLC:
      return cf_rlc_get_name();
    case COMPRESS_GZIP:
      return cf_gzip_get_name();
    case COMPRESS_BZIP2:
      return cf_bzip2_get_name();
    case COMPRESS_FAST_GZIP:
      return cf_fast_gzip_get_name();
    case COMPRESS_NULL:
      return cf_null_get_name();
    case COMPRESS_LZ_JB:
      return cf_lzjb_get_name();
    case COMPRESS_TOOFAST:
      return cf_toofast_get_name();
    case COMPRESS_PLAYBACK_LZ_JB:
      return cf_playback_get_name(COMPRESS_PLAYBACK_LZ_JB);
    default:
      return nullptr;
  }
}

const char* compress_algorithm_name(u32 id) { return compress_get_name(id); }

// Covers the retired ids and COMPRESS_UNKNOWN too, because the error messages for unusable
// algorithms print this text with %s and must not be handed NULL.
const char* compress_get_description(u32 id) {
  switch (id) {
    case COMPRESS_NONE:
      return cf_none_get_description();
    case COMPRESS_RLC:
      return cf_rlc_get_description();
    case COMPRESS_GZIP:
    case COMPRESS_FAST_GZIP:
      return cf_gzip_get_description();
    case COMPRESS_BZIP2:
      return cf_bzip2_get_description();
    case COMPRESS_LZ:
      return "LZ Compression Algorithm";
    case COMPRESS_NULL:
      return cf_null_get_description();
    case COMPRESS_LZ_JB:
      return cf_lzjb_get_description();
    case COMPRESS_PLAYBACK_LZ:
      return "Playback LZ";
    case COMPRESS_TOOFAST:
      return cf_toofast_get_description();
    case COMPRESS_PLAYBACK_LZ_JB:
      return cf_playback_get_description(COMPRESS_PLAYBACK_LZ_JB);
    case COMPRESS_UNKNOWN:
      return "Unknown";
    default:
      return nullptr;
  }
}

// NULL and unmatched names both give COMPRESS_UNKNOWN, which compress_is_unsupported reports as
// unusable, so callers need no separate failure value.
u32 compress_name_to_id(const char* name) {
  if (name == nullptr) return COMPRESS_UNKNOWN;
  for (const named_id& n : kNames) {
    if (hx_string_equal(name, n.name, HX_CASE_INSENSITIVE)) return n.id;
  }
  return COMPRESS_UNKNOWN;
}

// Tests for three particular ids and does not check the range; compress_compress_this bounds the
// id before it asks. COMPRESS_NONE counts as supported.
bool compress_is_unsupported(u32 id) {
  return id == COMPRESS_LZ || id == COMPRESS_PLAYBACK_LZ || id == COMPRESS_UNKNOWN;
}

bool compress_is_supported(u32 id) { return !compress_is_unsupported(id); }

// ---------------------------------------------------------------- blocks

u64 compress_compress_this(u32 algorithm, u32 version, const void* src, u64 src_length, void* dst,
                           u64 dst_length, u64* block_length) {
  // A coder that fails or gains nothing is not an error: the source is then stored as it is.
  // Errors come only from a source that is too long or a destination that is too small.
  HX_ASSERT(version == 2 || version == 3, "Invalid compress header version specified.");
  // The whole destination must be apart from the source, not just the part that ends up written.
  check_buffers(src, src_length, dst, dst_length);
  *block_length = 0;
  const u64 h = compress_header_size(version);

  // The format's lengths are 32-bit: a longer source cannot be described,
  // and cutting its length would make a block that reads back short.
  if (src_length > COMPRESS_HEADER_MAX_LENGTH)
    return es_create(ES_INVALID_ARGUMENT,
                     "Source of %lu bytes is too long for a compressed block (at most %lu).",
                     src_length, COMPRESS_HEADER_MAX_LENGTH);

  // Must come before any `dst_length - h` below, which would wrap to a huge room for a shorter
  // destination.
  if (dst_length < h) {
    const u64 es = es_create(COMPRESS_ERROR_DESTINATION_TOO_SMALL, "Internal reference #3B0F3DB3.");
    es_add(es, "Destination buffer is too small: %lu vs %lu.", src_length, dst_length);
    return es;
  }

  // An empty source, COMPRESS_NONE and ids above `kLastId` skip the coder and are stored without
  // complaint.
  bool code = src_length != 0 && algorithm != COMPRESS_NONE && algorithm <= kLastId;
  if (code && compress_is_unsupported(algorithm)) {
    HX_FAIL("Unsupported compression function \"%s\".", compress_get_description(algorithm));
    // Needed in case HX_FAIL returns: the source is then stored instead of being passed to a
    // coder.
    code = false;
  }
  if (code) {
    u8* body = static_cast<u8*>(dst) + h;
    u64 n = 0;
    bool keep;
    // The copy is kept although it saves nothing, so the block still carries this id. It needs the
    // same room as a stored block.
    if (algorithm == COMPRESS_NULL) {
      keep = encode_with(algorithm, src, src_length, body, dst_length - h, &n);
      HX_ASSERT(!keep || n <= src_length + h, "COMPRESS_NULL output is too long.");
    } else {
      // A body is kept only when header and body are shorter than the
      // source, so no coder needs more room than the source's length; the
      // smaller capacity lets incompressible data give up early without
      // changing which blocks are coded.
      const u64 room = dst_length - h;
      // With a source of 1000 bytes and room for 5000 the coder gets 1000; with room for 600 it
      // gets 600.
      const u64 capacity = room < src_length ? room : src_length;
      // `n` counts only after the coder has returned true. For a source of 1000 bytes, a body of
      // 1000 - h bytes is dropped and one byte less is kept.
      keep = encode_with(algorithm, src, src_length, body, capacity, &n) && h + n < src_length;
    }
    if (keep) {
      compress_header header;
      compress_header_init(&header, version, algorithm, 0);
      compress_header_set(&header, version, true, algorithm == COMPRESS_RLC, true, src, src_length,
                          body, n);
      compress_header_write(&header, dst);
      compress_header_finalise(&header);
      *block_length = h + n;
      return 0;
    }
  }

  // A destination of h + src_length bytes is enough for any source within the length limit; a
  // smaller one works only when a coded body was kept. The subtraction cannot wrap, since
  // dst_length is at least h by now.
  if (dst_length - h < src_length) {
    const u64 es = es_create(COMPRESS_ERROR_DESTINATION_TOO_SMALL, "Internal reference #DB3A5350.");
    es_add(es, "Destination buffer size %lu is insufficient for compressed output size %lu.",
           dst_length, src_length + h);
    return es;
  }
  // Whatever a refused coder left behind the header is overwritten by the plain copy.
  store_block(version, src, src_length, dst, block_length);
  return 0;
}

u64 compress_decompress_this(const void* block, u64 block_length, void* dst, u64 dst_length,
                             u64* uncompressed_length) {
  check_buffers(block, block_length, dst, dst_length);
  *uncompressed_length = 0;
  compress_header header;
  // From here on each return must first finalise the header, the error paths included.
  compress_header_init(&header, 0, COMPRESS_UNKNOWN, 1);
  u64 es = compress_header_read(&header, block, block_length, true);
  if (es != 0) {
    compress_header_finalise(&header);
    return es;
  }
  const u64 h = COMPRESS_HEADER_V2PLUS_SIZE;
  const u8* body = static_cast<const u8*>(block) + h;
  bool body_crc = false;
  // `body_crc` is kept for later, where it decides how a decoding failure is reported.
  es = compress_header_check_compressed_crc(&header, body, block_length - h, &body_crc);
  const u32 algorithm = header.algorithm;
  const u64 clen = header.compressed_length;
  const u64 ulen = header.uncompressed_length;

  // Each later step runs only while `es` is 0, so the first error is the one returned. The range
  // test goes before the test for retired ids, which have their own message.
  if (es == 0 && algorithm > kLastSetId)
    es = es_create(COMPRESS_ERROR_UNKNOWN_ALGORITHM, "Unknown compression algorithm (%u).",
                   algorithm);
  if (es == 0 && (algorithm == COMPRESS_LZ || algorithm == COMPRESS_PLAYBACK_LZ))
    es = es_create(COMPRESS_ERROR_UNKNOWN_ALGORITHM, "Cannot decompress %s compressed blocks.",
                   compress_get_description(algorithm));

  // Stored blocks finish in this branch and never reach a decoder. The algorithm checks above
  // still apply to them.
  if (es == 0 && !header.compressed) {
    // A stored body is its own data: its two lengths must agree, or the
    // caller would be told of bytes that are not there.
    if (clen != ulen) {
      es = es_create(COMPRESS_ERROR_CORRUPT, "Header data corrupt.");
    } else if (dst_length < clen) {
      es = es_create(COMPRESS_ERROR_DESTINATION_TOO_SMALL, "Internal reference #6741931E.");
      es_add(es, "Destination buffer is too small.");
    } else {
      if (clen != 0) std::memcpy(dst, body, clen);
      *uncompressed_length = clen;
    }
    compress_header_finalise(&header);
    return es;
  }

  // Must precede decoding, because the decoder is told to write `ulen` bytes and does not know the
  // real size of the destination. A larger destination is fine.
  if (es == 0 && dst_length < ulen) {
    es = es_create(COMPRESS_ERROR_DESTINATION_TOO_SMALL, "Internal reference #1624F11B.");
    es_add(es, "Destination buffer is too small.");
  }
  // Reached without an error, a set `body_crc` means the body passed its own check, so a failure
  // is put down to decoding. Otherwise the body itself may be damaged and the block is called
  // corrupt.
  const u32 failure_code = body_crc ? COMPRESS_ERROR_DECODE : COMPRESS_ERROR_CORRUPT;
  // A block marked compressed whose algorithm is COMPRESS_NONE also fails here, since decode_with
  // has no decoder for it.
  if (es == 0 && !decode_with(algorithm, body, clen, dst, ulen))
    es = es_create(failure_code, "Decompression failed.");
  if (es == 0) {
    es = compress_header_check_uncompressed_crc(&header, dst, ulen);
    // Replaces the code set by the CRC check, so a wrong result is reported just like a decoder
    // that returned false.
    if (es != 0) es_set_code(es, failure_code);
  }
  // Set only after the data has passed its check. On failure it stays 0, though the destination
  // may already have been written to.
  if (es == 0) *uncompressed_length = ulen;
  compress_header_finalise(&header);
  return es;
}

// Checks a block without decoding it, so it needs no output buffer. It cannot tell whether the
// body would decode to the expected data.
u64 compress_check_block(const void* block, u64 block_length, u64 expected_uncompressed_length) {
  compress_header header;
  compress_header_init(&header, 0, COMPRESS_UNKNOWN, 1);
  u64 es = compress_header_read(&header, block, block_length, true);
  const u64 h = COMPRESS_HEADER_V2PLUS_SIZE;
  // The block must end exactly where the body does; a single extra byte is reported as corrupt.
  if (es == 0 && block_length != h + header.compressed_length)
    es = es_create(COMPRESS_ERROR_CORRUPT, "Unexpected compressed length.");
  if (es == 0 && header.uncompressed_length != expected_uncompressed_length)
    es = es_create(COMPRESS_ERROR_CORRUPT, "Unexpected uncompressed length.");
  // Comes after the length test, which ensures that the `compressed_length` bytes handed over lie
  // inside the block.
  if (es == 0) {
    bool present = false;
    es = compress_header_check_compressed_crc(&header, static_cast<const u8*>(block) + h,
                                              header.compressed_length, &present);
  }
  compress_header_finalise(&header);
  return es;
}

u64 compress_check_header(const void* block, u64 block_length) {
  return compress_header_verify(block, block_length);
}

// ------------------------------------------------------ compression sets

hx_compress_set hx_compress_set_all_supported() {
  hx_compress_set set = 0;
  // Starts at 1 because id 0 has no bit. The playback coder is usable but left out, being meant
  // for test runs, so ids 1 to 4, 6, 7 and 9 give 0x16F.
  for (u32 id = 1; id <= kLastSetId; ++id) {
    if (compress_is_supported(id) && id != COMPRESS_PLAYBACK_LZ_JB) set |= set_bit(id);
  }
  return set;
}

hx_compress_set hx_compress_set_union(hx_compress_set a, hx_compress_set b) { return a | b; }

// Adding an id that is already there changes nothing.
hx_compress_set hx_compress_set_add(hx_compress_set set, u32 id) { return set | set_bit(id); }

hx_compress_set hx_compress_set_remove(hx_compress_set a, hx_compress_set b) { return a & ~b; }

// Takes an id, where hx_compress_set_remove takes a whole set; both are plain integers, so the
// compiler may not catch a mix-up.
hx_compress_set hx_compress_set_remove_id(hx_compress_set set, u32 id) {
  return set & ~set_bit(id);
}

// An id of 0 or one out of range is a failure raised in set_bit, not simply an answer of false.
bool hx_compress_set_contains(hx_compress_set set, u32 id) { return (set & set_bit(id)) != 0; }

// The text always starts with COMPRESS_NONE, which is therefore the whole text of an empty set. A
// set of 0x3 gives "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_GZIP".
rope* hx_compress_set_to_text(hx_compress_set set) {
  rope* text = rope_create("COMPRESS_NONE");
  for (u32 b = 0; b < 64; ++b) {
    // The shift binds tighter than the mask, so this tests bit `b` alone.
    if ((set >> b & 1) == 0) continue;
    const u32 id = b + 1;
    // The bound keeps high bits from reading past the table, as bit 63 would with id 64. A bit
    // without a name is printed by its position, one less than its id: bit 4 gives UNKNOWN(4).
    const char* member = id <= kLastId ? kMemberText[id] : nullptr;
    if (member != nullptr)
      rope_append_printf(text, ",%s", member);
    else
      rope_append_printf(text, ",UNKNOWN(%u)", b);
  }
  return text;
}
