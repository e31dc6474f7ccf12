// The stitch master: places ranges (segments) of BLOBs already stored in a
// local pool (the sources) into the BLOB a parsed store is writing, without
// the data passing through the caller. One master belongs to one store
// stream (or one peer's store request) and to its thread.
//
//   zn_stitch_master* m = nullptr;
//   es = zn_stitch_master_create(session, stitch_count, source_count, log, &m);
//   ... per range: es = zn_stitch_master_stitch(m, store, calculator, log,
//                           source_tag, allow_corrupt, offset, length,
//                           &written, &corrupt);
//   es = zn_stitch_master_finish(m, store, calculator, log);  // before the tag
//   zn_stitch_master_destroy(m, log);
//
// Deferral. A stitch is first kept back (at most `stitch_count` stitches
// of at most `source_count` sources; 0 stitches: never), so that stitches
// of one source are later written together through one source reader
// (zn_source_blob.h). A deferred stitch reports written = length at once
// and leaves the parsed store's offset where it was; the source is
// protected in the BLOB space so that it cannot be deleted while it waits.
// When the set is full the stitch is written at once, followed by every
// deferred one. A deferred stitch makes the next plain write non-linear,
// which pools without BLOBStoresFullHash refuse: their masters never
// defer, whatever the counts.
//
// Errors. Each error of a source (unknown: 5, corrupt: 6, a segment
// outside it: 8, meta-data that contradicts itself: 6) or of the parsed
// store gains "Error writing BLOB %s data to new BLOB." (the source tag in
// hex) and leaves the master failed: the caller cancels the store and
// flushes the master. A source marked corrupt is answered by the stitch
// that names it, deferred or not. A deferred stitch that cannot be written
// is reported when deferred stitches are written, at the latest by finish.
// Misuse asserts: stitching after a failure ("Cannot continue after
// error.") or a flush ("Cannot continue after cancel."); destroying a
// failed master not flushed ("Stitches must be cancelled on error."), or
// one still holding protected sources or cached readers.
//
// Ownership: create returns a master the caller destroys; it borrows the
// local session (zn_local_session.h; a session handle's is
// zn_session_handle_get_transaction), which outlives it. The parsed store and tag calculator
// passed to each call are the caller's.
//
// Thread safety: one thread at a time. Source protection and the retrieve
// queue behind the readers are shared with other stores under their own
// locks.
#ifndef ZARNEL_STORE_ZN_STITCH_MASTER_H
#define ZARNEL_STORE_ZN_STITCH_MASTER_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_blob_stitch_counts;
struct zn_stitch_master;
struct zn_store_parsed;
struct zn_tag_calculator;

namespace zn {
class session_port;
}

inline constexpr u32 ZN_STITCH_MASTER_MAG1 = 0x096ca406;
inline constexpr u32 ZN_STITCH_MASTER_MAG2 = 0x01c0eda4;

// A master for the local session's pool: at most `stitch_count`
// deferred stitches of at most `source_count` sources (either 0, or a
// pool without BLOBStoresFullHash: deferral off). The pool's CachedBLOBStitchSources readers are
// kept open between stitches. 7 "Writing another BLOB's data is not supported with the current BLOB
// tag type." for a pool whose BLOBTag is Hash, or another engine's session. *out must be NULL on
// entry.
u64 zn_stitch_master_create(zn::session_port* session, u64 stitch_count, u64 source_count,
                            log_object* log, zn_stitch_master** out);

// Guard words and owned objects.
void zn_stitch_master_check(const zn_stitch_master* master);

// Frees the master. Records the segments-per-BLOB and stitch-time
// histograms when it was not flushed and wrote a segment. NULL does
// nothing.
void zn_stitch_master_destroy(zn_stitch_master* master, log_object* log);

// Places `length` bytes of the source `source_tag` from `source_offset`
// at the parsed store's current offset (length 0: the rest of the source).
// *written: the bytes placed (or deferred); *corrupt: the source (or a
// source whose deferred stitches this call wrote) is possibly corrupt and
// `allow_corrupt` let it through, the new BLOB then flagged likewise.
u64 zn_stitch_master_stitch(zn_stitch_master* master, zn_store_parsed* store,
                            zn_tag_calculator* calculator, log_object* log, const u8* source_tag,
                            bool allow_corrupt, u64 source_offset, u64 length, u64* written,
                            bool* corrupt);

// Writes every deferred stitch, then closes the cached readers. Called
// before the BLOB's tag is completed. The parsed store's offset is left
// where the last deferred stitch ended.
u64 zn_stitch_master_finish(zn_stitch_master* master, zn_store_parsed* store,
                            zn_tag_calculator* calculator, log_object* log);

// Drops every deferred stitch unwritten, releases every protected source,
// closes the cached readers and marks the master cancelled.
void zn_stitch_master_flush(zn_stitch_master* master, log_object* log);

// The end (destination offset + length) of the furthest deferred stitch.
u64 zn_stitch_master_get_length(const zn_stitch_master* master);

// Blocklets read and blocklets stitched by the readers closed so far.
void zn_stitch_master_get_counts(const zn_stitch_master* master, zn_blob_stitch_counts* out);

#endif
