// The message-digest family of signature functions: md2, md4, md5 and the
// md5-based test functions collision, partial_collision and Playback_MD5,
// with the MD5 conveniences the block store uses for trailers and files.
//
// The entries are reached through hx_signature_lookup (hx_signature.h);
// they are declared here for the registry and for tests.
//
// MD5 itself, its running state and the framing MD4 shares, live in
// halvex/foundation/hx_md5.h; retrieves finish a copy of the state, so an
// object goes on after a retrieve.
//
// Thread safety: the functions below are reentrant.
#ifndef HALVEX_DATAPATH_HX_SF_MD_H
#define HALVEX_DATAPATH_HX_SF_MD_H

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_types.h"

struct hx_block;

extern const sg_entry sf_md2_entry;
extern const sg_entry sf_md4_entry;
extern const sg_entry sf_md5_entry;
extern const sg_entry sf_collision_entry;
extern const sg_entry sf_partial_collision_entry;
extern const sg_entry sf_playback_md5_entry;

// ------------------------------------------------------------ conveniences
// sf_md5_state, sf_md5_init/update/final and sf_md5_buffer: hx_md5.h.

// True when the MD5 digest of the buffer equals `digest`.
bool sf_md5_matches(const void* data, u64 length, const u8 digest[16]);
// Writes the MD5 digest of all but the block's last 16 bytes into those
// last 16 bytes. Asserts "Block too short for an MD5 trailer." when the
// block holds fewer than 16 bytes.
void sf_md5_set_trailer(const hx_block* block);
// True when the block's last 16 bytes are the MD5 digest of the bytes before
// them; false also for a block of fewer than 16 bytes.
bool sf_md5_check_trailer(const hx_block* block);

#endif
