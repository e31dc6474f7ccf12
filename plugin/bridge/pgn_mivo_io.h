// The block-store bridge's data path: writing image bytes into BLOBs of at
// most blob_size bytes, recording each finished BLOB as an extent of the
// image on the appliance, reading images back extent by extent, including
// another image's ranges by reference, and reserving LSU space.
//
// Every operation takes the image record of pgn_mivo.h with its state set
// (REQUIRES: ih->mivo_info not NULL) and returns 0 or an appliance status.
// A write, read or include that fails part-way reports in its count the
// bytes that did succeed.
#ifndef KORVANE_PLUGIN_BRIDGE_PGN_MIVO_IO_H_
#define KORVANE_PLUGIN_BRIDGE_PGN_MIVO_IO_H_

#include <cstdint>
#include <utility>

#include "plugin/bridge/pgn_mivo.h"
#include "plugin/messages/ost_xdr.h"

// Stores `len` bytes at image offset `offset` (not below next_offset:
// MI_STS_EINTERNAL; above it, the open BLOB is finished first).
pgn_error_t pgnmivo_write_gp(image_handle_t* ih, const void* buf, uint64_t len, uint64_t offset,
                             uint64_t* written);
// Fills `buf` from image offset `offset`: sparse extents read as zeros; a
// read past the last extent stops with 0 and a short count; a BLOB that
// holds fewer bytes than its extent claims is MI_STS_EPROTO.
pgn_error_t pgnmivo_read_gp(image_handle_t* ih, void* buf, uint64_t len, uint64_t offset,
                            uint64_t* read);
// Appends the source's bytes [source_offset, source_offset + len) to the
// target's current BLOB by reference. A range without data: MI_STS_EINVAL.
pgn_error_t pgnmivo_include_in_image_gp(image_handle_t* source, uint64_t source_offset,
                                        uint64_t len, image_handle_t* target,
                                        uint64_t target_offset, uint64_t* included);
// Tags, holds, finishes and records the open BLOB. REQUIRES: a store is
// open and no retrieve.
pgn_error_t finish_blob_in_image_gp(image_handle_t* ih);
// Finishes the open BLOB, if any: 0 with nothing sent when the image has no
// state or no store is open (nothing written since the last finish, e.g. a
// write that ended on a BLOB boundary, or a second optimised copy).
pgn_error_t pgnmivo_finish_open_blob(image_handle_t* ih);
// Makes sure `bytes` of LSU space are reserved (OST_RESERVE_LSUSPACE only
// when the balance is short; `ahead` rounds a short request up to
// blob_size), then consumes them.
pgn_error_t pgnmivo_reserve_lsu_gp(image_handle_t* ih, uint64_t bytes, bool ahead);
// The same with OST_CHECK_SPACE: a granted check adds blob_size to the
// balance; the balance never goes below 0.
pgn_error_t pgnmivo_check_space(image_handle_t* ih, uint64_t bytes);
// True for a BLOB size the bridge can buffer: 1 to PGNMIVO_MAX_BLOB_SIZE.
bool pgnmivo_blob_size_usable(uint64_t blob_size);
// Forgets the cached extent (the image was cut at `offset`).
void pgnmivo_notify_truncate(image_handle_t* ih, uint64_t offset);

// The extent covering `offset`, through the extent cache: *tag (NULL for a
// sparse extent or none), the offset in its BLOB and the bytes available
// from there (0: past the last extent). A reply whose tag text is not
// exactly 2 x tag_length hexadecimal characters, or whose offsets would
// wrap, is MI_STS_EPROTO.
pgn_error_t get_extent_from_server(image_handle_t* ih, uint64_t offset, const uint8_t** tag,
                                   uint64_t* tag_offset, uint64_t* available);
// Reads `len` bytes at `tag_offset` of the BLOB `tag`: {bytes, status}.
// Fewer bytes than asked, or none, is MI_STS_EPROTO.
std::pair<uint64_t, pgn_error_t> retrieve_extent_from_blob(image_handle_t* ih, const uint8_t* tag,
                                                           uint64_t tag_offset, void* buf,
                                                           uint64_t len);
// OST_MIVO_HOLD_TAG or OST_MIVO_DROP_TAG for `tag`.
pgn_error_t manage_tag(image_handle_t* ih, const uint8_t* tag, ost_message msg);
// Empties the cache when [offset, offset + len) reaches at or past its start.
void extent_cache_invalidate(mivo_extent_cache* cache, uint64_t offset, uint64_t len);

#endif  // KORVANE_PLUGIN_BRIDGE_PGN_MIVO_IO_H_
