#include "halvex/foundation/hx_slab.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

// The allocation records are indexed by first frame: a direct table is the
// perfect hash of a frame number, costs one word per frame (the region
// itself costs a whole frame per frame) and never grows, so the slab never
// allocates after its creation. A length of 0 means "no allocation starts
// here".
struct mb_slab {
  u32 mag1;                 // MB_SLAB_MAG1
  u8* base;                 // start of the region (not owned)
  u64 size;                 // length of the region in bytes
  u64 frame_size;           // bytes per frame
  u64 frame_count;          // size / frame_size, rounded down
  u64* allocation_bits;     // one set bit per frame in use
  u64 allocated_frames;     // frames in use
  u64* allocation_lengths;  // [first frame] -> frames of the live allocation, 0 none
  u32 mag2;                 // MB_SLAB_MAG2
};

namespace {

inline u64 word_count(u64 bits) { return (bits + 63) / 64; }

inline bool bit_test(const u64* bits, u64 i) { return (bits[i / 64] >> (i % 64)) & 1; }

void bits_set_range(u64* bits, u64 first, u64 n, bool on) {
  for (u64 i = first; i < first + n; ++i) {
    u64 mask = u64{1} << (i % 64);
    if (on)
      bits[i / 64] |= mask;
    else
      bits[i / 64] &= ~mask;
  }
}

u64 bits_count(const u64* bits, u64 n) {
  u64 total = 0;
  for (u64 w = 0; w < word_count(n); ++w) total += __builtin_popcountll(bits[w]);
  return total;
}

// Lowest run of n clear bits among the first `limit`; HX_NONE64 if none.
u64 bits_find_clear_run(const u64* bits, u64 limit, u64 n) {
  u64 i = 0;
  while (i + n <= limit) {
    // Skip whole words in use quickly.
    if (i % 64 == 0 && bits[i / 64] == ~u64{0}) {
      i += 64;
      continue;
    }
    if (bit_test(bits, i)) {
      ++i;
      continue;
    }
    u64 run = 0;
    while (run < n && !bit_test(bits, i + run)) ++run;
    if (run == n) return i;
    i += run + 1;  // bit i + run is set
  }
  return HX_NONE64;
}

// The frame of an address inside the region, or HX_NONE64 (after asserting)
// outside it.
u64 frame_of(const mb_slab* slab, const void* address) {
  const u8* a = static_cast<const u8*>(address);
  if (a < slab->base || a >= slab->base + slab->size) {
    HX_FAIL("Invalid slab frame: %p.", address);
    return HX_NONE64;
  }
  u64 frame = static_cast<u64>(a - slab->base) / slab->frame_size;
  // The tail of a region that holds no whole frame belongs to no frame.
  if (frame >= slab->frame_count) {
    HX_FAIL("Invalid slab frame: %p.", address);
    return HX_NONE64;
  }
  return frame;
}

}  // namespace

// ------------------------------------------------------------ create

mb_slab* mb_slab_create(void* base, u64 size, u64 frame_size) {
  if (frame_size == 0) {
    HX_FAIL("Frame size 0.");
    return nullptr;
  }
  u64 frame_count = size / frame_size;
  if (frame_count == 0) {
    HX_FAIL("Frame count invalid.");
    return nullptr;
  }
  mb_slab* slab = static_cast<mb_slab*>(mb_allocate(sizeof(mb_slab)));
  slab->base = static_cast<u8*>(base);
  slab->size = size;
  slab->frame_size = frame_size;
  slab->frame_count = frame_count;
  u64 words = word_count(frame_count);
  slab->allocation_bits = static_cast<u64*>(mb_allocate(words * sizeof(u64)));
  std::memset(slab->allocation_bits, 0, words * sizeof(u64));
  slab->allocated_frames = 0;
  slab->allocation_lengths = static_cast<u64*>(mb_allocate(frame_count * sizeof(u64)));
  std::memset(slab->allocation_lengths, 0, frame_count * sizeof(u64));
  hx_guard_set(slab, MB_SLAB_MAG1, MB_SLAB_MAG2);
  mb_slab_check(slab, MB_SLAB_CHECK_FULL);
  return slab;
}

mb_slab* mb_slab_create_on_block(const hx_block* block, u64 frame_size) {
  return mb_slab_create(block->address, block->length, frame_size);
}

// ------------------------------------------------------------ check

bool mb_slab_check(const mb_slab* slab, u32 strength) {
  if (!HX_GUARD_CHECK(slab, MB_SLAB_MAG1, MB_SLAB_MAG2, "Is NULL.", "MAG1.", "MAG2.")) return false;
  if (strength == MB_SLAB_CHECK_FULL) {
    u64 marked = bits_count(slab->allocation_bits, slab->frame_count);
    if (marked != slab->allocated_frames) {
      HX_FAIL("Allocated frame count is wrong: %lu vs. %lu.", marked, slab->allocated_frames);
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------ destroy

void mb_slab_destroy(mb_slab* slab, hx_block* block) {
  if (!mb_slab_check(slab, MB_SLAB_CHECK_FULL)) return;
  if (slab->allocated_frames != 0) {
    HX_FAIL("Destroying slab with %lu allocated frame(s).", slab->allocated_frames);
    return;
  }
  if (block != nullptr) {
    block->address = slab->base;
    block->length = slab->size;
  }
  hx_guard_clear(slab, MB_SLAB_MAG1, MB_SLAB_MAG2);
  mb_free(slab->allocation_bits);
  mb_free(slab->allocation_lengths);
  mb_free(slab);
}

// ------------------------------------------------------------ allocate, free

void* mb_slab_allocate_frames(mb_slab* slab, u64 n) {
  if (!mb_slab_check(slab, MB_SLAB_CHECK_QUICK)) return nullptr;
  if (n == 0 || n > slab->frame_count - slab->allocated_frames) return nullptr;
  u64 first = bits_find_clear_run(slab->allocation_bits, slab->frame_count, n);
  if (first == HX_NONE64) return nullptr;
  bits_set_range(slab->allocation_bits, first, n, true);
  slab->allocated_frames += n;
  slab->allocation_lengths[first] = n;
  return slab->base + first * slab->frame_size;
}

void* mb_slab_allocate(mb_slab* slab, u64 bytes) {
  if (!mb_slab_check(slab, MB_SLAB_CHECK_QUICK)) return nullptr;
  u64 frames = bytes / slab->frame_size + (bytes % slab->frame_size != 0 ? 1 : 0);
  return mb_slab_allocate_frames(slab, frames);
}

void mb_slab_free(mb_slab* slab, void* address) {
  if (!mb_slab_check(slab, MB_SLAB_CHECK_QUICK)) return;
  u64 first = frame_of(slab, address);
  if (first == HX_NONE64) return;
  u64 n = slab->allocation_lengths[first];
  if (n == 0) {
    // No live allocation starts here. A clear frame is a repeated free; a
    // frame in use belongs to some other allocation.
    if (!bit_test(slab->allocation_bits, first))
      HX_FAIL("Frame not allocated.");
    else
      HX_FAIL("Frame not found.");
    return;
  }
  for (u64 i = first; i < first + n; ++i) {
    if (!bit_test(slab->allocation_bits, i)) {
      HX_FAIL("Frame not allocated.");
      return;
    }
  }
  bits_set_range(slab->allocation_bits, first, n, false);
  slab->allocated_frames -= n;
  slab->allocation_lengths[first] = 0;
}

u64 mb_slab_get_allocation_size(const mb_slab* slab, const void* address) {
  if (!mb_slab_check(slab, MB_SLAB_CHECK_QUICK)) return 0;
  u64 first = frame_of(slab, address);
  if (first == HX_NONE64) return 0;
  u64 n = slab->allocation_lengths[first];
  if (n == 0) {
    HX_FAIL("Frame not found.");
    return 0;
  }
  return n * slab->frame_size;
}

void* mb_slab_next_allocated_frame(const mb_slab* slab, const void* address) {
  if (!mb_slab_check(slab, MB_SLAB_CHECK_QUICK)) return nullptr;
  u64 from = 0;
  if (address != nullptr) {
    u64 frame = frame_of(slab, address);
    if (frame == HX_NONE64) return nullptr;
    from = frame + 1;
  }
  for (u64 i = from; i < slab->frame_count; ++i) {
    if (i % 64 == 0 && slab->allocation_bits[i / 64] == 0) {
      i += 63;
      continue;
    }
    if (bit_test(slab->allocation_bits, i)) return slab->base + i * slab->frame_size;
  }
  return nullptr;
}

bool mb_slab_contains(const mb_slab* slab, const void* address) {
  if (!mb_slab_check(slab, MB_SLAB_CHECK_QUICK)) return false;
  const u8* a = static_cast<const u8*>(address);
  return a >= slab->base && a < slab->base + slab->size;
}

// ------------------------------------------------------------ figures

u64 mb_slab_get_size(const mb_slab* slab) {
  mb_slab_check(slab, MB_SLAB_CHECK_QUICK);
  return slab->size;
}

u64 mb_slab_get_frame_size(const mb_slab* slab) {
  mb_slab_check(slab, MB_SLAB_CHECK_QUICK);
  return slab->frame_size;
}

u64 mb_slab_get_frame_count(const mb_slab* slab) {
  mb_slab_check(slab, MB_SLAB_CHECK_QUICK);
  return slab->frame_count;
}

u64 mb_slab_get_allocated_frames(const mb_slab* slab) {
  mb_slab_check(slab, MB_SLAB_CHECK_QUICK);
  return slab->allocated_frames;
}

u64 mb_slab_get_free_frames(const mb_slab* slab) {
  mb_slab_check(slab, MB_SLAB_CHECK_QUICK);
  return slab->frame_count - slab->allocated_frames;
}
