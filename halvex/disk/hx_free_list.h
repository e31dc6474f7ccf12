// Free lists: a bounded stack of free block indexes for an on-disk block
// store, with a fixed serialised form so that it fits a fixed region of a
// file, and the balancing between a list and the first list of its overflow
// chain (lists kept in blocks of the store itself, each naming the next).
//
// Every list accepts only indexes in [minimum, maximum] and holds at most
// `capacity` entries. Block index 0 never names an overflow: 0 means none.
//
// Serialised form, little-endian, written byte by byte:
//   0  u32 capacity          4  u32 active count
//   8  u64 overflow index   16  u32 overflow capacity
//  20  u32 overflow active  24  capacity x u64 slots: the held entries from
//                               the bottom of the stack up, then zeros
// The minimum and maximum are not stored: the reader supplies them. A region
// of S bytes holds a list of capacity (S - 24) / 8.
//
// Errors: deserialising and balancing against a buffer answer with code 501
// (HX_FREE_LIST_CORRUPT); lowering the maximum below what the list holds with
// 502 (HX_FREE_LIST_MAX_INDEX). Everything else that goes wrong is a
// programming error and asserts (texts beside each function).
//
// Ownership: a list owns its entry array; the caller owns the list until
// hx_free_list_destroy. Thread safety: none; no I/O, no lock.
#ifndef HALVEX_DISK_HX_FREE_LIST_H
#define HALVEX_DISK_HX_FREE_LIST_H

#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 HX_FREE_LIST_MAG1 = 0xDBDB7652;
inline constexpr u32 HX_FREE_LIST_MAG2 = 0xE76F0F4E;

inline constexpr u32 HX_FREE_LIST_CORRUPT = 501;
inline constexpr u32 HX_FREE_LIST_MAX_INDEX = 502;

// Bytes of the serialised header ahead of the slots.
inline constexpr u64 HX_FREE_LIST_HEADER_SIZE = 24;

// Object kind "free list".
struct hx_free_list {
  u32 mag1;               // HX_FREE_LIST_MAG1
  u64 min_index;          // lowest index accepted
  u64 max_index;          // highest index accepted
  u64* entries;           // capacity slots; entries[0] is the bottom
  u32 capacity;           // slots
  u32 active;             // entries held
  u64 overflow_index;     // block of the first overflow list; 0 = none
  u32 overflow_capacity;  // capacity of that list
  u32 overflow_active;    // entries it holds, as last balanced
  u32 mag2;               // HX_FREE_LIST_MAG2
};

// Serialised bytes of a list of `capacity`: 24 + 8 x capacity (no overflow).
inline u64 hx_free_list_serialised_size(u32 capacity) {
  return HX_FREE_LIST_HEADER_SIZE + 8 * u64{capacity};
}

// A list with an unset entry array. Asserts "Inconsistent lengths." when
// active > capacity and "Inconsistent overflow lengths." when the overflow's
// active count exceeds its capacity.
hx_free_list* hx_free_list_create(u32 capacity, u64 min_index, u64 max_index, u32 active,
                                  u64 overflow_index, u32 overflow_capacity, u32 overflow_active);
// An empty list without overflow that serialises into `buffer_size` bytes:
// capacity (buffer_size - 24) / 8, at least 4 ("Buffer too small.").
hx_free_list* hx_free_list_create_for_buffer(u32 buffer_size, u64 min_index, u64 max_index);
// Stores the complements of the guard words and frees the list.
void hx_free_list_destroy(hx_free_list* list);
// Asserts "Free list is NULL.", "Free list MAG1.", "Free list MAG2."; above
// HX_CHECK_LIGHT also "Active count to long." and "Overflow active count to
// long.".
void hx_free_list_check(const hx_free_list* list, hx_check_strength strength);

// Writes the serialised form at the start of `block` and zeros the rest.
// Asserts "Block too small." when it needs more than block->length bytes.
void hx_free_list_serialise(const hx_free_list* list, const hx_block* block);
// Builds a list from the serialised form at the start of `block`, with the
// given bounds. 501 when the overflow index lies above max ("Overflow index
// too big.") or is non-zero below min ("Overflow index too small."), when the
// counts do not fit the block or each other ("Free list creation failed,
// length error."), or when a held entry is out of bounds ("Free list
// contains entry too low." / "... too high.", then "Free list creation
// failed, values out of range."). Never reads past the block and never
// allocates more than the block's length. *out is NULL on failure.
u64 hx_free_list_deserialise(hx_free_list** out, const hx_block* block, u64 min_index,
                             u64 max_index);

// Asserts "Attempt to push overflowing free list.", "Attempt to add an index
// higher than allowed.", "Attempt to add an index lower than allowed.".
void hx_free_list_push(hx_free_list* list, u64 index);
// Asserts "NULL index pointer." and "Attempt to pop underflowing free list.".
void hx_free_list_pop(hx_free_list* list, u64* index);
// Pushes first + count - 1 down to first: later pops give first, first + 1...
void hx_free_list_push_range(hx_free_list* list, u64 first, u64 count);
// Moves `count` entries one pop and one push at a time (their order
// reverses). Asserts "Transfer too large for source." / "... destination.".
void hx_free_list_transfer(hx_free_list* source, hx_free_list* destination, u32 count);

// Moves entries between `list` and its first overflow `overflow` so that the
// list is left half full. *keep comes back false when the overflow was
// emptied into the list, together with its own block index: the caller then
// discards the overflow and its block, and the list links past it.
void hx_free_list_balance(hx_free_list* list, hx_free_list* overflow, bool* keep);
// When the list holds more than capacity / 2 + 1 entries: pops one index as
// the new overflow's block, makes an overflow list for a block of
// `overflow_block_size` bytes at the head of the chain and balances into it;
// *out is that list (owned by the caller), else NULL. Asserts "Attempt to
// create an overflow with a NULL handle." and "Unexpected failure to
// overflow.".
void hx_free_list_create_overflow(hx_free_list* list, u32 overflow_block_size, hx_free_list** out);
// Balances against the serialised first overflow in `buffer` (named by
// `overflow_index`, which must be the list's: "Wrong overflow index."), and
// writes the overflow back when it survives. 501 when the buffer does not
// deserialise or disagrees with the counts the list recorded ("Free list
// balancing failed, data corrupt."); the list is then unchanged.
u64 hx_free_list_balance_buffer(hx_free_list* list, u64 overflow_index, const hx_block* buffer,
                                bool* keep);
// Sets the maximum. Lowering it below the overflow index or a held entry
// fails with 502 and leaves the list unchanged.
u64 hx_free_list_set_max_index(hx_free_list* list, u64 max_index);
// maximum += count, unchecked (growth of the store).
void hx_free_list_add_max_index(hx_free_list* list, u32 count);

u32 hx_free_list_get_capacity(const hx_free_list* list);
u32 hx_free_list_get_active(const hx_free_list* list);
u64 hx_free_list_get_min_index(const hx_free_list* list);
u64 hx_free_list_get_max_index(const hx_free_list* list);
u64 hx_free_list_get_overflow_index(const hx_free_list* list);
bool hx_free_list_is_full(const hx_free_list* list);
bool hx_free_list_is_empty(const hx_free_list* list);
// Empty and without overflow.
bool hx_free_list_is_exhausted(const hx_free_list* list);
// Full, and the first overflow (if any) full too.
bool hx_free_list_is_full_with_overflow(const hx_free_list* list);

#endif
