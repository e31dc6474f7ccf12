// The BLOB order iterator (also the BLOB order buffer): a snapshot of a
// BLOB tree's BLOB references, each a 44-byte element (tag, place of the
// BLOB's record in its sub-tree's disk heap, sub-tree number), sorted by
// sub-tree then place, both ascending. Reading the BLOBs in that order
// moves forward through each sub-tree's heap instead of jumping about in
// tag order; the recount and the liberation hand its elements out to
// their threads (next) or split it into ranges (zn_blob_range_iterator.h).
//
//   zn_blob_order_iterator* it = nullptr;
//   es = zn_blob_order_iterator_load_all(tree, log, &it);
//   zn_blob* b = nullptr;
//   while ((es = zn_blob_order_iterator_next(it, log, &b)) == 0 && b != nullptr) {
//     ...                      // a read-locked BLOB, the caller's
//     zn_blob_destroy(b); b = nullptr;
//   }                          // 5 and 6 are the caller's to skip
//   zn_blob_order_iterator_destroy(it);
//
// The snapshot keeps the highest BLOB sequence number seen while loading.
// A BLOB read later whose sequence number is above it was stored after the
// snapshot (in the place of one deleted since): it is refused with 5, as a
// BLOB deleted since is.
//
// Errors: error stacks the caller owns (0 is success). Misuse asserts:
// "Expected NULL output container.", "NULL pointer required.", "Tag width
// check.", "Array null check.", the guard words.
//
// Thread safety: after loading, any number of threads may call next,
// get_blob and the getters at once (the next index and the hand-out count
// are atomic; the rest is read-only). Destroy after every user is done and
// before the tree.
#ifndef ZARNEL_MAINT_ZN_BLOB_ORDER_ITERATOR_H
#define ZARNEL_MAINT_ZN_BLOB_ORDER_ITERATOR_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct log_object;
struct zn_blob;
struct zn_blob_bplus_tree_iterator;
struct zn_blob_order_iterator;
struct zn_blob_tree;

inline constexpr u32 ZN_BLOB_ORDER_ITERATOR_MAG1 = ZN_KIND_BLOB_ORDER_ITERATOR;
inline constexpr u32 ZN_BLOB_ORDER_ITERATOR_MAG2 = 0xF637A4EA;

// One element as it is kept: 32 tag bytes (the tree's tag width used, the
// rest zero), the place, the sub-tree.
struct zn_blob_order_element {
  u8 tag[32];
  u64 place;
  u32 sub_tree;
} __attribute__((packed));
static_assert(sizeof(zn_blob_order_element) == 44, "order element is 44 bytes");

// One element per BLOB of one sub-tree, from a scan of its index (each
// header read from the index for its place and sequence number), then
// sorted. The scan iterator is kept until destroy: while it lives, new
// BLOBs go to other sub-trees when there are any (zn_blob_tree_new_blob),
// so the walked heap is not written under the walk. 1 "Missing BLOB sub-tree." for a number
// that does not exist; 17 at once while the sub-tree is unavailable (not
// waited for); an empty sub-tree gives an iterator of length 0.
// REQUIRES: *out NULL. On failure *out stays NULL.
u64 zn_blob_order_iterator_load_sub_tree(zn_blob_tree* tree, log_object* log, u32 sub_tree,
                                         zn_blob_order_iterator** out);
// The same over every BLOB of the tree, from a BLOB iterator in tag order
// (every instance of every tag). 17 while a sub-tree is unavailable.
u64 zn_blob_order_iterator_load_all(zn_blob_tree* tree, log_object* log,
                                    zn_blob_order_iterator** out);
// Sorts `count` elements (taken over: allocated with malloc, freed by
// destroy; NULL only with count 0) and wraps them with the snapshot's
// highest sequence number and the scan iterator to keep (may be NULL).
zn_blob_order_iterator* zn_blob_order_iterator_create(zn_blob_tree* tree,
                                                      zn_blob_order_element* elements, u64 count,
                                                      u64 highest_sequence,
                                                      zn_blob_bplus_tree_iterator* kept);
void zn_blob_order_iterator_check(const zn_blob_order_iterator* it);
// Frees the elements, the kept scan iterator and the object. NULL is ignored.
void zn_blob_order_iterator_destroy(zn_blob_order_iterator* it);

u64 zn_blob_order_iterator_get_length(const zn_blob_order_iterator* it);
// BLOBs handed out by next so far.
u64 zn_blob_order_iterator_get_handed_out(const zn_blob_order_iterator* it);
// REQUIRES: index < length.
void zn_blob_order_iterator_get_element(const zn_blob_order_iterator* it, u64 index, u64* place,
                                        u32* sub_tree);
// The element's tag (tag-width bytes), valid while the iterator lives.
const u8* zn_blob_order_iterator_get_tag(const zn_blob_order_iterator* it, u64 index);
u64 zn_blob_order_iterator_element_size();  // 44
u64 zn_blob_order_iterator_get_highest_sequence(const zn_blob_order_iterator* it);
zn_blob_tree* zn_blob_order_iterator_get_tree(const zn_blob_order_iterator* it);

// The BLOB of element `index`, read from its sub-tree at its place with a
// read lock on its tag (the caller destroys it: zn_blob_destroy). 5 "BLOB
// %s is not in the zarnel." when no instance of the tag is there any more,
// or when the one there was stored after the snapshot ("Internal reference
// #8C3B2856."). REQUIRES: *out NULL ("NULL pointer required."), index <
// length. On failure *out stays NULL.
u64 zn_blob_order_iterator_get_blob(zn_blob_order_iterator* it, u64 index, log_object* log,
                                    zn_blob** out);
// Takes the next index atomically and reads its BLOB as get_blob, counting
// a hand-out; past the end *out stays NULL with success (and the index is
// given back, so the count of taken indices never passes the length).
u64 zn_blob_order_iterator_next(zn_blob_order_iterator* it, log_object* log, zn_blob** out);

#endif
