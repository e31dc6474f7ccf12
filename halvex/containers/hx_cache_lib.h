// Cache library: a bounded cache of entries keyed by non-zero u64 keys, with
// a life-cycle status per entry, one recency list per status, references
// that pin entries, locking of modified entries and iterators over status
// ranges. It does no I/O: its owner decides what to load, what to evict
// (hx_cache_lib_get_lowest hands out the oldest unreferenced entry) and when
// locked entries are written back and unlocked.
//
// Statuses:
//   0 free         no key, available
//   1 unreferenced holds a key, no references, not locked (eviction candidates)
//   2 referenced   at least one reference, not locked
//   3 locked       modified and unreferenced: unlock before evicting
//   4 locked, referenced
//   5 initialising handed out by hx_cache_lib_allocate, key 0 until
//                  hx_cache_lib_initialise_reference
// Every change of status puts the entry at the front (most recent) of its
// new list, also a change to the same status.
//
// A cache either stores caller pointers (pointer cache, item size 0) or owns
// an item of item-size bytes per entry (item cache); an entry's data pointer
// is the caller's pointer or the entry's own item.
//
// References belong to the caller that received them and end with
// hx_cache_lib_reference_release, hx_cache_lib_drop, hx_cache_lib_drop_release
// or hx_cache_lib_deallocate. Dropping an entry leaves its references stale
// (item 0, no entry); hx_cache_lib_get_referenced_item re-binds a stale one
// when its key is cached again. Released references are kept by the cache for
// reuse, so a hit (get_reference + release) allocates nothing once warm.
// Every reference must end before the cache is destroyed.
//
// Errors: every misuse is an assertion (texts in the source); every public
// operation checks the cache at the normal strength first. Running out of
// memory ends in the allocator's "Out of memory." assertion.
// Thread safety: none; the owner serialises access.
#ifndef HALVEX_CONTAINERS_HX_CACHE_LIB_H
#define HALVEX_CONTAINERS_HX_CACHE_LIB_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct hx_cache_lib;
struct cache_reference;
struct hx_cache_lib_iterator;

inline constexpr u32 CACHE_LIB_FREE = 0;
inline constexpr u32 CACHE_LIB_UNREFERENCED = 1;
inline constexpr u32 CACHE_LIB_REFERENCED = 2;
inline constexpr u32 CACHE_LIB_LOCKED = 3;
inline constexpr u32 CACHE_LIB_LOCKED_REFERENCED = 4;
inline constexpr u32 CACHE_LIB_INITIALISING = 5;

// ------------------------------------------------------------- creation, bulk
// `minimum` free entries are made up front; more are made on demand up to
// `maximum`. The item size is taken as 0 for pointer caches.
hx_cache_lib* hx_cache_lib_create(bool stores_pointers, u64 item_size, u64 minimum, u64 maximum);
// Drops every entry, frees everything the cache holds.
void hx_cache_lib_destroy(hx_cache_lib* cache);
// Every status 4 entry becomes 2, every status 3 entry 1.
void hx_cache_lib_unlock_all(hx_cache_lib* cache);
void hx_cache_lib_check(const hx_cache_lib* cache, hx_check_strength strength);

// ------------------------------------------------------------- keyed
// `data`: item caches copy item-size bytes from it (when not NULL); pointer
// caches store it. A present key asserts "...Already mapped.".
void hx_cache_lib_add(hx_cache_lib* cache, u64 key, void* data);  // status 1
void hx_cache_lib_insert(hx_cache_lib* cache, u64 key, void* data,
                         cache_reference** reference);  // status 2 + a reference
// NULL when absent; otherwise status 4 if locked else 2, and a new reference.
cache_reference* hx_cache_lib_get_reference(hx_cache_lib* cache, u64 key,
                                            cache_reference** reference);
bool hx_cache_lib_contains_key(hx_cache_lib* cache, u64 key);
void* hx_cache_lib_get_data_key(hx_cache_lib* cache, u64 key);                  // NULL when absent
void hx_cache_lib_drop_key(hx_cache_lib* cache, u64 key);                       // item caches
void hx_cache_lib_drop_release_key(hx_cache_lib* cache, u64 key, void** data);  // pointer caches
void hx_cache_lib_lock_key(hx_cache_lib* cache, u64 key);
bool hx_cache_lib_is_locked_key(hx_cache_lib* cache, u64 key);
void hx_cache_lib_unlock_key(hx_cache_lib* cache, u64 key);
void hx_cache_lib_promote_key(hx_cache_lib* cache, u64 key);  // front of its list
void hx_cache_lib_demote_key(hx_cache_lib* cache, u64 key);   // tail of its list

// ------------------------------------------------------------- eviction
// The oldest entry of list 1 (or of list 2 when list 1 is empty and
// include_referenced), made status 2 at the tail of list 2, with a new
// reference; NULL when none.
cache_reference* hx_cache_lib_get_lowest(hx_cache_lib* cache, bool include_referenced,
                                         cache_reference** reference);
u64 hx_cache_lib_get_lowest_key(hx_cache_lib* cache, bool include_referenced);
// Item caches: a free entry in status 5, key 0, with a reference; the caller
// fills the item, then initialises or deallocates it.
cache_reference* hx_cache_lib_allocate(hx_cache_lib* cache, cache_reference** reference);
void hx_cache_lib_initialise_reference(hx_cache_lib* cache, cache_reference* reference, u64 key);
void hx_cache_lib_deallocate(cache_reference* reference);

// ------------------------------------------------------------- references
void* hx_cache_lib_reference_get_item(const cache_reference* reference);  // NULL when stale
// Live: the item; stale: re-binds when the key is cached again. *item is
// the item or NULL.
void hx_cache_lib_get_referenced_item(cache_reference* reference, void** item);
u64 hx_cache_lib_reference_get_key(const cache_reference* reference);
bool hx_cache_lib_reference_is_valid(const cache_reference* reference);
bool hx_cache_lib_reference_is_locked(const cache_reference* reference);
cache_reference* hx_cache_lib_reference_create_copy(cache_reference* reference);
void hx_cache_lib_reference_release(cache_reference* reference);
void hx_cache_lib_reference_mark_dirty(cache_reference* reference);  // status 4
void hx_cache_lib_unlock(cache_reference* reference);                // 4 -> 2
void hx_cache_lib_promote(cache_reference* reference);
void hx_cache_lib_demote(cache_reference* reference);
void hx_cache_lib_drop(cache_reference* reference);                       // item caches
void hx_cache_lib_drop_release(cache_reference* reference, void** data);  // pointer caches
void hx_cache_lib_reference_check(const cache_reference* reference, hx_check_strength strength);

// ------------------------------------------------------------- iterators
// Over statuses first .. last (1 <= first <= last <= 4), list by list, each
// from its front. An entry an iterator stands on cannot be dropped except
// through hx_cache_lib_iterator_drop. An owner that changes the status of
// the current entry rewinds the iterator rather than advancing it.
hx_cache_lib_iterator* hx_cache_lib_get_first_reference(hx_cache_lib* cache, u32 first_status,
                                                        u32 last_status);
void* hx_cache_lib_iterator_get_item(const hx_cache_lib_iterator* iterator);  // NULL at the end
void hx_cache_lib_iterator_next(hx_cache_lib_iterator* iterator);
void hx_cache_lib_iterator_rewind(hx_cache_lib_iterator* iterator);
// Moves on, then drops the entry it stood on. Pointer caches store the
// dropped pointer in *data (data must not be NULL); item caches store NULL
// when data is given.
void hx_cache_lib_iterator_drop(hx_cache_lib_iterator* iterator, void** data);
void hx_cache_lib_iterator_destroy(hx_cache_lib_iterator* iterator);
void hx_cache_lib_iterator_check(const hx_cache_lib_iterator* iterator, hx_check_strength strength);

// ------------------------------------------------------------- queries
bool hx_cache_lib_are_status(const hx_cache_lib* cache, u32 status);
bool hx_cache_lib_has_unreferenced(const hx_cache_lib* cache);  // 1 or 3
bool hx_cache_lib_has_referenced(const hx_cache_lib* cache);    // 2 or 4
bool hx_cache_lib_has_unlocked(const hx_cache_lib* cache);      // 1 or 2
bool hx_cache_lib_has_locked(const hx_cache_lib* cache);        // 3 or 4
bool hx_cache_lib_is_all_free(const hx_cache_lib* cache);       // 1 .. 5 empty
bool hx_cache_lib_is_full(const hx_cache_lib* cache);
u64 hx_cache_lib_get_free_count(const hx_cache_lib* cache);
u64 hx_cache_lib_get_locked_count(const hx_cache_lib* cache);
u64 hx_cache_lib_get_count(const hx_cache_lib* cache);  // entries allocated
u64 hx_cache_lib_get_maximum(const hx_cache_lib* cache);
bool hx_cache_lib_is_pointer_cache(const hx_cache_lib* cache);
// Entries on the list of `status` (for tests and statistics).
u64 hx_cache_lib_get_status_count(const hx_cache_lib* cache, u32 status);
// Status of the key's entry, or CACHE_LIB_FREE when absent.
u32 hx_cache_lib_get_key_status(hx_cache_lib* cache, u64 key);

#endif
