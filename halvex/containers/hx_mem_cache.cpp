/*
 * Serves fixed-size frames out of regions that the caller adds. Each region gets a slab record
 * holding a free list threaded through the free frames and a bitmap of the allocated ones;
 * allocation pops from the current slab, and freeing looks the address up, checks its bit and
 * pushes the frame back. The records sit by value in one array, so adding or removing a slab can
 * move them, and the current pointer is then chosen again by reselect. Public calls on a cache
 * begin with mem_cache_check.
 */
#include "halvex/containers/hx_mem_cache.h"

#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

constexpr u32 CACHE_MAG1 = 0x5CE33457;
constexpr u32 CACHE_MAG2 = 0xBB3CBEA2;
constexpr u32 SLAB_MAG1 = 0xBC1DA946;
constexpr u32 SLAB_MAG2 = 0xEA6D695A;

// The free list, the bitmap and the counter change together: allocated equals the number of set
// bits, and the free list links the other frame_count - allocated frames.
struct slab {
  u32 mag1;             // SLAB_MAG1
  u8* region;           // as supplied
  u8* first_frame;      // region rounded up to 16
  u8* free_list;        // first free frame, NULL when none
  u64 region_size;      // bytes supplied
  u64 frame_count;      // at least 1
  u64 allocated;        // frames handed out
  hx_bitmap_t* in_use;  // one bit per frame: set while allocated
  u32 mag2;             // SLAB_MAG2
};

}  // namespace

// current is NULL exactly when no slab has a free frame, so mem_cache_allocate need not search. It
// points into the slabs array and must not be kept across a change of that array.
struct mem_cache {
  u32 mag1;        // CACHE_MAG1
  u64 frame_size;  // object size rounded up to 16
  array_t* slabs;  // slab records by value, in the order added
  slab* current;   // first slab with a free frame, NULL when none
  u32 mag2;        // CACHE_MAG2
};

namespace {

slab* slab_at(const mem_cache* c, u64 i) {
  return static_cast<slab*>(array_get_element(c->slabs, i));
}

void reselect(mem_cache* c) {
  c->current = nullptr;
  u64 n = array_get_length(c->slabs);
  for (u64 i = 0; i < n; ++i) {
    slab* s = slab_at(c, i);
    if (s->free_list != nullptr) {
      c->current = s;
      return;
    }
  }
}

// The slab whose frame range holds the address, with its frame index;
// NULL when none.
slab* find_slab(const mem_cache* c, const void* address, u64* index, u64* offset) {
  auto* a = static_cast<const u8*>(address);
  u64 n = array_get_length(c->slabs);
  for (u64 i = 0; i < n; ++i) {
    slab* s = slab_at(c, i);
    // The range ends after the last whole frame, so leftover bytes at the region's end do not
    // match. With 32-byte frames, an address 70 bytes past first_frame gives index 2 and offset 6.
    // Both outputs are written only on a match.
    if (a >= s->first_frame && a < s->first_frame + s->frame_count * c->frame_size) {
      u64 delta = u64(a - s->first_frame);
      *index = delta / c->frame_size;
      *offset = delta % c->frame_size;
      return s;
    }
  }
  return nullptr;
}

}  // namespace

mem_cache* mem_cache_create(u64 object_size) {
  // A size of 20 gives 32. Size 0 gives 0, and so does a size within 15 of the u64 limit, where
  // the sum wraps; both fail the test below.
  u64 frame_size = (object_size + 15) & ~u64{15};
  if (frame_size < 8) {
    HX_FAIL("Frame size is too small.");
    return nullptr;
  }
  auto* c = static_cast<mem_cache*>(mb_allocate(sizeof(mem_cache)));
  c->mag1 = CACHE_MAG1;
  c->frame_size = frame_size;
  c->slabs = array_create(sizeof(slab));
  c->current = nullptr;
  c->mag2 = CACHE_MAG2;
  return c;
}

void mem_cache_check(const mem_cache* c) {
  if (!HX_GUARD_CHECK(c, CACHE_MAG1, CACHE_MAG2, "Is NULL.", "MAG1.", "MAG2.")) return;
  if (c->slabs == nullptr) {
    HX_FAIL("Slabs array is NULL.");
    return;
  }
  u64 n = array_get_length(c->slabs);
  for (u64 i = 0; i < n; ++i) {
    const slab* s = slab_at(c, i);
    if (s->mag1 != SLAB_MAG1) HX_FAIL("Mag1");
    if (s->mag2 != SLAB_MAG2) HX_FAIL("Mag2");
    if (s->first_frame == nullptr) HX_FAIL("Slab data is NULL.");
  }
}

void mem_cache_destroy(mem_cache* c) {
  mem_cache_check(c);
  u64 n = array_get_length(c->slabs);
  if (n != 0) {
    // The cache is left intact here, so the caller can still remove its slabs and destroy it
    // later.
    HX_FAIL("Destroying cache with %lu allocated slab(s).", n);
    return;
  }
  // The marks are inverted before the memory is released, so they no longer match the values
  // mem_cache_check expects.
  c->mag1 = ~CACHE_MAG1;
  c->mag2 = ~CACHE_MAG2;
  array_destroy(c->slabs);
  mb_free(c);
}

u64 mem_cache_get_slab_size(const mem_cache* c, u64 n) {
  mem_cache_check(c);
  // Alignment can cost up to 15 leading bytes: four 32-byte frames ask for 143, and at the worst
  // address 128 remain, exactly four frames.
  return n * c->frame_size + 15;
}

void mem_cache_add_slab(mem_cache* c, void* region, u64 size) {
  mem_cache_check(c);
  u64 n = array_get_length(c->slabs);
  for (u64 i = 0; i < n; ++i)
    if (slab_at(c, i)->region == region) {
      HX_FAIL("Slab already added.");
      return;
    }
  slab s;
  s.mag1 = SLAB_MAG1;
  s.region = static_cast<u8*>(region);
  s.first_frame =
      reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(region) + 15) & ~uintptr_t{15});
  s.region_size = size;
  u64 lead = u64(s.first_frame - s.region);
  // The comparison keeps the unsigned subtraction from wrapping. A region of 100 bytes with a lead
  // of 12 leaves 88, which holds two 32-byte frames with 24 bytes unused.
  s.frame_count = size > lead ? (size - lead) / c->frame_size : 0;
  if (s.frame_count == 0) {
    HX_FAIL("No frames can be stored on this slab.");
    return;
  }
  // Chained in address order.
  for (u64 k = 0; k < s.frame_count; ++k) {
    u8* frame = s.first_frame + k * c->frame_size;
    u8* next = k + 1 < s.frame_count ? frame + c->frame_size : nullptr;
    std::memcpy(frame, &next, sizeof next);
  }
  s.free_list = s.first_frame;
  s.allocated = 0;
  s.in_use = hx_bitmap_create(s.frame_count);
  s.mag2 = SLAB_MAG2;
  // The record is appended only after all tests have passed, so a refused region leaves the cache
  // unchanged.
  array_append(c->slabs, &s);
  reselect(c);  // the array may have moved
}

void* mem_cache_allocate(mem_cache* c) {
  mem_cache_check(c);
  slab* s = c->current;
  if (s == nullptr) return nullptr;
  u8* frame = s->free_list;
  // Pops the head: the frame's first bytes hold the link to the next free frame, which must be
  // read before the marker overwrites it.
  std::memcpy(&s->free_list, frame, sizeof s->free_list);
  hx_bitmap_set_bit(s->in_use, u64(frame - s->first_frame) / c->frame_size);
  s->allocated++;
  // This address lies one byte before the first frame, so it never equals a frame address of this
  // slab.
  u8* marker = s->first_frame - 1;
  std::memcpy(frame, &marker, sizeof marker);
  if (s->free_list == nullptr) reselect(c);
  return frame;
}

void mem_cache_free(mem_cache* c, void* frame) {
  mem_cache_check(c);
  u64 index, offset;
  slab* s = find_slab(c, frame, &index, &offset);
  // The order of the tests matters: offset and index are set only when a slab was found, and the
  // bit is meaningful only for an address at a frame's start.
  if (s == nullptr || offset != 0 || !hx_bitmap_test_bit(s->in_use, index)) {
    HX_FAIL("Invalid slab frame: %p.", frame);
    return;
  }
  hx_bitmap_clear_bit(s->in_use, index);
  // The frame becomes the head of the list, so its slab hands it out again first. Writing the link
  // overwrites the start of the old contents.
  std::memcpy(frame, &s->free_list, sizeof s->free_list);
  s->free_list = static_cast<u8*>(frame);
  s->allocated--;
  // Frames always come from the lowest slab that has one.
  if (c->current == nullptr || s < c->current) c->current = s;
}

void* mem_cache_remove_empty_slab(mem_cache* c) {
  mem_cache_check(c);
  u64 n = array_get_length(c->slabs);
  for (u64 i = 0; i < n; ++i) {
    slab* s = slab_at(c, i);
    if (s->allocated != 0) continue;
    void* region = s->region;
    hx_bitmap_destroy(s->in_use);
    // The region and the bitmap are taken from the record before this call, because s no longer
    // refers to this slab afterwards.
    array_delete(c->slabs, i);
    reselect(c);
    return region;
  }
  return nullptr;
}

// The search starts after the given frame's index and reads only the bitmaps, so the given frame
// itself may already have been freed, as long as its slab is still in the cache.
void* mem_cache_next_allocated(const mem_cache* c, const void* frame) {
  mem_cache_check(c);
  u64 n = array_get_length(c->slabs);
  u64 i = 0;
  u64 from = 0;
  if (frame != nullptr) {
    u64 index, offset;
    slab* s = find_slab(c, frame, &index, &offset);
    if (s == nullptr) {
      HX_FAIL("Invalid slab frame: %p.", frame);
      return nullptr;
    }
    i = u64(s - slab_at(c, 0));
    // After a slab's last frame, from equals frame_count; the test in the loop then skips to the
    // next slab, which is searched from 0.
    from = index + 1;
  }
  for (; i < n; ++i, from = 0) {
    slab* s = slab_at(c, i);
    u64 bit;
    if (from < s->frame_count &&
        hx_bitmap_find_value_in_range(s->in_use, true, from, s->frame_count - from, &bit))
      return s->first_frame + bit * c->frame_size;
  }
  return nullptr;
}

bool mem_cache_is_frame_start(const mem_cache* c, const void* address) {
  mem_cache_check(c);
  u64 index, offset;
  // True for free frames as well as allocated ones, since the bitmap is not consulted.
  return find_slab(c, address, &index, &offset) != nullptr && offset == 0;
}

u64 mem_cache_get_frame_size(const mem_cache* c) {
  mem_cache_check(c);
  return c->frame_size;
}

u64 mem_cache_get_slab_count(const mem_cache* c) {
  mem_cache_check(c);
  return array_get_length(c->slabs);
}

namespace {
// Checks the cache, then adds up f over the slabs; a cache without slabs gives 0.
template <class F>
u64 sum_slabs(const mem_cache* c, F f) {
  mem_cache_check(c);
  u64 total = 0;
  u64 n = array_get_length(c->slabs);
  for (u64 i = 0; i < n; ++i) total += f(*slab_at(c, i));
  return total;
}
}  // namespace

u64 mem_cache_get_capacity(const mem_cache* c) {
  return sum_slabs(c, [](const slab& s) { return s.frame_count; });
}

u64 mem_cache_get_allocated_count(const mem_cache* c) {
  return sum_slabs(c, [](const slab& s) { return s.allocated; });
}

u64 mem_cache_get_free_count(const mem_cache* c) {
  return sum_slabs(c, [](const slab& s) { return s.frame_count - s.allocated; });
}

// Counts the bytes as supplied, including alignment lead and unused tail, so it can exceed
// capacity times frame size.
u64 mem_cache_get_memory_size(const mem_cache* c) {
  return sum_slabs(c, [](const slab& s) { return s.region_size; });
}
