// The message-digest family of signature functions: md2, md4, md5 and the
// md5-based test functions collision, partial_collision and Playback_MD5,
// with the MD5 conveniences the block store uses for trailers and files.
//
// The entries are reached through hx_signature_lookup (hx_signature.h);
// they are declared here for the registry and for tests.
//
// MD5 runs the block transform of hx_lowlevel.h straight from the caller's
// buffer whenever no bytes are buffered; retrieves finish a copy of the
// state, so an object goes on after a retrieve.
//
// Thread safety: the functions below are reentrant.
#ifndef HALVEX_DATAPATH_HX_SF_MD_H
#define HALVEX_DATAPATH_HX_SF_MD_H

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_types.h"

struct hx_block;

extern const sg_entry sf_md2_entry;
extern const sg_entry sf_md4_entry;
extern const sg_entry sf_md5_entry;
extern const sg_entry sf_collision_entry;
extern const sg_entry sf_partial_collision_entry;
extern const sg_entry sf_playback_md5_entry;

// ------------------------------------------------------------ MD5 state

// The running state of md5 (and of the functions built on it). Plain bytes:
// a byte copy is a valid copy.
struct sf_md5_state {
  u32 words[4];     // chaining value
  u64 bit_count;    // bits processed, buffered bytes included
  u32 buffered;     // bytes waiting in `buffer` (< 64)
  u8 buffer[64];    // the incomplete block
};

void sf_md5_init(sf_md5_state *state);
void sf_md5_update(sf_md5_state *state, const void *data, u64 length);
// Writes the 16-byte digest of everything added; the state is unchanged.
void sf_md5_final(const sf_md5_state *state, u8 digest[16]);

// ------------------------------------------------------------ conveniences

// The 16-byte MD5 digest (RFC 1321) of the buffer.
void sf_md5_buffer(const void *data, u64 length, u8 digest[16]);
// True when the MD5 digest of the buffer equals `digest`.
bool sf_md5_matches(const void *data, u64 length, const u8 digest[16]);
// Writes the MD5 digest of all but the block's last 16 bytes into those
// last 16 bytes. Asserts "Block too short for an MD5 trailer." when the
// block holds fewer than 16 bytes.
void sf_md5_set_trailer(const hx_block *block);
// True when the block's last 16 bytes are the MD5 digest of the bytes before
// them; false also for a block of fewer than 16 bytes.
bool sf_md5_check_trailer(const hx_block *block);

#endif
