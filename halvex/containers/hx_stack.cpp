/*
 * Keeps a stack in a growable array whose last element is the top, so push appends and pop deletes
 * at the end. A separate count is kept in step with the array, and the check run by the modifying
 * calls and by peek compares the two along with the guard values at both ends of the struct.
 */
#include "halvex/containers/hx_stack.h"

#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {
constexpr u32 STACK_MAG1 = 0xE669AC75;
constexpr u32 STACK_MAG2 = 0xAF0DD886;
}  // namespace

struct hx_stack_t {
  u32 mag1;           // STACK_MAG1
  array_t* elements;  // the stacked elements, the top last
  u64 count;          // equals array_get_length(elements)
  u64 element_size;   // bytes per element
  u32 mag2;           // STACK_MAG2
};

hx_stack_t* hx_stack_create(u64 element_size) {
  hx_stack_t* s = static_cast<hx_stack_t*>(mb_allocate(sizeof(hx_stack_t)));
  hx_guard_set(s, STACK_MAG1, STACK_MAG2);
  s->elements = array_create(element_size);
  s->count = 0;
  s->element_size = element_size;
  return s;
}

void hx_stack_destroy(hx_stack_t* s) {
  if (s == nullptr) return;
  hx_stack_check(s);
  array_destroy(s->elements);
  s->elements = nullptr;
  hx_guard_clear(s, STACK_MAG1, STACK_MAG2);
  mb_free(s);
}

void hx_stack_check(const hx_stack_t* s) {
  if (!HX_GUARD_CHECK(s, STACK_MAG1, STACK_MAG2, "stack_check: stack is NULL.",
                      "hx_stack_check: stack MAG1.", "hx_stack_check: stack MAG2.")) {
    // Stops here because the fields of a null or damaged stack must not be read.
    return;
  }
  HX_ASSERT(s->count == array_get_length(s->elements),
            "hx_stack_check: size does not match array_get_length()");
}

void hx_stack_push(hx_stack_t* s, const void* data) {
  hx_stack_check(s);
  array_append(s->elements, data);
  // Has to follow each append, or the next check finds the two lengths apart.
  s->count++;
}

void hx_stack_pop(hx_stack_t* s, void* buffer) {
  hx_stack_check(s);
  HX_ASSERT(s->count > 0, "hx_stack_pop: Stack is empty!");
  // If execution continues after the assertion, count - 1 would wrap around on an empty stack.
  if (s->count == 0) return;
  // The copy must come before the delete, and buffer must hold element_size bytes.
  if (buffer != nullptr) std::memcpy(buffer, array_get_last(s->elements), s->element_size);
  array_delete(s->elements, s->count - 1);
  s->count--;
}

u64 hx_stack_peek(const hx_stack_t* s) {
  hx_stack_check(s);
  HX_ASSERT(s->count > 0, "hx_stack_peek: Stack is empty!");
  if (s->count == 0) return 0;
  u64 v = 0;
  // A 16-byte element gives its first 8 bytes; a 4-byte one fills 4 and leaves the rest of v zero.
  std::memcpy(&v, array_get_last(s->elements),
              s->element_size < sizeof v ? s->element_size : sizeof v);
  return v;
}

bool hx_stack_is_empty(const hx_stack_t* s) { return array_get_length(s->elements) == 0; }

u64 hx_stack_get_count(const hx_stack_t* s) { return array_get_length(s->elements); }
