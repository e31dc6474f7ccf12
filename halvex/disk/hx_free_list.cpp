/*
 * Keeps a bounded stack of free block indexes, converts it to and from its stored form, and evens
 * it out against the first list of its overflow chain. A list knows that overflow only by block
 * index, capacity and active count, so these must be refreshed whenever entries move between the
 * two; balancing does this. For a stored overflow the path is deserialise, compare with the
 * recorded counts, balance, then write back if it survives. Bad stored data comes back as an
 * error, while misuse by the caller asserts.
 */
#include "halvex/disk/hx_free_list.h"

#include <algorithm>
#include <vector>

#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"

// With active above 0 the list claims entries that aren't set yet, so the caller must fill them
// before any pop, as hx_free_list_deserialise does.
hx_free_list* hx_free_list_create(u32 capacity, u64 min_index, u64 max_index, u32 active,
                                  u64 overflow_index, u32 overflow_capacity, u32 overflow_active) {
  HX_ASSERT(active <= capacity, "Inconsistent lengths.");
  HX_ASSERT(overflow_active <= overflow_capacity, "Inconsistent overflow lengths.");
  auto* list = static_cast<hx_free_list*>(mb_allocate(sizeof(hx_free_list)));
  hx_guard_set(list, HX_FREE_LIST_MAG1, HX_FREE_LIST_MAG2);
  list->min_index = min_index;
  list->max_index = max_index;
  // A capacity of 0 still gets a real allocation, so destroy has one rule.
  list->entries = static_cast<u64*>(mb_allocate(std::max<u64>(8 * u64{capacity}, 8)));
  list->capacity = capacity;
  list->active = active;
  list->overflow_index = overflow_index;
  list->overflow_capacity = overflow_capacity;
  list->overflow_active = overflow_active;
  return list;
}

hx_free_list* hx_free_list_create_for_buffer(u32 buffer_size, u64 min_index, u64 max_index) {
  // The comparison comes first because the subtraction is unsigned and would wrap for a buffer
  // shorter than the header. 4096 bytes give (4096 - 24) / 8 = 509 slots; the smallest buffer
  // accepted is 56 bytes, for 4 slots.
  u32 capacity = buffer_size >= HX_FREE_LIST_HEADER_SIZE
                     ? static_cast<u32>((buffer_size - HX_FREE_LIST_HEADER_SIZE) / 8)
                     : 0;
  HX_ASSERT(capacity >= 4, "Buffer too small.");
  return hx_free_list_create(capacity, min_index, max_index, 0, 0, 0, 0);
}

void hx_free_list_destroy(hx_free_list* list) {
  // The light check tests the guard words only, so a list whose counts disagree can still be
  // freed.
  hx_free_list_check(list, HX_CHECK_LIGHT);
  // Spoiling the guards before the memory is returned helps a later use of the stale pointer to
  // fail its check.
  hx_guard_clear(list, HX_FREE_LIST_MAG1, HX_FREE_LIST_MAG2);
  mb_free(list->entries);
  mb_free(list);
}

void hx_free_list_check(const hx_free_list* list, hx_check_strength strength) {
  HX_GUARD_CHECK(list, HX_FREE_LIST_MAG1, HX_FREE_LIST_MAG2, "Free list is NULL.",
                 "Free list MAG1.", "Free list MAG2.");
  if (strength == HX_CHECK_LIGHT) return;
  HX_ASSERT(list->active <= list->capacity, "Active count to long.");
  HX_ASSERT(list->overflow_active <= list->overflow_capacity, "Overflow active count to long.");
}

void hx_free_list_serialise(const hx_free_list* list, const hx_block* block) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  // Room is required for the full capacity, not just the held entries, because the reader checks
  // the block against the stored capacity.
  HX_ASSERT(block->length >= hx_free_list_serialised_size(list->capacity), "Block too small.");
  auto* at = static_cast<u8*>(block->address);
  hx_le_put32(at, list->capacity);
  hx_le_put32(at + 4, list->active);
  hx_le_put64(at + 8, list->overflow_index);
  hx_le_put32(at + 16, list->overflow_capacity);
  hx_le_put32(at + 20, list->overflow_active);
  u64 end = HX_FREE_LIST_HEADER_SIZE;
  // Only held entries are written, as slots above active may be unset or stale. With capacity 4
  // and 2 entries, the slots go to offsets 24 and 32, end becomes 40, and everything from there on
  // is zeroed.
  for (u32 i = 0; i < list->active; i++, end += 8) hx_le_put64(at + end, list->entries[i]);
  HX_ASSERT(end <= block->length, "Serialisation error.");
  hx_block_fill_bytes(at + end, block->length - end, 0);
}

u64 hx_free_list_deserialise(hx_free_list** out, const hx_block* block, u64 min_index,
                             u64 max_index) {
  *out = nullptr;
  const auto* at = static_cast<const u8*>(block->address);
  // The header itself must be there before any field is read from it.
  if (block->length < HX_FREE_LIST_HEADER_SIZE)
    return es_create(HX_FREE_LIST_CORRUPT, "Free list creation failed, length error.");
  u32 capacity = hx_le_get32(at);
  u32 active = hx_le_get32(at + 4);
  u64 overflow_index = hx_le_get64(at + 8);
  u32 overflow_capacity = hx_le_get32(at + 16);
  u32 overflow_active = hx_le_get32(at + 20);
  // Index 0 passes both tests even when min_index is above 0, because it means that there is no
  // overflow.
  if (overflow_index > max_index) return es_create(HX_FREE_LIST_CORRUPT, "Overflow index too big.");
  if (overflow_index != 0 && overflow_index < min_index)
    return es_create(HX_FREE_LIST_CORRUPT, "Overflow index too small.");
  // In 64 bits: a hostile capacity must not wrap into a size that "fits".
  if (hx_free_list_serialised_size(capacity) > block->length || active > capacity ||
      overflow_active > overflow_capacity)
    return es_create(HX_FREE_LIST_CORRUPT, "Free list creation failed, length error.");
  // The counts were checked above, so the asserts in create can't fire on bad data. The 64-bit
  // size matters: capacity 4294967295 needs 34359738384 bytes, which in 32 bits would wrap to 16
  // and seem to fit.
  hx_free_list* list = hx_free_list_create(capacity, min_index, max_index, active, overflow_index,
                                           overflow_capacity, overflow_active);
  // Reads every slot, including the unused ones; the size test has shown that all of them lie
  // inside the block.
  for (u32 i = 0; i < capacity; i++)
    list->entries[i] = hx_le_get64(at + HX_FREE_LIST_HEADER_SIZE + 8 * u64{i});
  // Only held entries must be in range, since the unused slots are normally zero and may lie below
  // min_index.
  for (u32 i = 0; i < active; i++) {
    const char* what = nullptr;
    if (list->entries[i] < min_index) what = "Free list contains entry too low.";
    if (list->entries[i] > max_index) what = "Free list contains entry too high.";
    if (what == nullptr) continue;
    u64 es = es_create(HX_FREE_LIST_CORRUPT, "%s", what);
    es_add(es, "Free list creation failed, values out of range.");
    hx_free_list_destroy(list);
    return es;
  }
  // An index held twice would be handed to two owners of one block.
  std::vector<u64> sorted(list->entries, list->entries + active);
  // Sorting puts equal indexes side by side. It works on a copy because the order in the list
  // decides what is popped next.
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    hx_free_list_destroy(list);
    return es_create(HX_FREE_LIST_CORRUPT, "Free list contains an entry twice.");
  }
  *out = list;
  return 0;
}

void hx_free_list_push(hx_free_list* list, u64 index) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  HX_ASSERT(list->active < list->capacity, "Attempt to push overflowing free list.");
  HX_ASSERT(index <= list->max_index, "Attempt to add an index higher than allowed.");
  HX_ASSERT(index >= list->min_index, "Attempt to add an index lower than allowed.");
  // The slot is filled before active grows past it; the checks above guarantee that it exists.
  list->entries[list->active++] = index;
}

void hx_free_list_pop(hx_free_list* list, u64* index) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  HX_ASSERT(index != nullptr, "NULL index pointer.");
  HX_ASSERT(list->active > 0, "Attempt to pop underflowing free list.");
  *index = list->entries[--list->active];
}

void hx_free_list_push_range(hx_free_list* list, u64 first, u64 count) {
  // The counter runs from count down to 1, so it can't wrap below zero and a count of 0 pushes
  // nothing. For first 10 and count 3 it pushes 12, 11, 10.
  for (u64 i = count; i > 0; i--) hx_free_list_push(list, first + i - 1);
}

void hx_free_list_transfer(hx_free_list* source, hx_free_list* destination, u32 count) {
  hx_free_list_check(source, HX_CHECK_NORMAL);
  hx_free_list_check(destination, HX_CHECK_NORMAL);
  HX_ASSERT(count <= source->active, "Transfer too large for source.");
  // Added in 64 bits, so a large count can't wrap round and pass.
  HX_ASSERT(u64{destination->active} + count <= destination->capacity,
            "Transfer too large for destination.");
  // Moving 2 entries from a source holding 1, 2, 3 (top last) pushes 3 and then 2, so the
  // destination gives out 2 next.
  for (u32 i = 0; i < count; i++) {
    u64 index = 0;
    hx_free_list_pop(source, &index);
    hx_free_list_push(destination, index);
  }
}

void hx_free_list_balance(hx_free_list* list, hx_free_list* overflow, bool* keep) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  hx_free_list_check(overflow, HX_CHECK_NORMAL);
  *keep = true;
  u32 half = list->capacity / 2;
  // Taken from the smaller of the two lists, this is the reserve that decides whether the overflow
  // stays usable in both directions: entries left after refilling the list, or slots left after
  // draining it.
  u32 quarter = std::min(list->capacity / 4, overflow->capacity / 4);
  if (list->active <= half) {
    // With both capacities 16, 4 entries in the list and 10 in the overflow, need is 4 and 6
    // remain, at least the quarter of 4, so the list ends at 8. With only 6 in the overflow, 2
    // would remain, so it is folded in and the list ends at 4 + 6 + 1 = 11.
    u32 need = half - list->active;
    if (need <= overflow->active && (overflow->active - need >= quarter ||
                                     u64{list->active} + overflow->active >= list->capacity)) {
      hx_free_list_transfer(overflow, list, need);
      list->overflow_active = overflow->active;
      return;
    }
    // The overflow is nearly spent: fold it and its own block back into the
    // list, which then links past it to the rest of the chain.
    hx_free_list_transfer(overflow, list, overflow->active);
    // There is room for this extra index: folding happens only when both lists together hold fewer
    // than half plus quarter entries, which is at most the capacity.
    hx_free_list_push(list, list->overflow_index);
    // Must follow the push above, which still needs the old overflow index.
    list->overflow_index = overflow->overflow_index;
    list->overflow_capacity = overflow->overflow_capacity;
    list->overflow_active = overflow->overflow_active;
    *keep = false;
    return;
  }
  u32 excess = list->active - half;
  u32 room = overflow->capacity - overflow->active;
  // When moving just the excess would leave fewer than a quarter of the slots free, the overflow
  // is filled completely. With capacities of 16, 12 entries in the list and 10 in the overflow,
  // excess is 4 and room is 6; only 2 slots would stay free, so 6 move and the list drops to 6.
  u32 moved = excess <= room && room - excess >= quarter ? excess : room;
  hx_free_list_transfer(list, overflow, moved);
  list->overflow_active = overflow->active;
}

void hx_free_list_create_overflow(hx_free_list* list, u32 overflow_block_size, hx_free_list** out) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  HX_ASSERT(out != nullptr, "Attempt to create an overflow with a NULL handle.");
  *out = nullptr;
  // The extra 1 pays for the block popped below: the list is then still above half, so the balance
  // has entries to move out and can't fold the new overflow back in.
  if (list->active <= list->capacity / 2 + 1) return;
  u64 block = 0;
  // The overflow needs a block of its own, taken from the free indexes; it thereby stops being
  // free.
  hx_free_list_pop(list, &block);
  hx_free_list* overflow =
      hx_free_list_create_for_buffer(overflow_block_size, list->min_index, list->max_index);
  // The new list goes in at the head of the chain: it takes over the old link before the list is
  // pointed at it. Reversing these steps would lose the rest of the chain.
  overflow->overflow_index = list->overflow_index;
  overflow->overflow_capacity = list->overflow_capacity;
  overflow->overflow_active = list->overflow_active;
  list->overflow_index = block;
  list->overflow_capacity = overflow->capacity;
  list->overflow_active = 0;
  bool keep = true;
  hx_free_list_balance(list, overflow, &keep);
  HX_ASSERT(keep, "Unexpected failure to overflow.");
  *out = overflow;
}

u64 hx_free_list_balance_buffer(hx_free_list* list, u64 overflow_index, const hx_block* buffer,
                                bool* keep) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  HX_ASSERT(keep != nullptr, "NULL keep pointer.");
  HX_ASSERT(overflow_index == list->overflow_index, "Wrong overflow index.");
  *keep = true;
  hx_free_list* overflow = nullptr;
  u64 es = hx_free_list_deserialise(&overflow, buffer, list->min_index, list->max_index);
  if (es) return es;
  // The buffer can be well formed and still not be the overflow this list last recorded, so both
  // counts must agree before any entry moves.
  if (overflow->capacity != list->overflow_capacity || overflow->active != list->overflow_active) {
    hx_free_list_destroy(overflow);
    return es_create(HX_FREE_LIST_CORRUPT, "Free list balancing failed, data corrupt.");
  }
  hx_free_list_balance(list, overflow, keep);
  // A folded overflow isn't written back: its block index is now an ordinary free entry in the
  // list.
  if (*keep) hx_free_list_serialise(overflow, buffer);
  hx_free_list_destroy(overflow);
  return 0;
}

u64 hx_free_list_set_max_index(hx_free_list* list, u64 max_index) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  // Raising the maximum can't invalidate anything held, so only a lower one is checked, and all
  // checks finish before the field changes.
  if (max_index < list->max_index) {
    if (list->overflow_index > max_index)
      return es_create(HX_FREE_LIST_MAX_INDEX,
                       "Overflow buffer index larger than new free list max index.");
    for (u32 i = 0; i < list->active; i++)
      if (list->entries[i] > max_index)
        return es_create(HX_FREE_LIST_MAX_INDEX,
                         "Existing entry larger than new free list max index.");
  }
  list->max_index = max_index;
  return 0;
}

void hx_free_list_add_max_index(hx_free_list* list, u32 count) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  list->max_index += count;
}

u32 hx_free_list_get_capacity(const hx_free_list* list) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  return list->capacity;
}

// Counts this list alone, not the entries held in its overflow chain.
u32 hx_free_list_get_active(const hx_free_list* list) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  return list->active;
}

u64 hx_free_list_get_min_index(const hx_free_list* list) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  return list->min_index;
}

u64 hx_free_list_get_max_index(const hx_free_list* list) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  return list->max_index;
}

u64 hx_free_list_get_overflow_index(const hx_free_list* list) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  return list->overflow_index;
}

bool hx_free_list_is_full(const hx_free_list* list) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  return list->active == list->capacity;
}

bool hx_free_list_is_empty(const hx_free_list* list) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  return list->active == 0;
}

bool hx_free_list_is_exhausted(const hx_free_list* list) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  return list->active == 0 && list->overflow_index == 0;
}

// Relies on the overflow counts recorded in the list, so the overflow block needn't be read; lists
// further down the chain aren't considered.
bool hx_free_list_is_full_with_overflow(const hx_free_list* list) {
  hx_free_list_check(list, HX_CHECK_NORMAL);
  return list->active == list->capacity &&
         (list->overflow_index == 0 || list->overflow_active == list->overflow_capacity);
}
