// Accounted buffered disk arrays: the store's calls on Halvex's buffered
// disk arrays (halvex/disk/hx_buffered_disk_array.h), counted and re-coded
// as the accounted disk arrays are (zn_disk_array.h: statistics first, a
// fresh I/O statistics object per call, the site line last, the error-number
// rule as critical, growth bytes from the writes).
//
// Ownership: the disk array stays the caller's and must outlive the
// buffered array; destroy leaves it open.
//
// Thread safety: none here; the buffered array's own mutex serialises its
// writes and cached reads.
#ifndef ZARNEL_BASE_ZN_BUFFERED_DISK_ARRAY_H
#define ZARNEL_BASE_ZN_BUFFERED_DISK_ARRAY_H

#include "halvex/disk/hx_buffered_disk_array.h"
#include "halvex/foundation/hx_types.h"

struct hx_buffered_disk_array;
struct hx_disk_array;
struct log_object;
struct zn_statistics;

// Flags of the transfers.
enum : u8 {
  ZN_BUFFERED_DISK_ARRAY_PAD = 1,         // write: pad the tail of the last chunk
  ZN_BUFFERED_DISK_ARRAY_READ_AHEAD = 2,  // read: use and keep a read-ahead run
};

// One piece of a gathered write: block_count blocks at data.
using zn_buffered_disk_array_piece = hx_buffered_disk_array_piece;

// A buffered array over `array`. buffer_count is the read-ahead in blocks
// (the store passes 0); buffer_size the write alignment in bytes (0, or
// OptimumBlockTransferSize: every write after the first starts on such a
// boundary). Never fails.
hx_buffered_disk_array* zn_buffered_disk_array_create(hx_disk_array* array, u32 buffer_count,
                                                      u32 buffer_size);
void zn_buffered_disk_array_destroy(hx_buffered_disk_array* buffered);
// The pad pattern (copied). REQUIRES: sequence not NULL ("Padding sequence
// must not be NULL."), length above 0 ("Sequence length must not be
// zero.").
void zn_buffered_disk_array_set_padding(hx_buffered_disk_array* buffered, const void* sequence,
                                        u32 length);

// Reads count blocks from `first`; flags 0 or READ_AHEAD. Site #34B6FCA8.
u64 zn_buffered_disk_array_read_blocks(zn_statistics* s, log_object* log,
                                       hx_buffered_disk_array* buffered, u8 flags, void* buffer,
                                       bool* short_read, u64 first, u32 count);
// Writes count blocks from `first`; flags 0 or PAD. Site #DE1AFA2D.
u64 zn_buffered_disk_array_write_blocks(zn_statistics* s, log_object* log,
                                        hx_buffered_disk_array* buffered, u8 flags,
                                        const void* data, u64 first, u32 count, u64* growth_bytes);
// Writes the pieces' blocks, in order, from `first`. Site #6791813E.
u64 zn_buffered_disk_array_write_pieces(zn_statistics* s, log_object* log,
                                        hx_buffered_disk_array* buffered, u8 flags, u64 first,
                                        const zn_buffered_disk_array_piece* pieces, u32 piece_count,
                                        u64* growth_bytes);
// Syncs the underlying files. Nothing is counted. Site #45A5A1DC.
u64 zn_buffered_disk_array_sync(log_object* log, hx_buffered_disk_array* buffered);

u64 zn_buffered_disk_array_get_memory_size(hx_buffered_disk_array* buffered);
void zn_buffered_disk_array_drop_read_ahead(hx_buffered_disk_array* buffered);
u64 zn_buffered_disk_array_get_file_blocks(hx_buffered_disk_array* buffered);

#endif
