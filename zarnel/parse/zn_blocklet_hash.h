// Blocklet hash: the digest that names a blocklet in the block store, up to
// 32 bytes with its width (the width of the store's hash function). A value
// object embedded in parsed blocklets, messages and cluster structures, or
// allocated on its own.
//
// Serialised form: one byte with the width w, then the w digest bytes.
//
// Every operation checks the object first ("Blocklet hash is NULL.",
// "Incorrect starting magic number.", "Incorrect end magic number."). A
// width above 32 given by the program asserts ("Blocklet hash width larger
// than maximum hash width."); one read from a peer's bytes (deserialise) is
// an error return.
#ifndef ZARNEL_PARSE_ZN_BLOCKLET_HASH_H
#define ZARNEL_PARSE_ZN_BLOCKLET_HASH_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 ZN_BLOCKLET_HASH_MAG1 = 0xD1FDEAF2;
inline constexpr u32 ZN_BLOCKLET_HASH_MAG2 = 0x87B764D2;
inline constexpr u64 ZN_BLOCKLET_HASH_MAX_WIDTH = 32;

struct zn_blocklet_hash {
  u32 mag1;                              // ZN_BLOCKLET_HASH_MAG1
  u8 bytes[ZN_BLOCKLET_HASH_MAX_WIDTH];  // the digest; zero past the width
  u64 width;                             // digest bytes, at most 32
  u32 mag2;                              // ZN_BLOCKLET_HASH_MAG2
};

// Sets the guard words, zeroes the bytes, stores the width and copies the
// bytes when given (NULL: zeros).
void zn_blocklet_hash_initialise(zn_blocklet_hash* hash, const u8* bytes, u64 width);
// A new hash (the caller destroys it); a copy with the same bytes and width.
zn_blocklet_hash* zn_blocklet_hash_create(const u8* bytes, u64 width);
zn_blocklet_hash* zn_blocklet_hash_copy(const zn_blocklet_hash* hash);
// Complements the guard words; destroy also frees.
void zn_blocklet_hash_finalise(zn_blocklet_hash* hash);
void zn_blocklet_hash_destroy(zn_blocklet_hash* hash);
void zn_blocklet_hash_check(const zn_blocklet_hash* hash);

const u8* zn_blocklet_hash_get_hash(const zn_blocklet_hash* hash);
u64 zn_blocklet_hash_get_width(const zn_blocklet_hash* hash);
// The first 8 bytes as one little-endian integer (zero fill included).
u64 zn_blocklet_hash_get_partial_hash(const zn_blocklet_hash* hash);
// Equal widths and equal first width bytes.
bool zn_blocklet_hash_is_equal(const zn_blocklet_hash* a, const zn_blocklet_hash* b);
// New width and bytes (NULL: zeros); no stale bytes stay past the width.
void zn_blocklet_hash_set(zn_blocklet_hash* hash, const u8* bytes, u64 width);

u64 zn_blocklet_hash_serialised_length(const zn_blocklet_hash* hash);
// Writes width + 1 bytes; a different expected length asserts "Unexpected
// serialised length.".
void zn_blocklet_hash_serialise(const zn_blocklet_hash* hash, u8* destination, u64 expected,
                                u64* written);
// Reads the width byte and the digest. Too few bytes: code ES_NO_CODE,
// "Internal reference #79EC6EB3" and "Given buffer is too small for
// deserialized blocklet object, need to increase buffer size."; a width
// above 32: code ES_NO_CODE, "Blocklet hash width larger than maximum hash
// width.". The hash is untouched on failure.
u64 zn_blocklet_hash_deserialise(zn_blocklet_hash* hash, const u8* source, u64 available,
                                 u64* consumed);

#endif
