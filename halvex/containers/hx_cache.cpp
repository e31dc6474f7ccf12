#include "halvex/containers/hx_cache.h"

#include <cstddef>
#include <cstring>
#include <strings.h>

#include "halvex/foundation/hx_hash.h"
#include "halvex/containers/hx_list.h"
#include "halvex/containers/hx_mem_cache.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

constexpr u32 CACHE_MAG1 = 0xABFBFE87;
constexpr u32 CACHE_MAG2 = 0x8D559752;
constexpr u32 ITERATOR_MAG1 = 0xA5DFE3FA;
constexpr u32 ITERATOR_MAG2 = 0x8F8DB6DD;

// One frame: the header, then the data.
struct item {
  link_t link;    // on the ageing list
  u64 use_count;  // LFU
};
constexpr u64 ITEM_HEADER = sizeof(item);

item* item_of_link(link_t* l) { return reinterpret_cast<item*>(l); }
u8* data_of(item* i) { return reinterpret_cast<u8*>(i) + ITEM_HEADER; }

}  // namespace

struct hx_cache {
  u32 mag1;               // CACHE_MAG1
  u32 aging;              // HX_CACHE_LRU / LFU / NONE
  hash_table_t* key_map;  // key -> item*
  mem_cache* frames;      // item frames
  u64 item_count;         // frames per slab
  u64 key_size;
  u64 data_size;
  link_t aging_list;  // every item held; front = youngest / most used
  u32 mag2;           // CACHE_MAG2
};

namespace {

void add_slab(hx_cache* c) {
  u64 size = mem_cache_get_slab_size(c->frames, c->item_count);
  mem_cache_add_slab(c->frames, mb_allocate(size), size);
  // Room in the key map for every frame, so inserting never has to grow it.
  hash_table_reserve(c->key_map, mem_cache_get_capacity(c->frames));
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

item* lookup(const hx_cache* c, const void* key) {
  void* v = hash_table_lookup(c->key_map, key);
  if (v == nullptr) return nullptr;
  item* it;
  std::memcpy(&it, v, sizeof it);
  return it;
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
  auto* c = static_cast<hx_cache*>(mb_allocate(sizeof(hx_cache)));
  c->mag1 = CACHE_MAG1;
  c->aging = aging;
  c->key_map = hash_table_create(HASH_TABLE_LINEAR, item_count, key_size, sizeof(item*));
  c->frames = mem_cache_create(ITEM_HEADER + data_size);
  c->item_count = item_count;
  c->key_size = key_size;
  c->data_size = data_size;
  link_initialise(&c->aging_list);
  c->mag2 = CACHE_MAG2;
  add_slab(c);
  return c;
}

void hx_cache_check(const hx_cache* c) {
  if (c == nullptr) {
    HX_FAIL("Cache is NULL.");
    return;
  }
  if (c->mag1 != CACHE_MAG1) {
    HX_FAIL("Cache MAG1.");
    return;
  }
  if (c->mag2 != CACHE_MAG2) HX_FAIL("Cache MAG2.");
}

void hx_cache_destroy(hx_cache* c) {
  hx_cache_check(c);
  hx_cache_clear(c);
  while (void* region = mem_cache_remove_empty_slab(c->frames)) mb_free(region);
  mem_cache_destroy(c->frames);
  hash_table_destroy(c->key_map);
  c->mag1 = ~CACHE_MAG1;
  c->mag2 = ~CACHE_MAG2;
  mb_free(c);
}

namespace {
bool insert(hx_cache* c, const void* key, const void* data, bool may_grow) {
  hx_cache_check(c);
  item* it = lookup(c, key);
  if (it == nullptr) {
    void* frame = mem_cache_allocate(c->frames);
    if (frame == nullptr) {
      if (!may_grow) return false;
      add_slab(c);
      frame = mem_cache_allocate(c->frames);
    }
    it = static_cast<item*>(frame);
    it->use_count = 0;
    bool existed;
    if (!hash_table_try_insert(c->key_map, key, &it, &existed)) {
      HX_FAIL("Failed to add entry.");
      mem_cache_free(c->frames, frame);
      return false;
    }
    link_insert_before(&c->aging_list, &it->link);
  }
  std::memcpy(data_of(it), data, c->data_size);
  age(c, it);
  return true;
}
}  // namespace

void hx_cache_insert(hx_cache* c, const void* key, const void* data) { insert(c, key, data, true); }

bool hx_cache_try_insert(hx_cache* c, const void* key, const void* data) {
  return insert(c, key, data, false);
}

void* hx_cache_lookup(hx_cache* c, const void* key) {
  hx_cache_check(c);
  item* it = lookup(c, key);
  if (it == nullptr) return nullptr;
  age(c, it);
  return data_of(it);
}

void* hx_cache_peek(hx_cache* c, const void* key) {
  hx_cache_check(c);
  item* it = lookup(c, key);
  return it != nullptr ? data_of(it) : nullptr;
}

void* hx_cache_get_oldest(hx_cache* c, bool age_it) {
  hx_cache_check(c);
  if (link_is_empty(&c->aging_list)) return nullptr;
  item* it = item_of_link(c->aging_list.previous);
  if (age_it) age(c, it);
  return data_of(it);
}

void* hx_cache_remove(hx_cache* c, const void* key) {
  hx_cache_check(c);
  item* it = lookup(c, key);
  if (it == nullptr) {
    HX_FAIL("Attempt to remove non-existent key.");
    return nullptr;
  }
  if (!hash_table_remove(c->key_map, key)) HX_FAIL("Cache item not found in hash table.");
  link_remove(&it->link);
  mem_cache_free(c->frames, it);
  return data_of(it);
}

void hx_cache_clear(hx_cache* c) {
  hx_cache_check(c);
  while (link_t* l = link_remove_first(&c->aging_list)) mem_cache_free(c->frames, l);
  hash_table_clear(c->key_map);
}

u64 hx_cache_get_count(const hx_cache* c) {
  hx_cache_check(c);
  return hash_table_get_count(c->key_map);
}

u64 hx_cache_get_capacity(const hx_cache* c) {
  hx_cache_check(c);
  return mem_cache_get_capacity(c->frames);
}

u64 hx_cache_get_memory_size(const hx_cache* c) {
  hx_cache_check(c);
  u64 total = hash_table_get_memory_size(c->key_map);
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
  if (it == nullptr) {
    HX_FAIL("Cache Iterator is NULL.");
    return;
  }
  if (it->mag1 != ITERATOR_MAG1) {
    HX_FAIL("Cache Iterator MAG1.");
    return;
  }
  if (it->mag2 != ITERATOR_MAG2) HX_FAIL("Cache Iterator MAG2.");
}
}  // namespace

void* hx_cache_iterator_next(hx_cache_iterator* it) {
  iterator_check(it);
  if (it->current == &it->cache->aging_list) return nullptr;
  item* i = item_of_link(it->current);
  it->current = it->direction == HX_CACHE_FROM_FRONT ? it->current->next : it->current->previous;
  return data_of(i);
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
