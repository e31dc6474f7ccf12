// Disk array buffers: the bytes of a consecutive range of disk-array blocks
// arranged by file. Inside a consecutive range each file's blocks are
// contiguous in that file, so the buffer keeps one extent per file and the
// disk array moves it with one transfer per file: all but the last on the
// array's queue, the last on the caller's thread.
//
// Fixups: with a fixup alignment A, each extent is widened to A boundaries
// (head padding before the first block, tail padding after the last). The
// padding takes part in the I/O only once it holds valid bytes: the head
// from a saved chunk of the file's previous write (or, for a read buffer,
// from the disk), the tail from a pad sequence. A fresh buffer transfers
// exactly its blocks.
//
// Ownership: the buffer refers to its disk array, which must outlive it; it
// owns its extents. Pointers from get_block and get_file_extent live as long
// as the buffer.
//
// Thread safety: a buffer belongs to one thread at a time. The transfers
// follow the disk array's rules (one writer per array).
//
// Programming errors assert: "Block number must be within the buffer.",
// "File number is out of bounds.", "Sequence length must be non-zero if
// using padding.", "Buffer length should be a multiple of fixup alignment
// size.", "Length is 0.".
#ifndef HALVEX_DISK_HX_DISK_ARRAY_BUFFER_H
#define HALVEX_DISK_HX_DISK_ARRAY_BUFFER_H

#include "halvex/foundation/hx_types.h"

struct hx_bitmap_t;
struct hx_disk_array;
struct hx_disk_array_buffer;
struct iostat;

inline constexpr u32 HX_DISK_ARRAY_BUFFER_MAG1 = 0xA4BB7FFF;
inline constexpr u32 HX_DISK_ARRAY_BUFFER_MAG2 = 0x92A42BBB;

// A buffer over blocks [first, first + count), each extent allocated with
// memory_alignment (a power of two; 0 for none) and widened to
// fixup_alignment (0: no widening).
hx_disk_array_buffer* hx_disk_array_buffer_create(hx_disk_array* array, u64 first, u32 count,
                                                  u32 memory_alignment, u32 fixup_alignment);
// As create, with every head marked ready: a read fills the head padding
// from the disk too.
hx_disk_array_buffer* hx_disk_array_buffer_create_for_read(hx_disk_array* array, u64 first,
                                                           u32 count, u32 memory_alignment,
                                                           u32 fixup_alignment);
void hx_disk_array_buffer_destroy(hx_disk_array_buffer* buffer);
void hx_disk_array_buffer_check(const hx_disk_array_buffer* buffer);

// The bytes of `block` inside the buffer.
u8* hx_disk_array_buffer_get_block(hx_disk_array_buffer* buffer, u64 block);
bool hx_disk_array_buffer_contains(const hx_disk_array_buffer* buffer, u64 block);
void hx_disk_array_buffer_get_range(const hx_disk_array_buffer* buffer, u64* first, u32* count);
// Bit i set when file i has blocks in the range.
const hx_bitmap_t* hx_disk_array_buffer_get_file_bitmap(const hx_disk_array_buffer* buffer);
// File i's I/O: its bytes, their offset in the file and their length
// (padding included only where ready).
u8* hx_disk_array_buffer_get_file_extent(hx_disk_array_buffer* buffer, u32 file, u64* file_offset,
                                         u64* length);
// File i's widening, in bytes.
void hx_disk_array_buffer_get_padding(const hx_disk_array_buffer* buffer, u32 file, u32* head,
                                      u32* tail);

// Head: when the chunk (chunk_offset, chunk_length bytes) starts where the
// widened extent starts and covers its head padding, the head is copied from
// it and takes part. Tail: with a pad sequence, the tail padding is filled
// by repeating it and takes part.
void hx_disk_array_buffer_fill_fixups(hx_disk_array_buffer* buffer, u32 file, u64 chunk_offset,
                                      const u8* chunk, u32 chunk_length, const u8* pad,
                                      u32 pad_length);
// Keeps file i's tail padding from passing byte `limit` of the file: a tail
// that ends past it shrinks, or stops taking part when it lies wholly past.
void hx_disk_array_buffer_clip_tail(hx_disk_array_buffer* buffer, u32 file, u64 limit);
// Bytes of the extents, the records, the bitmap and the object.
u64 hx_disk_array_buffer_get_memory_size(const hx_disk_array_buffer* buffer);

// Reads every file's extent. Bytes past a file's allocation read as zeros
// without I/O. *short_flag as in hx_disk_array_read_blocks: set when any
// file's read came back short. The queue's first error wins over the
// caller's own.
u64 hx_disk_array_read_buffer(hx_disk_array* array, iostat* statistics,
                              hx_disk_array_buffer* buffer, bool* short_flag);
// The block store's name for read_buffer.
u64 hx_disk_array_read_listed_blocks(hx_disk_array* array, iostat* statistics,
                                     hx_disk_array_buffer* buffer, bool* short_flag);
// Grows the array to hold every extent, writes them, refreshes the stored
// count.
u64 hx_disk_array_write_buffer(hx_disk_array* array, iostat* statistics,
                               hx_disk_array_buffer* buffer);
// Before a padded write: a tail pad may only land at or past its file's
// stored end. A tail that would start below it would overwrite stored
// blocks after the written ones, so it stops taking part; a tail wholly at
// or past it stays.
void hx_disk_array_clip_buffer(hx_disk_array* array, hx_disk_array_buffer* buffer);

#endif
