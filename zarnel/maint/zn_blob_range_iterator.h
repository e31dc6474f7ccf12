// The BLOB range iterator: one worker's walk over elements [start, end) of
// a BLOB order iterator (zn_blob_order_iterator.h), with an optional
// read-ahead buffer. The order puts a sub-tree's BLOB records in ascending
// heap places; when enough of the coming records (the minimum run: buffer
// size / BlockletBufferSize / 2) fall inside one buffer-sized window, the
// buffer is filled from the heap at the current place and attached to the
// sub-tree's disk heap, which then serves the reads that start inside it.
// A shorter run is read directly: filling the buffer would cost more than
// the reads it saves.
//
//   zn_blob_range_iterator* r = zn_blob_range_iterator_create(tree, order, 0, n, 1 << 20);
//   while ((es = zn_blob_range_iterator_next(r, log, &b)) == 0 && b != nullptr) { ... }
//   zn_blob_range_iterator_destroy(r, &hits, &copied, &buffered);
//
// The counters: hits and bytes copied are the heap's (reads served from the
// buffer, bytes they took), summed over every attachment; bytes buffered
// the buffer size times the attachments. Without a buffer all three are 0.
//
// Errors: as zn_blob_order_iterator_get_blob (5 and 6 are the caller's to
// skip; the iterator has moved past the element). A failed attach is logged
// at Warning and the read goes to the disk. Misuse asserts: "Incorrect
// range.", "BLOB tree reference check.", "BLOB order iterator reference
// check.", "Cannot destroy attached buffer.", the guard words.
//
// Thread safety: next may be called from several threads (a mutex guards
// the indices); reads proceed in parallel under the buffer's shared mutex,
// re-attaching waits for them. The order iterator and the tree must
// outlive the range iterator.
#ifndef ZARNEL_MAINT_ZN_BLOB_RANGE_ITERATOR_H
#define ZARNEL_MAINT_ZN_BLOB_RANGE_ITERATOR_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_blob;
struct zn_blob_order_iterator;
struct zn_blob_range_iterator;
struct zn_blob_tree;

inline constexpr u32 ZN_BLOB_RANGE_ITERATOR_MAG1 = 0xEE5B2726;
inline constexpr u32 ZN_BLOB_RANGE_ITERATOR_MAG2 = 0x6AEDD68B;

// REQUIRES: start < end <= the order's length ("Incorrect range."), the
// order made over `tree`. buffer_size 0: no buffer. Never NULL.
zn_blob_range_iterator* zn_blob_range_iterator_create(zn_blob_tree* tree,
                                                      zn_blob_order_iterator* order, u64 start,
                                                      u64 end, u64 buffer_size);
void zn_blob_range_iterator_check(const zn_blob_range_iterator* it);
// Detaches the buffer if attached and gives the counters (each may be
// NULL), then frees the iterator. NULL is ignored.
void zn_blob_range_iterator_destroy(zn_blob_range_iterator* it, u64* hits, u64* bytes_copied,
                                    u64* bytes_buffered);

// The next element's BLOB, read-locked, the caller's (zn_blob_destroy);
// *out NULL with success at the end. REQUIRES: *out NULL.
u64 zn_blob_range_iterator_next(zn_blob_range_iterator* it, log_object* log, zn_blob** out);

// BLOBs the iterator moved past so far (returned or failed).
u64 zn_blob_range_iterator_get_returned(zn_blob_range_iterator* it);
// The minimum run that justifies filling the buffer (0 without one).
u64 zn_blob_range_iterator_get_minimum_run(const zn_blob_range_iterator* it);

#endif
