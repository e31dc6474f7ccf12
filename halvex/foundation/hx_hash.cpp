// Hash tables over one array of buckets plus an occupancy bitmap (and, for
// the prime kind, a bitmap of deletion marks).
//
// Sizing keeps the load at or below 0.75 plus one entry: a table for m
// entries has b = ceil(m / 0.75) buckets (b > m always), and the insertion
// that finds m entries already stored lands in the old buckets first, then
// the table is rebuilt for 2m. So every probe meets an empty bucket.
#include "halvex/foundation/hx_hash.h"

#include <cmath>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_stream.h"

namespace {
constexpr u32 HASH_TABLE_MAG1 = 0x904571A3;
constexpr u32 HASH_TABLE_MAG2 = 0xDC14A4C7;
}  // namespace

struct hash_table_t {
  u32 mag1;                   // HASH_TABLE_MAG1
  u32 kind;                   // HASH_TABLE_LINEAR or HASH_TABLE_PRIME
  u64 bucket_count;           // b
  u64 count;                  // keys stored, <= maximum after every operation
  u64 maximum;                // entries the table is sized for, >= 1, < b
  u64 entry_size;             // key_size + value_size
  u64 key_size;               // >= 1
  u64 value_size;             // may be 0 (a set)
  array_t* entries;           // b elements of entry_size bytes: key, then value
  u8* slots;                  // array_get_data(entries), refreshed when it moves
  hx_bitmap_t* occupied;      // bit i: bucket i holds an entry
  const u64* occupied_words;  // hx_bitmap_get_words(occupied), for probing
  hx_bitmap_t* deleted;       // prime kind: bucket i emptied by a removal; else NULL
  u32 mag2;                   // HASH_TABLE_MAG2
};

namespace {

u64 bucket_count_for(u32 kind, u64 maximum) {
  u64 b = static_cast<u64>(std::ceil(static_cast<double>(maximum) / 0.75));
  if (b <= maximum) b = maximum + 1;
  if (kind == HASH_TABLE_PRIME) {
    while (!misc_is_prime(b)) b++;
  }
  return b;
}

inline u8* entry(const hash_table_t* t, u64 i) { return t->slots + i * t->entry_size; }

inline u64 home_of(const hash_table_t* t, const void* key) {
  const u64 hash = t->key_size == 8 ? cityhash64_8(key) : cityhash64(key, t->key_size);
  return hash % t->bucket_count;
}

// Probing tests occupancy on every step: straight from the words, since
// the probe keeps i below the bucket count itself.
inline bool is_occupied(const hash_table_t* t, u64 i) {
  return (t->occupied_words[i / 64] >> (i % 64)) & 1;
}

// Byte comparison of two keys, with the common key sizes compared as words.
inline bool keys_equal(const u8* a, const void* b, u64 size) {
  u64 x[2];
  u64 y[2];
  switch (size) {
    case 8:
      std::memcpy(x, a, 8);
      std::memcpy(y, b, 8);
      return x[0] == y[0];
    case 16:
      std::memcpy(x, a, 16);
      std::memcpy(y, b, 16);
      return x[0] == y[0] && x[1] == y[1];
    default:
      return std::memcmp(a, b, size) == 0;
  }
}

// Points the cached word pointer at the current occupancy bitmap.
inline void set_occupied(hash_table_t* t, hx_bitmap_t* occupied) {
  t->occupied = occupied;
  t->occupied_words = occupied != nullptr ? hx_bitmap_get_words(occupied) : nullptr;
}

// Next occupied bucket at or after i, or the bucket count.
u64 next_occupied(const hash_table_t* t, u64 i) {
  if (i >= t->bucket_count) return t->bucket_count;
  u64 found = t->bucket_count;
  if (hx_bitmap_find_value_in_range(t->occupied, true, i, t->bucket_count - i, &found)) {
    return found;
  }
  return t->bucket_count;
}

struct Probe {
  bool found;     // the key is stored at `index`
  u64 index;      // where the key is, when found
  u64 insert_at;  // where it would go, HX_NONE64 when nowhere
};

Probe probe_linear(const hash_table_t* t, const void* key) {
  const u64 b = t->bucket_count;
  u64 i = home_of(t, key);
  for (u64 step = 0; step < b; step++) {
    if (!is_occupied(t, i)) return {false, 0, i};
    if (keys_equal(entry(t, i), key, t->key_size)) return {true, i, HX_NONE64};
    i = i + 1 == b ? 0 : i + 1;
  }
  return {false, 0, HX_NONE64};
}

// b is prime and 0 < step < b, so the sequence visits every bucket.
Probe probe_prime(const hash_table_t* t, const void* key) {
  const u64 b = t->bucket_count;
  const u64 home = home_of(t, key);
  const u64 step = home == 0 ? 1 : home;
  u64 i = home;
  u64 insert_at = HX_NONE64;
  for (u64 n = 0; n < b; n++) {
    if (!is_occupied(t, i)) {
      if (insert_at == HX_NONE64) insert_at = i;
      if (!hx_bitmap_test_bit(t->deleted, i)) return {false, 0, insert_at};
    } else if (keys_equal(entry(t, i), key, t->key_size)) {
      return {true, i, HX_NONE64};
    }
    i = b - i > step ? i + step : i + step - b;
  }
  return {false, 0, insert_at};
}

inline Probe probe(const hash_table_t* t, const void* key) {
  return t->kind == HASH_TABLE_LINEAR ? probe_linear(t, key) : probe_prime(t, key);
}

void store_value(hash_table_t* t, u64 i, const void* value) {
  if (t->value_size == 0) return;
  u8* slot = entry(t, i) + t->key_size;
  if (value != nullptr) {
    std::memmove(slot, value, t->value_size);
  } else {
    std::memset(slot, 0, t->value_size);
  }
}

// Inserts or (with replace) updates; true when the key was present. The
// key's bucket goes to *index. False with *index = HX_NONE64 only after a
// failed assertion whose handler returned.
bool put(hash_table_t* t, const void* key, const void* value, bool replace, u64* index) {
  const Probe p = probe(t, key);
  if (p.found) {
    if (replace) store_value(t, p.index, value);
    *index = p.index;
    return true;
  }
  if (p.insert_at == HX_NONE64) {
    HX_FAIL("No bucket left to add a new entry.");
    *index = HX_NONE64;
    return false;
  }
  hx_bitmap_set_bit(t->occupied, p.insert_at);
  if (t->deleted != nullptr) hx_bitmap_clear_bit(t->deleted, p.insert_at);
  t->count++;
  std::memmove(entry(t, p.insert_at), key, t->key_size);
  store_value(t, p.insert_at, value);
  *index = p.insert_at;
  return false;
}

// Rebuilds the buckets for a maximum of n, re-inserting every entry in
// bucket order.
void rebuild(hash_table_t* t, u64 n) {
  const u64 old_count = t->count;
  const u64 old_buckets = t->bucket_count;
  array_t* old_entries = t->entries;
  u8* old_slots = t->slots;
  hx_bitmap_t* old_occupied = t->occupied;
  hx_bitmap_t* old_deleted = t->deleted;

  const u64 b = bucket_count_for(t->kind, n);
  t->entries = array_create_with_length(t->entry_size, b);
  t->slots = static_cast<u8*>(array_get_data(t->entries));
  set_occupied(t, hx_bitmap_create(b));
  t->deleted = t->kind == HASH_TABLE_PRIME ? hx_bitmap_create(b) : nullptr;
  t->bucket_count = b;
  t->count = 0;
  t->maximum = n;

  u64 i = 0;
  while (hx_bitmap_find_value_in_range(old_occupied, true, i, old_buckets - i, &i)) {
    const u8* e = old_slots + i * t->entry_size;
    u64 at = 0;
    if (put(t, e, e + t->key_size, false, &at)) HX_FAIL("Found duplicate mapping!");
    if (++i >= old_buckets) break;
  }
  HX_ASSERT(t->count == old_count, "Entry count differ in resized table.");

  array_destroy(old_entries);
  hx_bitmap_destroy(old_occupied);
  hx_bitmap_destroy(old_deleted);
}

// Insert with growth: when the key was new and the table already held its
// maximum, the table doubles right after the insertion.
bool insert_growing(hash_table_t* t, const void* key, const void* value, bool replace, u64* index) {
  hash_table_check(t);
  const u64 before = t->count;
  const bool existed = put(t, key, value, replace, index);
  if (!existed && *index != HX_NONE64 && before >= t->maximum) {
    rebuild(t, 2 * t->maximum);
    *index = probe(t, key).index;
  }
  return existed;
}

inline bool in_cyclic_range(u64 h, u64 lo, u64 hi) {
  return lo <= hi ? (lo <= h && h <= hi) : (h >= lo || h <= hi);
}

bool remove_key(hash_table_t* t, const void* key, u64* index) {
  hash_table_check(t);
  const Probe p = probe(t, key);
  if (!p.found) return false;
  u64 hole = p.index;
  hx_bitmap_clear_bit(t->occupied, hole);
  t->count--;
  if (index != nullptr && *index == hole) *index = next_occupied(t, hole + 1);
  if (t->kind == HASH_TABLE_PRIME) {
    hx_bitmap_set_bit(t->deleted, hole);
    return true;
  }
  // Backward shift: pull later members of the probe chain into the hole
  // unless their home lies between the hole and where they sit.
  const u64 b = t->bucket_count;
  u64 pos = hole + 1 == b ? 0 : hole + 1;
  for (u64 steps = 0; steps < b && is_occupied(t, pos); steps++) {
    const u64 h = home_of(t, entry(t, pos));
    const u64 lo = hole + 1 == b ? 0 : hole + 1;
    if (!in_cyclic_range(h, lo, pos)) {
      std::memcpy(entry(t, hole), entry(t, pos), t->entry_size);
      hx_bitmap_set_bit(t->occupied, hole);
      hx_bitmap_clear_bit(t->occupied, pos);
      // The moved entry must still be visited by a running iteration.
      if (index != nullptr && hole < *index && *index <= pos) *index = hole;
      hole = pos;
    }
    pos = pos + 1 == b ? 0 : pos + 1;
  }
  return true;
}

hash_table_t* new_table(u32 kind, u64 maximum, u64 key_size, u64 value_size) {
  hash_table_t* t = static_cast<hash_table_t*>(mb_allocate(sizeof(hash_table_t)));
  hx_guard_set(t, HASH_TABLE_MAG1, HASH_TABLE_MAG2);
  t->kind = kind;
  t->count = 0;
  t->maximum = maximum;
  t->entry_size = key_size + value_size;
  t->key_size = key_size;
  t->value_size = value_size;
  t->bucket_count = 0;
  t->entries = nullptr;
  t->slots = nullptr;
  set_occupied(t, nullptr);
  t->deleted = nullptr;
  return t;
}

}  // namespace

// ------------------------------------------------- creation and destruction

hash_table_t* hash_table_create(u32 kind, u64 maximum, u64 key_size, u64 value_size) {
  HX_ASSERT(key_size > 0, "Key size must by >0.");
  HX_ASSERT(kind == HASH_TABLE_LINEAR || kind == HASH_TABLE_PRIME, "Invalid hash table type.");
  HX_ASSERT(value_size <= ~u64{0} - key_size, "Requested array size is too large.");
  if (key_size == 0 || (kind != HASH_TABLE_LINEAR && kind != HASH_TABLE_PRIME) ||
      value_size > ~u64{0} - key_size) {
    return nullptr;
  }
  if (maximum == 0) maximum = 1;
  hash_table_t* t = new_table(kind, maximum, key_size, value_size);
  t->bucket_count = bucket_count_for(kind, maximum);
  t->entries = array_create_with_length(t->entry_size, t->bucket_count);
  t->slots = static_cast<u8*>(array_get_data(t->entries));
  set_occupied(t, hx_bitmap_create(t->bucket_count));
  if (kind == HASH_TABLE_PRIME) t->deleted = hx_bitmap_create(t->bucket_count);
  return t;
}

void hash_table_destroy(hash_table_t* t) {
  if (t == nullptr) return;
  hash_table_check(t);
  array_destroy(t->entries);
  hx_bitmap_destroy(t->occupied);
  hx_bitmap_destroy(t->deleted);
  t->entries = nullptr;
  t->slots = nullptr;
  set_occupied(t, nullptr);
  t->deleted = nullptr;
  hx_guard_clear(t, HASH_TABLE_MAG1, HASH_TABLE_MAG2);
  mb_free(t);
}

void hash_table_check(const hash_table_t* t) {
  HX_GUARD_CHECK(t, HASH_TABLE_MAG1, HASH_TABLE_MAG2, "Hash table is NULL.", "Hash table magic1.",
                 "Hash table magic2.");
}

// ------------------------------------------------------------------ lookups

void* hash_table_lookup(const hash_table_t* t, const void* key) {
  hash_table_check(t);
  const Probe p = probe(t, key);
  return p.found ? entry(t, p.index) + t->key_size : nullptr;
}

u64 hash_table_get_index(const hash_table_t* t, const void* key) {
  hash_table_check(t);
  const Probe p = probe(t, key);
  return p.found ? p.index : t->bucket_count;
}

// ----------------------------------------------------------------- changes

bool hash_table_insert(hash_table_t* t, const void* key, const void* value) {
  u64 index = 0;
  return insert_growing(t, key, value, true, &index);
}

bool hash_table_insert_with_index(hash_table_t* t, const void* key, const void* value, u64* index) {
  u64 at = 0;
  const bool existed = insert_growing(t, key, value, true, &at);
  if (index != nullptr) *index = at;
  return existed;
}

bool hash_table_add(hash_table_t* t, const void* key, const void* value) {
  u64 index = 0;
  return !insert_growing(t, key, value, false, &index);
}

bool hash_table_try_insert(hash_table_t* t, const void* key, const void* value, bool* existed) {
  hash_table_check(t);
  const Probe p = probe(t, key);
  if (existed != nullptr) *existed = p.found;
  if (p.found) {
    store_value(t, p.index, value);
    return true;
  }
  if (t->count >= t->maximum) return false;
  u64 index = 0;
  put(t, key, value, true, &index);
  return index != HX_NONE64;
}

bool hash_table_remove(hash_table_t* t, const void* key) { return remove_key(t, key, nullptr); }

bool hash_table_remove_iterating(hash_table_t* t, const void* key, u64* index) {
  return remove_key(t, key, index);
}

void hash_table_clear(hash_table_t* t) {
  hash_table_check(t);
  hx_bitmap_clear_all(t->occupied);
  if (t->deleted != nullptr) hx_bitmap_clear_all(t->deleted);
  t->count = 0;
}

void hash_table_reserve(hash_table_t* t, u64 n) {
  hash_table_check(t);
  // A maximum of 0 would leave a one-bucket table that a second key could
  // never enter: the table keeps room for at least one entry.
  u64 m = n > t->count ? n : t->count;
  if (m == 0) m = 1;
  if (m != t->maximum) rebuild(t, m);
}

// ---------------------------------------------------------------- iteration

void hash_table_iterate_start(const hash_table_t* t, u64* index) {
  hash_table_check(t);
  *index = next_occupied(t, 0);
}

const void* hash_table_iterate_next(const hash_table_t* t, u64* index, void** value) {
  hash_table_check(t);
  const u64 i = *index;
  if (i >= t->bucket_count) return nullptr;
  if (!is_occupied(t, i)) {
    HX_FAIL("Must not dereference an empty bucket.");
    return nullptr;
  }
  u8* e = entry(t, i);
  if (value != nullptr) *value = t->value_size == 0 ? nullptr : e + t->key_size;
  *index = next_occupied(t, i + 1);
  return e;
}

// ------------------------------------------------------------------- copies

array_t* hash_table_to_array(const hash_table_t* t) {
  hash_table_check(t);
  array_t* keys = array_create_with_length(t->key_size, t->count);
  u64 i = 0;
  u64 seen = 0;
  while (i < t->bucket_count &&
         hx_bitmap_find_value_in_range(t->occupied, true, i, t->bucket_count - i, &i)) {
    if (seen == t->count) {
      HX_FAIL("Too many entries in the hash table.");
      break;
    }
    std::memcpy(array_get_element(keys, seen++), entry(t, i), t->key_size);
    i++;
  }
  HX_ASSERT(seen >= t->count, "Too few entries in the hash table.");
  return keys;
}

void hash_table_copy(hash_table_t* destination, const hash_table_t* source) {
  hash_table_check(destination);
  hash_table_check(source);
  HX_ASSERT(destination != source, "Source and destination must be different.");
  if (destination == source) return;
  array_copy(destination->entries, source->entries);
  destination->slots = static_cast<u8*>(array_get_data(destination->entries));
  hx_bitmap_destroy(destination->occupied);
  set_occupied(destination, hx_bitmap_duplicate(source->occupied));
  hx_bitmap_destroy(destination->deleted);
  destination->deleted =
      source->deleted != nullptr ? hx_bitmap_duplicate(source->deleted) : nullptr;
  destination->kind = source->kind;
  destination->bucket_count = source->bucket_count;
  destination->count = source->count;
  destination->maximum = source->maximum;
  destination->entry_size = source->entry_size;
  destination->key_size = source->key_size;
  destination->value_size = source->value_size;
}

hash_table_t* hash_table_duplicate(const hash_table_t* t) {
  hash_table_check(t);
  hash_table_t* copy = new_table(t->kind, t->maximum, t->key_size, t->value_size);
  copy->bucket_count = t->bucket_count;
  copy->count = t->count;
  copy->entries = array_duplicate(t->entries);
  copy->slots = static_cast<u8*>(array_get_data(copy->entries));
  set_occupied(copy, hx_bitmap_duplicate(t->occupied));
  copy->deleted = t->deleted != nullptr ? hx_bitmap_duplicate(t->deleted) : nullptr;
  return copy;
}

// ------------------------------------------------------------------ queries

u64 hash_table_get_count(const hash_table_t* t) {
  hash_table_check(t);
  return t->count;
}

u64 hash_table_get_key_size(const hash_table_t* t) {
  hash_table_check(t);
  return t->key_size;
}

u64 hash_table_get_value_size(const hash_table_t* t) {
  hash_table_check(t);
  return t->value_size;
}

u64 hash_table_get_bucket_count(const hash_table_t* t) {
  hash_table_check(t);
  return t->bucket_count;
}

u64 hash_table_get_maximum(const hash_table_t* t) {
  hash_table_check(t);
  return t->maximum;
}

u64 hash_table_get_memory_size(const hash_table_t* t) {
  hash_table_check(t);
  u64 size = array_get_memory_size(t->entries) + hx_bitmap_get_memory_size(t->occupied) +
             sizeof(hash_table_t);
  if (t->deleted != nullptr) size += hx_bitmap_get_memory_size(t->deleted);
  return size;
}

void hash_table_print_statistics(const hash_table_t* t, const char* name, o_stream* stream) {
  hash_table_check(t);
  os_printf(stream, "\n%s: hash table statistics is not tracked in current build.\n",
            name != nullptr ? name : "(null)");
}
