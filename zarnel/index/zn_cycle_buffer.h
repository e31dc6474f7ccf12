// A cycle buffer: room for a run of whole cycles, side by side, for the
// bulk reads and writes of index load and resize. Slot n is the cycle at
// data + n x slot size; the data is 512-aligned and zeroed at creation.
//
// Ownership: zn_cycle_buffer_create gives an object the caller destroys with
// zn_cycle_buffer_destroy. A buffer belongs to one thread.
#ifndef ZARNEL_INDEX_ZN_CYCLE_BUFFER_H
#define ZARNEL_INDEX_ZN_CYCLE_BUFFER_H

#include "halvex/foundation/hx_types.h"

struct zn_settings;

inline constexpr u32 ZN_CYCLE_BUFFER_MAG2 = 0xDD454E73;

// Object kind "cycle buffer".
struct zn_cycle_buffer {
  u32 mag1;        // ZN_KIND_CYCLE_BUFFER
  u64 slot_size;   // the cycle size in bytes
  u64 slot_count;  // cycles it holds
  u8* data;        // slot_count x slot_size bytes, 512-aligned
  u32 mag2;        // ZN_CYCLE_BUFFER_MAG2
};

// Room for `count` cycles of the configured size. Failure: the allocation's
// out-of-memory error stack (code 10008, naming `reference`), *out NULL.
u64 zn_cycle_buffer_create(const char* reference, const zn_settings* settings, u64 count,
                           zn_cycle_buffer** out);
void zn_cycle_buffer_destroy(zn_cycle_buffer* buffer);
// "Cycle buffer is NULL.", "Cycle buffer magic 1.", "Cycle buffer magic 2.",
// "Cycle buffer has no buffer.".
void zn_cycle_buffer_check(const zn_cycle_buffer* buffer);
// Slot n. Asserts "Request for cycle at index %lu, but buffer only has room
// for %lu." when n is not below the slot count.
u8* zn_cycle_buffer_get_cycle(zn_cycle_buffer* buffer, u64 n);

#endif
