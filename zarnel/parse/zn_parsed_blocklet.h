// Parsed blocklet: one blocklet as it travels from the BLOB parser to the
// places that store it, with its lengths before and after filtering and
// compression, its hash and what it is (data, metadata, pattern); and the
// pattern blocklet matcher, which recognises blocklets of one repeated
// byte by their hash.
//
// Validation (the ZNP4 peers check every blocklet they receive) answers the
// first consistency rule broken, code ZN_ERROR_INVALID_ARGUMENT (ES_NO_CODE
// for a compressed pattern blocklet). NULL misuse asserts.
//
// Compression: the compressed form of a blocklet is one compressed block
// (halvex/datapath/hx_compress.h) of its length as a little-endian u32
// followed by its bytes, so a block always says how long the blocklet was.
//
// A parsed blocklet is a value; whoever fills `data` owns those bytes. The
// matcher is read-only after creation and may be shared by threads.
#ifndef ZARNEL_PARSE_ZN_PARSED_BLOCKLET_H
#define ZARNEL_PARSE_ZN_PARSED_BLOCKLET_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/parse/zn_blocklet_hash.h"

struct signature;

// Flags.
enum : u32 {
  ZN_BLOCKLET_META_DATA = 0x02,       // serialised meta-data records
  ZN_BLOCKLET_COMPRESSED = 0x04,      // data holds a compressed block
  ZN_BLOCKLET_INCOMPRESSIBLE = 0x08,  // compression tried, did not pay
  ZN_BLOCKLET_SKIPPED_FILTER = 0x10,  // made without a filter
  ZN_BLOCKLET_PATTERN = 0x20,         // one byte repeated
};

struct zn_parsed_blocklet {
  const u8* data;         // the bytes (compressed when compressed); not owned
  u64 length;             // uncompressed length
  u64 compressed_length;  // bytes at data when compressed, else 0
  u64 input_length;       // data: the length; metadata: header bytes not seen before
  u64 unfiltered_length;  // stream bytes it stands for; 0 for metadata
  u32 flags;              // ZN_BLOCKLET_*
  zn_blocklet_hash hash;  // digest of the uncompressed bytes
  u32 cluster;            // holding cluster when known, else 0
  u32 pattern;            // fill byte in all four bytes for a pattern, else 0
};

// Sets every field, then validates: a broken rule is returned with
// "Parsed blocklet structure is invalid." added.
u64 zn_parsed_blocklet_initialise(zn_parsed_blocklet* record, const u8* data, u64 length,
                                  u64 compressed_length, u64 input_length, u64 unfiltered_length,
                                  u32 flags, u32 cluster, u32 pattern, const u8* hash, u64 width);
// The same, asserting instead of returning (the program's own records).
void zn_parsed_blocklet_initialise_checked(zn_parsed_blocklet* record, const u8* data, u64 length,
                                           u64 compressed_length, u64 input_length,
                                           u64 unfiltered_length, u32 flags, u32 cluster,
                                           u32 pattern, const u8* hash, u64 width);
// The first consistency rule broken, or 0. NULL asserts "Parsed blocklet is
// NULL.".
u64 zn_parsed_blocklet_validate(const zn_parsed_blocklet* record);
// Asserts with the error's text when the record is invalid.
void zn_parsed_blocklet_validate_checked(const zn_parsed_blocklet* record);

u32 zn_parsed_blocklet_get_cluster(const zn_parsed_blocklet* record);
u32 zn_parsed_blocklet_get_pattern(const zn_parsed_blocklet* record);
u64 zn_parsed_blocklet_get_hash_width(const zn_parsed_blocklet* record);
// The first 8 hash bytes as a little-endian integer.
u64 zn_parsed_blocklet_get_partial_hash(const zn_parsed_blocklet* record);

// ------------------------------------------------------------ compression

// The length prefix in front of a blocklet's bytes inside its compressed
// block.
inline constexpr u64 ZN_PARSED_BLOCKLET_PREFIX = 4;

// Compresses a plain blocklet with `algorithm` and compressed-block header
// `version` (2 or 3). `work` holds length + 4 bytes ("Insufficient working
// buffer."), `output` length + 4 + the header size ("Insufficient
// compressed buffer."); both assertions. When the block is shorter than
// the blocklet and longer than the header, the record points at it in
// `output` (compressed flag, compressed length); otherwise it keeps its
// plain bytes and is flagged incompressible. A compressor error is
// returned with the record unchanged.
u64 zn_parsed_blocklet_compress(zn_parsed_blocklet* record, u32 algorithm, u32 version, u8* work,
                                u64 work_length, u8* output, u64 output_length);

// True when the bytes match the record. Plain: they hash (with `hasher`,
// reset first) to its hash. Compressed: the block's header must state the
// compressed length and length + 4 uncompressed, and its body CRC must
// hold; with `full` the block is also decompressed, must give the length
// prefix and exactly length bytes, and those must hash to its hash.
// Asserts "No blocklet data.", "Signature object is NULL." and a valid
// record.
bool zn_parsed_blocklet_verify(const zn_parsed_blocklet* record, signature* hasher, bool full);

// Compares the blocklet's bytes with `expected` (length bytes) into
// *equal, decompressing a compressed one: a block that does not give
// length + 4 bytes is code 6 "Blocklet length mismatch after
// decompression. Expected %lu, got %lu." (length + 4 and what it gives);
// decoding errors are returned.
u64 zn_parsed_blocklet_decompress(const zn_parsed_blocklet* record, const u8* expected,
                                  bool* equal);

// A blocklet received from a peer, made plain and checked before it is
// stored. A compressed one is always decompressed into `buffer` (room for
// length + 4 bytes) and must give its length prefix and exactly its
// length; the plain bytes must hash (with `hasher`) to the record's hash,
// and a meta-data blocklet must hold sound records
// (zn_meta_data_array_check_buffer). Then the record describes the plain
// bytes (compressed flag and length cleared; data in `buffer` when it was
// compressed). Anything else is code 10021 "Blocklet hash or CRC does not
// match contents." with the record unchanged; a length beyond the buffer
// is code 10031.
u64 zn_parsed_blocklet_expand(zn_parsed_blocklet* record, signature* hasher, u8* buffer,
                              u64 buffer_length);

// The first half of zn_parsed_blocklet_expand, for callers that hash many
// blocklets at once: a compressed record is decompressed into `buffer` and
// then describes the plain bytes; a plain one is left as it is. Nothing is
// hashed. The same errors as expand's for what it checks; on failure the
// record is unchanged.
u64 zn_parsed_blocklet_decompress(zn_parsed_blocklet* record, u8* buffer, u64 buffer_length);

// Damaged copies, for tests of corruption detection. *copy is the record
// pointing at *buffer, which the caller frees with mb_free.
// Compressed: the block's header is read (its error returned); with
// `recompress` the block is decoded, the first blocklet byte raised by 1
// and the result compressed again with the header's algorithm and version
// (a valid block of wrong bytes); without it the first byte after the
// header is raised by 1 (a broken block). Asserts "Blocklet is not
// compressed." for a plain record.
u64 zn_parsed_blocklet_corrupt_compressed(const zn_parsed_blocklet* record, bool recompress,
                                          zn_parsed_blocklet* copy, u8** buffer);
// Plain: the bytes copied with the first raised by 1. REQUIRES: a plain
// record with at least one byte.
void zn_parsed_blocklet_corrupt_plain(const zn_parsed_blocklet* record, zn_parsed_blocklet* copy,
                                      u8** buffer);

// ------------------------------------------------------------ pattern matcher

inline constexpr u32 ZN_PATTERN_MATCHER_MAG1 = 0xBFD0E82A;
inline constexpr u32 ZN_PATTERN_MATCHER_MAG2 = 0x7A24CAB8;

struct zn_pattern_blocklet_matcher;

// Hashes a block of pattern_length bytes of each value 0-255 with the
// signature function `hash_function` (a signature id); the caller destroys
// the matcher.
zn_pattern_blocklet_matcher* zn_pattern_blocklet_matcher_create(u32 pattern_length,
                                                                u32 hash_function);
// True when the blocklet has the pattern length, its digest is a pattern's
// and its bytes agree (every byte with check_data, else the first); then
// *pattern holds the byte in all four bytes. A width other than the
// matcher's asserts "Unexpected blocklet hash length.".
bool zn_pattern_blocklet_matcher_match(const zn_pattern_blocklet_matcher* matcher, const u8* hash,
                                       u64 width, const u8* data, u64 length, bool check_data,
                                       u32* pattern);
void zn_pattern_blocklet_matcher_destroy(zn_pattern_blocklet_matcher* matcher);
// Asserts "Blocklet pattern matcher is NULL.", "... MAG1.", "... MAG2.".
void zn_pattern_blocklet_matcher_check(const zn_pattern_blocklet_matcher* matcher);

#endif
