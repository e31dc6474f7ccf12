// The strand order iterator: a snapshot of the index sorted by address,
// handed out through an atomic cursor.
#include "halvex/disk/hx_strand_order_iterator.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

namespace {

constexpr u32 ORDER_MAG1 = 0xda07c9cd;
constexpr u32 ORDER_MAG2 = 0xd76480d8;
constexpr u64 NONE = ~0ULL;

struct order_entry {
  std::vector<u8> key;
  u64 address;  // the strand's first segment: tells strands of one key apart
  u64 mark;     // the caller's; all ones until set
};

}  // namespace

struct hx_strand_order_iterator {
  u32 mag1 = ORDER_MAG1;
  hx_strand_system* system = nullptr;
  std::vector<order_entry>* list = nullptr;  // by address, ascending; fixed after create
  // Positions taken so far; one too high for an instant while a taker
  // that ran past the end gives its step back.
  std::atomic<u64> cursor{0};
  std::atomic<u64> taken{0};  // positions handed out
  u32 mag2 = ORDER_MAG2;
};

namespace {

// The entry index of the one holding this address and key, or NONE.
// Equal addresses come only from a damaged index and keep no order, so
// the whole run of them is searched for the key.
u64 find_entry(const hx_strand_order_iterator* it, const hx_block* key, u64 address) {
  const std::vector<order_entry>& list = *it->list;
  auto at = std::lower_bound(list.begin(), list.end(), address,
                             [](const order_entry& e, u64 a) { return e.address < a; });
  for (; at != list.end() && at->address == address; ++at) {
    if (at->key.size() == key->length &&
        (key->length == 0 || std::memcmp(at->key.data(), key->address, key->length) == 0)) {
      return static_cast<u64>(at - list.begin());
    }
  }
  return NONE;
}

// Takes one position: true with *position the entry's, false at the end
// with *position the length. A taker past the end gives its step back, so
// the cursor settles at the length however many callers ran past it.
bool take(hx_strand_order_iterator* it, u64* position) {
  const u64 length = it->list->size();
  u64 p = it->cursor.fetch_add(1, std::memory_order_relaxed) + 1;
  if (p > length) {
    it->cursor.fetch_sub(1, std::memory_order_relaxed);
    *position = length;
    return false;
  }
  it->taken.fetch_add(1, std::memory_order_relaxed);
  *position = p - 1;
  return true;
}

// How many entries create may reserve before it has read any: the heap's
// count of strands, but never more than one per smallest heap block of the
// files as they are. The count is read from the heap header, which a
// damaged or hostile file can set to anything.
u64 reserve_bound(hx_strand_system* sys) {
  u64 count = hx_strand_system_get_strand_count(sys);
  u64 size = 0;
  u64 es = hx_strand_system_get_size(sys, &size);
  if (es) {
    es_free(es);
    return 0;
  }
  return std::min(count, size / DH_MIN_BLOCK_SIZE);
}

}  // namespace

u64 hx_strand_order_iterator_create(hx_strand_system* sys, log_object* lg,
                                    hx_strand_order_iterator** out) {
  HX_ASSERT(*out == nullptr, "Expected NULL output container.");
  hx_strand_system_check(sys);
  auto list = std::make_unique<std::vector<order_entry>>();
  if (u64 n = reserve_bound(sys)) list->reserve(n);

  hx_strand_iterator* walk = nullptr;
  u64 es = hx_strand_iterator_create(&walk, sys, BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS,
                                     nullptr, lg);
  if (es) return es;
  const u32 width = hx_strand_system_get_key_width(sys);
  while (!hx_strand_iterator_at_end(walk)) {
    const u8* key = hx_strand_iterator_get_key(walk);
    list->push_back(
        order_entry{std::vector<u8>(key, key + width), hx_strand_iterator_get_value(walk), NONE});
    es = hx_strand_iterator_next(walk, lg);
    if (es) break;
  }
  // A walk overtaken by a reopen or detach reads as ended: its list would
  // be short, so it is a failure like any other of the walk.
  if (es == 0 && hx_strand_iterator_is_stale(walk)) {
    es = es_create(STRAND_STALE, "Strand system changed while listing its strands. %s", "SOC1");
  }
  hx_strand_iterator_destroy(walk);
  if (es) return es;

  std::sort(list->begin(), list->end(),
            [](const order_entry& a, const order_entry& b) { return a.address < b.address; });
  auto* it = new hx_strand_order_iterator;
  it->system = sys;
  it->list = list.release();
  *out = it;
  return 0;
}

void hx_strand_order_iterator_check(const hx_strand_order_iterator* it) {
  HX_ASSERT(it != nullptr, "Null check.");
  HX_ASSERT(it->mag1 == ORDER_MAG1, "Mag1 check.");
  HX_ASSERT(it->mag2 == ORDER_MAG2, "Mag2 check.");
  HX_ASSERT(it->list != nullptr, "Array null check.");
}

u64 hx_strand_order_iterator_open_at(hx_strand_order_iterator* it, u64 position, log_object* lg,
                                     hx_strand** out) {
  hx_strand_order_iterator_check(it);
  HX_ASSERT(position < it->list->size(), "Offset is out of bound.");
  *out = nullptr;
  order_entry& e = (*it->list)[position];
  hx_block key{e.key.data(), e.key.size()};
  hx_strand_iterator* walk = nullptr;
  u64 es = hx_strand_iterator_create(&walk, it->system, BPLUSTREE_SINGLE_KEY, BPLUSTREE_FORWARDS,
                                     &key, lg);
  if (es) return es;
  // The address tells this strand from others of its key; only the match
  // is opened.
  while (es == 0 && !hx_strand_iterator_at_end(walk)) {
    if (hx_strand_iterator_get_value(walk) == e.address) {
      es = hx_strand_open_from_iterator(walk, out);
      break;
    }
    es = hx_strand_iterator_next(walk, lg);
  }
  if (es == 0 && *out == nullptr && hx_strand_iterator_is_stale(walk)) {
    es = es_create(STRAND_STALE, "Strand system changed while opening a listed strand. %s", "SOO1");
  }
  hx_strand_iterator_destroy(walk);
  if (es == 0 && *out == nullptr) {
    hx_disk_log(lg, LOG_INFORMATION, "Strand at %" PRIu64 " has been deleted.", position);
  }
  return es;
}

u64 hx_strand_order_iterator_next(hx_strand_order_iterator* it, log_object* lg, hx_strand** out,
                                  u64* position) {
  hx_strand_order_iterator_check(it);
  *out = nullptr;
  u64 p = 0;
  u64 es = 0;
  while (take(it, &p)) {
    es = hx_strand_order_iterator_open_at(it, p, lg, out);
    if (es || *out) break;
  }
  if (position) *position = p;
  return es;
}

bool hx_strand_order_iterator_next_key(hx_strand_order_iterator* it, hx_block* key, u64* position) {
  hx_strand_order_iterator_check(it);
  *key = hx_block{nullptr, 0};
  if (!take(it, position)) return false;
  std::vector<u8>& k = (*it->list)[*position].key;
  if (!k.empty()) *key = hx_block{k.data(), k.size()};
  return true;
}

u64 hx_strand_order_iterator_get_next_address(const hx_strand_order_iterator* it) {
  hx_strand_order_iterator_check(it);
  u64 c = it->cursor.load(std::memory_order_relaxed);
  return c < it->list->size() ? (*it->list)[c].address : NONE;
}

u64 hx_strand_order_iterator_get_mark(const hx_strand_order_iterator* it, const hx_block* key,
                                      u64 address, u64* position) {
  hx_strand_order_iterator_check(it);
  u64 at = find_entry(it, key, address);
  if (position) *position = at;
  return at == NONE ? NONE : (*it->list)[at].mark;
}

void hx_strand_order_iterator_set_mark_at(hx_strand_order_iterator* it, u64 position, u64 mark) {
  hx_strand_order_iterator_check(it);
  HX_ASSERT(position < it->list->size(), "Offset is out of bound.");
  (*it->list)[position].mark = mark;
}

bool hx_strand_order_iterator_set_mark(hx_strand_order_iterator* it, const hx_block* key,
                                       u64 address, u64 mark) {
  hx_strand_order_iterator_check(it);
  u64 at = find_entry(it, key, address);
  if (at == NONE) return false;
  (*it->list)[at].mark = mark;
  return true;
}

u64 hx_strand_order_iterator_get_taken(const hx_strand_order_iterator* it) {
  hx_strand_order_iterator_check(it);
  return it->taken.load(std::memory_order_relaxed);
}

u64 hx_strand_order_iterator_get_length(const hx_strand_order_iterator* it) {
  hx_strand_order_iterator_check(it);
  return it->list->size();
}

void hx_strand_order_iterator_destroy(hx_strand_order_iterator* it) {
  hx_strand_order_iterator_check(it);
  delete it->list;
  it->list = nullptr;
  it->mag1 = ~ORDER_MAG1;
  it->mag2 = ~ORDER_MAG2;
  delete it;
}
