// Compressed-block headers. See hx_compress_header.h for the format.
#include "halvex/datapath/hx_compress_header.h"

#include "halvex/datapath/hx_sf_checksum.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"

namespace {

// Each finalised word is the bitwise complement of its live guard word, so the two can never be
// equal and a finalised header fails the next guard check.
constexpr u32 kMag1Finalised = ~COMPRESS_HEADER_MAG1;  // 0x52891859
constexpr u32 kMag2Finalised = ~COMPRESS_HEADER_MAG2;  // 0x42A9B3B0
constexpr u64 kHeaderCrcOffset = 28;
// Stands in for an algorithm that no block has supplied: the starting value of the temporary
// headers below and the answer when peeking finds no header.
constexpr u32 kUnknownAlgorithm = 11;

// The one place that computes the header CRCs, through the signature
// functions. Version 2: CRC-32 (ISO-HDLC, as zlib computes it). Version 3:
// the bitwise complement of CRC-32C.
u32 block_crc(u32 version, const void* data, u64 length) {
  // Every version other than 2 falls to CRC-32C here, including 0, so a caller must have settled
  // the version as 2 or 3 before its result means anything.
  return version == 2 ? sf_crc32_buffer(data, length) : sf_crc32c_buffer(data, length);
}

// Byte-wise shifts give big-endian order whatever the host's byte order, and p needs no alignment,
// which matters because the length fields start at odd offsets such as 5. For example, 288 (0x120)
// is stored as 00 00 01 20.
void put_be32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

u32 get_be32(const u8* p) {
  // The casts come before the shifts because a u8 promotes to signed int, where a top byte of 0x80
  // or more shifted by 24 would reach the sign bit.
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
         (static_cast<u32>(p[2]) << 8) | p[3];
}

}  // namespace

// ------------------------------------------------------- in-memory header

void compress_header_init(compress_header* header, u32 version, u32 algorithm, u32 flags) {
  HX_ASSERT(header != nullptr, "NULL.");
  // Version 0 is accepted here for a header that compress_header_read will fill. Such a header
  // cannot be written or asked for a CRC until a read or a set gives it version 2 or 3.
  HX_ASSERT(compress_header_version_is_valid(version, true), "Invalid version passed.");
  header->mag1 = COMPRESS_HEADER_MAG1;
  header->version = version;
  header->algorithm = algorithm;
  header->flags = flags;
  header->compressed = 0;
  header->compressed_length = 0;
  header->compressed_crc_present = 0;
  header->compressed_crc = 0;
  header->uncompressed_length = 0;
  header->uncompressed_crc_present = 0;
  header->uncompressed_crc = 0;
  header->mag2 = COMPRESS_HEADER_MAG2;
  compress_header_check(header);
}

void compress_header_check(const compress_header* header) {
  HX_GUARD_CHECK(header, COMPRESS_HEADER_MAG1, COMPRESS_HEADER_MAG2, "NULL.", "Mag1.", "Mag2.");
}

// The check comes first, so finalising a header twice asserts on the second call. Only the guard
// words change; the other fields keep their last values.
void compress_header_finalise(compress_header* header) {
  compress_header_check(header);
  header->mag1 = kMag1Finalised;
  header->mag2 = kMag2Finalised;
}

// The caller keeps ownership of both buffers. Each is read only when its CRC is requested, so the
// pointer for an absent CRC is never touched. The algorithm given at init stays in memory even
// when the body is stored.
void compress_header_set(compress_header* header, u32 version, bool compressed,
                         bool with_uncompressed_crc, bool with_compressed_crc,
                         const void* uncompressed, u64 uncompressed_length, const void* body,
                         u64 compressed_length) {
  compress_header_check(header);
  HX_ASSERT(compress_header_version_is_valid(version, false), "Invalid version passed.");
  // This must precede the narrowing casts below: a length of 0x100000000 would otherwise be
  // recorded as 0.
  HX_ASSERT(uncompressed_length <= COMPRESS_HEADER_MAX_LENGTH &&
                compressed_length <= COMPRESS_HEADER_MAX_LENGTH,
            "Length too large for a compressed-block header.");
  header->version = version;
  header->compressed = compressed ? 1 : 0;
  header->compressed_length = static_cast<u32>(compressed_length);
  header->uncompressed_length = static_cast<u32>(uncompressed_length);
  header->uncompressed_crc_present = with_uncompressed_crc ? 1 : 0;
  header->uncompressed_crc =
      with_uncompressed_crc ? block_crc(version, uncompressed, uncompressed_length) : 0;
  header->compressed_crc_present = with_compressed_crc ? 1 : 0;
  header->compressed_crc = with_compressed_crc ? block_crc(version, body, compressed_length) : 0;
}

u32 compress_header_get_version(const compress_header* header) {
  compress_header_check(header);
  return header->version;
}

u32 compress_header_get_algorithm(const compress_header* header) {
  compress_header_check(header);
  return header->algorithm;
}

u32 compress_header_get_flags(const compress_header* header) {
  compress_header_check(header);
  return header->flags;
}

bool compress_header_is_compressed(const compress_header* header) {
  compress_header_check(header);
  return header->compressed != 0;
}

u64 compress_header_get_compressed_length(const compress_header* header) {
  compress_header_check(header);
  return header->compressed_length;
}

u64 compress_header_get_uncompressed_length(const compress_header* header) {
  compress_header_check(header);
  return header->uncompressed_length;
}

u64 compress_header_size(u32 version) {
  if (version == 2 || version == 3) return COMPRESS_HEADER_V2PLUS_SIZE;
  HX_FAIL("Switch defaulted.");
  return 0;
}

u32 compress_header_crc(const compress_header* header, const void* data, u64 length) {
  compress_header_check(header);
  return hx_compress_header_v2plus_crc(header, data, length);
}

void compress_header_write(const compress_header* header, void* buffer) {
  compress_header_check(header);
  if (header->version != 2 && header->version != 3) {
    HX_FAIL("Switch defaulted.");
    return;
  }
  hx_compress_header_v2plus_write(header, buffer);
}

bool compress_header_version_is_valid(u32 version, bool allow_zero) {
  return version == 2 || version == 3 || (allow_zero && version == 0);
}

// ------------------------------------------------- reading and checking

u64 compress_header_read(compress_header* header, const void* block, u64 block_length,
                         bool check_crc) {
  compress_header_check(header);
  // A short block, wrong magic or unknown version has to be turned into an error stack here,
  // because the read below treats the same conditions as fatal assertions.
  if (!hx_compress_header_v2plus_is_valid(block, block_length))
    return es_create(COMPRESS_ERROR_BAD_HEADER, "Header is corrupt or of an unrecognized version.");
  u32 stored_crc = 0;
  // The caller's header is overwritten before the CRC and length checks, so after a failure it
  // holds unverified values.
  hx_compress_header_v2plus_read(header, block, block_length, &stored_crc);
  if (!check_crc) return 0;
  // The CRC kind is chosen by the version byte just read from the block. The CRC is compared
  // before the lengths, so a damaged length field is reported as a CRC failure.
  if (block_crc(header->version, block, kHeaderCrcOffset) != stored_crc)
    return es_create(COMPRESS_ERROR_CORRUPT, "Header CRC check failed.");
  // The sum is 64-bit and cannot wrap. With a 100-byte block, a compressed length of 68 passes (32
  // + 68 = 100) and 69 fails. Bytes beyond the stated body are accepted, and equal lengths are
  // allowed, as a stored body needs.
  if (COMPRESS_HEADER_V2PLUS_SIZE + header->compressed_length > block_length ||
      header->compressed_length > header->uncompressed_length)
    return es_create(COMPRESS_ERROR_CORRUPT, "Header data corrupt.");
  return 0;
}

u64 compress_header_check_compressed_crc(const compress_header* header, const void* body,
                                         u64 body_length, bool* present) {
  compress_header_check(header);
  *present = header->compressed_crc_present != 0;
  // Success without a CRC means the body was not examined; callers tell this from a verified body
  // by *present.
  if (!*present) return 0;
  // The CRC runs over body_length as the caller gives it, not over the header's compressed length,
  // so passing trailing bytes along with the body makes the comparison fail.
  if (block_crc(header->version, body, body_length) != header->compressed_crc)
    return es_create(COMPRESS_ERROR_CORRUPT, "Compressed body CRC check failed.");
  return 0;
}

u64 compress_header_check_uncompressed_crc(const compress_header* header, const void* data,
                                           u64 length) {
  compress_header_check(header);
  // An absent CRC also returns 0, and unlike the compressed-body check there is no output that
  // reports it.
  if (header->uncompressed_crc_present == 0) return 0;
  if (block_crc(header->version, data, length) != header->uncompressed_crc)
    return es_create(COMPRESS_ERROR_CORRUPT, "Uncompressed body CRC check failed.");
  return 0;
}

u32 compress_header_peek_algorithm(const void* block, u64 block_length) {
  // No CRC is checked, so the id is only what byte 1 claims. A result of 11 can mean either no
  // header or a block whose byte 1 is 11.
  if (!hx_compress_header_v2plus_is_valid(block, block_length)) return kUnknownAlgorithm;
  return hx_compress_header_v2plus_peek_algorithm(block, block_length);
}

u64 compress_header_get_block_lengths(const void* block, u64 block_length, u64* uncompressed_length,
                                      u64* stored_length) {
  *uncompressed_length = 0;
  *stored_length = 0;
  compress_header header;
  compress_header_init(&header, 0, kUnknownAlgorithm, 1);
  // Skipping the CRC also skips the comparison with block_length, so the first 33 bytes of a
  // longer block are enough to learn its full size. A compressed length of 100 gives a stored
  // length of 132 even when fewer bytes were passed.
  const u64 es = compress_header_read(&header, block, block_length, false);
  if (es == 0) {
    *uncompressed_length = header.uncompressed_length;
    *stored_length = COMPRESS_HEADER_V2PLUS_SIZE + header.compressed_length;
  }
  compress_header_finalise(&header);
  return es;
}

// Covers the header and its lengths only; the body's bytes are not read and neither body CRC is
// checked.
u64 compress_header_verify(const void* block, u64 block_length) {
  compress_header header;
  compress_header_init(&header, 0, kUnknownAlgorithm, 1);
  const u64 es = compress_header_read(&header, block, block_length, true);
  compress_header_finalise(&header);
  return es;
}

// --------------------------------------------------------- 32-byte form

bool hx_compress_header_v2plus_is_valid(const void* block, u64 length) {
  const u8* p = static_cast<const u8*>(block);
  // The length test comes first so that bytes 0 and 4 are not read from a shorter block. A bare
  // 32-byte header is refused, since at least one body byte must follow.
  return length > COMPRESS_HEADER_V2PLUS_SIZE && p[0] == COMPRESS_HEADER_MAGIC &&
         (p[4] == 2 || p[4] == 3);
}

u64 hx_compress_header_v2plus_size() { return COMPRESS_HEADER_V2PLUS_SIZE; }

u32 hx_compress_header_v2plus_peek_algorithm(const void* block, u64 length) {
  // Only the length is asserted, not magic or version, so callers establish validity first, as
  // compress_header_peek_algorithm does.
  HX_ASSERT(length >= COMPRESS_HEADER_V2PLUS_SIZE, "Block is too small.");
  return static_cast<const u8*>(block)[1];
}

void hx_compress_header_v2plus_read(compress_header* header, const void* block, u64 length,
                                    u32* header_crc) {
  HX_ASSERT(header != nullptr, "NULL.");
  const u8* p = static_cast<const u8*>(block);
  HX_ASSERT(length >= COMPRESS_HEADER_V2PLUS_SIZE, "Compressed block is too small.");
  HX_ASSERT(p[0] == COMPRESS_HEADER_MAGIC && (p[4] == 2 || p[4] == 3),
            "Not a V2 compressed block.");
  header->mag1 = COMPRESS_HEADER_MAG1;
  header->version = p[4];
  header->algorithm = p[1];
  header->flags = p[2];
  // The format has no separate mark for a coded body; a nonzero id in byte 1 is what says so.
  header->compressed = p[1] != 0 ? 1 : 0;
  // Bits 0 and 1 are picked out singly, so a value of 3 means both CRCs are present and higher
  // bits have no effect.
  header->uncompressed_crc_present = p[3] & 1;
  header->compressed_crc_present = (p[3] >> 1) & 1;
  header->compressed_length = get_be32(p + 5);
  header->compressed_crc = get_be32(p + 9);
  header->uncompressed_length = get_be32(p + 13);
  header->uncompressed_crc = get_be32(p + 17);
  header->mag2 = COMPRESS_HEADER_MAG2;
  *header_crc = get_be32(p + kHeaderCrcOffset);
}

void hx_compress_header_v2plus_write(const compress_header* header, void* buffer) {
  compress_header_check(header);
  u8* p = static_cast<u8*>(buffer);
  p[0] = COMPRESS_HEADER_MAGIC;
  // A stored body is written with id 0 whatever algorithm the header holds, so a header
  // initialised for algorithm 2 but set as not compressed reads back as algorithm 0.
  p[1] = header->compressed ? static_cast<u8>(header->algorithm) : 0;
  p[2] = header->compressed ? static_cast<u8>(header->flags) : 0;
  p[3] = static_cast<u8>((header->uncompressed_crc_present ? 1 : 0) |
                         (header->compressed_crc_present ? 2 : 0));
  p[4] = static_cast<u8>(header->version);
  put_be32(p + 5, header->compressed_length);
  put_be32(p + 9, header->compressed_crc);
  put_be32(p + 13, header->uncompressed_length);
  put_be32(p + 17, header->uncompressed_crc);
  // These bytes lie under the header CRC and the buffer may hold old data, so they are cleared
  // before the CRC is taken.
  for (u64 k = 21; k < kHeaderCrcOffset; ++k) p[k] = 0;
  // This step must stay last: the CRC covers bytes 0 to 27 as finally written, and its own four
  // bytes lie outside that range.
  put_be32(p + kHeaderCrcOffset, hx_compress_header_v2plus_crc(header, p, kHeaderCrcOffset));
}

u32 hx_compress_header_v2plus_crc(const compress_header* header, const void* data, u64 length) {
  // The version is tested here because block_crc would quietly use CRC-32C for any unexpected
  // value.
  if (header->version == 2 || header->version == 3) return block_crc(header->version, data, length);
  HX_FAIL("Switch defaulted.");
  return 0;
}
