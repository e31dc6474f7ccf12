// Growable arrays. Two sizing rules share the buffer:
//   - the growth rule (append, insert, delete) doubles the capacity when it
//     needs room and halves it while the new length stays below half of it,
//     so single-element changes cost amortised constant time and a length
//     moving up and down by one never reallocates back and forth;
//   - the length rule (set-length and its kin) sizes the buffer exactly for
//     callers that know their size.
// A shrink is only ever attempted with the allocator's try-reallocate: a
// failed shrink is no error, the larger buffer is simply kept.
#include "halvex/foundation/hx_array.h"

#include <cstdlib>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_random.h"

namespace {
constexpr u32 ARRAY_MAG1 = 0xB3B8435F;
constexpr u32 ARRAY_MAG2 = 0xB753085A;
}  // namespace

struct array_t {
  u32 mag1;              // ARRAY_MAG1
  u8* data;              // capacity x element_size bytes from mb_allocate
  u64 element_size;      // bytes per element
  u64 length;            // elements in use
  u64 capacity;          // elements the buffer holds, >= max(1, length, minimum)
  u64 minimum_capacity;  // the buffer never shrinks below this; >= 1
  u32 mag2;              // ARRAY_MAG2
};

namespace {

// Byte size of n elements, or false when it does not fit in 64 bits.
inline bool byte_size(const array_t* a, u64 n, u64* bytes) {
  return !__builtin_mul_overflow(n, a->element_size, bytes);
}

// As byte_size, asserting "Requested array size is too large." on overflow.
bool checked_byte_size(const array_t* a, u64 n, u64* bytes) {
  const bool fits = byte_size(a, n, bytes);
  HX_ASSERT(fits, "Requested array size is too large.");
  return fits;
}

inline u8* element_at(const array_t* a, u64 i) { return a->data + i * a->element_size; }

void zero_elements(array_t* a, u64 from, u64 to) {
  if (to > from) std::memset(element_at(a, from), 0, (to - from) * a->element_size);
}

// Growth rule: the length becomes n; the capacity doubles until it holds
// max(minimum, n), or halves while that target stays below half of it.
// Validation comes first, so a failed assertion changes nothing (false).
bool grow_to(array_t* a, u64 n) {
  const u64 target = n > a->minimum_capacity ? n : a->minimum_capacity;
  const u64 old_length = a->length;
  if (target > a->capacity) {
    u64 capacity = a->capacity;
    bool fits = true;
    while (capacity < target) {
      if (capacity > (~u64{0} >> 1)) {
        fits = false;
        break;
      }
      capacity *= 2;
    }
    u64 bytes = 0;
    if (!fits || !byte_size(a, capacity, &bytes)) {
      HX_FAIL("Requested array size is too large.");
      return false;
    }
    void* data = a->data;
    mb_reallocate(&data, bytes);
    a->data = static_cast<u8*>(data);
    a->capacity = capacity;
  } else if (target > 1 && target < a->capacity / 2) {
    u64 capacity = a->capacity;
    while (target < capacity / 2) capacity /= 2;
    void* data = a->data;
    if (mb_try_reallocate(&data, capacity * a->element_size)) {
      a->data = static_cast<u8*>(data);
      a->capacity = capacity;
    }
  }
  a->length = n;
  zero_elements(a, old_length, n);
  return true;
}

// Length rule: the capacity becomes exactly max(minimum, n) (a refused
// shrink keeps the old buffer); the length becomes n. False, with nothing
// changed, when the buffer's byte size would not fit in 64 bits.
bool size_exactly(array_t* a, u64 n) {
  const u64 target = n > a->minimum_capacity ? n : a->minimum_capacity;
  const u64 old_length = a->length;
  if (target > a->capacity) {
    u64 bytes = 0;
    if (!checked_byte_size(a, target, &bytes)) return false;
    void* data = a->data;
    mb_reallocate(&data, bytes);
    a->data = static_cast<u8*>(data);
    a->capacity = target;
  } else if (target < a->capacity) {
    void* data = a->data;
    if (mb_try_reallocate(&data, target * a->element_size)) {
      a->data = static_cast<u8*>(data);
      a->capacity = target;
    }
  }
  a->length = n;
  zero_elements(a, old_length, n);
  return true;
}

// Callers may pass a pointer into the array's own buffer as the source of
// an append or insert; growing moves the buffer, so such a source is
// remembered by its offset and found again afterwards.
struct SourceInBuffer {
  bool inside = false;
  u64 offset = 0;
};

inline SourceInBuffer locate_source(const array_t* a, const void* data) {
  SourceInBuffer s;
  const u8* p = static_cast<const u8*>(data);
  const u8* begin = a->data;
  const u8* end = a->data + a->capacity * a->element_size;
  if (p != nullptr && p >= begin && p < end) {
    s.inside = true;
    s.offset = static_cast<u64>(p - begin);
  }
  return s;
}

inline const u8* relocate_source(const array_t* a, const void* data, const SourceInBuffer& s) {
  return s.inside ? a->data + s.offset : static_cast<const u8*>(data);
}

array_t* new_array(u64 element_size, u64 capacity, u64 minimum, u8* data) {
  array_t* a = static_cast<array_t*>(mb_allocate(sizeof(array_t)));
  hx_guard_set(a, ARRAY_MAG1, ARRAY_MAG2);
  a->data = data;
  a->element_size = element_size;
  a->length = 0;
  a->capacity = capacity;
  a->minimum_capacity = minimum;
  return a;
}

}  // namespace

// ------------------------------------------------ creation and destruction

array_t* array_create(u64 element_size) {
  u8* data = static_cast<u8*>(mb_allocate(element_size));
  return new_array(element_size, 1, 1, data);
}

array_t* array_create_with_length(u64 element_size, u64 n) {
  const u64 capacity = n > 0 ? n : 1;
  u64 bytes = 0;
  HX_ASSERT(!__builtin_mul_overflow(capacity, element_size, &bytes),
            "Requested array size is too large.");
  u8* data = static_cast<u8*>(mb_allocate(bytes));
  std::memset(data, 0, bytes);
  array_t* a = new_array(element_size, capacity, 1, data);
  a->length = n;
  return a;
}

array_t* array_try_create_with_length(u64 element_size, u64 n) {
  const u64 capacity = n > 0 ? n : 1;
  u64 bytes = 0;
  if (__builtin_mul_overflow(capacity, element_size, &bytes)) return nullptr;
  u8* data = static_cast<u8*>(mb_try_allocate(bytes));
  if (data == nullptr) return nullptr;
  array_t* a = static_cast<array_t*>(mb_try_allocate(sizeof(array_t)));
  if (a == nullptr) {
    mb_free(data);
    return nullptr;
  }
  std::memset(data, 0, bytes);
  hx_guard_set(a, ARRAY_MAG1, ARRAY_MAG2);
  a->data = data;
  a->element_size = element_size;
  a->length = n;
  a->capacity = capacity;
  a->minimum_capacity = 1;
  return a;
}

array_t* array_create_with_capacity(u64 element_size, u64 n) {
  HX_ASSERT(n != 0, "Minimum array length check.");
  if (n == 0) n = 1;
  u64 bytes = 0;
  HX_ASSERT(!__builtin_mul_overflow(n, element_size, &bytes), "Requested array size is too large.");
  u8* data = static_cast<u8*>(mb_allocate(bytes));
  return new_array(element_size, n, n, data);
}

array_t* array_create_like(const array_t* a) { return array_create(a->element_size); }

array_t* array_duplicate(const array_t* a) {
  const u64 bytes = a->capacity * a->element_size;
  u8* data = static_cast<u8*>(mb_allocate(bytes));
  std::memcpy(data, a->data, bytes);
  array_t* copy = new_array(a->element_size, a->capacity, a->minimum_capacity, data);
  copy->length = a->length;
  return copy;
}

void array_copy(array_t* destination, const array_t* source) {
  HX_ASSERT(destination != source, "Source and destination must be different.");
  if (destination == source) return;
  const u64 bytes = source->capacity * source->element_size;
  void* data = destination->data;
  mb_reallocate(&data, bytes);
  std::memcpy(data, source->data, bytes);
  destination->data = static_cast<u8*>(data);
  destination->element_size = source->element_size;
  destination->length = source->length;
  destination->capacity = source->capacity;
  destination->minimum_capacity = source->minimum_capacity;
}

array_t* array_copy_range(const array_t* a, u64 i, u64 n) {
  HX_ASSERT(i <= a->length && n <= a->length - i, "Out of bounds");
  array_t* copy = array_create_with_length(a->element_size, n);
  if (n > 0) std::memcpy(copy->data, element_at(a, i), n * a->element_size);
  return copy;
}

void array_destroy(array_t* a) {
  if (a == nullptr) return;
  mb_free(a->data);
  a->data = nullptr;
  a->element_size = 0;
  a->length = 0;
  a->capacity = 0;
  a->minimum_capacity = 0;
  hx_guard_clear(a, ARRAY_MAG1, ARRAY_MAG2);
  mb_free(a);
}

void array_check(const array_t*, hx_check_strength) {}

// ---------------------------------------------------------- element access

void* array_get_element(const array_t* a, u64 i) {
  HX_ASSERT(i < a->length, "Out of bounds (%lu >= %lu).", i, a->length);
  return element_at(a, i);
}

void* array_get_first(const array_t* a) {
  HX_ASSERT(a->length > 0, "Array is empty.");
  return a->data;
}

void* array_get_last(const array_t* a) {
  HX_ASSERT(a->length > 0, "Array is empty.");
  return element_at(a, a->length - 1);
}

void array_set_element(array_t* a, u64 i, const void* data) {
  HX_ASSERT(data != nullptr, "Data pointer is NULL.");
  HX_ASSERT(i < a->length, "Out of bounds.");
  if (data == nullptr || i >= a->length) return;
  std::memmove(element_at(a, i), data, a->element_size);
}

void* array_get_data(const array_t* a) { return a->data; }
u64 array_get_length(const array_t* a) { return a->length; }
u64 array_get_element_size(const array_t* a) { return a->element_size; }
u64 array_get_minimum_capacity(const array_t* a) { return a->minimum_capacity; }
u64 array_get_capacity(const array_t* a) { return a->capacity; }

u64 array_get_memory_size(const array_t* a) {
  return a->element_size * a->capacity + sizeof(array_t);
}

bool array_equal(const array_t* a, const array_t* b) {
  if (a->element_size != b->element_size || a->length != b->length) return false;
  const u64 bytes = a->length * a->element_size;
  return bytes == 0 || std::memcmp(a->data, b->data, bytes) == 0;
}

bool array_find(const array_t* a, void* context, array_match_fn match, u64* index) {
  for (u64 i = 0; i < a->length; i++) {
    if (match(context, element_at(a, i)) == 0) {
      if (index != nullptr) *index = i;
      return true;
    }
  }
  return false;
}

bool array_contains(const array_t* a, void* context, array_match_fn match) {
  return array_find(a, context, match, nullptr);
}

// ------------------------------------------------------ changing the length

void array_append(array_t* a, const void* data) {
  const SourceInBuffer s = locate_source(a, data);
  if (!grow_to(a, a->length + 1)) return;
  u8* last = element_at(a, a->length - 1);
  if (data != nullptr) {
    std::memmove(last, relocate_source(a, data, s), a->element_size);
  }
  // A NULL source leaves the element as grow_to zeroed it.
}

bool array_try_append(array_t* a, const void* data) {
  HX_ASSERT(data != nullptr, "Data pointer is NULL.");
  if (data == nullptr) return false;
  if (a->length == a->capacity) {
    const SourceInBuffer s = locate_source(a, data);
    u64 capacity = 0;
    u64 bytes = 0;
    if (__builtin_mul_overflow(a->capacity, u64{2}, &capacity) || !byte_size(a, capacity, &bytes)) {
      return false;
    }
    void* buffer = a->data;
    if (!mb_try_reallocate(&buffer, bytes)) return false;
    a->data = static_cast<u8*>(buffer);
    a->capacity = capacity;
    data = relocate_source(a, data, s);
  }
  std::memmove(element_at(a, a->length), data, a->element_size);
  a->length++;
  return true;
}

void array_append_elements(array_t* a, const void* data, u64 n) {
  if (n == 0) return;
  HX_ASSERT(data != nullptr, "Data pointer is NULL.");
  HX_ASSERT(n <= ~u64{0} - a->length, "Requested array size is too large.");
  if (data == nullptr || n > ~u64{0} - a->length) return;
  const SourceInBuffer s = locate_source(a, data);
  const u64 first = a->length;
  if (!grow_to(a, first + n)) return;
  std::memmove(element_at(a, first), relocate_source(a, data, s), n * a->element_size);
}

void array_append_array(const array_t* source, array_t* destination) {
  HX_ASSERT(source != destination, "Attempt to add an array to itself.");
  HX_ASSERT(source->element_size == destination->element_size,
            "Arrays have different element sizes");
  if (source == destination || source->element_size != destination->element_size) return;
  if (source->length > ~u64{0} - destination->length) {
    HX_FAIL("Requested array size is too large.");
    return;
  }
  const u64 first = destination->length;
  const u64 n = first + source->length;
  if (n > destination->capacity) {
    if (!size_exactly(destination, n)) return;
  } else {
    destination->length = n;
  }
  if (source->length > 0) {
    std::memcpy(element_at(destination, first), source->data,
                source->length * source->element_size);
  }
}

void array_insert(array_t* a, u64 i, const void* data) {
  HX_ASSERT(data != nullptr, "Data pointer is NULL.");
  HX_ASSERT(i <= a->length, "Out of bounds.");
  if (data == nullptr || i > a->length) return;
  SourceInBuffer s = locate_source(a, data);
  const u64 old_length = a->length;
  if (!grow_to(a, old_length + 1)) return;
  u8* at = element_at(a, i);
  std::memmove(at + a->element_size, at, (old_length - i) * a->element_size);
  // A source at or after the insertion point moved up with the elements.
  if (s.inside && s.offset >= i * a->element_size) s.offset += a->element_size;
  std::memmove(at, relocate_source(a, data, s), a->element_size);
}

void array_insert_zeroed(array_t* a, u64 i, u64 n) {
  HX_ASSERT(i <= a->length, "Out of bounds.");
  HX_ASSERT(n <= ~u64{0} - a->length, "Requested array size is too large.");
  if (i > a->length || n == 0 || n > ~u64{0} - a->length) return;
  const u64 old_length = a->length;
  if (!grow_to(a, old_length + n)) return;
  u8* at = element_at(a, i);
  std::memmove(at + n * a->element_size, at, (old_length - i) * a->element_size);
  std::memset(at, 0, n * a->element_size);
}

void array_delete(array_t* a, u64 i) { array_delete_range(a, i, 1); }

void array_delete_range(array_t* a, u64 i, u64 n) {
  if (n == 0) return;
  HX_ASSERT(i <= a->length && n <= a->length - i, "Out of bounds.");
  if (i > a->length || n > a->length - i) return;
  const u64 tail = a->length - i - n;
  u8* at = element_at(a, i);
  std::memmove(at, at + n * a->element_size, tail * a->element_size);
  zero_elements(a, a->length - n, a->length);
  grow_to(a, a->length - n);
}

void array_set_length(array_t* a, u64 n) { size_exactly(a, n); }

void array_clear(array_t* a) { size_exactly(a, 0); }

void array_set_minimum_capacity(array_t* a, u64 n) {
  if (n == 0) n = 1;
  if (n == a->minimum_capacity) return;
  u64 bytes = 0;
  if (!checked_byte_size(a, n, &bytes)) return;
  a->minimum_capacity = n;
  size_exactly(a, a->length);
}

// ----------------------------------------------------------------- ordering

void array_sort(array_t* a, array_compare_fn compare) {
  if (a->length > 1) std::qsort(a->data, a->length, a->element_size, compare);
}

void array_shuffle(array_t* a, hx_random* generator) {
  if (a->length < 2) return;
  const u64 size = a->element_size;
  u8* swap = static_cast<u8*>(mb_allocate(size));
  for (u64 i = 0; i < a->length; i++) {
    const u64 j = hx_random_range(generator, a->length) - 1;
    if (i == j) continue;
    std::memcpy(swap, element_at(a, i), size);
    std::memcpy(element_at(a, i), element_at(a, j), size);
    std::memcpy(element_at(a, j), swap, size);
  }
  mb_free(swap);
}

void array_shuffle_fixed_seed(array_t* a) {
  if (a->length < 2) return;
  hx_random* generator = hx_random_create(101);
  array_shuffle(a, generator);
  hx_random_destroy(generator);
}
