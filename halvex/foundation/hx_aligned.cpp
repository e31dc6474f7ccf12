/*
 * Places aligned blocks inside larger blocks of the library allocator and finds the way back from
 * the aligned address alone. The four allocating entries differ only in the Kind they pass to
 * allocate, which picks the allocator call and hands the raw block to place. Reallocation, freeing
 * and the size queries start from header_of, which steps back 32 bytes and checks the magic. The
 * header is the only record of where the raw block starts, so it must be rewritten whenever the
 * offset changes.
 */
#include "halvex/foundation/hx_aligned.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

struct AlignedHeader {
  u32 magic;      // MB_ALIGNED_MAGIC
  u32 unused;     // carries nothing
  u64 size;       // requested size
  u64 offset;     // aligned address - start of the thin block
  u64 alignment;  // power of two, 2 .. 1 MiB
};
static_assert(sizeof(AlignedHeader) == MB_ALIGNED_HEADER_SIZE);

// The mask test clears the lowest set bit, so only a power of two leaves 0: 48 & 47 is 32, which
// refuses 48.
bool alignment_is_valid(u64 alignment) {
  return alignment >= 2 && alignment <= MB_ALIGNED_MAX_ALIGNMENT &&
         (alignment & (alignment - 1)) == 0;
}

AlignedHeader* header_of(const void* block) {
  AlignedHeader* h = reinterpret_cast<AlignedHeader*>(
      const_cast<u8*>(static_cast<const u8*>(block)) - MB_ALIGNED_HEADER_SIZE);
  if (h->magic != MB_ALIGNED_MAGIC) {
    HX_FAIL("Not an aligned memory block.");
    return nullptr;
  }
  return h;
}

// Distance from raw to the next multiple of the alignment (a whole
// alignment when raw is aligned already), raised until the header fits.
u64 offset_for(const void* raw, u64 alignment) {
  u64 address = reinterpret_cast<u64>(raw);
  // With raw at 0x12FF0 and alignment 4096 the distance is 16, too short for the header, so it
  // becomes 4112 and the block lands at 0x14000. The result stays below alignment + 32, so the
  // extra room that allocate requests is enough.
  u64 offset = alignment - (address & (alignment - 1));
  while (offset < MB_ALIGNED_HEADER_SIZE) offset += alignment;
  return offset;
}

void* place(void* raw, u64 size, u64 alignment) {
  u64 offset = offset_for(raw, alignment);
  u8* block = static_cast<u8*>(raw) + offset;
  AlignedHeader* h = reinterpret_cast<AlignedHeader*>(block - MB_ALIGNED_HEADER_SIZE);
  h->magic = MB_ALIGNED_MAGIC;
  h->unused = 0;
  h->size = size;
  h->offset = offset;
  h->alignment = alignment;
  return block;
}

enum Kind { PLAIN, TRY, NO_HEAP, TRY_NO_HEAP };

void* allocate(u64 size, u64 alignment, Kind kind) {
  // Checked before the kind matters, so the try kinds assert here too.
  if (!alignment_is_valid(alignment)) {
    HX_FAIL("Invalid alignment.");
    return nullptr;
  }
  u64 total = size + alignment + MB_ALIGNED_HEADER_SIZE;
  // At most 1 MiB + 32 is added to size, so a sum that wraps past 64 bits always ends up below it.
  if (total < size) {  // the size overflowed: no allocator could meet it
    if (kind == TRY || kind == TRY_NO_HEAP) return nullptr;
    HX_FAIL("Out of memory.");
    return nullptr;
  }
  void* raw = nullptr;
  switch (kind) {
    case PLAIN:
      raw = mb_allocate(total);
      break;
    case TRY:
      raw = mb_try_allocate(total);
      break;
    case NO_HEAP:
      raw = mb_allocate_no_heap(total);
      break;
    case TRY_NO_HEAP:
      raw = mb_try_allocate_no_heap(total);
      break;
  }
  if (raw == nullptr) return nullptr;
  return place(raw, size, alignment);
}

bool reallocate(void** block, u64 size, bool try_only) {
  AlignedHeader* h = header_of(*block);
  if (h == nullptr) return false;
  // Copied out now because the reallocation may move the memory that h points into.
  u64 alignment = h->alignment;
  u64 old_size = h->size;
  u64 old_offset = h->offset;
  void* raw = static_cast<u8*>(*block) - old_offset;
  u64 total = size + alignment + MB_ALIGNED_HEADER_SIZE;
  if (total < size) {
    if (!try_only) HX_FAIL("Out of memory.");
    return false;
  }
  if (try_only) {
    if (!mb_try_reallocate(&raw, total)) return false;
  } else {
    mb_reallocate(&raw, total);
  }
  u8* old_place = static_cast<u8*>(raw) + old_offset;
  if ((reinterpret_cast<u64>(old_place) & (alignment - 1)) == 0) {
    // The header travelled with the contents, so its magic, offset and alignment still hold and
    // only the size changes.
    AlignedHeader* nh = reinterpret_cast<AlignedHeader*>(old_place - MB_ALIGNED_HEADER_SIZE);
    nh->size = size;
    *block = old_place;
    return true;
  }
  // The thin block moved to an address of another alignment: the contents
  // (already copied by the reallocation) move to the new aligned place.
  u64 offset = offset_for(raw, alignment);
  u8* new_place = static_cast<u8*>(raw) + offset;
  // Must run before place, whose new header may land on contents still at the old position. The
  // two ranges can overlap, hence memmove.
  std::memmove(new_place, old_place, old_size < size ? old_size : size);
  *block = place(raw, size, alignment);
  return true;
}

}  // namespace

void* mb_aligned_allocate(u64 size, u64 alignment) { return allocate(size, alignment, PLAIN); }
void* mb_aligned_try_allocate(u64 size, u64 alignment) { return allocate(size, alignment, TRY); }
void* mb_aligned_allocate_no_heap(u64 size, u64 alignment) {
  return allocate(size, alignment, NO_HEAP);
}
void* mb_aligned_try_allocate_no_heap(u64 size, u64 alignment) {
  return allocate(size, alignment, TRY_NO_HEAP);
}

void mb_aligned_reallocate(void** block, u64 size) { reallocate(block, size, false); }
bool mb_aligned_try_reallocate(void** block, u64 size) { return reallocate(block, size, true); }

void mb_aligned_free(void* block) {
  if (block == nullptr) return;
  AlignedHeader* h = header_of(block);
  if (h == nullptr) return;
  void* raw = static_cast<u8*>(block) - h->offset;
  // A stale pointer into a freed block must not pass the magic test again.
  h->magic = ~MB_ALIGNED_MAGIC;
  mb_free(raw);
}

u64 mb_aligned_get_size(const void* block) {
  AlignedHeader* h = header_of(block);
  return h == nullptr ? 0 : h->size;
}

u64 mb_aligned_get_footprint(const void* block) {
  AlignedHeader* h = header_of(block);
  return h == nullptr ? 0 : h->size + h->offset + MB_ALIGNED_HEADER_SIZE;
}

u64 mb_aligned_round_size(u64 size, u64 alignment) {
  (void)alignment;
  return size;
}
