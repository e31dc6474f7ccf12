// Slab object caches: fixed-size frames carved from memory regions (slabs)
// that the owner supplies, one free list per slab.
//
// The cache allocates nothing per frame: a free frame holds the address of
// the next free frame of its slab in its first 8 bytes, and each slab keeps
// one allocated bit per frame (made when the slab is added). The bits, not
// the frames' contents, tell allocated frames from free ones, so user data
// that looks like a free link cannot confuse mem_cache_next_allocated, and a
// pointer into the middle of a frame or a second free of the same frame is
// refused ("Invalid slab frame: %p.") instead of corrupting the free list.
//
// Frames are taken from the first slab (in the order added) that has one.
// The owner frees the regions: mem_cache_remove_empty_slab hands back a
// region whose frames are all free.
//
// Errors: assertions (texts below). Thread safety: none; the owner locks.
#ifndef HALVEX_CONTAINERS_HX_MEM_CACHE_H
#define HALVEX_CONTAINERS_HX_MEM_CACHE_H

#include "halvex/foundation/hx_types.h"

struct mem_cache;

// An empty cache of frames of object_size rounded up to 16 bytes; object
// size 0 asserts "Frame size is too small.".
mem_cache* mem_cache_create(u64 object_size);
// Slabs still present assert "Destroying cache with %lu allocated slab(s).".
void mem_cache_destroy(mem_cache* cache);
// "Is NULL.", "MAG1.", "MAG2.", "Slabs array is NULL."; per slab "Is NULL.",
// "Mag1", "Mag2", "Slab data is NULL.".
void mem_cache_check(const mem_cache* cache);

// n x frame size + 15: a region size that holds n frames at any alignment.
u64 mem_cache_get_slab_size(const mem_cache* cache, u64 n);
// Adds the region as a slab with its frames free. A region already added
// asserts "Slab already added."; one without room for a frame "No frames
// can be stored on this slab.".
void mem_cache_add_slab(mem_cache* cache, void* region, u64 size);
// A free frame, or NULL when no slab has one.
void* mem_cache_allocate(mem_cache* cache);
// Takes an allocated frame back; anything else asserts "Invalid slab frame: %p.".
void mem_cache_free(mem_cache* cache, void* frame);
// Removes the first slab with no allocated frame and returns its region;
// NULL when there is none.
void* mem_cache_remove_empty_slab(mem_cache* cache);
// The next allocated frame after `frame` (from the start when NULL), in
// slab order then address order; NULL at the end. A frame not in any slab
// asserts "Invalid slab frame: %p.".
void* mem_cache_next_allocated(const mem_cache* cache, const void* frame);
bool mem_cache_is_frame_start(const mem_cache* cache, const void* address);

u64 mem_cache_get_frame_size(const mem_cache* cache);
u64 mem_cache_get_slab_count(const mem_cache* cache);
u64 mem_cache_get_capacity(const mem_cache* cache);
u64 mem_cache_get_allocated_count(const mem_cache* cache);
u64 mem_cache_get_free_count(const mem_cache* cache);
u64 mem_cache_get_memory_size(const mem_cache* cache);  // region bytes

#endif
