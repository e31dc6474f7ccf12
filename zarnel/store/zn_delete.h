// Deleting BLOBs from a local store: references taken off a stored BLOB
// (its reference count lowered by an amount), a BLOB deleted whole, and the
// range engine under both that lowers the reference counts of a BLOB's
// blocklets batch by batch, each batch journaled, with the clusters it
// empties compacted. A store that is cancelled calls the range engine over
// all blocklets of its new BLOB to take back the references it added.
//
// Errors: error stacks the caller owns (0 is success). Code 10017 part-way
// leaves the BLOB, under its own tag, holding only what was not processed
// with the references the deletion was taking: the same delete asked again
// completes it. A BLOB that answered to no tag (a cancelled or unfinished
// one) is left flagged cancelled (BLOB flag 2) for the clean-up of
// cancelled BLOBs.
//
// Thread safety: each call runs inside the caller's local transaction and
// operation; the BLOB tree and the cluster view guard themselves.
#ifndef ZARNEL_STORE_ZN_DELETE_H
#define ZARNEL_STORE_ZN_DELETE_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_blob;
struct zn_cluster;
struct zn_cluster_view;
struct zn_operation_statistics;
struct zn_session_journal;
struct zn_transaction;
struct zn_zarnel;

// One request to take references off a stored BLOB.
struct zn_delete_request {
  const u8* tag;  // the store's tag width
  u32 amount;     // at least 1
  u8 no_compaction;
  u8 wait;
};

// Lowers the reference count of the BLOB of `request->tag` by its amount;
// at 0 the BLOB is deleted. `statistics` may be NULL.
u64 zn_delete_blob(zn_transaction* t, log_object* log, const zn_delete_request* request,
                   zn_operation_statistics* statistics);
// The flags a tag carries into zn_delete_blob_all: those of a request.
inline constexpr u32 ZN_DELETE_TAG_NO_COMPACTION = 1;  // as zn_delete_request::no_compaction
inline constexpr u32 ZN_DELETE_TAG_WAIT = 2;           // as zn_delete_request::wait

// Deletes every instance of the BLOB of `tag` whatever its reference count;
// `tag_flags` (ZN_DELETE_TAG_*) act as a request's flags.
u64 zn_delete_blob_all(zn_transaction* t, log_object* log, const u8* tag, u32 tag_flags,
                       zn_operation_statistics* statistics);
// The range engine: the blocklets [first, first + count) of `blob` lose
// `decrement` references each, and multiplier x their amounts leave the
// pool's statistics when `apply_statistics`; `backwards` from the last.
u64 zn_delete_blocklets(zn_zarnel* pool, zn_cluster_view* view, zn_session_journal* journal,
                        zn_transaction* t, zn_blob* blob, u64 first, u64 count, u32 multiplier,
                        u32 decrement, bool no_compaction, bool backwards, bool apply_statistics,
                        zn_operation_statistics* statistics, log_object* log);
// The range engine over every blocklet of `blob`, statistics applied: a
// store's rollback. It does not stop for a requested hard termination (it
// is the clean-up the termination relies on), so it never answers 10017.
u64 zn_delete_blocklets_all(zn_zarnel* pool, zn_cluster_view* view, zn_session_journal* journal,
                            zn_transaction* t, zn_blob* blob, u32 multiplier, u32 decrement,
                            bool no_compaction, bool backwards, log_object* log);
// Compacts one checked-out cluster; `*compacted` says whether it was.
// `reclaimed` (may be NULL) gets the bytes the compaction gave back.
u64 zn_delete_compact_cluster(zn_zarnel* pool, zn_cluster_view* view, zn_cluster* cluster,
                              u32 flags, bool* compacted, log_object* log, bool modified,
                              u64* reclaimed);
// Checks out the cluster of `cluster_number` and compacts it as above.
u64 zn_delete_compact_cluster_number(zn_zarnel* pool, zn_cluster_view* view, u32 cluster_number,
                                     u32 flags, bool* compacted, log_object* log, u64* reclaimed);

#endif
