// Buffered disk arrays: a disk array for callers that want aligned writes
// and repeated small reads.
//
// Saved chunks: with a fixup alignment A, the array keeps per file the
// bytes of the last A-aligned chunk its previous write ended in. The next
// write that starts inside that chunk is widened back to the chunk's start
// from those bytes, so every write after the first starts on an A boundary
// without reading the disk. The chunks follow only writes made through this
// object: whoever writes the disk array another way must not use the same
// buffered array afterwards.
//
// Padding: with flag HX_BUFFERED_DISK_ARRAY_PAD a write fills the rest of
// its last chunk with the repeated pad sequence, but only where the file
// holds nothing yet: a pad never lands on stored blocks. Where the chunk's
// rest holds stored blocks the write ends at its last block.
//
// Read cache: with a non-zero read-ahead size and flag
// HX_BUFFERED_DISK_ARRAY_CACHE, a read that misses fetches read-ahead
// blocks from its first block and keeps them; reads it covers do no I/O;
// writes through this object update it; a failed write drops it.
//
// Ownership: the disk array stays the caller's and must outlive this
// object; destroy leaves it open.
//
// Thread safety: the mutex "Buffered disk array mutex (<base>)." serialises
// writes, cached reads, dropping the cache and the memory query; reads
// without the cache flag run beside them. Lock order: this mutex, then the
// disk array's growth mutex, then the parallel file's lock.
//
// Differences from the block store's calling shapes (its wrappers map
// them): create takes (array, read-ahead blocks, fixup alignment) where the
// block store passes (array, buffer count, buffer size); the block store's
// "file blocks" query is hx_disk_array_get_capacity of the wrapped array.
//
// Programming errors assert: "Invalid flags value (%d).", "Padding sequence
// must not be NULL.", "Sequence length must not be zero.", "If padding, pad
// sequence must be non-NULL.", "Must iterate over each block.".
#ifndef HALVEX_DISK_HX_BUFFERED_DISK_ARRAY_H
#define HALVEX_DISK_HX_BUFFERED_DISK_ARRAY_H

#include "halvex/foundation/hx_types.h"

struct hx_buffered_disk_array;
struct hx_disk_array;
struct iostat;

inline constexpr u32 HX_BUFFERED_DISK_ARRAY_MAG1 = 0x2C6783B4;
inline constexpr u32 HX_BUFFERED_DISK_ARRAY_MAG2 = 0x6460A9E3;
// Every buffer it makes is aligned to this (direct I/O on any file system).
inline constexpr u32 HX_BUFFERED_DISK_ARRAY_MEMORY_ALIGNMENT = 4096;

enum : u8 {
  HX_BUFFERED_DISK_ARRAY_PAD = 1,    // write: pad the tail of the last chunk
  HX_BUFFERED_DISK_ARRAY_CACHE = 2,  // read: use and refill the read cache
};

// One piece of a vector write: block_count blocks at data.
struct hx_buffered_disk_array_piece {
  const void* data;
  u32 block_count;
};

// read_ahead: blocks per cached read (0: no cache). fixup_alignment: A in
// bytes (0: no widening, no saved chunks).
hx_buffered_disk_array* hx_buffered_disk_array_create(hx_disk_array* array, u32 read_ahead,
                                                      u32 fixup_alignment);
void hx_buffered_disk_array_destroy(hx_buffered_disk_array* buffered);
void hx_buffered_disk_array_check(const hx_buffered_disk_array* buffered);

// Copies the sequence. REQUIRES: sequence not NULL, length non-zero.
void hx_buffered_disk_array_set_padding(hx_buffered_disk_array* buffered, const void* sequence,
                                        u32 length);

// Reads `count` blocks from `first` into buffer; flags 0 or
// HX_BUFFERED_DISK_ARRAY_CACHE. Blocks past the stored count read as zeros.
// *short_flag is never set together with an error.
u64 hx_buffered_disk_array_read_blocks(hx_buffered_disk_array* buffered, iostat* statistics,
                                       u8 flags, u64 first, u32 count, bool* short_flag,
                                       void* buffer);
// Writes `count` blocks from `first`; flags 0 or HX_BUFFERED_DISK_ARRAY_PAD.
u64 hx_buffered_disk_array_write_blocks(hx_buffered_disk_array* buffered, iostat* statistics,
                                        u8 flags, u64 first, u32 count, const void* data);
// As write_blocks from the pieces in order (no pieces: nothing written).
u64 hx_buffered_disk_array_write_blocks_vector(hx_buffered_disk_array* buffered, iostat* statistics,
                                               u8 flags, u64 first,
                                               const hx_buffered_disk_array_piece* pieces,
                                               u32 entries);
// The block store's name for write_blocks_vector.
u64 hx_buffered_disk_array_write_pieces(hx_buffered_disk_array* buffered, iostat* statistics,
                                        u8 flags, u64 first,
                                        const hx_buffered_disk_array_piece* pieces, u32 entries);
u64 hx_buffered_disk_array_sync(hx_buffered_disk_array* buffered);
// Frees the read cache; hx_buffered_disk_array_drop_read_ahead is the block
// store's name for it.
void hx_buffered_disk_array_drop_cache(hx_buffered_disk_array* buffered);
void hx_buffered_disk_array_drop_read_ahead(hx_buffered_disk_array* buffered);
// file count × A, the cache, the records and the object.
u64 hx_buffered_disk_array_get_memory_size(hx_buffered_disk_array* buffered);
u64 hx_buffered_disk_array_get_capacity(hx_buffered_disk_array* buffered);
hx_disk_array* hx_buffered_disk_array_get_disk_array(hx_buffered_disk_array* buffered);
// For tests: whether a read cache is held.
bool hx_buffered_disk_array_has_cache(hx_buffered_disk_array* buffered);

#endif
