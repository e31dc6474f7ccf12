// Keyed caches: fixed-size keys mapped to fixed-size data items held in slab
// frames (mem_cache.h), on one ageing list ordered by a policy.
//
// Ageing (after an insertion, a lookup and, when asked, hx_cache_get_oldest):
//   LRU  the item moves to the front; the tail is the least recently used;
//   LFU  its use count grows and it moves in front of the items with lower
//        counts (equal counts keep arrival order); the tail is the least
//        frequently used. The walk passes only items with lower counts, so it
//        is linear in the worst case;
//   None nothing moves: insertion order, newest at the tail.
// The tail is the eviction candidate. The cache never evicts on its own:
// hx_cache_insert adds another slab of `item count` frames when full, and
// hx_cache_try_insert refuses instead. The key map is reserved for the whole
// capacity whenever a slab is added, so a non-growing insertion never needs
// to grow the map.
//
// Data pointers handed out stay valid until the item is removed (a removed
// item's data stays readable until a later insertion reuses its frame).
//
// Errors: assertions with the texts below; a slab that cannot be allocated
// ends in the allocator's "Out of memory." assertion.
// Thread safety: none; the owner locks.
#ifndef HALVEX_CONTAINERS_HX_CACHE_H
#define HALVEX_CONTAINERS_HX_CACHE_H

#include "halvex/foundation/hx_types.h"

struct hx_cache;
struct link_t;

// An iterator over the ageing list; embed one with
// hx_cache_iterator_initialise / hx_cache_iterator_finalise, or allocate one
// with hx_cache_iterator_create / hx_cache_iterator_destroy.
struct hx_cache_iterator {
  u32 mag1;         // 0xA5DFE3FA while usable
  hx_cache* cache;  // the cache iterated
  link_t* current;  // the next item's link; the list head at the end
  u32 direction;    // HX_CACHE_FROM_FRONT / HX_CACHE_FROM_TAIL
  u32 mag2;         // 0x8F8DB6DD while usable
};

inline constexpr u32 HX_CACHE_LRU = 0;
inline constexpr u32 HX_CACHE_LFU = 1;
inline constexpr u32 HX_CACHE_NONE = 2;
inline constexpr u32 HX_CACHE_UNKNOWN = 3;

inline constexpr u32 HX_CACHE_FROM_FRONT = 0;  // following next
inline constexpr u32 HX_CACHE_FROM_TAIL = 1;   // following previous

// One slab of item_count frames. item_count 0 asserts "Attempt to create 0
// size cache!"; ageing above 2 asserts "Unknown cache aging algorithm.".
hx_cache* hx_cache_create(u64 item_count, u64 key_size, u64 data_size, u32 aging);
void hx_cache_destroy(hx_cache* cache);
void hx_cache_check(const hx_cache* cache);

// Inserts or overwrites, then ages the item; grows by a slab when full.
void hx_cache_insert(hx_cache* cache, const void* key, const void* data);
// As hx_cache_insert, but false (nothing changed) when a new key finds no
// free frame.
bool hx_cache_try_insert(hx_cache* cache, const void* key, const void* data);
void* hx_cache_lookup(hx_cache* cache, const void* key);  // aged; NULL when absent
void* hx_cache_peek(hx_cache* cache, const void* key);    // not aged
// The tail item's data (aged when asked); NULL when empty.
void* hx_cache_get_oldest(hx_cache* cache, bool age_it);
// Removes the key's item and returns its data. An absent key asserts
// "Attempt to remove non-existent key.".
void* hx_cache_remove(hx_cache* cache, const void* key);
void hx_cache_clear(hx_cache* cache);
u64 hx_cache_get_count(const hx_cache* cache);
u64 hx_cache_get_capacity(const hx_cache* cache);
u64 hx_cache_get_memory_size(const hx_cache* cache);

// "LRU" 0, "LFU" 1, "None" 2 (any case); anything else 3.
u32 hx_cache_aging_from_text(const char* text);
// Another value asserts "Unknown cache enumeration!".
const char* hx_cache_aging_to_text(u32 aging);

// Iterators over the ageing list (direction 0 from the front, 1 from the
// tail; above 1 asserts "Unknown iteration type."). The cache must not
// change while one is in use.
hx_cache_iterator* hx_cache_iterator_create(hx_cache* cache, u32 direction);
void hx_cache_iterator_destroy(hx_cache_iterator* iterator);
void hx_cache_iterator_initialise(hx_cache* cache, u32 direction, hx_cache_iterator* iterator);
void hx_cache_iterator_finalise(hx_cache_iterator* iterator);
// Data of the item at the iterator, then moves on; NULL at the end.
void* hx_cache_iterator_next(hx_cache_iterator* iterator);

#endif
