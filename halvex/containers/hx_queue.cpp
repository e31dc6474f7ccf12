// The queue's ring: `head` is the oldest element's slot, `next` the slot
// the next push writes, `last` the newest element's slot. Slots that hold
// no element are zero bytes, and an empty queue has all three indexes at 0.
#include "halvex/containers/hx_queue.h"

#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {
constexpr u32 QUEUE_MAG1 = 0xC4C9546A;
constexpr u32 QUEUE_MAG2 = 0xD64212A3;
constexpr u64 QUEUE_FIRST_RING = 10;
}  // namespace

struct hx_queue_t {
  u32 mag1;          // QUEUE_MAG1
  u64 last;          // slot of the most recently pushed element
  u64 next;          // slot the next push writes
  u64 element_size;  // bytes per element
  array_t* ring;     // the slots; its length is the ring size
  u64 head;          // slot of the oldest element
  u64 count;         // elements held
  u32 mag2;          // QUEUE_MAG2
};

namespace {

inline u8* slot(const hx_queue_t* q, u64 i) {
  return static_cast<u8*>(array_get_element(q->ring, i));
}

u64 read_u64(const hx_queue_t* q, u64 i) {
  u64 v = 0;
  std::memcpy(&v, slot(q, i), q->element_size < sizeof v ? q->element_size : sizeof v);
  return v;
}

}  // namespace

hx_queue_t* hx_queue_create(u64 element_size) {
  hx_queue_t* q = static_cast<hx_queue_t*>(mb_allocate(sizeof(hx_queue_t)));
  hx_guard_set(q, QUEUE_MAG1, QUEUE_MAG2);
  q->last = 0;
  q->next = 0;
  q->element_size = element_size;
  q->ring = array_create(element_size);
  q->head = 0;
  q->count = 0;
  return q;
}

void hx_queue_destroy(hx_queue_t* q) {
  if (q == nullptr) return;
  hx_queue_check(q);
  array_destroy(q->ring);
  q->ring = nullptr;
  hx_guard_clear(q, QUEUE_MAG1, QUEUE_MAG2);
  mb_free(q);
}

void hx_queue_check(const hx_queue_t* q) {
  HX_GUARD_CHECK(q, QUEUE_MAG1, QUEUE_MAG2, "queue_check: Queue is NULL.",
                 "hx_queue_check: Queue MAG1.", "hx_queue_check: Queue MAG2.");
}

void hx_queue_push(hx_queue_t* q, const void* data) {
  hx_queue_check(q);
  // An empty queue starts over with a small ring, dropping a large one left
  // from earlier use.
  if (q->count == 0) array_set_length(q->ring, QUEUE_FIRST_RING);
  u64 size = array_get_length(q->ring);
  // Full with the oldest element in slot 0: the ring doubles at its end.
  if (q->next == size && q->head == 0) {
    array_set_length(q->ring, 2 * q->count);
    size = array_get_length(q->ring);
  }
  if (q->next == size) q->next = 0;
  // Full with the oldest element in the middle: open `count` slots before
  // it, moving the oldest elements up, so the order is kept.
  if (q->head == q->next && q->count > 0) {
    array_insert_zeroed(q->ring, q->next, q->count);
    q->head += q->count;
  }
  u8* s = slot(q, q->next);
  if (data != nullptr) {
    std::memcpy(s, data, q->element_size);
  } else {
    std::memset(s, 0, q->element_size);
  }
  q->last = q->next;
  q->next++;
  q->count++;
}

void hx_queue_pop(hx_queue_t* q, void* buffer) {
  hx_queue_check(q);
  HX_ASSERT(q->count > 0, "hx_queue_pop: Queue is Empty");
  if (q->count == 0) return;
  const u64 size = array_get_length(q->ring);
  const u64 free_before = size - q->count;
  u8* s = slot(q, q->head);
  if (buffer != nullptr) std::memcpy(buffer, s, q->element_size);
  std::memset(s, 0, q->element_size);
  q->head++;
  q->count--;
  if (q->count == 0) {
    q->head = q->last = q->next = 0;
    return;
  }
  if (q->head == size) q->head = 0;
  // Trim only a ring that was already well over-sized, and only when the
  // elements lie in one unwrapped run before the write position, so the
  // slots from there to the end hold nothing.
  if (free_before < 11) return;
  if (size - q->count > 4 * q->count && q->next < size && q->head < q->last && q->head < q->next) {
    array_delete_range(q->ring, q->next, size - q->next);
  }
}

u64 hx_queue_peek(const hx_queue_t* q) {
  hx_queue_check(q);
  HX_ASSERT(q->count > 0, "hx_queue_peek: Queue is Empty");
  if (q->count == 0) return 0;
  return read_u64(q, q->head);
}

u64 hx_queue_peek_at(const hx_queue_t* q, u64 n) {
  hx_queue_check(q);
  HX_ASSERT(n < q->count, "hx_queue_peek: Queue is Empty");
  if (n >= q->count) return 0;
  const u64 size = array_get_length(q->ring);
  const u64 at = n < size - q->head ? q->head + n : n - (size - q->head);
  return read_u64(q, at);
}

u64 hx_queue_get_count(const hx_queue_t* q) {
  hx_queue_check(q);
  return q->count;
}

u64 hx_queue_get_ring_size(const hx_queue_t* q) {
  hx_queue_check(q);
  return array_get_length(q->ring);
}
