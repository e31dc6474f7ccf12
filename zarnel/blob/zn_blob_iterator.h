// BLOB iterators: the BLOBs of a BLOB tree (zn_blob_tree.h) across all
// its sub-trees as one sequence in tag order, merged from one sub-tree
// iterator per sub-tree (zn_blob_bplus_tree.h); among equal tags the lower
// sub-tree comes first.
//
// Modes and what they return (a BLOB is live when both its BLOB and its
// blocklet reference counts are non-zero):
//   0 skip_unavailable  deletes in progress (a count is 0), from a tag on
//   1 from_tag          live BLOBs without "Cancelled" and "Partial"
//   2 cancelled         live BLOBs under the zero tag with either flag
//   3 for_tag           live instances of one tag, either direction
//   4 all               as 1, each tag once (its lowest sub-tree's instance)
//   5 journal           the tags the master journal lists, found one by one
//                       (mode 4 when the journal says it is incomplete)
//   6 flagged           live BLOBs whose flags & mask are non-zero exactly
//                       when the flag value is 1
//
// Availability. A fail-mode iterator fails with 17 "BLOB tree is
// temporarily unavailable." at the first step after any covered sub-tree
// was or became unavailable, or after the tree's corruption epoch moved
// since the iterator was made: what it returned may be incomplete. It has
// then dropped its sub-tree iterators; the caller destroys it and may
// start again. A skip-mode iterator returns what it can and fails with 17
// only at its end when something was passed over.
//
// Protection. With a lock type (zn_blob_lock.h, 0 for none) the current
// tag stays referenced and locked in the BLOB space between steps, and
// passes to the BLOB object next returns (which then owns it). Headers
// (next_header) are never protected.
//
// Ownership: an iterator is its creator's, destroyed with
// zn_blob_iterator_destroy, which releases any protection it still holds.
// Destroy every iterator before its tree.
//
// Thread safety: an iterator belongs to one thread; many iterators may
// run on one tree at once. It takes the tree mutex only to cover
// sub-trees added since its last step, never across a sub-tree call.
#ifndef ZARNEL_BLOB_ZN_BLOB_ITERATOR_H
#define ZARNEL_BLOB_ZN_BLOB_ITERATOR_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_blob;
struct zn_blob_bplus_tree_iterator;
struct zn_blob_header;
struct zn_blob_iterator;
struct zn_blob_store;
struct zn_blob_bplus_tree;
struct zn_blob_tree;
struct zn_master_journal;

inline constexpr u32 ZN_BLOB_ITERATOR_MAG1 = 0xF51F5C7E;
inline constexpr u32 ZN_BLOB_ITERATOR_MAG2 = 0xD165A5F2;

// Directions.
inline constexpr u32 ZN_BLOB_ITERATOR_FORWARD = 0x1A4B1BC9;
inline constexpr u32 ZN_BLOB_ITERATOR_REVERSE = 0x2B5D108C;

// Modes (zn_blob_iterator_get_mode).
enum : u32 {
  ZN_BLOB_ITERATOR_DELETING = 0,
  ZN_BLOB_ITERATOR_FROM_TAG = 1,
  ZN_BLOB_ITERATOR_CANCELLED = 2,
  ZN_BLOB_ITERATOR_FOR_TAG = 3,
  ZN_BLOB_ITERATOR_ALL = 4,
  ZN_BLOB_ITERATOR_JOURNAL = 5,
  ZN_BLOB_ITERATOR_FLAGGED = 6,
};

// ------------------------------------------------------------ creation
// Each returns a new iterator (never NULL); start_tag NULL means the zero
// tag. Nothing is read until the first step.

// Mode 0, forward, skip mode.
zn_blob_iterator* zn_blob_iterator_create_skip_unavailable(zn_blob_tree* tree, const u8* start_tag,
                                                           u32 lock_type);
// Mode 1, forward, fail mode.
zn_blob_iterator* zn_blob_iterator_create_from_tag(zn_blob_tree* tree, const u8* start_tag,
                                                   u32 lock_type);
// Mode 2, forward, fail mode, from the zero tag.
zn_blob_iterator* zn_blob_iterator_create_cancelled(zn_blob_tree* tree, u32 lock_type);
// Mode 3 in the caller's direction, fail mode; tag required (asserts
// "Must give a specfic tag.").
zn_blob_iterator* zn_blob_iterator_create_for_tag(zn_blob_tree* tree, const u8* tag, u32 lock_type,
                                                  u32 direction);
// Mode 3 in skip mode.
zn_blob_iterator* zn_blob_iterator_create_for_tag_skip_unavailable(zn_blob_tree* tree,
                                                                   const u8* tag, u32 lock_type,
                                                                   u32 direction);
// Mode 4, forward, fail mode.
zn_blob_iterator* zn_blob_iterator_create_all(zn_blob_tree* tree, const u8* start_tag,
                                              u32 lock_type);
// Mode 5 over the BLOB tags the master journal lists from the previous
// run (copied; the journal may go), or mode 4 from start_tag when the
// journal reports itself incomplete. The lists are in memory: 0.
u64 zn_blob_iterator_create_journal(zn_blob_tree* tree, zn_master_journal* journal,
                                    const u8* start_tag, u32 lock_type, log_object* log,
                                    zn_blob_iterator** out);
// Mode 5 over `count` tags of the tree's width laid end to end (copied).
zn_blob_iterator* zn_blob_iterator_create_list(zn_blob_tree* tree, const u8* tags, u64 count,
                                               u32 lock_type);
// Mode 6, forward, fail mode. flag_mask must be one known header flag
// (zn_blob_header.h), flag_value 0 or 1.
zn_blob_iterator* zn_blob_iterator_create_flagged(zn_blob_tree* tree, const u8* start_tag,
                                                  u32 lock_type, u32 flag_mask, u8 flag_value);

// ------------------------------------------------------------ use

// The next BLOB as an object the caller destroys (zn_blob_destroy), owning
// the protection of its tag; NULL at the end. Mode 5 skips listed tags no
// longer stored, logging "BLOB tree list iterator skipped missing BLOB:
// %s.".
u64 zn_blob_iterator_next(zn_blob_iterator* iterator, log_object* log, zn_blob** out);
// The next header as a copy the caller destroys (NULL at the end), and
// when `address` is not NULL the heap address of its strand (all ones
// when unknown). No protection is taken.
u64 zn_blob_iterator_next_header(zn_blob_iterator* iterator, log_object* log, zn_blob_header** out,
                                 u64* address);

// For the tree's own find, query and insert: the next entry as a header
// copy with its open BLOB store (both the caller's: zn_blob_header_destroy,
// zn_blob_bplus_tree_free_blob_store) and its sub-tree; *header NULL at
// the end. No protection is taken (the caller holds the tag's). REQUIRES:
// modes 0 to 4 and 6, created with lock type 0.
u64 zn_blob_iterator_next_instance(zn_blob_iterator* iterator, log_object* log,
                                   zn_blob_header** header, zn_blob_store** store,
                                   zn_blob_bplus_tree** sub_tree);

// The number of BLOBs the iteration will visit, for progress: mode 1 the
// tree's BLOB count, mode 4 the statistic ZN_STAT_DATA_BLOBS, mode 5 the
// list's length. Other modes assert "Unsupported iterator mode.".
u64 zn_blob_iterator_get_total(zn_blob_iterator* iterator);
// BLOBs and headers returned so far.
u64 zn_blob_iterator_get_count(const zn_blob_iterator* iterator);
zn_blob_tree* zn_blob_iterator_get_tree(const zn_blob_iterator* iterator);
// The current tag (tag-width bytes), valid until the next step.
const u8* zn_blob_iterator_get_tag(const zn_blob_iterator* iterator);
u32 zn_blob_iterator_get_tag_width(const zn_blob_iterator* iterator);
u32 zn_blob_iterator_get_mode(const zn_blob_iterator* iterator);
// Releases the protection, the sub-tree iterators and the iterator.
// NULL is ignored.
void zn_blob_iterator_destroy(zn_blob_iterator* iterator);

// A scan iterator (ZN_BLOB_ITERATE_SCAN) over one sub-tree, for the
// maintenance code's BLOB ordering. While the sub-tree answers 17 it asks
// again after a wait that starts at ZN_BLOB_TREE_SCAN_FIRST_WAIT_MS and
// doubles up to ZN_BLOB_TREE_SCAN_LAST_WAIT_MS, holding no mutex (the
// repair that ends the 17 takes the tree mutex); process termination
// ends the wait with 10017. 1 "Missing BLOB sub-tree." for a sub-tree that
// does not exist. The iterator is the caller's
// (zn_blob_bplus_tree_iterator_destroy).
u64 zn_blob_tree_scan_sub_tree(zn_blob_tree* tree, log_object* log, u32 sub_tree,
                               zn_blob_bplus_tree_iterator** out);

#endif
