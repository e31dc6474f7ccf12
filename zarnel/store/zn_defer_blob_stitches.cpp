#include "zarnel/store/zn_defer_blob_stitches.h"

#include <cstring>

#include "halvex/containers/hx_mem_cache.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_kinds.h"

namespace {

constexpr u32 kSetMag1 = ZN_KIND_DEFER_BLOB_STITCHES;
constexpr u32 kSetMag2 = 0xC20FB621;
constexpr u32 kStitchMag1 = 0xA41FD98A;
constexpr u32 kStitchMag2 = 0x6C1A95FB;

// One postponed stitch: a 48-byte frame of the set's slab.
struct stitch {
  u32 mag1;           // kStitchMag1 while in use, complemented when free
  u8 flag;            // the caller's, passed through
  stitch* next;       // the next stitch of the same source, or NULL
  u64 source_offset;  // where the range starts in the source BLOB
  u64 target_offset;  // where it lands in the BLOB being stored
  u64 length;         // bytes, never 0
  u32 mag2;           // kStitchMag2 while in use, complemented when free
};
static_assert(sizeof(stitch) == 48);

// A source's list as the table keeps it, copied in and out by memcpy: a
// value sits right after a key of any width, so it may be unaligned.
struct source_list {
  stitch* first;  // oldest, taken first
  stitch* last;   // newest, appended after
};

void check_stitch(const stitch* s) {
  HX_ASSERT(s != nullptr, "Stitch object is NULL.");
  HX_ASSERT(s->mag1 == kStitchMag1, "Stitch object Mag1.");
  HX_ASSERT(s->mag2 == kStitchMag2, "Stitch object Mag2.");
}

}  // namespace

struct zn_defer_blob_stitches {
  u32 mag1;               // kSetMag1 while alive, complemented after destroy
  u64 maximum_sources;    // sources the table may hold
  u64 maximum_stitches;   // frames of the slab (0: no slab)
  u32 tag_width;          // bytes of a source tag: the table's key size
  hash_table_t* sources;  // tag -> source_list, each list non-empty
  mem_cache* cache;       // the stitch frames
  void* slab;             // the one region behind the cache, or NULL
  u32 mag2;               // kSetMag2 while alive, complemented after destroy
};

namespace {

void free_stitch(zn_defer_blob_stitches* set, stitch* s) {
  s->mag1 = ~kStitchMag1;
  s->mag2 = ~kStitchMag2;
  mem_cache_free(set->cache, s);
}

}  // namespace

zn_defer_blob_stitches* zn_defer_blob_stitches_create(u64 maximum_sources, u64 maximum_stitches,
                                                      u32 tag_width) {
  HX_ASSERT(tag_width != 0, "Invalid BLOB tag width.");
  auto* set = static_cast<zn_defer_blob_stitches*>(mb_allocate(sizeof(zn_defer_blob_stitches)));
  set->mag1 = kSetMag1;
  set->maximum_sources = maximum_sources;
  set->maximum_stitches = maximum_stitches;
  set->tag_width = tag_width;
  // Sized once for every source it may hold; adds use the insert that never
  // grows, so the store path never waits on a rehash or an allocation.
  set->sources =
      hash_table_create(HASH_TABLE_LINEAR, maximum_sources, tag_width, sizeof(source_list));
  set->cache = mem_cache_create(sizeof(stitch));
  set->slab = nullptr;
  if (maximum_stitches != 0) {
    const u64 size = mem_cache_get_slab_size(set->cache, maximum_stitches);
    set->slab = mb_allocate(size);
    mem_cache_add_slab(set->cache, set->slab, size);
  }
  set->mag2 = kSetMag2;
  return set;
}

void zn_defer_blob_stitches_check(const zn_defer_blob_stitches* set) {
  HX_ASSERT(set != nullptr, "Defer BLOB stitches object is NULL.");
  HX_ASSERT(set->mag1 == kSetMag1, "Defer BLOB stitches object Mag1.");
  HX_ASSERT(set->mag2 == kSetMag2, "Defer BLOB stitches object Mag2.");
  HX_ASSERT(set->sources != nullptr, "Stitches hash table is NULL.");
  HX_ASSERT(set->cache != nullptr, "Cached allocator is NULL.");
}

void zn_defer_blob_stitches_destroy(zn_defer_blob_stitches* set) {
  zn_defer_blob_stitches_check(set);
  HX_ASSERT(hash_table_get_count(set->sources) == 0,
            "Destroying zn_defer_blob_stitches_t with %lu BLOB(s) that have deferred stitches.",
            hash_table_get_count(set->sources));
  HX_ASSERT(mem_cache_get_allocated_count(set->cache) == 0,
            "Destroying zn_defer_blob_stitches_t with %lu deferred stitches.",
            mem_cache_get_allocated_count(set->cache));
  hash_table_destroy(set->sources);
  set->sources = nullptr;
  if (set->slab != nullptr) {
    void* region = mem_cache_remove_empty_slab(set->cache);
    HX_ASSERT(region == set->slab, "Failed to retrieve the memory slab from the cached allocator.");
    mb_free(region);
  }
  mem_cache_destroy(set->cache);
  set->mag1 = ~kSetMag1;
  set->mag2 = ~kSetMag2;
  mb_free(set);
}

bool zn_defer_blob_stitches_add(zn_defer_blob_stitches* set, const u8* source_tag,
                                u64 source_offset, u64 target_offset, u64 length, u8 flag) {
  zn_defer_blob_stitches_check(set);
  HX_ASSERT(length != 0, "Invalid length.");
  auto* s = static_cast<stitch*>(mem_cache_allocate(set->cache));
  if (s == nullptr) return false;
  s->mag1 = kStitchMag1;
  s->flag = flag;
  s->next = nullptr;
  s->source_offset = source_offset;
  s->target_offset = target_offset;
  s->length = length;
  s->mag2 = kStitchMag2;
  void* value = hash_table_lookup(set->sources, source_tag);
  source_list list;
  if (value == nullptr) {
    // The table's own bound is at least one entry; the set's may be 0.
    if (hash_table_get_count(set->sources) >= set->maximum_sources) {
      free_stitch(set, s);
      return false;
    }
    list = {s, s};
    const bool added = hash_table_try_insert(set->sources, source_tag, &list, nullptr);
    HX_ASSERT(added, "Should be able to add a new source BLOB.");
    return true;
  }
  std::memcpy(&list, value, sizeof list);
  check_stitch(list.last);
  list.last->next = s;
  list.last = s;
  std::memcpy(value, &list, sizeof list);
  return true;
}

bool zn_defer_blob_stitches_get_source(zn_defer_blob_stitches* set, u8* tag) {
  zn_defer_blob_stitches_check(set);
  u64 index = 0;
  hash_table_iterate_start(set->sources, &index);
  const void* key = hash_table_iterate_next(set->sources, &index, nullptr);
  if (key == nullptr) return false;
  std::memcpy(tag, key, set->tag_width);
  return true;
}

bool zn_defer_blob_stitches_has_source(zn_defer_blob_stitches* set, const u8* tag) {
  zn_defer_blob_stitches_check(set);
  return hash_table_lookup(set->sources, tag) != nullptr;
}

bool zn_defer_blob_stitches_remove(zn_defer_blob_stitches* set, const u8* source_tag,
                                   u64* source_offset, u64* target_offset, u64* length, u8* flag) {
  zn_defer_blob_stitches_check(set);
  void* value = hash_table_lookup(set->sources, source_tag);
  if (value == nullptr) return false;
  source_list list;
  std::memcpy(&list, value, sizeof list);
  stitch* s = list.first;
  check_stitch(s);
  *source_offset = s->source_offset;
  *target_offset = s->target_offset;
  *length = s->length;
  *flag = s->flag;
  list.first = s->next;
  if (list.first == nullptr) {
    hash_table_remove(set->sources, source_tag);
    HX_ASSERT(hash_table_lookup(set->sources, source_tag) == nullptr,
              "The stitch list should have been removed from the hash table.");
  } else {
    std::memcpy(value, &list, sizeof list);
  }
  free_stitch(set, s);
  return true;
}

void zn_defer_blob_stitches_clear(zn_defer_blob_stitches* set) {
  zn_defer_blob_stitches_check(set);
  // Every list goes back to the slab, then the table is emptied in one
  // step: nothing is moved or rehashed, and nothing is allocated.
  u64 index = 0;
  hash_table_iterate_start(set->sources, &index);
  void* value = nullptr;
  while (hash_table_iterate_next(set->sources, &index, &value) != nullptr) {
    source_list list;
    std::memcpy(&list, value, sizeof list);
    for (stitch* s = list.first; s != nullptr;) {
      check_stitch(s);
      stitch* next = s->next;
      free_stitch(set, s);
      s = next;
    }
  }
  hash_table_clear(set->sources);
  HX_ASSERT(hash_table_get_count(set->sources) == 0,
            "Clearing zn_defer_blob_stitches_t left %lu BLOB(s) that have deferred stitches.",
            hash_table_get_count(set->sources));
  HX_ASSERT(mem_cache_get_allocated_count(set->cache) == 0,
            "Clearing zn_defer_blob_stitches_t left %lu deferred stitches.",
            mem_cache_get_allocated_count(set->cache));
}

u64 zn_defer_blob_stitches_source_count(const zn_defer_blob_stitches* set) {
  zn_defer_blob_stitches_check(set);
  return hash_table_get_count(set->sources);
}

u64 zn_defer_blob_stitches_stitch_count(const zn_defer_blob_stitches* set) {
  zn_defer_blob_stitches_check(set);
  return mem_cache_get_allocated_count(set->cache);
}

u64 zn_defer_blob_stitches_free_count(const zn_defer_blob_stitches* set) {
  zn_defer_blob_stitches_check(set);
  return mem_cache_get_free_count(set->cache);
}
