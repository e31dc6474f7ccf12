// Hash tables: fixed-size keys mapped to fixed-size values by open
// addressing in one contiguous array of buckets.
//
// Keys and values are copied in by value and stored inline, key bytes first,
// then value bytes. Any key bytes are allowed, all-zero keys included:
// occupancy is kept in a bitmap, not in the keys. Keys are hashed with
// cityhash64 and compared byte for byte; lookups never call back into
// caller code. A value size of 0 makes the table a set.
//
// Two kinds, chosen at creation:
//   HASH_TABLE_LINEAR  linear probing; removal shifts later entries of the
//                      probe chain back, so no deletion marks are needed;
//   HASH_TABLE_PRIME   a key-dependent probe step over a prime number of
//                      buckets; removal leaves a deletion mark, entries
//                      never move.
// A table is sized for a maximum number of entries m with ceil(m / 0.75)
// buckets (more for the prime kind); inserting past the maximum doubles it.
//
// Lifetimes: pointers to keys and values returned by the table stay valid
// only until the next insertion, removal from a linear table, clear,
// reserve or copy into the table.
//
// Iteration: hash_table_iterate_start sets an index; hash_table_iterate_next
// returns the entry there and advances the index, until it returns NULL. The
// only change allowed meanwhile is removing the entry just returned with
// hash_table_remove_iterating and the same index. In a linear table whose
// last buckets' probe chain wraps round to bucket 0, such a removal can move
// an entry already visited at the start of the table to the end of it,
// where it is visited again; callers that must see each entry once remove
// every entry they are shown, or use the prime kind.
//
// Errors: preconditions and internal inconsistencies are assertions (see
// hx_assert.h); running out of memory while creating or growing ends in the
// allocator's "Out of memory." assertion. hash_table_try_insert never grows.
// Thread safety: none inside; callers lock around shared tables.
#ifndef HALVEX_FOUNDATION_HX_HASH_H
#define HALVEX_FOUNDATION_HX_HASH_H

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_cityhash.h"
#include "halvex/foundation/hx_types.h"

struct hash_table_t;
struct o_stream;

inline constexpr u32 HASH_TABLE_LINEAR = 0x0D713196;
inline constexpr u32 HASH_TABLE_PRIME = 0x0B315DF2;

// A new empty table for `maximum` entries (0 is taken as 1). Key size 0
// asserts "Key size must by >0."; another kind asserts "Invalid hash table
// type.".
hash_table_t* hash_table_create(u32 kind, u64 maximum, u64 key_size, u64 value_size);
// Frees the table. The pointer is dead afterwards.
void hash_table_destroy(hash_table_t* t);
// Asserts "Hash table is NULL.", "Hash table magic1." or "Hash table
// magic2."; run on entry to every operation.
void hash_table_check(const hash_table_t* t);

// The stored value of `key` (the byte after the stored key, also for a value
// size of 0), or NULL when the key is absent.
void* hash_table_lookup(const hash_table_t* t, const void* key);
// The key's bucket index, or the bucket count when absent.
u64 hash_table_get_index(const hash_table_t* t, const void* key);

// `value` is read for value-size bytes; NULL stores zero bytes.
//
// Adds the key or replaces its value; true when the key was present. May
// grow the table.
bool hash_table_insert(hash_table_t* t, const void* key, const void* value);
// As hash_table_insert, also storing the key's bucket index (after any
// growth) in *index.
bool hash_table_insert_with_index(hash_table_t* t, const void* key, const void* value, u64* index);
// Adds the key only when absent (a present key keeps its value); true when
// it added. May grow the table.
bool hash_table_add(hash_table_t* t, const void* key, const void* value);
// Never grows. Below the maximum: inserts or replaces, true. At the
// maximum: replaces the value of a present key (true), or returns false for
// a new key and changes nothing. *existed (when not NULL) receives whether
// the key was present.
bool hash_table_try_insert(hash_table_t* t, const void* key, const void* value, bool* existed);
// Removes the key; true when it was present.
bool hash_table_remove(hash_table_t* t, const void* key);
// As hash_table_remove during an iteration, keeping *index valid (see the
// iteration note above).
bool hash_table_remove_iterating(hash_table_t* t, const void* key, u64* index);
// Empties every bucket; size and maximum stay.
void hash_table_clear(hash_table_t* t);
// Rebuilds the table for max(1, count, n) entries when that differs from the
// maximum (so it may shrink).
void hash_table_reserve(hash_table_t* t, u64 n);

// Index of the first occupied bucket, or the bucket count when empty.
void hash_table_iterate_start(const hash_table_t* t, u64* index);
// NULL when *index is at or past the bucket count. Otherwise returns the
// key of the entry at *index, stores a pointer to its value in *value (NULL
// for a value size of 0; value may be NULL) and advances *index to the next
// occupied bucket or the bucket count. The bucket must be occupied: "Must
// not dereference an empty bucket.".
const void* hash_table_iterate_next(const hash_table_t* t, u64* index, void** value);

// A new array (element size = key size) of copies of all keys, in bucket
// order; the caller destroys it.
array_t* hash_table_to_array(const hash_table_t* t);
// Makes `destination` a copy of `source`; the two must differ: "Source and
// destination must be different.".
void hash_table_copy(hash_table_t* destination, const hash_table_t* source);
// A new independent copy.
hash_table_t* hash_table_duplicate(const hash_table_t* t);

u64 hash_table_get_count(const hash_table_t* t);
u64 hash_table_get_key_size(const hash_table_t* t);
u64 hash_table_get_value_size(const hash_table_t* t);
u64 hash_table_get_bucket_count(const hash_table_t* t);
// Entries the table is sized for.
u64 hash_table_get_maximum(const hash_table_t* t);
// Bytes held: buckets, bitmaps and the table object.
u64 hash_table_get_memory_size(const hash_table_t* t);
// Writes "\n%s: hash table statistics is not tracked in current build.\n"
// with `name` to the stream.
void hash_table_print_statistics(const hash_table_t* t, const char* name, o_stream* stream);

#endif
