/*
 * Keeps elements in equal-sized heap blocks whose addresses sit in an array_t, so growth may move
 * the list of pointers but leaves the elements where they are. An index is divided by the chunk
 * size to pick the list entry, and the remainder picks the slot. Append and array2_set_length both
 * grow through one helper that adds a zeroed chunk and raises the capacity with it. Creation calls
 * the same helper once, so the list has an entry before the first access.
 */
#include "halvex/foundation/hx_array2.h"

#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {
constexpr u32 ARRAY2_MAG1 = 0x807AA17B;
constexpr u32 ARRAY2_MAG2 = 0x830ECDAC;
}  // namespace

struct array2_t {
  u32 mag1;                // ARRAY2_MAG1
  array_t* chunks;         // u8* per chunk, in order; never empty
  u64 elements_per_chunk;  // fixed at creation, >= 1
  u64 element_size;        // bytes per element
  u64 length;              // elements in use
  u64 capacity;            // chunks x elements_per_chunk
  u32 mag2;                // ARRAY2_MAG2
};

namespace {

// Cannot overflow: array2_create has already checked this product, and neither factor changes
// afterwards.
inline u64 chunk_bytes(const array2_t* a) { return a->elements_per_chunk * a->element_size; }

void add_chunk(array2_t* a) {
  const u64 bytes = chunk_bytes(a);
  u8* chunk = static_cast<u8*>(mb_allocate(bytes));
  std::memset(chunk, 0, bytes);
  // The list copies its elements by value, so it is given the address of the pointer, not the
  // chunk itself.
  array_append(a->chunks, &chunk);
  a->capacity += a->elements_per_chunk;
}

// Bounded by the chunk list, not by the length, which lets array2_append address the slot just
// past the last element. With 4 elements per chunk, i = 9 gives chunk 2, slot 1.
inline u8* element_at(const array2_t* a, u64 i) {
  u8* chunk = *static_cast<u8**>(array_get_element(a->chunks, i / a->elements_per_chunk));
  return chunk + (i % a->elements_per_chunk) * a->element_size;
}

}  // namespace

array2_t* array2_create(u64 element_size, u64 elements_per_chunk) {
  HX_ASSERT(elements_per_chunk >= 1, "Elements per chunk must be > 0.");
  u64 bytes = 0;
  const bool fits = !__builtin_mul_overflow(elements_per_chunk, element_size, &bytes);
  HX_ASSERT(fits, "Requested array size is too large.");
  if (elements_per_chunk == 0 || !fits) return nullptr;
  array2_t* a = static_cast<array2_t*>(mb_allocate(sizeof(array2_t)));
  hx_guard_set(a, ARRAY2_MAG1, ARRAY2_MAG2);
  a->chunks = array_create(sizeof(u8*));
  a->elements_per_chunk = elements_per_chunk;
  a->element_size = element_size;
  a->length = 0;
  a->capacity = 0;
  add_chunk(a);
  return a;
}

void array2_destroy(array2_t* a) {
  if (a == nullptr) return;
  const u64 chunks = array_get_length(a->chunks);
  // The list holds the only pointers to the chunks, so they are freed before it.
  for (u64 c = 0; c < chunks; c++) mb_free(*static_cast<u8**>(array_get_element(a->chunks, c)));
  array_destroy(a->chunks);
  a->chunks = nullptr;
  hx_guard_clear(a, ARRAY2_MAG1, ARRAY2_MAG2);
  mb_free(a);
}

void* array2_get_element(const array2_t* a, u64 i) {
  HX_ASSERT(i < a->length, "Out of bounds (%lu >= %lu).", i, a->length);
  return element_at(a, i);
}

void array2_set_element(array2_t* a, u64 i, const void* data) {
  HX_ASSERT(data != nullptr, "Data pointer is NULL.");
  HX_ASSERT(i < a->length, "Out of bounds.");
  if (data == nullptr || i >= a->length) return;
  std::memmove(element_at(a, i), data, a->element_size);
}

void array2_append(array2_t* a, const void* data) {
  HX_ASSERT(data != nullptr, "NULL data.");
  if (data == nullptr) return;
  if (a->length == a->capacity) add_chunk(a);
  // Chunks never move, so `data` may point into this array.
  std::memmove(element_at(a, a->length), data, a->element_size);
  a->length++;
}

u64 array2_get_length(const array2_t* a) { return a->length; }
u64 array2_get_capacity(const array2_t* a) { return a->capacity; }

void array2_set_length(array2_t* a, u64 n) {
  // Rounds up without computing n + elements_per_chunk - 1, which could wrap for a huge n. With 4
  // per chunk, n = 13 gives 3 + 1 = 4 chunks.
  u64 wanted = n / a->elements_per_chunk + (n % a->elements_per_chunk != 0 ? 1 : 0);
  if (wanted == 0) wanted = 1;
  u64 chunks = array_get_length(a->chunks);
  while (chunks < wanted) {
    add_chunk(a);
    chunks++;
  }
  if (chunks > wanted) {
    for (u64 c = wanted; c < chunks; c++) {
      mb_free(*static_cast<u8**>(array_get_element(a->chunks, c)));
    }
    array_delete_range(a->chunks, wanted, chunks - wanted);
    a->capacity = wanted * a->elements_per_chunk;
  }
  a->length = n;
}

u64 array2_get_memory_size(const array2_t* a) {
  return array_get_memory_size(a->chunks) + a->element_size * a->capacity + sizeof(array2_t);
}
