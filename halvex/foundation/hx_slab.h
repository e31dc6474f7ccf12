// The slab: runs of equal frames handed out from one region given to it.
//
// A slab does not own its region: the caller gives it an address and a size
// (or a memory block) and takes the region back from mb_slab_destroy. The
// region holds size / frame_size whole frames; an allocation is a run of
// consecutive frames, always the lowest free run that is long enough.
//
// The slab remembers the length of every live allocation by its first frame.
// Freeing deletes that record, so a stale or repeated free of an address is
// refused by an assertion instead of releasing frames that a later
// allocation now uses.
//
// Errors: every misuse (a frame size of 0, a region without a whole frame,
// freeing an address that is not a live allocation, destroying a slab with
// frames in use) is an assertion with the texts given below. A request that
// finds no free run is not an error: it answers NULL.
//
// Thread safety: none. A slab is used under its owner's lock (the huge-page
// pool's mutex, for example).
#ifndef HALVEX_FOUNDATION_HX_SLAB_H
#define HALVEX_FOUNDATION_HX_SLAB_H

#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 MB_SLAB_MAG1 = 0x669691F3;
inline constexpr u32 MB_SLAB_MAG2 = 0xCEBE578E;

// Check strengths of mb_slab_check.
inline constexpr u32 MB_SLAB_CHECK_QUICK = 0x31EC0A15;  // pointer and guard words
inline constexpr u32 MB_SLAB_CHECK_FULL = 0x31EC0A17;   // + the frame count

struct mb_slab;

// ------------------------------------------------------------ create, check, destroy

// A slab of frame_size-byte frames over [base, base + size). Asserts "Frame
// size 0." for a frame size of 0 and "Frame count invalid." when the region
// holds no whole frame; NULL when such a handler returns. The region is not
// touched: the slab keeps its bookkeeping in the library allocator.
mb_slab* mb_slab_create(void* base, u64 size, u64 frame_size);
// The same over a memory block (its address and length).
mb_slab* mb_slab_create_on_block(const hx_block* block, u64 frame_size);

// Asserts "Is NULL.", "MAG1." or "MAG2."; with MB_SLAB_CHECK_FULL also
// "Allocated frame count is wrong: %lu vs. %lu." (frames marked in use vs.
// the count kept). True when all is well.
bool mb_slab_check(const mb_slab* slab, u32 strength);

// Frees the slab's bookkeeping. Asserts "Destroying slab with %lu allocated
// frame(s)." while frames are in use. When `block` is not NULL it receives
// the region's address and size, so that the caller can free the region.
void mb_slab_destroy(mb_slab* slab, hx_block* block);

// ------------------------------------------------------------ allocate, free

// The address of the first of n consecutive free frames (the lowest such
// run), or NULL when there is none or n is 0.
void* mb_slab_allocate_frames(mb_slab* slab, u64 n);
// mb_slab_allocate_frames for the frames that `bytes` needs, rounded up.
void* mb_slab_allocate(mb_slab* slab, u64 bytes);

// Frees the allocation that starts in the frame of `address`. Asserts
// "Invalid slab frame: %p." outside the region, "Frame not allocated." when
// the frame is not in use (a repeated free) or the allocation's frames are
// not all in use, and "Frame not found." when the frame is in use but no
// allocation starts there (an address inside another allocation, or a stale
// address whose frame a later allocation covers).
void mb_slab_free(mb_slab* slab, void* address);

// Frames of the live allocation starting at `address` times the frame size;
// asserts "Frame not found." (and answers 0) when none starts there.
u64 mb_slab_get_allocation_size(const mb_slab* slab, const void* address);

// The address of the next frame in use after the frame of `address` (from
// frame 0 when `address` is NULL), or NULL. Visits every frame in use, not
// only the first of each allocation. "Invalid slab frame: %p." outside the
// region.
void* mb_slab_next_allocated_frame(const mb_slab* slab, const void* address);

// True when base <= address < base + size.
bool mb_slab_contains(const mb_slab* slab, const void* address);

// ------------------------------------------------------------ figures

u64 mb_slab_get_size(const mb_slab* slab);
u64 mb_slab_get_frame_size(const mb_slab* slab);
u64 mb_slab_get_frame_count(const mb_slab* slab);
u64 mb_slab_get_allocated_frames(const mb_slab* slab);
u64 mb_slab_get_free_frames(const mb_slab* slab);  // frame count - allocated

#endif
