// The compression registry: compression ids with their names, the two
// entries that turn a buffer into a self-describing compressed block and
// back, checks on stored blocks, and compression sets.
//
// A compressed block is a 32-byte header (hx_compress_header.h) followed by
// its body. compress_compress_this codes the source with the chosen
// algorithm and keeps the coded body only when header and body together are
// shorter than the source (Null always keeps its copy); otherwise it stores
// the source uncompressed (algorithm 0) behind the header. A destination of
// source length + 32 bytes therefore always receives a block.
//
// Ids:  0 None      1 RLC       2 GZip      3 BZip2    4 FastGZip
//       5 (LZ, retired, no coder)            6 Null     7 LZJB
//       8 (Playback LZ, retired, no coder)   9 Toofast  10 Playback LZJB
//       11 Unknown (every name not in the table)
//
// Errors: data faults come back as error stacks with the COMPRESS_ERROR_*
// codes of hx_compress_header.h; a source of 4 GiB or more (which the
// format cannot describe) is refused with ES_INVALID_ARGUMENT. Misuse is a
// fatal assertion: NULL or overlapping buffers, a header version other than
// 2 or 3, a retired id given to the encoder, a bad id given to a set
// operation. No hostile block can make the decoding entries assert, read
// outside the block or write outside the destination.
//
// Thread safety: every entry is reentrant and may run on any thread.
#ifndef HALVEX_DATAPATH_HX_COMPRESS_H
#define HALVEX_DATAPATH_HX_COMPRESS_H

#include "halvex/datapath/hx_compress_header.h"
#include "halvex/foundation/hx_types.h"

struct rope;

enum : u32 {
  COMPRESS_NONE = 0,
  COMPRESS_RLC = 1,
  COMPRESS_GZIP = 2,
  COMPRESS_BZIP2 = 3,
  COMPRESS_FAST_GZIP = 4,
  COMPRESS_LZ = 5,  // retired: named, no coder
  COMPRESS_NULL = 6,
  COMPRESS_LZ_JB = 7,
  COMPRESS_PLAYBACK_LZ = 8,  // retired: named, no coder
  COMPRESS_TOOFAST = 9,
  COMPRESS_PLAYBACK_LZ_JB = 10,
  COMPRESS_UNKNOWN = 11,
};

// ---- package

// A step of the library's staged initialisation; keeps no state; true.
bool compress_initialise();
// Releases the zlib streams cached between calls.
void compress_finalise();

// ---- names and ids

// "None", "RLC", "GZip", "BZip2", "FastGZip", "Null", "LZJB", "Toofast",
// "Playback LZJB"; NULL for 5, 8, 11 and every id above 11.
const char* compress_get_name(u32 id);
const char* compress_algorithm_name(u32 id);  // the same
// The description: zlib's and libbz2's version texts for 2, 4 and 3;
// "LZ Compression Algorithm", "Playback LZ" and "Unknown" for 5, 8 and 11;
// NULL above 11.
const char* compress_get_description(u32 id);
// The id whose name equals `name` ignoring case ("LZ" 5 and "Playback LZ" 8
// included); 11 for any other text.
u32 compress_name_to_id(const char* name);
// True for 5, 8 and 11 only (ids above 11 are not "unsupported": the
// encoder stores their blocks).
bool compress_is_unsupported(u32 id);
bool compress_is_supported(u32 id);

// ---- blocks (results: error stack, 0 on success)

// Writes one compressed block at the start of `dst` and sets *block_length
// (0 on failure). `version` is the header version, 2 or 3. Algorithm 0, an
// id above 11 and an empty source store the block. Code 3 when the
// destination is too small for the block that results.
u64 compress_compress_this(u32 algorithm, u32 version, const void* src, u64 src_length, void* dst,
                           u64 dst_length, u64* block_length);
// Checks the block (header CRC, lengths, compressed-body CRC over every byte
// after the header: pass the exact block) and writes exactly its
// uncompressed length of bytes to `dst`, reported in *uncompressed_length.
// Codes: 4 no header; 1 corrupt (CRC, lengths, undecodable body without a
// body CRC); 2 undecodable body despite a matching body CRC; 3 destination
// too small; 5 unknown or retired algorithm.
u64 compress_decompress_this(const void* block, u64 block_length, void* dst, u64 dst_length,
                             u64* uncompressed_length);
// Checks a stored block without decoding it: its header with CRC, that
// `block_length` is 32 + the compressed length ("Unexpected compressed
// length."), that the uncompressed length is the expected one
// ("Unexpected uncompressed length."), and the compressed-body CRC.
u64 compress_check_block(const void* block, u64 block_length, u64 expected_uncompressed_length);
// compress_header_verify.
u64 compress_check_header(const void* block, u64 block_length);

// ---- compression sets

// A set of ids: bit id-1 stands for id 1..10. Id 0 (None) has no bit and is
// always available. Plain value.
typedef u64 hx_compress_set;

// Every id with a coder: 1, 2, 3, 4, 6, 7, 9, 10.
inline constexpr hx_compress_set HX_COMPRESS_SET_ALL_CODERS = 0x36F;

// The set a peer may be offered: every id with a coder except Playback LZJB,
// which only test runs made of mock blocklets add (hx_compress_set_add).
// 0x16F.
hx_compress_set hx_compress_set_all_supported();
hx_compress_set hx_compress_set_union(hx_compress_set a, hx_compress_set b);
hx_compress_set hx_compress_set_add(hx_compress_set set, u32 id);
// a with every member of b removed.
hx_compress_set hx_compress_set_remove(hx_compress_set a, hx_compress_set b);
hx_compress_set hx_compress_set_remove_id(hx_compress_set set, u32 id);
bool hx_compress_set_contains(hx_compress_set set, u32 id);
// A new rope owned by the caller: "COMPRESS_NONE", then for each set bit b
// in rising order a comma and the member text ("COMPRESS_RLC"...) of id b+1,
// or "UNKNOWN(b)" when that id has none.
rope* hx_compress_set_to_text(hx_compress_set set);

#endif
