// Deferred BLOB stitches: the bounded set of stitches a stitch master
// postpones. A stitch copies a range of an existing source BLOB into the
// BLOB being stored; instead of reading the source at once, the master
// queues the range under its source's tag and carries the queued ranges
// out later, source by source, each source's stitches first in, first out.
//
// Memory: everything is taken at create, one slab of stitch records and a
// table sized for the maximum number of sources; add, remove and clear
// allocate nothing, so queueing cannot fail for memory or slow the store
// path. A full set answers add with false, which tells the caller to
// stitch at once.
//
// Errors: misuse asserts with the texts below; nothing returns an error
// stack. Thread safety: none; a set belongs to one stitch master, which
// runs on one thread at a time.
#ifndef ZARNEL_STORE_ZN_DEFER_BLOB_STITCHES_H
#define ZARNEL_STORE_ZN_DEFER_BLOB_STITCHES_H

#include "halvex/foundation/hx_types.h"

struct zn_defer_blob_stitches;

// A set for at most `maximum_sources` source BLOBs and `maximum_stitches`
// stitches in all, of tags `tag_width` bytes wide (1 or more). With 0
// stitches no slab is made and every add is refused. Freed by
// zn_defer_blob_stitches_destroy.
zn_defer_blob_stitches* zn_defer_blob_stitches_create(u64 maximum_sources, u64 maximum_stitches,
                                                      u32 tag_width);
// REQUIRES: the set empty ("Destroying zn_defer_blob_stitches_t with %lu
// BLOB(s) that have deferred stitches.", "Destroying zn_defer_blob_stitches_t
// with %lu deferred stitches."). Frees everything; the pointer is dead.
void zn_defer_blob_stitches_destroy(zn_defer_blob_stitches* set);
// Guard check: "Defer BLOB stitches object is NULL.", "... Mag1.",
// "... Mag2.", "Stitches hash table is NULL.", "Cached allocator is NULL.".
void zn_defer_blob_stitches_check(const zn_defer_blob_stitches* set);

// Appends a stitch of `length` bytes at `source_offset` of the source
// `source_tag` (the set's tag width), to land at `target_offset` of the
// BLOB being stored, at the tail of its source's list. `flag` is the
// caller's, handed back by remove. False, the set unchanged, when no
// stitch record is free or the source is new and the set already holds its
// maximum of sources: the caller then stitches at once. REQUIRES: length
// above 0 ("Invalid length.").
bool zn_defer_blob_stitches_add(zn_defer_blob_stitches* set, const u8* source_tag,
                                u64 source_offset, u64 target_offset, u64 length, u8 flag);
// Copies into `tag` (tag width bytes) the tag of some source that has
// stitches; false when the set is empty. Which source is the table's
// order: callers rely on none.
bool zn_defer_blob_stitches_get_source(zn_defer_blob_stitches* set, u8* tag);
bool zn_defer_blob_stitches_has_source(zn_defer_blob_stitches* set, const u8* tag);
// Takes the oldest stitch of the source into the outputs; false, outputs
// untouched, when the source has none. A source whose list empties leaves
// the set.
bool zn_defer_blob_stitches_remove(zn_defer_blob_stitches* set, const u8* source_tag,
                                   u64* source_offset, u64* target_offset, u64* length, u8* flag);
// Drops every stitch of every source; the set is empty afterwards.
void zn_defer_blob_stitches_clear(zn_defer_blob_stitches* set);

// What the set holds and was sized for (tests and diagnostics).
u64 zn_defer_blob_stitches_source_count(const zn_defer_blob_stitches* set);
u64 zn_defer_blob_stitches_stitch_count(const zn_defer_blob_stitches* set);
u64 zn_defer_blob_stitches_free_count(const zn_defer_blob_stitches* set);

#endif
