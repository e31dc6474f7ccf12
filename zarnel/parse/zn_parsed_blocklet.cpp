/*
 * Takes one blocklet through validation, compression, checking and decompression, and recognises
 * blocklets made of one repeated byte. A new record is filled and validated, then compress either
 * points it at a compressed block or flags it incompressible. A received record goes through
 * expand, which decompresses into the caller's buffer, compares the hash, parses metadata, and
 * changes the record only when all of that holds. The matcher stands apart from this path: a
 * sorted table of 256 digests, built once and then only searched.
 */
#include "zarnel/parse/zn_parsed_blocklet.h"

#include <algorithm>
#include <cstring>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/parse/zn_meta_data.h"

namespace {

u64 invalid(const char* text) { return es_create(ZN_ERROR_INVALID_ARGUMENT, "%s", text); }

// Writes the fields without judging them; both initialise functions validate afterwards, so after
// a refusal the record holds the refused values.
void fill(zn_parsed_blocklet* r, const u8* data, u64 length, u64 compressed_length,
          u64 input_length, u64 unfiltered_length, u32 flags, u32 cluster, u32 pattern,
          const u8* hash, u64 width) {
  HX_ASSERT(r != nullptr, "Parsed blocklet is NULL.");
  r->data = data;
  r->length = length;
  r->compressed_length = compressed_length;
  r->input_length = input_length;
  r->unfiltered_length = unfiltered_length;
  r->flags = flags;
  r->cluster = cluster;
  r->pattern = pattern;
  zn_blocklet_hash_initialise(&r->hash, hash, width);
}

}  // namespace

u64 zn_parsed_blocklet_initialise(zn_parsed_blocklet* r, const u8* data, u64 length,
                                  u64 compressed_length, u64 input_length, u64 unfiltered_length,
                                  u32 flags, u32 cluster, u32 pattern, const u8* hash, u64 width) {
  fill(r, data, length, compressed_length, input_length, unfiltered_length, flags, cluster, pattern,
       hash, width);
  u64 es = zn_parsed_blocklet_validate(r);
  if (es != 0) es_add(es, "Parsed blocklet structure is invalid.");
  return es;
}

void zn_parsed_blocklet_initialise_checked(zn_parsed_blocklet* r, const u8* data, u64 length,
                                           u64 compressed_length, u64 input_length,
                                           u64 unfiltered_length, u32 flags, u32 cluster,
                                           u32 pattern, const u8* hash, u64 width) {
  fill(r, data, length, compressed_length, input_length, unfiltered_length, flags, cluster, pattern,
       hash, width);
  zn_parsed_blocklet_validate_checked(r);
}

// Rules are tested in a fixed order and the first one broken is returned, so moving a test changes
// which error callers see when several rules are broken.
u64 zn_parsed_blocklet_validate(const zn_parsed_blocklet* r) {
  HX_ASSERT(r != nullptr, "Parsed blocklet is NULL.");
  // If the assertion lets execution go on, a null record answers 0 instead of being read.
  if (r == nullptr) return 0;
  const u32 f = r->flags;
  if (f & ZN_BLOCKLET_COMPRESSED) {
    if (r->compressed_length == 0) {
      return invalid("Compressed length should not be zero for compressed blocklets.");
    }
    if (r->compressed_length > r->length) {
      return invalid("Compressed length is bigger than blocklet length.");
    }
    if (f & ZN_BLOCKLET_INCOMPRESSIBLE) {
      return invalid("Compressed blocklet is flagged as incompressible.");
    }
    if (f & ZN_BLOCKLET_PATTERN) {
      return es_create(ES_NO_CODE, "Pattern blocklets are not compressed.");
    }
  } else if (r->compressed_length != 0) {
    return invalid("Compressed length should be zero for uncompressed blocklets.");
  }
  // For metadata input_length is left unchecked, because it counts only header bytes not seen
  // before and may differ from length.
  if (f & ZN_BLOCKLET_META_DATA) {
    if (r->unfiltered_length != 0) return invalid("Unfiltered length is incorrect.");
    if (f & ZN_BLOCKLET_SKIPPED_FILTER) {
      return invalid("Blocklet cannot be flagged SKIPPED_FILTER and META_DATA.");
    }
    if (f & ZN_BLOCKLET_PATTERN) return invalid("Meta-data blocklets can't be pattern blocklets.");
  } else {
    if (r->length != r->input_length) return invalid("Input length field is incorrect.");
    if ((f & ZN_BLOCKLET_SKIPPED_FILTER) && r->unfiltered_length != r->length) {
      return invalid("Unfiltered blocklet shouldn't contain filtered data.");
    }
    // A pattern blocklet is done here, whatever its fill value. Whatever gets past this point must
    // have a pattern field of 0.
    if (f & ZN_BLOCKLET_PATTERN) return 0;
  }
  if (!(f & ZN_BLOCKLET_PATTERN) && r->pattern != 0) {
    return invalid("Non pattern blocklet has pattern.");
  }
  return 0;
}

void zn_parsed_blocklet_validate_checked(const zn_parsed_blocklet* r) {
  u64 es = zn_parsed_blocklet_validate(r);
  if (es == 0) return;
  HX_FAIL("%s", es_message(es, 0));
  es_free(es);
}

u32 zn_parsed_blocklet_get_cluster(const zn_parsed_blocklet* r) { return r->cluster; }
u32 zn_parsed_blocklet_get_pattern(const zn_parsed_blocklet* r) { return r->pattern; }
u64 zn_parsed_blocklet_get_hash_width(const zn_parsed_blocklet* r) {
  return zn_blocklet_hash_get_width(&r->hash);
}
u64 zn_parsed_blocklet_get_partial_hash(const zn_parsed_blocklet* r) {
  return zn_blocklet_hash_get_partial_hash(&r->hash);
}

// ------------------------------------------------------------ compression

namespace {

// Only the low 32 bits are stored, lowest byte first: 4096 (0x1000) becomes 00 10 00 00. A length
// of 2^32 or more would not read back as itself.
void put_prefix(u8* out, u64 length) {
  for (int i = 0; i < 4; i++) out[i] = static_cast<u8>((length >> (8 * i)) & 0xFF);
}

// Each byte is widened to u64 before the shift. As an int, a top byte of 0x80 or more shifted by
// 24 would reach the sign bit and spoil the result.
u64 get_prefix(const u8* in) {
  return u64{in[0]} | u64{in[1]} << 8 | u64{in[2]} << 16 | u64{in[3]} << 24;
}

// Takes the plain bytes, r->length of them, even for a compressed record. When the hasher's digest
// is longer than the record's hash, only its leading part counts: with 32 and 16 bytes, the first
// 16 decide. A shorter digest fails, since the width then differs from the record's.
bool hash_matches(const zn_parsed_blocklet* r, signature* hasher, const u8* bytes) {
  u8 answer[SG_MAX_WIDTH];
  sg_reset(hasher);
  sg_whole(hasher, bytes, r->length, answer);
  const u64 width = std::min<u64>(r->hash.width, sg_get_width(hasher));
  return width == r->hash.width && std::memcmp(answer, r->hash.bytes, width) == 0;
}

// The block decoded into out (room for `room`); *size what it gave.
u64 decode(const zn_parsed_blocklet* r, u8* out, u64 room, u64* size) {
  return compress_decompress_this(r->data, r->compressed_length, out, room, size);
}

// The length a compressed blocklet's block says it decodes to (0 when it
// has no readable header).
u64 stated_length(const zn_parsed_blocklet* r) {
  u64 uncompressed = 0, stored = 0;
  u64 es = compress_header_get_block_lengths(r->data, r->compressed_length, &uncompressed, &stored);
  // The error is dropped because the caller, seeing 0, goes on to decode, which reports the damage
  // itself.
  if (es != 0) es_free(es);
  return uncompressed;
}

u64 length_mismatch(u64 expected, u64 got) {
  return es_create(ZN_ERROR_CORRUPTION,
                   "Blocklet length mismatch after decompression. Expected %lu, got %lu.",
                   static_cast<unsigned long>(expected), static_cast<unsigned long>(got));
}

u64 content_mismatch() {
  return es_create(ZN_ERROR_NETWORK, "Blocklet hash or CRC does not match contents.");
}

}  // namespace

u64 zn_parsed_blocklet_compress(zn_parsed_blocklet* r, u32 algorithm, u32 version, u8* work,
                                u64 work_length, u8* output, u64 output_length) {
  HX_ASSERT(r != nullptr, "Parsed blocklet is NULL.");
  HX_ASSERT(!(r->flags & ZN_BLOCKLET_COMPRESSED), "Blocklet is already compressed.");
  const u64 header = compress_header_size(version);
  HX_ASSERT(work_length >= r->length + ZN_PARSED_BLOCKLET_PREFIX, "Insufficient working buffer.");
  HX_ASSERT(output_length >= r->length + ZN_PARSED_BLOCKLET_PREFIX + header,
            "Insufficient compressed buffer.");
  put_prefix(work, r->length);
  // An empty blocklet may come with a null pointer, which memcpy must not be given even for 0
  // bytes.
  if (r->length > 0) std::memcpy(work + ZN_PARSED_BLOCKLET_PREFIX, r->data, r->length);
  u64 size = 0;
  u64 es = compress_compress_this(algorithm, version, work, r->length + ZN_PARSED_BLOCKLET_PREFIX,
                                  output, output_length, &size);
  if (es != 0) return es;
  // The block competes with the plain length, not with the prefixed input. For 4096 bytes the
  // input is 4100; a block of 4095 is kept and one of 4096 is not.
  if (size < r->length && size > header) {
    // From here the record borrows output, so that buffer must stay unchanged for as long as the
    // record is used.
    r->data = output;
    r->compressed_length = size;
    r->flags |= ZN_BLOCKLET_COMPRESSED;
  } else {
    r->flags |= ZN_BLOCKLET_INCOMPRESSIBLE;
  }
  return 0;
}

bool zn_parsed_blocklet_verify(const zn_parsed_blocklet* r, signature* hasher, bool full) {
  HX_ASSERT(r != nullptr, "Parsed blocklet is NULL.");
  HX_ASSERT(r->data != nullptr, "No blocklet data.");
  HX_ASSERT(hasher != nullptr, "Signature object is NULL.");
  zn_parsed_blocklet_validate_checked(r);
  if (!(r->flags & ZN_BLOCKLET_COMPRESSED)) return hash_matches(r, hasher, r->data);
  const u64 room = r->length + ZN_PARSED_BLOCKLET_PREFIX;
  u64 es = compress_check_block(r->data, r->compressed_length, room);
  if (es != 0) {
    es_free(es);
    return false;
  }
  if (!full) return true;
  u8* plain = static_cast<u8*>(mb_allocate(room));
  u64 size = 0;
  es = decode(r, plain, room, &size);
  bool same = false;
  if (es != 0) {
    es_free(es);
  } else {
    // The size tests come first, so the prefix is read only from bytes that were decoded. A
    // 4096-byte blocklet must decode to 4100 bytes, state 4096 in the first four and match the
    // hash from byte 4 on.
    same = size > ZN_PARSED_BLOCKLET_PREFIX && size == room && get_prefix(plain) == r->length &&
           hash_matches(r, hasher, plain + ZN_PARSED_BLOCKLET_PREFIX);
  }
  mb_free(plain);
  return same;
}

u64 zn_parsed_blocklet_decompress(const zn_parsed_blocklet* r, const u8* expected, bool* equal) {
  HX_ASSERT(r != nullptr, "Parsed blocklet is NULL.");
  HX_ASSERT(equal != nullptr, "NULL output blocklet.");
  *equal = false;
  if (!(r->flags & ZN_BLOCKLET_COMPRESSED)) {
    *equal = r->length == 0 || std::memcmp(r->data, expected, r->length) == 0;
    return 0;
  }
  const u64 room = r->length + ZN_PARSED_BLOCKLET_PREFIX;
  // A block that states another length is refused before decoding, so a
  // longer one reads as a mismatch, not as a destination too small.
  const u64 stated = stated_length(r);
  if (stated != 0 && stated != room) return length_mismatch(room, stated);
  u8* plain = static_cast<u8*>(mb_allocate(room));
  u64 size = 0;
  u64 es = decode(r, plain, room, &size);
  if (es == 0 && size != room) es = length_mismatch(room, size);
  // On an error *equal is still false, so callers must look at the return value to tell different
  // bytes from a block that could not be decoded.
  if (es == 0) {
    *equal =
        r->length == 0 || std::memcmp(plain + ZN_PARSED_BLOCKLET_PREFIX, expected, r->length) == 0;
  }
  mb_free(plain);
  return es;
}

u64 zn_parsed_blocklet_decompress(zn_parsed_blocklet* r, u8* buffer, u64 buffer_length) {
  HX_ASSERT(r != nullptr, "Parsed blocklet is NULL.");
  if (r->data == nullptr && r->length > 0) return content_mismatch();
  if (!(r->flags & ZN_BLOCKLET_COMPRESSED)) return 0;
  const u64 room = r->length + ZN_PARSED_BLOCKLET_PREFIX;
  if (room > buffer_length) {
    return es_create(ZN_ERROR_ZNP4_PROTOCOL,
                     "Blocklet of %lu bytes does not fit the receive buffer of %lu bytes.",
                     static_cast<unsigned long>(r->length),
                     static_cast<unsigned long>(buffer_length));
  }
  // The block's CRCs alone would let other bytes through (the sender
  // computes them over whatever it compressed): only the decoded bytes
  // and their hash tell.
  u64 size = 0;
  u64 es = decode(r, buffer, buffer_length, &size);
  if (es != 0) {
    es_free(es);
    return content_mismatch();
  }
  if (size != room || get_prefix(buffer) != r->length) return content_mismatch();
  // The record is changed only after the last check. Its data now starts 4 bytes into buffer, so
  // buffer must not be reused while the record is needed.
  r->data = buffer + ZN_PARSED_BLOCKLET_PREFIX;
  r->compressed_length = 0;
  r->flags &= ~u32{ZN_BLOCKLET_COMPRESSED};
  return 0;
}

u64 zn_parsed_blocklet_expand(zn_parsed_blocklet* r, signature* hasher, u8* buffer,
                              u64 buffer_length) {
  HX_ASSERT(r != nullptr, "Parsed blocklet is NULL.");
  HX_ASSERT(hasher != nullptr, "Signature object is NULL.");
  // Working on a copy leaves *r as it was on failure, though buffer may already have been
  // overwritten.
  zn_parsed_blocklet plain = *r;
  if (u64 es = zn_parsed_blocklet_decompress(&plain, buffer, buffer_length)) return es;
  if (!hash_matches(&plain, hasher, plain.data)) return content_mismatch();
  // The metadata check needs plain bytes, so it has to follow decompression. An empty metadata
  // blocklet is refused here, because zn_meta_data_array_check_buffer answers false for an empty
  // buffer.
  if ((plain.flags & ZN_BLOCKLET_META_DATA) &&
      !zn_meta_data_array_check_buffer(plain.data, plain.length))
    return content_mismatch();
  *r = plain;
  return 0;
}

// Both forms keep the record's hash and length. On an error *buffer is not written, so there is
// nothing to free, while *copy may already hold the input record.
u64 zn_parsed_blocklet_corrupt_compressed(const zn_parsed_blocklet* r, bool recompress,
                                          zn_parsed_blocklet* copy, u8** buffer) {
  HX_ASSERT(r != nullptr, "NULL input blocklet.");
  HX_ASSERT(r->data != nullptr, "NULL input blocklet data.");
  HX_ASSERT(copy != nullptr && buffer != nullptr, "NULL output blocklet.");
  HX_ASSERT(r->flags & ZN_BLOCKLET_COMPRESSED, "Blocklet is not compressed.");
  compress_header h;
  compress_header_init(&h, 0, 0, 0);
  u64 es = compress_header_read(&h, r->data, r->compressed_length, true);
  const u32 algorithm = compress_header_get_algorithm(&h);
  const u32 version = compress_header_get_version(&h);
  compress_header_finalise(&h);
  // The error is looked at only after the header object is finalised, so that step runs on both
  // outcomes; algorithm and version were copied out beforehand.
  if (es != 0) return es;
  const u64 header = compress_header_size(version);
  *copy = *r;
  if (!recompress) {
    u8* out = static_cast<u8*>(mb_allocate(r->compressed_length));
    std::memcpy(out, r->data, r->compressed_length);
    // u8 arithmetic wraps 255 to 0, so the byte changes whatever its value. A block with nothing
    // after its header is copied unchanged.
    if (r->compressed_length > header) out[header]++;
    copy->data = out;
    *buffer = out;
    return 0;
  }
  const u64 room = r->length + ZN_PARSED_BLOCKLET_PREFIX;
  u8* plain = static_cast<u8*>(mb_allocate(room));
  u64 size = 0;
  es = decode(r, plain, room, &size);
  if (es != 0) {
    mb_free(plain);
    return es;
  }
  HX_ASSERT(size == room, "Decompressed length mismatch.");
  // The 4-byte prefix stays right, so the new block passes the length checks and only the hash
  // gives it away.
  if (r->length > 0) plain[ZN_PARSED_BLOCKLET_PREFIX]++;
  const u64 out_room = room + header;
  u8* out = static_cast<u8*>(mb_allocate(out_room));
  es = compress_compress_this(algorithm, version, plain, room, out, out_room, &size);
  mb_free(plain);
  if (es != 0) {
    mb_free(out);
    return es;
  }
  HX_ASSERT(size <= 0xFFFFFFFFu, "Compressed blocklet too large.");
  copy->data = out;
  copy->compressed_length = size;
  *buffer = out;
  return 0;
}

void zn_parsed_blocklet_corrupt_plain(const zn_parsed_blocklet* r, zn_parsed_blocklet* copy,
                                      u8** buffer) {
  HX_ASSERT(r != nullptr, "NULL input blocklet.");
  HX_ASSERT(r->data != nullptr, "NULL input blocklet data.");
  HX_ASSERT(copy != nullptr && buffer != nullptr, "NULL output blocklet.");
  HX_ASSERT(!(r->flags & ZN_BLOCKLET_COMPRESSED) && r->length > 0,
            "Blocklet is compressed or empty.");
  u8* out = static_cast<u8*>(mb_allocate(r->length));
  std::memcpy(out, r->data, r->length);
  out[0]++;
  *copy = *r;
  copy->data = out;
  *buffer = out;
}

// ------------------------------------------------------------ pattern matcher

struct pattern_entry {
  u8 digest[ZN_BLOCKLET_HASH_MAX_WIDTH];  // of pattern_length bytes of `fill`
  u8 fill;
};

struct zn_pattern_blocklet_matcher {
  u32 mag1;                    // ZN_PATTERN_MATCHER_MAG1
  u32 pattern_length;          // the only length a pattern can have
  u32 width;                   // digest width of the hash function
  pattern_entry entries[256];  // sorted by digest
  u32 mag2;                    // ZN_PATTERN_MATCHER_MAG2
};

zn_pattern_blocklet_matcher* zn_pattern_blocklet_matcher_create(u32 pattern_length,
                                                                u32 hash_function) {
  auto* m =
      static_cast<zn_pattern_blocklet_matcher*>(mb_allocate(sizeof(zn_pattern_blocklet_matcher)));
  // Zeroing leaves the digest bytes beyond the hash width at 0. Sorting and searching compare the
  // full arrays, and match zeroes its key the same way, so the unused tail compares equal.
  std::memset(m, 0, sizeof(*m));
  m->mag1 = ZN_PATTERN_MATCHER_MAG1;
  m->mag2 = ZN_PATTERN_MATCHER_MAG2;
  m->pattern_length = pattern_length;
  signature* sg = sg_create(hash_function);
  m->width = static_cast<u32>(sg_get_width(sg));
  u8* block = static_cast<u8*>(mb_allocate(pattern_length == 0 ? 1 : pattern_length));
  for (u32 b = 0; b < 256; ++b) {
    std::memset(block, static_cast<int>(b), pattern_length);
    sg_whole(sg, block, pattern_length, m->entries[b].digest);
    m->entries[b].fill = static_cast<u8>(b);
  }
  mb_free(block);
  sg_destroy(sg);
  // Sorting by digest allows a binary search. It also moves entries away from index b, which is
  // why each one carries its fill byte.
  std::sort(m->entries, m->entries + 256, [](const pattern_entry& a, const pattern_entry& b) {
    return std::memcmp(a.digest, b.digest, sizeof a.digest) < 0;
  });
  return m;
}

bool zn_pattern_blocklet_matcher_match(const zn_pattern_blocklet_matcher* m, const u8* hash,
                                       u64 width, const u8* data, u64 length, bool check_data,
                                       u32* pattern) {
  zn_pattern_blocklet_matcher_check(m);
  HX_ASSERT(width == m->width, "Unexpected blocklet hash length.");
  *pattern = 0;
  // The width is tested again so that, if the assertion above lets execution go on, a wrong width
  // answers false instead of reaching the copy.
  if (length != m->pattern_length || width != m->width) return false;
  pattern_entry key = {};
  std::memcpy(key.digest, hash, width);
  const pattern_entry* end = m->entries + 256;
  const pattern_entry* e =
      std::lower_bound(m->entries, end, key, [](const pattern_entry& a, const pattern_entry& b) {
        return std::memcmp(a.digest, b.digest, sizeof a.digest) < 0;
      });
  if (e == end || std::memcmp(e->digest, key.digest, sizeof key.digest) != 0) return false;
  // Without check_data the digest and one byte decide; an empty blocklet has no first byte to
  // read.
  bool same = check_data ? hx_block_bytes_all_equal(data, length, e->fill)
                         : (length == 0 || data[0] == e->fill);
  // *pattern stays 0 on a mismatch, but 0 is also the pattern of the zero byte, so only the return
  // value tells a match. A fill of 0xAB gives 0xABABABAB.
  if (!same) return false;
  *pattern = e->fill * 0x01010101u;
  return true;
}

void zn_pattern_blocklet_matcher_destroy(zn_pattern_blocklet_matcher* m) {
  zn_pattern_blocklet_matcher_check(m);
  // The inverted marks make a stale pointer fail zn_pattern_blocklet_matcher_check for as long as
  // the freed memory still holds them.
  m->mag1 = ~ZN_PATTERN_MATCHER_MAG1;
  m->mag2 = ~ZN_PATTERN_MATCHER_MAG2;
  mb_free(m);
}

void zn_pattern_blocklet_matcher_check(const zn_pattern_blocklet_matcher* m) {
  HX_GUARD_CHECK(m, ZN_PATTERN_MATCHER_MAG1, ZN_PATTERN_MATCHER_MAG2,
                 "Blocklet pattern matcher is NULL.", "Blocklet pattern matcher MAG1.",
                 "Blocklet pattern matcher MAG2.");
}
