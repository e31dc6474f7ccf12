// Aligned blocks: memory from the library allocator whose address is a
// multiple of a power of two from 2 to 1 MiB.
//
// Each block is carved from one thin block of size + alignment + 32 bytes.
// The 32 bytes right before the aligned address hold a header: a magic word,
// the requested size, the offset of the aligned address from the start of
// the thin block, and the alignment. Every entry that takes a block checks
// the magic and asserts "Not an aligned memory block." without it.
//
// Ownership: the caller owns a block until mb_aligned_free. Reallocation may
// move it (the contents and the alignment are kept).
//
// Failures: an alignment that is not a power of two from 2 to 0x100000
// asserts "Invalid alignment.". The plain entries go through the
// allocator's emergency levels and end in its "Out of memory." assertion;
// the try entries return NULL or false instead. The no-heap entries use the
// allocator's no-heap entries (large blocks get a mapping of their own).
//
// Thread safety: no state of its own; any thread may use its own blocks.
#ifndef HALVEX_FOUNDATION_HX_ALIGNED_H
#define HALVEX_FOUNDATION_HX_ALIGNED_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 MB_ALIGNED_MAGIC = 0xE0A17A8F;
inline constexpr u64 MB_ALIGNED_HEADER_SIZE = 32;
inline constexpr u64 MB_ALIGNED_MAX_ALIGNMENT = 0x100000;

void* mb_aligned_allocate(u64 size, u64 alignment);
void* mb_aligned_try_allocate(u64 size, u64 alignment);
void* mb_aligned_allocate_no_heap(u64 size, u64 alignment);
void* mb_aligned_try_allocate_no_heap(u64 size, u64 alignment);

// Resizes *block to `size`, keeping its alignment and the first min(old,
// new) bytes, and stores the new address. The try form returns false and
// leaves *block as it was when memory is short.
void mb_aligned_reallocate(void** block, u64 size);
bool mb_aligned_try_reallocate(void** block, u64 size);

// Frees a block; NULL is ignored.
void mb_aligned_free(void* block);
// The requested size.
u64 mb_aligned_get_size(const void* block);
// Bytes that the block costs: requested size + offset + 32.
u64 mb_aligned_get_footprint(const void* block);
// The size a request really gets: `size` unchanged.
u64 mb_aligned_round_size(u64 size, u64 alignment);

#endif
