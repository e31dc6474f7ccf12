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
// A parsed blocklet is a value; whoever fills `data` owns those bytes. The
// matcher is read-only after creation and may be shared by threads.
#ifndef ZARNEL_PARSE_ZN_PARSED_BLOCKLET_H
#define ZARNEL_PARSE_ZN_PARSED_BLOCKLET_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/parse/zn_blocklet_hash.h"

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
