#include "halvex/containers/hx_cache.h"

#include <cstddef>
#include <cstring>
#include <strings.h>

#include "halvex/containers/hx_list.h"
#include "halvex/containers/hx_mem_cache.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cityhash.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

constexpr u32 CACHE_MAG1 = 0xABFBFE87;
constexpr u32 CACHE_MAG2 = 0x8D559752;
constexpr u32 ITERATOR_MAG1 = 0xA5DFE3FA;
constexpr u32 ITERATOR_MAG2 = 0x8F8DB6DD;

// One frame: the header, the key (padded to 8 bytes), then the data. The
// key sits in the frame so the key map needs only a hash and a pointer per
// slot, and the frame a lookup reads anyway settles the comparison.
struct item {
  link_t link;    // on the ageing list
  u64 use_count;  // LFU
};
constexpr u64 ITEM_HEADER = sizeof(item);

// Key map slot: item NULL marks an empty slot.
struct key_slot {
  u64 hash;
  item* it;
};

item* item_of_link(link_t* l) { return reinterpret_cast<item*>(l); }
u8* key_of(item* i) { return reinterpret_cast<u8*>(i) + ITEM_HEADER; }

}  // namespace

struct hx_cache {
  u32 mag1;           // CACHE_MAG1
  u32 aging;          // HX_CACHE_LRU / LFU / NONE
  key_slot* slots;    // key map: open addressing, linear probing
  u64 slot_mask;      // slot count - 1 (a power of two)
  u32 slot_shift;     // 64 - log2(slot count)
  u64 count;          // items held
  mem_cache* frames;  // item frames
  u64 item_count;     // frames per slab
  u64 key_size;
  u64 key_stride;  // key size rounded up to 8
  u64 data_size;
  link_t aging_list;  // every item held; front = youngest / most used
  u32 mag2;           // CACHE_MAG2
};

namespace {

u8* data_of(const hx_cache* c, item* i) { return key_of(i) + c->key_stride; }

// ------------------------------------------------------------- key map
// At least twice as many slots as frames, so probe runs stay short and an
// insertion never needs to grow the map. Eight-byte keys are hashed by a
// multiplication and compared as one word; other sizes use cityhash64.

inline u64 hash_key(const hx_cache* c, const void* key) {
  if (c->key_size == 8) {
    u64 k;
    std::memcpy(&k, key, 8);
    k *= 0x9E3779B97F4A7C15ull;
    return k ^ (k >> 29);
  }
  return cityhash64(key, c->key_size);
}

inline u64 home_slot(const hx_cache* c, u64 hash) {
  return (hash * 0xBF58476D1CE4E5B9ull) >> c->slot_shift;
}

inline bool key_equal(const hx_cache* c, item* it, const void* key) {
  if (c->key_size == 8) {
    u64 a;
    u64 b;
    std::memcpy(&a, key_of(it), 8);
    std::memcpy(&b, key, 8);
    return a == b;
  }
  return std::memcmp(key_of(it), key, c->key_size) == 0;
}

// The slot of the key, or of the empty slot ending its probe run.
inline u64 find_slot(const hx_cache* c, const void* key, u64 hash) {
  u64 i = home_slot(c, hash);
  for (;;) {
    const key_slot& s = c->slots[i];
    if (s.it == nullptr || (s.hash == hash && key_equal(c, s.it, key))) return i;
    i = (i + 1) & c->slot_mask;
  }
}

void place(hx_cache* c, u64 hash, item* it) {
  u64 i = home_slot(c, hash);
  while (c->slots[i].it != nullptr) i = (i + 1) & c->slot_mask;
  c->slots[i] = key_slot{hash, it};
}

void resize_map(hx_cache* c, u64 frames) {
  u64 slot_count = 16;
  while (slot_count < 2 * frames) slot_count *= 2;
  if (c->slots != nullptr && slot_count == c->slot_mask + 1) return;
  key_slot* old = c->slots;
  const u64 old_count = old != nullptr ? c->slot_mask + 1 : 0;
  c->slots = static_cast<key_slot*>(mb_allocate(slot_count * sizeof(key_slot)));
  std::memset(c->slots, 0, slot_count * sizeof(key_slot));
  c->slot_mask = slot_count - 1;
  c->slot_shift = u32(64 - __builtin_ctzll(slot_count));
  for (u64 i = 0; i < old_count; ++i)
    if (old[i].it != nullptr) place(c, old[i].hash, old[i].it);
  mb_free(old);
}

// Empties slot i, shifting later keys of its probe run back into the hole
// unless that would put one before its home.
void remove_slot(hx_cache* c, u64 i) {
  const u64 mask = c->slot_mask;
  for (u64 j = (i + 1) & mask; c->slots[j].it != nullptr; j = (j + 1) & mask) {
    const u64 home = home_slot(c, c->slots[j].hash);
    if (((j - home) & mask) >= ((j - i) & mask)) {
      c->slots[i] = c->slots[j];
      i = j;
    }
  }
  c->slots[i] = key_slot{0, nullptr};
}

void add_slab(hx_cache* c) {
  u64 size = mem_cache_get_slab_size(c->frames, c->item_count);
  mem_cache_add_slab(c->frames, mb_allocate(size), size);
  // Room in the key map for every frame, so inserting never has to grow it.
  resize_map(c, mem_cache_get_capacity(c->frames));
}

void age(hx_cache* c, item* it) {
  switch (c->aging) {
    case HX_CACHE_LRU:
      link_remove(&it->link);
      link_insert_first(&c->aging_list, &it->link);
      break;
    case HX_CACHE_LFU: {
      u64 count = ++it->use_count;
      link_t* prev = it->link.previous;
      if (prev == &c->aging_list || item_of_link(prev)->use_count >= count) break;
      while (prev != &c->aging_list && item_of_link(prev)->use_count < count) prev = prev->previous;
      link_remove(&it->link);
      link_insert_before(prev->next, &it->link);
      break;
    }
    default:
      break;
  }
}

// hx_cache_check's test, inline for the hit path; the function reports.
inline void check(const hx_cache* c) {
  if (hx_guard_valid(c, CACHE_MAG1, CACHE_MAG2)) [[likely]]
    return;
  hx_cache_check(c);
}

inline item* lookup(const hx_cache* c, const void* key) {
  return c->slots[find_slot(c, key, hash_key(c, key))].it;
}

}  // namespace

hx_cache* hx_cache_create(u64 item_count, u64 key_size, u64 data_size, u32 aging) {
  if (item_count == 0) {
    HX_FAIL("Attempt to create 0 size cache!");
    return nullptr;
  }
  if (aging > HX_CACHE_NONE) {
    HX_FAIL("Unknown cache aging algorithm.");
    return nullptr;
  }
  if (key_size == 0) {
    HX_FAIL("Key size must by >0.");
    return nullptr;
  }
  auto* c = static_cast<hx_cache*>(mb_allocate(sizeof(hx_cache)));
  c->mag1 = CACHE_MAG1;
  c->aging = aging;
  c->slots = nullptr;
  c->slot_mask = 0;
  c->slot_shift = 0;
  c->count = 0;
  c->key_stride = (key_size + 7) & ~u64{7};
  c->frames = mem_cache_create(ITEM_HEADER + c->key_stride + data_size);
  c->item_count = item_count;
  c->key_size = key_size;
  c->data_size = data_size;
  link_initialise(&c->aging_list);
  c->mag2 = CACHE_MAG2;
  add_slab(c);
  return c;
}

void hx_cache_check(const hx_cache* c) {
  HX_GUARD_CHECK(c, CACHE_MAG1, CACHE_MAG2, "Cache is NULL.", "Cache MAG1.", "Cache MAG2.");
}

void hx_cache_destroy(hx_cache* c) {
  hx_cache_check(c);
  hx_cache_clear(c);
  while (void* region = mem_cache_remove_empty_slab(c->frames)) mb_free(region);
  mem_cache_destroy(c->frames);
  mb_free(c->slots);
  c->mag1 = ~CACHE_MAG1;
  c->mag2 = ~CACHE_MAG2;
  mb_free(c);
}

namespace {
bool insert(hx_cache* c, const void* key, const void* data, bool may_grow) {
  hx_cache_check(c);
  const u64 hash = hash_key(c, key);
  item* it = c->slots[find_slot(c, key, hash)].it;
  if (it == nullptr) {
    void* frame = mem_cache_allocate(c->frames);
    if (frame == nullptr) {
      if (!may_grow) return false;
      add_slab(c);
      frame = mem_cache_allocate(c->frames);
    }
    it = static_cast<item*>(frame);
    it->use_count = 0;
    std::memcpy(key_of(it), key, c->key_size);
    // A new slab may have moved the map: find the empty slot afresh.
    c->slots[find_slot(c, key, hash)] = key_slot{hash, it};
    c->count++;
    link_insert_before(&c->aging_list, &it->link);
  }
  std::memcpy(data_of(c, it), data, c->data_size);
  age(c, it);
  return true;
}
}  // namespace

void hx_cache_insert(hx_cache* c, const void* key, const void* data) { insert(c, key, data, true); }

bool hx_cache_try_insert(hx_cache* c, const void* key, const void* data) {
  return insert(c, key, data, false);
}

void* hx_cache_lookup(hx_cache* c, const void* key) {
  check(c);
  item* it = lookup(c, key);
  if (it == nullptr) return nullptr;
  age(c, it);
  return data_of(c, it);
}

void* hx_cache_peek(hx_cache* c, const void* key) {
  check(c);
  item* it = lookup(c, key);
  return it != nullptr ? data_of(c, it) : nullptr;
}

void* hx_cache_get_oldest(hx_cache* c, bool age_it) {
  hx_cache_check(c);
  if (link_is_empty(&c->aging_list)) return nullptr;
  item* it = item_of_link(c->aging_list.previous);
  if (age_it) age(c, it);
  return data_of(c, it);
}

void* hx_cache_remove(hx_cache* c, const void* key) {
  hx_cache_check(c);
  const u64 slot = find_slot(c, key, hash_key(c, key));
  item* it = c->slots[slot].it;
  if (it == nullptr) {
    HX_FAIL("Attempt to remove non-existent key.");
    return nullptr;
  }
  remove_slot(c, slot);
  c->count--;
  link_remove(&it->link);
  mem_cache_free(c->frames, it);
  return data_of(c, it);
}

void hx_cache_clear(hx_cache* c) {
  hx_cache_check(c);
  while (link_t* l = link_remove_first(&c->aging_list)) mem_cache_free(c->frames, l);
  std::memset(c->slots, 0, (c->slot_mask + 1) * sizeof(key_slot));
  c->count = 0;
}

u64 hx_cache_get_count(const hx_cache* c) {
  hx_cache_check(c);
  return c->count;
}

u64 hx_cache_get_capacity(const hx_cache* c) {
  hx_cache_check(c);
  return mem_cache_get_capacity(c->frames);
}

u64 hx_cache_get_memory_size(const hx_cache* c) {
  hx_cache_check(c);
  u64 total = (c->slot_mask + 1) * sizeof(key_slot);
  if (__builtin_add_overflow(total, sizeof(hx_cache), &total)) {
    HX_FAIL("UWIDE overflow detected adding hash memory.");
    return 0;
  }
  if (__builtin_add_overflow(total, mem_cache_get_memory_size(c->frames), &total)) {
    HX_FAIL("UWIDE overflow detected adding data memory.");
    return 0;
  }
  return total;
}

u32 hx_cache_aging_from_text(const char* text) {
  if (strcasecmp(text, "LRU") == 0) return HX_CACHE_LRU;
  if (strcasecmp(text, "LFU") == 0) return HX_CACHE_LFU;
  if (strcasecmp(text, "None") == 0) return HX_CACHE_NONE;
  return HX_CACHE_UNKNOWN;
}

const char* hx_cache_aging_to_text(u32 aging) {
  switch (aging) {
    case HX_CACHE_LRU:
      return "LRU";
    case HX_CACHE_LFU:
      return "LFU";
    case HX_CACHE_NONE:
      return "None";
    default:
      HX_FAIL("Unknown cache enumeration!");
      return "";
  }
}

void hx_cache_iterator_initialise(hx_cache* c, u32 direction, hx_cache_iterator* it) {
  hx_cache_check(c);
  if (direction > HX_CACHE_FROM_TAIL) {
    HX_FAIL("Unknown iteration type.");
    return;
  }
  it->mag1 = ITERATOR_MAG1;
  it->cache = c;
  it->direction = direction;
  it->current = direction == HX_CACHE_FROM_FRONT ? c->aging_list.next : c->aging_list.previous;
  it->mag2 = ITERATOR_MAG2;
}

hx_cache_iterator* hx_cache_iterator_create(hx_cache* c, u32 direction) {
  hx_cache_check(c);
  if (direction > HX_CACHE_FROM_TAIL) {
    HX_FAIL("Unknown iteration type.");
    return nullptr;
  }
  auto* it = static_cast<hx_cache_iterator*>(mb_allocate(sizeof(hx_cache_iterator)));
  hx_cache_iterator_initialise(c, direction, it);
  return it;
}

namespace {
void iterator_check(const hx_cache_iterator* it) {
  HX_GUARD_CHECK(it, ITERATOR_MAG1, ITERATOR_MAG2, "Cache Iterator is NULL.",
                 "Cache Iterator MAG1.", "Cache Iterator MAG2.");
}
}  // namespace

void* hx_cache_iterator_next(hx_cache_iterator* it) {
  iterator_check(it);
  if (it->current == &it->cache->aging_list) return nullptr;
  item* i = item_of_link(it->current);
  it->current = it->direction == HX_CACHE_FROM_FRONT ? it->current->next : it->current->previous;
  return data_of(it->cache, i);
}

void hx_cache_iterator_finalise(hx_cache_iterator* it) {
  iterator_check(it);
  it->mag1 = ~ITERATOR_MAG1;
  it->mag2 = ~ITERATOR_MAG2;
}

void hx_cache_iterator_destroy(hx_cache_iterator* it) {
  hx_cache_iterator_finalise(it);
  mb_free(it);
}
