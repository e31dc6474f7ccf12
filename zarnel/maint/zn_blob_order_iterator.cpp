/*
 * Takes a snapshot of where BLOBs lie, sorts it by sub-tree and place, and then opens the BLOBs in
 * that order. One loader scans a single sub-tree through its index, the other walks the whole tree
 * with a BLOB iterator; both collect elements in a growing array and pass it to create, which
 * takes it over. Elements hold only tag, place and sub-tree, so each BLOB is looked up again when
 * asked for and may be gone by then. After creation only two atomic counters change, which lets
 * several threads draw from one iterator through next.
 */
#include "zarnel/maint/zn_blob_order_iterator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/base/zn_util.h"

struct zn_blob_order_iterator {
  u32 mag1;                           // ZN_BLOB_ORDER_ITERATOR_MAG1 while alive
  // Must outlive the iterator, since each BLOB lookup goes through it.
  zn_blob_tree* tree;                 // borrowed
  // Released with std::free, so an array passed to create has to come from malloc or realloc.
  zn_blob_order_element* elements;    // owned (malloc), sorted; NULL when empty
  u64 count;                          // elements
  // Can exceed count for a moment while a call that found nothing left has yet to take its
  // increment back.
  hx_atomic64 next;                   // the next index to hand out
  hx_atomic64 handed_out;             // BLOBs next handed out
  // Stays 0 for an empty snapshot. Lookups use it as the limit that separates snapshot BLOBs from
  // later ones.
  u64 highest_sequence;               // the snapshot's newest BLOB
  zn_blob_bplus_tree_iterator* kept;  // the loading scan, or NULL
  u32 mag2;                           // ZN_BLOB_ORDER_ITERATOR_MAG2 while alive
};

namespace {

// Appends one element, growing the array geometrically.
bool push(zn_blob_order_element** elements, u64* count, u64* capacity,
          const zn_blob_order_element& e) {
  // Capacity runs 0, 256, 512, 1024 and so on, so the 257th element triggers the second
  // allocation. Doubling keeps the total copying proportional to the final count.
  if (*count == *capacity) {
    const u64 grown = *capacity == 0 ? 256 : *capacity * 2;
    void* p = std::realloc(*elements, grown * sizeof(zn_blob_order_element));
    // A failed realloc leaves the old block valid, and the caller's pointer, count and capacity
    // are still unchanged, so the caller can and must free the array.
    if (p == nullptr) return false;
    *elements = static_cast<zn_blob_order_element*>(p);
    *capacity = grown;
  }
  (*elements)[(*count)++] = e;
  return true;
}

u64 out_of_memory() {
  return es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Out of memory loading the BLOB order.");
}

}  // namespace

// Takes ownership of the elements and of the kept scan, both released by destroy; the tree is only
// borrowed. The array is sorted in place, so indexes refer to the sorted order and not to the
// order of loading.
zn_blob_order_iterator* zn_blob_order_iterator_create(zn_blob_tree* tree,
                                                      zn_blob_order_element* elements, u64 count,
                                                      u64 highest_sequence,
                                                      zn_blob_bplus_tree_iterator* kept) {
  zn_blob_tree_check(tree);
  HX_ASSERT(elements != nullptr || count == 0, "Array null check.");
  std::sort(elements, elements + count,
            [](const zn_blob_order_element& a, const zn_blob_order_element& b) {
              // Places are compared only within one sub-tree. The pairs (1, 900), (0, 500), (1,
              // 100) sort to (0, 500), (1, 100), (1, 900).
              if (a.sub_tree != b.sub_tree) return a.sub_tree < b.sub_tree;
              return a.place < b.place;
            });
  auto* it = new zn_blob_order_iterator;
  it->mag1 = ZN_BLOB_ORDER_ITERATOR_MAG1;
  it->tree = tree;
  it->elements = elements;
  it->count = count;
  hx_atomic_set_64(&it->next, 0);
  hx_atomic_set_64(&it->handed_out, 0);
  it->highest_sequence = highest_sequence;
  it->kept = kept;
  it->mag2 = ZN_BLOB_ORDER_ITERATOR_MAG2;
  return it;
}

void zn_blob_order_iterator_check(const zn_blob_order_iterator* it) {
  HX_ASSERT(it != nullptr, "BLOB order iterator is NULL.");
  HX_ASSERT(it->mag1 == ZN_BLOB_ORDER_ITERATOR_MAG1, "Magic1.");
  HX_ASSERT(it->mag2 == ZN_BLOB_ORDER_ITERATOR_MAG2, "Magic2.");
  HX_ASSERT(it->elements != nullptr || it->count == 0, "Array null check.");
}

void zn_blob_order_iterator_destroy(zn_blob_order_iterator* it) {
  if (it == nullptr) return;
  zn_blob_order_iterator_check(it);
  // Only the single sub-tree loader hands over a scan; for the whole-tree loader this is NULL.
  if (it->kept != nullptr) zn_blob_bplus_tree_iterator_destroy(it->kept);
  std::free(it->elements);
  it->mag1 = ~ZN_BLOB_ORDER_ITERATOR_MAG1;
  it->mag2 = ~ZN_BLOB_ORDER_ITERATOR_MAG2;
  delete it;
}

// Builds the order of one sub-tree from index entries alone. On success the scan is not closed but
// moves into the new iterator and lives as long as it does; on failure the output stays NULL.
u64 zn_blob_order_iterator_load_sub_tree(zn_blob_tree* tree, log_object* log, u32 sub_tree,
                                         zn_blob_order_iterator** out) {
  zn_blob_tree_check(tree);
  HX_ASSERT(out != nullptr && *out == nullptr, "Expected NULL output container.");
  const u32 width = zn_blob_tree_get_tag_width(tree);
  zn_blob_bplus_tree* sub = zn_blob_tree_get_sub_tree(tree, sub_tree);
  if (sub == nullptr) {
    return es_create(ZN_ERROR_INTERNAL, "Missing BLOB sub-tree. Internal reference #BI1.");
  }
  // An unavailable sub-tree stays so until its repair succeeds, which may
  // be never before the store reopens: its 17 goes back to the caller, whose
  // pass ends and can run again, instead of a wait nothing could cancel.
  zn_blob_bplus_tree_iterator* scan = nullptr;
  u64 es = zn_blob_bplus_tree_iterator_create(sub, ZN_BLOB_ITERATE_SCAN, ZN_BLOB_FORWARD, nullptr,
                                              log, &scan);
  if (es) return es;
  zn_blob_order_element* elements = nullptr;
  u64 count = 0;
  u64 capacity = 0;
  u64 highest = 0;
  while (es == 0 && !zn_blob_bplus_tree_iterator_at_end(scan)) {
    // The index's fixed part holds the header: the place and the sequence
    // number come without opening the BLOB's strand.
    zn_blob_header* header = nullptr;
    es = zn_blob_bplus_tree_iterator_read_header(scan, log, &header);
    if (es) break;
    HX_ASSERT(zn_blob_header_get_tag_width(header) == width, "Tag width check.");
    // Zero-initialised so that tag bytes past the tree's width are defined.
    zn_blob_order_element e{};
    std::memcpy(e.tag, zn_blob_bplus_tree_iterator_get_key(scan), width);
    e.place = zn_blob_bplus_tree_iterator_get_address(scan);
    e.sub_tree = sub_tree;
    // Taken before the header is destroyed on the next line, as the number is read out of it.
    highest = std::max(highest, zn_blob_header_get_sequence_number(header));
    zn_blob_header_destroy(header);
    if (!push(&elements, &count, &capacity, e)) {
      es = out_of_memory();
      break;
    }
    es = zn_blob_bplus_tree_iterator_next(scan, log);
  }
  // Reached by a failed header read, a failed step or a failed allocation. No iterator exists yet
  // to own the array and the scan, so both are released here.
  if (es) {
    std::free(elements);
    zn_blob_bplus_tree_iterator_destroy(scan);
    return es;
  }
  *out = zn_blob_order_iterator_create(tree, elements, count, highest, scan);
  return 0;
}

// Builds the order over all sub-trees by opening each BLOB in turn, noting its position and
// closing it again, so only one BLOB is held at a time. The walk uses ZN_BLOB_LOCK_UNLOCKED, and
// the later lookup in get_blob asks for ZN_BLOB_LOCK_READ.
u64 zn_blob_order_iterator_load_all(zn_blob_tree* tree, log_object* log,
                                    zn_blob_order_iterator** out) {
  zn_blob_tree_check(tree);
  HX_ASSERT(out != nullptr && *out == nullptr, "Expected NULL output container.");
  const u32 width = zn_blob_tree_get_tag_width(tree);
  zn_blob_iterator* bi = zn_blob_iterator_create_from_tag(tree, nullptr, ZN_BLOB_LOCK_UNLOCKED);
  zn_blob_order_element* elements = nullptr;
  u64 count = 0;
  u64 capacity = 0;
  u64 highest = 0;
  u64 es = 0;
  for (;;) {
    zn_blob* blob = nullptr;
    es = zn_blob_iterator_next(bi, log, &blob);
    // No error together with a NULL BLOB marks the end of the walk.
    if (es || blob == nullptr) break;
    HX_ASSERT(zn_blob_get_tag_width(blob) == width, "Tag width check.");
    zn_blob_order_element e{};
    zn_blob_get_tag(blob, e.tag);
    e.place = zn_blob_get_disk_address(blob);
    e.sub_tree = zn_blob_get_sub_tree_id(blob);
    highest = std::max(highest, zn_blob_get_sequence_number(blob));
    zn_blob_destroy(blob);
    if (!push(&elements, &count, &capacity, e)) {
      es = out_of_memory();
      break;
    }
  }
  // Released before the error test because, unlike the scan of the single sub-tree loader, it is
  // not kept on success either.
  zn_blob_iterator_destroy(bi);
  if (es) {
    std::free(elements);
    return es;
  }
  *out = zn_blob_order_iterator_create(tree, elements, count, highest, nullptr);
  return 0;
}

u64 zn_blob_order_iterator_get_length(const zn_blob_order_iterator* it) {
  zn_blob_order_iterator_check(it);
  return it->count;
}

// Other threads may be calling next, so the figure can be outdated as soon as it is returned.
u64 zn_blob_order_iterator_get_handed_out(const zn_blob_order_iterator* it) {
  zn_blob_order_iterator_check(it);
  return hx_atomic_get_64(&it->handed_out);
}

void zn_blob_order_iterator_get_element(const zn_blob_order_iterator* it, u64 index, u64* place,
                                        u32* sub_tree) {
  zn_blob_order_iterator_check(it);
  HX_ASSERT(index < it->count, "Order index %llu out of range.",
            static_cast<unsigned long long>(index));
  *place = it->elements[index].place;
  *sub_tree = it->elements[index].sub_tree;
}

// The pointer leads into the iterator's own array and is valid until destroy. Its meaningful
// length is the tree's tag width.
const u8* zn_blob_order_iterator_get_tag(const zn_blob_order_iterator* it, u64 index) {
  zn_blob_order_iterator_check(it);
  HX_ASSERT(index < it->count, "Order index %llu out of range.",
            static_cast<unsigned long long>(index));
  return it->elements[index].tag;
}

u64 zn_blob_order_iterator_element_size() { return sizeof(zn_blob_order_element); }

u64 zn_blob_order_iterator_get_highest_sequence(const zn_blob_order_iterator* it) {
  zn_blob_order_iterator_check(it);
  return it->highest_sequence;
}

zn_blob_tree* zn_blob_order_iterator_get_tree(const zn_blob_order_iterator* it) {
  zn_blob_order_iterator_check(it);
  return it->tree;
}

// Opens the BLOB of one element by tag, place and sub-tree, without moving the shared index. On
// success the caller owns the BLOB; on an error the output stays NULL.
u64 zn_blob_order_iterator_get_blob(zn_blob_order_iterator* it, u64 index, log_object* log,
                                    zn_blob** out) {
  zn_blob_order_iterator_check(it);
  HX_ASSERT(out != nullptr && *out == nullptr, "NULL pointer required.");
  HX_ASSERT(index < it->count, "Order index %llu out of range.",
            static_cast<unsigned long long>(index));
  const zn_blob_order_element& e = it->elements[index];
  zn_blob* blob = nullptr;
  const u64 es = zn_blob_tree_find_blob_at(it->tree, e.tag, e.place, e.sub_tree, ZN_BLOB_LOCK_READ,
                                           log, &blob);
  if (es) return es;
  // With a snapshot maximum of 700, a BLOB numbered 700 passes and one numbered 705 is turned away
  // as not found.
  if (zn_blob_get_sequence_number(blob) > it->highest_sequence) {
    // Stored after the snapshot in the place of one deleted since: not the
    // BLOB the caller's snapshot describes.
    zn_blob_destroy(blob);
    return es_create(ZN_ERROR_BLOB_NOT_FOUND,
                     "BLOB %s is not in the zarnel. Internal reference #8C3B2856.",
                     zn_hex_text(e.tag, zn_blob_tree_get_tag_width(it->tree), true).c_str());
  }
  *out = blob;
  return 0;
}

// Returns 0 with the output still NULL once the order is used up. An error also leaves it NULL, so
// callers must test the result first. The index is spent either way, and the following call goes
// on with the next element.
u64 zn_blob_order_iterator_next(zn_blob_order_iterator* it, log_object* log, zn_blob** out) {
  zn_blob_order_iterator_check(it);
  HX_ASSERT(out != nullptr && *out == nullptr, "NULL pointer required.");
  // The atomic add gives each caller its own index: the first call turns 0 into 1 and takes index
  // 0.
  const u64 index = hx_atomic_add_fetch_64(&it->next, 1) - 1;
  if (index >= it->count) {
    // Given back, so the index never runs past the length however often
    // finished threads ask again.
    hx_atomic_add_64(&it->next, -1);
    return 0;
  }
  // Counted before the lookup, so an element whose BLOB can no longer be opened is included.
  hx_atomic_add_64(&it->handed_out, 1);
  return zn_blob_order_iterator_get_blob(it, index, log, out);
}
