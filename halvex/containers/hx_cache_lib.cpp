/*
 * Keeps a bounded set of entries, each on the list of its status and holding either its own item
 * or a caller's pointer. A call finds its entry through the key map or a reference, and set_status
 * moves it to the front of its new list, so the tail, where eviction looks, holds what was placed
 * longest ago. Dropping an entry turns its references stale. An item to be filled in place goes
 * from hx_cache_lib_allocate to hx_cache_lib_initialise_reference or hx_cache_lib_deallocate.
 * Iterators count themselves in the entry they stand on and must be destroyed before the cache.
 */
#include "halvex/containers/hx_cache_lib.h"

#include <cstddef>
#include <cstring>

#include "halvex/containers/hx_list.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

// Each type has its own pair of guard words, in its first and last fields, so a pointer to another
// of these types fails the check too.
constexpr u32 CACHE_MAG1 = 0xFCD550E5;
constexpr u32 CACHE_MAG2 = 0xE1DA4305;
constexpr u32 ENTRY_MAG1 = 0xF911C0E2;
constexpr u32 ENTRY_MAG2 = 0xD2ACBBC4;
constexpr u32 REFERENCE_MAG1 = 0xEDA52566;
constexpr u32 REFERENCE_MAG2 = 0xF11BFE8F;
constexpr u32 ITERATOR_MAG1 = 0x9A73F871;
constexpr u32 ITERATOR_MAG2 = 0xAEFA5A65;
constexpr u32 STATUS_COUNT = 6;

// One cache line: a hit reads and writes nothing of the entry outside it.
struct entry {
  u32 mag1;            // ENTRY_MAG1
  u32 status;          // 0 .. 5
  link_t status_link;  // on the list of its status
  u64 key;             // 0 when none
  void* data;          // own item (item caches, fixed) or the caller's pointer
  link_t references;   // head: the references pinning this entry
  u32 iterators;       // iterators standing on this entry
  u32 mag2;            // ENTRY_MAG2
};
constexpr u64 ENTRY_SIZE = 64;
// The fields add up to 4 + 4 + 16 + 8 + 8 + 16 + 4 + 4 = 64 bytes. add_chunk and expand step
// through a chunk by ENTRY_SIZE, so a new field would break the layout unless the constant changes
// with it.
static_assert(sizeof(entry) == ENTRY_SIZE);

// Entries are made in chunks: the entries, cache-line aligned, then their
// items, 16-byte aligned. The chunk list is threaded through each chunk's
// first word.
constexpr u64 CHUNK_HEADER = ENTRY_SIZE;
// Limits for chunks made on demand; the first chunk, made by hx_cache_lib_create for the minimum,
// isn't bound by them.
constexpr u64 CHUNK_MINIMUM = 16;
constexpr u64 CHUNK_MAXIMUM = 65536;

// Key map slot: key 0 marks an empty slot (keys are never 0).
struct key_slot {
  u64 key;
  entry* e;
};

// Steps back from the embedded link to its entry. The link must not be a list head, which lies in
// the cache and not in an entry, so callers test for the head or for an empty list first.
entry* entry_of_status_link(link_t* l) {
  return reinterpret_cast<entry*>(reinterpret_cast<u8*>(l) - offsetof(entry, status_link));
}

}  // namespace

struct hx_cache_lib {
  u32 mag1;                    // CACHE_MAG1
  u8 stores_pointers;          // 1: pointer cache
  // Counts entries in every status, free ones included. It only grows: a dropped entry returns to
  // the free list and its memory stays in its chunk.
  u64 entry_count;             // entries allocated so far
  u64 maximum;                 // at least 1
  u64 item_size;               // 0 for pointer caches
  link_t lists[STATUS_COUNT];  // front = most recently placed
  u64 counts[STATUS_COUNT];    // entries on each list
  key_slot* slots;             // key map, open addressing, linear probing
  u64 slot_mask;               // slot count - 1 (a power of two)
  u32 slot_shift;              // 64 - log2(slot count)
  // Entries without a key, free or initialising, aren't in the map, so this can be lower than the
  // number of entries in use.
  u64 key_count;               // keys in the map
  void* chunks;                // entry chunks, threaded through their first word
  u8* next_entry;              // unused entries of the newest chunk
  u8* next_item;               // and their items
  u64 entries_left;            // how many
  link_t spare_references;     // released references kept for reuse
  u32 mag2;                    // CACHE_MAG2
};

struct cache_reference {
  // A reference is live while target is set and is then linked into that entry's list. When the
  // entry is dropped, target and item become NULL but the key stays, so
  // hx_cache_lib_get_referenced_item can look the entry up again.
  u32 mag1;             // REFERENCE_MAG1
  hx_cache_lib* cache;  // owning cache
  u64 key;              // key of the entry when the reference was made
  void* item;           // the entry's data; NULL once stale
  entry* target;        // NULL once stale
  link_t link;          // on the entry's reference list (or the spare list)
  u32 mag2;             // REFERENCE_MAG2
};

struct hx_cache_lib_iterator {
  u32 mag1;          // ITERATOR_MAG1
  u32 first_status;  // range iterated, 1 <= first <= last <= 4
  u32 last_status;
  hx_cache_lib* cache;
  entry* current;  // counted in current->iterators; NULL at the end
  u32 mag2;        // ITERATOR_MAG2
};

namespace {

cache_reference* reference_of_link(link_t* l) {
  return reinterpret_cast<cache_reference*>(reinterpret_cast<u8*>(l) -
                                            offsetof(cache_reference, link));
}

void check_entry(const entry* e, hx_check_strength strength);

// Checks in growing depth: the guard words, then the cache's own fields and list heads, then each
// entry on each list with its references. The full strength is linear in entries and references.
void check_cache(const hx_cache_lib* c, hx_check_strength strength) {
  if (!HX_GUARD_CHECK(c, CACHE_MAG1, CACHE_MAG2, "hx_cache_lib_check: Cache is NULL.",
                      "hx_cache_lib_check: Cache MAG1.", "hx_cache_lib_check: Cache MAG2."))
    return;
  if (strength == HX_CHECK_LIGHT) return;
  if (strength != HX_CHECK_NORMAL && strength != HX_CHECK_FULL) {
    HX_FAIL("hx_cache_lib_check: Invalid check strength.");
    return;
  }
  if (!c->stores_pointers && c->item_size == 0)
    HX_FAIL("hx_cache_lib_check.Item size zero, but not storing pointers.");
  if (c->stores_pointers && c->item_size != 0)
    HX_FAIL("hx_cache_lib_check.Item size not zero, but storing pointers.");
  if (c->entry_count > c->maximum) HX_FAIL("hx_cache_lib_check: Cache too large.");
  // The heads only: a whole-ring walk on every operation would make every
  // call linear in the cache's size. The full strength walks the lists.
  for (u32 s = 0; s < STATUS_COUNT; ++s) {
    const link_t* h = &c->lists[s];
    // Tested here; link_check only reports what is wrong.
    if (h->next->previous != h || h->previous->next != h) link_check(h);
  }
  if (strength != HX_CHECK_FULL) return;
  for (u32 s = 0; s < STATUS_COUNT; ++s) {
    link_check_list(&c->lists[s]);
    u64 n = 0;
    // Each list is walked from its head back to its head. This confirms that the status stored in
    // an entry names the list it is on and that the stored count equals the real length.
    for (link_t* l = c->lists[s].next; l != &c->lists[s]; l = l->next, ++n) {
      entry* e = entry_of_status_link(l);
      check_entry(e, HX_CHECK_FULL);
      if (e->status != s) HX_FAIL("hx_cache_lib.check_entries: Entry has wrong status.");
    }
    if (n != c->counts[s]) HX_FAIL("Actual link count does not match stored value.");
  }
}

// The check every operation makes on entry: guard words and the cache's own
// fields. The list heads are structure: hx_cache_lib_check looks at them at
// the normal strength, and the full strength walks the lists; testing them
// on every call would cost more than the hit it guards.
[[gnu::always_inline]] inline void check_call(const hx_cache_lib* c) {
  if (hx_guard_valid(c, CACHE_MAG1, CACHE_MAG2) &&
      (c->stores_pointers != 0) == (c->item_size == 0) && c->entry_count <= c->maximum) [[likely]]
    return;
  // The fast test above only says that something is off; this runs the slower check to assert the
  // matching message.
  check_cache(c, HX_CHECK_NORMAL);  // names what is wrong
}

[[gnu::always_inline]] inline void check_reference(const cache_reference* r,
                                                   hx_check_strength strength);

// At full strength this goes on to the entry's references, but checks them only at normal
// strength. That stops the recursion, because a normal reference check doesn't walk the entries
// again.
void check_entry(const entry* e, hx_check_strength strength) {
  if (!HX_GUARD_CHECK(e, ENTRY_MAG1, ENTRY_MAG2, "hx_cache_lib.check_entry: Entry is NULL.",
                      "hx_cache_lib.check_entry: Cache entry MAG1.",
                      "hx_cache_lib.check_entry: Cache entry MAG2."))
    return;
  if (strength == HX_CHECK_LIGHT) return;
  if (strength != HX_CHECK_NORMAL && strength != HX_CHECK_FULL) {
    HX_FAIL("hx_cache_lib.check_entry: Invalid check strength.");
    return;
  }
  if (e->key != 0 && e->data == nullptr)
    HX_FAIL("hx_cache_lib.check_entry: Data pointer NULL for non-zero key.");
  if (e->status >= STATUS_COUNT) HX_FAIL("hx_cache_lib.check_entry: Invalid entry status.");
  link_check(&e->status_link);
  link_check_list(&e->references);
  if (strength == HX_CHECK_FULL)
    for (link_t* l = e->references.next; l != &e->references; l = l->next)
      check_reference(reference_of_link(l), HX_CHECK_NORMAL);
}

void report_reference(const cache_reference* r, hx_check_strength strength) {
  if (!HX_GUARD_CHECK(r, REFERENCE_MAG1, REFERENCE_MAG2,
                      "hx_cache_lib_reference_check: Reference is NULL.",
                      "hx_cache_lib_reference_check: Cache reference MAG1.",
                      "hx_cache_lib_reference_check: Cache reference MAG2."))
    return;
  // The cache itself at light strength: a full cache check would walk back
  // into this reference.
  if (strength == HX_CHECK_NORMAL)
    check_call(r->cache);
  else
    check_cache(r->cache, strength == HX_CHECK_FULL ? HX_CHECK_NORMAL : strength);
  // The strength is tested only after the cache check, so a light check covers the guard words of
  // both the reference and its cache and ends here.
  if (strength == HX_CHECK_LIGHT) return;
  if (strength != HX_CHECK_NORMAL && strength != HX_CHECK_FULL) {
    HX_FAIL("hx_cache_lib_refernece_check: Invalid check strength.");
    return;
  }
  if (r->target != nullptr && r->item == nullptr)
    HX_FAIL("hx_cache_lib_reference_check: Entry valid, but item pointer invalid.");
  if (r->target == nullptr && r->item != nullptr)
    HX_FAIL("hx_cache_lib_reference_check: Item valid, but entry pointer invalid.");
  // Being stale is a legal state, reached when the entry is dropped under the reference. The
  // checks below read the target and so must come after this.
  if (r->target == nullptr) return;  // stale: valid as it is
  // Key 0 is allowed only between hx_cache_lib_allocate and hx_cache_lib_initialise_reference,
  // while the entry has no key either.
  if (r->key == 0 && r->target->status != CACHE_LIB_INITIALISING)
    HX_FAIL("hx_cache_lib_reference_check: Key zero, but entry not Initialising.");
  if (r->target->key != r->key)
    HX_FAIL("hx_cache_lib_reference_check: Referenced entry key mismatch.");
  u32 s = r->target->status;
  if (s != CACHE_LIB_REFERENCED && s != CACHE_LIB_LOCKED_REFERENCED && s != CACHE_LIB_INITIALISING)
    HX_FAIL("hx_cache_lib_reference_check: Referenced entry status error.");
}

// Every condition report_reference asserts, as one test: the hit path pays
// for the checks, not for the reporting.
[[gnu::always_inline]] inline bool reference_sound(const cache_reference* r) {
  // Must accept exactly what report_reference accepts at normal strength. If a condition is added
  // to only one of them, a bad reference either passes unseen or takes the slow path without a
  // message.
  if (!hx_guard_valid(r, REFERENCE_MAG1, REFERENCE_MAG2)) return false;
  const hx_cache_lib* c = r->cache;
  if (!hx_guard_valid(c, CACHE_MAG1, CACHE_MAG2) ||
      (c->stores_pointers != 0) != (c->item_size == 0) || c->entry_count > c->maximum)
    return false;
  const entry* e = r->target;
  if (e == nullptr) return r->item == nullptr;
  if (r->item == nullptr || e->key != r->key) return false;
  const u32 s = e->status;
  if (s == CACHE_LIB_INITIALISING) return true;
  return r->key != 0 && (s == CACHE_LIB_REFERENCED || s == CACHE_LIB_LOCKED_REFERENCED);
}

[[gnu::always_inline]] inline void check_reference(const cache_reference* r,
                                                   hx_check_strength strength) {
  if (strength == HX_CHECK_NORMAL && reference_sound(r)) [[likely]]
    return;
  report_reference(r, strength);
}

[[gnu::always_inline]] inline void set_status(hx_cache_lib* c, entry* e, u32 status) {
  // Tested before anything changes, since the count is unsigned and would wrap below zero.
  if (c->counts[e->status] == 0) {
    HX_FAIL("Link count underflow.");
    return;
  }
  c->counts[e->status]--;
  link_remove(&e->status_link);
  e->status = status;
  // Inserting at the front also matters when the status stays the same: the entry leaves its place
  // and becomes the most recently placed one, which is how a hit on a referenced entry refreshes
  // it. The count then goes down and up by one.
  link_insert_first(&c->lists[status], &e->status_link);
  c->counts[status]++;
}

[[gnu::always_inline]] inline bool is_locked(const entry* e) {
  return e->status == CACHE_LIB_LOCKED || e->status == CACHE_LIB_LOCKED_REFERENCED;
}

// ------------------------------------------------------------- key map
// Keys are u64 and never 0: a multiplicative hash, linear probing, at most
// half the slots in use, removal by shifting the rest of the probe run back
// (no deletion marks).

inline u64 home_slot(const hx_cache_lib* c, u64 key) {
  // Takes the top bits of the product as the slot. With 16 slots the shift is 60, which leaves 4
  // bits, 0..15. The slot count starts at 16, so the shift stays below 64.
  return (key * 0x9E3779B97F4A7C15ull) >> c->slot_shift;
}

// Replaces the slots, mask and shift together and doesn't free the old array; map_insert keeps a
// pointer to that until it has moved the keys.
void map_allocate(hx_cache_lib* c, u64 slot_count) {
  c->slots = static_cast<key_slot*>(mb_allocate(slot_count * sizeof(key_slot)));
  // Zeroed memory is an empty map, since key 0 marks an empty slot.
  std::memset(c->slots, 0, slot_count * sizeof(key_slot));
  c->slot_mask = slot_count - 1;
  c->slot_shift = u32(64 - __builtin_ctzll(slot_count));
}

// Doesn't look for duplicates and doesn't touch key_count. Callers make sure that the key is new
// and that a slot is free.
void map_place(hx_cache_lib* c, u64 key, entry* e) {
  u64 i = home_slot(c, key);
  while (c->slots[i].key != 0) i = (i + 1) & c->slot_mask;
  c->slots[i] = key_slot{key, e};
}

void map_insert(hx_cache_lib* c, u64 key, entry* e) {
  // Keeps at most half the slots used. With 16 slots the eighth key gives 16 > 16, false, and
  // fits; the ninth gives 18 > 16 and doubles the map to 32. The empty slots are also what ends
  // the probe loops.
  if ((c->key_count + 1) * 2 > c->slot_mask + 1) {
    key_slot* old = c->slots;
    const u64 old_count = c->slot_mask + 1;
    map_allocate(c, old_count * 2);
    // Every key is placed anew, because its home slot depends on the shift, which changed with the
    // size.
    for (u64 i = 0; i < old_count; ++i)
      if (old[i].key != 0) map_place(c, old[i].key, old[i].e);
    mb_free(old);
  }
  map_place(c, key, e);
  c->key_count++;
}

// Returns false, with the map unchanged, when the probe run ends before the key is found. The key
// must not be 0, which would match an empty slot.
bool map_remove(hx_cache_lib* c, u64 key) {
  const u64 mask = c->slot_mask;
  u64 i = home_slot(c, key);
  while (c->slots[i].key != key) {
    if (c->slots[i].key == 0) return false;
    i = (i + 1) & mask;
  }
  // A later key of the run moves into the hole unless its home lies in
  // (hole, its slot]: then moving it would put it before its home.
  for (u64 j = (i + 1) & mask; c->slots[j].key != 0; j = (j + 1) & mask) {
    const u64 home = home_slot(c, c->slots[j].key);
    // Compares distances modulo the slot count, so runs that wrap work too. Take 16 slots and
    // three keys with home 14 in slots 14, 15 and 0, and remove the first. For slot 15, 1 >= 1
    // moves it to 14; for slot 0, 2 >= 1 moves it to 15. Slot 0 is then the hole.
    if (((j - home) & mask) >= ((j - i) & mask)) {
      c->slots[i] = c->slots[j];
      i = j;
    }
  }
  // Only the last hole is emptied. Clearing the first one and leaving the rest in place would cut
  // the run, and lookup would stop before reaching the later keys.
  c->slots[i] = key_slot{0, nullptr};
  c->key_count--;
  return true;
}

[[gnu::always_inline]] inline entry* lookup(const hx_cache_lib* c, u64 key) {
  // Key 0 would match the first empty slot, so it is answered here as absent.
  if (key == 0) return nullptr;
  u64 i = home_slot(c, key);
  for (;;) {
    const key_slot& s = c->slots[i];
    if (s.key == key) return s.e;
    if (s.key == 0) return nullptr;
    i = (i + 1) & c->slot_mask;
  }
}

// ------------------------------------------------------------- entries

void add_chunk(hx_cache_lib* c, u64 n) {
  // Rounds the item size up to 16, so 20 bytes take 32. For pointer caches the size is 0 and so is
  // the stride, and the chunk holds entries only.
  const u64 item_stride = (c->item_size + 15) & ~u64{15};
  u64 per_entry = 0;
  u64 bytes = 0;
  // Nothing in the cache has changed yet when the size overflows. entries_left keeps its value,
  // which is how expand notices the failure.
  if (__builtin_add_overflow(ENTRY_SIZE, item_stride, &per_entry) ||
      __builtin_mul_overflow(per_entry, n, &bytes) ||
      __builtin_add_overflow(bytes, CHUNK_HEADER + ENTRY_SIZE, &bytes)) {
    HX_FAIL("hx_cache_lib.expand_cache: Size overflow.");
    return;
  }
  auto* raw = static_cast<u8*>(mb_allocate(bytes));
  // Pushes the chunk on the chunk list: its first word takes the old head. hx_cache_lib_destroy
  // reads that word to find the next chunk.
  std::memcpy(raw, &c->chunks, sizeof c->chunks);
  c->chunks = raw;
  // Rounds down after adding 64, so the entries start at most 64 bytes into the block. A block at
  // 0x1010 gives 0x1050, rounded to 0x1040. The start of the block stays free for the chunk link.
  const auto aligned = (reinterpret_cast<uintptr_t>(raw) + CHUNK_HEADER) & ~uintptr_t{63};
  c->next_entry = reinterpret_cast<u8*>(aligned);
  // The items follow the whole array of n entries. This address is a multiple of 64 as well, and
  // the stride of 16 keeps every item aligned.
  c->next_item = c->next_entry + n * ENTRY_SIZE;
  c->entries_left = n;
}

// Turns one unused slot of the newest chunk into a free entry, making a chunk first if none is
// left. So the entry count grows by one per call even though memory is taken in larger steps.
void expand(hx_cache_lib* c) {
  if (c->entry_count + 1 > c->maximum) {
    HX_FAIL("hx_cache_lib.expand_cache: Cache at max size.");
    return;
  }
  if (c->entries_left == 0) {
    // Each new chunk is as large as the cache so far, within the limits. Starting empty with a
    // maximum of 40, chunks of 16, 16 and 8 are made: the last would be 32 but is cut to what the
    // maximum leaves.
    u64 n = c->entry_count < CHUNK_MINIMUM ? CHUNK_MINIMUM : c->entry_count;
    if (n > CHUNK_MAXIMUM) n = CHUNK_MAXIMUM;
    if (n > c->maximum - c->entry_count) n = c->maximum - c->entry_count;
    add_chunk(c, n);
    // Still zero when add_chunk gave up on an overflow; going on would build an entry outside the
    // chunk.
    if (c->entries_left == 0) return;
  }
  auto* e = reinterpret_cast<entry*>(c->next_entry);
  std::memset(e, 0, sizeof *e);
  if (!c->stores_pointers) {
    // An item cache sets this pointer once and keeps it for the life of the entry. Only pointer
    // caches change it later.
    e->data = c->next_item;
    c->next_item += (c->item_size + 15) & ~u64{15};
  }
  c->next_entry += ENTRY_SIZE;
  c->entries_left--;
  hx_guard_set(e, ENTRY_MAG1, ENTRY_MAG2);
  e->status = CACHE_LIB_FREE;
  link_initialise(&e->references);
  // Fresh entries join the tail of the free list, while dropped ones go to its front through
  // set_status. As the front is taken first, entries used before are reused ahead of fresh ones.
  link_insert_before(&c->lists[CACHE_LIB_FREE], &e->status_link);
  c->counts[CACHE_LIB_FREE]++;
  c->entry_count++;
}

// Common path of add, insert and allocate. It returns NULL when the key is already present or no
// entry can be had. Key 0 skips the map both times, which gives an entry reachable only through
// its reference.
entry* assign_free_entry(hx_cache_lib* c, u64 key, void* data, u32 status) {
  if (key != 0 && lookup(c, key) != nullptr) {
    HX_FAIL("hx_cache_lib.assign_free_entry: Already mapped.");
    return nullptr;
  }
  // Grows only when no free entry is left, and never evicts. If expand can't add one, the list is
  // still empty and the second test reports a full cache.
  if (link_is_empty(&c->lists[CACHE_LIB_FREE])) expand(c);
  if (link_is_empty(&c->lists[CACHE_LIB_FREE])) {
    HX_FAIL("hx_cache_lib.assign_free_entry: Cache full.");
    return nullptr;
  }
  entry* e = entry_of_status_link(c->lists[CACHE_LIB_FREE].next);
  HX_ASSERT(e->status == CACHE_LIB_FREE,
            "hx_cache_lib.assign_free_entry: Cache entry inconsistent.");
  HX_ASSERT(e->iterators == 0,
            "hx_cache_lib.assign_free_entry: Cache entry inconsistent iterator count.");
  // A pointer cache stores the pointer itself; an item cache copies item_size bytes into the
  // entry's own item. With NULL data an item cache copies nothing, so the item holds whatever it
  // held before.
  if (c->stores_pointers)
    e->data = data;
  else if (data != nullptr)
    std::memcpy(e->data, data, c->item_size);
  e->key = key;
  set_status(c, e, status);
  if (key != 0) map_insert(c, key, e);
  return e;
}

[[gnu::always_inline]] inline cache_reference* create_reference(hx_cache_lib* c, entry* e) {
  if (e == nullptr) {
    HX_FAIL("hx_cache_lib.create_reference: Passed NULL entry.");
    return nullptr;
  }
  cache_reference* r;
  // Reuses a released reference before allocating one. Each field is then set again, since
  // retire_reference cleared the guard words, the target and the item.
  link_t* spare = link_remove_first(&c->spare_references);
  if (spare != nullptr)
    r = reference_of_link(spare);
  else
    r = static_cast<cache_reference*>(mb_allocate(sizeof(cache_reference)));
  hx_guard_set(r, REFERENCE_MAG1, REFERENCE_MAG2);
  r->cache = c;
  r->key = e->key;
  r->item = e->data;
  r->target = e;
  // Linking it here is what lets drop_entry find it and make it stale. The status is left alone,
  // so the caller must put the entry in a referenced or initialising status.
  link_insert_before(&e->references, &r->link);
  return r;
}

// Unlinks the reference from its entry (if any) and keeps it for reuse.
[[gnu::always_inline]] inline void retire_reference(cache_reference* r) {
  hx_cache_lib* c = r->cache;
  // A stale reference is on no list, because drop_entry already took it off, so there is nothing
  // to unlink.
  if (r->target != nullptr) link_remove(&r->link);
  // With the guard words cleared, using the reference after its release fails the next check for
  // as long as it stays spare.
  hx_guard_clear(r, REFERENCE_MAG1, REFERENCE_MAG2);
  r->target = nullptr;
  r->item = nullptr;
  link_insert_first(&c->spare_references, &r->link);
}

// Frees an entry from any status, locked or referenced ones included. It refuses while an iterator
// stands on the entry, since moving the entry to the free list would lead that iterator astray.
void drop_entry(hx_cache_lib* c, entry* e) {
  if (e->iterators != 0) {
    HX_FAIL("hx_cache_lib.drop_entry: Attempt to drop entry with active iterator.");
    return;
  }
  if (e->key != 0 && !map_remove(c, e->key)) {
    HX_FAIL("hx_cache_lib.drop_entry: Attempt to drop entry not in hash table.");
    return;
  }
  // Makes the remaining references stale but keeps the objects: their holders still own them and
  // must release them.
  while (link_t* l = link_remove_first(&e->references)) {
    cache_reference* r = reference_of_link(l);
    r->item = nullptr;
    r->target = nullptr;
  }
  HX_ASSERT(link_is_empty(&e->references), "hx_cache_lib.drop_entry: Error deleting reference");
  e->key = 0;
  // In an item cache, data points to the entry's own storage in the chunk and must survive for the
  // next use.
  if (c->stores_pointers) e->data = nullptr;
  set_status(c, e, CACHE_LIB_FREE);
}

// Entry of a reference that must be live.
entry* live_entry(const cache_reference* r, const char* message) {
  // On a stale reference this asserts the caller's message and returns NULL, so callers test the
  // result before using it.
  check_reference(r, HX_CHECK_NORMAL);
  if (r->target == nullptr) HX_FAIL("%s", message);
  return r->target;
}

// Gives up the iterator's hold on its entry. Each stand_on must be matched by one leave, or the
// entry can't be dropped any more. An iterator at the end holds nothing.
void leave(hx_cache_lib_iterator* it) {
  if (it->current != nullptr) it->current->iterators--;
  it->current = nullptr;
}

void stand_on(hx_cache_lib_iterator* it, entry* e) {
  it->current = e;
  if (e != nullptr) e->iterators++;
}

// Goes through the statuses in rising order and takes the front of the first list that has an
// entry, or NULL when all are empty.
entry* front_from(hx_cache_lib* c, u32 from, u32 last) {
  for (u32 s = from; s <= last; ++s)
    if (!link_is_empty(&c->lists[s])) return entry_of_status_link(c->lists[s].next);
  return nullptr;
}

bool list_nonempty(const hx_cache_lib* c, u32 s) { return c->counts[s] != 0; }

// Moving a link before itself would corrupt the ring: unlink first.
void to_front(hx_cache_lib* c, entry* e) {
  link_remove(&e->status_link);
  link_insert_first(&c->lists[e->status], &e->status_link);
}

}  // namespace

// ------------------------------------------------------------- creation, bulk

hx_cache_lib* hx_cache_lib_create(bool stores_pointers, u64 item_size, u64 minimum, u64 maximum) {
  if (minimum > maximum) {
    HX_FAIL("hx_cache_lib_create: Minimum entries less than maximum entries.");
    return nullptr;
  }
  if (maximum == 0) {
    HX_FAIL("hx_cache_lib_create: Maximum entries less than 1.");
    return nullptr;
  }
  auto* c = static_cast<hx_cache_lib*>(mb_allocate(sizeof(hx_cache_lib)));
  std::memset(c, 0, sizeof *c);
  hx_guard_set(c, CACHE_MAG1, CACHE_MAG2);
  c->stores_pointers = stores_pointers ? 1 : 0;
  c->maximum = maximum;
  c->item_size = stores_pointers ? 0 : item_size;
  for (link_t& l : c->lists) link_initialise(&l);
  link_initialise(&c->spare_references);
  u64 slot_count = 16;
  while (slot_count < 2 * minimum) slot_count *= 2;
  map_allocate(c, slot_count);
  // Takes the whole minimum in one allocation. The loop below then only hands out entries from
  // this chunk.
  if (minimum != 0) add_chunk(c, minimum);
  for (u64 i = 0; i < minimum; ++i) expand(c);
  HX_ASSERT(c->entry_count == minimum, "hx_cache_lib_create: Wrong size.");
  return c;
}

void hx_cache_lib_destroy(hx_cache_lib* c) {
  check_call(c);
  for (u32 s = 1; s < STATUS_COUNT; ++s) {
    // drop_entry moves the front entry to the free list, so each pass shortens this list.
    // Afterwards every entry is on the free list, where the next loop clears the guard words.
    while (!link_is_empty(&c->lists[s])) {
      entry* e = entry_of_status_link(c->lists[s].next);
      drop_entry(c, e);
    }
  }
  while (link_t* l = link_remove_first(&c->lists[CACHE_LIB_FREE])) {
    entry* e = entry_of_status_link(l);
    hx_guard_clear(e, ENTRY_MAG1, ENTRY_MAG2);
  }
  // The link to the next chunk lies inside the chunk, so it must be copied out before the chunk is
  // freed. The entries are unlinked by now, as they live in the same memory.
  while (c->chunks != nullptr) {
    void* chunk = c->chunks;
    std::memcpy(&c->chunks, chunk, sizeof c->chunks);
    mb_free(chunk);
  }
  while (link_t* l = link_remove_first(&c->spare_references)) mb_free(reference_of_link(l));
  mb_free(c->slots);
  hx_guard_clear(c, CACHE_MAG1, CACHE_MAG2);
  mb_free(c);
}

namespace {
void move_list(hx_cache_lib* c, u32 from, u32 to) {
  // With equal lists the loop below would never end, since set_status would put each entry back at
  // the front of the list being emptied.
  if (from == to) {
    HX_FAIL("hx_cache_lib.move_list: Attempt to set status to itself.");
    return;
  }
  while (!link_is_empty(&c->lists[from]))
    set_status(c, entry_of_status_link(c->lists[from].next), to);
}
}  // namespace

// Takes the lock from each locked entry and keeps its referenced side. As move_list takes from the
// front and inserts at the front, a moved group ends up in reverse order: A, B, C becomes C, B, A.
void hx_cache_lib_unlock_all(hx_cache_lib* c) {
  check_call(c);
  move_list(c, CACHE_LIB_LOCKED_REFERENCED, CACHE_LIB_REFERENCED);
  move_list(c, CACHE_LIB_LOCKED, CACHE_LIB_UNREFERENCED);
}

void hx_cache_lib_check(const hx_cache_lib* c, hx_check_strength strength) {
  check_cache(c, strength);
}

// ------------------------------------------------------------- keyed

void hx_cache_lib_add(hx_cache_lib* c, u64 key, void* data) {
  check_call(c);
  if (key == 0) {
    HX_FAIL("hx_cache_lib_add: Zero key");
    return;
  }
  // The new entry is unpinned and at the front of its list, so it can be evicted at once but comes
  // last in line. In an item cache the data is copied before the call returns.
  assign_free_entry(c, key, data, CACHE_LIB_UNREFERENCED);
}

void hx_cache_lib_insert(hx_cache_lib* c, u64 key, void* data, cache_reference** reference) {
  check_call(c);
  if (key == 0) {
    HX_FAIL("hx_cache_lib_insert: Zero key");
    return;
  }
  if (reference == nullptr) {
    HX_FAIL("hx_cache_lib_insert: NULL reference handle.");
    return;
  }
  entry* e = assign_free_entry(c, key, data, CACHE_LIB_REFERENCED);
  // Written only on success; if no entry could be assigned, the caller's variable keeps its old
  // value.
  if (e != nullptr) *reference = create_reference(c, e);
}

cache_reference* hx_cache_lib_get_reference(hx_cache_lib* c, u64 key, cache_reference** reference) {
  check_call(c);
  if (reference == nullptr) {
    HX_FAIL("hx_cache_lib_get_reference: Passed NULL handle for reference.");
    return nullptr;
  }
  *reference = nullptr;
  entry* e = lookup(c, key);
  if (e == nullptr) return nullptr;
  // Pins the entry and moves it to the front of its list, even if it was referenced already. A
  // locked entry stays locked.
  set_status(c, e, is_locked(e) ? CACHE_LIB_LOCKED_REFERENCED : CACHE_LIB_REFERENCED);
  *reference = create_reference(c, e);
  return *reference;
}

bool hx_cache_lib_contains_key(hx_cache_lib* c, u64 key) {
  check_call(c);
  return lookup(c, key) != nullptr;
}

void* hx_cache_lib_get_data_key(hx_cache_lib* c, u64 key) {
  check_call(c);
  entry* e = lookup(c, key);
  // Neither pins the entry nor changes its place, so the pointer holds only until the entry is
  // dropped. For a pointer cache this is the caller's own pointer.
  return e != nullptr ? e->data : nullptr;
}

void hx_cache_lib_drop_key(hx_cache_lib* c, u64 key) {
  check_call(c);
  // Dropping from a pointer cache would lose the caller's pointer, so that kind must use
  // hx_cache_lib_drop_release_key, which hands it back.
  if (c->stores_pointers) {
    HX_FAIL("hx_cache_lib_drop_key: Attempt to drop pointer entry.");
    return;
  }
  entry* e = lookup(c, key);
  if (e != nullptr) drop_entry(c, e);
}

void hx_cache_lib_drop_release_key(hx_cache_lib* c, u64 key, void** data) {
  check_call(c);
  if (!c->stores_pointers) {
    HX_FAIL("hx_cache_lib_drop_release_key: Attempt to drop non entry.");
    return;
  }
  if (data == nullptr) {
    HX_FAIL("hx_cache_lib_drop_release_key: NULL data handle.");
    return;
  }
  // The pointer is read before the drop, because drop_entry clears it. An absent key gives NULL
  // and isn't an error.
  entry* e = lookup(c, key);
  *data = e != nullptr ? e->data : nullptr;
  if (e != nullptr) drop_entry(c, e);
}

void hx_cache_lib_lock_key(hx_cache_lib* c, u64 key) {
  check_call(c);
  entry* e = lookup(c, key);
  // An absent key is ignored here, whereas hx_cache_lib_unlock_key asserts on one. Locking a
  // locked entry is allowed and moves it to the front again.
  if (e == nullptr) return;
  bool referenced = e->status == CACHE_LIB_REFERENCED || e->status == CACHE_LIB_LOCKED_REFERENCED;
  set_status(c, e, referenced ? CACHE_LIB_LOCKED_REFERENCED : CACHE_LIB_LOCKED);
}

bool hx_cache_lib_is_locked_key(hx_cache_lib* c, u64 key) {
  check_call(c);
  entry* e = lookup(c, key);
  return e != nullptr && is_locked(e);
}

void hx_cache_lib_unlock_key(hx_cache_lib* c, u64 key) {
  check_call(c);
  entry* e = lookup(c, key);
  if (e == nullptr) {
    HX_FAIL("hx_cache_lib_unlock_key: Attempt to unlock non-present entry.");
    return;
  }
  if (!is_locked(e)) {
    HX_FAIL("hx_cache_lib_unlock_key: Attempt to unlock unlocked entry.");
    return;
  }
  set_status(
      c, e,
      e->status == CACHE_LIB_LOCKED_REFERENCED ? CACHE_LIB_REFERENCED : CACHE_LIB_UNREFERENCED);
}

void hx_cache_lib_promote_key(hx_cache_lib* c, u64 key) {
  check_call(c);
  entry* e = lookup(c, key);
  if (e != nullptr) to_front(c, e);
}

void hx_cache_lib_demote_key(hx_cache_lib* c, u64 key) {
  check_call(c);
  entry* e = lookup(c, key);
  // Puts the entry just before the head, which is the tail of its list. For an unreferenced entry
  // that makes it the next one lowest picks.
  if (e != nullptr) link_move_before(&c->lists[e->status], &e->status_link);
}

// ------------------------------------------------------------- eviction

namespace {
// Picks the eviction candidate from the tail of the unreferenced list and, only if that is empty
// and the caller agrees, from the referenced one. Locked and initialising entries are never
// picked.
entry* lowest(hx_cache_lib* c, bool include_referenced) {
  if (list_nonempty(c, CACHE_LIB_UNREFERENCED))
    return entry_of_status_link(c->lists[CACHE_LIB_UNREFERENCED].previous);
  if (include_referenced && list_nonempty(c, CACHE_LIB_REFERENCED))
    return entry_of_status_link(c->lists[CACHE_LIB_REFERENCED].previous);
  return nullptr;
}
}  // namespace

cache_reference* hx_cache_lib_get_lowest(hx_cache_lib* c, bool include_referenced,
                                         cache_reference** reference) {
  check_call(c);
  if (reference == nullptr) {
    HX_FAIL("hx_cache_lib_get_lowest: Passed NULL handle.");
    return nullptr;
  }
  *reference = nullptr;
  entry* e = lowest(c, include_referenced);
  if (e == nullptr) return nullptr;
  set_status(c, e, CACHE_LIB_REFERENCED);
  // set_status has put the entry at the front; this sends it to the tail, so being picked for
  // eviction doesn't count as a use.
  link_move_before(&c->lists[CACHE_LIB_REFERENCED], &e->status_link);
  *reference = create_reference(c, e);
  return *reference;
}

u64 hx_cache_lib_get_lowest_key(hx_cache_lib* c, bool include_referenced) {
  check_call(c);
  entry* e = lowest(c, include_referenced);
  return e != nullptr ? e->key : 0;
}

cache_reference* hx_cache_lib_allocate(hx_cache_lib* c, cache_reference** reference) {
  check_call(c);
  if (c->stores_pointers) {
    HX_FAIL("hx_cache_lib_allocate: Attempt to call when using pointers.");
    return nullptr;
  }
  if (reference == nullptr) {
    HX_FAIL("hx_cache_lib_allocate: NULL reference handle.");
    return nullptr;
  }
  // The entry has no key yet and no lookup can find it. The caller fills the item through the
  // reference and then either gives it a key or hands it back.
  entry* e = assign_free_entry(c, 0, nullptr, CACHE_LIB_INITIALISING);
  *reference = e != nullptr ? create_reference(c, e) : nullptr;
  return *reference;
}

void hx_cache_lib_initialise_reference(hx_cache_lib* c, cache_reference* r, u64 key) {
  check_call(c);
  entry* e = live_entry(
      r, "hx_cache_lib_initialise_reference: Attempt initialise cache item not being initialised.");
  if (e == nullptr) return;
  if (e->status != CACHE_LIB_INITIALISING) {
    HX_FAIL(
        "hx_cache_lib_initialise_reference: Attempt initialise cache item not being initialised.");
    return;
  }
  // Checked before any change, so after a refused key the entry is still initialising and can be
  // given another key or be deallocated.
  if (key == 0 || lookup(c, key) != nullptr) {
    HX_FAIL("hx_cache_lib_initialise_reference: Already mapped.");
    return;
  }
  e->key = key;
  // The reference carries its own copy of the key, and the reference check compares the two, so
  // both must change together.
  r->key = key;
  set_status(c, e, CACHE_LIB_REFERENCED);
  map_insert(c, key, e);
}

void hx_cache_lib_deallocate(cache_reference* r) {
  check_reference(r, HX_CHECK_LIGHT);
  entry* e = r->target;
  // Searches the entry's list for this reference. The light check above doesn't compare the
  // reference with its entry, so this makes sure that the two belong together.
  if (e == nullptr || !link_list_contains(&e->references, &r->link)) {
    HX_FAIL("hx_cache_lib_deallocate: Reference inconsistent.");
    return;
  }
  if (e->status != CACHE_LIB_INITIALISING) {
    HX_FAIL("hx_cache_lib_deallocate: Attempt to deallocate cache item not being initialised.");
    return;
  }
  hx_cache_lib* c = r->cache;
  retire_reference(r);
  if (!link_is_empty(&e->references)) {
    HX_FAIL("hx_cache_lib_deallocate: Entry had more than one reference.");
    return;
  }
  // An initialising entry has key 0 and was never in the map, so changing its status is enough and
  // drop_entry isn't needed.
  set_status(c, e, CACHE_LIB_FREE);
}

// ------------------------------------------------------------- references

void* hx_cache_lib_reference_get_item(const cache_reference* r) {
  check_reference(r, HX_CHECK_NORMAL);
  return r->item;
}

void hx_cache_lib_get_referenced_item(cache_reference* r, void** item) {
  check_reference(r, HX_CHECK_NORMAL);
  if (item == nullptr) {
    HX_FAIL("hx_cache_lib_get_referenced_item: Null handle.");
    return;
  }
  if (r->target == nullptr) {
    if (r->item != nullptr) {
      HX_FAIL("hx_cache_lib_get_referenced_item: Inconsistent reference.");
      return;
    }
    // The entry was dropped, but its key may have been added again since. If so, the reference is
    // attached to the new entry and pins it; if not, it stays stale and the caller gets NULL.
    entry* e = lookup(r->cache, r->key);
    if (e != nullptr) {
      set_status(r->cache, e, is_locked(e) ? CACHE_LIB_LOCKED_REFERENCED : CACHE_LIB_REFERENCED);
      r->target = e;
      r->item = e->data;
      link_insert_before(&e->references, &r->link);
    }
  }
  *item = r->item;
}

u64 hx_cache_lib_reference_get_key(const cache_reference* r) {
  check_reference(r, HX_CHECK_NORMAL);
  return r->key;
}

bool hx_cache_lib_reference_is_valid(const cache_reference* r) {
  check_reference(r, HX_CHECK_NORMAL);
  return r->target != nullptr;
}

bool hx_cache_lib_reference_is_locked(const cache_reference* r) {
  check_reference(r, HX_CHECK_NORMAL);
  return r->target != nullptr && is_locked(r->target);
}

cache_reference* hx_cache_lib_reference_create_copy(cache_reference* r) {
  entry* e = live_entry(r, "hx_cache_lib_reference_create_copy: Invalid reference passed in.");
  if (e == nullptr) return nullptr;
  // No status change is needed, as the entry is already pinned by the reference being copied. Each
  // copy must be released on its own.
  return create_reference(r->cache, e);
}

void hx_cache_lib_reference_release(cache_reference* r) {
  check_reference(r, HX_CHECK_NORMAL);
  // Read first, because retire_reference clears the target and puts the reference on the spare
  // list.
  entry* e = r->target;
  hx_cache_lib* c = r->cache;
  retire_reference(r);
  // Only the last reference to leave changes the status. The entry then goes to the front of its
  // unreferenced or locked list and so counts as recently used.
  if (e == nullptr || !link_is_empty(&e->references)) return;
  if (e->status == CACHE_LIB_REFERENCED)
    set_status(c, e, CACHE_LIB_UNREFERENCED);
  else if (e->status == CACHE_LIB_LOCKED_REFERENCED)
    set_status(c, e, CACHE_LIB_LOCKED);
  else
    HX_FAIL("Reference to unreferenced cache entry.");
}

void hx_cache_lib_reference_mark_dirty(cache_reference* r) {
  entry* e =
      live_entry(r, "hx_cache_lib_reference_mark_dirty: No entry associated with reference.");
  // Here dirty simply means locked: the entry can't be picked by lowest, even after its last
  // release, until it is unlocked.
  if (e != nullptr) set_status(r->cache, e, CACHE_LIB_LOCKED_REFERENCED);
}

void hx_cache_lib_unlock(cache_reference* r) {
  entry* e = live_entry(r, "hx_cache_lib_unlock: Attempt to unlock non-present entry.");
  if (e == nullptr) return;
  if (e->status != CACHE_LIB_LOCKED_REFERENCED) {
    HX_FAIL("hx_cache_lib_unlock: Attempt to unlock unlocked entry.");
    return;
  }
  set_status(r->cache, e, CACHE_LIB_REFERENCED);
}

void hx_cache_lib_promote(cache_reference* r) {
  entry* e = live_entry(r, "hx_cache_lib_promote: No entry associated with reference.");
  if (e != nullptr) to_front(r->cache, e);
}

void hx_cache_lib_demote(cache_reference* r) {
  entry* e = live_entry(r, "hx_cache_lib_demote: No entry associated with reference.");
  if (e != nullptr) link_move_before(&r->cache->lists[e->status], &e->status_link);
}

void hx_cache_lib_drop(cache_reference* r) {
  check_reference(r, HX_CHECK_NORMAL);
  hx_cache_lib* c = r->cache;
  if (c->stores_pointers) {
    HX_FAIL("hx_cache_lib_drop: Attempt to drop pointer entry.");
    return;
  }
  // Taken before retiring, which clears it. The caller's reference is used up even when it was
  // stale; other references to the entry become stale in drop_entry.
  entry* e = r->target;
  retire_reference(r);
  if (e != nullptr) drop_entry(c, e);
}

void hx_cache_lib_drop_release(cache_reference* r, void** data) {
  check_reference(r, HX_CHECK_NORMAL);
  hx_cache_lib* c = r->cache;
  if (!c->stores_pointers) {
    HX_FAIL("hx_cache_lib_drop_release: Attempt to drop non-pointer entry.");
    return;
  }
  if (data == nullptr) {
    HX_FAIL("hx_cache_lib_drop_release: NULL data handle.");
    return;
  }
  // Both the entry and its pointer are read first, since retiring clears the target and dropping
  // clears the data. A stale reference yields NULL and is still released.
  entry* e = r->target;
  *data = e != nullptr ? e->data : nullptr;
  retire_reference(r);
  if (e != nullptr) drop_entry(c, e);
}

void hx_cache_lib_reference_check(const cache_reference* r, hx_check_strength strength) {
  check_reference(r, strength);
}

// ------------------------------------------------------------- iterators

hx_cache_lib_iterator* hx_cache_lib_get_first_reference(hx_cache_lib* c, u32 first, u32 last) {
  check_call(c);
  // Free entries (status 0) and initialising ones can't be iterated; the range must lie within
  // 1..4.
  if (first == 0) {
    HX_FAIL("hx_cache_lib_get_first_reference: first_status too low.");
    return nullptr;
  }
  if (last > CACHE_LIB_LOCKED_REFERENCED) {
    HX_FAIL("hx_cache_lib_get_first_reference: last_status too high.");
    return nullptr;
  }
  if (first > last) {
    HX_FAIL("hx_cache_lib_get_first_reference: first_status > last_status.");
    return nullptr;
  }
  auto* it = static_cast<hx_cache_lib_iterator*>(mb_allocate(sizeof(hx_cache_lib_iterator)));
  hx_guard_set(it, ITERATOR_MAG1, ITERATOR_MAG2);
  it->first_status = first;
  it->last_status = last;
  it->cache = c;
  it->current = nullptr;
  // Starts at the front of the first list in the range that has an entry, or at the end at once if
  // there is none.
  stand_on(it, front_from(c, first, last));
  return it;
}

void hx_cache_lib_iterator_check(const hx_cache_lib_iterator* it, hx_check_strength strength) {
  if (!HX_GUARD_CHECK(it, ITERATOR_MAG1, ITERATOR_MAG2,
                      "hx_cache_lib_iterator_check: Iterator is NULL.",
                      "hx_cache_lib_iterator_check: Cache iterator MAG1.",
                      "hx_cache_lib_iterator_check: Cache iterator MAG2."))
    return;
  if (strength == HX_CHECK_LIGHT) return;
  if (strength != HX_CHECK_NORMAL && strength != HX_CHECK_FULL) {
    HX_FAIL("hx_cache_lib_iterator_check: Invalid check strength.");
    return;
  }
  check_cache(it->cache, strength);
  if (it->current != nullptr) {
    check_entry(it->current, strength);
    // The iterator counts itself in the entry it stands on, so a zero count means the two no
    // longer agree.
    if (it->current->iterators == 0)
      HX_FAIL("hx_cache_lib_iterator_check: Entry invalid for iterator.");
  }
  if (it->last_status > CACHE_LIB_LOCKED_REFERENCED)
    HX_FAIL("hx_cache_lib_iterator_check: Last status invalid.");
}

void* hx_cache_lib_iterator_get_item(const hx_cache_lib_iterator* it) {
  hx_cache_lib_iterator_check(it, HX_CHECK_NORMAL);
  return it->current != nullptr ? it->current->data : nullptr;
}

namespace {
// Follows the entry's current list, then the later statuses of the range. It relies on the entry's
// links, so the entry must still be in place. An entry that changes status moves the iterator's
// path along with it.
entry* after(hx_cache_lib_iterator* it, entry* e) {
  hx_cache_lib* c = it->cache;
  link_t* head = &c->lists[e->status];
  if (e->status_link.next != head) return entry_of_status_link(e->status_link.next);
  if (e->status >= it->last_status) return nullptr;
  return front_from(c, e->status + 1, it->last_status);
}
}  // namespace

void hx_cache_lib_iterator_next(hx_cache_lib_iterator* it) {
  hx_cache_lib_iterator_check(it, HX_CHECK_NORMAL);
  entry* e = it->current;
  if (e == nullptr) {
    HX_FAIL("hx_cache_lib_iterator_next: Iterator already at end.");
    return;
  }
  leave(it);
  // The old entry stays linked after leave, so its successor can still be read from it.
  stand_on(it, after(it, e));
}

void hx_cache_lib_iterator_rewind(hx_cache_lib_iterator* it) {
  hx_cache_lib_iterator_check(it, HX_CHECK_NORMAL);
  // Must come first, or the old entry would keep a count that no iterator gives back.
  leave(it);
  stand_on(it, front_from(it->cache, it->first_status, it->last_status));
}

void hx_cache_lib_iterator_drop(hx_cache_lib_iterator* it, void** data) {
  hx_cache_lib_iterator_check(it, HX_CHECK_NORMAL);
  hx_cache_lib* c = it->cache;
  if (c->stores_pointers && data == nullptr) {
    HX_FAIL("hx_cache_lib_iterator_drop: NULL data handle for pointer cache.");
    return;
  }
  entry* e = it->current;
  if (e == nullptr) {
    HX_FAIL("hx_cache_lib_iterator_next: Iterator already at end.");
    return;
  }
  leave(it);
  // Moves on before the drop, because dropping relinks the entry into the free list and its
  // successor would be lost. The leave above matters too: drop_entry refuses an entry that is
  // still counted. The iterator ends up on the next entry or at the end.
  stand_on(it, after(it, e));
  // Must come before drop_entry, which clears the pointer. An item cache has nothing to hand back
  // and gives NULL.
  if (data != nullptr) *data = c->stores_pointers ? e->data : nullptr;
  drop_entry(c, e);
}

void hx_cache_lib_iterator_destroy(hx_cache_lib_iterator* it) {
  hx_cache_lib_iterator_check(it, HX_CHECK_LIGHT);
  // Writes to the entry, so the cache must still exist at this point.
  leave(it);
  hx_guard_clear(it, ITERATOR_MAG1, ITERATOR_MAG2);
  mb_free(it);
}

// ------------------------------------------------------------- queries

bool hx_cache_lib_are_status(const hx_cache_lib* c, u32 status) {
  check_call(c);
  if (status >= STATUS_COUNT) {
    HX_FAIL("hx_cache_lib_are_status: Invalid status.");
    return false;
  }
  return list_nonempty(c, status);
}

bool hx_cache_lib_has_unreferenced(const hx_cache_lib* c) {
  check_call(c);
  // Unreferenced entries are on list 1, or on list 3 when locked. Initialising entries count in
  // none of these four queries.
  return list_nonempty(c, 1) || list_nonempty(c, 3);
}

bool hx_cache_lib_has_referenced(const hx_cache_lib* c) {
  check_call(c);
  return list_nonempty(c, 2) || list_nonempty(c, 4);
}

bool hx_cache_lib_has_unlocked(const hx_cache_lib* c) {
  check_call(c);
  return list_nonempty(c, 1) || list_nonempty(c, 2);
}

bool hx_cache_lib_has_locked(const hx_cache_lib* c) {
  check_call(c);
  return list_nonempty(c, 3) || list_nonempty(c, 4);
}

bool hx_cache_lib_is_all_free(const hx_cache_lib* c) {
  check_call(c);
  // Starts above the free status and includes initialising entries, so an allocated item without a
  // key also makes this false.
  for (u32 s = 1; s < STATUS_COUNT; ++s)
    if (list_nonempty(c, s)) return false;
  return true;
}

bool hx_cache_lib_is_full(const hx_cache_lib* c) {
  check_call(c);
  // A cache that can still grow isn't full, even when its free list is empty.
  return c->entry_count >= c->maximum && !list_nonempty(c, CACHE_LIB_FREE);
}

u64 hx_cache_lib_get_free_count(const hx_cache_lib* c) {
  check_call(c);
  // Adds the entries that could still be made. With a maximum of 40, 16 entries made and 10 of
  // them free, this is 10 + 40 - 16 = 34.
  return c->counts[CACHE_LIB_FREE] + c->maximum - c->entry_count;
}

u64 hx_cache_lib_get_locked_count(const hx_cache_lib* c) {
  check_call(c);
  return c->counts[3] + c->counts[4];
}

u64 hx_cache_lib_get_count(const hx_cache_lib* c) {
  check_call(c);
  return c->entry_count;
}

u64 hx_cache_lib_get_maximum(const hx_cache_lib* c) {
  check_call(c);
  return c->maximum;
}

bool hx_cache_lib_is_pointer_cache(const hx_cache_lib* c) {
  check_call(c);
  return c->stores_pointers != 0;
}

u64 hx_cache_lib_get_status_count(const hx_cache_lib* c, u32 status) {
  check_call(c);
  HX_ASSERT(status < STATUS_COUNT, "hx_cache_lib_are_status: Invalid status.");
  return c->counts[status];
}

u32 hx_cache_lib_get_key_status(hx_cache_lib* c, u64 key) {
  check_call(c);
  entry* e = lookup(c, key);
  // An absent key reads as free, so the caller can't get a pointer to a missing entry's status and
  // needs no separate test.
  return e != nullptr ? e->status : CACHE_LIB_FREE;
}
