// The huge-page pool: one process-wide region of huge pages carved into
// 2 MiB frames for the block store's large buffers, with aligned memory
// (4096 bytes) as the fallback.
//
// The pool is disabled while its limit is 0 (the block store sets 0 at
// start-up); every request then falls back. With a limit set, the first
// request takes a huge-page region of the limit's size (hx_huge_page.h) and
// lays a slab of 2 MiB frames over it (hx_slab.h); when the region cannot be
// had, the pool disables itself and requests fall back from then on.
//
// Lifetime: huge_pool_initialise ... huge_pool_finalise (a stage of library
// initialisation); the huge-page package must be initialised around it.
// Every block from huge_pool_alloc goes back through huge_pool_free.
//
// Thread safety: any thread may call any entry; the pool's mutex "Huge Pool
// Mutex" guards its state.
#ifndef HALVEX_FOUNDATION_HX_HUGE_POOL_H
#define HALVEX_FOUNDATION_HX_HUGE_POOL_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 HUGE_POOL_MAG1 = 0xFBFF585B;
inline constexpr u32 HUGE_POOL_MAG2 = 0xA82EF6A0;
inline constexpr u32 HUGE_POOL_MAG1_FINALISED = 0x0400A7A4;
inline constexpr u32 HUGE_POOL_MAG2_FINALISED = 0x57D1095F;
inline constexpr u64 HUGE_POOL_FRAME_SIZE = 0x200000;  // 2 MiB

// Sets up the pool, disabled (limit 0). False when its mutex cannot be made.
bool huge_pool_initialise();
// Gives the region back (it must hold no allocation) and ends the pool.
void huge_pool_finalise();

// Sets the pool's size and then the huge-page package's limit to the same
// value, returning that error stack (hx_error.h) or 0. 0 disables the pool.
u64 huge_pool_set_limit(u64 bytes);

// Frames of the pool, else mb_aligned_allocate(size, 4096) (never NULL
// unless the allocator's "Out of memory." handler returns).
void* huge_pool_alloc(u64 size);
// The same with mb_aligned_try_allocate: may answer NULL.
void* huge_pool_try_alloc(u64 size);
// Back to the pool's frames when the address lies in its region, else to
// mb_aligned_free.
void huge_pool_free(void* address);

// From the pool for an address in its region (true; the frames' size), else
// from the huge-page package (mb_hp_is_huge, mb_hp_get_size).
bool huge_pool_is_huge(const void* address);
u64 huge_pool_get_size(const void* address);

// The slab's figures; 0 while the pool has no region.
u64 huge_pool_get_frame_count();
u64 huge_pool_get_allocated_frames();
u64 huge_pool_get_free_frames();

#endif
