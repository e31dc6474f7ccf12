// The blocklets array: the entries {data, length, hash} of the blocklets of
// the current buffer, in parse order. A companion of the blocklets object
// (hx_blocklets.h); nothing else uses it.
//
// One thread appends (the parser) while hash threads read and fill in the
// hashes of entries already appended, so the entry buffer must not move
// under them: it moves only under the exclusive lock (growth and clearing),
// and everybody else holds the shared lock while touching entries. The
// buffer is sized from the bytes announced for the buffer and the parser's
// mean (four times the expected count, at least 1024 more entries), so
// that it rarely grows while hash threads hold the shared lock.
//
// An entry's data points into the submitter's buffer; the array never owns
// blocklet bytes.
//
// Errors: creation returns an error stack when the system refuses the lock;
// everything else is an assertion.
//
// Thread safety: as above. Appending, announcing and clearing belong to the
// one parsing thread at a time; lock_shared/get/unlock_shared and copy_out
// may run on any thread.
#ifndef HALVEX_DATAPATH_HX_BLOCKLETS_ARRAY_H
#define HALVEX_DATAPATH_HX_BLOCKLETS_ARRAY_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 BLOCKLETS_ARRAY_MAG1 = 0xD0A05B33;
inline constexpr u32 BLOCKLETS_ARRAY_MAG2 = 0x6E496410;

// One blocklet; the hash (the array's width in bytes) follows the record.
struct blocklet_entry {
  const u8* data;  // first byte, in the submitted buffer
  u64 length;      // bytes
  u8* hash() { return reinterpret_cast<u8*>(this + 1); }
  const u8* hash() const { return reinterpret_cast<const u8*>(this + 1); }
};

struct blocklets_array;
struct log_object;

// `log` is the caller's log (may be NULL: no resize message). A mean of 0
// asserts "Mean blocklet length must not be zero.". On a refusal of the
// system: an error stack and *out NULL.
u64 blocklets_array_create(log_object* log, u64 width, u64 mean, blocklets_array** out);
// Asserts "Blocklets array is NULL.", "Blocklets MAG1." or "Blocklets MAG2.".
void blocklets_array_check(const blocklets_array* a, hx_check_strength strength);
void blocklets_array_destroy(blocklets_array* a);

// Expects `bytes` more bytes to be parsed: reserves room for them.
void blocklets_array_announce(blocklets_array* a, u64 bytes);
// Appends {data, length} (hash not yet written); returns its index.
u64 blocklets_array_append(blocklets_array* a, const u8* data, u64 length);
// Entries appended since the last clear.
u64 blocklets_array_count(const blocklets_array* a);
// Empties the array (exclusive lock).
void blocklets_array_clear(blocklets_array* a);

// The entry buffer stays in place between these two.
void blocklets_array_lock_shared(blocklets_array* a);
void blocklets_array_unlock_shared(blocklets_array* a);
// Entry i; valid while the caller holds the shared lock. i must be below
// the count.
blocklet_entry* blocklets_array_get(blocklets_array* a, u64 i);
// Copies entry i's length and, when hash is not NULL, its width hash bytes
// (takes the shared lock itself).
void blocklets_array_copy_out(blocklets_array* a, u64 i, u64* length, void* hash);

#endif
