// Compressed-block headers: the 32-byte header in front of every compressed
// block (in parcels, in the block store's clusters and messages), and the
// in-memory header record through which all code reads and writes it.
//
// On-disk and on-wire form (versions 2 and 3; multi-byte fields big-endian):
//   0   1  magic 0xFE
//   1   1  compression id of the body; 0 when the body is stored
//   2   1  flags (0 when stored; written 0 by this system)
//   3   1  CRC-present bits: bit 0 uncompressed-body CRC, bit 1 compressed-
//          body CRC; bits 2..7 written 0 and ignored on reading
//   4   1  version: 2 or 3
//   5   4  compressed length: body bytes after the header
//   9   4  compressed-body CRC (0 when absent)
//   13  4  uncompressed length: bytes the body decodes to
//   17  4  uncompressed-body CRC (0 when absent)
//   21  7  zero
//   28  4  header CRC over bytes 0..27
// Version 2 takes every CRC with CRC-32 (zlib's crc32, ISO-HDLC), version 3
// with the bitwise complement of CRC-32C. A block has a header only when it
// is at least 33 bytes long (one byte of body at least), byte 0 is 0xFE and
// byte 4 is 2 or 3. The format holds 32-bit lengths: nothing of 4 GiB or
// more can be described, and the setter refuses such lengths rather than
// cutting them.
//
// Errors: data faults come back as error stacks with the compression
// package's codes (below); misuse (NULL or finalised header, bad version) is
// a fatal assertion. Every function is reentrant; a header belongs to the
// caller that holds it.
#ifndef HALVEX_DATAPATH_HX_COMPRESS_HEADER_H
#define HALVEX_DATAPATH_HX_COMPRESS_HEADER_H

#include "halvex/foundation/hx_types.h"

// Error codes of the compression package's error stacks.
enum : u32 {
  // Corrupt block: a CRC does not match, the header's lengths are
  // inconsistent, or the body failed to decode and carried no body CRC.
  COMPRESS_ERROR_CORRUPT = 1,
  // The body passed its compressed-body CRC but failed to decode, or its
  // decoded bytes failed the uncompressed-body CRC.
  COMPRESS_ERROR_DECODE = 2,
  COMPRESS_ERROR_DESTINATION_TOO_SMALL = 3,
  COMPRESS_ERROR_BAD_HEADER = 4,         // no valid header at the start
  COMPRESS_ERROR_UNKNOWN_ALGORITHM = 5,  // unknown or undecodable algorithm
};

inline constexpr u32 COMPRESS_HEADER_MAG1 = 0xAD76E7A6;
inline constexpr u32 COMPRESS_HEADER_MAG2 = 0xBD564C4F;
inline constexpr u64 COMPRESS_HEADER_V2PLUS_SIZE = 32;
inline constexpr u8 COMPRESS_HEADER_MAGIC = 0xFE;
// The largest length a header can state.
inline constexpr u64 COMPRESS_HEADER_MAX_LENGTH = 0xFFFFFFFFu;

// In-memory header (object kind "compress header"): a plain record kept on
// the caller's stack or inside its objects, from compress_header_init to
// compress_header_finalise.
struct compress_header {
  u32 mag1;       // COMPRESS_HEADER_MAG1 while alive
  u32 version;    // 0 (not yet read or set), 2 or 3
  u32 algorithm;  // compression id
  u32 flags;
  u32 compressed;  // 1 when the body is coded, 0 when stored
  u32 compressed_length;
  u32 compressed_crc_present;  // 0 or 1
  u32 compressed_crc;
  u32 uncompressed_length;
  u32 uncompressed_crc_present;  // 0 or 1
  u32 uncompressed_crc;
  u32 mag2;  // COMPRESS_HEADER_MAG2 while alive
};

// ---- in-memory header

// Asserts "NULL.", "Mag1." or "Mag2." for a NULL, damaged or finalised header.
void compress_header_check(const compress_header* header);
// Version 0, 2 or 3 (else "Invalid version passed."); clears the mark, the
// lengths and the CRCs.
void compress_header_init(compress_header* header, u32 version, u32 algorithm, u32 flags);
// Sets version (2 or 3, else "Invalid version passed."), the compressed mark
// and both lengths, and computes each CRC asked for over its data with the
// version's CRC. Algorithm and flags keep their values. A length above
// COMPRESS_HEADER_MAX_LENGTH asserts "Length too large for a compressed-block
// header." (callers refuse such blocks first).
void compress_header_set(compress_header* header, u32 version, bool compressed,
                         bool with_uncompressed_crc, bool with_compressed_crc,
                         const void* uncompressed, u64 uncompressed_length, const void* body,
                         u64 compressed_length);
// Stores the complements of the guard words.
void compress_header_finalise(compress_header* header);

u32 compress_header_get_version(const compress_header* header);
u32 compress_header_get_algorithm(const compress_header* header);
u32 compress_header_get_flags(const compress_header* header);
bool compress_header_is_compressed(const compress_header* header);
u64 compress_header_get_compressed_length(const compress_header* header);
u64 compress_header_get_uncompressed_length(const compress_header* header);

// 32 for versions 2 and 3; another asserts "Switch defaulted." (0).
u64 compress_header_size(u32 version);
// The CRC of the header's version over the data; another version asserts
// "Switch defaulted." (0).
u32 compress_header_crc(const compress_header* header, const void* data, u64 length);
// Writes the 32-byte form; another version asserts "Switch defaulted.".
void compress_header_write(const compress_header* header, void* buffer);
// True for 2 and 3, and for 0 when allow_zero.
bool compress_header_version_is_valid(u32 version, bool allow_zero);

// ---- reading and checking blocks (results: error stack, 0 on success)

// Reads the block's header into `header` (replacing its contents).
// Code 4 "Header is corrupt or of an unrecognized version." when the block
// has no header. With check_crc also: code 1 "Header CRC check failed." and
// code 1 "Header data corrupt." when 32 + compressed length exceeds the
// block or the compressed length exceeds the uncompressed one.
u64 compress_header_read(compress_header* header, const void* block, u64 block_length,
                         bool check_crc);
// *present: whether the header carries a compressed-body CRC; when it does,
// the body's CRC must equal it (code 1 "Compressed body CRC check failed.").
u64 compress_header_check_compressed_crc(const compress_header* header, const void* body,
                                         u64 body_length, bool* present);
// When the header carries an uncompressed-body CRC, the data's CRC must
// equal it (code 1 "Uncompressed body CRC check failed.").
u64 compress_header_check_uncompressed_crc(const compress_header* header, const void* data,
                                           u64 length);
// Byte 1 of a block that has a header (0 for a stored body), else 11.
u32 compress_header_peek_algorithm(const void* block, u64 block_length);
// Reads the header without its CRC check; gives the uncompressed length and
// the block's full stored length (32 + compressed length). Both outputs are
// 0 on failure.
u64 compress_header_get_block_lengths(const void* block, u64 block_length, u64* uncompressed_length,
                                      u64* stored_length);
// Reads the header with its CRC check into a header of its own.
u64 compress_header_verify(const void* block, u64 block_length);

// ---- the 32-byte form

bool hx_compress_header_v2plus_is_valid(const void* block, u64 length);
u64 hx_compress_header_v2plus_size();
// Byte 1; a length below 32 asserts "Block is too small.".
u32 hx_compress_header_v2plus_peek_algorithm(const void* block, u64 length);
// Fills the header from the 32 bytes and gives the stored header CRC.
// Asserts "Compressed block is too small." below 32 bytes and "Not a V2
// compressed block." for a wrong magic or version.
void hx_compress_header_v2plus_read(compress_header* header, const void* block, u64 length,
                                    u32* header_crc);
void hx_compress_header_v2plus_write(const compress_header* header, void* buffer);
// CRC-32 for version 2, complemented CRC-32C for version 3; another version
// asserts "Switch defaulted." (0).
u32 hx_compress_header_v2plus_crc(const compress_header* header, const void* data, u64 length);

#endif
